// SPDX-License-Identifier: ISC
// velk-mpe: makes a transport stream of DVB datagram sections out of IPv4 datagrams, from a
// capture file or from a UDP socket. The stream goes to a file, standard output or UDP.
#include "encap.hpp"
#include "pcap.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Reads IPv4 datagrams from a capture, or builds them around payloads arriving on a UDP socket,
// and writes them out as a transport stream. main parses the options, opens the Output and runs
// from_pcap or from_udp; these pass datagrams with a time to Encoder, whose Muxer calls back into
// Output::packet with finished packets. Bytes can wait in two places, the Muxer's partial packet
// and Output's buffer, so Encoder::finish must come last to empty both, in that order. Errors exit
// straight from where they are found, through usage_error or die.
constexpr const char *usage_text = R"(usage: velk-mpe [OPTIONS] --pcap FILE
       velk-mpe [OPTIONS] --udp [ADDR:]PORT --dest ADDR:PORT [--source ADDR[:PORT]] [--count N]

Makes an MPEG-2 transport stream of DVB datagram sections (table_id 0x3E) from IPv4
datagrams: those of a capture file, or the payloads of UDP datagrams arriving on a socket,
sent on inside as UDP to --dest.

  -o, --output FILE|-|udp:ADDR:PORT
                        where the stream goes (default -, standard output); over UDP
                        seven packets a datagram
  --route ADDR[/LEN],pid=N[,mac=MAC]
                        PID (0 to 8190) and hardware address for datagrams to ADDR/LEN
                        (repeatable, the first match wins); otherwise a group goes to
                        01:00:5e and its low 23 bits, a unicast address a.b.c.d to
                        00:02:a:b:c:d, on the PID of the low 13 bits of either
  --section-size N      largest section in bytes, 17 to 4096 (default 4096); a longer
                        datagram is split over several numbered sections
  --llc-snap            an LLC/SNAP header with the EtherType in every datagram
  --pack                a section may start in the packet that ends the one before it
  --null N              N null packets after each datagram
  --rate BITS           constant bit rate: null packets place each datagram at its time
                        (capture time, or arrival on the socket); over UDP the packets
                        are sent at that rate
  --length SECONDS      with --rate: null packets at the end up to this length
  --udp [ADDR:]PORT     read datagrams on this socket (default address 127.0.0.1)
  --dest ADDR:PORT      with --udp: where the encapsulated datagrams go
  --source ADDR[:PORT]  with --udp: their source (default 198.51.100.1, the --dest port)
  --count N             with --udp: stop after N datagrams (default: at SIGINT or SIGTERM)
  -h, --help

Exit status: 0 done, 1 a failure while running, 2 a bad command line.
)";

[[noreturn]] void usage_error(const std::string &why) {
    std::fprintf(stderr, "velk-mpe: %s\n(velk-mpe --help for the options)\n", why.c_str());
    std::exit(2);
}

[[noreturn]] void die(const std::string &why) {
    std::fprintf(stderr, "velk-mpe: %s\n", why.c_str());
    std::exit(1);
}

// Both in host byte order, converted only where a socket address is filled in. Port 0 stands for
// no port given, since parse_hostport refuses a written 0.
struct HostPort {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
};

// ADDR:PORT, or just PORT when a default address is given.
std::optional<HostPort> parse_hostport(std::string_view s,
                                       std::optional<std::uint32_t> addr_default,
                                       bool port_optional = false) {
    HostPort hp;
    std::size_t colon = s.rfind(':');
    std::string_view addr =
        colon == std::string_view::npos ? std::string_view{} : s.substr(0, colon);
    std::string_view port = colon == std::string_view::npos ? s : s.substr(colon + 1);
    if (colon == std::string_view::npos && port_optional && mpe::parse_ipv4(s)) {
        hp.addr = *mpe::parse_ipv4(s);
        return hp;
    }
    if (colon == std::string_view::npos) {
        if (!addr_default) return std::nullopt;
        hp.addr = *addr_default;
    } else {
        auto a = mpe::parse_ipv4(addr);
        if (!a) return std::nullopt;
        hp.addr = *a;
    }
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v == 0 ||
        v > 65535)
        return std::nullopt;
    hp.port = static_cast<std::uint16_t>(v);
    return hp;
}

std::optional<std::uint64_t> parse_count(std::string_view s, std::uint64_t max) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max)
        return std::nullopt;
    return v;
}

