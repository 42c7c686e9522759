// SPDX-License-Identifier: ISC
// The receiver device: every request the daemon makes of the card goes
// through here, so that tests can put another device behind this one call.
#include "velk.h"

#include <sys/ioctl.h>

int devreq(int fd, uint32_t req, void *rec) {
    return ioctl(fd, req, rec);
}
