// SPDX-License-Identifier: ISC
#include "pcap.hpp"

#include <cerrno>
#include <cstring>

namespace mpe {

namespace {

// Reads a pcap capture one record at a time and hands out the IPv4 datagrams found in it. open()
// takes byte order, time unit and link type from the 24-byte file header, and next() depends on
// all three, so open() must succeed first. next() strips the link header, and a record without a
// whole IPv4 datagram is counted in skipped_ and passed over.
constexpr std::uint32_t link_ethernet = 1;
constexpr std::uint32_t link_raw = 101;
constexpr std::uint32_t link_linux_sll = 113;
constexpr std::uint32_t link_ipv4 = 228;
constexpr std::uint32_t snap_max = 262144;

std::uint32_t bswap(std::uint32_t v) {
    return __builtin_bswap32(v);
}

unsigned be16(const std::uint8_t *p) {
    return unsigned{p[0]} << 8 | p[1];
}

} // namespace

PcapReader::~PcapReader() {
    if (f_) std::fclose(f_);
}

bool PcapReader::read_u32(std::uint32_t &v) {
    if (std::fread(&v, 4, 1, f_) != 1) return false;
    if (swapped_) v = bswap(v);
    return true;
}

bool PcapReader::open(const std::string &path, std::string &error) {
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::uint8_t h[24];
    if (std::fread(h, sizeof h, 1, f_) != 1) {
        error = path + ": too short for a capture file";
        return false;
    }
    std::uint32_t magic;
    std::memcpy(&magic, h, 4);
    // The magic is compared in host order: a direct match needs no swapping, a reversed one sets
    // swapped_ for read_u32().
    switch (magic) {
    case 0xA1B2C3D4: break;
    case 0xA1B23C4D: nanoseconds_ = true; break;
    case 0xD4C3B2A1: swapped_ = true; break;
    case 0x4D3CB2A1: swapped_ = nanoseconds_ = true; break;
    case 0x0A0D0D0A: error = path + ": a pcapng file; save it as pcap"; return false;
    default: error = path + ": not a pcap file"; return false;
    }
    std::memcpy(&linktype_, h + 20, 4);
    if (swapped_) linktype_ = bswap(linktype_);
    linktype_ &= 0x0FFFFFFF; // the top bits may carry FCS information
    if (linktype_ != link_ethernet && linktype_ != link_raw && linktype_ != link_linux_sll &&
        linktype_ != link_ipv4) {
        error = path + ": link type " + std::to_string(linktype_) +
                " not supported (Ethernet, raw IP, Linux cooked)";
        return false;
    }
    return true;
}

bool PcapReader::next(std::vector<std::uint8_t> &datagram, double &time, std::string &error) {
    for (;;) {
        std::uint32_t sec, frac, incl, orig;
        if (!read_u32(sec)) return false; // a clean end
        if (!read_u32(frac) || !read_u32(incl) || !read_u32(orig)) {
            error = "capture ends inside a record header";
            return false;
        }
        // Checked before the resize, so a corrupt length cannot make the buffer grow to gigabytes.
        if (incl > snap_max) {
            error = "record of " + std::to_string(incl) + " bytes: not a sane capture";
            return false;
        }
        record_.resize(incl);
        // fread() returns 0 for a zero-length item, so an empty record would otherwise look like a
        // truncated one.
        if (incl && std::fread(record_.data(), incl, 1, f_) != 1) {
            error = "capture ends inside a record";
            return false;
        }
        time = sec + frac * (nanoseconds_ ? 1e-9 : 1e-6);

        const std::uint8_t *p = record_.data();
        std::size_t n = incl;
        // Raw IP records carry no type field; this default lets them reach the version check
        // below.
        unsigned type = 0x0800;
        if (linktype_ == link_ethernet) {
            if (n < 14) {
                ++skipped_;
                continue;
            }
            type = be16(p + 12);
            p += 14;
            n -= 14;
            // p is already past the 14-byte header, so the real type sits 2 bytes into the tag,
            // and the datagram starts at frame offset 18.
            if (type == 0x8100 && n >= 4) {
                type = be16(p + 2);
                p += 4;
                n -= 4;
            }
        } else if (linktype_ == link_linux_sll) {
            if (n < 16) {
                ++skipped_;
                continue;
            }
            type = be16(p + 14);
            p += 16;
            n -= 16;
        }
        // The length test must come before p[0] is read. The version test drops IPv6 from raw
        // captures.
        if (type != 0x0800 || n < 20 || p[0] >> 4 != 4) {
            ++skipped_;
            continue;
        }
        // The IP total length decides the size, not n: a 28-byte datagram in a padded 60-byte
        // frame has n = 46, and the last 18 bytes are left out.
        std::size_t total = be16(p + 2);
        if (total < 20 || total > n) { // cut short by the capture's snap length
            ++skipped_;
            continue;
        }
        datagram.assign(p, p + total);
        return true;
    }
}

} // namespace mpe
