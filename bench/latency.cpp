// SPDX-License-Identifier: ISC
// The client side of the latency measurement: joins and leaves of one group,
// each followed by a pause, for perf to time in the kernel.
//
//   velk-latency --count N [--gap-us G] [--port P]
//
// Prints "ready" and waits for a line on standard input (time for the
// recorder to attach), then sends N pairs: a join of 239.1.2.3, a pause, its
// leave, a pause. A pause is G us (default 2000) jittered by +-50%, so the
// samples do not keep step with anything periodic; it must outlast the time
// velk takes to reach the datagram, a full receive queue included. Each
// datagram is one sendto, and nothing else here calls sendto: the recorder
// takes sys_enter_sendto as the moment the request leaves the client.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
    long count = 0, gap_us = 2000;
    uint16_t port = 1060;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--count")
            count = atol(v);
        else if (a == "--gap-us")
            gap_us = atol(v);
        else if (a == "--port")
            port = static_cast<uint16_t>(atoi(v));
    }
    if (count <= 0 || gap_us < 0) {
        fputs("usage: velk-latency --count N [--gap-us G] [--port P]\n", stderr);
        return 2;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("velk-latency: socket");
        return 1;
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // type, then 239.1.2.3 with its first octet in the top byte, little-endian
    const unsigned char join[8] = {2, 0, 0, 0, 3, 2, 1, 0xEF};
    const unsigned char leave[8] = {0, 0, 0, 0, 3, 2, 1, 0xEF};

    printf("ready\n");
    fflush(stdout);
    char line[16];
    if (!fgets(line, sizeof line, stdin)) return 1;

    uint32_t rng = 12345;
    auto pause = [&] {
        rng = rng * 1103515245u + 12345u;
        long us = gap_us / 2 + static_cast<long>((rng >> 8) % static_cast<uint32_t>(gap_us + 1));
        timespec ts{us / 1000000, (us % 1000000) * 1000};
        nanosleep(&ts, nullptr);
    };
    long sent = 0;
    for (long i = 0; i < count; i++) {
        for (const unsigned char *d : {join, leave}) {
            if (sendto(s, d, 8, 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) == 8) sent++;
            pause();
        }
    }
    printf("sent=%ld\n", sent);
    return sent != 2 * count;
}
