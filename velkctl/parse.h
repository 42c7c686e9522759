// SPDX-License-Identifier: ISC
// Strict readers for the values on velkctl's command line. Each takes the
// whole text or nothing, so "12a", " 5" or "0x10" never pass as numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// Unsigned decimal digits only, no sign or blanks, value from lo to hi.
std::optional<uint32_t> readdec(std::string_view s, uint32_t lo, uint32_t hi);

// Four decimal parts 0 to 255 joined by dots; the first part ends up in the
// top byte. Leading zeros are refused: other readers take them as octal.
std::optional<uint32_t> readipv4(std::string_view s);

// Six pairs of hex digits separated by colons, first pair first.
std::optional<std::array<uint8_t, 6>> readmac(std::string_view s);
