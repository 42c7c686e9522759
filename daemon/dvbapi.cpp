// SPDX-License-Identifier: ISC
// The Linux DVB backend: the card's requests on an adapter's front end and
// demux, and the datagram sections its filters pass, written to a TAP
// interface as the frames the card's own network device would give.
#include "dvbapi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

bool dvbapi;
dvbcounts dvbcount;

// The running filters: the handle the card's requests carry is the index.
// Their datagrams in reassembly are kept apart, so that the loop's look at
// every filter touches a few lines and not a page each. A filter whose reads
// fail keeps its slot until it is stopped, but leaves the wait's set.
struct dvbfilter {
    bool used;
    int fd;
};
static dvbfilter filters[NSLOTS];
static reasm pending[NSLOTS];
static char demuxpath[160];
static int tapfd = -1;
constexpr int DEMUX_BUFFER = 1 << 20; // bytes per filter: a burst of a full transponder
constexpr int DRAIN = 64;             // sections a ready filter gives per pass of the loop

int dvbopen(const char *adapter) {
    char path[160];
    if (snprintf(path, sizeof path, "%s/frontend0", adapter) >= static_cast<int>(sizeof path) ||
        snprintf(demuxpath, sizeof demuxpath, "%s/demux0", adapter) >=
            static_cast<int>(sizeof demuxpath)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        logline(LOG_ERR, "open %s: %m", path);
        return -1;
    }
    // The demux is opened once for each filter; one that cannot be opened
    // now would fail every filter later.
    int d = open(demuxpath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) {
        int e = errno;
        logline(LOG_ERR, "open %s: %m", demuxpath);
        close(fd);
        errno = e;
        return -1;
    }
    close(d);
    // Without what the front end says it can take, nothing is refused for it.
    if (fecapsread(fd) < 0) dvbcaps = fecaps{};
    dvbapi = true;
    return fd;
}

static int startfilter(bfilter *bf) {
    int i = 0;
    while (i < NSLOTS && filters[i].used) i++;
    if (i == NSLOTS) {
        errno = ENOSPC;
        return -1;
    }
    int d = open(demuxpath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) return -1;
    if (d >= FD_SETSIZE) { // the wait's ready set could not hold it
        close(d);
        errno = EMFILE;
        return -1;
    }
    // The default buffer is a few sections; a filter that cannot have more
    // still works, with more overflows.
    if (ioctl(d, DMX_SET_BUFFER_SIZE, static_cast<unsigned long>(DEMUX_BUFFER)) < 0)
        logline(LOG_WARNING, "DMX_SET_BUFFER_SIZE: %m");
    dmx_sct_filter_params p;
    sctparams(*bf, &p);
    if (ioctl(d, DMX_SET_FILTER, &p) < 0 || waitadd(d) < 0) {
        int e = errno;
        close(d);
        errno = e;
        return -1;
    }
    filters[i].used = true;
    filters[i].fd = d;
    pending[i].active = false;
    bf->handle = static_cast<uint16_t>(i);
    return 0;
}

static int stopfilter(uint16_t handle) {
    if (handle >= NSLOTS || !filters[handle].used) {
        errno = EINVAL;
        return -1;
    }
    dvbfilter &f = filters[handle];
    ioctl(f.fd, DMX_STOP);
    close(f.fd); // stops it in any case
    f.used = false;
    return 0;
}

int dvbreq(int fd, uint32_t req, void *rec) {
    switch (req) {
    case VSFRONTEND: return fetune(fd, *static_cast<const frontend *>(rec));
    case VGFRONTEND: return feread(fd, static_cast<frontend *>(rec));
    case SETBFILTER: return startfilter(static_cast<bfilter *>(rec));
    case SHUTDOWN: return stopfilter(*static_cast<const uint16_t *>(rec));
    }
    errno = ENOTTY;
    return -1;
}

int dvbtap(const char *ifname) {
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        logline(LOG_ERR, "open /dev/net/tun: %m");
        return -1;
    }
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    bool existed = if_nametoindex(ifname) != 0;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int e = errno;
        if (existed && e == EINVAL)
            logline(LOG_ERR,
                    "%s exists and is not a TAP interface: the DVB adapter's frames need one",
                    ifname);
        else
            logline(LOG_ERR, "TUNSETIFF %s: %m", ifname);
        close(fd);
        errno = e;
        return -1;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int r = s < 0 ? -1 : ioctl(s, SIOCGIFFLAGS, &ifr);
    if (r == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        r = ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    int e = errno;
    if (s >= 0) close(s);
    if (r < 0) {
        errno = e;
        logline(LOG_ERR, "%s: up: %m", ifname);
        close(fd);
        errno = e;
        return -1;
    }
    tapfd = fd;
    return 0;
}

// A fault of the stream is said at most once a minute, with how often it
// came since.
struct faultlog {
    int64_t lastsaid = -1;
    uint64_t since;
};
static faultlog overflowlog, taplog;

static void faultsaid(faultlog &l, const char *what, int slot, uint64_t count) {
    l.since++;
    int64_t now = monons();
    if (l.lastsaid >= 0 && now - l.lastsaid < 60 * NSEC) return;
    logline(LOG_WARNING, "demux filter %d: %s (%llu in all, %llu since last said)", slot, what,
            static_cast<unsigned long long>(count), static_cast<unsigned long long>(l.since));
    l.lastsaid = now;
    l.since = 0;
}

void dvbready(const fd_set *rs) {
    static uint8_t sec[SECTION_MAX];
    static uint8_t frame[FRAME_MAX];
    if (!dvbapi) return;
    for (int i = 0; i < NSLOTS; i++) {
        dvbfilter &f = filters[i];
        if (!f.used || !FD_ISSET(f.fd, rs)) continue;
        for (int k = 0; k < DRAIN; k++) {
            ssize_t n = read(f.fd, sec, sizeof sec);
            if (n < 0 && errno == EOVERFLOW) { // the kernel dropped its buffer; reading goes on
                dvbcount.overflows++;
                pending[i].active = false;
                faultsaid(overflowlog, "buffer overflow, sections lost", i, dvbcount.overflows);
                continue;
            }
            if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) break; // drained
            if (n < 0) { // a demux that went away stays readable for ever
                logline(LOG_ERR, "demux filter %d: read: %m: no longer read", i);
                waitdrop(f.fd); // so that the loop does not spin on it
                break;
            }
            dvbcount.sections++;
            size_t len = 0;
            int r = sectionframe(sec, static_cast<size_t>(n), &pending[i], frame, &len);
            if (r < 0) {
                dvbcount.dropped++;
            } else if (r == SECT_FRAME) {
                if (write(tapfd, frame, len) == static_cast<ssize_t>(len)) {
                    dvbcount.frames++;
                } else {
                    dvbcount.taperrors++;
                    faultsaid(taplog, "the DVB interface refused a frame", i, dvbcount.taperrors);
                }
            }
        }
    }
}

void dvbclose() {
    for (auto &f : filters) {
        if (!f.used) continue;
        ioctl(f.fd, DMX_STOP);
        close(f.fd);
        f.used = false;
    }
    if (tapfd >= 0) close(tapfd);
    tapfd = -1;
}
