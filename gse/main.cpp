// SPDX-License-Identifier: ISC
// velk-gse: makes the transport stream a DVB-S2 card's driver gives for a generic stream:
// IPv4 datagrams of a capture as GSE PDUs in baseband frames, each frame in private
// sections (table_id 0x80) one a packet. The frames can also go out as a capture of UDP
// datagrams, for a dissector that takes baseband frames that way.
#include "encap.hpp"
#include "pcap.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns the whole capture into frames held in memory before any output is opened. main() parses
// the options and hands each datagram to Framer::pdu(), which lays it into the field under way;
// close() puts a header before a field and moves it to the frames list, and main() calls it once
// more for a last, partly filled one. Then packets() and, if asked, udp_capture() walk that same
// list. Framer keeps a reference to the options, so they must outlive it. Errors end the process
// through usage_error() or die().
constexpr const char *usage_text = R"(usage: velk-gse [OPTIONS] --pcap FILE

Makes a transport stream of baseband frames in private sections (table_id 0x80, 0xB8 and
the 10-byte header in a frame's first, a counter in the others) from the IPv4 datagrams of
a capture, each a GSE PDU labelled with the hardware address velk would filter it on: a
group 01:00:5e and its low 23 bits, a unicast a.b.c.d 00:02:a:b:c:d.

  -o, --output FILE     the stream (default -, standard output)
  --pid N               the frames' PID, 0 to 8190 (default 270)
  --isi N               a multistream's input stream 0 to 255 (default: a single stream)
  --acm                 adaptive coding in the header (default constant)
  --label 6|3|broadcast|reuse
                        the label: the 6-byte address (default), its last 3 bytes, none,
                        or the 6-byte one with a re-use where the frame's label before is
                        the same
  --data-field N        bytes of a frame's data field, 32 to 7264 (default 7264); a PDU that
                        does not fit goes on in fragments in the frames after
  --bad-crc8 N          frame N (from 0) with a wrong header CRC-8 (repeatable)
  --bad-crc32 N         fragmented PDU N (from 0) with a wrong CRC-32 (repeatable)
  --udp-pcap FILE       the frames also as a capture of UDP datagrams to port 30000 (Ethernet),
                        each behind a 4-byte mode adaptation header B8 00 00 00
  -h, --help

Exit status: 0 done, 1 a failure while running, 2 a bad command line.
)";

using bytes = std::vector<std::uint8_t>;

[[noreturn]] void usage_error(const std::string &why) {
    std::fprintf(stderr, "velk-gse: %s\n(velk-gse --help for the options)\n", why.c_str());
    std::exit(2);
}

[[noreturn]] void die(const std::string &why) {
    std::fprintf(stderr, "velk-gse: %s\n", why.c_str());
    std::exit(1);
}

// from_chars takes no leading space or plus sign and reports overflow in ec; the check on end
// turns down trailing text, so both "12x" and an empty value end in usage_error(), which does not
// return.
long number(std::string_view s, long lo, long hi, const char *what) {
    long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi)
        usage_error(std::string(what) + ": '" + std::string(s) + "' is not a number from " +
                    std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

// Polynomial 0xD5, top bit first, starting from zero. A single byte 0x01 is shifted up to 0x80 in
// seven steps and gives 0xD5 on the eighth.
std::uint8_t crc8(const std::uint8_t *p, std::size_t n) {
    std::uint8_t c = 0;
    for (std::size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++)
            c = static_cast<std::uint8_t>(c & 0x80 ? (c << 1) ^ 0xD5 : c << 1);
    }
    return c;
}

