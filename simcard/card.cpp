// SPDX-License-Identifier: ISC
// The card model: what each request does to the card, and the state file that shows it.
#include "card.hpp"

#include "control.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace simcard {

namespace {

// Simulates a card with a frontend, a limited set of running filters and a watchdog, and prints
// its condition as text. ioctl() counts a known request, checks its sizes, waits out any set delay
// and passes it to a handler, which asks take_fault() for an injected error and logs an event.
// control() sets the faults, delays and overrides that later requests meet. Code that changes
// filters_ must call sync_filters() afterwards, because the demultiplexer works from its own list.
constexpr std::string_view event_name(EventKind k) {
    switch (k) {
    case EventKind::VGFRONTEND: return "VGFRONTEND";
    case EventKind::VSFRONTEND: return "VSFRONTEND";
    case EventKind::SETBFILTER: return "SETBFILTER";
    case EventKind::SHUTDOWN: return "SHUTDOWN";
    case EventKind::DROP: return "DROP";
    }
    return "?";
}

constexpr int idx(Req r) {
    return static_cast<int>(r);
}

// steady_clock is CLOCK_MONOTONIC, so tests can compare with their own monotonic clock.
double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Appends at most 255 characters per call and drops the rest silently, so long lines have to be
// built from several calls, as state() does for filters.
__attribute__((format(printf, 2, 3))) void appendf(std::string &out, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf() returns the length it wanted to write, which can exceed the buffer, hence the
    // clamp.
    if (n > 0) out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// Bytes come out in memory order, high digit first: 0xA1 0x07 gives "a107".
void append_hex(std::string &out, const void *data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    auto *p = static_cast<const std::uint8_t *>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xF];
    }
}

} // namespace

