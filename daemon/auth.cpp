// SPDX-License-Identifier: ISC
// Signed control datagrams: the key file, and the check of the trailer that
// follows the request when auth_keys is set. No key byte ever reaches the
// log or the status file.
#include "velk.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

static_assert(sizeof(authkey::key) == crypto_auth_hmacsha256_KEYBYTES);
static_assert(sizeof(authmsg::mac) == crypto_auth_hmacsha256_BYTES);

authkey authtab[NKEYS];
int authcnt;
// Looked at for every datagram. An alignment of its own keeps the compiler
// from widening it to 32 bytes, which would sort it among the tables at the
// link, a page away from the loop's other variables.
alignas(8) char authkeys[128];
int32_t authwindow = AUTH_WINDOW_DEFAULT;
uint32_t authrefused[NAUTHFAIL];

// The whole file at once: NKEYS lines of key and room for comments.
constexpr size_t KEYFILE_MAX = 16384;
static char keytext[KEYFILE_MAX + 1];

int64_t wallns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * NSEC + ts.tv_nsec;
}

static bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

static int hexdigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int keyline(std::string_view line, uint32_t *id, uint8_t *key) {
    size_t i = 0;
    while (i < line.size() && blank(line[i])) i++;
    if (i == line.size() || line[i] == '#') return 0;
    uint64_t v = 0;
    size_t start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        v = v * 10 + static_cast<uint64_t>(line[i++] - '0');
        if (v > UINT32_MAX) return -1;
    }
    if (i == start || v == 0 || i == line.size() || !blank(line[i])) return -1;
    while (i < line.size() && blank(line[i])) i++;
    if (line.size() - i < 2 * AUTH_KEYBYTES) return -1;
    for (size_t b = 0; b < AUTH_KEYBYTES; b++) {
        int hi = hexdigit(line[i + 2 * b]), lo = hexdigit(line[i + 2 * b + 1]);
        if (hi < 0 || lo < 0) return -1;
        key[b] = static_cast<uint8_t>(hi << 4 | lo);
    }
    for (i += 2 * AUTH_KEYBYTES; i < line.size(); i++)
        if (!blank(line[i])) return -1;
    *id = static_cast<uint32_t>(v);
    return 1;
}

// The key file's messages: syslog, or standard error for --check-config,
// which says only what is wrong.
__attribute__((format(printf, 2, 3))) static void authsay(int level, const char *fmt, ...) {
    int e = errno;
    va_list ap;
    va_start(ap, fmt);
    if (!cfgdry) {
        vlogline(level, fmt, ap);
    } else if (level <= LOG_WARNING) {
        char msg[256];
        vsnprintf(msg, sizeof msg, fmt, ap);
        fprintf(stderr, "%s\n", msg);
    }
    va_end(ap);
    errno = e;
}

static void forget() {
    sodium_memzero(authtab, sizeof authtab);
    sodium_memzero(keytext, sizeof keytext);
    authcnt = 0;
}

// Reads the file whole into keytext; its length, or -1 with errno set.
static long slurp(int fd, const char *what, const char *path) {
    size_t n = 0;
    for (;;) {
        ssize_t r = read(fd, keytext + n, KEYFILE_MAX + 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            authsay(LOG_ERR, "%s %s: %m", what, path);
            return -1;
        }
        if (r == 0) break;
        n += static_cast<size_t>(r);
        if (n > KEYFILE_MAX) {
            authsay(LOG_ERR, "%s %s: larger than %zu bytes", what, path, KEYFILE_MAX);
            errno = EINVAL;
            return -1;
        }
    }
    return static_cast<long>(n);
}

static int parsekeys(const char *what, const char *path, long size, keytake take) {
    static uint32_t ids[NKEYS];
    int cnt = 0;
    std::string_view text(keytext, static_cast<size_t>(size));
    int lineno = 0;
    int e = 0;
    while (!text.empty() && !e) {
        lineno++;
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        uint32_t id;
        uint8_t key[AUTH_KEYBYTES];
        int r = keyline(line, &id, key);
        if (r == 0) continue;
        e = EINVAL;
        if (r < 0) {
            authsay(LOG_ERR,
                    "%s %s line %d: not a key line \"ID HEX\" (ID 1 to 4294967295, "
                    "HEX 64 hex digits)",
                    what, path, lineno);
            break;
        }
        bool twice = false;
        for (int k = 0; k < cnt; k++) twice = twice || ids[k] == id;
        if (twice)
            authsay(LOG_ERR, "%s %s line %d: key ID %u given twice", what, path, lineno, id);
        else if (cnt == NKEYS)
            authsay(LOG_ERR, "%s %s: more than %d keys", what, path, NKEYS);
        else {
            ids[cnt] = id;
            take(cnt++, id, key);
            e = 0;
        }
        sodium_memzero(key, sizeof key);
    }
    sodium_memzero(keytext, sizeof keytext);
    errno = e;
    return e ? -1 : cnt;
}

