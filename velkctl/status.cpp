// SPDX-License-Identifier: ISC
#include "status.h"

#include "parse.h"

#include <climits>
#include <optional>

namespace {

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, as velk writes it; -1 for anything else.
time_t readutc(std::string_view s) {
    // The length is tested first, which makes the fixed indexes after it valid.
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || s[19] != 'Z')
        return -1;
    auto part = [&](size_t at, size_t n, uint32_t lo, uint32_t hi) {
        return readdec(s.substr(at, n), lo, hi);
    };
    // Second 60 is let through for a leap second; timegm carries 23:59:60 over to 00:00:00 of the
    // next day.
    auto y = part(0, 4, 1970, 9999), mo = part(5, 2, 1, 12), d = part(8, 2, 1, 31),
         h = part(11, 2, 0, 23), mi = part(14, 2, 0, 59), sec = part(17, 2, 0, 60);
    if (!y || !mo || !d || !h || !mi || !sec) return -1;
    tm t{};
    // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    t.tm_year = static_cast<int>(*y) - 1900;
    t.tm_mon = static_cast<int>(*mo) - 1;
    t.tm_mday = static_cast<int>(*d);
    t.tm_hour = static_cast<int>(*h);
    t.tm_min = static_cast<int>(*mi);
    t.tm_sec = static_cast<int>(*sec);
    // timegm takes the fields as UTC, where mktime would apply the local time zone.
    return timegm(&t);
}

// What follows PREFIX on the file's last line that starts with it.
std::optional<std::string_view> lastline(std::string_view text, std::string_view prefix) {
    size_t at = text.size();
    for (;;) {
        // Each search starts one character left of the last match, so the loop ends. The test for
        // 0 covers empty text, where at - 1 would wrap round and search from the end.
        at = at == 0 ? std::string_view::npos : text.rfind(prefix, at - 1);
        if (at == std::string_view::npos) return std::nullopt;
        // A match in the middle of a line does not count. In "process a\nprocess b" the match at
        // 10 follows a newline, so the result is "b".
        if (at == 0 || text[at - 1] == '\n') break;
    }
    std::string_view line = text.substr(at + prefix.size());
    return line.substr(0, line.find('\n'));
}

} // namespace

writer readwriter(std::string_view text) {
    writer w;
    auto found = lastline(text, "process ");
    if (!found) return w;
    std::string_view line = *found;
    while (!line.empty()) {
        size_t end = line.find(' ');
        std::string_view field = line.substr(0, end);
        // Drops the field and one space. A doubled space leaves an empty field, which has no '='
        // and is skipped.
        line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
        size_t eq = field.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "pid") {
            if (auto v = readdec(value, 1, INT_MAX)) w.pid = static_cast<int>(*v);
        } else if (key == "written") {
            w.written = readutc(value);
        } else if (key == "period") {
            // A value out of range leaves period at 0, which switches off the age test in
            // staleness.
            if (auto v = readdec(value, 1, 86400)) w.period = *v;
        }
    }
    return w;
}

// Both lines can appear together. With a period of 30 the limit is 2 * 30 + 5 = 65, so a file 65 s
// old is fresh and one 66 s old is stale.
std::vector<std::string> staleness(const writer &w, time_t now, bool (*running)(int pid)) {
    std::vector<std::string> said;
    if (w.pid && !running(w.pid))
        said.push_back("stale: velk (pid " + std::to_string(w.pid) + ") is not running");
    // A clock set back makes the file look young: never stale for that.
    if (w.period && w.written >= 0 &&
        now - w.written > 2 * static_cast<time_t>(w.period) + STALE_MARGIN)
        said.push_back("stale: written " + std::to_string(now - w.written) + " s ago");
    return said;
}

// For "reload n=3 at=T refused bad port", lastline leaves "3 at=T refused bad port", n becomes 3
// and why becomes "bad port". A count that is 0 or malformed gives the same result as no line.
verdict readverdict(std::string_view text) {
    verdict v;
    auto found = lastline(text, "reload n=");
    if (!found) return v;
    std::string_view line = *found;
    std::string_view num = line.substr(0, line.find(' '));
    auto n = readdec(num, 1, UINT32_MAX);
    if (!n) return v;
    // "N at=TIME ok" or "N at=TIME refused REASON"
    size_t sp = line.find(' ', num.size() + 1);
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    v.n = *n;
    // Wording other than "ok" or "refused ..." is kept whole as the reason.
    if (rest != "ok") v.why = rest.starts_with("refused ") ? rest.substr(8) : rest;
    return v;
}
