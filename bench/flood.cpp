// SPDX-License-Identifier: ISC
// Keeps the receive queue of the control socket non-empty, so that what is
// measured is how fast the receiver drains it, not how fast we send.
//
//   velk-flood --kind ignored|dropped|joinleave|join [--count N] [--seconds S]
//              [--senders K] [--port P] [--src A.B.C.D] [--dst A.B.C.D]
//              [--fill FRACTION] [--rcvbuf BYTES] [--paced US [--also P]...] [--burst]
//
// Each of K sender processes looks at the queue in /proc/net/udp and tops it
// up to FILL of the receive buffer (the default buffer: the receiver sets
// none), in small sendmmsg batches, so the queue seldom overflows (a sender
// the scheduler holds back may top it up late). It sends
// COUNT datagrams in all (0: until SIGTERM), then waits for the queue to
// empty and prints one line:
//
//   sent=N seconds=T starved=S minq=B maxq=B truesize=B drops=D
//
// seconds runs from the first datagram to the queue seen empty after the
// last; starved counts looks at an empty queue while datagrams were still to
// come (the receiver waited for us); drops is the growth of the socket's drop
// counter. S bounds the run in any case (default 300).
//
// --paced US sends one datagram at a time instead: each sender sends one,
// waits until the queue is empty again (the receiver has taken it), then
// pauses US microseconds, so that the receiver sleeps before each datagram
// and wakes for it alone. starved then counts nothing. With --also (up to
// seven times) the paced datagrams go to P and to each further port in turn,
// one at a time, so that receivers compared with each other share every
// moment of the run and whatever else the machine was doing then.
//
// --burst sends without looking at the queue: the K senders start together
// and each sends its share as fast as sendmmsg takes it, as clients do after
// an outage; drops then says what the receiver's buffer could not hold.
//
// Kinds, 8 bytes each: ignored, type 7 (no such request); dropped, a join
// from SRC (give it a sender velk does not allow); joinleave, a join and a
// leave of one group per sender (239.1.2.10 + sender), in turn; join, joins
// of 239.1.2.3 from every sender.
#include "udpq.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

using bench::monons;

namespace {

volatile sig_atomic_t stop;
void onterm(int) {
    stop = 1;
}

struct options {
    std::string_view kind = "ignored";
    long count = 0;
    double seconds = 300;
    int senders = 1;
    uint16_t port = 1060;
    const char *src = nullptr;
    const char *dst = "127.0.0.1";
    double fill = 0.4;
    long rcvbuf = 0;
    long paced = -1; // microseconds between datagrams; -1: keep the queue full
    bool burst = false;
    uint16_t ports[8] = {1060};
    int nports = 1; // paced: the datagrams go to each in turn
};

struct shared {
    long sent[64];
    long starved[64];
    long minq, maxq;
};

[[noreturn]] void usage() {
    fputs("usage: velk-flood --kind ignored|dropped|joinleave [--count N] [--seconds S]\n"
          "                  [--senders K] [--port P] [--src ADDR] [--dst ADDR]\n"
          "                  [--fill FRACTION] [--rcvbuf BYTES] [--paced US [--also P]...]\n"
          "                  [--burst]\n",
          stderr);
    exit(2);
}

void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// 8-byte datagrams: type, then the address with its first octet on top.
void payload(unsigned char *d, uint32_t type, uint32_t addr) {
    put32(d, type);
    put32(d + 4, addr);
}

long readlong(const char *path, long fallback) {
    FILE *f = fopen(path, "r");
    long v = fallback;
    if (f) {
        if (fscanf(f, "%ld", &v) != 1) v = fallback;
        fclose(f);
    }
    return v;
}

int udpsocket(const char *src) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (src) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (inet_pton(AF_INET, src, &a.sin_addr) != 1 ||
            bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
            close(s);
            return -1;
        }
    }
    return s;
}

// Buffer bytes one of our datagrams takes in a receive queue: send a few to
// a socket of our own that never reads, and look.
long truesize(const options &o, const sockaddr_in &dst) {
    int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int s = udpsocket(o.src);
    sockaddr_in a = dst;
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (sink < 0 || s < 0 || bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        getsockname(sink, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        perror("velk-flood: calibration socket");
        exit(1);
    }
    unsigned char d[8];
    payload(d, 7, 0);
    constexpr int N = 16;
    for (int i = 0; i < N; i++) sendto(s, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&a), len);
    bench::udptable t;
    bench::udpq q = t.lookup(ntohs(a.sin_port));
    close(s);
    close(sink);
    if (!q.found || q.rx <= 0) {
        fputs("velk-flood: cannot see a queue in /proc/net/udp\n", stderr);
        exit(1);
    }
    return (q.rx + N - 1) / N;
}

