// SPDX-License-Identifier: ISC
// The channel file reader on arbitrary file contents: the first byte picks
// the channel asked for (by name or by position), the rest is the file.
#include "channel.h"
#include "invariants.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("channels.conf", 0);
    static char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    static const char *const names[] = {"CHANNEL", "1", "2", "7", "A", "Das Erste HD", ""};
    const char *name = names[size ? data[0] % std::size(names) : 0];
    if (size) {
        data++;
        size--;
    }
    ftruncate(fd, 0);
    pwrite(fd, data, size, 0);

    channel c;
    memset(&c, 0xA5, sizeof c);
    const char *why = nullptr;
    int line = -1;
    int r = readchannel(path, name, &c, &why, &line);
    FUZZ_CHECK(r == 0 || r == -1);
    FUZZ_CHECK(line >= 0);
    if (r < 0) {
        FUZZ_CHECK(why && strlen(why) < 200);
        return 0;
    }
    // A channel taken has what a tuning needs, each value one velk can send.
    FUZZ_CHECK(c.delivery == SYS_DVBS || c.delivery == SYS_DVBS2);
    FUZZ_CHECK(c.khz != TUNE_UNSET && c.symbolrate != TUNE_UNSET);
    FUZZ_CHECK(c.pol == 0 || c.pol == 1);
    FUZZ_CHECK(c.sat == TUNE_UNSET || c.sat <= 1);
    FUZZ_CHECK(c.streamid == TUNE_UNSET || c.streamid <= 255);
    FUZZ_CHECK(c.fec == TUNE_UNSET || (c.fec >= FEC_1_2 && c.fec <= FEC_9_10 && c.fec != FEC_6_7));
    FUZZ_CHECK(c.modulation == TUNE_UNSET || c.modulation == QPSK || c.modulation == PSK_8 ||
               c.modulation == APSK_16 || c.modulation == APSK_32);
    FUZZ_CHECK(c.rolloff == TUNE_UNSET || c.rolloff <= ROLLOFF_AUTO);
    FUZZ_CHECK(c.pilot == TUNE_UNSET || c.pilot <= PILOT_AUTO);
    // The line blamed or shown is in the file.
    size_t lines = 1;
    for (size_t i = 0; i < size; i++) lines += data[i] == '\n';
    FUZZ_CHECK(static_cast<size_t>(line) <= lines);
    return 0;
}
