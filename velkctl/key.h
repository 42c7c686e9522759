// SPDX-License-Identifier: ISC
// Signing requests for a velk that has auth_keys set: the key file, the
// trailer, and fresh keys.
#pragma once

#include "velk.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

struct signkey {
    uint32_t id;
    std::array<uint8_t, AUTH_KEYBYTES> key;
};

// Throws usage_error when others than the owner may read or write the file.
void checkkeymode(const std::string &path, mode_t mode);

// The key with this ID from a key file's text ("ID HEX" lines, '#' comments,
// empty lines). Throws usage_error for a malformed line, a repeated ID or a
// missing key; no message carries key material.
signkey findkey(const std::string &path, std::string_view text, uint32_t id);

// The 100-byte datagram followed by the key ID, the timestamp and the MAC.
std::array<uint8_t, sizeof(authmsg)> sign(const std::array<uint8_t, sizeof(ctlmsg)> &body,
                                          const signkey &k, uint64_t stamp);

// A key file line for these bytes, newline included.
std::string keytext(uint32_t id, const std::array<uint8_t, AUTH_KEYBYTES> &key);
