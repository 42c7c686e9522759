// SPDX-License-Identifier: ISC
// The configuration file: tuning values, the configured filters in slots 0
// to 9, and the senders allowed to send requests. Read at start-up and by a reload.
#include "channel.h"
#include "dvbapi.h"
#include "gse.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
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
    for (const auto &k : cfgkeys)
        if (k.kind == KIND_SWITCH) {
            uint32_t v = static_cast<uint32_t>(k.dflt);
            memcpy(reinterpret_cast<char *>(rd) + k.field, &v, sizeof v);
        }
    fe->word40 = 8;
    fe->symbolrate = SRATE_DEFAULT;
    fe->freq = fe->freq2 = FREQ_DEFAULT;
    fe->half44 = 0;
    fe->half46 = 0;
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

// As the kernel takes them: 1 to 15 characters, no '/', ':' or white space,
// not "." or "..".
static bool isifname(std::string_view v) {
    if (v.empty() || v.size() >= 16 || v == "." || v == "..") return false;
    for (char c : v)
        if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
    return true;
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
    for (std::string_view key :
         {"frequency", "symbolrate", "polarisation", "ttk", "diseqc", "delivery", "modulation",
          "fec", "rolloff", "pilot", "stream_id"}) {
        int n;
        st->at[cfgfind(key, &n)] = AT_CHANNEL;
    }
    return 0;
}

// The lines of the place keys, which the place pass reads; the full pass
// records them with the rest.
static uint32_t placeat[NCFGKEYS];

// The value of a row, where it goes in the record being filled.
static void put32(const cfgkey &k, int64_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    memcpy(reinterpret_cast<char *>(rd) + k.field, &u, sizeof u);
}

static void putword(const cfgkey &k, std::string_view v) {
    char *dst = reinterpret_cast<char *>(rd) + k.field;
    if (!v.empty()) memcpy(dst, v.data(), v.size()); // at most 79 characters a line: it fits
    dst[v.size()] = 0;
}

static int nokey(const cfgkey &k, const char *what) {
    return cfgfatal("%.*s: no %s", static_cast<int>(k.name.size()), k.name.data(), what);
}

// A number in the row's range. Out of it, or not a number: the key keeps its
// value (said), stops start-up, or is read as the nearest it can take.
// The card's frequency and symbol rate are read as the card's record takes
// them, leading digits and all (the record's own range check).
static int numvalue(const cfgkey &k, bool has, const char *word) {
    int32_t v = has ? readnum(word) : 0;
    bool whole = has && isnumber(word);
    std::string_view value;
    if (k.none && has && plainword(word, &value) && value == "none") {
        put32(k, TUNE_UNSET);
        return 1;
    }
    if (!has) {
        if (k.bad == BAD_STOPS) return nokey(k, k.what);
        put32(k, k.dflt);
        if (k.opt == OPT_FREQ) rd->fe.freq2 = rd->fe.freq;
        return 1;
    }
    bool ok = (whole || k.kind == KIND_TUNING) && v >= k.lo && v <= k.hi;
    const char *name = k.name.data();
    int len = static_cast<int>(k.name.size());
    if (!ok && k.bad == BAD_STOPS)
        return cfgfatal("%.*s: '%s' is not a %s from %lld to %lld", len, name, shown(word), k.what,
                        static_cast<long long>(k.lo), static_cast<long long>(k.hi));
    if (!ok && k.bad == BAD_NEAREST) {
        int64_t near = v < k.lo ? k.lo : v > k.hi ? k.hi : v;
        cfgwarn("%.*s: '%s' is not a %s, read as %lld", len, name, shown(word), k.what,
                static_cast<long long>(near));
        put32(k, near);
        return 1;
    }
    if (!ok) {
        cfgwarn("%.*s: '%s' is not a %s from %lld to %lld%s, unchanged", len, name, shown(word),
                k.what, static_cast<long long>(k.lo), static_cast<long long>(k.hi),
                k.none ? ", or none" : "");
        return 0;
    }
    if (!whole) cfgwarn("%.*s: '%s' read as %d", len, name, shown(word), v);
    if (k.kind == KIND_TUNING)
        k.opt == OPT_FREQ ? setfreq(rd->fe, v) : setsymbolrate(rd->fe, v);
    else
        put32(k, v);
    return 1;
}

