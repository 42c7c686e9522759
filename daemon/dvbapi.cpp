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
dvbtuning dvbset = DVB_TUNING_DEFAULT;
dvbcounts dvbcount;

static void prop(dvbtune *t, uint32_t cmd, uint32_t data) {
    dtv_property &p = t->props[t->nprops++];
    p = dtv_property{};
    p.cmd = cmd;
    p.u.data = data;
}

int tuneplan(const frontend &fe, const dvbtuning &t, dvbtune *out) {
    *out = dvbtune{};
    bool high = fe.ttk != 0;
    uint32_t lo = high ? t.lnbhigh : t.lnblow;
    // freq is Hz above 10.6 GHz; a satellite front end is tuned in kHz.
    int64_t khz = int64_t{FREQ_BASE} + (int64_t{fe.freq} + 500) / 1000;
    int64_t ifk = khz - lo;
    if (ifk < IF_MIN || ifk > IF_MAX) {
        errno = EINVAL;
        return -1;
    }
    out->lo = lo;
    out->ifreq = static_cast<uint32_t>(ifk);
    bool horizontal = fe.polarisation != 0;
    out->voltage = !fe.power ? SEC_VOLTAGE_OFF : horizontal ? SEC_VOLTAGE_18 : SEC_VOLTAGE_13;
    out->tone = fe.power && high ? SEC_TONE_ON : SEC_TONE_OFF;
    // A committed switch command (any switch, write port group 0) that
    // says the input, the polarisation and the band, as a switch wants all
    // three; an LNB without power hears nothing.
    out->diseqc = fe.power != 0;
    out->cmd.msg[0] = 0xE0;
    out->cmd.msg[1] = 0x10;
    out->cmd.msg[2] = 0x38;
    out->cmd.msg[3] =
        static_cast<uint8_t>(0xF0 | (fe.diseqc ? 4 : 0) | (horizontal ? 2 : 0) | (high ? 1 : 0));
    out->cmd.msg_len = 4;

    bool s2 = t.delivery == SYS_DVBS2;
    prop(out, DTV_CLEAR, 0);
    prop(out, DTV_DELIVERY_SYSTEM, s2 ? SYS_DVBS2 : SYS_DVBS);
    prop(out, DTV_FREQUENCY, out->ifreq);
    prop(out, DTV_SYMBOL_RATE, fe.symbolrate);
    prop(out, DTV_INNER_FEC, FEC_AUTO);
    prop(out, DTV_INVERSION, INVERSION_AUTO);
    // DVB-S is always QPSK with a roll-off of 0.35; DVB-S2 finds its own.
    prop(out, DTV_MODULATION, s2 ? QAM_AUTO : QPSK);
    if (s2) {
        prop(out, DTV_ROLLOFF, ROLLOFF_AUTO);
        prop(out, DTV_PILOT, PILOT_AUTO);
    }
    prop(out, DTV_TUNE, 0);
    return 0;
}

static uint32_t scaled(uint64_t v, uint64_t top, uint32_t to) {
    return static_cast<uint32_t>(std::min(v, top) * to / top);
}

