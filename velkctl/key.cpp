// SPDX-License-Identifier: ISC
#include "key.h"

#include "cli.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <sodium.h>
#include <sys/stat.h>
#include <vector>

// Turns a key file's text into one signing key, and an encoded request plus that key into a signed
// datagram. findkey cuts the text into lines and lets parseline class each one as a key, as
// skippable or as malformed; a malformed line or a repeated ID rejects the whole file, even after
// the wanted key was found. sign lays the trailer behind the body, and keytext writes a line that
// parseline can read back.
static_assert(AUTH_KEYBYTES == crypto_auth_hmacsha256_KEYBYTES);
// crypto_auth_hmacsha256 takes bare pointers, so these asserts are what ties the key and mac
// fields to the sizes it reads and writes.
static_assert(sizeof(authmsg::mac) == crypto_auth_hmacsha256_BYTES);

namespace {

constexpr std::string_view LINE_ACCEPTS =
    "\"ID HEX\", ID a decimal from 1 to 4294967295, HEX 64 hex digits";

// '\r' counts as blank so that a file with CRLF line ends parses: the trim after the hex digits
// drops it.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

int hexdigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1: a key; 0: comment or empty; -1: malformed.
int parseline(std::string_view line, signkey &out) {
    size_t i = 0;
    while (i < line.size() && blank(line[i])) i++;
    if (i == line.size() || line[i] == '#') return 0;
    uint64_t v = 0;
    size_t start = i;
    // The limit is tested after each digit, so v never gets near 64-bit overflow: 4294967296 is
    // refused at its last digit.
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++)
        if ((v = v * 10 + static_cast<uint64_t>(line[i] - '0')) > UINT32_MAX) return -1;
    // Refuses a line without a leading number, ID 0, and an ID with no blank after it, such as "7"
    // or "7abc".
    if (i == start || v == 0 || i == line.size() || !blank(line[i])) return -1;
    while (i < line.size() && blank(line[i])) i++;
    std::string_view hex = line.substr(i);
    size_t end = hex.size();
    while (end > 0 && blank(hex[end - 1])) end--;
    // Text after the digits changes the length, so a '#' comment behind a key makes the line
    // malformed.
    if (end != 2 * AUTH_KEYBYTES) return -1;
    // out.key is filled while the digits are still being checked, so out is usable only when 1 is
    // returned.
    for (size_t b = 0; b < AUTH_KEYBYTES; b++) {
        int hi = hexdigit(hex[2 * b]), lo = hexdigit(hex[2 * b + 1]);
        if (hi < 0 || lo < 0) return -1;
        out.key[b] = static_cast<uint8_t>(hi << 4 | lo);
    }
    out.id = static_cast<uint32_t>(v);
    return 1;
}

} // namespace

void checkkeymode(const std::string &path, mode_t mode) {
    // Execute bits are not looked at: 0600 and 0711 pass, 0640 does not.
    if (mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
        throw usage_error("--key-file " + path + ": mode " + octal +
                          " lets others than its owner read or write it; chmod 600 it");
    }
}

signkey findkey(const std::string &path, std::string_view text, uint32_t id) {
    signkey found{}, k{};
    bool have = false;
    std::vector<uint32_t> seen;
    // Skipped lines count too, so lineno matches what an editor shows. A last line without a
    // newline is still read.
    for (int lineno = 1; !text.empty(); lineno++) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        int r = parseline(line, k);
        if (r == 0) continue;
        const std::string where = "--key-file " + path + " line " + std::to_string(lineno);
        if (r < 0)
            throw usage_error(where + ": not a key line; accepted: " + std::string(LINE_ACCEPTS));
        for (uint32_t s : seen)
            if (s == k.id)
                throw usage_error(where + ": key ID " + std::to_string(k.id) + " given twice");
        seen.push_back(k.id);
        if (k.id == id) {
            found = k;
            have = true;
        }
    }
    sodium_memzero(k.key.data(), k.key.size());
    if (!have) throw usage_error("--key-id: no key with ID " + std::to_string(id) + " in " + path);
    return found;
}

std::array<uint8_t, sizeof(authmsg)> sign(const std::array<uint8_t, sizeof(ctlmsg)> &body,
                                          const signkey &k, uint64_t stamp) {
    std::array<uint8_t, sizeof(authmsg)> out{};
    std::copy(body.begin(), body.end(), out.begin());
    for (int i = 0; i < 4; i++)
        out[offsetof(authmsg, keyid) + i] = static_cast<uint8_t>(k.id >> (8 * i));
    for (int i = 0; i < 8; i++)
        out[offsetof(authmsg, stamp) + i] = static_cast<uint8_t>(stamp >> (8 * i));
    // The MAC is computed over the first AUTH_SIGNED bytes of out, so the fields in that range
    // must be written before this call.
    crypto_auth_hmacsha256(out.data() + offsetof(authmsg, mac), out.data(), AUTH_SIGNED,
                           k.key.data());
    return out;
}

std::string keytext(uint32_t id, const std::array<uint8_t, AUTH_KEYBYTES> &key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s = std::to_string(id) + " ";
    for (uint8_t b : key) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s + "\n";
}
