// SPDX-License-Identifier: ISC
// Signed requests multicast on the carrier: a fleet's uplink reaches its
// receivers over the channel they receive, with no return path. Each
// datagram carries an Ed25519 signature that only the uplink can make, whom
// it is for, and a sequence number, so that the repeats a one-way link sends
// against rain fades are acted on once and a recorded datagram is never
// acted on again, before or after a restart.
#include "velk.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

static_assert(BCAST_PUBBYTES == crypto_sign_PUBLICKEYBYTES);
static_assert(BCAST_SIGBYTES == crypto_sign_BYTES);
static_assert(BCAST_PUBBYTES == AUTH_KEYBYTES); // one key line format for both files

uint32_t bcastcount[NBCAST];
bcastkey bcasttab[NKEYS];
int bcastcnt;
uint32_t bcastgroup;
uint16_t bcastport = BROADCAST_PORT;
char bcastkeys[128], bcaststate[128];
char receiverid[80], receivertags[80];
int32_t bcastwindow;

static bool dirty;                 // a window moved since the state file was written
static int64_t savedat;            // monons() of the last write
static int64_t saydue = INT64_MAX; // the held refusals' line; INT64_MAX: none held
static int64_t saidat = -1;        // the last refusals' line; -1: none yet
static uint32_t pending[NBCAST];   // refusals since that line

// The name in a datagram ends at its first NUL or after all 31 bytes.
static std::string_view targetname(const char *name) {
    size_t n = 0;
    while (n < BCAST_NAMEBYTES && name[n]) n++;
    return {name, n};
}

bool bcastfor(uint8_t target, const char *name) {
    std::string_view n = targetname(name);
    switch (target) {
    case TARGET_ALL: return true;
    case TARGET_ONE: return !n.empty() && n == receiverid;
    case TARGET_TAG: {
        std::string_view tags = receivertags;
        while (!n.empty() && !tags.empty()) {
            size_t c = tags.find(',');
            if (std::string_view(tags.data(), std::min(c, tags.size())) == n) return true;
            tags.remove_prefix(c == std::string_view::npos ? tags.size() : c + 1);
        }
        return false;
    }
    }
    return false; // a kind of target this receiver does not know is not for it
}

int bcastseq(bcastkey &k, uint64_t seq) {
    if (seq > k.high) {
        uint64_t shift = seq - k.high;
        k.seen = shift >= BCAST_WINDOW ? 1 : k.seen << shift | 1;
        k.high = seq;
        if (seq >= BCAST_WINDOW) k.floor = std::max(k.floor, seq - BCAST_WINDOW);
        return BC_SERVED;
    }
    if (seq <= k.floor) return BC_SEQUENCE;
    uint64_t bit = uint64_t{1} << (k.high - seq); // below 64: floor >= high - 64
    if (k.seen & bit) return BC_REPEATED;
    k.seen |= bit;
    return BC_SERVED;
}

static bool verified(const bcastmsg *m, const bcastkey &k) {
    static uint8_t text[BCAST_CONTEXT.size() + BCAST_SIGNED];
    memcpy(text, BCAST_CONTEXT.data(), BCAST_CONTEXT.size());
    memcpy(text + BCAST_CONTEXT.size(), m, BCAST_SIGNED);
    return crypto_sign_verify_detached(m->sig, text, sizeof text, k.pub) == 0;
}

int bcastcheck(const bcastmsg *m, long len, int64_t wall) {
    if (len != static_cast<long>(sizeof(bcastmsg))) return BC_LENGTH;
    bcastkey *k = nullptr;
    for (int i = 0; i < bcastcnt && !k; i++)
        if (bcasttab[i].id == m->keyid) k = &bcasttab[i];
    if (!k) return BC_KEY;
    if (!verified(m, *k)) return BC_SIGNATURE;
    // Only a datagram that verifies and is for this receiver moves the window.
    if (!bcastfor(m->target, m->name)) return BC_SKIPPED;
    if (bcastwindow > 0) {
        uint64_t here = wall > 0 ? static_cast<uint64_t>(wall) : 0;
        uint64_t apart = m->seq > here ? m->seq - here : here - m->seq;
        if (apart > static_cast<uint64_t>(bcastwindow) * NSEC) return BC_WINDOW;
    }
    int r = bcastseq(*k, m->seq);
    if (r == BC_SERVED) dirty = true;
    return r;
}

int readbcastkeys(const char *path) {
    sodium_memzero(bcasttab, sizeof bcasttab);
    int n = readkeyfile("broadcast_keys", path, [](int i, uint32_t id, const uint8_t *key) {
        bcasttab[i] = bcastkey{};
        bcasttab[i].id = id;
        memcpy(bcasttab[i].pub, key, BCAST_PUBBYTES);
    });
    bcastcnt = n < 0 ? 0 : n;
    return n < 0 ? -1 : 0;
}