void fillstatus(frontend &fe, const festats &s, bercount *prev, uint32_t lo) {
    // sync keeps the card's meaning, 127 exactly with lock; short of it the
    // value grows with each stage the front end has reached.
    fe.sync = s.status & FE_HAS_LOCK ? SYNC_LOCKED : s.status & 0x0F;
    fe.fsync = s.status & FE_HAS_SYNC ? 1 : 0;
    fe.afcval = 0;

    // agc: the level 0 (none) to 255 (full) as the card's reading, whose
    // display is 128 plus the level.
    uint32_t level = 0;
    if (s.strength.scale == FE_SCALE_RELATIVE)
        level = scaled(s.strength.uvalue, 0xFFFF, 255);
    else if (s.strength.scale == FE_SCALE_DECIBEL) // 0.001 dBm: -100 to -20 dBm
        level =
            scaled(static_cast<uint64_t>(std::clamp<int64_t>(s.strength.svalue + 100000, 0, 80000)),
                   80000, 255);
    else if (s.sig3 >= 0)
        level = scaled(static_cast<uint64_t>(s.sig3), 0xFFFF, 255);
    fe.agc = static_cast<uint16_t>((255 - level) << 4);

    // nest: C/N in whole dB; a driver's relative figure as 0 to 100.
    if (s.cnr.scale == FE_SCALE_DECIBEL)
        fe.nest =
            static_cast<uint16_t>(std::clamp<int64_t>((s.cnr.svalue + 500) / 1000, 0, 0xFFFF));
    else if (s.cnr.scale == FE_SCALE_RELATIVE)
        fe.nest = static_cast<uint16_t>(scaled(s.cnr.uvalue, 0xFFFF, 100));
    else if (s.snr3 >= 0)
        fe.nest = static_cast<uint16_t>(scaled(static_cast<uint64_t>(s.snr3), 0xFFFF, 100));
    else
        fe.nest = 0;

    // vber: errors per 10^7 bits among those counted since the last read;
    // no new bits counted, the last figure stands.
    if (s.errbits.scale == FE_SCALE_COUNTER && s.allbits.scale == FE_SCALE_COUNTER) {
        uint64_t err = s.errbits.uvalue, all = s.allbits.uvalue;
        uint64_t e0 = 0, a0 = 0;
        if (prev->seen && all >= prev->all && err >= prev->err) {
            e0 = prev->err;
            a0 = prev->all;
        }
        uint64_t de = err - e0, da = all - a0;
        if (da && de >= da)
            prev->vber = VBER_SCALE;
        else if (da && de < UINT64_MAX / VBER_SCALE)
            prev->vber = static_cast<uint32_t>(de * VBER_SCALE / da);
        else if (da)
            prev->vber = static_cast<uint32_t>(de / (da / VBER_SCALE));
        prev->seen = true;
        prev->err = err;
        prev->all = all;
        fe.vber = prev->vber;
    } else if (s.ber3 >= 0) {
        fe.vber = static_cast<uint32_t>(std::min<int64_t>(s.ber3, UINT32_MAX));
    } else {
        fe.vber = 0;
    }

    if (lo && s.ifreq) {
        uint64_t khz = uint64_t{s.ifreq} + lo;
        if (khz > FREQ_BASE && khz <= FREQ_MAX)
            fe.freq = fe.freq2 = static_cast<uint32_t>((khz - FREQ_BASE) * 1000);
    }
}

void sctparams(const bfilter &bf, dmx_sct_filter_params *p) {
    *p = dmx_sct_filter_params{};
    p->pid = bf.pid;
    for (size_t i = 0; i < DMX_FILTER_SIZE; i++) {
        auto mask = static_cast<uint8_t>(bf.filt[i] & 0xFF);
        p->filter.mask[i] = mask;
        p->filter.filter[i] = static_cast<uint8_t>(bf.filt[i] >> 8) & mask;
    }
    p->flags = DMX_CHECK_CRC | DMX_IMMEDIATE_START;
}

