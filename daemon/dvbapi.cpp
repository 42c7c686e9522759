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
filtercount dvbfcount[NSLOTS];

// The running filters: the handle the card's requests carry is the index.
// The demux passes the packets of their PIDs to one descriptor, read in
// large blocks; the sections are made and compared here (dvbts.cpp). Their
// datagrams in reassembly are kept apart, so that a look at every filter
// touches a few lines and not a page each.
struct dvbfilter {
    bool used;
    bfilter bf;
};
static dvbfilter filters[NSLOTS];
static reasm pending[NSLOTS];
static tsdemux ts;
static char demuxpath[160];
static int tsfd = -1;  // demux0, its output the packets of the followed PIDs
static bool tsbroken;  // its reads failed: no longer in the wait's set
static bool tsstarted; // DMX_SET_PES_FILTER made it pass a PID
static int tapfd = -1;
constexpr int DEMUX_BUFFER = 4 << 20;       // the packets of a full transponder for some 0.4 s
constexpr int DRAIN = 16;                   // reads of a ready demux a pass of the loop
constexpr size_t TS_READ = TS_PACKET * 512; // packets a read, at most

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

// The first PID opens the descriptor's output with a PES filter of the
// packets; the others are added to it, and removed when no filter names them.
static int followpid(uint16_t pid) {
    if (!tsstarted) {
        dmx_pes_filter_params p{};
        p.pid = pid;
        p.input = DMX_IN_FRONTEND;
        p.output = DMX_OUT_TSDEMUX_TAP;
        p.pes_type = DMX_PES_OTHER;
        p.flags = DMX_IMMEDIATE_START;
        if (ioctl(tsfd, DMX_SET_PES_FILTER, &p) < 0) return -1;
        tsstarted = true;
        return 0;
    }
    uint16_t v = pid;
    return ioctl(tsfd, DMX_ADD_PID, &v);
}

static int startfilter(bfilter *bf) {
    int i = 0;
    while (i < NSLOTS && filters[i].used) i++;
    if (i == NSLOTS) {
        errno = ENOSPC;
        return -1;
    }
    if (tsfd < 0) {
        int d = open(demuxpath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (d < 0) return -1;
        if (d >= FD_SETSIZE || waitadd(d) < 0) { // the wait's ready set could not hold it
            close(d);
            errno = EMFILE;
            return -1;
        }
        // The default buffer is a few packets; one that cannot have more
        // still works, with more overflows.
        if (ioctl(d, DMX_SET_BUFFER_SIZE, static_cast<unsigned long>(DEMUX_BUFFER)) < 0)
            logline(LOG_WARNING, "DMX_SET_BUFFER_SIZE: %m");
        tsfd = d;
    }
    int r = tsfollow(&ts, bf->pid);
    if (r < 0) { // past 13 bits, as the kernel's filter would refuse it
        errno = EINVAL;
        return -1;
    }
    if (r == 1 && followpid(bf->pid) < 0) {
        int e = errno;
        tsunfollow(&ts, bf->pid);
        errno = e;
        return -1;
    }
    filters[i].used = true;
    filters[i].bf = *bf;
    pending[i].active = false;
    dvbfcount[i] = filtercount{};
    bf->handle = static_cast<uint16_t>(i);
    return 0;
}

static int stopfilter(uint16_t handle) {
    if (handle >= NSLOTS || !filters[handle].used) {
        errno = EINVAL;
        return -1;
    }
    dvbfilter &f = filters[handle];
    f.used = false;
    // The filter is gone whatever the demux says: velk compares the sections,
    // and the packets of a PID no longer followed are skipped.
    if (tsunfollow(&ts, f.bf.pid) == 1) {
        bool last = true;
        for (const auto &o : filters) last = last && !o.used;
        if (last) { // the descriptor and its buffer go, until a filter starts again
            ioctl(tsfd, DMX_STOP);
            close(tsfd);
            tsfd = -1;
            tsstarted = tsbroken = false;
        } else {
            uint16_t v = f.bf.pid;
            ioctl(tsfd, DMX_REMOVE_PID, &v);
        }
    }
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
    if (slot < 0)
        logline(LOG_WARNING, "demux: %s (%llu in all, %llu since last said)", what,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(l.since));
    else
        logline(LOG_WARNING, "demux filter %d: %s (%llu in all, %llu since last said)", slot, what,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(l.since));
    l.lastsaid = now;
    l.since = 0;
}

// A section of a followed PID to each running filter it passes.
static void section(void *, uint16_t pid, const uint8_t *sec, size_t n) {
    static uint8_t frame[FRAME_MAX];
    for (int i = 0; i < NSLOTS; i++) {
        dvbfilter &f = filters[i];
        if (!f.used || f.bf.pid != pid || !sectionpasses(f.bf, sec, n)) continue;
        dvbcount.sections++;
        dvbfcount[i].sections++;
        dvbfcount[i].bytes += n;
        size_t len = 0;
        int r = sectionframe(sec, n, &pending[i], frame, &len);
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

void dvbready(const fd_set *rs) {
    static uint8_t buf[TS_READ];
    if (!dvbapi || tsfd < 0 || tsbroken || !FD_ISSET(tsfd, rs)) return;
    for (int k = 0; k < DRAIN; k++) {
        ssize_t n = read(tsfd, buf, sizeof buf);
        if (n < 0 && errno == EOVERFLOW) { // the kernel dropped its buffer; reading goes on
            dvbcount.overflows++;
            tsrestart(&ts);
            for (auto &p : pending) p.active = false;
            faultsaid(overflowlog, "buffer overflow, sections lost", -1, dvbcount.overflows);
            continue;
        }
        if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) break; // drained
        if (n < 0) { // a demux that went away stays readable for ever
            logline(LOG_ERR, "demux: read: %m: no longer read");
            waitdrop(tsfd); // so that the loop does not spin on it
            tsbroken = true;
            break;
        }
        // The demux gives whole packets; a tail short of one is not one.
        for (size_t at = 0; at + TS_PACKET <= static_cast<size_t>(n); at += TS_PACKET)
            tspacket(&ts, buf + at, section, nullptr);
        dvbcount.dropped += ts.dropped;
        ts.dropped = 0;
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
}

void dvbclose() {
    for (auto &f : filters) f.used = false;
    if (tsfd >= 0) {
        ioctl(tsfd, DMX_STOP);
        close(tsfd);
    }
    tsfd = -1;
    tsstarted = tsbroken = false;
    ts = tsdemux{};
    if (tapfd >= 0) close(tapfd);
    tapfd = -1;
}
