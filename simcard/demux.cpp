// SPDX-License-Identifier: ISC
// The demultiplexer: packets into sections, the running filters, datagram sections into frames.
#include "demux.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace simcard {

namespace {

// Eight tables, so the CRC takes eight bytes a step: at a gigabit every section that passes
// a filter is checked, and the byte-at-a-time loop would be most of the cost.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (std::uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr CrcTables crc_tables = make_crc_tables();

std::uint32_t load_be32(const std::uint8_t *p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Section byte 0, then bytes 3 to 17: the bytes filter words 0 to 15 compare, in word order.
constexpr std::size_t key_size = 16;

struct Compiled {
    std::uint64_t mask[2];
    std::uint64_t value[2]; // already masked
};

Compiled compile(const Bfilter &f) {
    std::uint8_t mask[key_size], value[key_size];
    for (std::size_t k = 0; k < key_size; ++k) {
        mask[k] = static_cast<std::uint8_t>(f.filt[k] & 0xFF);
        value[k] = static_cast<std::uint8_t>((f.filt[k] >> 8) & mask[k]);
    }
    Compiled c;
    std::memcpy(c.mask, mask, sizeof mask);
    std::memcpy(c.value, value, sizeof value);
    return c;
}

constexpr std::size_t datagram_max = 65535 + 8; // an IPv4 datagram and an LLC/SNAP header
constexpr std::uint8_t llc_snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

} // namespace

std::uint32_t crc32_mpeg(const std::uint8_t *p, std::size_t n) {
    const CrcTables &t = crc_tables;
    std::uint32_t c = 0xFFFFFFFFu;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint32_t x = c ^ load_be32(p);
        c = t[7][x >> 24] ^ t[6][(x >> 16) & 0xFF] ^ t[5][(x >> 8) & 0xFF] ^ t[4][x & 0xFF] ^
            t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; ++p, --n) c = (c << 8) ^ t[0][(c >> 24) ^ *p];
    return c;
}

struct Demux::Pid {
    std::uint16_t pid = 0;
    std::vector<Compiled> filters;
    int last_cc = -1; // -1: the next packet sets it
    bool in_section = false;
    std::size_t got = 0;
    std::size_t need = 0; // known once the three header bytes are in
    std::array<std::uint8_t, section_max> buf;

    // A datagram carried in several sections, numbered 0 to frag_last.
    enum class Frag { idle, active, broken } frag = Frag::idle;
    std::uint8_t frag_next = 0;
    std::uint8_t frag_last = 0;
    bool frag_llc = false;
    std::uint8_t frag_mac[6] = {};
    std::vector<std::uint8_t> frag_data;

    void abort() {
        in_section = false;
        got = need = 0;
    }
};

Demux::Demux() : frame_(14 + datagram_max) {
    pid_index_.fill(-1);
}

Demux::~Demux() = default;

void Demux::set_filters(const std::vector<Bfilter> &filters) {
    std::array<std::int16_t, 8192> index;
    index.fill(-1);
    std::vector<std::unique_ptr<Pid>> next;
    for (const Bfilter &f : filters) {
        // A PID past 13 bits matches no packet; null packets carry no sections.
        if (f.pid >= index.size() || f.pid == null_pid) continue;
        std::int16_t &i = index[f.pid];
        if (i < 0) {
            std::int16_t old = pid_index_[f.pid];
            std::unique_ptr<Pid> ps = old >= 0 ? std::move(pids_[old]) : std::make_unique<Pid>();
            ps->pid = f.pid;
            ps->filters.clear();
            i = static_cast<std::int16_t>(next.size());
            next.push_back(std::move(ps));
        }
        next[i]->filters.push_back(compile(f));
    }
    pid_index_ = index;
    pids_ = std::move(next);
}

void Demux::restart() {
    carry_size_ = 0;
    lost_sync_ = false;
    for (auto &ps : pids_) {
        ps->abort();
        ps->last_cc = -1;
        ps->frag = Pid::Frag::idle;
    }
}

void Demux::feed(const std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        if (carry_size_ > 0) {
            std::size_t take = std::min(ts_packet_size - carry_size_, n);
            std::memcpy(carry_.data() + carry_size_, p, take);
            carry_size_ += take;
            p += take;
            n -= take;
            if (carry_size_ < ts_packet_size) return;
            carry_size_ = 0;
            packet(carry_.data());
            continue;
        }
        // A boundary is a sync byte with another one a packet later (where the data reaches
        // that far), so a lone 0x47 inside garbage is not taken for one.
        bool candidate = *p == 0x47 && (n <= ts_packet_size || p[ts_packet_size] == 0x47);
        if (!candidate) {
            if (!lost_sync_) ++counters_.sync_errors;
            lost_sync_ = true;
            const void *q = n > 1 ? std::memchr(p + 1, 0x47, n - 1) : nullptr;
            if (!q) return;
            std::size_t skip = static_cast<std::size_t>(static_cast<const std::uint8_t *>(q) - p);
            p += skip;
            n -= skip;
            continue;
        }
        if (n < ts_packet_size) {
            std::memcpy(carry_.data(), p, n);
            carry_size_ = n;
            return;
        }
        lost_sync_ = false;
        packet(p);
        p += ts_packet_size;
        n -= ts_packet_size;
    }
}