// The state file: a line "ID HIGHEST" a key. A key's highest sequence is
// also its floor after a restart: the datagrams that the window held before
// cannot be told from those it had seen, so none of them is acted on again.
int bcastload(const char *path) {
    FILE *f = fopen(path, "re");
    if (!f) {
        if (errno == ENOENT) return 0; // the first start
        logline(LOG_WARNING, "broadcast_state %s: %m", path);
        return -1;
    }
    unsigned long id;
    unsigned long long high;
    while (fscanf(f, "%lu %llu\n", &id, &high) == 2)
        for (int i = 0; i < bcastcnt; i++)
            if (bcasttab[i].id == id) {
                bcasttab[i].high = bcasttab[i].floor = high;
                bcasttab[i].seen = 0;
            }
    fclose(f);
    return 0;
}

int bcastsave(int64_t now, bool force) {
    if (!dirty || !bcaststate[0] || (!force && now - savedat < NSEC)) return 0;
    static char text[NKEYS * 32];
    size_t n = 0;
    for (int i = 0; i < bcastcnt; i++)
        n += static_cast<size_t>(snprintf(text + n, sizeof text - n, "%u %llu\n", bcasttab[i].id,
                                          static_cast<unsigned long long>(bcasttab[i].high)));
    savedat = now;
    if (replacefile(bcaststate, text, n) < 0) {
        static bool said;
        if (!said) logline(LOG_ERR, "broadcast_state %s: %m", bcaststate);
        said = true;
        return -1;
    }
    dirty = false;
    return 0;
}

static void sayrefused() {
    uint32_t n = 0;
    for (int v = BC_LENGTH; v < NBCAST; v++) n += pending[v];
    if (!n) return;
    logline(LOG_WARNING,
            "refused %u broadcast datagrams (length %u, key %u, signature %u, sequence %u, "
            "window %u)",
            n, pending[BC_LENGTH], pending[BC_KEY], pending[BC_SIGNATURE], pending[BC_SEQUENCE],
            pending[BC_WINDOW]);
    for (uint32_t &p : pending) p = 0;
}

int64_t bcastdeadline() {
    return std::min(dirty && bcaststate[0] ? savedat + NSEC : INT64_MAX, saydue);
}

void bcastflush(int64_t now) {
    bcastsave(now, false);
    if (now < saydue) return;
    saydue = INT64_MAX;
    saidat = now;
    sayrefused();
}

// A refusal is said at once, then at most once a minute with the counts.
static void refused(int v) {
    pending[v]++;
    if (saydue != INT64_MAX) return;
    int64_t now = monons();
    if (saidat < 0 || now - saidat >= 60 * NSEC) {
        saidat = now;
        sayrefused();
    } else {
        saydue = saidat + 60 * NSEC;
    }
}

void bcastdatagram(int fd, bcastmsg *m, long len, int64_t wall) {
    int v = bcastcheck(m, len, wall);
    bcastcount[v]++;
    if (v >= BC_LENGTH) refused(v);
    if (v == BC_SERVED) ctlact(fd, &m->msg, sizeof m->msg, NOCLOCK);
}

filterslot bcastfilter(const settings &st) {
    filterslot s{};
    if (!st.bgroup) return s;
    s.inuse = 1;
    s.key = addrkey(st.bgroup);
    s.group = st.bgroup;
    s.bf.pid = static_cast<uint16_t>(st.bpid == TUNE_UNSET ? s.key & 0x1FFF : st.bpid);
    s.bf.filt[0] = TABLE_MPE;
    s.bf.len = FILTER_LEN;
    // 01:00:5E and the group's low 23 bits, as a type 2 request's filter.
    const uint8_t mac[6] = {0x01,
                            0x00,
                            0x5E,
                            static_cast<uint8_t>((st.bgroup >> 16) & 0x7F),
                            static_cast<uint8_t>(st.bgroup >> 8),
                            static_cast<uint8_t>(st.bgroup)};
    for (int b = 0; b < 6; b++) s.bf.filt[MACWORD[b]] = static_cast<uint16_t>(mac[b] << 8 | 0xFF);
    return s;
}

// Bound to the group itself and a member on the DVB interface alone, and
// (IP_MULTICAST_ALL off) given only this socket's own group.
int bcastopen(const char **step) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *step = "socket";
        return -1;
    }
    int off = 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(bcastgroup);
    local.sin_port = htons(bcastport);
    ip_mreqn join{};
    join.imr_multiaddr.s_addr = htonl(bcastgroup);
    join.imr_ifindex = static_cast<int>(if_nametoindex(dvbif));
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) < 0)
        *step = "IP_MULTICAST_ALL";
    else if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0)
        *step = "bind";
    else if (!join.imr_ifindex ||
             setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) < 0)
        *step = "IP_ADD_MEMBERSHIP";
    else if (waitadd(s) < 0)
        *step = "epoll_ctl";
    else
        return s;
    int e = errno;
    close(s);
    errno = e;
    return -1;
}

int bcastrecv(int sock, int fd) {
    static bcastmsg buf;
    int64_t wall = bcastwindow > 0 ? wallns() : 0;
    int got = 0;
    for (; got < CTL_BATCH; got++) {
        // MSG_TRUNC: the whole length, so that a longer datagram is not
        // taken for one of the right size.
        ssize_t n = recv(sock, &buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                logline(LOG_ERR, "broadcast recv: %m");
            break;
        }
        bcastdatagram(fd, &buf, n, wall);
    }
    return got;
}
