// SPDX-License-Identifier: ISC
// The Linux DVB ecosystem's channel files (the DVBv5 format that dvbv5-scan
// writes): the one channel a configuration names, read line by line into a
// fixed record, so that a file of any length needs no allocation.
#pragma once

#include "velk.h"

#include <linux/dvb/frontend.h>

#include <string_view>

// One channel's tuning, as the file gives it; TUNE_UNSET where it is silent.
struct channel {
    uint32_t delivery;   // SYS_DVBS or SYS_DVBS2
    uint32_t khz;        // the transponder's frequency
    uint32_t symbolrate; // symbols a second
    uint32_t pol;        // 1 horizontal or circular left (18 V), 0 vertical or right
    uint32_t fec, modulation, rolloff, pilot, streamid;
    uint32_t sat; // SAT_NUMBER: the switch's input, 0 (A) or 1 (B)
};

// The reader's state: which section is wanted (by its name, or else by its
// position, counted from 1), and what the wanted one said.
struct chanpick {
    bool seen;     // the section was found
    bool bad;      // a line of it could not be taken: why
    int line;      // of the first problem, or of the section's head
    channel ch;    //
    char why[160]; //
};
struct chanreader {
    char want[80];     // the name asked for
    uint32_t wantpos;  // the position it names, 0: not a number
    uint32_t sections; // seen so far
    int lineno;
    chanpick *cur; // the section being read, if wanted
    chanpick byname, bypos;
};

void chanbegin(chanreader *r, std::string_view name);
// One line, without its newline; cut: it was longer than the reader holds.
void chanline(chanreader *r, std::string_view line, bool cut = false);
// The channel (a name wins over a position): 0, or -1 with why and line
// (0: no line to blame) naming what is missing or wrong.
int chanend(chanreader *r, channel *out, const char **why, int *line);
// The most of a channel file velk reads: a scan of a whole satellite makes
// some hundreds of KiB, so this is room for many, and a bound on a file that
// never ends.
constexpr size_t CHANMAX = size_t{16} << 20;
// The whole file at path, a regular file of at most CHANMAX bytes; -1 with
// errno and why (static) on failure.
int readchannel(const char *path, std::string_view name, channel *out, const char **why, int *line);
