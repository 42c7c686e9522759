// SPDX-License-Identifier: ISC
#include "encap.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace mpe {

namespace {

// Turns datagrams into DVB datagram sections and sections into 188-byte transport packets.
// destination_for picks the PID and hardware address, datagram_sections splits the bytes and
// closes each section with a CRC, and Muxer::section copies sections through one packet buffer
// that emit hands to the output callback. The Muxer keeps the packet under way and the continuity
// counters between calls, so sections must come in stream order, and a packing caller must flush
// after the last one. The parsers return nullopt unless the whole text matches.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        // Long division by the polynomial, top bit first: for i = 1 the set bit reaches bit 31
        // after seven shifts and the eighth leaves 0x04C11DB7, which is t[1].
        for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}

constexpr auto crc_table = make_crc_table();

template <typename T>
std::optional<T> parse_uint(std::string_view s, T max) {
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max)
        return std::nullopt;
    return v;
}

// Ones' complement sum of big-endian 16-bit words, not yet inverted; an odd last byte counts as
// the high half of a word. Carries fold back until none is left: 0x1FFFF gives 0x10000, then 1.
// sum may carry in an earlier block's result, provided that block had an even length.
std::uint16_t ones_sum(const std::uint8_t *p, std::size_t n, std::uint32_t sum = 0) {
    for (; n >= 2; p += 2, n -= 2) sum += std::uint32_t{p[0]} << 8 | p[1];
    if (n) sum += std::uint32_t{p[0]} << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

void put16(std::uint8_t *p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t *p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

bool is_group(std::uint32_t addr) {
    return addr >> 28 == 0xE;
}

} // namespace

std::uint32_t crc32_mpeg(const std::uint8_t *p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (; n > 0; ++p, --n) c = (c << 8) ^ crc_table[(c >> 24) ^ *p];
    return c;
}

std::vector<std::vector<std::uint8_t>> datagram_sections(const std::uint8_t *datagram,
                                                         std::size_t size, const Mac &mac,
                                                         const SectionOptions &opt) {
    std::vector<std::uint8_t> body;
    body.reserve(8 + size);
    if (opt.llc_snap) {
        unsigned type = size > 0 && datagram[0] >> 4 == 6 ? 0x86DD : 0x0800;
        const std::uint8_t snap[8] = {0xAA,
                                      0xAA,
                                      0x03,
                                      0x00,
                                      0x00,
                                      0x00,
                                      static_cast<std::uint8_t>(type >> 8),
                                      static_cast<std::uint8_t>(type)};
        body.insert(body.end(), snap, snap + 8);
    }
    body.insert(body.end(), datagram, datagram + size);

    // Payload bytes per section. section_size must exceed the 16 bytes of header and CRC, or this
    // is zero or wraps around; parse in main.cpp accepts nothing below 17.
    std::size_t per = opt.section_size - section_header - section_crc;
    // Rounded up, and at least one so that an empty body still yields a section. With section_size
    // 1016, per is 1000 and a 1500-byte body gives two sections, of 1016 and 516 bytes.
    std::size_t count = std::max<std::size_t>(1, (body.size() + per - 1) / per);
    std::vector<std::vector<std::uint8_t>> out;
    if (count > 256) return out;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t off = i * per;
        std::size_t n = std::min(per, body.size() - std::min(off, body.size()));
        std::vector<std::uint8_t> s(section_header + n + section_crc);
        // The length field counts only what follows it, and it ends at byte 2, so a full 4096-byte
        // section stores 4093 (0xFFD), which fits 12 bits.
        std::size_t length = s.size() - 3;
        s[0] = 0x3E;
        // section_syntax_indicator 1, private_indicator its complement, reserved ones
        s[1] = static_cast<std::uint8_t>(0xB0 | length >> 8);
        s[2] = static_cast<std::uint8_t>(length);
        s[3] = mac[5];
        s[4] = mac[4];
        // reserved ones, no scrambling, LLC_SNAP_flag, current_next_indicator 1
        s[5] = static_cast<std::uint8_t>(0xC1 | (opt.llc_snap ? 0x02 : 0));
        s[6] = static_cast<std::uint8_t>(i);
        s[7] = static_cast<std::uint8_t>(count - 1);
        s[8] = mac[3];
        s[9] = mac[2];
        s[10] = mac[1];
        s[11] = mac[0];
        if (n) std::memcpy(s.data() + section_header, body.data() + off, n);
        put32(s.data() + s.size() - 4, crc32_mpeg(s.data(), s.size() - 4));
        out.push_back(std::move(s));
    }
    return out;
}

