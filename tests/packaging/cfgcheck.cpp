// SPDX-License-Identifier: ISC
// velk-cfgcheck FILE: reads FILE with velk's own configuration reader and
// prints what velk would start with. An empty FILE gives the program
// defaults, the same way velk -c '' does.
//
// The record starts out the opposite of every program default, as a card
// tuned elsewhere would report it, so a tuning key the file leaves out shows
// as a difference instead of passing for its default.
#include "fakedev.h"
#include "velk.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <syslog.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fputs("usage: velk-cfgcheck FILE\n", stderr);
        return 2;
    }
    // fakedev.cpp records velk's log lines; a build in which they went
    // elsewhere would hide every message, and "logs nothing" would prove
    // nothing.
    logline(LOG_DEBUG, "velk-cfgcheck");
    if (fake::log.size() != 1) {
        fputs("velk-cfgcheck: the log is not captured in this build\n", stderr);
        return 3;
    }
    fake::log.clear();

    frontend fe{};
    fe.power = 0;
    fe.polarisation = 0;
    fe.ttk = 0;
    fe.diseqc = 1;
    fe.afc = 1;
    fe.symbolrate = 30000000;
    fe.freq = fe.freq2 = 1000000000;

    int r = readcfg(argv[1], &fe);
    int err = errno;
    // 1 for a file read, 0 for the defaults: both are a successful start.
    if (r < 0)
        printf("result failed: %s\n", strerror(err));
    else
        printf("result ok\n");
    printf("power %u\npolarisation %u\nttk %u\ndiseqc %u\nafc %u\n", fe.power, fe.polarisation,
           fe.ttk, fe.diseqc, fe.afc);
    printf("symbolrate %u\nfreq %u\nfreq2 %u\n", fe.symbolrate, fe.freq, fe.freq2);
    for (int i = 0; i < NSLOTS; i++) {
        const filterslot &s = dvbcfg[i];
        if (!s.inuse) continue;
        printf("slot %d pid=%u", i, unsigned{s.bf.pid});
        for (uint16_t w : s.bf.filt) printf(" %04x", unsigned{w});
        printf("\n");
    }
    printf("status_file %s\n", statusfile[0] ? statusfile : "-");
    if (metricsfile[0]) printf("metrics_file %s\n", metricsfile);
    printf("retune_after %d\n", static_cast<int>(retuneafter));
    // Whom velk would serve, whether from allow lines or from the default.
    for (const char *probe : {"127.0.0.1", "127.255.255.254", "0.0.0.0", "10.0.0.1", "128.0.0.1",
                              "192.0.2.1", "255.255.255.255"}) {
        in_addr a;
        inet_pton(AF_INET, probe, &a);
        printf("allowed %s %s\n", probe, allowed(ntohl(a.s_addr)) ? "yes" : "no");
    }
    for (const fake::logline &l : fake::log) printf("log %d %s\n", l.level, l.text.c_str());
    return 0;
}
