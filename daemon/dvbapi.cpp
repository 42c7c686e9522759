// SPDX-License-Identifier: ISC
// The Linux DVB backend: the card's requests on an adapter's front end and
// demux, and the datagram sections its filters pass, written to a TAP
// interface as the frames the card's own network device would give.
#include "dvbapi.h"
#include "gse.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

bool dvbapi;
dvbcounts dvbcount;
filtercount dvbfcount[NSLOTS];

// The running filters: the handle the card's requests carry is the index.
// Their datagrams in reassembly are kept apart, so that the loop's look at
// every filter touches a few lines and not a page each. A filter whose reads
// fail keeps its slot until it is stopped, but leaves the watched set.
struct dvbfilter {
    bool used;
    int fd;
};
static dvbfilter filters[NSLOTS];
static reasm pending[NSLOTS];
static char demuxpath[160];
static int tapfd = -1;
constexpr int DEMUX_BUFFER = 1 << 20; // bytes per filter: a burst of a full transponder

// The filters are watched in a set of their own, which the main wait holds
// once: reported by one wait, then not until it is armed again. The first
// section after a quiet spell ends a wait at once. A look that finds more
// than one section (they come faster than velk is woken for them) leaves
// the set unarmed and the timer brings the next look a period later, and so
// on while they keep coming, so that a full transponder costs a wake-up a
// period instead of one for every few sections; a look that finds one or
// none arms the set again. A section waits at most a period in the kernel's
// buffer, which holds far more than a period of a transponder.
static int demuxwait = -1, demuxtimer = -1;
static int demuxheld = -1;             // demux0 opened at start-up and locked, for the run
constexpr long DEMUX_PERIOD = 4000000; // ns
// A look takes a section from each ready filter in turn, up to this many
// rounds; a look cut short arms the set again, so that the rest is taken
// after the socket has had its turn rather than a period later.
constexpr int DRAIN = 64;

static void demuxclose() {
    if (demuxwait >= 0) close(demuxwait);
    if (demuxtimer >= 0) close(demuxtimer);
    if (demuxheld >= 0) close(demuxheld);
    demuxwait = demuxtimer = demuxheld = -1;
}

int dvbopen(const char *adapter) {
    char path[160];
    if (snprintf(path, sizeof path, "%s/frontend0", adapter) >= static_cast<int>(sizeof path) ||
        snprintf(demuxpath, sizeof demuxpath, "%s/demux0", adapter) >=
            static_cast<int>(sizeof demuxpath)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The front end lets one writer in: a velk already on it is named.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EBUSY && devheld(path)) {
            errno = e;
            return -1;
        }
        errno = e;
        logline(LOG_ERR, "open %s: %m", path);
        return -1;
    }
    if (devlock(fd, path, false) < 0) {
        close(fd);
        errno = EBUSY;
        return -1;
    }
    // The demux is opened once for each filter; one that cannot be opened
    // now would fail every filter later. This one stays open, locked, so
    // that a second velk finds the demux taken too.
    demuxclose();
    int d = open(demuxpath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d < 0 || devlock(d, demuxpath, true) < 0) {
        int e = errno;
        if (e != EBUSY) logline(LOG_ERR, "open %s: %m", demuxpath);
        if (d >= 0) close(d);
        close(fd);
        errno = e;
        return -1;
    }
    demuxheld = d;
    demuxwait = epoll_create1(EPOLL_CLOEXEC);
    demuxtimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (demuxwait < 0 || demuxtimer < 0 || waitaddonce(demuxwait) < 0 || waitadd(demuxtimer) < 0) {
        int e = errno;
        logline(LOG_ERR, "the demux's wait: %m");
        demuxclose();
        close(fd);
        errno = e;
        return -1;
    }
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
    if (gsecfg.on) { // a generic stream's PDUs pass by the filter's address alone
        filters[i].used = true;
        filters[i].fd = -1;
        gsewant(i, *bf);
        dvbfcount[i] = filtercount{};
        bf->handle = static_cast<uint16_t>(i);
        return 0;
    }
    int d = open(demuxpath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) return -1;
    // The default buffer is a few sections; a filter that cannot have more
    // still works, with more overflows.
    if (ioctl(d, DMX_SET_BUFFER_SIZE, static_cast<unsigned long>(DEMUX_BUFFER)) < 0)
        logline(LOG_WARNING, "DMX_SET_BUFFER_SIZE: %m");
    dmx_sct_filter_params p;
    sctparams(*bf, &p);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    if (ioctl(d, DMX_SET_FILTER, &p) < 0 || epoll_ctl(demuxwait, EPOLL_CTL_ADD, d, &ev) < 0) {
        int e = errno;
        close(d);
        errno = e;
        return -1;
    }
    filters[i].used = true;
    filters[i].fd = d;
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
    if (f.fd >= 0) {
        ioctl(f.fd, DMX_STOP);
        close(f.fd); // stops it in any case
    }
    gseunwant(handle);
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

