// SPDX-License-Identifier: ISC
#include "parse.h"

// Turns text into numbers and addresses, giving nullopt unless the whole text fits. readdec is the
// base: it gathers digits and holds the value to a range. readipv4 cuts at the dots and hands it
// each part, while readmac works from fixed positions.
std::optional<uint32_t> readdec(std::string_view s, uint32_t lo, uint32_t hi) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Stop before a long string of digits can overflow.
        if (v > hi) return std::nullopt;
    }
    if (v < lo) return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::optional<uint32_t> readipv4(std::string_view s) {
    uint32_t addr = 0;
    for (int part = 0; part < 4; part++) {
        // The last part takes all that is left, so "1.2.3.4.5" ends with "4.5", which readdec
        // refuses at the dot.
        size_t end = part < 3 ? s.find('.') : s.size();
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view digits = s.substr(0, end);
        if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
        auto v = readdec(digits, 0, 255);
        if (!v) return std::nullopt;
        addr = addr << 8 | *v;
        s.remove_prefix(part < 3 ? end + 1 : end);
    }
    return addr;
}

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::array<uint8_t, 6>> readmac(std::string_view s) {
    std::array<uint8_t, 6> mac{};
    if (s.size() != 17) return std::nullopt;
    for (size_t i = 0; i < mac.size(); i++) {
        // A pair and its colon take three characters: the last pair sits at 15 and 16, within the
        // 17 checked above.
        size_t at = i * 3;
        if (i > 0 && s[at - 1] != ':') return std::nullopt;
        int hi = hexval(s[at]), lo = hexval(s[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return mac;
}
