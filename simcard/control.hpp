// SPDX-License-Identifier: ISC
// The card's control file: the lines of one write read into commands, before any is applied.
//
//   fail REQ ERRNO [COUNT]    REQ fails with ERRNO, COUNT times or until cleared (ERRNO 0)
//   set FIELD VALUE|auto      a status field reports VALUE instead of what the card measures
//   lock lose|regain          the front end loses its lock, or has it again when tuned
//   next_handle N             where the search for the next filter's handle starts
//   max_filters N             how many filters may run at once
//   delay REQ MS              REQ stalls the whole card for MS milliseconds
//   ts off | ts SOURCE [RATE [loop]]    the transport stream, at most once a write
//
// Blank lines and lines starting with # are skipped; REQ and ERRNO ignore case.
#pragma once

#include "card.hpp"
#include "tsinput.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace simcard {

struct FailCommand {
    Req req;
    int err;        // 0: the request succeeds again
    long remaining; // failures to come; < 0: until cleared
};
struct SetCommand {
    StatusField field;
    std::optional<std::uint32_t> value; // none: "auto", what the card measures
};
struct LockCommand {
    bool lose;
};
struct NextHandleCommand {
    std::uint16_t handle;
};
struct MaxFiltersCommand {
    unsigned count;
};
struct DelayCommand {
    Req req;
    unsigned ms;
};

using Command = std::variant<FailCommand, SetCommand, LockCommand, NextHandleCommand,
                             MaxFiltersCommand, DelayCommand>;

struct ControlWrite {
    std::vector<Command> commands;   // in the order written
    std::optional<TsSetting> stream; // the "ts" line, if there was one
};

// Returns 0, or EINVAL at the first line that is not a command (out is then incomplete).
int parse_control(std::string_view text, ControlWrite &out);

} // namespace simcard
