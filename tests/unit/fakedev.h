// SPDX-License-Identifier: ISC
// A receiver device and a syslog for unit tests: every request and every
// log line is recorded, and requests can be made to fail.
#pragma once

#include "velk.h"

#include <set>
#include <string>
#include <vector>

namespace fake {

struct call {
    uint32_t req;
    std::vector<uint8_t> rec; // the record as the daemon handed it over
};
struct logline {
    int level;
    std::string text;
};

extern std::vector<call> calls;
extern std::vector<logline> log;
extern std::set<uint16_t> running; // handles started and not stopped
extern uint16_t nexthandle;
extern frontend card; // what VGFRONTEND answers

void reset(); // device, log, filter table and allow list back to a clean start
void fail(uint32_t req, int err, int count = -1); // count -1: until reset
std::vector<call> of(uint32_t req);
bool logged(int level, const std::string &text);
std::string hex(const void *p, size_t n);

} // namespace fake
