// SPDX-License-Identifier: ISC
// The stream's sources: files, pipes and UDP opened, paced and read into the demultiplexer.
#include "tsinput.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simcard {

namespace {

// About 64 KiB a step: well under a millisecond of demultiplexing, so a FUSE request that
// arrives while a stream plays as fast as it can waits no longer than that.
constexpr std::size_t chunk = ts_packet_size * 348;
constexpr std::size_t udp_max = 65536;
constexpr int udp_per_step = 32;

std::optional<unsigned> parse_port(std::string_view s) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535)
        return std::nullopt;
    return v;
}

} // namespace

std::optional<std::uint64_t> parse_ts_rate(std::string_view s) {
    std::uint64_t scale = 1;
    if (!s.empty()) {
        switch (s.back()) {
        case 'k': scale = 1'000; break;
        case 'M': scale = 1'000'000; break;
        case 'G': scale = 1'000'000'000; break;
        default: break;
        }
        if (scale != 1) s.remove_suffix(1);
    }
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (v > 100'000'000'000ull / scale) return std::nullopt; // 100 Gbit/s is plenty
    return v * scale;
}

TsInput::TsInput(Demux &demux) : demux_(demux), buf_(std::max(chunk, udp_max)) {}

TsInput::~TsInput() {
    close_source(current_);
    close_source(pending_);
}

std::int64_t TsInput::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TsInput::close_source(Source &s) {
    if (s.fd >= 0) close(s.fd);
    s = Source{};
}

int TsInput::prepare(const TsSetting &setting) {
    discard();
    Source s;
    s.setting = setting;
    if (setting.source.empty()) {
        pending_ = s;
        has_pending_ = true;
        return 0;
    }
    // Only a file has a beginning to go back to.
    if (setting.loop && (setting.source == "-" || setting.source.starts_with("udp:")))
        return EINVAL;
    if (setting.source == "-") {
        s.fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (s.fd < 0) return errno;
        fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
        s.kind = Kind::stream;
    } else if (setting.source.starts_with("udp:")) {
        auto port = parse_port(std::string_view(setting.source).substr(4));
        if (!port) return EINVAL;
        s.kind = Kind::udp;
        if (current_.kind == Kind::udp && current_.fd >= 0 &&
            current_.setting.source == setting.source) {
            // The same port again: the socket that holds it carries on.
            s.fd = fcntl(current_.fd, F_DUPFD_CLOEXEC, 3);
            if (s.fd < 0) return errno;
            pending_ = s;
            has_pending_ = true;
            return 0;
        }
        s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) return errno;
        // A burst of a few thousand datagrams waits here rather than being dropped; past
        // rmem_max only with CAP_NET_ADMIN.
        int size = 8 << 20;
        if (setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
            setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(*port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
            int e = errno;
            close(s.fd);
            return e;
        }
    } else {
        s.fd = open(setting.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (s.fd < 0) return errno;
        struct stat st;
        if (fstat(s.fd, &st) < 0) {
            int e = errno;
            close(s.fd);
            return e;
        }
        if (S_ISREG(st.st_mode)) {
            s.kind = Kind::file;
        } else if (S_ISFIFO(st.st_mode)) {
            // Held open for writing too: writers may come and go without an end of stream,
            // and opening never waits for the first one.
            close(s.fd);
            s.fd = open(setting.source.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (s.fd < 0) return errno;
            s.kind = Kind::stream;
        } else {
            s.kind = Kind::stream;
        }
    }
    if (setting.loop && s.kind != Kind::file) {
        close(s.fd);
        return EINVAL;
    }
    pending_ = s;
    has_pending_ = true;
    return 0;
}

void TsInput::discard() {
    close_source(pending_);
    has_pending_ = false;
}

void TsInput::commit() {
    if (!has_pending_) return;
    close_source(current_);
    current_ = pending_;
    pending_ = Source{};
    has_pending_ = false;
    state_ = current_.fd >= 0 ? State::playing : State::off;
    errno_ = 0;
    bytes_ = loops_ = since_rewind_ = 0;
    start_ns_ = now_ns();
    consumed_ = 0;
    demux_.restart(); // another stream: nothing carries over from the last one
}

std::string TsInput::status() const {
    static constexpr const char *states[] = {"off", "playing", "eof", "error"};
    static constexpr const char *kinds[] = {"file", "stream", "udp"};
    const TsSetting &s = current_.setting;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "ts source=%s kind=%s rate=%" PRIu64 " loop=%d state=%s errno=%d bytes=%" PRIu64
                  " loops=%" PRIu64 "\n",
                  s.source.empty() ? "-none-" : s.source.c_str(),
                  s.source.empty() ? "none" : kinds[static_cast<int>(current_.kind)], s.rate,
                  s.loop ? 1 : 0, states[static_cast<int>(state_)], errno_, bytes_, loops_);
    return buf;
}

double TsInput::credit(std::int64_t now) const {
    return static_cast<double>(now - start_ns_) * 1e-9 *
               static_cast<double>(current_.setting.rate) / 8 -
           consumed_;
}

// About a millisecond of stream a wake-up, so a fast paced stream does not wake the loop
// for every packet.
std::size_t TsInput::batch() const {
    std::size_t b = static_cast<std::size_t>(current_.setting.rate / 8 / 1000);
    b -= b % ts_packet_size;
    return std::clamp(b, ts_packet_size, chunk);
}

void TsInput::plan(std::int64_t now, int &fd, std::int64_t &timeout) const {
    fd = -1;
    timeout = -1;
    if (state_ != State::playing) return;
    bool due = true;
    if (current_.setting.rate) {
        double missing = static_cast<double>(batch()) - credit(now);
        if (missing > 0) {
            due = false;
            timeout = static_cast<std::int64_t>(missing * 8e9 /
                                                static_cast<double>(current_.setting.rate)) +
                      1;
        }
    }
    if (!due) return;
    if (current_.kind == Kind::file)
        timeout = 0;
    else
        fd = current_.fd;
}

void TsInput::service(std::int64_t now) {
    if (state_ != State::playing) return;
    std::size_t want = chunk;
    if (current_.setting.rate) {
        // A source that stalled (a pipe with no writer, a delayed FUSE request) does not
        // earn a burst: at most 50 ms of credit is kept.
        double cap = std::max(static_cast<double>(batch()),
                              static_cast<double>(current_.setting.rate) / 8 * 0.05);
        double c = credit(now);
        if (c > cap) {
            consumed_ += c - cap;
            c = cap;
        }
        if (c < static_cast<double>(batch())) return;
        want = std::min(chunk, static_cast<std::size_t>(c));
        want -= want % ts_packet_size;
    }
    switch (current_.kind) {
    case Kind::file: read_file(want); break;
    case Kind::stream: read_stream(want); break;
    case Kind::udp: read_udp(now); break;
    }
}

void TsInput::fail(int err) {
    errno_ = err;
    state_ = State::error;
    close(current_.fd);
    current_.fd = -1;
}

void TsInput::read_file(std::size_t want) {
    ssize_t n = read(current_.fd, buf_.data(), want);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) fail(errno);
        return;
    }
    if (n == 0) {
        if (current_.setting.loop && since_rewind_ > 0) {
            if (lseek(current_.fd, 0, SEEK_SET) < 0) return fail(errno);
            ++loops_;
            since_rewind_ = 0;
            demux_.restart();
            return;
        }
        state_ = State::eof;
        close(current_.fd);
        current_.fd = -1;
        return;
    }
    auto got = static_cast<std::size_t>(n);
    bytes_ += got;
    since_rewind_ += got;
    consumed_ += static_cast<double>(got);
    demux_.feed(buf_.data(), got);
}

void TsInput::read_stream(std::size_t want) {
    ssize_t n = read(current_.fd, buf_.data(), want);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) fail(errno);
        return;
    }
    if (n == 0) {
        state_ = State::eof; // the writer closed the pipe
        close(current_.fd);
        current_.fd = -1;
        return;
    }
    auto got = static_cast<std::size_t>(n);
    bytes_ += got;
    consumed_ += static_cast<double>(got);
    demux_.feed(buf_.data(), got);
}

// Whole datagrams only, so a paced UDP source may run a datagram into debt.
void TsInput::read_udp(std::int64_t now) {
    for (int i = 0; i < udp_per_step; ++i) {
        if (current_.setting.rate && credit(now) <= 0) return;
        ssize_t n = recv(current_.fd, buf_.data(), udp_max, 0);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) fail(errno);
            return;
        }
        auto got = static_cast<std::size_t>(n);
        bytes_ += got;
        consumed_ += static_cast<double>(got);
        demux_.feed(buf_.data(), got);
    }
}

} // namespace simcard
