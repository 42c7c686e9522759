// SPDX-License-Identifier: ISC
// velk-syscost: the CPU time of a fixed, system-call-heavy job, to compare
// a machine with another: a write and a read of a frame-sized buffer
// through a pipe, as many times as asked. bench/velkbench.py runs it on the
// host and in the test VM, whose emulated processor is far slower at
// system calls than at arithmetic, and scales the VM's figures by the ratio.
//   velk-syscost [PAIRS]    prints nanoseconds of CPU per pair
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

static double cpuns() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

int main(int argc, char **argv) {
    long pairs = argc > 1 ? atol(argv[1]) : 200000;
    if (pairs <= 0) return 2;
    int p[2];
    if (pipe(p) < 0) return 1;
    static char buf[1514]; // an Ethernet frame at most, as velk writes to its TAP
    double t0 = cpuns();
    for (long i = 0; i < pairs; i++)
        if (write(p[1], buf, 1442) != 1442 || read(p[0], buf, sizeof buf) != 1442) return 1;
    printf("%.1f\n", (cpuns() - t0) / static_cast<double>(pairs));
    return 0;
}
