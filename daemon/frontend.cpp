// SPDX-License-Identifier: ISC
// Encodings shared by everything that fills a front-end record: frequency,
// symbol rate, the lock test, the AGC display value, and the number reader.
#include "velk.h"

#include <climits>

bool setfreq(frontend &fe, int32_t khz) {
    // Negative values become huge when taken unsigned, and fail the range test.
    auto k = static_cast<uint32_t>(khz);
    if (k <= FREQ_BASE || k > FREQ_MAX) return false;
    fe.freq = fe.freq2 = (k - FREQ_BASE) * 1000;
    return true;
}

bool setsymbolrate(frontend &fe, int32_t rate) {
    auto r = static_cast<uint32_t>(rate);
    if (r <= SRATE_MIN || r > SRATE_MAX) return false;
    fe.symbolrate = r;
    return true;
}

bool islocked(const frontend &fe) {
    return fe.sync == SYNC_LOCKED;
}

unsigned agcdisplay(uint16_t agc) {
    return 383u - ((agc >> 4) & 0xFFu);
}

// Reads a number the way atoi does, but an overflow gives the nearest end of
// the 32-bit range instead of undefined behaviour.
int32_t readnum(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        v = v * 10 + (s[i] - '0');
        if (v > int64_t{INT32_MAX} + 1) v = int64_t{INT32_MAX} + 1;
    }
    if (neg) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}
