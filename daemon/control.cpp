// SPDX-License-Identifier: ISC
// Control datagrams on UDP port 1060: who may send them, and what each
// request type does. Nothing is ever sent back.
#include "velk.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

allownet allowtab[NALLOW];
int allowcnt;
uint32_t listenaddr; // INADDR_ANY
frontend tuned;

// Bytes each request type reads; a shorter datagram is ignored rather than
// completed from whatever an earlier one left behind.
constexpr long NEED[] = {8, 16, 8, 4, sizeof(ctlmsg)};
constexpr int64_t REPORT_EVERY = 60;

// A log line at most once a minute, with how many events it stands for.
struct ratelimit {
    int64_t last;
    uint32_t pending;
    bool said;
};
static ratelimit droprate, shortrate, fullrate, tunerate, waitrate, authrate, overrate;
static uint32_t droplast, shorttype, fulllast, authlast;
static uint32_t authpending[NAUTHFAIL]; // refusals since the last line, by reason
static int waiterr;
constexpr uint32_t NOTYPE = UINT32_MAX; // shorter than the type field itself
static long shortlen;
static frontend tunelast;

// The earliest end of a minute in which a line was said, kept as the lines
// are said so that a wake-up need not look through the limiters.
static int64_t minuteend = INT64_MAX;

static void newminute() {
    minuteend = INT64_MAX;
    for (const ratelimit *r :
         {&droprate, &authrate, &shortrate, &fullrate, &tunerate, &waitrate, &overrate})
        if (r->said) minuteend = std::min(minuteend, (r->last + REPORT_EVERY) * NSEC);
}

// The count a line may report now, or 0 while the minute is not over. A
// minute over with nothing to report opens the limiter: the next event is
// said at once.
static uint32_t ratetake(ratelimit &r, int64_t now) {
    if (r.said && now - r.last < REPORT_EVERY) return 0;
    if (r.pending == 0) {
        if (r.said) {
            r.said = false;
            newminute();
        }
        return 0;
    }
    r.said = true;
    r.last = now;
    newminute();
    uint32_t n = r.pending;
    r.pending = 0;
    return n;
}

// now: NOCLOCK where the caller has not read the clock. An event within a
// minute is then only counted (ctlflush says it when ctldeadline() comes),
// and the clock is read only for a line said at once.
static uint32_t ratecount(ratelimit &r, int64_t now) {
    r.pending++;
    if (now == NOCLOCK) {
        if (r.said) return 0;
        now = monons() / NSEC;
    }
    return ratetake(r, now);
}

