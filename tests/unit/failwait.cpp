// SPDX-License-Identifier: ISC
// Preloaded into velk by a system test: every wait of the main loop fails,
// as a wait that keeps failing (EINVAL, ENOMEM) would.
#include <cerrno>
#include <csignal>
#include <sys/epoll.h>

extern "C" int epoll_pwait(int, epoll_event *, int, int, const sigset_t *) {
    errno = EINVAL;
    return -1;
}
