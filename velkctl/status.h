// SPDX-License-Identifier: ISC
// What velkctl status makes of the status file's last line: who wrote it,
// when, and how often velk writes it, so that a file a stopped or stuck velk
// left behind is not shown as a running daemon's.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct writer {
    int pid = 0;         // 0: not said
    time_t written = -1; // -1: not said
    unsigned period = 0; // seconds between writes at the longest; 0: not said (an older velk)
};

// The "process" line's fields; what is missing or malformed stays unsaid.
writer readwriter(std::string_view text);

// A file is stale once it is older than twice its period and this margin:
// a write may be late by a slow card's read.
constexpr unsigned STALE_MARGIN = 5;

// The "stale: ..." lines for the file, none when it is fresh. running(pid):
// whether pid is a velk that is running.
std::vector<std::string> staleness(const writer &w, time_t now, bool (*running)(int pid));

// The status file's reload line: velk's verdict on its last reload.
struct verdict {
    uint32_t n = 0;  // how many reloads velk has done; 0: no line
    std::string why; // empty: the reload was applied; else why it was refused
};
verdict readverdict(std::string_view text);
