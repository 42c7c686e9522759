// SPDX-License-Identifier: ISC
// The IPv4 datagrams of a capture file (pcap, not pcapng), with their capture times.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mpe {

class PcapReader {
  public:
    PcapReader() = default;
    ~PcapReader();
    PcapReader(const PcapReader &) = delete;
    PcapReader &operator=(const PcapReader &) = delete;

    // Ethernet (with or without one VLAN tag), raw IP and Linux cooked captures.
    bool open(const std::string &path, std::string &error);
    // The next IPv4 datagram; false at the end or on an error (then error is set).
    bool next(std::vector<std::uint8_t> &datagram, double &time, std::string &error);
    // Records that held no whole IPv4 datagram.
    std::uint64_t skipped() const { return skipped_; }

  private:
    bool read_u32(std::uint32_t &v);

    std::FILE *f_ = nullptr;
    bool swapped_ = false;
    bool nanoseconds_ = false;
    std::uint32_t linktype_ = 0;
    std::uint64_t skipped_ = 0;
    std::vector<std::uint8_t> record_;
};

} // namespace mpe
