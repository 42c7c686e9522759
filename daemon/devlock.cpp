// SPDX-License-Identifier: ISC
// One velk per card: a second one started by hand would retune the card
// under the first before it found the control port taken. The device is
// locked before any request goes to it; a lock held elsewhere stops
// start-up with the holder named.
#include "velk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

char devholder[64];

// Who holds fd's file locked: "velk (pid N)", or "pid N" when its name
// cannot be read; empty when no process can be told (an open file
// description's lock has none, a lock gone since).
static void nameholder(int fd) {
    devholder[0] = 0;
    struct flock q {};
    q.l_type = F_WRLCK;
    q.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &q) < 0 || q.l_type == F_UNLCK || q.l_pid <= 0) return;
    char path[32], name[32] = "";
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(q.l_pid));
    int c = open(path, O_RDONLY | O_CLOEXEC);
    if (c >= 0) {
        ssize_t n = read(c, name, sizeof name - 1);
        close(c);
        name[n > 0 ? n : 0] = 0;
        name[strcspn(name, "\n")] = 0;
    }
    if (name[0])
        snprintf(devholder, sizeof devholder, "%s (pid %d)", name, static_cast<int>(q.l_pid));
    else
        snprintf(devholder, sizeof devholder, "pid %d", static_cast<int>(q.l_pid));
}

// ofd: a lock of the open file description, for a device that velk opens
// and closes again while it runs (a process's own lock would go with the
// first close); else the process's lock, whose holder can be named.
int devlock(int fd, const char *path, bool ofd) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &l) == 0) return 0;
    if (errno == EAGAIN || errno == EACCES) {
        nameholder(fd);
        if (!devholder[0]) snprintf(devholder, sizeof devholder, "another process");
        errno = EBUSY;
        return -1;
    }
    // A file system without locks: the card works as before, unguarded.
    logline(LOG_WARNING, "lock %s: %m: a second velk on it would not be noticed", path);
    return 0;
}

// Whether the device that could not be opened (EBUSY: the driver lets one
// writer in) is held by a process that can be named, from a look that
// makes no request: a read-only open and the lock's query.
bool devheld(const char *path) {
    devholder[0] = 0;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    nameholder(fd);
    close(fd);
    return devholder[0] != 0;
}