void sender(int id, const options &o, const sockaddr_in &dst, long quota, long high, long ts,
            int batch, int64_t deadline, shared *sh) {
    int s = udpsocket(o.src);
    if (s < 0) {
        perror("velk-flood: socket");
        exit(1);
    }
    bench::udptable table;
    unsigned char d[2][8];
    uint32_t group = 0xEF01020Au + static_cast<uint32_t>(id); // 239.1.2.10 + id
    if (o.kind == "ignored") {
        payload(d[0], 7, 0);
        payload(d[1], 7, 0);
    } else if (o.kind == "dropped") {
        payload(d[0], 2, group);
        payload(d[1], 2, group);
    } else if (o.kind == "join") {
        payload(d[0], 2, 0xEF010203u); // 239.1.2.3
        payload(d[1], 2, 0xEF010203u);
    } else {
        payload(d[0], 2, group); // join
        payload(d[1], 0, group); // leave
    }
    mmsghdr msgs[64];
    iovec iov[64];
    for (int i = 0; i < 64; i++) {
        iov[i] = {d[i & 1], 8};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(&dst);
        msgs[i].msg_hdr.msg_namelen = sizeof dst;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    long sent = 0, starved = 0;
    const bool pairs = o.kind == "joinleave";
    const timespec nap{0, 10000};
    if (o.paced >= 0) {
        const timespec gap{o.paced / 1000000, (o.paced % 1000000) * 1000};
        sockaddr_in to[8];
        for (int i = 0; i < o.nports; i++) {
            to[i] = dst;
            to[i].sin_port = htons(o.ports[i]);
        }
        while (!stop && (quota == 0 || sent < quota) && monons() < deadline) {
            int k = static_cast<int>(sent % o.nports);
            // each receiver still sees join, leave, join...
            if (sendto(s, d[(sent / o.nports) & 1], 8, 0, reinterpret_cast<sockaddr *>(&to[k]),
                       sizeof to[k]) != 8) {
                if (errno == EINTR) continue;
                perror("velk-flood: sendto");
                exit(1);
            }
            sent++;
            bench::udpq q;
            do q = table.lookup(o.ports[k]);
            while (q.found && q.rx > 0 && !stop && monons() < deadline);
            nanosleep(&gap, nullptr);
        }
        sh->sent[id] = sent;
        sh->starved[id] = 0;
        return;
    }
    while (o.burst && !stop && sent < quota && monons() < deadline) {
        long n = quota - sent < 64 ? quota - sent : 64;
        int r = sendmmsg(s, msgs, static_cast<unsigned>(n), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            perror("velk-flood: sendmmsg");
            exit(1);
        }
        sent += r;
    }
    while (!o.burst && !stop && (quota == 0 || sent < quota) && monons() < deadline) {
        bench::udpq q = table.lookup(o.port);
        if (!q.found) {
            fprintf(stderr, "velk-flood: nothing bound to port %u\n", unsigned{o.port});
            exit(1);
        }
        if (sent > 0) {
            if (q.rx == 0) starved++;
            if (q.rx < sh->minq) sh->minq = q.rx;
            if (q.rx > sh->maxq) sh->maxq = q.rx;
        }
        long room = (high - q.rx) / ts;
        if (room <= 0) {
            nanosleep(&nap, nullptr);
            continue;
        }
        int n = static_cast<int>(room < batch ? room : batch);
        if (quota && quota - sent < n) n = static_cast<int>(quota - sent);
        if (pairs) n &= ~1; // a batch is whole pairs, starting on a join
        if (n == 0) {
            nanosleep(&nap, nullptr);
            continue;
        }
        int r = sendmmsg(s, msgs, static_cast<unsigned>(n), 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            perror("velk-flood: sendmmsg");
            exit(1);
        }
        sent += r;
        if (pairs && (r & 1)) { // a short send: keep join and leave in turn
            if (sendmmsg(s, msgs + r, 1, 0) == 1) sent++;
        }
    }
    sh->sent[id] = sent;
    sh->starved[id] = starved;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--burst") {
            o.burst = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char *v = argv[++i];
        if (a == "--kind")
            o.kind = v;
        else if (a == "--count")
            o.count = atol(v);
        else if (a == "--seconds")
            o.seconds = atof(v);
        else if (a == "--senders")
            o.senders = atoi(v);
        else if (a == "--port")
            o.port = o.ports[0] = static_cast<uint16_t>(atoi(v));
        else if (a == "--also" && o.nports < 8)
            o.ports[o.nports++] = static_cast<uint16_t>(atoi(v));
        else if (a == "--src")
            o.src = v;
        else if (a == "--dst")
            o.dst = v;
        else if (a == "--fill")
            o.fill = atof(v);
        else if (a == "--rcvbuf")
            o.rcvbuf = atol(v);
        else if (a == "--paced")
            o.paced = atol(v);
        else
            usage();
    }
    if ((o.kind != "ignored" && o.kind != "dropped" && o.kind != "joinleave" &&
         o.kind != "join") ||
        o.count < 0 || (o.burst && (o.count == 0 || o.paced >= 0)) ||
        o.senders < 1 || o.senders > 64 || !(o.fill > 0 && o.fill < 0.9) || !(o.seconds > 0) ||
        o.paced < -1 || (o.nports > 1 && (o.paced < 0 || o.senders != 1)))
        usage();
    if (o.kind == "joinleave" && o.count % (2 * o.senders)) {
        fputs("velk-flood: joinleave needs a count that is a multiple of 2 x senders\n", stderr);
        return 2;
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    struct sigaction sa {};
    sa.sa_handler = onterm;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(o.port);
    if (inet_pton(AF_INET, o.dst, &dst.sin_addr) != 1) usage();
    long rcvbuf = o.rcvbuf ? o.rcvbuf : readlong("/proc/sys/net/core/rmem_default", 212992);
    long ts = truesize(o, dst);
    long high = static_cast<long>(rcvbuf * o.fill);
    // All senders may top up at once: their batches together stay well inside the buffer.
    long spare = static_cast<long>(rcvbuf * 0.8) - high;
    long b = spare / (ts * o.senders);
    int batch = static_cast<int>(b < 1 ? 1 : b > 64 ? 64 : b);
    if (o.kind == "joinleave" && batch > 1) batch &= ~1;

    auto *sh = static_cast<shared *>(
        mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (sh == MAP_FAILED) return 1;
    memset(sh, 0, sizeof *sh);
    sh->minq = rcvbuf;

    bench::udptable table;
    unsigned long dropped0 = 0;
    for (int i = 0; i < o.nports; i++) {
        bench::udpq before = table.lookup(o.ports[i]);
        if (!before.found) {
            fprintf(stderr, "velk-flood: nothing bound to port %u\n", unsigned{o.ports[i]});
            return 1;
        }
        dropped0 += before.drops;
    }
    int64_t t0 = monons();
    int64_t deadline = t0 + static_cast<int64_t>(o.seconds * 1e9);
    pid_t kids[64];
    int gate[2]; // a burst's senders start together: when the gate closes
    if (pipe(gate) < 0) return 1;
    for (int k = 0; k < o.senders; k++) {
        long quota = o.count / o.senders + (k < o.count % o.senders ? 1 : 0);
        if (o.count && quota == 0) quota = -1; // nothing for this one
        kids[k] = fork();
        if (kids[k] == 0) {
            close(gate[1]);
            char c;
            if (o.burst && read(gate[0], &c, 1) < 0) _exit(1);
            if (quota > 0 || o.count == 0)
                sender(k, o, dst, quota > 0 ? quota : 0, high, ts, batch, deadline, sh);
            _exit(0);
        }
    }
    close(gate[0]);
    close(gate[1]);
    int failed = 0;
    for (int k = 0; k < o.senders; k++) {
        int status;
        while (waitpid(kids[k], &status, 0) < 0 && errno == EINTR) {
            for (int j = 0; j < o.senders; j++) kill(kids[j], SIGTERM);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status)) failed = 1;
    }
    // Drained: the receivers have taken the last datagram off their queues.
    bench::udpq q;
    unsigned long dropped1 = 0;
    bool left = false;
    for (int i = 0; i < o.nports; i++) {
        do q = table.lookup(o.ports[i]);
        while (q.found && q.rx > 0 && monons() < deadline + 10000000000);
        dropped1 += q.drops;
        left = left || (q.found && q.rx > 0);
    }
    int64_t t1 = monons();
    long sent = 0, starved = 0;
    for (int k = 0; k < o.senders; k++) {
        sent += sh->sent[k];
        starved += sh->starved[k];
    }
    printf("sent=%ld seconds=%.6f starved=%ld minq=%ld maxq=%ld truesize=%ld drops=%lu\n", sent,
           static_cast<double>(t1 - t0) / 1e9, starved, sh->minq, sh->maxq, ts,
           dropped1 - dropped0);
    return failed || left;
}
