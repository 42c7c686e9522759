// SPDX-License-Identifier: ISC
// The uplink's side of broadcasts: Ed25519 key pairs, and requests signed
// for every receiver, one, or a tag, sent to the group that the uplink
// puts on the carrier.
#pragma once

#include "velk.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Whether the command line is a broadcast's (--broadcast anywhere on it).
bool isbroadcast(std::span<const std::string_view> args);

// velkctl's exit status for a broadcast's command line: keygen --broadcast
// FILE [ID], or --broadcast GROUP[:PORT] --key FILE --to WHOM COMMAND ...
int broadcastmain(std::span<const std::string_view> args);

// The datagram: the request, the target (kind and name), the key ID and
// the sequence, signed with the 32-byte seed of the key.
std::array<uint8_t, sizeof(bcastmsg)> bcastsign(const std::array<uint8_t, sizeof(ctlmsg)> &body,
                                                uint8_t target, std::string_view name,
                                                uint32_t keyid, uint64_t seq,
                                                const std::array<uint8_t, 32> &seed);

// "all", "id:NAME" or "tag:NAME": the target's kind and name; throws usage_error.
std::pair<uint8_t, std::string> readtarget(std::string_view to);
