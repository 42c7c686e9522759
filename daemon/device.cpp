// SPDX-License-Identifier: ISC
// The receiver device: every request the daemon makes of the card goes
// through here, so that tests can put another device behind this one call.
// A directory is a Linux DVB adapter, whose front end and demux carry out
// the card's requests (dvbapi.cpp); anything else is the card itself.
#include "dvbapi.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int devopen(const char *path) {
    devholder[0] = 0;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return dvbopen(path);
    int fd = open(path, O_RDWR);
    if (fd >= 0 && devlock(fd, path, false) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int devreq(int fd, uint32_t req, void *rec) {
    if (dvbapi) return dvbreq(fd, req, rec);
    return ioctl(fd, req, rec);
}