// A switch takes exactly 0 or 1; anything else, or no value, gives its fallback.
static int swvalue(const cfgkey &k, bool has, const char *word) {
    uint32_t fallback = static_cast<uint32_t>(k.fallback);
    int32_t v = has ? readnum(word) : static_cast<int32_t>(fallback);
    const char *name = k.name.data();
    int len = static_cast<int>(k.name.size());
    if (v != 0 && v != 1) {
        cfgwarn("%.*s: '%s' is not 0 or 1, %u used", len, name, shown(word), fallback);
        v = static_cast<int32_t>(fallback);
    } else if (has && !isnumber(word)) {
        cfgwarn("%.*s: '%s' read as %d", len, name, shown(word), v);
    }
    put32(k, v);
    return 1;
}

// One of the row's words; yes or no; without a value, the default.
static int wordvalue(const cfgkey &k, bool has, std::string_view v, const char *word) {
    const char *name = k.name.data();
    int len = static_cast<int>(k.name.size());
    if (k.kind == KIND_YESNO) {
        if (!has || v == "yes" || v == "no") {
            bool on = has && v == "yes";
            memcpy(reinterpret_cast<char *>(rd) + k.field, &on, sizeof on);
            return 1;
        }
        cfgwarn("%.*s: '%s' is not yes or no, unchanged", len, name, shown(word));
        return 0;
    }
    if (!has || (k.none && v == "none")) {
        put32(k, k.dflt);
        return 1;
    }
    for (size_t i = 0; i < k.nwords; i++)
        if (v == k.words[i].word) {
            put32(k, k.words[i].value);
            return 1;
        }
    char choices[96];
    size_t n = 0;
    for (size_t i = 0; i < k.nwords && n < sizeof choices; i++)
        n += static_cast<size_t>(snprintf(choices + n, sizeof choices - n, "%s%.*s",
                                          i == 0              ? ""
                                          : i + 1 == k.nwords ? " or "
                                                              : ", ",
                                          static_cast<int>(k.words[i].word.size()),
                                          k.words[i].word.data()));
    cfgwarn("%.*s: '%s' is not %s, unchanged", len, name, shown(word), choices);
    return 0;
}

static int pathvalue(const cfgkey &k, bool has, std::string_view v) {
    if (!has && k.bad == BAD_STOPS) return nokey(k, "path");
    putword(k, has ? v : std::string_view());
    // A textfile collector reads only the files whose names end so.
    if (has && k.what && !v.ends_with(k.what))
        cfgwarn("%.*s: '%s' does not end in %s, which a textfile collector needs",
                static_cast<int>(k.name.size()), k.name.data(),
                shown(reinterpret_cast<char *>(rd) + k.field), k.what);
    return 1;
}

// The card, the watchdog, the interfaces and the port of this velk, read
// before the device is opened. A value that cannot be used stops start-up,
// as it does on the command line: the default in its place would be another
// velk's card, interface or port.
static int placevalue(const cfgkey &k, int row, bool has, std::string_view v, const char *word) {
    bool keep = placekeep & cfgplacebit(k);
    int len = static_cast<int>(k.name.size());
    const char *name = k.name.data();
    int r = 0;
    if (k.kind == KIND_PORT) {
        int32_t n = has ? readnum(v) : 0;
        if (!has)
            r = nokey(k, "port number");
        else if (!isnumber(word) || n < 1 || n > 65535)
            r = cfgfatal("port: '%s' is not a port number from 1 to 65535", shown(word));
        else if (!keep)
            controlport = static_cast<uint16_t>(n);
    } else if (!has) {
        r = nokey(k, k.kind == KIND_IFNAME ? "interface name" : "path");
    } else if (k.kind == KIND_IFNAME && !isifname(v)) {
        r = cfgfatal("%.*s: '%s' is not an interface name", len, name, shown(word));
    } else if (!keep) { // a line is at most 79 characters: a path fits
        memcpy(k.place, v.data(), v.size());
        k.place[v.size()] = 0;
    }
    if (r < 0) placebad = true;
    if (r == 0) placeat[row] = static_cast<uint32_t>(cfglineno);
    return r;
}

#define FIELDOF(f) static_cast<uint16_t>(offsetof(settings, f))