static void saydrop(uint32_t n) {
    in_addr a{htonl(droplast)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    logline(LOG_WARNING, "dropped %u datagrams from disallowed senders, the last from %s", n, text);
}

static void sayrefused(uint32_t n) {
    in_addr a{htonl(authlast)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    logline(LOG_WARNING,
            "refused %u unauthenticated datagrams (length %u, unknown key %u, bad MAC %u, "
            "window %u, replay %u), the last from %s",
            n, authpending[AUTH_LENGTH - 1], authpending[AUTH_UNKNOWN - 1],
            authpending[AUTH_BADMAC - 1], authpending[AUTH_WINDOW - 1],
            authpending[AUTH_REPLAY - 1], text);
    for (uint32_t &c : authpending) c = 0;
}

static void sayshort(uint32_t n) {
    if (shorttype == NOTYPE)
        logline(LOG_ERR, "short datagram ignored: no type, %ld bytes (%u since the last report)",
                shortlen, n);
    else
        logline(LOG_ERR, "short datagram ignored: type %u, %ld bytes (%u since the last report)",
                shorttype, shortlen, n);
}

static void saywait(uint32_t n) {
    errno = waiterr;
    if (n == 1)
        logline(LOG_ERR, "select: %m");
    else
        logline(LOG_ERR, "select: %m (%u since the last report)", n);
}

void waitfailed(int err, int64_t now) {
    int e = errno;
    waiterr = err;
    if (uint32_t n = ratecount(waitrate, now)) saywait(n);
    errno = e;
}

static void sayfull(uint32_t n) {
    in_addr a{htonl(fulllast)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    logline(LOG_ERR, "filter table full: request for %s refused (%u since the last report)", text,
            n);
}

static void saytuning(uint32_t n) {
    logline(LOG_ERR,
            "tuning refused: frequency %u kHz (freq=%u), symbol rate %u (%u since the last report)",
            tunelast.freq / 1000 + FREQ_BASE, tunelast.freq, tunelast.symbolrate, n);
}

// The kernel's own drops on the control socket: its receive buffer was full.
// Read from the socket's counters (the count SO_RXQ_OVFL would carry on the
// datagrams after them), a system call, only where the count can show or
// the buffer can have filled: before the files are written, before the
// line held for the end of its minute is said, and after a batch that came
// back full at CTL_BATCH, which a backlog that filled the buffer gives as
// it is drained (but for datagrams so long that fewer fill it: then the
// next of the other looks). A flood that velk keeps up with leaves its
// batches short and pays nothing for it.
uint32_t controlbuffer = CONTROL_BUFFER_DEFAULT;
static uint32_t overseen; // the socket's count at the last look

static void sayoverflow(uint32_t n) {
    logline(LOG_ERR,
            "control socket full: the kernel dropped %u datagrams (%u in all); control_buffer %u "
            "bytes",
            n, stats.overflow, controlbuffer);
}

void ctloverflow(int sock, int64_t now) {
    uint32_t mem[SK_MEMINFO_VARS];
    socklen_t len = sizeof mem;
    if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, mem, &len) < 0 ||
        len <= SK_MEMINFO_DROPS * sizeof mem[0])
        return;
    uint32_t d = mem[SK_MEMINFO_DROPS] - overseen;
    if (d == 0) return;
    overseen = mem[SK_MEMINFO_DROPS];
    stats.overflow += d;
    overrate.pending += d - 1; // a line counts the datagrams, not the looks
    if (uint32_t n = ratecount(overrate, now)) sayoverflow(n);
}

// A new socket: its buffer as set, its drops counted from none. The kernel
// doubles what it is given for its bookkeeping (socket(7)); velk has
// CAP_NET_ADMIN under its unit, so the size may pass net.core.rmem_max.
int ctlsocket(int sock, uint32_t bytes, bool fresh) {
    if (fresh) overseen = 0;
    int v = static_cast<int>(bytes);
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) < 0 &&
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) < 0) {
        logline(LOG_WARNING, "control_buffer %u: %m", bytes);
        return -1;
    }
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got / 2 < v)
        logline(LOG_WARNING,
                "control_buffer %u: the kernel gives %d bytes (net.core.rmem_max; velk lacks "
                "CAP_NET_ADMIN)",
                bytes, got / 2);
    return 0;
}

void tablerefused(uint32_t addr) {
    stats.tablefull++;
    fulllast = addr;
    if (uint32_t n = ratecount(fullrate, NOCLOCK)) sayfull(n);
}

// A record from the network is held to the ranges the options and the
// configuration file accept.
static bool tunable(const frontend &fe) {
    uint32_t khz = fe.freq / 1000 + FREQ_BASE;
    return khz > FREQ_BASE && khz <= FREQ_MAX && fe.symbolrate > SRATE_MIN &&
           fe.symbolrate <= SRATE_MAX;
}

int64_t monons() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * NSEC + ts.tv_nsec;
}

// "a.b.c.d" or "a.b.c.d/len"; the address bits outside the prefix are dropped.
int allowadd(std::string_view word, allownet *tab, int *cnt) {
    if (!word.empty() && word.back() == '\r') word.remove_suffix(1);
    size_t slash = word.find('/');
    bool prefix = slash != std::string_view::npos;
    std::string_view addr(word.data(), prefix ? slash : word.size());
    int bits = 32;
    if (prefix) {
        std::string_view len(word.data() + slash + 1, word.size() - slash - 1);
        if (len.empty() || len.size() > 2) return -1;
        bits = 0;
        for (char c : len) {
            if (c < '0' || c > '9') return -1;
            bits = bits * 10 + (c - '0');
        }
        if (bits > 32) return -1;
    }
    char text[INET_ADDRSTRLEN];
    if (addr.size() >= sizeof text) return -1;
    memcpy(text, addr.data(), addr.size());
    text[addr.size()] = 0;
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return -1;
    if (*cnt == NALLOW) return -2;
    uint32_t mask = bits ? ~uint32_t{0} << (32 - bits) : 0;
    tab[(*cnt)++] = {ntohl(a.s_addr) & mask, mask};
    return 0;
}