// Overwrites pkt_, so the packet before must already have been emitted. The counter advances with
// each packet on its PID and wraps from 15 to 0; pid must be below 8192 to index cc_.
void Muxer::begin(std::uint16_t pid, bool pusi) {
    pkt_[0] = 0x47;
    pkt_[1] = static_cast<std::uint8_t>((pusi ? 0x40 : 0) | pid >> 8);
    pkt_[2] = static_cast<std::uint8_t>(pid);
    pkt_[3] = static_cast<std::uint8_t>(0x10 | cc_[pid]); // payload only
    cc_[pid] = static_cast<std::uint8_t>((cc_[pid] + 1) & 0xF);
    pid_ = pid;
    used_ = 4;
    if (pusi) pkt_[used_++] = 0; // pointer_field: the section starts right here
}

void Muxer::emit() {
    std::fill(pkt_.begin() + static_cast<std::ptrdiff_t>(used_), pkt_.end(), 0xFF);
    out_(pkt_.data());
    ++packets_;
    used_ = 0;
}

void Muxer::flush() {
    if (used_) emit();
}

void Muxer::section(std::uint16_t pid, const std::vector<std::uint8_t> &sec, bool pack) {
    if (used_ && (!pack || pid_ != pid)) flush();
    if (used_) {
        // The packet holds the end of the previous section. A section that starts in it
        // needs the pointer_field, which goes in front of that end.
        bool pusi = pkt_[1] & 0x40;
        std::size_t room = packet_size - used_;
        // The new section needs one byte of room, and one more for the pointer_field if the packet
        // has none yet; with less, the packet ends in stuffing.
        if (room < (pusi ? 1u : 2u)) {
            flush();
        } else if (!pusi) {
            // With used_ at 50, the 46 tail bytes move up by one, the pointer becomes 46 and used_
            // 51, so the pointer skips the tail and lands on the new section. A packet that
            // already has the flag keeps its pointer, which gives the first section start in it.
            std::memmove(pkt_.data() + 5, pkt_.data() + 4, used_ - 4);
            pkt_[4] = static_cast<std::uint8_t>(used_ - 4);
            pkt_[1] |= 0x40;
            ++used_;
        }
    }
    if (!used_) begin(pid, true);
    std::size_t off = 0;
    while (off < sec.size()) {
        if (used_ == packet_size) {
            emit();
            begin(pid, false);
        }
        std::size_t take = std::min(packet_size - used_, sec.size() - off);
        std::memcpy(pkt_.data() + used_, sec.data() + off, take);
        used_ += take;
        off += take;
    }
    // A full packet goes out even with pack, so used_ is below packet_size between calls.
    if (!pack || used_ == packet_size) flush();
}

// The packet under way goes out first, which keeps the order but also means that no later section
// can be packed into it.
void Muxer::null_packets(std::uint64_t count) {
    flush();
    std::array<std::uint8_t, packet_size> p;
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    for (std::uint64_t i = 0; i < count; ++i) {
        out_(p.data());
        ++packets_;
    }
}

Destination destination_for(std::uint32_t addr, const std::vector<Route> &routes) {
    std::uint32_t key = is_group(addr) ? addr & 0x7FFFFF : addr;
    Destination d{static_cast<std::uint16_t>(key & 0x1FFF), {}};
    if (is_group(addr))
        d.mac = {0x01,
                 0x00,
                 0x5E,
                 static_cast<std::uint8_t>(key >> 16),
                 static_cast<std::uint8_t>(key >> 8),
                 static_cast<std::uint8_t>(key)};
    else
        d.mac = {0x00,
                 0x02,
                 static_cast<std::uint8_t>(addr >> 24),
                 static_cast<std::uint8_t>(addr >> 16),
                 static_cast<std::uint8_t>(addr >> 8),
                 static_cast<std::uint8_t>(addr)};
    // The first match ends the search even if it names only a PID or only an address; the other
    // keeps its default.
    for (const Route &r : routes) {
        if ((addr & r.mask) != r.net) continue;
        if (r.pid) d.pid = *r.pid;
        if (r.mac) d.mac = *r.mac;
        break;
    }
    return d;
}