// A multicast group and, after a colon, its port. The port is never the
// control port: the group's datagrams would reach the control socket.
static int groupvalue(const cfgkey &k, bool has, std::string_view v, const char *word) {
    if (!has) return nokey(k, "group");
    size_t colon = v.find(':');
    uint32_t group;
    int32_t port = k.dflt;
    // Cut by hand: substr would bring in the library's exceptions.
    std::string_view p = colon == std::string_view::npos
                             ? std::string_view()
                             : std::string_view(v.data() + colon + 1, v.size() - colon - 1);
    if (readlisten(std::string_view(v.data(), std::min(colon, v.size())), &group) < 0 ||
        group >> 28 != 0xE || group >> 8 == 0xE00000)
        return cfgfatal("broadcast_group: '%s' is not a multicast group (224.0.1.0 to "
                        "239.255.255.255) with an optional :port",
                        shown(word));
    if (colon != std::string_view::npos) {
        char digits[8];
        snprintf(digits, sizeof digits, "%.*s", static_cast<int>(std::min<size_t>(p.size(), 7)),
                 p.data());
        port = readnum(digits);
        if (p.size() > 5 || !isnumber(digits) || port < k.lo || port > k.hi)
            return cfgfatal("broadcast_group: port '%s' is not a port number from 1 to 65535",
                            shown(digits));
    }
    if (port == controlport)
        return cfgfatal("broadcast_group: port %d is the control port", static_cast<int>(port));
    rd->bgroup = group;
    rd->bport = static_cast<uint16_t>(port);
    return 1;
}

// Names of 1 to 31 printable characters but for commas, spaces and '#',
// separated by commas; at most the row's hi of them. A bad list keeps the
// names the key had.
static int namesvalue(const cfgkey &k, bool has, std::string_view v, const char *word) {
    int count = 0;
    bool good = true;
    for (std::string_view rest = v; has && good && !rest.empty();) {
        size_t c = rest.find(',');
        std::string_view n(rest.data(), std::min(c, rest.size()));
        good = !n.empty() && n.size() <= BCAST_NAMEBYTES && ++count <= k.hi;
        for (char ch : n) good = good && ch > ' ' && ch < 0x7F && ch != '#';
        rest.remove_prefix(c == std::string_view::npos ? rest.size() : c + 1);
        if (c != std::string_view::npos && rest.empty()) good = false;
    }
    if (!good) {
        cfgwarn("%.*s: '%s' is not %s of 1 to %zu characters, unchanged",
                static_cast<int>(k.name.size()), k.name.data(), shown(word),
                k.hi == 1 ? "a name" : "names separated by commas, up to 8,", BCAST_NAMEBYTES);
        return 0;
    }
    putword(k, has ? v : std::string_view());
    return 1;
}

// The words a key of each kind reads: its own and its value; a filter its
// address and mask too.
static int wordsof(cfgkind kind, int index) {
    return kind == KIND_FILTER && index ? 4 : 2;
}