// One section from filter i: 1 if it had one (or lost some to an
// overflow), 0 if it had none. The section is read into the frame's buffer,
// so that a datagram in one section is not copied again in user space.
static int takesection(int i) {
    static uint8_t frame[FRAME_MAX];
    dvbfilter &f = filters[i];
    if (!f.used) return 0;
    ssize_t n = read(f.fd, frame + SECTION_AT, SECTION_MAX);
    if (n < 0 && errno == EOVERFLOW) { // the kernel dropped its buffer; reading goes on
        dvbcount.overflows++;
        pending[i].active = false;
        faultsaid(overflowlog, "buffer overflow, sections lost", i, dvbcount.overflows);
        return 1;
    }
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return 0;
    if (n < 0) { // a demux that went away stays readable for ever
        logline(LOG_ERR, "demux filter %d: read: %m: no longer read", i);
        epoll_ctl(demuxwait, EPOLL_CTL_DEL, f.fd, nullptr); // so that looks do not spin on it
        return 0;
    }
    dvbcount.sections++;
    dvbfcount[i].sections++;
    dvbfcount[i].bytes += static_cast<uint64_t>(n);
    size_t at = 0, len = 0;
    int r = sectionframe(frame, static_cast<size_t>(n), &pending[i], &at, &len);
    if (r < 0) {
        dvbcount.dropped++;
    } else if (r == SECT_FRAME) {
        if (write(tapfd, frame + at, len) == static_cast<ssize_t>(len)) {
            dvbcount.frames++;
        } else {
            dvbcount.taperrors++;
            faultsaid(taplog, "the DVB interface refused a frame", i, dvbcount.taperrors);
        }
    }
    return 1;
}

// The generic stream: every section of the baseband frames' PID through
// one descriptor, its data in the epoll set as NSLOTS.
static int bbfd = -1;
constexpr int BB_BUFFER = 8 << 20; // a second of a full transponder's frames

static void gseframe(const uint8_t *frame, size_t n) {
    if (write(tapfd, frame, n) == static_cast<ssize_t>(n)) {
        dvbcount.frames++;
    } else {
        dvbcount.taperrors++;
        faultsaid(taplog, "the DVB interface refused a frame", NSLOTS, dvbcount.taperrors);
    }
}

