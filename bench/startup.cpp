// SPDX-License-Identifier: ISC
// Start-up time: from exec to the control socket bound.
//
//   velk-startup --runs N [--port P] -- PROGRAM [ARGS...]
//
// Each run forks; the child reads CLOCK_MONOTONIC into a page it shares with
// us and calls execv at once, with standard input, output and error on
// /dev/null. We read /proc/net/udp over and over until a socket holds PORT
// (default 1060), read the clock, and kill the program with SIGKILL, so it
// must hold nothing a kill would leave behind. Prints one line per run, the
// nanoseconds from exec to bound, then "runs=N poll_ns=P" where P is one look
// at the table: the figures are late by at most that.
#include "udpq.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>

using bench::monons;

int main(int argc, char **argv) {
    long runs = 0;
    uint16_t port = 1060;
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        std::string_view a = argv[i];
        if (a == "--") break;
        if (a == "--runs")
            runs = atol(argv[i + 1]);
        else if (a == "--port")
            port = static_cast<uint16_t>(atoi(argv[i + 1]));
    }
    if (i >= argc || std::string_view(argv[i]) != "--" || i + 1 >= argc || runs <= 0) {
        fputs("usage: velk-startup --runs N [--port P] -- PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    char **prog = argv + i + 1;
    auto *t0 = static_cast<volatile int64_t *>(
        mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    bench::udptable table;
    if (t0 == MAP_FAILED || !table.ok()) {
        perror("velk-startup");
        return 1;
    }
    long looks = 0;
    int64_t looking = 0;
    for (long r = 0; r < runs; r++) {
        int64_t limit = monons() + 5000000000;
        while (table.lookup(port).found) { // the last run's socket is gone
            if (monons() > limit) {
                fprintf(stderr, "velk-startup: port %u stays bound\n", unsigned{port});
                return 1;
            }
        }
        *t0 = 0;
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            *t0 = monons();
            execv(prog[0], prog);
            _exit(127);
        }
        int64_t start = monons(), t1 = 0;
        long n = 0;
        for (;;) {
            bool found = table.lookup(port).found;
            n++;
            t1 = monons();
            if (found) break;
            int status;
            if ((n & 63) == 0 && waitpid(pid, &status, WNOHANG) == pid) {
                fprintf(stderr, "velk-startup: %s exited before binding (status %d)\n", prog[0],
                        status);
                return 1;
            }
            if (t1 > limit) {
                fprintf(stderr, "velk-startup: %s never bound port %u\n", prog[0], unsigned{port});
                kill(pid, SIGKILL);
                return 1;
            }
        }
        looks += n;
        looking += t1 - start;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        printf("%lld\n", static_cast<long long>(t1 - *t0));
    }
    printf("runs=%ld poll_ns=%lld\n", runs, static_cast<long long>(looking / (looks ? looks : 1)));
    return 0;
}
