// SPDX-License-Identifier: ISC
// velk-demux: the stand-in card's demultiplexer and its filters alone, over a stream held in
// memory: no FUSE, no TAP, frames are counted and dropped. Prints one line of figures.
//
//   velk-demux [--filter PID[,MAC]]... [--seconds S] FILE|-
//
// Each filter passes the datagram sections (table_id 0x3E) on PID, with MAC only those for
// that hardware address. bench/demux.sh runs it; the stream repeats for S seconds (default 3).
#include "demux.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Status 0 prints to stdout and anything else to stderr. It never returns, so callers can use it
// mid-expression without handling a value afterwards.
[[noreturn]] void usage(int status) {
    std::fprintf(status ? stderr : stdout,
                 "usage: velk-demux [--filter PID[,MAC]]... [--seconds S] FILE|-\n");
    std::exit(status);
}

// An empty mac means the filter takes every address on its PID.
struct Filter {
    std::uint16_t pid;
    std::optional<std::array<std::uint8_t, 6>> mac;
};

struct Options {
    std::string stream;
    std::vector<Filter> filters;
    double seconds = 3;
};

// The trailing %c makes sscanf return 7 when anything follows the sixth octet, so exactly 6 means
// a clean end. The length test of 17 then refuses short octets, such as "1:0:5e:1:2:3", which
// sscanf alone would accept.
std::optional<std::array<std::uint8_t, 6>> parse_mac(const std::string &s) {
    std::array<std::uint8_t, 6> mac;
    unsigned v[6];
    char tail;
    if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &tail) != 6 ||
        s.size() != 17)
        return std::nullopt;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(v[i]);
    return mac;
}

std::optional<Filter> parse_filter(const std::string &s) {
    std::size_t comma = s.find(',');
    std::string pid = s.substr(0, comma);
    char *end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-zero octal: "0x203" gives 515 and "010" gives 8.
    // PIDs are 13 bits wide, hence the limit of 8191.
    unsigned long n = std::strtoul(pid.c_str(), &end, 0);
    if (pid.empty() || *end || n > 8191) return std::nullopt;
    Filter f{static_cast<std::uint16_t>(n), std::nullopt};
    // Once there is a comma, the address must parse: "0x203," is refused instead of quietly
    // passing the whole PID.
    if (comma != std::string::npos && !(f.mac = parse_mac(s.substr(comma + 1))))
        return std::nullopt;
    return f;
}

Options parse_args(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i onto the option's value, so the loop's own ++i then steps past it.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(2);
            return argv[++i];
        };
        if (a == "--filter") {
            auto f = parse_filter(value());
            if (!f) usage(2);
            o.filters.push_back(*f);
        } else if (a == "--seconds") {
            std::string v = value();
            char *end = nullptr;
            o.seconds = std::strtod(v.c_str(), &end);
            // Written as a negated range so that "nan", which strtod accepts, is refused too:
            // every comparison with it is false.
            if (v.empty() || *end || !(o.seconds > 0 && o.seconds <= 3600)) usage(2);
        } else if (a == "-h" || a == "--help") {
            usage(0);
        } else if (a != "-" && !a.empty() && a[0] == '-') {
            // A lone "-" does not get here; it falls through and is stored as the stream name,
            // meaning standard input.
            usage(2);
        } else if (o.stream.empty()) {
            o.stream = a;
        } else {
            usage(2);
        }
    }
    if (o.stream.empty()) usage(2);
    return o;
}

// Appends the whole input to out before the clock starts, so reading it costs the measurement
// nothing. On failure it prints the reason itself, and the caller only has to exit.
bool read_all(const std::string &path, std::vector<std::uint8_t> &out) {
    int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "velk-demux: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::uint8_t buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::perror("velk-demux: read");
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    // Descriptor 0 was not opened here, so it stays open.
    if (fd != 0) close(fd);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Options opt = parse_args(argc, argv);
    std::vector<std::uint8_t> stream;
    if (!read_all(opt.stream, stream)) return 1;
    if (stream.size() < simcard::ts_packet_size) {
        std::fprintf(stderr, "velk-demux: %s: no stream to run\n", opt.stream.c_str());
        return 1;
    }

    std::vector<simcard::Bfilter> filters;
    for (const Filter &bf : opt.filters) {
        simcard::Bfilter f{};
        f.pid = bf.pid;
        // The high byte is the value to match and the low byte its mask, as in the address words
        // below: octet 0x5E becomes 0x5EFF.
        f.filt[0] = 0x3EFF;
        f.len = 12;
        if (bf.mac)
            for (int i = 0; i < 6; ++i)
                f.filt[simcard::mac_words[i]] =
                    static_cast<std::uint16_t>((*bf.mac)[i] << 8 | 0xFF);
        filters.push_back(f);
    }
    simcard::Demux demux;
    demux.set_filters(filters);
    demux.set_sink([](const std::uint8_t *, std::size_t) { return true; });

    // Fed in the steps the card's loop uses, over and over, as a looping file would be.
    constexpr std::size_t step = simcard::ts_packet_size * 348;
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    // The clock is read only after a complete pass, so at least one pass runs, passes counts whole
    // ones, and the run may last longer than asked.
    std::uint64_t passes = 0;
    double seconds = 0;
    do {
        // The last step may be short: a stream of 800 packets is fed as 348, 348 and 104.
        for (std::size_t off = 0; off < stream.size(); off += step)
            demux.feed(stream.data() + off, std::min(step, stream.size() - off));
        demux.restart();
        ++passes;
        seconds = std::chrono::duration<double>(clock::now() - t0).count();
    } while (seconds < opt.seconds);

    const simcard::DemuxCounters &c = demux.counters();
    // The rate uses the measured time, not the requested one: 10,000,000 bytes passed 30 times in
    // 3 seconds is 800 Mbit/s.
    double bytes = static_cast<double>(stream.size()) * static_cast<double>(passes);
    std::printf("bench filters=%zu stream_bytes=%zu passes=%" PRIu64 " seconds=%.3f "
                "packets=%" PRIu64 " sections=%" PRIu64 " filtered=%" PRIu64 " frames=%" PRIu64
                " crc_errors=%" PRIu64 " cc_errors=%" PRIu64 " malformed=%" PRIu64
                " mbit_per_s=%.1f\n",
                filters.size(), stream.size(), passes, seconds, c.packets, c.sections, c.filtered,
                c.frames, c.crc_errors, c.cc_errors, c.malformed, bytes * 8 / seconds / 1e6);
    return 0;
}