// High byte first whatever the host's order; bits above the low 16 are dropped.
void put16(bytes &b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

enum class Label { six, three, broadcast, reuse };

// The defaults are also written out in usage_text, so change both together. An isi of -1 means a
// single stream, which no --isi value can produce.
struct Options {
    std::string pcap, output = "-", udp_pcap;
    unsigned pid = 270;
    int isi = -1;
    bool acm = false;
    Label label = Label::six;
    std::size_t data_field = 7264;
    std::vector<long> bad_crc8, bad_crc32;
};

// A number listed twice still gives one hit, so the caller's bit flip is not undone by a second
// one.
bool has(const std::vector<long> &v, long n) {
    for (long x : v)
        if (x == n) return true;
    return false;
}

// The destination is bytes 16 to 19 of the IPv4 header, so d must hold at least 20 bytes. A
// group's second byte loses its top bit: 129 becomes 1, and the two groups share one address.
mpe::Mac address_of(const bytes &d) {
    const std::uint8_t *a = d.data() + 16;
    if ((a[0] & 0xF0) == 0xE0)
        return {0x01, 0x00, 0x5E, static_cast<std::uint8_t>(a[1] & 0x7F), a[2], a[3]};
    return {0x00, 0x02, a[0], a[1], a[2], a[3]};
}

// Frames: GSE packets laid into data fields, each field closed with padding.
class Framer {
  public:
    explicit Framer(const Options &o) : o_(o) {}

    // A whole packet or a last fragment leaves the frame open for the next PDU, unless add() finds
    // it nearly full.
    void pdu(const bytes &d) {
        mpe::Mac mac = address_of(d);
        unsigned lt = 0;
        bytes label(mac.begin(), mac.end());
        if (o_.label == Label::three) {
            lt = 1;
            label.assign(mac.begin() + 3, mac.end());
        } else if (o_.label == Label::broadcast) {
            lt = 2;
            label.clear();
        }
        // Call it once per PDU, just before the packet is built, since it also records the label
        // that a later re-use refers to.
        auto labelled = [&] { // at a PDU's start, in the frame as it is now
            if (o_.label == Label::reuse && have_label_ && last_ == mac)
                return std::pair{3u, bytes{}};
            if (o_.label == Label::six || o_.label == Label::reuse) {
                have_label_ = true;
                last_ = mac;
            }
            return std::pair{lt, label};
        };
        // Whole, if it fits the frame as it is.
        std::size_t whole = 2 + 2 + label.size() + d.size();
        // The size counts the full label even where a re-use will leave it out, because labelled()
        // has not been asked yet.
        if (whole <= room()) {
            auto [t, l] = labelled();
            bytes b;
            // 0xC000 sets the start and end bits together. The length leaves out these two bytes
            // themselves: 100 bytes behind a 6-byte label give 2 + 6 + 100 = 108.
            put16(b, 0xC000 | t << 12 | static_cast<unsigned>(2 + l.size() + d.size()));
            put16(b, 0x0800);
            b.insert(b.end(), l.begin(), l.end());
            b.insert(b.end(), d.begin(), d.end());
            add(b);
            return;
        }
        // In fragments: the first with as much as fits, the others after.
        if (room() < 2 + 5 + label.size() + 1) close();
        // This must follow the close() above, which forgets the last label; asked earlier, it
        // could choose a re-use of a label that sits in the frame before.
        auto [t, l] = labelled();
        bytes all; // what the CRC-32 covers after the total length
        put16(all, 0x0800);
        all.insert(all.end(), l.begin(), l.end());
        all.insert(all.end(), d.begin(), d.end());
        bytes crcd;
        // The total length goes into the CRC ahead of the protocol type, label and datagram,
        // though only the first fragment carries it.
        put16(crcd, static_cast<unsigned>(all.size()));
        crcd.insert(crcd.end(), all.begin(), all.end());
        std::uint32_t crc = mpe::crc32_mpeg(crcd.data(), crcd.size());
        // Only fragmented PDUs are counted, so --bad-crc32 0 means the first one that was split,
        // not the first of the capture.
        if (has(o_.bad_crc32, fragmented_)) crc ^= 0x01;
        fragmented_++;
        // Wraps to 0 after 255. Fragments of two PDUs are never interleaved, as this call writes
        // all of one before it returns.
        std::uint8_t id = next_id_++;
        std::size_t at = 0;
        bool first = true;
        // With a 32-byte field, a 40-byte datagram and a 6-byte label, all holds 48 bytes: the
        // first fragment takes 32 - 5 = 27, and the last takes the other 21 in 3 + 21 + 4 = 28
        // bytes.
        while (true) {
            std::size_t left = all.size() - at;
            std::size_t head = first ? 2 + 1 + 2 : 2 + 1;
            if (!first && head + left + 4 <= room()) { // the last
                bytes b;
                put16(b, 0x4000 | 3u << 12 | static_cast<unsigned>(1 + left + 4));
                b.push_back(id);
                b.insert(b.end(), all.begin() + static_cast<long>(at), all.end());
                for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(crc >> s));
                add(b);
                return;
            }
            // The subtraction cannot wrap: the first fragment has had its room checked above, and
            // each later one starts in an empty field of at least 32 bytes.
            std::size_t take = std::min(left, room() - head);
            // Reached when the rest fits but its CRC does not. In a 32-byte field, 26 bytes left
            // would need 3 + 26 + 4 = 33, so 25 go now and one goes with the CRC.
            if (!first && take == left) take--; // the last one carries at least a byte
            bytes b;
            unsigned flags = first ? 0x8000 | t << 12 : 3u << 12;
            put16(b, flags | static_cast<unsigned>(head - 2 + take));
            b.push_back(id);
            if (first) put16(b, static_cast<unsigned>(all.size()));
            b.insert(b.end(), all.begin() + static_cast<long>(at),
                     all.begin() + static_cast<long>(at + take));
            at += take;
            first = false;
            add(b);
            // Does nothing if add() has already closed the frame, as the field is then empty.
            close();
        }
    }

    // The frame under way, if it holds anything.
    void close() {
        if (field_.empty()) return;
        bytes f = {static_cast<std::uint8_t>(0x40 | (o_.isi < 0 ? 0x20 : 0) | (o_.acm ? 0 : 0x10)),
                   static_cast<std::uint8_t>(o_.isi < 0 ? 0 : o_.isi)};
        put16(f, 0);
        // The length is in bits and covers the full field, padding included; the largest, 7264
        // bytes, gives 58112 and still fits 16 bits.
        put16(f, static_cast<unsigned>(o_.data_field * 8));
        f.push_back(0);
        put16(f, 0);
        f.push_back(crc8(f.data(), 9));
        // The frame is not in the list yet, so the list's size is its own number, from 0. The flip
        // comes after the CRC is computed, so only the check byte is wrong.
        if (has(o_.bad_crc8, static_cast<long>(frames.size()))) f[9] ^= 0x01;
        field_.resize(o_.data_field, 0); // padding: a zero header ends the field
        f.insert(f.end(), field_.begin(), field_.end());
        frames.push_back(std::move(f));
        field_.clear();
        // A re-use holds only within one frame, so the next frame's first PDU must carry its label
        // in full.
        have_label_ = false;
    }

    std::vector<bytes> frames;

  private:
    // Unsigned, so field_ must never outgrow the data field; pdu() checks the room before each
    // add().
    std::size_t room() const { return o_.data_field - field_.size(); }
    void add(const bytes &b) {
        field_.insert(field_.end(), b.begin(), b.end());
        // A first fragment needs 8 bytes besides its label, and a last one with a single byte of
        // data needs 8, so a smaller rest is left as padding.
        if (room() < 8) close();
    }

    const Options &o_;
    bytes field_;
    bool have_label_ = false;
    mpe::Mac last_{};
    std::uint8_t next_id_ = 0;
    long fragmented_ = 0;
};

