// SPDX-License-Identifier: ISC
// The card's files over FUSE, and the loop that serves them beside the stream and the TAP device.
//
//   video     the receiver device (ioctls only)
//   watchdog  the watchdog device (writes are feeds)
//   state     read-only snapshot of everything the card saw
//   control   write-only test hooks (fault injection, status overrides, ...)
#pragma once

#include "card.hpp"
#include "tsinput.hpp"

#include <string>

namespace simcard {

// Mounts the files at mountpoint, starts the stream prepared on input, and serves requests,
// the stream and the TAP device (tapfd, -1 for none) until a signal arrives on sigfd or the
// file system is unmounted; then unmounts. Returns the exit status.
int serve(Card &card, TsInput &input, int tapfd, int sigfd, const std::string &mountpoint,
          char *program);

} // namespace simcard