int allowadd(std::string_view word) {
    return allowadd(word, allowtab, &allowcnt);
}

// A dotted IPv4 address, the one the control socket is bound to.
int readlisten(std::string_view word, uint32_t *addr) {
    if (!word.empty() && word.back() == '\r') word.remove_suffix(1);
    char text[INET_ADDRSTRLEN];
    if (word.size() >= sizeof text) return -1;
    memcpy(text, word.data(), word.size());
    text[word.size()] = 0;
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return -1;
    *addr = ntohl(a.s_addr);
    return 0;
}

bool allowed(uint32_t addr) {
    if (allowcnt == 0) return addr >> 24 == 127;
    for (int i = 0; i < allowcnt; i++)
        if ((addr & allowtab[i].mask) == allowtab[i].net) return true;
    return false;
}

void ctldatagram(int fd, ctlmsg *msg, long len, uint32_t sender, int64_t now, int64_t wall) {
    if (!allowed(sender)) {
        stats.dropped++;
        droplast = sender;
        if (uint32_t n = ratecount(droprate, now)) saydrop(n);
        return;
    }
    // A sender's address is no proof: with keys, the trailer is.
    if (authkeys[0]) {
        int why = authcheck(reinterpret_cast<const authmsg *>(msg), len, wall);
        if (why != AUTH_OK) {
            authrefused[why - 1]++;
            authpending[why - 1]++;
            authlast = sender;
            if (uint32_t n = ratecount(authrate, now)) sayrefused(n);
            return;
        }
        len = sizeof(ctlmsg);
    }
    ctlact(fd, msg, len, now);
}

void ctlact(int fd, ctlmsg *msg, long len, int64_t now) {
    if (len <= 0) {
        stats.empty++;
        return;
    }
    if (len < static_cast<long>(sizeof msg->type)) {
        stats.shortdg++;
        shorttype = NOTYPE;
        shortlen = len;
        if (uint32_t n = ratecount(shortrate, now)) sayshort(n);
        return;
    }
    uint32_t type = msg->type;
    if (type > CMD_SETFRONTEND) {
        stats.other++;
        return;
    }
    if (len < NEED[type]) {
        stats.shortdg++;
        shorttype = type;
        shortlen = len;
        if (uint32_t n = ratecount(shortrate, now)) sayshort(n);
        return;
    }
    stats.bytype[type]++;
    switch (type) {
    case CMD_RELFILTER:
        if (relfilter(fd, msg) == -1) logline(LOG_ERR, "relfilter: error");
        break;
    case CMD_SETFILTER:
    case CMD_SETIPFILTER:
        switch (setfilter(fd, msg)) {
        case -1: logline(LOG_ERR, "setfilter: error"); break;
        case FILTER_FULL:
            stats.tablefull++;
            fulllast = msg->addr;
            if (uint32_t n = ratecount(fullrate, now)) sayfull(n);
            break;
        }
        break;
    case CMD_GETFRONTEND:
        if (cardreq(fd, VGFRONTEND, &msg->fe) == -1) logline(LOG_ERR, "ioctl VGFRONTEND: %m");
        break;
    case CMD_SETFRONTEND:
        if (!tunable(msg->fe)) {
            stats.tuning++;
            tunelast = msg->fe;
            if (uint32_t n = ratecount(tunerate, now)) saytuning(n);
        } else if (cardreq(fd, VSFRONTEND, &msg->fe) == -1) {
            logline(LOG_ERR, "ioctl VSFRONTEND: %m");
        } else {
            tuned = msg->fe; // what lock recovery now restores
        }
        break;
    }
}

