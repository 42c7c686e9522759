// SPDX-License-Identifier: ISC
// The parser of the card's control commands: text in, commands out, nothing applied.
#include "control.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <iterator>

namespace simcard {

namespace {

// Strips spaces, tabs and carriage returns, so a line ending in CR LF reads like one ending in LF.
// The result is a view into the same text, and a blank line comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Runs of spaces and tabs count as one separator. The words are views, so they hold only as long
// as the text of the write does.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Blanks at the end leave start equal to i, and the test keeps that empty word out.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The size test has to come first: std::equal reads as many characters from b as a has.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char past 0x7F can
               // be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Decimal, or hexadecimal with 0x.
std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
    int base = 10;
    // A bare "0x" stays decimal; from_chars then stops at the x and the number is refused.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The whole word must be used up, so "12x" fails, as do "-1", an empty word and a value that
    // overflows 64 bits.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max)
        return std::nullopt;
    return v;
}

// The position in req_names is cast straight to Req, so the two must keep the same order.
std::optional<Req> parse_req(std::string_view s) {
    for (int i = 0; i < req_count; ++i)
        if (iequal(s, req_names[i])) return static_cast<Req>(i);
    return std::nullopt;
}

std::optional<int> parse_errno(std::string_view s) {
    static constexpr struct {
        std::string_view name;
        int value;
    } names[] = {
        {"EPERM", EPERM},     {"ENOENT", ENOENT},         {"EINTR", EINTR},
        {"EIO", EIO},         {"ENXIO", ENXIO},           {"E2BIG", E2BIG},
        {"EBADF", EBADF},     {"EAGAIN", EAGAIN},         {"EWOULDBLOCK", EAGAIN},
        {"ENOMEM", ENOMEM},   {"EACCES", EACCES},         {"EFAULT", EFAULT},
        {"EBUSY", EBUSY},     {"EEXIST", EEXIST},         {"ENODEV", ENODEV},
        {"EINVAL", EINVAL},   {"ENFILE", ENFILE},         {"EMFILE", EMFILE},
        {"ENOTTY", ENOTTY},   {"ENOSPC", ENOSPC},         {"ERANGE", ERANGE},
        {"ENOSYS", ENOSYS},   {"ETIMEDOUT", ETIMEDOUT},   {"EOVERFLOW", EOVERFLOW},
        {"ENOBUFS", ENOBUFS}, {"EOPNOTSUPP", EOPNOTSUPP},
    };
    // Numbers are tried first, so an errno missing from the table can still be given by value. 0
    // passes too and is how a fault is cleared.
    if (auto n = parse_number(s, 4095)) return static_cast<int>(*n);
    for (const auto &e : names)
        if (iequal(s, e.name)) return e.value;
    return std::nullopt;
}

} // namespace

// Each line is matched on its first word and its word count together, so a known command with too
// few or too many words ends in the last branch as EINVAL. Commands are appended as they are read,
// so after an error the caller must not use out.
int parse_control(std::string_view text, ControlWrite &out) {
    std::optional<TsSetting> &stream = out.stream;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        std::vector<std::string_view> w = words_of(line);
        // Only the first word can start a comment: "lock lose # x" has four words and is refused.
        if (w.empty() || w[0].front() == '#') continue;
        std::string_view cmd = w[0];

        if (cmd == "fail" && (w.size() == 3 || w.size() == 4)) {
            auto r = parse_req(w[1]);
            auto err = parse_errno(w[2]);
            // Starts as a present 0, so that an empty count below means only that a fourth word
            // did not parse.
            std::optional<std::uint64_t> count = std::uint64_t{0};
            if (w.size() == 4) count = parse_number(w[3], 1'000'000'000);
            if (!r || !err || !count || (w.size() == 4 && *count == 0)) return EINVAL;
            // "fail SHUTDOWN EIO 3" gives 3, "fail SHUTDOWN EIO" gives -1 for until cleared, and
            // "fail SHUTDOWN 0 3" gives 0 whatever the count.
            long remaining = *err == 0 ? 0 : (w.size() == 4 ? static_cast<long>(*count) : -1);
            out.commands.push_back(FailCommand{*r, *err, remaining});
        } else if (cmd == "set" && w.size() == 3) {
            // In the order of StatusField, because the position found is cast to it.
            static constexpr std::string_view fields[status_field_count] = {
                "fsync", "sync", "afcval", "agc", "nest", "vber"};
            auto pos = std::find(std::begin(fields), std::end(fields), w[1]);
            if (pos == std::end(fields)) return EINVAL;
            auto field = static_cast<StatusField>(pos - std::begin(fields));
            std::optional<std::uint32_t> value;
            if (w[2] != "auto") {
                // AGC and NEST take 16 bits, so "set agc 0x10000" is refused, while the other
                // fields take 32.
                std::uint64_t max = (field == AGC || field == NEST) ? 0xFFFF : 0xFFFFFFFF;
                auto n = parse_number(w[2], max);
                if (!n) return EINVAL;
                value = static_cast<std::uint32_t>(*n);
            }
            out.commands.push_back(SetCommand{field, value});
        } else if (cmd == "lock" && w.size() == 2 && (w[1] == "lose" || w[1] == "regain")) {
            out.commands.push_back(LockCommand{w[1] == "lose"});
        } else if (cmd == "next_handle" && w.size() == 2) {
            auto n = parse_number(w[1], 0xFFFF);
            if (!n) return EINVAL;
            out.commands.push_back(NextHandleCommand{static_cast<std::uint16_t>(*n)});
        } else if (cmd == "max_filters" && w.size() == 2) {
            // The limit of 0x10000 is how many different 16-bit handles there are; 0 is accepted
            // too.
            auto n = parse_number(w[1], 0x10000);
            if (!n) return EINVAL;
            out.commands.push_back(MaxFiltersCommand{static_cast<unsigned>(*n)});
        } else if (cmd == "delay" && w.size() == 3) {
            auto r = parse_req(w[1]);
            auto ms = parse_number(w[2], 600'000);
            if (!r || !ms) return EINVAL;
            out.commands.push_back(DelayCommand{*r, static_cast<unsigned>(*ms)});
        } else if (cmd == "ts" && w.size() == 2 && w[1] == "off" && !stream) {
            // A default setting stands for "off". Testing that stream is still empty, here and in
            // the next branch, sends a second "ts" line to EINVAL.
            stream = TsSetting{};
        } else if (cmd == "ts" && w.size() >= 2 && w.size() <= 4 && w[1] != "off" && !stream) {
            TsSetting setting;
            setting.source = std::string(w[1]);
            if (w.size() >= 3) {
                auto rate = parse_ts_rate(w[2]);
                if (!rate) return EINVAL;
                setting.rate = *rate;
            }
            // "loop" counts only as the fourth word, so looping needs a rate before it.
            if (w.size() == 4 && w[3] != "loop") return EINVAL;
            setting.loop = w.size() == 4;
            stream = setting;
        } else {
            return EINVAL;
        }
    }
    return 0;
}

} // namespace simcard
