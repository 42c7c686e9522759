// SPDX-License-Identifier: ISC
// velk-simcard: a stand-in for the receiver card, served as a small FUSE file system (fuse.hpp)
// with a TAP interface standing in for the card's network device, to which the frames that
// the card's filters pass from the transport stream (--ts) are written. This file holds the
// command line and the start-up.
#include "card.hpp"
#include "fuse.hpp"
#include "tap.hpp"
#include "tsinput.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

[[noreturn]] void usage(int status) {
    std::fprintf(status ? stderr : stdout,
                 "usage: velk-simcard [--tap NAME | --no-tap] [--max-filters N]\n"
                 "                    [--ts FILE|-|udp:PORT [--ts-rate BITS_PER_S] [--ts-loop]]\n"
                 "                    MOUNTPOINT\n");
    std::exit(status);
}

struct Options {
    std::string tap = "dvb0";
    unsigned max_filters = 32;
    std::string mountpoint;
    simcard::TsSetting ts;
};

Options parse_args(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(2);
            return argv[++i];
        };
        if (a == "--tap") {
            o.tap = value();
            if (o.tap.empty() || o.tap.size() >= IFNAMSIZ) usage(2);
        } else if (a == "--no-tap") {
            o.tap.clear();
        } else if (a == "--max-filters") {
            std::string v = value();
            char *end = nullptr;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end || n > 0x10000) usage(2);
            o.max_filters = static_cast<unsigned>(n);
        } else if (a == "--ts") {
            o.ts.source = value();
            if (o.ts.source.empty()) usage(2);
        } else if (a == "--ts-rate") {
            auto rate = simcard::parse_ts_rate(value());
            if (!rate) usage(2);
            o.ts.rate = *rate;
        } else if (a == "--ts-loop") {
            o.ts.loop = true;
        } else if (a == "-h" || a == "--help") {
            usage(0);
        } else if (!a.empty() && a[0] == '-') {
            usage(2);
        } else if (o.mountpoint.empty()) {
            o.mountpoint = a;
        } else {
            usage(2);
        }
    }
    if ((o.ts.rate || o.ts.loop) && o.ts.source.empty()) usage(2);
    if (o.ts.loop && (o.ts.source == "-" || o.ts.source.starts_with("udp:"))) usage(2);
    if (o.mountpoint.empty()) usage(2);
    return o;
}

} // namespace

int main(int argc, char **argv) {
    Options opt = parse_args(argc, argv);

    // Signals arrive through a descriptor so the loop can never miss one between checks.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGHUP);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd < 0) {
        std::perror("velk-simcard: signalfd");
        return 1;
    }

    simcard::Card card(opt.max_filters);
    simcard::TsInput input(card.demux());
    card.set_player(&input);
    if (!opt.ts.source.empty()) {
        if (int err = input.prepare(opt.ts)) {
            std::fprintf(stderr, "velk-simcard: --ts %s: %s\n", opt.ts.source.c_str(),
                         std::strerror(err));
            return 1;
        }
    }

    // The interface exists before the files do, so a reader who sees the files sees both.
    int tapfd = -1;
    if (!opt.tap.empty()) {
        tapfd = simcard::open_tap(opt.tap);
        if (tapfd < 0) return 1;
        card.set_tap(opt.tap);
        card.demux().set_sink([tapfd](const std::uint8_t *frame, std::size_t size) {
            return simcard::write_frame(tapfd, frame, size);
        });
    }

    int status = simcard::serve(card, input, tapfd, sigfd, opt.mountpoint, argv[0]);
    if (tapfd >= 0) close(tapfd);
    return status;
}
