// SPDX-License-Identifier: ISC
// The TAP interface that stands in for the card's network device (dvb0 by default).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace simcard {

class Card;

// The interface, made if it does not exist yet, as a non-blocking descriptor; -1 after saying
// why on standard error.
int open_tap(const std::string &name);

// Reads and counts what the host sent towards the card, until none is left.
void drain_tap(int fd, Card &card);

// One Ethernet frame to the host; false if the interface did not take it.
bool write_frame(int fd, const std::uint8_t *frame, std::size_t size);

} // namespace simcard
