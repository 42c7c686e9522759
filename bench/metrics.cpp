// SPDX-License-Identifier: ISC
// velk-metrics: the metrics writer's text, formatted as many times as asked
// with every series on (a DVB adapter giving every figure, follow_groups,
// signed datagrams, a running filter of each origin), as velk formats it on
// every tick; it prints the text's length. The instructions of a write are
// callgrind's count over the number of writes:
//   valgrind --tool=callgrind --toggle-collect=fmtmetrics* velk-metrics 1000
#include "dvbapi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// fmtmetrics asks nothing of the card; the rest of velkcore wants these.
int devopen(const char *) {
    errno = ENODEV;
    return -1;
}
int devreq(int, uint32_t, void *) {
    errno = ENODEV;
    return -1;
}

int main(int argc, char **argv) {
    long writes = argc > 1 ? atol(argv[1]) : 100000;
    if (writes <= 0) return 2;
    strcpy(dvbif, "dvb0");
    frontend fe{};
    fe.freq = 2062750;
    fe.symbolrate = 22000000;
    fe.sync = 127;
    fe.agc = 0x0800;
    dvbapi = true;
    followgroups = true;
    nfollows = 1;
    strcpy(authkeys, "/etc/velk.keys");
    dvbsig.read = dvbsig.dbm = dvbsig.strel = dvbsig.db = dvbsig.cnrrel = true;
    dvbsig.pre = dvbsig.post = dvbsig.blocks = true;
    dvbsig.mdbm = -41250;
    dvbsig.blktotal = 1000;
    const int slots[] = {0, NCFGSLOTS, NCFGSLOTS + 1};
    for (int i = 0; i < 3; i++) {
        filterslot &s = dvbcfg[slots[i]];
        s.inuse = s.running = 1;
        s.byreq = i > 0;
        s.refcnt = 1;
        s.members = i == 2;
        s.group = i ? 0xEF010203u + static_cast<uint32_t>(i) : 0;
        s.bf.pid = 515;
        s.bf.handle = static_cast<uint16_t>(slots[i]);
        dvbfcount[slots[i]] = {123456, 4567890123};
    }
    size_t len = 0;
    for (long i = 0; i < writes; i++) len = fmtmetrics(fe).size();
    printf("%zu\n", len);
    return len ? 0 : 1;
}
