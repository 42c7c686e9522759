// SPDX-License-Identifier: ISC
// The model of the receiver card: front end, section filters, watchdog and the test hooks.
// Nothing here knows about FUSE, so the model stays a plain object the glue drives.
#pragma once

#include "demux.hpp"
#include "records.hpp"
#include "tsinput.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace simcard {

enum class Req { VGFRONTEND, VSFRONTEND, SETBFILTER, SHUTDOWN, WATCHDOG };
constexpr int req_count = 5;
constexpr int ioctl_req_count = 4; // the first four are ioctls
// As the state file and the control commands write them.
constexpr std::string_view req_names[req_count] = {"VGFRONTEND", "VSFRONTEND", "SETBFILTER",
                                                   "SHUTDOWN", "WATCHDOG"};

// The front end's status fields that the control file can pin to a value.
enum StatusField { FSYNC, SYNC, AFCVAL, AGC, NEST, VBER, status_field_count };

struct ControlWrite;

enum class EventKind { VGFRONTEND, VSFRONTEND, SETBFILTER, SHUTDOWN, DROP };

// Who is asking: the open file the request came through, and how.
struct Caller {
    std::uint64_t fh = 0;
    bool compat = false; // 32-bit process on a 64-bit kernel
    pid_t pid = 0;
};

struct IoctlReply {
    int err = 0;
    std::vector<std::uint8_t> out;
};

class Card {
  public:
    static constexpr std::size_t event_keep = 512;
    static constexpr std::size_t feed_keep = 256;

    explicit Card(unsigned max_filters);

    IoctlReply ioctl(const Caller &caller, std::uint32_t cmd, const void *in, std::size_t in_size,
                     std::size_t out_size);

    void video_open(std::uint64_t fh);
    // A closed open file takes its filters with it, as the driver does.
    void video_release(std::uint64_t fh);

    void watchdog_open(std::uint64_t fh);
    // Returns 0 or an errno.
    int watchdog_write(std::uint64_t fh, const char *data, std::size_t size);
    void watchdog_release(std::uint64_t fh);

    // A write to the control file: applies every line or none; returns 0 or an errno.
    int control(std::string_view text);

    std::string state() const;

    void set_tap(std::string name) { tap_name_ = std::move(name); }
    // The source of the transport stream, which the "ts" control command reopens.
    void set_player(Player *player) { player_ = player; }
    Demux &demux() { return demux_; }
    void tap_frame(std::size_t bytes) {
        ++tap_frames_;
        tap_bytes_ += bytes;
    }

  private:
    struct Fault {
        int err = 0;
        long remaining = 0; // < 0: until cleared
    };
    struct Running {
        std::uint16_t handle;
        std::uint64_t fh;
        Bfilter rec;
    };
    struct Event {
        std::uint64_t seq;
        EventKind kind;
        unsigned handle;
        unsigned pid;
        int err;
        double time;
        std::uint64_t fh;
        bool compat;
        pid_t caller;
    };
    int take_fault(Req r);
    void wait_delay(Req r) const;
    void record(EventKind kind, const Caller &caller, unsigned handle, unsigned pid, int err);
    bool tuned() const;
    bool locked() const { return tuned() && !lock_lost_; }
    Frontend reported() const;
    std::optional<std::uint16_t> allocate_handle();
    int fail(Req r, int err);
    void sync_filters();
    void apply(const ControlWrite &write);

    IoctlReply get_frontend(const Caller &caller);
    IoctlReply set_frontend(const Caller &caller, const void *in);
    IoctlReply start_filter(const Caller &caller, const void *in);
    IoctlReply stop_filter(const Caller &caller, const void *in);

    Frontend frontend_;
    std::vector<Running> filters_; // in start order
    unsigned max_filters_;
    bool first_handle_ = true;
    std::uint16_t next_handle_ = 0x8000;

    bool lock_lost_ = false;
    std::array<std::optional<std::uint32_t>, status_field_count> overrides_{};
    std::array<Fault, req_count> faults_{};
    std::array<unsigned, req_count> delay_ms_{};

    std::array<std::uint64_t, req_count> requests_{};
    std::array<std::uint64_t, req_count> failures_{};
    std::uint64_t other_requests_ = 0;
    std::uint64_t compat_requests_ = 0;

    std::set<std::uint64_t> video_files_;
    std::uint64_t video_opens_ = 0;

    std::map<std::uint64_t, int> watchdog_last_; // open file -> last byte written, -1 if none
    std::uint64_t watchdog_opens_ = 0;
    std::uint64_t watchdog_closes_ = 0;
    std::uint64_t feeds_ = 0;
    std::uint64_t feed_bytes_ = 0;
    bool last_close_magic_ = false;
    std::deque<double> feed_times_;

    std::deque<Event> events_;
    std::uint64_t event_seq_ = 0;

    Demux demux_;
    Player *player_ = nullptr;

    std::string tap_name_ = "-";
    std::uint64_t tap_frames_ = 0;
    std::uint64_t tap_bytes_ = 0;
};

// The card's own record after power-on: a valid tuning and recognisable filler everywhere
// the daemon has no business writing.
Frontend power_on_frontend();

} // namespace simcard
