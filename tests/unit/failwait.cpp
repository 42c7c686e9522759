// SPDX-License-Identifier: ISC
// Preloaded into velk by a system test: every wait of the main loop fails,
// as a wait that keeps failing (EINVAL, ENOMEM) would.
#include <cerrno>
#include <csignal>
#include <sys/select.h>

extern "C" int pselect(int, fd_set *, fd_set *, fd_set *, const timespec *, const sigset_t *) {
    errno = EINVAL;
    return -1;
}