const char *gsestart() {
    if (!gsecfg.on) return nullptr;
    if (!dvbapi) return "the card carries no generic streams: a DVB adapter's does";
    static char why[96];
    int d = open(demuxpath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d >= 0 && ioctl(d, DMX_SET_BUFFER_SIZE, static_cast<unsigned long>(BB_BUFFER)) < 0)
        logline(LOG_WARNING, "DMX_SET_BUFFER_SIZE: %m");
    // Every packet of the PID is wanted: read as TS through this descriptor,
    // many packets a read, instead of a section filter's one section a read.
    // The frames' sections carry no CRC_32, and nothing is asked to check one.
    dmx_pes_filter_params p{};
    p.pid = gsecfg.pid;
    p.input = DMX_IN_FRONTEND;
    p.output = DMX_OUT_TSDEMUX_TAP;
    p.pes_type = DMX_PES_OTHER;
    p.flags = DMX_IMMEDIATE_START;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = NSLOTS;
    if (d < 0 || ioctl(d, DMX_SET_PES_FILTER, &p) < 0 ||
        epoll_ctl(demuxwait, EPOLL_CTL_ADD, d, &ev) < 0) {
        snprintf(why, sizeof why, "the baseband frames' PID %u: %s", gsecfg.pid, strerror(errno));
        if (d >= 0) close(d);
        return why;
    }
    bbfd = d;
    gsereset();
    gseout = gseframe;
    return nullptr;
}

static int takeframes() {
    static uint8_t ts[188 * 256];
    ssize_t n = read(bbfd, ts, sizeof ts);
    if (n < 0 && errno == EOVERFLOW) {
        dvbcount.overflows++;
        bbsection(nullptr, 0);
        faultsaid(overflowlog, "buffer overflow, baseband frames lost", NSLOTS, dvbcount.overflows);
        return 1;
    }
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return 0;
    if (n < 0) {
        logline(LOG_ERR, "demux baseband frames: read: %m: no longer read");
        epoll_ctl(demuxwait, EPOLL_CTL_DEL, bbfd, nullptr);
        return 0;
    }
    // The demux writes whole packets to its buffer, so a read of whole
    // packets gets whole packets.
    dvbcount.sections += static_cast<uint64_t>(n) / 188;
    gseisi = dvbset.streamid; // a reload may change it
    bbpackets(ts, static_cast<size_t>(n), gsecfg.pid);
    return n > 188 ? 2 : 1; // more than a packet: they come faster than velk is woken
}

void dvbready(const fd_set *rs) {
    if (!dvbapi || demuxwait < 0) return;
    bool timed = FD_ISSET(demuxtimer, rs);
    if (!timed && !FD_ISSET(demuxwait, rs)) return;
    if (timed) {
        uint64_t expired;
        ssize_t n = read(demuxtimer, &expired, sizeof expired); // clears it; nothing to check
        (void)n;
    }
    // A round asks the set which filters are ready, so that a filter
    // emptied costs no read of its own.
    epoll_event ev[NSLOTS + 1];
    int found = 0, k = 0;
    for (; k < DRAIN; k++) {
        int n = epoll_wait(demuxwait, ev, NSLOTS + 1, 0);
        if (n <= 0) break;
        for (int j = 0; j < n; j++) {
            int i = static_cast<int>(ev[j].data.u32);
            found += i == NSLOTS ? takeframes() : takesection(i);
        }
    }
    if (found > 1 && k < DRAIN) {
        itimerspec at{};
        at.it_value.tv_nsec = DEMUX_PERIOD;
        if (timerfd_settime(demuxtimer, 0, &at, nullptr) == 0) return;
    }
    // Unarmed, the set would never end a wait again: the filters' sections
    // would stay in the kernel unread.
    if (waitrearm(demuxwait) < 0) logline(LOG_ERR, "the demux's wait: %m: sections no longer read");
}

void dvbrelease() {
    for (int i = 0; i < NSLOTS; i++) {
        dvbfilter &f = filters[i];
        if (!f.used) continue;
        if (f.fd >= 0) {
            ioctl(f.fd, DMX_STOP);
            close(f.fd);
        }
        gseunwant(i);
        f.used = false;
    }
    if (bbfd >= 0) {
        ioctl(bbfd, DMX_STOP);
        close(bbfd);
    }
    bbfd = -1;
    demuxclose();
}

void dvbclose() {
    dvbrelease();
    if (tapfd >= 0) close(tapfd);
    tapfd = -1;
}
