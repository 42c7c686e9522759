// SPDX-License-Identifier: ISC
// Building a transport stream of DVB datagram sections from IPv4 datagrams: the sections,
// the packets that carry them, and where each datagram goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mpe {

using Mac = std::array<std::uint8_t, 6>;

constexpr std::size_t packet_size = 188;
constexpr std::uint16_t null_pid = 0x1FFF;
constexpr std::size_t section_header = 12;
constexpr std::size_t section_crc = 4;
constexpr std::size_t section_size_min = section_header + 1 + section_crc;
constexpr std::size_t section_size_max = 4096;

std::uint32_t crc32_mpeg(const std::uint8_t *data, std::size_t size);

struct SectionOptions {
    std::size_t section_size = section_size_max; // the largest section, CRC_32 included
    bool llc_snap = false;                       // an LLC/SNAP header with the EtherType
};

// The datagram sections for one datagram: one section, or several numbered 0 to last when
// it does not fit in one. Empty if it would need more than 256.
std::vector<std::vector<std::uint8_t>> datagram_sections(const std::uint8_t *datagram,
                                                         std::size_t size, const Mac &mac,
                                                         const SectionOptions &opt);

// Lays sections into transport packets, keeping a continuity counter per PID.
class Muxer {
  public:
    using Out = std::function<void(const std::uint8_t *packet)>;
    explicit Muxer(Out out) : out_(std::move(out)) {}

    // pack: the section may start in the packet that ends the previous section on the same
    // PID; otherwise every section starts a packet of its own.
    void section(std::uint16_t pid, const std::vector<std::uint8_t> &sec, bool pack);
    void null_packets(std::uint64_t count);
    // Ends a partly filled packet with stuffing and sends it.
    void flush();
    std::uint64_t packets() const { return packets_; }

  private:
    void begin(std::uint16_t pid, bool pusi);
    void emit();

    Out out_;
    std::array<std::uint8_t, 8192> cc_{};
    std::array<std::uint8_t, packet_size> pkt_{};
    std::size_t used_ = 0; // 0: no packet under way
    std::uint16_t pid_ = 0;
    std::uint64_t packets_ = 0;
};

struct Route {
    std::uint32_t net = 0; // host byte order
    std::uint32_t mask = 0;
    std::optional<std::uint16_t> pid;
    std::optional<Mac> mac;
};

struct Destination {
    std::uint16_t pid;
    Mac mac;
};

// PID and hardware address for a datagram to addr: the first route that matches fills in
// what it names; the rest is what velk would ask the card for. A group maps to 01:00:5E and
// its low 23 bits, a unicast address to 00:02 and the address (a host's own filter_0
// address); the PID is the low 13 bits of the group's low 23 bits or of the address.
Destination destination_for(std::uint32_t addr, const std::vector<Route> &routes);

std::optional<Mac> parse_mac(std::string_view s);
std::optional<std::uint32_t> parse_ipv4(std::string_view s);
// ADDR[/LEN],pid=N[,mac=MAC] in any order after the address.
std::optional<Route> parse_route(std::string_view s);

// An IPv4 datagram carrying one UDP datagram, checksums filled in.
std::vector<std::uint8_t> ipv4_udp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
                                   std::uint16_t dport, const std::uint8_t *payload,
                                   std::size_t size, std::uint16_t id);

} // namespace mpe