// Once parse returns, exactly one of pcap and udp is set, dest is set whenever udp is, and zero in
// nulls, rate or length means that the feature is off. Encoder keeps a reference to the Options,
// so they must outlive it.
struct Options {
    std::string output = "-";
    std::vector<mpe::Route> routes;
    mpe::SectionOptions sections;
    bool pack = false;
    std::uint64_t nulls = 0;
    std::uint64_t rate = 0;
    double length = 0;
    std::string pcap;
    std::optional<HostPort> udp, dest, source;
    std::optional<std::uint64_t> count;
};

Options parse(int argc, char **argv) {
    Options o;
    bool have_length = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string inline_value;
        bool has_inline = false;
        if (a.starts_with("--") && a.find('=') != std::string::npos) {
            inline_value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            has_inline = true;
        }
        auto value = [&]() -> std::string {
            if (has_inline) return inline_value;
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        // Does not return, since usage_error exits; that is what lets the branches dereference
        // their optional right after the test.
        auto bad = [&](const std::string &v) { usage_error(a + ": invalid value '" + v + "'"); };
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        } else if (a == "-o" || a == "--output") {
            o.output = value();
            if (o.output.empty()) bad(o.output);
        } else if (a == "--route") {
            std::string v = value();
            auto r = mpe::parse_route(v);
            if (!r) bad(v);
            o.routes.push_back(*r);
        } else if (a == "--section-size") {
            std::string v = value();
            auto n = parse_count(v, mpe::section_size_max);
            // The minimum leaves room for one payload byte; a size of 16 would make
            // datagram_sections divide by zero.
            if (!n || *n < mpe::section_size_min) bad(v);
            o.sections.section_size = *n;
        } else if (a == "--llc-snap") {
            o.sections.llc_snap = true;
        } else if (a == "--pack") {
            o.pack = true;
        } else if (a == "--null") {
            std::string v = value();
            auto n = parse_count(v, 1'000'000);
            if (!n) bad(v);
            o.nulls = *n;
        } else if (a == "--rate") {
            std::string v = value();
            auto n = parse_count(v, 100'000'000'000ull);
            if (!n || *n < mpe::packet_size * 8) bad(v);
            o.rate = *n;
        } else if (a == "--length") {
            std::string v = value();
            char *end = nullptr;
            o.length = std::strtod(v.c_str(), &end);
            // Written as a negated range so that NaN, which strtod accepts, is refused too; *end
            // catches trailing text.
            if (v.empty() || *end || !(o.length > 0 && o.length <= 86400)) bad(v);
            have_length = true;
        } else if (a == "--pcap") {
            o.pcap = value();
            if (o.pcap.empty()) bad(o.pcap);
        } else if (a == "--udp") {
            std::string v = value();
            if (!(o.udp = parse_hostport(v, INADDR_LOOPBACK))) bad(v);
        } else if (a == "--dest") {
            std::string v = value();
            if (!(o.dest = parse_hostport(v, std::nullopt))) bad(v);
        } else if (a == "--source") {
            std::string v = value();
            if (!(o.source = parse_hostport(v, std::nullopt, true))) bad(v);
        } else if (a == "--count") {
            std::string v = value();
            if (!(o.count = parse_count(v, 1'000'000'000)) || *o.count == 0) bad(v);
        } else {
            usage_error("unknown option '" + a + "'");
        }
    }
    // Equal means both or neither: without either option it compares true with true, with both
    // false with false.
    if (o.pcap.empty() == !o.udp) usage_error("give exactly one of --pcap and --udp");
    if (o.udp && !o.dest) usage_error("--udp needs --dest");
    if (!o.udp && (o.dest || o.source || o.count))
        usage_error("--dest, --source and --count go with --udp");
    if (have_length && !o.rate) usage_error("--length needs --rate");
    if (o.output.starts_with("udp:") && !parse_hostport(o.output.substr(4), std::nullopt))
        usage_error("--output: invalid value '" + o.output + "'");
    return o;
}

// Packets to a descriptor, or seven to a datagram over UDP, optionally at a steady rate.
class Output {
  public:
    explicit Output(const Options &o) : rate_(o.rate) {
        if (o.output.starts_with("udp:")) {
            HostPort hp = *parse_hostport(o.output.substr(4), std::nullopt);
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0) die(std::string("socket: ") + std::strerror(errno));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(hp.port);
            to.sin_addr.s_addr = htonl(hp.addr);
            // Connecting a datagram socket sends nothing. It fixes the peer, so send needs no
            // address, and lets a refusal come back as ECONNREFUSED.
            if (connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
                die(o.output + ": " + std::strerror(errno));
            udp_ = true;
        } else if (o.output == "-") {
            fd_ = 1;
        } else {
            fd_ = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd_ < 0) die(o.output + ": " + std::strerror(errno));
        }
        // The pacing clock starts here, not at the first packet, so time spent waiting for input
        // counts as elapsed and the datagrams after it leave without a pause until the schedule is
        // caught up.
        start_ = std::chrono::steady_clock::now();
    }

    void packet(const std::uint8_t *p) {
        buf_.insert(buf_.end(), p, p + mpe::packet_size);
        // Seven packets are 1316 bytes, which fit a 1500-byte Ethernet payload with the IP and UDP
        // headers. Other outputs gather 349 packets, the first whole number to reach 65536 bytes.
        if (buf_.size() >= (udp_ ? 7 * mpe::packet_size : 65536)) flush();
    }

    void flush() {
        if (udp_) {
            for (std::size_t off = 0; off < buf_.size(); off += 7 * mpe::packet_size)
                send(std::min(7 * mpe::packet_size, buf_.size() - off), off);
        } else {
            std::size_t off = 0;
            while (off < buf_.size()) {
                ssize_t n = write(fd_, buf_.data() + off, buf_.size() - off);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) die(std::string("write: ") + std::strerror(errno));
                off += static_cast<std::size_t>(n);
            }
        }
        buf_.clear();
    }

    void close_output() {
        flush();
        if (fd_ > 1) close(fd_);
    }

  private:
    // Pacing goes by start_ and the total sent, not by the previous send, so delays do not add up.
    // At 1504000 bit/s seven packets last 7 ms: the third full datagram is due at 14 ms, and one
    // that is late goes at once.
    void send(std::size_t size, std::size_t off) {
        if (rate_) {
            // Sent when the packets before it have taken their time at the rate.
            auto due = start_ + std::chrono::duration<double>(static_cast<double>(sent_) * 8 /
                                                              static_cast<double>(rate_));
            std::this_thread::sleep_until(
                std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
        }
        for (;;) {
            ssize_t n = ::send(fd_, buf_.data() + off, size, 0);
            if (n >= 0) break;
            if (errno == EINTR) continue;
            // Nobody listening yet on loopback: the datagram is lost, as it would be on a link.
            if (errno == ECONNREFUSED) break;
            die(std::string("send: ") + std::strerror(errno));
        }
        // A refused datagram counts as well, so the timing of those after it does not change.
        sent_ += size;
    }

    int fd_ = -1;
    bool udp_ = false;
    std::uint64_t rate_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t sent_ = 0;
    std::vector<std::uint8_t> buf_;
};

// The one thing the signal handler touches. A write to this type cannot be seen half done, and
// volatile makes the loop in from_udp read it anew on each pass.
volatile std::sig_atomic_t stop_flag = 0;

void on_stop(int) {
    stop_flag = 1;
}

class Encoder {
  public:
    // The callback and the members hold references, so the Output and the Options must outlive the
    // Encoder; main declares them before it, and locals are destroyed in reverse order.
    Encoder(const Options &o, Output &out)
        : o_(o), out_(out), mux_([&out](const std::uint8_t *p) { out.packet(p); }) {}

    // time: seconds since the first datagram.
    void datagram(const std::vector<std::uint8_t> &d, double time) {
        if (o_.rate) {
            // The packet count that belongs to this time, rounded down. At 1504000 bit/s a packet
            // lasts 1 ms, so at 0.25 s due is 250, and after 100 emitted packets 150 null packets
            // are asked for. If the stream is already ahead, none are added and the datagram
            // follows directly.
            auto due = static_cast<std::uint64_t>(time * static_cast<double>(o_.rate) /
                                                  (mpe::packet_size * 8));
            if (due > mux_.packets()) mux_.null_packets(due - mux_.packets());
        }
        std::uint32_t dst = std::uint32_t{d[16]} << 24 | std::uint32_t{d[17]} << 16 |
                            std::uint32_t{d[18]} << 8 | d[19];
        mpe::Destination to = mpe::destination_for(dst, o_.routes);
        auto secs = mpe::datagram_sections(d.data(), d.size(), to.mac, o_.sections);
        // An IPv4 datagram has at most 65535 bytes, so this takes a small --section-size: at 17,
        // with one payload byte a section and no LLC/SNAP header, any datagram over 256 bytes is
        // left out.
        if (secs.empty()) {
            std::fprintf(stderr,
                         "velk-mpe: a datagram of %zu bytes needs more than 256 "
                         "sections of %zu bytes: left out\n",
                         d.size(), o_.sections.section_size);
            return;
        }
        for (const auto &s : secs) mux_.section(to.pid, s, o_.pack);
        // null_packets ends the packet under way, so with both --null and --pack, sections share
        // packets only within one datagram.
        if (o_.nulls) mux_.null_packets(o_.nulls);
        ++datagrams_;
    }

    void finish() {
        mux_.flush();
        if (o_.rate && o_.length > 0) {
            // Rounded up to cover the whole length: 1 s at 2000000 bit/s is about 1329.8 packets,
            // so 1330. A stream that is already longer is not cut.
            auto total = static_cast<std::uint64_t>(
                std::ceil(o_.length * static_cast<double>(o_.rate) / (mpe::packet_size * 8)));
            if (total > mux_.packets()) mux_.null_packets(total - mux_.packets());
        }
        out_.close_output();
    }

    // The order matters: the Muxer's flush puts its last packet into Output's buffer, which the
    // second call then sends. After this, the next datagram starts in a new packet even with
    // --pack.
    void flush() {
        mux_.flush();
        out_.flush();
    }

  private:
    const Options &o_;
    Output &out_;
    mpe::Muxer mux_;
    std::uint64_t datagrams_ = 0;
};

int from_pcap(const Options &o, Encoder &enc) {
    mpe::PcapReader r;
    std::string err;
    if (!r.open(o.pcap, err)) die(err);
    std::vector<std::uint8_t> d;
    double t, first = -1;
    while (r.next(d, t, err)) {
        // The first datagram sets time zero. A later record with an earlier stamp is held at 0,
        // because a negative time has no valid conversion to the unsigned packet count in
        // Encoder::datagram.
        if (first < 0) first = t;
        enc.datagram(d, std::max(0.0, t - first));
    }
    // The loop ends both when the records run out and on a failure; err is what tells the two
    // apart.
    if (!err.empty()) die(o.pcap + ": " + err);
    if (r.skipped())
        std::fprintf(stderr, "velk-mpe: %s: %llu records without a whole IPv4 datagram left out\n",
                     o.pcap.c_str(), static_cast<unsigned long long>(r.skipped()));
    enc.finish();
    return 0;
}

int from_udp(const Options &o, Encoder &enc) {
    struct sigaction sa {};
    sa.sa_handler = on_stop; // no SA_RESTART: recv returns to look at the flag
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) die(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(o.udp->port);
    a.sin_addr.s_addr = htonl(o.udp->addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
        die("--udp: " + std::string(std::strerror(errno)));

    HostPort src = o.source.value_or(HostPort{0xC6336401, 0}); // 198.51.100.1
    if (!src.port) src.port = o.dest->port;
    std::vector<std::uint8_t> buf(65536);
    // Times count from here, not from the first arrival, so with --rate the silence before it is
    // filled too: 3 s at 1504000 bit/s put 3000 null packets in front of the first datagram.
    auto t0 = std::chrono::steady_clock::now();
    std::uint16_t id = 1;
    std::uint64_t n = 0;
    while (!stop_flag && (!o.count || n < *o.count)) {
        // 65507 is 65535 less 20 bytes of IPv4 header and 8 of UDP header, so the total length
        // that ipv4_udp writes fits its 16 bits.
        ssize_t got = recv(s, buf.data(), 65507, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            die(std::string("recv: ") + std::strerror(errno));
        }
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        auto d = mpe::ipv4_udp(src.addr, src.port, o.dest->addr, o.dest->port, buf.data(),
                               static_cast<std::size_t>(got), id++);
        enc.datagram(d, o.rate ? t : 0);
        enc.flush(); // a live source: each datagram leaves at once
        ++n;
    }
    close(s);
    enc.finish();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    // With the signal ignored, writing to a closed pipe fails with EPIPE, so Output reports the
    // error and exits with 1 instead of the process being killed without a message.
    signal(SIGPIPE, SIG_IGN);
    Output out(o);
    Encoder enc(o, out);
    return o.udp ? from_udp(o, enc) : from_pcap(o, enc);
}
