// SPDX-License-Identifier: ISC
// Where the card's transport stream comes from: a file, a pipe or UDP on loopback, read at a
// chosen bit rate or as fast as the card can, in steps small enough that the FUSE side of
// the single-threaded loop never waits long.
#pragma once

#include "demux.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simcard {

struct TsSetting {
    std::string source;     // a path, "-" for standard input, or "udp:PORT"; empty: none
    std::uint64_t rate = 0; // bits per second; 0: as fast as it can
    bool loop = false;      // files only: start again at the end
};

// Bits per second: digits with an optional k, M or G (powers of 1000).
std::optional<std::uint64_t> parse_ts_rate(std::string_view s);

// What the card model asks of a stream source, so that the model itself does no I/O.
class Player {
  public:
    virtual ~Player() = default;
    // Opens what setting names, without playing it yet; 0 or an errno.
    virtual int prepare(const TsSetting &setting) = 0;
    // The prepared source replaces the current one.
    virtual void commit() = 0;
    virtual void discard() = 0;
    // The state file's "ts" line.
    virtual std::string status() const = 0;
};

class TsInput final : public Player {
  public:
    explicit TsInput(Demux &demux);
    ~TsInput() override;
    TsInput(const TsInput &) = delete;
    TsInput &operator=(const TsInput &) = delete;

    int prepare(const TsSetting &setting) override;
    void commit() override;
    void discard() override;
    std::string status() const override;

    // What the poll loop waits for: a descriptor to become readable (-1: none) and a time
    // (nanoseconds from now; -1: no deadline, 0: do not wait).
    void plan(std::int64_t now, int &fd, std::int64_t &timeout) const;
    // One bounded step of reading and demultiplexing.
    void service(std::int64_t now);

    bool playing() const { return state_ == State::playing; }

    static std::int64_t now_ns();

  private:
    enum class Kind { file, stream, udp };
    enum class State { off, playing, eof, error };
    struct Source {
        int fd = -1;
        Kind kind = Kind::file;
        TsSetting setting;
    };

    double credit(std::int64_t now) const;
    std::size_t batch() const;
    void read_file(std::size_t want);
    void read_stream(std::size_t want);
    void read_udp(std::int64_t now);
    void fail(int err);
    static void close_source(Source &s);

    Demux &demux_;
    Source current_, pending_;
    bool has_pending_ = false;
    State state_ = State::off;
    int errno_ = 0;
    std::int64_t start_ns_ = 0;
    double consumed_ = 0; // bytes counted against the rate since start_ns_
    std::uint64_t bytes_ = 0;
    std::uint64_t loops_ = 0;
    std::uint64_t since_rewind_ = 0;
    std::vector<std::uint8_t> buf_;
};

} // namespace simcard
