// SPDX-License-Identifier: ISC
// The configuration file: tuning values, the configured filters in slots 0
// to 9, and the senders allowed to send requests. Read at start-up and by a reload.
#include "channel.h"
#include "dvbapi.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#ifndef VELK_SYSCONFDIR
#define VELK_SYSCONFDIR "/etc"
#endif
#define FALLBACK VELK_SYSCONFDIR "/velk.conf.default"

char cfgname[128] = VELK_SYSCONFDIR "/velk.conf";
char localif[16] = "eth0";
int32_t retuneafter;
int32_t nodataafter;
bool cfgdry;
int cfgproblems;
uint32_t cfgset;
char chanfile[128], channame[80];

constexpr int LINEMAX = 79; // what a line may hold; the rest of a longer one is no setting
constexpr int MAXWORDS = 4; // key, value, and for filter_1..9 address and mask

// The record being filled, and the line being read, for the messages about it.
static settings *rd;
static const char *cfgpath;
static int cfglineno;
static bool cfgwarned; // this line has had its one message
// readplaces' pass: only the keys that name this velk's card, interfaces
// and port are read, and nothing else is said.
static bool placepass;
static bool placebad;      // a value of those keys that cannot be used
static uint32_t placekeep; // what the command line named, PLACE_* bits

// The file is read before velk detaches, and what the reading found is said
// at the step of start-up that uses it: until cfgtell, the lines are held.
bool cfghold;
struct heldline {
    int level;
    char text[192];
};
static heldline held[4];
static int nheld;

static void cfglog(int level, const char *msg) {
    if (!cfghold) {
        logline(level, "%s", msg);
    } else if (nheld < static_cast<int>(std::size(held))) {
        held[nheld].level = level;
        snprintf(held[nheld].text, sizeof held[nheld].text, "%s", msg);
        nheld++;
    }
}

void cfgtell() {
    int e = errno;
    cfghold = false;
    for (int i = 0; i < nheld; i++) logline(held[i].level, "%s", held[i].text);
    nheld = 0;
    errno = e;
}

