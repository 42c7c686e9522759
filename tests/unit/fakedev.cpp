// SPDX-License-Identifier: ISC
#include "fakedev.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <syslog.h>

namespace fake {

// Stands in for the receiver device and for syslog, by defining devreq() and hooking logtap. A
// request is first copied into calls, then meets a failure planned with fail(), and only then acts
// on card or running, so failed requests are on record too. The state is global, so a test starts
// with reset().
std::vector<call> calls;
std::vector<logline> log;
std::set<uint16_t> running;
uint16_t nexthandle;
frontend card;

struct failure {
    int err;
    // A positive count runs down to 0, where the failing stops; a negative one never runs down and
    // lasts until reset().
    int count;
};
static std::map<uint32_t, failure> failures;

void reset() {
    calls.clear();
    log.clear();
    running.clear();
    failures.clear();
    nexthandle = 0;
    card = frontend{};
    memset(dvbcfg, 0, sizeof dvbcfg);
    cardaway = false;
    lossstat = lossstats{};
    memset(allowtab, 0, sizeof allowtab);
    allowcnt = 0;
}

void fail(uint32_t req, int err, int count) {
    failures[req] = {err, count};
}

std::vector<call> of(uint32_t req) {
    std::vector<call> v;
    for (auto &c : calls)
        if (c.req == req) v.push_back(c);
    return v;
}

bool logged(int level, const std::string &text) {
    for (auto &l : log)
        if (l.level == level && l.text == text) return true;
    return false;
}

std::string hex(const void *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%s%02x", i ? " " : "", static_cast<const uint8_t *>(p)[i]);
        s += b;
    }
    return s;
}

} // namespace fake

int devreq(int, uint32_t req, void *rec) {
    // Bits 16 to 29 of a Linux ioctl number hold the record's size; rec must point to at least
    // that many bytes.
    size_t size = (req >> 16) & 0x3FFF;
    auto *b = static_cast<uint8_t *>(rec);
    fake::calls.push_back({req, std::vector<uint8_t>(b, b + size)});
    auto f = fake::failures.find(req);
    if (f != fake::failures.end() && f->second.count != 0) {
        if (f->second.count > 0) f->second.count--;
        errno = f->second.err;
        return -1;
    }
    if (req == VGFRONTEND) {
        memcpy(rec, &fake::card, sizeof fake::card);
    } else if (req == SETBFILTER) {
        auto *bf = static_cast<bfilter *>(rec);
        bf->handle = fake::nexthandle++;
        fake::running.insert(bf->handle);
    } else if (req == SHUTDOWN) {
        uint16_t h;
        memcpy(&h, rec, sizeof h);
        // A handle never started, or already stopped, is refused, so a double stop shows as an
        // error.
        if (!fake::running.erase(h)) {
            errno = EINVAL;
            return -1;
        }
    }
    return 0;
}

// velk's own log lines: recorded, never sent.
static void tapline(int level, const char *text) {
    fake::log.push_back({LOG_PRI(level), text});
}
// Set during static initialisation; log is defined earlier in this file, so it is constructed
// before a line can be tapped.
[[maybe_unused]] static const bool tapped = (logtap = tapline, true);