std::optional<Mac> parse_mac(std::string_view s) {
    Mac m;
    if (s.size() != 17) return std::nullopt;
    for (int i = 0; i < 6; ++i) {
        if (i && s[i * 3 - 1] != ':') return std::nullopt;
        auto v = s.substr(static_cast<std::size_t>(i) * 3, 2);
        std::uint8_t b = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + 2, b, 16);
        if (ec != std::errc() || end != v.data() + 2) return std::nullopt;
        m[static_cast<std::size_t>(i)] = b;
    }
    return m;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    std::uint32_t a = 0;
    for (int i = 0; i < 4; ++i) {
        // The last part takes all that is left, so a fifth number leaves a dot in it and
        // parse_uint refuses it.
        std::size_t dot = i < 3 ? s.find('.') : s.size();
        if (dot == std::string_view::npos) return std::nullopt;
        auto part = s.substr(0, dot);
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        auto v = parse_uint<unsigned>(part, 255);
        if (!v) return std::nullopt;
        a = a << 8 | *v;
        s = i < 3 ? s.substr(dot + 1) : std::string_view{};
    }
    return a;
}

std::optional<Route> parse_route(std::string_view s) {
    Route r;
    std::size_t comma = s.find(',');
    std::string_view addr = s.substr(0, comma);
    std::size_t slash = addr.find('/');
    unsigned bits = 32;
    if (slash != std::string_view::npos) {
        auto b = parse_uint<unsigned>(addr.substr(slash + 1), 32);
        if (!b) return std::nullopt;
        bits = *b;
        addr = addr.substr(0, slash);
    }
    auto a = parse_ipv4(addr);
    if (!a) return std::nullopt;
    r.mask = bits ? ~std::uint32_t{0} << (32 - bits) : 0;
    r.net = *a & r.mask;
    while (comma != std::string_view::npos) {
        s = s.substr(comma + 1);
        comma = s.find(',');
        std::string_view kv = s.substr(0, comma);
        // A key given twice fails the test for an unset field and falls to the last branch, like
        // an unknown key.
        if (kv.starts_with("pid=") && !r.pid) {
            auto pid = parse_uint<unsigned>(kv.substr(4), 8190); // 8191 is the null packet's
            if (!pid) return std::nullopt;
            r.pid = static_cast<std::uint16_t>(*pid);
        } else if (kv.starts_with("mac=") && !r.mac) {
            r.mac = parse_mac(kv.substr(4));
            if (!r.mac) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!r.pid && !r.mac) return std::nullopt;
    return r;
}

std::vector<std::uint8_t> ipv4_udp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
                                   std::uint16_t dport, const std::uint8_t *payload,
                                   std::size_t size, std::uint16_t id) {
    // Zero-filled, so each checksum field counts as 0 while its sum is taken. size must not exceed
    // 65507, or the total length would not fit 16 bits.
    std::vector<std::uint8_t> d(28 + size);
    std::uint8_t *ip = d.data();
    std::uint8_t *udp = ip + 20;
    ip[0] = 0x45;
    put16(ip + 2, static_cast<unsigned>(d.size()));
    put16(ip + 4, id);
    ip[8] = 64; // TTL
    ip[9] = 17; // UDP
    put32(ip + 12, src);
    put32(ip + 16, dst);
    put16(ip + 10, static_cast<std::uint16_t>(~ones_sum(ip, 20)));
    put16(udp, sport);
    put16(udp + 2, dport);
    put16(udp + 4, static_cast<unsigned>(8 + size));
    if (size) std::memcpy(udp + 8, payload, size);
    // Pseudo-header: addresses, protocol, UDP length.
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 17;
    put16(pseudo + 10, static_cast<unsigned>(8 + size));
    // The pseudo-header's sum seeds the one over the UDP header and payload; its 12 bytes are
    // whole words, so the alignment holds.
    std::uint16_t sum = static_cast<std::uint16_t>(~ones_sum(udp, 8 + size, ones_sum(pseudo, 12)));
    put16(udp + 6, sum ? sum : 0xFFFF); // 0 would mean "no checksum"
    return d;
}

} // namespace mpe