void Demux::packet(const std::uint8_t *p) {
    ++counters_.packets;
    unsigned pid = (p[1] & 0x1Fu) << 8 | p[2];
    std::int16_t i = pid_index_[pid];
    if (i < 0) return;
    Pid &ps = *pids_[i];

    if (p[1] & 0x80) {
        // Its counter cannot be trusted either, so the next packet is not held against it.
        ++counters_.tei;
        ps.abort();
        ps.last_cc = -1;
        return;
    }
    unsigned afc = (p[3] >> 4) & 3;
    int cc = p[3] & 0xF;
    if (afc == 0) return; // reserved: the packet is discarded
    const std::uint8_t *pl = p + 4;
    std::size_t len = ts_packet_size - 4;
    bool discontinuity = false;
    if (afc & 2) {
        std::size_t alen = p[4];
        if (alen > (afc == 3 ? 182u : 183u)) {
            ++counters_.malformed;
            ps.abort();
            ps.last_cc = -1;
            return;
        }
        if (alen) discontinuity = p[5] & 0x80;
        pl += 1 + alen;
        len -= 1 + alen;
    }
    if (!(afc & 1)) return; // no payload: the counter does not move

    if (ps.last_cc >= 0 && !discontinuity) {
        if (cc == ps.last_cc) return; // the one repeat a multiplexer may send
        if (cc != ((ps.last_cc + 1) & 0xF)) {
            ++counters_.cc_errors;
            ps.abort();
        }
    }
    ps.last_cc = cc;
    if (p[3] & 0xC0) {
        ++counters_.scrambled;
        ps.abort();
        return;
    }

    if (!(p[1] & 0x40)) {
        if (ps.in_section) consume(ps, pl, len);
        return;
    }
    if (len == 0) {
        ++counters_.malformed;
        ps.abort();
        return;
    }
    std::size_t pointer = pl[0];
    ++pl;
    --len;
    if (pointer > len) {
        ++counters_.malformed;
        ps.abort();
        return;
    }
    if (ps.in_section) {
        consume(ps, pl, pointer);
        if (ps.in_section) {
            // The next section begins before this one is complete.
            ++counters_.malformed;
            ps.abort();
        }
    }
    pl += pointer;
    len -= pointer;
    while (len > 0 && pl[0] != 0xFF) { // 0xFF: stuffing to the end of the packet
        ps.in_section = true;
        ps.got = ps.need = 0;
        std::size_t used = consume(ps, pl, len);
        pl += used;
        len -= used;
        if (ps.in_section) break; // goes on in the next packet
    }
}

std::size_t Demux::consume(Pid &ps, const std::uint8_t *d, std::size_t n) {
    std::size_t used = 0;
    if (ps.got < 3) {
        // The header may itself be split across packets.
        used = std::min(3 - ps.got, n);
        std::memcpy(ps.buf.data() + ps.got, d, used);
        ps.got += used;
        if (ps.got < 3) return used;
        std::size_t length = (ps.buf[1] & 0x0Fu) << 8 | ps.buf[2];
        if (length > section_max - 3) {
            ++counters_.malformed;
            ps.abort();
            return n;
        }
        ps.need = 3 + length;
    }
    std::size_t take = std::min(ps.need - ps.got, n - used);
    std::memcpy(ps.buf.data() + ps.got, d + used, take);
    ps.got += take;
    used += take;
    if (ps.got == ps.need) {
        ps.in_section = false;
        section(ps, ps.buf.data(), ps.need);
    }
    return used;
}

void Demux::section(Pid &ps, const std::uint8_t *s, std::size_t n) {
    ++counters_.sections;
    std::uint8_t key[key_size] = {};
    std::uint8_t missing[key_size] = {}; // bytes past the end of a short section
    key[0] = s[0];
    for (std::size_t k = 1; k < key_size; ++k) {
        if (k + 2 < n)
            key[k] = s[k + 2];
        else
            missing[k] = 0xFF;
    }
    std::uint64_t kw[2], mw[2];
    std::memcpy(kw, key, sizeof key);
    std::memcpy(mw, missing, sizeof missing);
    bool pass = false;
    for (const Compiled &f : ps.filters) {
        if ((kw[0] & f.mask[0]) == f.value[0] && (kw[1] & f.mask[1]) == f.value[1] &&
            !(mw[0] & f.mask[0]) && !(mw[1] & f.mask[1])) {
            pass = true;
            break;
        }
    }
    if (!pass) {
        ++counters_.filtered;
        return;
    }
    if ((s[1] & 0x80) && crc32_mpeg(s, n) != 0) {
        ++counters_.crc_errors;
        return;
    }
    if (s[0] != table_datagram) {
        ++counters_.other;
        return;
    }
    datagram(ps, s, n);
}

