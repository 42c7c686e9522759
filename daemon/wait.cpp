// SPDX-License-Identifier: ISC
// The main loop's wait. What it watches (the control socket, the schedule's
// timer, the signal descriptor, a DVB adapter's running filters) joins one
// epoll set when it opens, so that a wait hands the kernel nothing to look
// through: a select over the same descriptors registers with every one of
// them and looks at each again on waking, for every datagram.
#include "velk.h"

#include <algorithm>
#include <sys/epoll.h>

static int waitfd = -1;

int waitopen() {
    waitfd = epoll_create1(EPOLL_CLOEXEC);
    return waitfd;
}

static int watch(int op, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return epoll_ctl(waitfd, op, fd, &ev);
}

int waitadd(int fd) {
    return watch(EPOLL_CTL_ADD, fd, EPOLLIN);
}

// Reported by one wait, then not again until it is armed anew (and at
// once by the next wait if it is readable by then).
int waitaddonce(int fd) {
    return watch(EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLONESHOT);
}
int waitrearm(int fd) {
    return watch(EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLONESHOT);
}

int waitready(fd_set *rs, int64_t timeout, const sigset_t *mask) {
    // More ready than this at once are simply reported by the next wait.
    constexpr int EVENTS = 16;
    epoll_event ev[EVENTS];
    // Milliseconds, rounded up: a deadline is never taken early.
    int ms = timeout < 0
                 ? -1
                 : static_cast<int>(std::min<int64_t>((timeout + 999999) / 1000000, 1 << 30));
    int n = epoll_pwait(waitfd, ev, EVENTS, ms, mask);
    FD_ZERO(rs);
    for (int i = 0; i < n; i++)
        if (ev[i].data.fd < FD_SETSIZE) FD_SET(ev[i].data.fd, rs);
    return n;
}
