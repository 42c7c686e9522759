// SPDX-License-Identifier: ISC
// velkctl's command line: from the words the user typed to one complete
// control datagram, or to the reason it cannot be sent.
#pragma once

#include "velk.h"

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

// A command line velkctl will not act on. The text names the argument and
// what it accepts; main prints it and exits 2 without sending.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class action { send, status, reload, keygen, help, version };

constexpr std::string_view STATUS_FILE = "/run/velk/status";

struct invocation {
    action act = action::send;
    std::string host = "127.0.0.1"; // not resolved yet
    uint16_t port = CONTROL_PORT;
    std::string file{STATUS_FILE}; // for status and reload
    int pid = 0;                   // for reload: the velk to signal; 0: the status file's
    uint32_t timeout = 60;         // for reload: seconds to wait for velk's verdict
    ctlmsg msg{};                  // for send
    std::string keyfile;           // for send: sign with this file's key; empty: unsigned
    uint32_t keyid = 0;            // for send with keyfile; for keygen, the new key's ID
};

// args: argv without the program name.
invocation parseargs(std::span<const std::string_view> args);

// The datagram as velk reads it: little-endian, fields at their offsets in
// ctlmsg, whatever the byte order of this host.
std::array<uint8_t, sizeof(ctlmsg)> encode(const ctlmsg &msg);