// A frame as the driver puts it in the stream: one section a packet.
void packets(const bytes &f, unsigned pid, std::uint8_t &cc, std::FILE *out) {
    std::size_t at = 0;
    for (unsigned k = 0; at < f.size(); k++) {
        std::uint8_t p[188];
        std::memset(p, 0xFF, sizeof p);
        // 188 bytes less 9 of packet and section header leave 179. A full 7274-byte frame takes 41
        // packets, the last with 114 bytes and the 0xFF fill behind them.
        std::size_t take = std::min<std::size_t>(179, f.size() - at);
        p[0] = 0x47;
        p[1] = static_cast<std::uint8_t>(0x40 | pid >> 8);
        p[2] = static_cast<std::uint8_t>(pid);
        p[3] = static_cast<std::uint8_t>(0x10 | (cc++ & 0x0F));
        p[4] = 0;
        p[5] = 0x80;
        p[6] = 0;
        // The section length counts the marker byte at p[8] as well as the data, so a full packet
        // has 180.
        p[7] = static_cast<std::uint8_t>(take + 1);
        // The counter reaches 40 at most, for the largest data field, so it never collides with
        // the 0xB8 that marks a frame's start.
        p[8] = k ? static_cast<std::uint8_t>(k) : 0xB8;
        std::memcpy(p + 9, f.data() + at, take);
        at += take;
        if (std::fwrite(p, 1, sizeof p, out) != sizeof p) die("writing the stream failed");
    }
}