Frontend power_on_frontend() {
    Frontend f{};
    f.word0 = 0x00000007;
    f.power = 1;
    f.polarisation = 1;
    f.ttk = 0;
    f.diseqc = 0;
    // Gives 1,178,000 * 1000 = 1,178,000,000, which still fits in 32 unsigned bits.
    f.freq = (11'778'000u - 10'600'000u) * 1000u;
    f.afc = 1;
    f.symbolrate = 27'500'000;
    const std::uint8_t o32[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    std::memcpy(f.opaque32, o32, sizeof o32);
    f.word40 = 0x40414243;
    f.half44 = 0x4445;
    f.half46 = 0x4647;
    const std::uint8_t o48[4] = {0x48, 0x49, 0x4A, 0x4B};
    std::memcpy(f.opaque48, o48, sizeof o48);
    f.word52 = 0x52535455;
    f.freq2 = f.freq;
    const std::uint8_t o80[4] = {0x80, 0x81, 0x82, 0x83};
    std::memcpy(f.opaque80, o80, sizeof o80);
    return f;
}

Card::Card(unsigned max_filters) : frontend_(power_on_frontend()), max_filters_(max_filters) {}

// An err of 0 means no fault is set. A positive remaining counts down: with 2, two calls return
// the error and the third returns 0. A remaining of 0 is not counted, so that fault stays until
// control() replaces it.
int Card::take_fault(Req r) {
    Fault &f = faults_[idx(r)];
    if (f.err == 0) return 0;
    int err = f.err;
    if (f.remaining > 0 && --f.remaining == 0) f = Fault{};
    return err;
}

void Card::wait_delay(Req r) const {
    // One FUSE thread: the whole card stalls, which is what a slow firmware call looks like.
    if (unsigned ms = delay_ms_[idx(r)]) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Counts the failure and hands err back, so callers can do both inside a return statement.
int Card::fail(Req r, int err) {
    ++failures_[idx(r)];
    return err;
}

// The sequence number keeps rising when old events are dropped, so the first one still listed
// shows how far the log has moved on.
void Card::record(EventKind kind, const Caller &caller, unsigned handle, unsigned pid, int err) {
    events_.push_back(Event{++event_seq_, kind, handle, pid, err, monotonic_now(), caller.fh,
                            caller.compat, caller.pid});
    while (events_.size() > event_keep) events_.pop_front();
}

// Range ends are included, and power must be exactly 1, not merely nonzero.
bool Card::tuned() const {
    const Frontend &f = frontend_;
    return f.freq >= freq_min && f.freq <= freq_max && f.symbolrate >= symbolrate_min &&
           f.symbolrate <= symbolrate_max && f.power == 1;
}

// Works on a copy, so the computed status and the overrides never leak into frontend_, which keeps
// what was last set.
Frontend Card::reported() const {
    Frontend f = frontend_;
    if (locked()) {
        f.fsync = 1;
        f.sync = sync_locked;
        f.afcval = 0;
        f.agc = 0x0800;
        f.nest = 10;
        f.vber = 0;
    } else {
        f.fsync = 0;
        f.sync = 3;
        f.afcval = 0;
        f.agc = 0xF000;
        f.nest = 0;
        f.vber = 0x00FFFFFF;
    }
    // Overrides come last so that they win over both the locked and the unlocked values.
    if (overrides_[FSYNC]) f.fsync = *overrides_[FSYNC];
    if (overrides_[SYNC]) f.sync = *overrides_[SYNC];
    if (overrides_[AFCVAL]) f.afcval = *overrides_[AFCVAL];
    // Only the low 16 bits of the override survive: 0x12345 is reported as 0x2345.
    if (overrides_[AGC]) f.agc = static_cast<std::uint16_t>(*overrides_[AGC]);
    if (overrides_[NEST]) f.nest = static_cast<std::uint16_t>(*overrides_[NEST]);
    if (overrides_[VBER]) f.vber = *overrides_[VBER];
    return f;
}

// Handles are given out in rising order, and a freed one is not reused until the counter comes
// round to it again. Returns nothing when no handle it can reach is free.
std::optional<std::uint16_t> Card::allocate_handle() {
    // Wraps into the upper half, so after 0xFFFF the counter stays within 0x8000 to 0xFFFF and
    // does not return to 0.
    auto successor = [](std::uint16_t h) -> std::uint16_t {
        return h == 0xFFFF ? 0x8000 : static_cast<std::uint16_t>(h + 1);
    };
    auto in_use = [this](std::uint16_t h) {
        return std::any_of(filters_.begin(), filters_.end(),
                           [h](const Running &r) { return r.handle == h; });
    };
    if (first_handle_) {
        // Only ever the very first filter: nothing can be running yet.
        first_handle_ = false;
        return 0;
    }
    std::uint16_t h = next_handle_;
    // More steps than there are 16-bit values, so each reachable handle is tried before giving up.
    // If 0xFFFF is taken and 0x8000 is free, 0x8000 is returned and the next search starts at
    // 0x8001.
    for (unsigned tries = 0; tries <= 0x10000; ++tries, h = successor(h)) {
        if (in_use(h)) continue;
        next_handle_ = successor(h);
        return h;
    }
    return std::nullopt;
}

IoctlReply Card::ioctl(const Caller &caller, std::uint32_t cmd, const void *in, std::size_t in_size,
                       std::size_t out_size) {
    std::optional<Req> req;
    switch (cmd) {
    case VGFRONTEND: req = Req::VGFRONTEND; break;
    case VSFRONTEND: req = Req::VSFRONTEND; break;
    case SETBFILTER: req = Req::SETBFILTER; break;
    case SHUTDOWN: req = Req::SHUTDOWN; break;
    default: break;
    }
    if (!req) {
        // Unknown codes are counted only here; they add no failure and no event.
        ++other_requests_;
        return {ENOTTY, {}};
    }
    // Counted before the size check, so a request of the wrong size appears under both requests
    // and failures, though it logs no event.
    ++requests_[idx(*req)];
    if (caller.compat) ++compat_requests_;

    // The kernel sizes restricted ioctls from the code, so a mismatch means a broken transport.
    std::size_t want_in = (ioc::dir(cmd) & ioc::write) ? ioc::size(cmd) : 0;
    std::size_t want_out = (ioc::dir(cmd) & ioc::read) ? ioc::size(cmd) : 0;
    // Input must match exactly, while a larger output buffer is accepted. The handlers copy fixed
    // sizes from in without seeing in_size, so this has to stay ahead of the dispatch.
    if (in_size != want_in || out_size < want_out) return {fail(*req, EINVAL), {}};

    // Waiting before the handler runs makes a request with an injected fault slow as well.
    wait_delay(*req);
    switch (*req) {
    case Req::VGFRONTEND: return get_frontend(caller);
    case Req::VSFRONTEND: return set_frontend(caller, in);
    case Req::SETBFILTER: return start_filter(caller, in);
    case Req::SHUTDOWN: return stop_filter(caller, in);
    // Not reachable from the codes above; watchdog traffic arrives through watchdog_write().
    case Req::WATCHDOG: break;
    }
    return {ENOTTY, {}};
}

IoctlReply Card::get_frontend(const Caller &caller) {
    if (int err = take_fault(Req::VGFRONTEND)) {
        record(EventKind::VGFRONTEND, caller, 0, 0, err);
        return {fail(Req::VGFRONTEND, err), {}};
    }
    Frontend f = reported();
    IoctlReply reply;
    reply.out.resize(sizeof f);
    std::memcpy(reply.out.data(), &f, sizeof f);
    record(EventKind::VGFRONTEND, caller, 0, 0, 0);
    return reply;
}

// Replaces the whole record as sent, without a range check: an out-of-range frequency is accepted
// and merely makes tuned() false. An injected fault leaves the old settings in place.
IoctlReply Card::set_frontend(const Caller &caller, const void *in) {
    if (int err = take_fault(Req::VSFRONTEND)) {
        record(EventKind::VSFRONTEND, caller, 0, 0, err);
        return {fail(Req::VSFRONTEND, err), {}};
    }
    std::memcpy(&frontend_, in, sizeof frontend_);
    record(EventKind::VSFRONTEND, caller, 0, 0, 0);
    return {};
}

IoctlReply Card::start_filter(const Caller &caller, const void *in) {
    Bfilter rec;
    std::memcpy(&rec, in, sizeof rec);
    // Taken first, so a counted fault is used up even when the card is full, and its error is the
    // one returned.
    int err = take_fault(Req::SETBFILTER);
    std::optional<std::uint16_t> handle;
    // Tested before allocate_handle(), so a refusal for lack of room uses up no handle.
    if (!err && filters_.size() >= max_filters_) err = ENOSPC;
    if (!err && !(handle = allocate_handle())) err = ENOSPC;
    if (err) {
        record(EventKind::SETBFILTER, caller, 0, rec.pid, err);
        return {fail(Req::SETBFILTER, err), {}};
    }
    filters_.push_back(Running{*handle, caller.fh, rec}); // kept as received
    sync_filters();
    record(EventKind::SETBFILTER, caller, *handle, rec.pid, 0);
    // Only the reply carries the new handle in the record; the stored copy keeps the caller's
    // value, and Running holds the real one.
    rec.handle = *handle;
    IoctlReply reply;
    reply.out.resize(sizeof rec);
    std::memcpy(reply.out.data(), &rec, sizeof rec);
    return reply;
}

IoctlReply Card::stop_filter(const Caller &caller, const void *in) {
    std::uint16_t handle;
    std::memcpy(&handle, in, sizeof handle);
    // Looked up before the fault is taken, so the event of a failed request can still name the
    // pid. An unknown handle is logged with pid 0 and fails with EINVAL unless a fault supplies
    // another error.
    auto it = std::find_if(filters_.begin(), filters_.end(),
                           [handle](const Running &r) { return r.handle == handle; });
    unsigned pid = it == filters_.end() ? 0 : it->rec.pid;
    int err = take_fault(Req::SHUTDOWN);
    if (!err && it == filters_.end()) err = EINVAL;
    if (err) {
        record(EventKind::SHUTDOWN, caller, handle, pid, err);
        return {fail(Req::SHUTDOWN, err), {}};
    }
    filters_.erase(it);
    sync_filters();
    record(EventKind::SHUTDOWN, caller, handle, pid, 0);
    return {};
}

void Card::video_open(std::uint64_t fh) {
    video_files_.insert(fh);
    ++video_opens_;
}

// Closing a video file ends the filters started through it, with one DROP event for each.
void Card::video_release(std::uint64_t fh) {
    video_files_.erase(fh);
    Caller closer{fh, false, 0};
    for (auto it = filters_.begin(); it != filters_.end();) {
        if (it->fh != fh) {
            ++it;
            continue;
        }
        // Logged before the erase, which invalidates the iterator the values are read from.
        record(EventKind::DROP, closer, it->handle, it->rec.pid, 0);
        it = filters_.erase(it);
    }
    sync_filters();
}

// Hands over the complete list, not a difference, in the order the filters were started.
void Card::sync_filters() {
    std::vector<Bfilter> running;
    running.reserve(filters_.size());
    for (const Running &r : filters_) running.push_back(r.rec);
    demux_.set_filters(running);
}

void Card::watchdog_open(std::uint64_t fh) {
    // -1 stands for nothing written yet and cannot equal a byte, since those are stored as 0 to
    // 255.
    watchdog_last_[fh] = -1;
    ++watchdog_opens_;
}

int Card::watchdog_write(std::uint64_t fh, const char *data, std::size_t size) {
    ++requests_[idx(Req::WATCHDOG)];
    wait_delay(Req::WATCHDOG);
    // A failed write returns here, so it is not a feed and does not change the remembered last
    // byte.
    if (int err = take_fault(Req::WATCHDOG)) return fail(Req::WATCHDOG, err);
    ++feeds_;
    feed_bytes_ += size;
    feed_times_.push_back(monotonic_now());
    while (feed_times_.size() > feed_keep) feed_times_.pop_front();
    // An empty write still counts as a feed but keeps the earlier last byte.
    if (size > 0) watchdog_last_[fh] = static_cast<unsigned char>(data[size - 1]);
    return 0;
}

void Card::watchdog_release(std::uint64_t fh) {
    auto it = watchdog_last_.find(fh);
    // Only the final byte written before the close counts: "V" sets the flag, "V\n" leaves it
    // false. Each close overwrites the result of the one before.
    last_close_magic_ = it != watchdog_last_.end() && it->second == 'V';
    if (it != watchdog_last_.end()) watchdog_last_.erase(it);
    ++watchdog_closes_;
}

int Card::control(std::string_view text) {
    // Every line is read before anything is touched, so a bad line changes nothing.
    ControlWrite write;
    if (int err = parse_control(text, write)) return err;
    // Opening the source is the last check: a missing file fails the write with its errno.
    if (write.stream) {
        if (!player_) return ENODEV;
        if (int err = player_->prepare(*write.stream)) return err;
    }
    apply(write);
    // Committed only once the other settings are applied; a failed prepare() has already returned
    // with them untouched.
    if (write.stream) player_->commit();
    return 0;
}

// Commands run in the order given, so of two for the same setting the later one wins.
void Card::apply(const ControlWrite &write) {
    for (const Command &command : write.commands) {
        if (auto *c = std::get_if<FailCommand>(&command)) {
            faults_[idx(c->req)] = Fault{c->err, c->remaining};
        } else if (auto *c = std::get_if<SetCommand>(&command)) {
            overrides_[c->field] = c->value;
        } else if (auto *c = std::get_if<LockCommand>(&command)) {
            lock_lost_ = c->lose;
        } else if (auto *c = std::get_if<NextHandleCommand>(&command)) {
            // Without this, a card that has not yet started a filter would give out handle 0 and
            // ignore the requested one.
            first_handle_ = false;
            next_handle_ = c->handle;
        } else if (auto *c = std::get_if<MaxFiltersCommand>(&command)) {
            // Lowering the limit below the number running stops none of them; new filters are
            // refused until enough have ended.
            max_filters_ = c->count;
        } else if (auto *c = std::get_if<DelayCommand>(&command)) {
            delay_ms_[idx(c->req)] = c->ms;
        }
    }
}

std::string Card::state() const {
    std::string s;
    const Frontend &f = frontend_;
    s += "frontend hex=";
    // The raw bytes and the fields after them show frontend_ as last set; the status line below
    // shows what reported() would return.
    append_hex(s, &f, sizeof f);
    s += '\n';
    appendf(s,
            "frontend word0=%u power=%u polarisation=%u ttk=%u diseqc=%u freq=%u afc=%u "
            "symbolrate=%u word40=%u half44=%u half46=%u word52=%u freq2=%u\n",
            f.word0, f.power, f.polarisation, f.ttk, f.diseqc, f.freq, f.afc, f.symbolrate,
            f.word40, f.half44, f.half46, f.word52, f.freq2);
    Frontend r = reported();
    appendf(s, "status fsync=%u sync=%u afcval=%u agc=%u nest=%u vber=%u locked=%d\n", r.fsync,
            r.sync, r.afcval, r.agc, r.nest, r.vber, locked() ? 1 : 0);

    s += "requests";
    for (int i = 0; i < ioctl_req_count; ++i)
        appendf(s, " %s=%llu", req_names[i].data(), (unsigned long long)requests_[i]);
    appendf(s, " other=%llu compat=%llu\n", (unsigned long long)other_requests_,
            (unsigned long long)compat_requests_);
    s += "failures";
    for (int i = 0; i < req_count; ++i)
        appendf(s, " %s=%llu", req_names[i].data(), (unsigned long long)failures_[i]);
    s += '\n';
    appendf(s, "opens video=%zu watchdog=%llu video_total=%llu watchdog_open=%zu\n",
            video_files_.size(), (unsigned long long)watchdog_opens_,
            (unsigned long long)video_opens_, watchdog_last_.size());

    for (const Running &run : filters_) {
        const Bfilter &b = run.rec;
        appendf(s, "filter handle=%u pid=%u words=", run.handle, b.pid);
        for (int i = 0; i < filter_words; ++i) appendf(s, i ? ",%04x" : "%04x", b.filt[i]);
        s += " mac=";
        // Each of these words holds an address byte on top and its mask byte below: 0x12ff prints
        // 12 under mac and ff under maskbytes.
        for (int i = 0; i < 6; ++i) appendf(s, i ? ":%02x" : "%02x", b.filt[mac_words[i]] >> 8);
        s += " maskbytes=";
        for (int i = 0; i < 6; ++i) appendf(s, i ? ":%02x" : "%02x", b.filt[mac_words[i]] & 0xFF);
        s += " hex=";
        append_hex(s, &b, sizeof b);
        appendf(s, " len=%u fh=%llu\n", b.len, (unsigned long long)run.fh);
    }

    appendf(s, "watchdog feeds=%llu bytes=%llu closes=%llu magic=%d times=",
            (unsigned long long)feeds_, (unsigned long long)feed_bytes_,
            (unsigned long long)watchdog_closes_, last_close_magic_ ? 1 : 0);
    bool first = true;
    for (double t : feed_times_) {
        appendf(s, first ? "%.3f" : ",%.3f", t);
        first = false;
    }
    s += '\n';
    appendf(s, "tap name=%s frames=%llu bytes=%llu\n", tap_name_.c_str(),
            (unsigned long long)tap_frames_, (unsigned long long)tap_bytes_);
    if (player_) s += player_->status();
    s += demux_.counters_line();

    // Oldest first, and no more than event_keep lines, because record() trims the list.
    for (const Event &e : events_)
        appendf(s,
                "event seq=%llu req=%s handle=%u pid=%u errno=%d t=%.3f fh=%llu compat=%d "
                "caller=%d\n",
                (unsigned long long)e.seq, event_name(e.kind).data(), e.handle, e.pid, e.err,
                e.time, (unsigned long long)e.fh, e.compat ? 1 : 0, static_cast<int>(e.caller));
    return s;
}

} // namespace simcard
