// The configuration file: tuning values, the configured filters in slots 0
// to 9, and the senders allowed to send requests. Read once at start-up.
#include "velk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#ifndef VELK_SYSCONFDIR
#define VELK_SYSCONFDIR "/etc"
#endif
#define FALLBACK VELK_SYSCONFDIR "/velk.conf.default"

char cfgname[128] = VELK_SYSCONFDIR "/velk.conf";
char localif[16] = "eth0";
int32_t retuneafter;

constexpr int LINEMAX = 79; // longer lines are read in pieces of this size
constexpr int MAXWORDS = 4; // key, value, and for filter_1..9 address and mask

static void defaults(frontend *fe) {
    for (auto &s : dvbcfg) s.inuse = 0;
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

// A small buffered reader, so that reading the file allocates nothing.
struct cfgfile {
    int fd;
    char buf[512];
    int len, pos;
};

// Like fgets: at most LINEMAX characters, up to and including a newline.
static bool cfgread(cfgfile &f, char *line) {
    int n = 0;
    while (n < LINEMAX) {
        if (f.pos == f.len) {
            ssize_t r;
            do r = read(f.fd, f.buf, sizeof f.buf);
            while (r < 0 && errno == EINTR);
            if (r <= 0) break;
            f.len = static_cast<int>(r);
            f.pos = 0;
        }
        char c = f.buf[f.pos++];
        line[n++] = c;
        if (c == '\n') break;
    }
    line[n] = 0;
    return n > 0;
}

// A switch takes exactly 0 or 1; anything else, or no value, gives its fallback.
static uint32_t swvalue(int nw, char **w, uint32_t fallback) {
    if (nw < 2) return fallback;
    int32_t v = readnum(w[1]);
    return v == 0 || v == 1 ? static_cast<uint32_t>(v) : fallback;
}

static void setaddrwords(bfilter &bf, const uint8_t *mac, int32_t mask) {
    // The fourth byte has no mask bit of its own: it goes with the second
    // or the third.
    static constexpr int32_t bit[6] = {1, 2, 4, 6, 8, 16};
    for (int b = 0; b < 6; b++)
        bf.filt[MACWORD[b]] = (mask & bit[b]) ? static_cast<uint16_t>(mac[b] << 8 | MASK_ALL) : 0;
}

static filterslot &cfgslot(int n, const char *pid) {
    filterslot &s = dvbcfg[n];
    s = filterslot{};
    s.inuse = 1;
    s.bf.filt[0] = TABLE_MPE;
    s.bf.pid = static_cast<uint16_t>(readnum(pid));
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
        fputs("Can't get local ip address. Stop.\n", stderr);
        errno = e;
        return -1;
    }
    syslog(LOG_NOTICE, "Local ip is %u:%u:%u:%u\n", ip[0], ip[1], ip[2], ip[3]);
    const uint8_t mac[6] = {0x00, 0x02, ip[0], ip[1], ip[2], ip[3]};
    setaddrwords(s.bf, mac, -1);
    setmac(ip);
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
    setaddrwords(s.bf, mac, nw >= 4 ? readnum(w[3]) : -1);
}

static void allowline(const char *word) {
    switch (allowadd(word)) {
    case -1: syslog(LOG_ERR, "allow %s: not an address or address/prefix, ignored", word); break;
    case -2: syslog(LOG_ERR, "allow %s: more than %d allow lines, ignored", word, NALLOW); break;
    }
}

// Words are separated by spaces only; the line is cut up in place.
static int splitwords(char *line, char **w) {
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
    return n;
}

static int cfgline(char *line, frontend *fe) {
    char *w[MAXWORDS];
    int nw = splitwords(line, w);
    if (nw == 0) return 0;
    std::string_view key = w[0];

    if (key == "ttk")
        fe->ttk = swvalue(nw, w, 1);
    else if (key == "AFC")
        fe->afc = swvalue(nw, w, 1);
    else if (key == "diseqc")
        fe->diseqc = swvalue(nw, w, 0);
    else if (key == "polarisation")
        fe->polarisation = swvalue(nw, w, 1);
    else if (key == "power")
        fe->power = swvalue(nw, w, 1);
    else if (key == "symbolrate") {
        if (nw < 2)
            fe->symbolrate = SRATE_DEFAULT;
        else
            setsymbolrate(*fe, readnum(w[1]));
    } else if (key == "frequency") {
        if (nw < 2)
            fe->freq = fe->freq2 = FREQ_DEFAULT;
        else
            setfreq(*fe, readnum(w[1]));
    } else if (key.size() == 8 && key.starts_with("filter_") && key[7] >= '0' && key[7] <= '9') {
        int n = key[7] - '0';
        if (nw < 2)
            dvbcfg[n].inuse = 0;
        else if (n == 0)
            return filter0(w[1]);
        else
            filtern(n, nw, w);
    } else if (key == "allow" && nw >= 2) {
        allowline(w[1]);
    } else if (key == "status_file") {
        // A line is at most 79 characters, so the path always fits.
        strcpy(statusfile, nw >= 2 ? w[1] : "");
        size_t n = strlen(statusfile);
        if (n && statusfile[n - 1] == '\r') statusfile[n - 1] = 0;
    } else if (key == "retune_after") {
        int32_t v = nw >= 2 ? readnum(w[1]) : 0;
        retuneafter = v > 0 ? v : 0;
    }
    return 0;
}

int readcfg(const char *path, frontend *fe) {
    fe->word0 = 1;
    if (!*path) {
        defaults(fe);
        return 0;
    }
    static cfgfile f;
    f.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        syslog(LOG_ERR, "No config file... using " FALLBACK);
        f.fd = open(FALLBACK, O_RDONLY | O_CLOEXEC);
        if (f.fd < 0) {
            syslog(LOG_ERR, "No default config file... using program defaults");
            defaults(fe);
            return 0;
        }
    }
    f.len = f.pos = 0;
    char line[LINEMAX + 1];
    int r = 1;
    while (r > 0 && cfgread(f, line))
        if (cfgline(line, fe) < 0) r = -1;
    int e = errno;
    close(f.fd);
    errno = e;
    return r;
}