// Reports the events that came in after the last line of their minute.
void ctlflush(int64_t now, int sock) {
    // The kernel may have dropped more since the last look: the line says them too.
    if (sock >= 0 && overrate.said && now - overrate.last >= REPORT_EVERY) ctloverflow(sock, now);
    if (uint32_t n = ratetake(droprate, now)) saydrop(n);
    if (uint32_t n = ratetake(authrate, now)) sayrefused(n);
    if (uint32_t n = ratetake(shortrate, now)) sayshort(n);
    if (uint32_t n = ratetake(fullrate, now)) sayfull(n);
    if (uint32_t n = ratetake(tunerate, now)) saytuning(n);
    if (uint32_t n = ratetake(overrate, now)) sayoverflow(n);
    if (uint32_t n = ratetake(waitrate, now)) {
        int e = errno;
        saywait(n);
        errno = e;
    }
}

int64_t ctldeadline() {
    return minuteend;
}

// How many datagrams to ask for. Asking for more than are queued costs an
// empty receive, so a batch that the queue filled doubles the next (up to
// CTL_BATCH) and one it did not fill sizes the next to what it held. One at a
// time grows only after several wake-ups in a row each found one waiting:
// that is what a datagram to every wake-up looks like too.
constexpr int ONES_TO_GROW = 8;
static int batchwant = 1, batchones;

static void batchsize(int got) {
    if (got < batchwant) {
        batchwant = std::max(got, 1);
        batchones = 0;
    } else if (batchwant > 1 || ++batchones >= ONES_TO_GROW) {
        batchwant = std::min(2 * batchwant, CTL_BATCH);
        batchones = 0;
    }
}

// The datagrams queued on the socket, up to CTL_BATCH of them, each handled
// as if it had been read alone: one wait serves a whole burst, and the
// schedule is held off by one batch at most.
int ctlrecv(int sock, int fd) {
    // A datagram's sender beside its buffer, so that a wake-up for one
    // touches a few cache lines; recvmmsg's headers are a table of their own.
    struct slot {
        sockaddr_in from;
        authmsg buf;
    };
    static slot slots[CTL_BATCH];
    static iovec iov[CTL_BATCH];
    static mmsghdr hdr[CTL_BATCH];
    static bool ready;
    if (!ready) {
        for (int i = 0; i < CTL_BATCH; i++) {
            iov[i] = {&slots[i].buf, sizeof slots[i].buf};
            hdr[i].msg_hdr.msg_name = &slots[i].from;
            hdr[i].msg_hdr.msg_iov = &iov[i];
            hdr[i].msg_hdr.msg_iovlen = 1;
        }
        ready = true;
    }
    // MSG_TRUNC: each datagram's whole length, so that a longer one is not
    // taken for a trailer of the right size.
    int got;
    long one = 0;
    if (batchwant == 1) { // the lighter call for one
        socklen_t fromlen = sizeof slots[0].from;
        one = recvfrom(sock, &slots[0].buf, sizeof slots[0].buf, MSG_DONTWAIT | MSG_TRUNC,
                       reinterpret_cast<sockaddr *>(&slots[0].from), &fromlen);
        got = one < 0 ? -1 : 1;
    } else {
        for (int i = 0; i < batchwant; i++) hdr[i].msg_hdr.msg_namelen = sizeof slots[i].from;
        got = recvmmsg(sock, hdr, static_cast<unsigned>(batchwant), MSG_DONTWAIT | MSG_TRUNC,
                       nullptr);
    }
    if (got < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            logline(LOG_ERR, "recvfrom: %m");
        return -1;
    }
    // No clock for an event counted within its minute; the wall clock only
    // for the trailers' timestamps.
    int64_t wall = authkeys[0] ? wallns() : 0;
    for (int i = 0; i < got; i++) {
        slot &s = slots[i];
        long n = batchwant == 1 ? one : hdr[i].msg_len;
        // Nothing of an earlier datagram shows through a shorter one.
        size_t kept = std::min<size_t>(static_cast<size_t>(n), sizeof s.buf);
        memset(reinterpret_cast<uint8_t *>(&s.buf) + kept, 0, sizeof s.buf - kept);
        if (!authkeys[0] && n > static_cast<long>(sizeof(ctlmsg))) n = sizeof(ctlmsg);
        ctldatagram(fd, &s.buf.msg, n, ntohl(s.from.sin_addr.s_addr), NOCLOCK, wall);
    }
    if (got == CTL_BATCH) ctloverflow(sock, NOCLOCK); // a backlog: the buffer may have filled
    batchsize(got);
    return got;
}