static constexpr uint8_t LLC_SNAP[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr uint8_t TABLE_DATAGRAM = 0x3E;

static int deliver(const uint8_t *mac, bool llc, const uint8_t *d, size_t n, uint8_t *frame,
                   size_t *flen) {
    unsigned type;
    if (llc) {
        if (n < 8 || memcmp(d, LLC_SNAP, sizeof LLC_SNAP) != 0) return SECT_MALFORMED;
        type = unsigned{d[6]} << 8 | d[7];
        d += 8;
        n -= 8;
    } else if (n > 0 && d[0] >> 4 == 4) {
        type = 0x0800;
    } else if (n > 0 && d[0] >> 4 == 6) {
        type = 0x86DD;
    } else {
        return SECT_MALFORMED;
    }
    // The last section may end in stuffing: the datagram's own length says
    // where it stops.
    if (type == 0x0800) {
        size_t total = n >= 20 ? (size_t{d[2]} << 8 | d[3]) : 0;
        if (n < 20 || d[0] >> 4 != 4 || total < 20 || total > n) return SECT_MALFORMED;
        n = total;
    } else if (type == 0x86DD) {
        size_t total = n >= 40 ? 40 + (size_t{d[4]} << 8 | d[5]) : 0;
        if (n < 40 || d[0] >> 4 != 6 || total > n) return SECT_MALFORMED;
        n = total;
    }
    if (n > FRAME_MAX - 14) return SECT_MALFORMED;
    memcpy(frame, mac, 6);
    memcpy(frame + 6, FRAME_SOURCE.data(), 6);
    frame[12] = static_cast<uint8_t>(type >> 8);
    frame[13] = static_cast<uint8_t>(type);
    memcpy(frame + 14, d, n);
    *flen = 14 + n;
    return SECT_FRAME;
}

int sectionframe(const uint8_t *s, size_t n, reasm *r, uint8_t *frame, size_t *flen) {
    if (n < 3) return SECT_SHORT;
    if (s[0] != TABLE_DATAGRAM) return SECT_OTHER;
    // The read is one whole section: a length that says otherwise lies.
    if (3 + (size_t{s[1] & 0x0Fu} << 8 | s[2]) != n) return SECT_MALFORMED;
    // Without section_syntax_indicator it would end in a checksum, not a CRC.
    if (n < 16) return SECT_SHORT;
    if (!(s[1] & 0x80)) return SECT_MALFORMED;
    uint8_t flags = s[5];
    if (flags & 0x3C) return SECT_SCRAMBLED; // payload or address scrambled
    bool llc = flags & 0x02;
    const uint8_t mac[6] = {s[11], s[10], s[9], s[8], s[4], s[3]};
    uint8_t number = s[6], last = s[7];
    const uint8_t *body = s + 12;
    size_t size = n - 16;
    if (number > last) {
        r->active = false;
        return SECT_LOST;
    }
    if (last == 0) {
        r->active = false;
        return deliver(mac, llc, body, size, frame, flen);
    }
    if (number == 0) {
        r->active = true;
        r->last = last;
        r->llc = llc;
        memcpy(r->mac, mac, sizeof mac);
        memcpy(r->data, body, size);
        r->len = size;
    } else if (!r->active || number != r->next || last != r->last || llc != r->llc ||
               memcmp(mac, r->mac, sizeof mac) != 0 || r->len + size > DATAGRAM_MAX) {
        r->active = false; // the datagram lost a section
        return SECT_LOST;
    } else {
        memcpy(r->data + r->len, body, size);
        r->len += size;
    }
    if (number < last) {
        r->next = static_cast<uint8_t>(number + 1);
        return SECT_KEPT;
    }
    r->active = false;
    return deliver(r->mac, r->llc, r->data, r->len, frame, flen);
}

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
// What the adapter was last tuned to: VGFRONTEND reports it, as the card
// reports its settings.
static bool hastune;
static frontend lasttune;
static uint32_t lastlo;
static bercount ber;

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
    dvbapi = true;
    return fd;
}

// A switch, tone or supply the front end cannot drive is no reason to
// refuse the tuning: the LNB may be fed otherwise.
constexpr int KERNEL_ENOTSUPP = 524; // the kernel's own, which leaks out of some drivers

static bool unsupported(int e) {
    return e == EOPNOTSUPP || e == KERNEL_ENOTSUPP;
}