int readkeyfile(const char *what, const char *path, keytake take) {
    if (sodium_init() < 0) {
        authsay(LOG_ERR, "%s: the MAC library does not start", what);
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: a FIFO put in the file's place must not hold up start-up.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        authsay(LOG_ERR, "%s %s: %m", what, path);
        errno = e;
        return -1;
    }
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) < 0) {
        e = errno;
        authsay(LOG_ERR, "%s %s: %m", what, path);
    } else if (!S_ISREG(st.st_mode)) {
        e = EINVAL;
        authsay(LOG_ERR, "%s %s: not a regular file", what, path);
    } else if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        e = EPERM;
        authsay(LOG_ERR,
                "%s %s: mode %04o lets others than its owner read or write it; "
                "chmod 600 it",
                what, path, static_cast<unsigned>(st.st_mode & 07777));
    }
    long size = e ? -1 : slurp(fd, what, path);
    if (!e && size < 0) e = errno;
    close(fd);
    if (e) {
        sodium_memzero(keytext, sizeof keytext);
        errno = e;
        return -1;
    }
    int n = parsekeys(what, path, size, take);
    if (n >= 0) authsay(LOG_NOTICE, "%s %s: %d keys", what, path, n);
    return n;
}

int readkeys(const char *path) {
    forget();
    int n = readkeyfile("auth_keys", path, [](int i, uint32_t id, const uint8_t *key) {
        authkey &k = authtab[i];
        k.id = id;
        k.last = 0;
        memcpy(k.key, key, AUTH_KEYBYTES);
    });
    if (n < 0) {
        int e = errno;
        forget();
        errno = e;
        return -1;
    }
    authcnt = n;
    return 0;
}

int authcheck(const authmsg *m, long len, int64_t now) {
    if (len != static_cast<long>(sizeof(authmsg))) return AUTH_LENGTH;
    authkey *k = nullptr;
    for (int i = 0; i < authcnt && !k; i++)
        if (authtab[i].id == m->keyid) k = &authtab[i];
    if (!k) return AUTH_UNKNOWN;
    if (crypto_auth_hmacsha256_verify(m->mac, reinterpret_cast<const unsigned char *>(m),
                                      AUTH_SIGNED, k->key) != 0)
        return AUTH_BADMAC;
    // Only a datagram that carries the key's MAC may move its last timestamp.
    uint64_t t = m->stamp;
    uint64_t here = now > 0 ? static_cast<uint64_t>(now) : 0;
    uint64_t apart = t > here ? t - here : here - t;
    if (apart > static_cast<uint64_t>(authwindow) * NSEC) return AUTH_WINDOW;
    if (t <= k->last) return AUTH_REPLAY;
    k->last = t;
    return AUTH_OK;
}

// A reload's key file: refused, the keys in use stay. A key kept under its
// ID keeps its latest timestamp, so nothing it signed can be replayed.
// 1: the keys changed; 0: the same keys; -1: refused, said.
int rereadkeys(const char *path) {
    if (!*path) { // no key file any more
        int had = authcnt;
        forget();
        return had ? 1 : 0;
    }
    static authkey old[NKEYS];
    memcpy(old, authtab, sizeof old);
    int oldcnt = authcnt;
    int r = readkeys(path);
    int e = errno;
    if (r < 0) {
        memcpy(authtab, old, sizeof authtab);
        authcnt = oldcnt;
    }
    bool same = r == 0 && authcnt == oldcnt;
    for (int i = 0; r == 0 && i < authcnt; i++) {
        bool kept = false;
        for (int j = 0; j < oldcnt && !kept; j++)
            if (old[j].id == authtab[i].id && !memcmp(old[j].key, authtab[i].key, AUTH_KEYBYTES)) {
                authtab[i].last = old[j].last;
                kept = true;
            }
        same = same && kept;
    }
    sodium_memzero(old, sizeof old);
    errno = e;
    return r < 0 ? -1 : same ? 0 : 1;
}
