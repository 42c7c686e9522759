// SPDX-License-Identifier: ISC
// The configuration reader on arbitrary file contents.
#include "invariants.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A network namespace of its own, so filter_0 lines never reach the
    // host's eth0 and dvb0.
    if (unshare(CLONE_NEWNET) != 0) perror("unshare(CLONE_NEWNET)");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("velk.conf", 0);
    static char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ftruncate(fd, 0);
    pwrite(fd, data, size, 0);

    fake::reset();
    frontend fe{};
    int r = readcfg(path, &fe);
    FUZZ_CHECK(r == 1 || r == -1);
    FUZZ_CHECK(fe.word0 == 1);
    for (uint32_t sw : {fe.power, fe.polarisation, fe.ttk, fe.diseqc, fe.afc})
        FUZZ_CHECK(sw == 0 || sw == 1);
    FUZZ_CHECK(fe.freq == fe.freq2);
    FUZZ_CHECK(fe.freq == 0 || (fe.freq >= 1000 && fe.freq <= 3899999000u && fe.freq % 1000 == 0));
    FUZZ_CHECK(fe.symbolrate == 0 || (fe.symbolrate > SRATE_MIN && fe.symbolrate <= SRATE_MAX));
    FUZZ_CHECK(fe.word52 == 0 && fe.sync == 0 && fe.vber == 0);
    FUZZ_CHECK(fake::calls.empty()); // the reader makes no device request
    checktable();
    for (int i = 0; i < NSLOTS; i++) {
        const filterslot &s = dvbcfg[i];
        FUZZ_CHECK(!s.inuse || (i < NCFGSLOTS && !s.byreq && s.refcnt == 0 && s.key == 0));
    }
    FUZZ_CHECK(allowcnt >= 0 && allowcnt <= NALLOW);
    for (int i = 0; i < allowcnt; i++) FUZZ_CHECK((allowtab[i].net & ~allowtab[i].mask) == 0);
    return 0;
}