static int tune(int fd, const frontend &fe) {
    static dvbtune t;
    if (tuneplan(fe, dvbset, &t) < 0) return -1;
    // The tone is off while DiSEqC speaks, and the LNB powered first.
    if (ioctl(fd, FE_SET_TONE, SEC_TONE_OFF) < 0 && !unsupported(errno)) return -1;
    if (ioctl(fd, FE_SET_VOLTAGE, t.voltage) < 0 && !unsupported(errno)) return -1;
    if (t.diseqc) {
        // Without DiSEqC there is only input A.
        if (ioctl(fd, FE_DISEQC_SEND_MASTER_CMD, &t.cmd) < 0 && !(unsupported(errno) && !fe.diseqc))
            return -1;
        timespec gap{0, 15000000}; // the bus settles before the tone
        nanosleep(&gap, nullptr);
    }
    if (t.tone == SEC_TONE_ON && ioctl(fd, FE_SET_TONE, SEC_TONE_ON) < 0 && !unsupported(errno))
        return -1;
    dtv_properties ps{static_cast<uint32_t>(t.nprops), t.props};
    if (ioctl(fd, FE_SET_PROPERTY, &ps) < 0) return -1;
    lasttune = fe;
    lastlo = t.lo;
    hastune = true;
    ber = bercount{};
    return 0;
}

static dtv_stats firststat(const dtv_property &p) {
    dtv_stats none{};
    none.scale = FE_SCALE_NOT_AVAILABLE;
    return p.u.st.len ? p.u.st.stat[0] : none;
}

static int readfe(int fd, frontend *fe) {
    fe_status_t status{};
    if (ioctl(fd, FE_READ_STATUS, &status) < 0) return -1;
    festats s{};
    s.status = status;
    s.sig3 = s.snr3 = -1;
    s.ber3 = -1;
    static dtv_property p[7];
    const uint32_t cmds[7] = {DTV_STAT_SIGNAL_STRENGTH,
                              DTV_STAT_CNR,
                              DTV_STAT_PRE_ERROR_BIT_COUNT,
                              DTV_STAT_PRE_TOTAL_BIT_COUNT,
                              DTV_STAT_POST_ERROR_BIT_COUNT,
                              DTV_STAT_POST_TOTAL_BIT_COUNT,
                              DTV_FREQUENCY};
    for (int i = 0; i < 7; i++) {
        p[i] = dtv_property{};
        p[i].cmd = cmds[i];
    }
    dtv_properties ps{7, p};
    if (ioctl(fd, FE_GET_PROPERTY, &ps) == 0) {
        s.strength = firststat(p[0]);
        s.cnr = firststat(p[1]);
        s.errbits = firststat(p[2]);
        s.allbits = firststat(p[3]);
        if (s.errbits.scale != FE_SCALE_COUNTER || s.allbits.scale != FE_SCALE_COUNTER) {
            s.errbits = firststat(p[4]);
            s.allbits = firststat(p[5]);
        }
        s.ifreq = p[6].u.data;
    }
    // Drivers that keep no statistics mostly still answer the older calls.
    uint16_t v16;
    uint32_t v32;
    if (s.strength.scale == FE_SCALE_NOT_AVAILABLE && ioctl(fd, FE_READ_SIGNAL_STRENGTH, &v16) == 0)
        s.sig3 = v16;
    if (s.cnr.scale == FE_SCALE_NOT_AVAILABLE && ioctl(fd, FE_READ_SNR, &v16) == 0) s.snr3 = v16;
    if (s.errbits.scale != FE_SCALE_COUNTER && ioctl(fd, FE_READ_BER, &v32) == 0) s.ber3 = v32;

    // The adapter keeps no record of the card's kind: until velk tunes it,
    // it reports the program's default tuning.
    frontend set = lasttune;
    if (!hastune) {
        set.power = set.polarisation = set.ttk = 1;
        set.diseqc = set.afc = 0;
        set.symbolrate = SRATE_DEFAULT;
        set.freq = set.freq2 = FREQ_DEFAULT;
    }
    fe->power = set.power;
    fe->polarisation = set.polarisation;
    fe->ttk = set.ttk;
    fe->diseqc = set.diseqc;
    fe->afc = set.afc;
    fe->symbolrate = set.symbolrate;
    fe->freq = set.freq;
    fe->freq2 = set.freq2;
    fillstatus(*fe, s, &ber, hastune ? lastlo : 0);
    return 0;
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
    case VSFRONTEND: return tune(fd, *static_cast<const frontend *>(rec));
    case VGFRONTEND: return readfe(fd, static_cast<frontend *>(rec));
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
