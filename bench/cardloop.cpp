// SPDX-License-Identifier: ISC
// The card's round trip alone: SETBFILTER and SHUTDOWN pairs straight to the
// device, as velk sends them for a join and the leave that ends it, with no
// socket and no daemon in between.
//
//   velk-cardloop [--device PATH] --pairs N
//
// Prints: pairs=N seconds=T cpu_seconds=C (C: this process's user + system time)
#include "velk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

static double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int main(int argc, char **argv) {
    const char *device = "/dev/video";
    long pairs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view a = argv[i];
        if (a == "--device")
            device = argv[i + 1];
        else if (a == "--pairs")
            pairs = atol(argv[i + 1]);
    }
    if (pairs <= 0) {
        fputs("usage: velk-cardloop [--device PATH] --pairs N\n", stderr);
        return 2;
    }
    int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror("velk-cardloop: open");
        return 1;
    }
    // The filter a join of 239.1.2.3 asks for: PID 0x203, 01:00:5e:01:02:03.
    bfilter bf{};
    bf.pid = 0x203;
    bf.filt[0] = TABLE_MPE;
    const uint8_t mac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    for (int b = 0; b < 6; b++) bf.filt[MACWORD[b]] = static_cast<uint16_t>(mac[b] << 8 | MASK_ALL);
    bf.len = FILTER_LEN;

    double t0 = now();
    for (long i = 0; i < pairs; i++) {
        bfilter f = bf;
        if (ioctl(fd, SETBFILTER, &f) < 0 || ioctl(fd, SHUTDOWN, &f.handle) < 0) {
            fprintf(stderr, "velk-cardloop: pair %ld: %s\n", i, strerror(errno));
            return 1;
        }
    }
    double t1 = now();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    printf("pairs=%ld seconds=%.6f cpu_seconds=%.6f\n", pairs, t1 - t0, cpu);
    close(fd);
    return 0;
}