void udp_capture(const std::vector<bytes> &frames, const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) die(path + ": " + std::strerror(errno));
    // Written in the host's byte order; a reader tells which it was from the magic number below.
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(1); // Ethernet
    std::uint32_t t = 0;
    for (const bytes &fr : frames) {
        bytes p = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
        bytes payload = {0xB8, 0, 0, 0}; // the mode adaptation header
        payload.insert(payload.end(), fr.begin(), fr.end());
        bytes d = mpe::ipv4_udp(0xC6336401, 30000, 0xC6336402, 30000, payload.data(),
                                payload.size(), static_cast<std::uint16_t>(t));
        p.insert(p.end(), d.begin(), d.end());
        // The frame's index serves as its time in seconds, with zero microseconds, so frames lie
        // one second apart and in order.
        u32(t++);
        u32(0);
        u32(static_cast<std::uint32_t>(p.size()));
        u32(static_cast<std::uint32_t>(p.size()));
        std::fwrite(p.data(), 1, p.size(), f);
    }
    // Closing flushes what is still buffered, so a full disk may show up only here.
    if (std::fclose(f) != 0) die(path + ": " + std::strerror(errno));
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        // Moves i on to the value, so the loop does not then read it as an option.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) usage_error(std::string(a) + " needs a value");
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (a == "--pcap") {
            o.pcap = value();
        } else if (a == "-o" || a == "--output") {
            o.output = value();
        } else if (a == "--udp-pcap") {
            o.udp_pcap = value();
        } else if (a == "--pid") {
            o.pid = static_cast<unsigned>(number(value(), 0, 8190, "--pid"));
        } else if (a == "--isi") {
            o.isi = static_cast<int>(number(value(), 0, 255, "--isi"));
        } else if (a == "--acm") {
            o.acm = true;
        } else if (a == "--data-field") {
            o.data_field = static_cast<std::size_t>(number(value(), 32, 7264, "--data-field"));
        } else if (a == "--bad-crc8") {
            o.bad_crc8.push_back(number(value(), 0, 1L << 30, "--bad-crc8"));
        } else if (a == "--bad-crc32") {
            o.bad_crc32.push_back(number(value(), 0, 1L << 30, "--bad-crc32"));
        } else if (a == "--label") {
            std::string_view v = value();
            if (v == "6")
                o.label = Label::six;
            else if (v == "3")
                o.label = Label::three;
            else if (v == "broadcast")
                o.label = Label::broadcast;
            else if (v == "reuse")
                o.label = Label::reuse;
            else
                usage_error("--label: '" + std::string(v) + "' is not 6, 3, broadcast or reuse");
        } else {
            usage_error("unknown option '" + std::string(a) + "'");
        }
    }
    if (o.pcap.empty()) usage_error("--pcap FILE is needed");
    mpe::PcapReader reader;
    std::string error;
    if (!reader.open(o.pcap, error)) die(error);
    Framer framer(o);
    bytes d;
    double when;
    while (reader.next(d, when, error)) framer.pdu(d);
    // next() returns false both at the end and on a failure; only the error text tells them apart.
    // Dying here leaves the output file untouched.
    if (!error.empty()) die(error);
    framer.close();
    std::FILE *out = o.output == "-" ? stdout : std::fopen(o.output.c_str(), "wb");
    if (!out) die(o.output + ": " + std::strerror(errno));
    std::uint8_t cc = 0;
    for (const bytes &f : framer.frames) packets(f, o.pid, cc, out);
    // Standard output is flushed but not closed; a file is closed as well, and either step can
    // reveal a late write error.
    if (std::fflush(out) != 0 || (out != stdout && std::fclose(out) != 0))
        die(o.output + ": " + std::strerror(errno));
    if (!o.udp_pcap.empty()) udp_capture(framer.frames, o.udp_pcap);
    // Goes to standard error because standard output may be carrying the stream.
    std::fprintf(stderr, "velk-gse: %zu frames\n", framer.frames.size());
    return 0;
}