// Messages of the reader: syslog at start-up, standard error for a check.
__attribute__((format(printf, 2, 3))) static void cfgsay(int level, const char *fmt, ...) {
    if (cfgdry && level > LOG_WARNING) return; // a check says only what is wrong
    if (placepass) return;                     // the full pass says it
    int e = errno;
    char msg[192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (cfgdry) {
        size_t n = strlen(msg);
        if (n && msg[n - 1] == '\n') msg[n - 1] = 0;
        fprintf(stderr, "velk: %s\n", msg);
    } else {
        cfglog(level, msg);
    }
    errno = e;
}

// A line ignored or read only in part: one message a line, "PATH:LINE: ...".
__attribute__((format(printf, 1, 2))) static void cfgwarn(const char *fmt, ...) {
    if (cfgwarned) return;
    cfgwarned = true;
    cfgproblems++;
    int e = errno;
    char msg[192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (cfgdry)
        fprintf(stderr, "%s:%d: %s\n", cfgpath, cfglineno, msg);
    else
        logline(LOG_WARNING, "%s:%d: %s", cfgpath, cfglineno, msg);
    errno = e;
}

// A word as it may be shown: at most 32 characters, control bytes as '?'.
static const char *shown(const char *w) {
    static char out[2][36];
    static int k;
    char *o = out[k++ & 1];
    size_t n = 0;
    for (; w[n] && n < 32; n++)
        o[n] = static_cast<unsigned char>(w[n]) < 0x20 || w[n] == 0x7F ? '?' : w[n];
    strcpy(o + n, w[n] ? "..." : "");
    return o;
}

// A CRLF file's carriage return is no part of the value.
static bool plainword(std::string_view w, std::string_view *out) {
    if (!w.empty() && w.back() == '\r') w.remove_suffix(1);
    *out = w;
    return !w.empty();
}

// Whether a word is a whole decimal number, as readnum reads it in full.
static bool isnumber(const char *word) {
    std::string_view w;
    if (!plainword(word, &w)) return false;
    size_t i = w[0] == '+' || w[0] == '-' ? 1 : 0;
    if (i == w.size()) return false;
    for (; i < w.size(); i++)
        if (w[i] < '0' || w[i] > '9') return false;
    return true;
}

// Six hex bytes, each pair followed by at most one colon, and nothing more.
static bool isether(const char *word) {
    std::string_view w;
    if (!plainword(word, &w)) return false;
    size_t i = 0;
    for (int n = 0; n < 6; n++) {
        for (int k = 0; k < 2; k++, i++) {
            char c = i < w.size() ? w[i] : 0;
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex) return false;
        }
        if (i < w.size() && w[i] == ':') i++;
    }
    return i == w.size();
}

static void defaults(frontend *fe) {
    rd->set = OPT_AFC | OPT_POWER | OPT_SRATE | OPT_TTK | OPT_FREQ | OPT_POL | OPT_DISEQC;
    fe->ttk = 1;
    fe->afc = 0;
    fe->diseqc = 0;
    fe->polarisation = 1;
    fe->power = 1;
    fe->word40 = 8;
    fe->symbolrate = SRATE_DEFAULT;
    fe->freq = fe->freq2 = FREQ_DEFAULT;
    fe->half44 = 0;
    fe->half46 = 0;
}

// A switch takes exactly 0 or 1; anything else, or no value, gives its fallback.
static uint32_t swvalue(int nw, char **w, uint32_t fallback) {
    if (nw < 2) return fallback;
    int32_t v = readnum(w[1]);
    if (v == 0 || v == 1) {
        if (!isnumber(w[1])) cfgwarn("%s: '%s' read as %d", w[0], shown(w[1]), v);
        return static_cast<uint32_t>(v);
    }
    cfgwarn("%s: '%s' is not 0 or 1, %u used", w[0], shown(w[1]), fallback);
    return fallback;
}

// A tuning number: out of its range, the value already set stays, and the
// field is not the file's (false).
static bool tunevalue(char **w, frontend *fe, bool (*set)(frontend &, int32_t), int32_t lo,
                      int32_t hi) {
    int32_t v = readnum(w[1]);
    if (!set(*fe, v)) {
        cfgwarn("%s: '%s' is not in %d to %d, unchanged", w[0], shown(w[1]), lo, hi);
        return false;
    }
    if (!isnumber(w[1])) cfgwarn("%s: '%s' read as %d", w[0], shown(w[1]), v);
    return true;
}

static void setaddrwords(bfilter &bf, const uint8_t *mac, int32_t mask) {
    // The fourth byte has no mask bit of its own: it goes with the second
    // or the third.
    static constexpr int32_t bit[6] = {1, 2, 4, 6, 8, 16};
    for (int b = 0; b < 6; b++)
        bf.filt[MACWORD[b]] = (mask & bit[b]) ? static_cast<uint16_t>(mac[b] << 8 | MASK_ALL) : 0;
}

constexpr int32_t PIDMAX = 8191;

static filterslot &cfgslot(int n, const char *pid) {
    filterslot &s = rd->slot[n];
    s = filterslot{};
    s.inuse = 1;
    s.bf.filt[0] = TABLE_MPE;
    int32_t v = readnum(pid);
    s.bf.pid = static_cast<uint16_t>(v);
    if (!isnumber(pid))
        cfgwarn("filter_%d: PID '%s' read as %u", n, shown(pid), unsigned{s.bf.pid});
    else if (v < 0 || v > PIDMAX)
        cfgwarn("filter_%d: PID %s is not in 0 to %d, read as %u", n, shown(pid), PIDMAX,
                unsigned{s.bf.pid});
    s.bf.len = FILTER_LEN;
    return s;
}

// The host's own filter: datagrams sent to 00:02 and the local interface's
// IPv4 address, the hardware address the DVB interface is given too.
static int filter0(const char *pid) {
    filterslot &s = cfgslot(0, pid);
    uint8_t ip[4];
    if (ipget(ip, localif) < 0) {
        int e = errno;
        if (cfgdry) {
            cfgwarned = false; // this one is worth saying whatever came before
            cfgwarn("filter_0: %s has no IPv4 address (%m): velk would stop here", localif);
        } else {
            fputs("Can't get local ip address. Stop.\n", stderr);
        }
        errno = e;
        return -1;
    }
    cfgsay(LOG_NOTICE, "Local ip is %u:%u:%u:%u\n", ip[0], ip[1], ip[2], ip[3]);
    const uint8_t mac[6] = {0x00, 0x02, ip[0], ip[1], ip[2], ip[3]};
    setaddrwords(s.bf, mac, -1);
    memcpy(rd->ip, ip, sizeof ip);
    rd->hasip = true;
    return 0;
}

static void filtern(int n, int nw, char **w) {
    filterslot &s = cfgslot(n, w[1]);
    uint8_t mac[6] = {};
    if (nw < 3) {
        setaddrwords(s.bf, mac, 0);
        return;
    }
    resolve_ether(w[2], mac); // a bad address keeps what parsed before it
    if (!isether(w[2]))
        cfgwarn("filter_%d: '%s' is not six hex bytes, only the bytes before the fault used", n,
                shown(w[2]));
    int32_t mask = nw >= 4 ? readnum(w[3]) : -1;
    if (nw >= 4 && (!isnumber(w[3]) || mask < 0 || mask > 31))
        cfgwarn("filter_%d: mask '%s' is not a number from 0 to 31, read as %d", n, shown(w[3]),
                mask);
    setaddrwords(s.bf, mac, mask);
}

static void allowline(const char *word) {
    int r = allowadd(word, rd->allow, &rd->nallow);
    if (r == 0) return;
    if (cfgdry) {
        cfgwarn(r == -1 ? "allow %s: not an address or address/prefix, ignored"
                        : "allow %s: more than %d allow lines, ignored",
                shown(word), NALLOW);
        return;
    }
    cfgproblems++;
    cfgwarned = true; // said at its own level
    switch (r) {
    case -1: logline(LOG_ERR, "allow %s: not an address or address/prefix, ignored", word); break;
    case -2: logline(LOG_ERR, "allow %s: more than %d allow lines, ignored", word, NALLOW); break;
    }
}

// A setting that guards the control port and cannot be read stops start-up
// rather than leave the port more open than asked.
__attribute__((format(printf, 1, 2))) static int cfgfatal(const char *fmt, ...) {
    char msg[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    cfgwarned = false;
    if (cfgdry) {
        cfgwarn("%s: velk would stop here", msg);
    } else {
        cfgwarned = true;
        cfgproblems++;
        char line[192];
        snprintf(line, sizeof line, "%s:%d: %s", cfgpath, cfglineno, msg);
        cfglog(LOG_ERR, line);
    }
    errno = EINVAL;
    return -1;
}

// Words are separated by spaces only; the line is cut up in place. *more
// says whether words beyond MAXWORDS were left unread.
static int splitwords(char *line, char **w, bool *more) {
    size_t len = strlen(line);
    if (len && line[len - 1] == '\n') line[--len] = 0;
    int n = 0;
    char *p = line;
    while (n < MAXWORDS) {
        while (*p == ' ') p++;
        if (!*p) break;
        w[n++] = p;
        while (*p && *p != ' ') p++;
        if (*p) *p++ = 0;
    }
    while (*p == ' ') p++;
    *more = *p != 0;
    return n;
}

// The card, the watchdog, the interfaces and the port of this velk, read
// before the device is opened. A value that cannot be used stops start-up,
// as it does on the command line: the default in its place would be another
// velk's card, interface or port.
struct placekey {
    std::string_view key;
    uint32_t bit;
    char *dst;
    bool ifname;
    std::string_view fallback; // the program's default, which a check leaves unsaid
};
static const placekey placekeys[] = {
    {"device", PLACE_DEVICE, devicepath, false, "/dev/video"},
    {"watchdog_device", PLACE_WATCHDOG, watchdogpath, false, "/dev/watchdog"},
    {"local_interface", PLACE_LOCALIF, localif, true, "eth0"},
    {"dvb_interface", PLACE_DVBIF, dvbif, true, "dvb0"},
};

static bool isplace(std::string_view key) {
    for (auto &p : placekeys)
        if (key == p.key) return true;
    return key == "port";
}

// As the kernel takes them: 1 to 15 characters, no '/', ':' or white space,
// not "." or "..".
static bool isifname(std::string_view v) {
    if (v.empty() || v.size() >= 16 || v == "." || v == "..") return false;
    for (char c : v)
        if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
    return true;
}

static int placeline(std::string_view key, int nw, char **w) {
    std::string_view v;
    bool has = nw >= 2 && plainword(w[1], &v);
    int r = 0;
    if (key == "port") {
        int32_t n = has ? readnum(v) : 0;
        if (!has)
            r = cfgfatal("port: no port number");
        else if (!isnumber(w[1]) || n < 1 || n > 65535)
            r = cfgfatal("port: '%s' is not a port number from 1 to 65535", shown(w[1]));
        else if (!(placekeep & PLACE_PORT))
            controlport = static_cast<uint16_t>(n);
    }
    for (auto &p : placekeys) {
        if (key != p.key) continue;
        if (!has)
            r = cfgfatal("%s: no %s", w[0], p.ifname ? "interface name" : "path");
        else if (p.ifname && !isifname(v))
            r = cfgfatal("%s: '%s' is not an interface name", w[0], shown(w[1]));
        else if (!(placekeep & p.bit)) { // a line is at most 79 characters: a path fits
            memcpy(p.dst, v.data(), v.size());
            p.dst[v.size()] = 0;
        }
    }
    if (r < 0) placebad = true;
    return r;
}

// The tuning keys of the file that a channel would override, for its
// warning; and the line of the channel key.
static char clash[80];
static int channelline;

static void dvbkeyseen(std::string_view key) {
    size_t n = strlen(clash);
    if (n + key.size() + 3 < sizeof clash && !std::string_view(clash).ends_with(key))
        snprintf(clash + n, sizeof clash - n, "%s%.*s", n ? ", " : "", static_cast<int>(key.size()),
                 key.data());
}

// The channel of a channel file, in place of the file's own tuning. It
// stops start-up when it cannot be had: the tuning asked for is that
// channel, and no other.
static int usechannel(settings *st) {
    cfglineno = channelline;
    cfgwarned = false;
    if (!st->chanfile[0])
        return cfgfatal("channel %s: no channel_file to read it from", shown(st->channel));
    channel c;
    const char *why;
    int line;
    if (readchannel(st->chanfile, st->channel, &c, &why, &line) < 0) {
        if (line)
            return cfgfatal("channel %s: %s:%d: %s", shown(st->channel), st->chanfile, line, why);
        return cfgfatal("channel %s: %s: %s", shown(st->channel), st->chanfile, why);
    }
    frontend &fe = st->fe;
    if (c.khz > INT32_MAX || !setfreq(fe, static_cast<int32_t>(c.khz)))
        return cfgfatal("channel %s: FREQUENCY %u kHz is not in %u to %u", shown(st->channel),
                        c.khz, FREQ_BASE + 1, FREQ_MAX);
    if (c.symbolrate > INT32_MAX || !setsymbolrate(fe, static_cast<int32_t>(c.symbolrate)))
        return cfgfatal("channel %s: SYMBOL_RATE %u is not in %u to %u", shown(st->channel),
                        c.symbolrate, SRATE_MIN + 1, SRATE_MAX);
    constexpr uint32_t tuning = OPT_FREQ | OPT_SRATE | OPT_POL | OPT_TTK | OPT_DISEQC;
    if ((st->set & tuning) || clash[0]) {
        static constexpr std::pair<uint32_t, const char *> keys[] = {{OPT_FREQ, "frequency"},
                                                                     {OPT_SRATE, "symbolrate"},
                                                                     {OPT_POL, "polarisation"},
                                                                     {OPT_TTK, "ttk"},
                                                                     {OPT_DISEQC, "diseqc"}};
        for (auto [bit, key] : keys)
            if (st->set & bit) dvbkeyseen(key);
        cfgwarn("channel %s: the channel's tuning wins over %s", shown(st->channel), clash);
    }
    fe.polarisation = c.pol;
    fe.ttk = c.khz >= st->dvb.lnbswitch ? 1 : 0;
    fe.diseqc = c.sat == 1 ? 1 : 0;
    st->set |= tuning;
    dvbtuning &t = st->dvb;
    t.delivery = c.delivery;
    t.modulation = c.modulation;
    t.fec = c.fec;
    t.rolloff = c.rolloff;
    t.pilot = c.pilot;
    t.streamid = c.streamid;
    t.nodiseqc = c.sat == TUNE_UNSET; // no switch: no command, as the file says
    return 0;
}

// An adapter's tuning keys, read by dvbkey: true for one of them.
static bool dvbline(std::string_view key, int nw, char **w) {
    std::string_view v;
    bool has = nw >= 2 && plainword(w[1], &v);
    const char *expect = "";
    int k = dvbkey(key, v, has, &rd->dvb, &expect);
    if (k < 0) cfgwarn("%s: '%s' is not %s, unchanged", w[0], shown(w[1]), expect);
    if (k) dvbkeyseen(key);
    return k != 0;
}

// The line of each configured slot, so that a second one is pointed out.
static int slotline[NCFGSLOTS];

static int cfgline(char *line, frontend *fe) {
    char raw[LINEMAX + 1]; // the channel's name is the rest of the line, spaces and all
    strcpy(raw, line);
    char *w[MAXWORDS];
    bool more;
    int nw = splitwords(line, w, &more);
    if (nw == 0) return 0;
    std::string_view key = w[0];
    int words = 2; // the words the key reads
    uint32_t sets = 0;
    if (placepass) return isplace(key) ? placeline(key, nw, w) : 0;

    if (isplace(key)) {
        // Read by readplaces before the device was opened.
    } else if (key == "ttk") {
        fe->ttk = swvalue(nw, w, 1);
        sets = OPT_TTK;
    } else if (key == "AFC") {
        fe->afc = swvalue(nw, w, 1);
        sets = OPT_AFC;
    } else if (key == "diseqc") {
        fe->diseqc = swvalue(nw, w, 0);
        sets = OPT_DISEQC;
    } else if (key == "polarisation") {
        fe->polarisation = swvalue(nw, w, 1);
        sets = OPT_POL;
    } else if (key == "power") {
        fe->power = swvalue(nw, w, 1);
        sets = OPT_POWER;
    } else if (key == "symbolrate") {
        if (nw < 2) fe->symbolrate = SRATE_DEFAULT;
        if (nw < 2 || tunevalue(w, fe, setsymbolrate, SRATE_MIN + 1, SRATE_MAX)) sets = OPT_SRATE;
    } else if (key == "frequency") {
        if (nw < 2) fe->freq = fe->freq2 = FREQ_DEFAULT;
        if (nw < 2 || tunevalue(w, fe, setfreq, FREQ_BASE + 1, FREQ_MAX)) sets = OPT_FREQ;
    } else if (key.size() == 8 && key.starts_with("filter_") && key[7] >= '0' && key[7] <= '9') {
        int n = key[7] - '0';
        if (slotline[n])
            cfgwarn("filter_%d: a second line for the slot (the first on line %d), the later "
                    "one counts",
                    n, slotline[n]);
        slotline[n] = cfglineno;
        if (n) words = 4;
        if (nw < 2) {
            rd->slot[n].inuse = 0;
            if (n == 0) rd->hasip = false;
        } else if (n == 0) {
            if (nw > words || more) cfgwarn("filter_0: words after the PID ignored");
            return filter0(w[1]);
        } else
            filtern(n, nw, w);
    } else if (key == "allow") {
        if (nw >= 2)
            allowline(w[1]);
        else
            cfgwarn("allow: no address, line ignored");
    } else if (key == "status_file") {
        // A line is at most 79 characters, so the path always fits.
        char *statusfile = rd->statusfile;
        strcpy(statusfile, nw >= 2 ? w[1] : "");
        size_t n = strlen(statusfile);
        if (n && statusfile[n - 1] == '\r') statusfile[n - 1] = 0;
    } else if (key == "metrics_file") {
        char *metricsfile = rd->metricsfile;
        strcpy(metricsfile, nw >= 2 ? w[1] : "");
        size_t n = strlen(metricsfile);
        if (n && metricsfile[n - 1] == '\r') metricsfile[n - 1] = 0;
        // A textfile collector reads only the files whose names end so.
        std::string_view name = metricsfile;
        if (!name.empty() && !name.ends_with(".prom"))
            cfgwarn("metrics_file: '%s' does not end in .prom, which a textfile collector "
                    "needs",
                    shown(metricsfile));
    } else if (key == "retune_after" || key == "nodata_after") {
        int32_t v = nw >= 2 ? readnum(w[1]) : 0;
        if (nw >= 2 && (!isnumber(w[1]) || v < 0))
            cfgwarn("%s: '%s' is not a number of seconds, read as %d", w[0], shown(w[1]),
                    v > 0 ? v : 0);
        (key == "retune_after" ? rd->retuneafter : rd->nodataafter) = v > 0 ? v : 0;
    } else if (key == "follow_groups") {
        std::string_view v;
        if (nw < 2 || !plainword(w[1], &v))
            rd->follow = false;
        else if (v == "yes" || v == "no")
            rd->follow = v == "yes";
        else
            cfgwarn("follow_groups: '%s' is not yes or no, unchanged", shown(w[1]));
    } else if (key == "control_buffer") {
        int32_t v = nw >= 2 ? readnum(w[1]) : 0;
        if (nw < 2)
            rd->ctlbuffer = CONTROL_BUFFER_DEFAULT;
        else if (!isnumber(w[1]) || v < static_cast<int32_t>(CONTROL_BUFFER_MIN) ||
                 v > static_cast<int32_t>(CONTROL_BUFFER_MAX))
            cfgwarn("control_buffer: '%s' is not a number of bytes from %u to %u, unchanged",
                    shown(w[1]), CONTROL_BUFFER_MIN, CONTROL_BUFFER_MAX);
        else
            rd->ctlbuffer = static_cast<uint32_t>(v);
    } else if (key == "channel_file") {
        std::string_view path;
        if (!(nw >= 2 && plainword(w[1], &path))) path = "";
        memcpy(rd->chanfile, path.data(), path.size()); // a line holds 79 characters
        rd->chanfile[path.size()] = 0;
    } else if (key == "channel") {
        std::string_view name = raw + (w[0] - line) + strlen(w[0]);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.remove_suffix(1);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        memcpy(rd->channel, name.data(), name.size());
        rd->channel[name.size()] = 0;
        channelline = cfglineno;
        words = nw; // the name is the rest of the line
        more = false;
    } else if (key == "lnb_switch") {
        int32_t v = nw >= 2 ? readnum(w[1]) : 0;
        if (nw < 2)
            rd->dvb.lnbswitch = LNB_SWITCH_DEFAULT;
        else if (!isnumber(w[1]) || v <= static_cast<int32_t>(FREQ_BASE) ||
                 v > static_cast<int32_t>(FREQ_MAX))
            cfgwarn("lnb_switch: '%s' is not in %u to %u kHz, unchanged", shown(w[1]),
                    FREQ_BASE + 1, FREQ_MAX);
        else
            rd->dvb.lnbswitch = static_cast<uint32_t>(v);
    } else if (key == "delivery") {
        std::string_view v;
        if (nw < 2 || !plainword(w[1], &v))
            rd->dvb.delivery = DVB_TUNING_DEFAULT.delivery;
        else if (v == "DVB-S" || v == "DVB-S2")
            rd->dvb.delivery = v == "DVB-S" ? SYS_DVBS : SYS_DVBS2;
        else
            cfgwarn("delivery: '%s' is not DVB-S or DVB-S2, unchanged", shown(w[1]));
        dvbkeyseen("delivery");
    } else if (key == "lnb_low" || key == "lnb_high") {
        uint32_t &lo = key == "lnb_low" ? rd->dvb.lnblow : rd->dvb.lnbhigh;
        int32_t v = nw >= 2 ? readnum(w[1]) : 0;
        if (nw < 2)
            lo = key == "lnb_low" ? LNB_LOW_DEFAULT : LNB_HIGH_DEFAULT;
        else if (!isnumber(w[1]) || v < static_cast<int32_t>(LNB_MIN) ||
                 v > static_cast<int32_t>(LNB_MAX))
            cfgwarn("%s: '%s' is not in %u to %u kHz, unchanged", w[0], shown(w[1]), LNB_MIN,
                    LNB_MAX);
        else
            lo = static_cast<uint32_t>(v);
    } else if (dvbline(key, nw, w)) {
        // modulation, fec, rolloff, pilot, stream_id
    } else if (key == "listen") {
        if (nw < 2) return cfgfatal("listen: no address");
        if (readlisten(w[1], &rd->listen) < 0)
            return cfgfatal("listen: '%s' is not a dotted IPv4 address", shown(w[1]));
    } else if (key == "auth_keys") {
        std::string_view path;
        if (nw < 2 || !plainword(w[1], &path)) return cfgfatal("auth_keys: no key file");
        memcpy(rd->authkeys, path.data(), path.size()); // at most 79 characters a line
        rd->authkeys[path.size()] = 0;
    } else if (key == "auth_window") {
        int32_t v = nw >= 2 ? readnum(w[1]) : 0;
        if (nw < 2 || !isnumber(w[1]) || v < 1 || v > AUTH_WINDOW_MAX)
            return cfgfatal("auth_window: '%s' is not a number of seconds from 1 to %d",
                            nw >= 2 ? shown(w[1]) : "", AUTH_WINDOW_MAX);
        rd->authwindow = v;
    } else if (key[0] != '#') {
        cfgwarn("unknown key '%s', line ignored", shown(w[0]));
        return 0;
    } else {
        return 0; // a comment
    }
    if (nw > words || more) cfgwarn("%s: words after the value ignored", w[0]);
    rd->set |= sets;
    return 0;
}

// The file's bytes, read once for every pass over them: a pipe or a FIFO
// gives its text only once, and a file replaced between two reads would mix
// two versions.
constexpr size_t CFGMAX = 65536;
static char cfgtext[CFGMAX];
static size_t cfglen;
static bool cfgloaded;        // false: no file, the program defaults
static int stopline;          // the line that stopped the last reading; 0: none
static char cfgloadname[128]; // what was read, for the messages
bool cfgnamed;                // the file was named (-c): it must be there

// "PATH: REASON" at LOG_ERR (standard error for a check), errno kept.
static int cfgfail(const char *name, const char *what) {
    int e = errno;
    snprintf(cfgloadname, sizeof cfgloadname, "%s", name);
    stopline = 0;
    if (cfgdry) cfgproblems++;
    if (what)
        cfgsay(LOG_ERR, "%s: %s: %m", name, what);
    else
        cfgsay(LOG_ERR, "%s: %m", name);
    errno = e;
    return -1;
}

// The whole file, or -1 with errno: half a configuration is no configuration.
static int slurp(int fd, const char *name) {
    cfglen = 0;
    for (;;) {
        if (cfglen == CFGMAX) {
            char extra;
            ssize_t r = read(fd, &extra, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return 0;
            if (r > 0) {
                if (cfgdry) cfgproblems++;
                cfgsay(LOG_ERR, "%s: larger than %zu bytes", name, CFGMAX);
                errno = EFBIG;
                return -1;
            }
            return cfgfail(name, "read");
        }
        ssize_t r = read(fd, cfgtext + cfglen, CFGMAX - cfglen);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return cfgfail(name, "read");
        if (r == 0) return 0;
        cfglen += static_cast<size_t>(r);
    }
}

// A pipe gives its text once, at start-up: a reload that waited on one for a
// writer would stop the loop, and one read at its end would find an empty
// file. A reload reads regular files only (a folder fails its read, as ever).
static int loadfile(const char *name, bool reload) {
    snprintf(cfgloadname, sizeof cfgloadname, "%s", name);
    int fd = open(name, O_RDONLY | O_CLOEXEC | (reload ? O_NONBLOCK : 0));
    if (fd < 0) return -1;
    struct stat st;
    if (reload && (fstat(fd, &st) < 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))) {
        close(fd);
        cfgsay(LOG_ERR, "%s: not a regular file, which a reload needs", name);
        errno = EINVAL;
        return -2;
    }
    int r = slurp(fd, name);
    int e = errno;
    close(fd);
    errno = e;
    cfgloaded = r == 0;
    return r < 0 ? -2 : 0;
}

// Nothing at all at the path: a link to a file not (yet) there is not that.
static bool nothingat(const char *path) {
    struct stat st;
    return lstat(path, &st) < 0 && errno == ENOENT;
}

// One file of the default pair: 0 read, 1 nothing there, -1 said.
static int loadone(const char *path, bool reload) {
    int r = loadfile(path, reload);
    if (r == 0) return 0;
    if (r == -2) return -1;
    if (errno != ENOENT) return reload ? -1 : cfgfail(path, nullptr); // a reload's caller says it
    if (!nothingat(path)) {
        errno = ENOENT;
        return cfgfail(path, "a symbolic link to nothing");
    }
    errno = ENOENT;
    return 1;
}

// Where a file that is not there may stand for the program's defaults: only
// the default path, and only when nothing at all is there. A file that is
// there but cannot be read, or one that was named, stops start-up rather
// than run on other settings than the operator's (the key file, the listen
// address and the allowed senders among them). A reload takes the file as
// start-up does, but the program's defaults never replace one in force.
int loadcfg(const char *path, bool reload) {
    cfgloaded = false;
    cfglen = 0;
    stopline = 0;
    if (!*path) {
        snprintf(cfgloadname, sizeof cfgloadname, "%s", "");
        return 0;
    }
    if (cfgnamed) {
        int r = loadfile(path, reload);
        if (r == -1 && !reload) return cfgfail(path, nullptr);
        return r < 0 ? -1 : 0;
    }
    int r = loadone(path, reload);
    if (r <= 0) return r;
    if (!reload) cfgsay(LOG_ERR, "No config file... using " FALLBACK);
    r = loadone(FALLBACK, reload);
    if (r <= 0) return r;
    if (reload) { // nothing at either: the settings in force stay
        snprintf(cfgloadname, sizeof cfgloadname, "%s", path);
        errno = ENOENT;
        return -1;
    }
    cfgsay(LOG_ERR, "No default config file... using program defaults");
    return 0;
}

const char *cfgread() {
    return cfgloadname;
}

static void clearsettings(settings *st) {
    st->fe.word0 = 1;
    st->set = 0;
    for (auto &s : st->slot) s = filterslot{};
    st->hasip = false;
    st->nallow = 0;
    st->listen = 0;
    st->statusfile[0] = st->metricsfile[0] = st->authkeys[0] = 0;
    st->retuneafter = st->nodataafter = 0;
    st->authwindow = AUTH_WINDOW_DEFAULT;
    st->ctlbuffer = CONTROL_BUFFER_DEFAULT;
    st->follow = false;
    st->dvb = DVB_TUNING_DEFAULT;
    st->chanfile[0] = st->channel[0] = 0;
    clash[0] = 0;
}

// The loaded bytes, a line at a time: 1 a file was read, 0 the program
// defaults, -1 a line that stops start-up.
int parsesettings(settings *st) {
    frontend *fe = &st->fe;
    rd = st;
    cfgproblems = 0;
    clearsettings(st);
    if (!cfgloaded) {
        defaults(fe);
        return 0;
    }
    cfgpath = cfgloadname;
    stopline = 0;
    for (auto &l : slotline) l = 0;
    cfglineno = 1;
    char line[LINEMAX + 1];
    size_t pos = 0;
    while (pos < cfglen) {
        const char *start = cfgtext + pos;
        const void *nl = memchr(start, '\n', cfglen - pos);
        size_t len = nl ? static_cast<size_t>(static_cast<const char *>(nl) - start) : cfglen - pos;
        pos += len + (nl ? 1 : 0);
        cfgwarned = false;
        // The first LINEMAX characters are the line; what follows on it is
        // not a setting of its own, whatever it looks like.
        if (len > LINEMAX && !placepass)
            cfgwarn("longer than %d characters, the rest of the line ignored", LINEMAX);
        size_t n = len > LINEMAX ? LINEMAX : len;
        memcpy(line, start, n);
        line[n] = 0;
        if (cfgline(line, fe) < 0) {
            stopline = cfglineno;
            return -1;
        }
        cfglineno++;
    }
    if (!placepass && st->channel[0] && usechannel(st) < 0) {
        stopline = channelline;
        return -1;
    }
    if (!placepass && st->chanfile[0] && !st->channel[0]) {
        cfglineno = 0;
        cfgwarned = false;
        cfgwarn("channel_file: no channel named, the file is not read");
    }
    return 1;
}

const char *cfgwhere() {
    static char where[160];
    if (stopline)
        snprintf(where, sizeof where, "%s:%d", cfgloadname, stopline);
    else
        snprintf(where, sizeof where, "%s", cfgloadname);
    return where;
}

int readsettings(const char *path, settings *st, bool reload) {
    cfgpath = path;
    if (loadcfg(path, reload) < 0) {
        int e = errno;
        clearsettings(st);
        errno = e;
        return -1;
    }
    return parsesettings(st);
}

void installcfg(const settings &st) {
    cfgset = st.set;
    for (int n = 0; n < NCFGSLOTS; n++) dvbcfg[n] = st.slot[n];
    memcpy(allowtab, st.allow, sizeof allowtab);
    allowcnt = st.nallow;
    listenaddr = st.listen;
    memcpy(statusfile, st.statusfile, sizeof statusfile);
    memcpy(metricsfile, st.metricsfile, sizeof metricsfile);
    memcpy(authkeys, st.authkeys, sizeof authkeys);
    retuneafter = st.retuneafter;
    nodataafter = st.nodataafter;
    authwindow = st.authwindow;
    controlbuffer = st.ctlbuffer;
    followgroups = st.follow;
    dvbset = st.dvb;
    memcpy(chanfile, st.chanfile, sizeof chanfile);
    memcpy(channame, st.channel, sizeof channame);
    if (st.hasip && !cfgdry) setmac(st.ip); // a check touches no interface
}

// The configuration as start-up and a check take it: read whole, then used.
int readcfg(const char *path, frontend *fe) {
    static settings st;
    st.fe = *fe;
    int r = readsettings(path, &st);
    *fe = st.fe;
    if (!*path)
        for (auto &s : dvbcfg) s.inuse = 0;
    installcfg(st);
    return r;
}

// The pass of readplaces: the keys that name the card, the watchdog, the
// interfaces and the port, so that the device opened and the interfaces
// filter_0 uses are the file's wherever in it those lines stand. Only their
// bad values are said; everything else waits for the full pass, which takes
// the same bytes (parsesettings).
int parseplaces(uint32_t keep) {
    static settings scratch;
    scratch.fe = frontend{};
    placepass = true;
    placebad = false;
    placekeep = keep;
    int e = errno;
    parsesettings(&scratch);
    placepass = false;
    errno = placebad ? EINVAL : e;
    return placebad ? -1 : 0;
}

int readplaces(const char *path, uint32_t keep) {
    cfgpath = path;
    if (loadcfg(path, false) < 0) return -1;
    return parseplaces(keep);
}

// The settings read, in the file's own syntax, for a check. Fields the file
// left to the card are named in comments.
void printcfg(const frontend &fe, uint32_t fields) {
    struct {
        uint32_t bit;
        const char *key;
        uint32_t value;
    } tuning[] = {
        {OPT_POWER, "power", fe.power},
        {OPT_POL, "polarisation", fe.polarisation},
        {OPT_TTK, "ttk", fe.ttk},
        {OPT_DISEQC, "diseqc", fe.diseqc},
        {OPT_AFC, "AFC", fe.afc},
        {OPT_SRATE, "symbolrate", fe.symbolrate},
        {OPT_FREQ, "frequency", fe.freq / 1000 + FREQ_BASE},
    };
    // This velk's card, interfaces and port, where they are not the defaults.
    for (auto &p : placekeys)
        if (p.dst != p.fallback) printf("%s %s\n", p.key.data(), p.dst);
    if (controlport != CONTROL_PORT) printf("port %u\n", unsigned{controlport});
    // The DVB adapter's keys, where they are not the defaults.
    if (dvbset.delivery != DVB_TUNING_DEFAULT.delivery)
        printf("%sdelivery %s\n", channame[0] ? "# " : "",
               dvbset.delivery == SYS_DVBS2 ? "DVB-S2" : "DVB-S");
    if (dvbset.lnblow != DVB_TUNING_DEFAULT.lnblow) printf("lnb_low %u\n", dvbset.lnblow);
    if (dvbset.lnbhigh != DVB_TUNING_DEFAULT.lnbhigh) printf("lnb_high %u\n", dvbset.lnbhigh);
    bool fromchannel = channame[0] != 0;
    if (chanfile[0]) printf("channel_file %s\n", chanfile);
    if (fromchannel) printf("channel %s\n", channame);
    printdvb(dvbset, fromchannel);
    for (auto &t : tuning)
        if (fromchannel && t.bit != OPT_POWER && t.bit != OPT_AFC)
            printf("# %s %u: the channel's\n", t.key, t.value);
        else if (fields & t.bit)
            printf("%s %u\n", t.key, t.value);
        else
            printf("# %s: the card's value at start-up\n", t.key);
    static constexpr uint32_t bit[6] = {1, 2, 4, 0, 8, 16}; // the fourth goes with 2 or 4
    for (int n = 0; n < NCFGSLOTS; n++) {
        const filterslot &s = dvbcfg[n];
        if (!s.inuse) continue;
        printf("filter_%d %u", n, unsigned{s.bf.pid});
        uint32_t mask = 0;
        for (int b = 0; b < 6; b++)
            if (s.bf.filt[MACWORD[b]] & 0xFF) mask |= bit[b];
        if (n && mask) {
            for (int b = 0; b < 6; b++) printf("%s%02x", b ? ":" : " ", s.bf.filt[MACWORD[b]] >> 8);
            if (mask != 31) printf(" %u", mask);
        }
        printf("\n");
    }
    for (int i = 0; i < allowcnt; i++) {
        uint32_t a = allowtab[i].net;
        int bits = 0; // the mask is a prefix; counted by hand, so libgcc stays out
        for (uint32_t m = allowtab[i].mask; m; m <<= 1) bits++;
        printf("allow %u.%u.%u.%u/%d\n", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
               bits);
    }
    if (!allowcnt) printf("# allow: none, so only 127.0.0.0/8 may send\n");
    if (statusfile[0])
        printf("status_file %s\n", statusfile);
    else
        printf("# status_file: none\n");
    printf("retune_after %d\n", static_cast<int>(retuneafter));
    if (listenaddr)
        printf("listen %u.%u.%u.%u\n", listenaddr >> 24, (listenaddr >> 16) & 0xFF,
               (listenaddr >> 8) & 0xFF, listenaddr & 0xFF);
    if (authkeys[0]) printf("auth_keys %s\n", authkeys);
    if (authwindow != AUTH_WINDOW_DEFAULT) printf("auth_window %d\n", static_cast<int>(authwindow));
    if (metricsfile[0])
        printf("metrics_file %s\n", metricsfile);
    else
        printf("# metrics_file: none\n");
    printf("nodata_after %d\n", static_cast<int>(nodataafter));
    if (controlbuffer != CONTROL_BUFFER_DEFAULT) printf("control_buffer %u\n", controlbuffer);
    if (followgroups) printf("follow_groups yes\n");
}