void Demux::datagram(Pid &ps, const std::uint8_t *s, std::size_t n) {
    // Without section_syntax_indicator the section ends in a checksum, not a CRC_32; the
    // card does not take those.
    if (!(s[1] & 0x80) || n < 16) {
        ++counters_.malformed;
        return;
    }
    std::uint8_t flags = s[5];
    if (flags & 0x3C) { // payload_scrambling_control, address_scrambling_control
        ++counters_.scrambled;
        return;
    }
    bool llc = flags & 0x02;
    const std::uint8_t mac[6] = {s[11], s[10], s[9], s[8], s[4], s[3]};
    std::uint8_t number = s[6], last = s[7];
    const std::uint8_t *body = s + 12;
    std::size_t size = n - 16;

    // A datagram that lost a section is counted once, however many of its other sections
    // still come.
    auto lost = [&] {
        if (ps.frag != Pid::Frag::broken) ++counters_.malformed;
        ps.frag = Pid::Frag::broken;
    };
    if (number > last) return lost();
    if (last == 0) {
        if (ps.frag == Pid::Frag::active) ++counters_.malformed; // the rest never came
        ps.frag = Pid::Frag::idle;
        deliver(mac, llc, body, size);
        return;
    }
    if (number == 0) {
        if (ps.frag == Pid::Frag::active) ++counters_.malformed;
        ps.frag = Pid::Frag::active;
        ps.frag_last = last;
        ps.frag_llc = llc;
        std::memcpy(ps.frag_mac, mac, sizeof mac);
        ps.frag_data.assign(body, body + size);
    } else if (ps.frag != Pid::Frag::active || number != ps.frag_next || last != ps.frag_last ||
               llc != ps.frag_llc || std::memcmp(mac, ps.frag_mac, sizeof mac) != 0 ||
               ps.frag_data.size() + size > datagram_max) {
        lost();
        if (number == last) ps.frag = Pid::Frag::idle;
        return;
    } else {
        ps.frag_data.insert(ps.frag_data.end(), body, body + size);
    }
    if (number < last) {
        ps.frag_next = static_cast<std::uint8_t>(number + 1);
        return;
    }
    ps.frag = Pid::Frag::idle;
    deliver(ps.frag_mac, llc, ps.frag_data.data(), ps.frag_data.size());
}

void Demux::deliver(const std::uint8_t *mac, bool llc, const std::uint8_t *d, std::size_t n) {
    unsigned type;
    if (llc) {
        if (n < 8 || std::memcmp(d, llc_snap, sizeof llc_snap) != 0) {
            ++counters_.malformed;
            return;
        }
        type = unsigned{d[6]} << 8 | d[7];
        d += 8;
        n -= 8;
    } else if (n > 0 && d[0] >> 4 == 4) {
        type = 0x0800;
    } else if (n > 0 && d[0] >> 4 == 6) {
        type = 0x86DD;
    } else {
        ++counters_.malformed;
        return;
    }
    // The last section may end in stuffing: the datagram's own length says where it stops.
    if (type == 0x0800) {
        std::size_t total = n >= 20 ? (std::size_t{d[2]} << 8 | d[3]) : 0;
        if (n < 20 || d[0] >> 4 != 4 || total < 20 || total > n) {
            ++counters_.malformed;
            return;
        }
        n = total;
    } else if (type == 0x86DD) {
        std::size_t total = n >= 40 ? 40 + (std::size_t{d[4]} << 8 | d[5]) : 0;
        if (n < 40 || d[0] >> 4 != 6 || total > n) {
            ++counters_.malformed;
            return;
        }
        n = total;
    }
    if (n > datagram_max) {
        ++counters_.malformed;
        return;
    }
    std::uint8_t *f = frame_.data();
    std::memcpy(f, mac, 6);
    std::memcpy(f + 6, source_mac.data(), 6);
    f[12] = static_cast<std::uint8_t>(type >> 8);
    f[13] = static_cast<std::uint8_t>(type);
    std::memcpy(f + 14, d, n);
    if (!sink_ || sink_(f, 14 + n)) {
        ++counters_.frames;
        counters_.frame_bytes += 14 + n;
    } else {
        ++counters_.tap_errors;
    }
}

std::string Demux::counters_line() const {
    const DemuxCounters &c = counters_;
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "demux packets=%" PRIu64 " sync_errors=%" PRIu64 " tei=%" PRIu64 " cc_errors=%" PRIu64
        " sections=%" PRIu64 " filtered=%" PRIu64 " crc_errors=%" PRIu64 " scrambled=%" PRIu64
        " other=%" PRIu64 " malformed=%" PRIu64 " frames=%" PRIu64 " frame_bytes=%" PRIu64
        " tap_errors=%" PRIu64 "\n",
        c.packets, c.sync_errors, c.tei, c.cc_errors, c.sections, c.filtered, c.crc_errors,
        c.scrambled, c.other, c.malformed, c.frames, c.frame_bytes, c.tap_errors);
    return buf;
}

} // namespace simcard