static int cfgline(char *line) {
    char raw[LINEMAX + 1]; // the channel's name is the rest of the line, spaces and all
    strcpy(raw, line);
    char *w[MAXWORDS];
    bool more;
    int nw = splitwords(line, w, &more);
    if (nw == 0 || w[0][0] == '#') return 0;
    int index;
    int row = cfgfind(w[0], &index);
    if (row < 0) {
        if (!placepass) cfgwarn("unknown key '%s', line ignored", shown(w[0]));
        return 0;
    }
    const cfgkey &k = cfgkeys[row];
    bool place = k.kind == KIND_DEVICE || k.kind == KIND_IFNAME || k.kind == KIND_PORT;
    std::string_view v;
    bool has = nw >= 2 && plainword(w[1], &v);
    const char *word = nw >= 2 ? w[1] : "";
    if (placepass) return place ? placevalue(k, row, has, v, word) : 0;

    int r = 1;
    switch (k.kind) {
    // A number is there when its word is, as the card's keys have always read it.
    case KIND_SWITCH: r = swvalue(k, nw >= 2, word); break;
    case KIND_TUNING:
    case KIND_NUMBER: r = numvalue(k, nw >= 2, word); break;
    case KIND_YESNO:
    case KIND_WORD: r = wordvalue(k, has, v, word); break;
    case KIND_PATH: r = pathvalue(k, has, v); break;
    case KIND_ADDRESS:
        if (!has) return nokey(k, "address");
        if (readlisten(w[1], &rd->listen) < 0)
            return cfgfatal("listen: '%s' is not a dotted IPv4 address", shown(w[1]));
        break;
    case KIND_GROUP: r = groupvalue(k, has, v, word); break;
    case KIND_NAMES: r = namesvalue(k, has, v, word); break;
    case KIND_CHANNEL: {
        std::string_view name = raw + (w[0] - line) + strlen(w[0]);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.remove_suffix(1);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        putword(k, name);
        channelline = cfglineno;
        nw = 2; // the name is the rest of the line
        more = false;
        break;
    }
    case KIND_FILTER0:
    case KIND_FILTER: {
        if (rd->slotat[index])
            cfgwarn("filter_%d: a second line for the slot (the first on line %u), the later "
                    "one counts",
                    index, rd->slotat[index]);
        rd->slotat[index] = static_cast<uint32_t>(cfglineno);
        if (nw < 2) {
            rd->slot[index].inuse = 0;
            if (index == 0) rd->hasip = false;
        } else if (index == 0) {
            if (nw > 2 || more) cfgwarn("filter_0: words after the PID ignored");
            return filter0(w[1]);
        } else {
            filtern(index, nw, w);
        }
        break;
    }
    case KIND_ALLOW:
        if (nw < 2) {
            cfgwarn("allow: no address, line ignored");
            return 0;
        }
        if (rd->nallow < NALLOW) rd->allowat[rd->nallow] = static_cast<uint32_t>(cfglineno);
        allowline(w[1]);
        break;
    case KIND_DEVICE:
    case KIND_IFNAME:
    case KIND_PORT: r = 0; break; // read by the place pass
    }
    if (r < 0) return r;
    if (r > 0) {
        rd->set |= k.opt;
        if (k.kind != KIND_FILTER0 && k.kind != KIND_FILTER && k.kind != KIND_ALLOW)
            rd->at[row] = static_cast<uint32_t>(cfglineno);
    }
    // The keys a channel sets: those of the tuning record.
    bool tuning = k.field >= FIELDOF(dvb) && k.field < FIELDOF(encap);
    if (tuning && (k.kind == KIND_WORD || (k.kind == KIND_NUMBER && k.none))) dvbkeyseen(k.name);
    if (nw > wordsof(k.kind, index) || more) cfgwarn("%s: words after the value ignored", w[0]);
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
    for (auto &a : placeat) a = 0; // the lines of the bytes read before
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
    return cfgloaded ? cfgloadname : "";
}

const char *cfgtried() {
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
    st->follow = st->nodataexit = false;
    st->cardgoneafter = 0;
    st->dvb = DVB_TUNING_DEFAULT;
    st->encap = ENCAP_MPE;
    st->bbmode = BBMODE_STREAMID;
    st->bbpid = BBFRAME_PID_DEFAULT;
    st->chanfile[0] = st->channel[0] = 0;
    st->bgroup = 0;
    st->bport = BROADCAST_PORT;
    st->bpid = TUNE_UNSET;
    st->bkeys[0] = st->receiverid[0] = st->receivertags[0] = 0;
    snprintf(st->bstate, sizeof st->bstate, "%s", BCAST_STATE_DEFAULT);
    st->bwindow = 0;
    for (auto &a : st->at) a = 0;
    for (auto &a : st->slotat) a = 0;
    for (auto &a : st->allowat) a = 0;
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
        if (cfgline(line) < 0) {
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
    if (!placepass)
        for (int r = 0; r < NCFGKEYS; r++)
            if (placeat[r]) st->at[r] = placeat[r];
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
    for (int n = 0; n < NCFGSLOTS; n++) dvbcfg[n] = st.slot[n];
    gsecfg = {st.encap == ENCAP_GSE, st.bbmode == BBMODE_DRIVER, static_cast<uint16_t>(st.bbpid)};
    // The broadcasts' group, socket and keys are start-up's alone.
    bcastgroup = st.bgroup;
    bcastport = st.bport;
    memcpy(bcastkeys, st.bkeys, sizeof bcastkeys);
    memcpy(bcaststate, st.bstate, sizeof bcaststate);
    if (st.bgroup) dvbcfg[BCAST_SLOT] = bcastfilter(st);
    installvalues(st);
    if (st.hasip && !cfgdry) setmac(st.ip); // a check touches no interface
}

void installvalues(const settings &st) {
    cfgset = st.set;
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
    cardgoneafter = st.cardgoneafter;
    nodataexit = st.nodataexit;
    dvbset = st.dvb;
    memcpy(chanfile, st.chanfile, sizeof chanfile);
    memcpy(channame, st.channel, sizeof channame);
    memcpy(receiverid, st.receiverid, sizeof receiverid);
    memcpy(receivertags, st.receivertags, sizeof receivertags);
    bcastwindow = st.bwindow;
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
    for (auto &a : placeat) a = 0;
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
