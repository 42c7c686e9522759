// SPDX-License-Identifier: ISC
// The card's demultiplexer: transport stream packets in, Ethernet frames out.
//
// Sections are reassembled only on PIDs that have a running filter, every running filter is
// applied to each section, and the datagram sections that pass become frames for the card's
// network device. No I/O here: the glue feeds bytes and takes the frames.
#pragma once

#include "records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace simcard {

constexpr std::size_t ts_packet_size = 188;
constexpr std::uint16_t null_pid = 0x1FFF;
constexpr std::size_t section_max = 4096; // section_length is at most 4093
constexpr std::uint8_t table_datagram = 0x3E;

struct DemuxCounters {
    std::uint64_t packets = 0;     // every transport packet seen, on any PID
    std::uint64_t sync_errors = 0; // times the packet boundary was lost and searched for
    std::uint64_t tei = 0;         // packets flagged as errored, on filtered PIDs
    std::uint64_t cc_errors = 0;   // continuity gaps on filtered PIDs
    std::uint64_t sections = 0;    // complete sections on filtered PIDs
    std::uint64_t filtered = 0;    // sections no running filter passed
    std::uint64_t crc_errors = 0;
    std::uint64_t scrambled = 0; // sections or packets with scrambling bits set
    std::uint64_t other = 0;     // sections that passed a filter but are not datagram sections
    std::uint64_t malformed = 0; // broken sections, datagrams and lost fragments
    std::uint64_t frames = 0;    // frames handed to the network device
    std::uint64_t frame_bytes = 0;
    std::uint64_t tap_errors = 0; // frames the network device refused
};

// MPEG-2 CRC_32 (polynomial 0x04C11DB7, register preset to all ones, no reflection). Over a
// whole section, its own CRC_32 included, it is zero.
std::uint32_t crc32_mpeg(const std::uint8_t *data, std::size_t size);

class Demux {
  public:
    // Gets one Ethernet frame; returns false if it could not be delivered.
    using Sink = std::function<bool(const std::uint8_t *frame, std::size_t size)>;

    // Source address of the frames: the card's side of the link, locally administered.
    static constexpr std::array<std::uint8_t, 6> source_mac = {0x02, 0x00, 0x5C, 0xA4, 0xD0, 0x01};

    Demux();
    ~Demux();
    Demux(const Demux &) = delete;
    Demux &operator=(const Demux &) = delete;

    void set_sink(Sink sink) { sink_ = std::move(sink); }

    // The running filters, in any order. PIDs that keep a filter keep the section under way.
    void set_filters(const std::vector<Bfilter> &filters);

    // Any amount of stream: packets may be split across calls.
    void feed(const std::uint8_t *data, std::size_t size);

    // The stream starts over (a file looped): a partial packet and every section under way
    // are dropped, and the continuity counters start afresh without counting an error.
    void restart();

    const DemuxCounters &counters() const { return counters_; }
    std::string counters_line() const;

  private:
    struct Pid;

    void packet(const std::uint8_t *p);
    std::size_t consume(Pid &ps, const std::uint8_t *data, std::size_t size);
    void section(Pid &ps, const std::uint8_t *sec, std::size_t size);
    void datagram(Pid &ps, const std::uint8_t *sec, std::size_t size);
    void deliver(const std::uint8_t *mac, bool llc, const std::uint8_t *data, std::size_t size);

    Sink sink_;
    std::array<std::int16_t, 8192> pid_index_;
    std::vector<std::unique_ptr<Pid>> pids_;
    std::array<std::uint8_t, ts_packet_size> carry_{};
    std::size_t carry_size_ = 0;
    bool lost_sync_ = false;
    std::vector<std::uint8_t> frame_;
    DemuxCounters counters_;
};

} // namespace simcard
