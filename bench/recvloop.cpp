// SPDX-License-Identifier: ISC
// The baseline velk's control socket is measured against: the same socket
// (UDP, any address, the control port, the default receive buffer) served by
// nothing but select and recvfrom into a 100-byte buffer. It counts what it
// received and prints the count when SIGTERM ends it.
//
//   velk-recvloop [--pselect] [PORT [DEVICE]]
//
// --pselect waits as velk did before its wait became an epoll set: pselect
// with a timeout (a second; there is always a next tick) and the signal mask
// to take during the wait, instead of select without either.
//
// With DEVICE, the loop does the least a join and a leave need as well: a
// datagram of type 2 starts one fixed filter on the card (SETBFILTER), one of
// type 0 stops the last one started (SHUTDOWN). That is the bare cost of the
// card's round trip behind a socket, for velk's join/leave figures.
#include "velk.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

static volatile sig_atomic_t stop;

static void onterm(int) {
    stop = 1;
}

int main(int argc, char **argv) {
    bool likevelk = argc > 1 && std::string_view(argv[1]) == "--pselect";
    if (likevelk) {
        argc--;
        argv++;
    }
    int port = argc > 1 ? atoi(argv[1]) : 1060;
    int dev = argc > 2 ? open(argv[2], O_RDWR | O_CLOEXEC) : -1;
    if (argc > 2 && dev < 0) {
        perror("velk-recvloop: device");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onterm; // no SA_RESTART: select returns EINTR
    sigaction(SIGTERM, &sa, nullptr);

    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        perror("velk-recvloop: socket");
        return 1;
    }
    static unsigned char buf[100];
    bfilter bf{}; // the filter a join of 239.1.2.3 asks for
    bf.pid = 0x203;
    bf.filt[0] = TABLE_MPE;
    const uint8_t mac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    for (int b = 0; b < 6; b++) bf.filt[MACWORD[b]] = static_cast<uint16_t>(mac[b] << 8 | MASK_ALL);
    bf.len = FILTER_LEN;
    sigset_t waitmask;
    sigprocmask(SIG_BLOCK, nullptr, &waitmask);
    unsigned long count = 0, failed = 0;
    while (!stop) {
        fd_set rs;
        FD_ZERO(&rs);
        FD_SET(sock, &rs);
        timespec second{1, 0};
        int r = likevelk ? pselect(sock + 1, &rs, nullptr, nullptr, &second, &waitmask)
                         : select(sock + 1, &rs, nullptr, nullptr, nullptr);
        if (r <= 0) continue;
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        if (recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromlen) < 0)
            continue;
        count++;
        if (dev < 0 || (buf[0] != 0 && buf[0] != 2)) continue;
        if ((buf[0] == 2 ? ioctl(dev, SETBFILTER, &bf) : ioctl(dev, SHUTDOWN, &bf.handle)) < 0)
            failed++;
    }
    printf("datagrams=%lu failed=%lu\n", count, failed);
    return 0;
}
