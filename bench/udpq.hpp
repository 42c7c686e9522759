// SPDX-License-Identifier: ISC
// What /proc/net/udp says about the socket bound to a port in this network
// namespace: its receive queue (bytes of buffer the queued datagrams hold)
// and how many datagrams it dropped for want of room.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace bench {

struct udpq {
    bool found;
    long rx;
    unsigned long drops;
};

class udptable {
public:
    udptable() : fd_(open("/proc/net/udp", O_RDONLY | O_CLOEXEC)) {}
    ~udptable() {
        if (fd_ >= 0) close(fd_);
    }
    udptable(const udptable &) = delete;
    udptable &operator=(const udptable &) = delete;
    bool ok() const { return fd_ >= 0; }

    // One read of the whole table; a namespace of the bench holds a handful of sockets.
    udpq lookup(uint16_t port) {
        udpq q{false, 0, 0};
        ssize_t n = pread(fd_, buf_, sizeof buf_ - 1, 0);
        if (n <= 0) return q;
        buf_[n] = 0;
        char *line = strchr(buf_, '\n'); // the header
        while (line && *++line) {
            char *next = strchr(line, '\n');
            if (next) *next = 0;
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
            char *tok[13];
            int nt = 0;
            for (char *p = line; nt < 13;) {
                while (*p == ' ') p++;
                if (!*p) break;
                tok[nt++] = p;
                while (*p && *p != ' ') p++;
                if (*p) *p++ = 0;
            }
            if (nt == 13) {
                char *colon = strchr(tok[1], ':');
                if (colon && strtoul(colon + 1, nullptr, 16) == port) {
                    char *rx = strchr(tok[4], ':');
                    q.found = true;
                    q.rx = rx ? strtol(rx + 1, nullptr, 16) : 0;
                    q.drops = strtoul(tok[12], nullptr, 10);
                    return q;
                }
            }
            line = next;
        }
        return q;
    }

private:
    int fd_;
    char buf_[1 << 16];
};

inline int64_t monons() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

} // namespace bench
