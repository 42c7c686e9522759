// SPDX-License-Identifier: ISC
// Textual hardware addresses.
#include "velk.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

// Holds the parser of textual hardware addresses and the interface address lookup to what they
// return and, just as closely, to which bytes of the caller's buffer they touch. Success does not
// mean six bytes: three pairs also return 0.
TEST(ResolveEther, ParsesPairsWithOrWithoutColonsAndStopsAtTheFirstBadCharacter) {
    struct {
        const char *text;
        int result;
        int stored;       // bytes written
        uint8_t bytes[6]; // the first `stored` are checked
    } cases[] = {
        {"00:10:20:30:40:50", 0, 6, {0x00, 0x10, 0x20, 0x30, 0x40, 0x50}},
        {"001020304050", 0, 6, {0x00, 0x10, 0x20, 0x30, 0x40, 0x50}},
        {"0a:0B:0c", 0, 3, {0x0A, 0x0B, 0x0C}},
        {"00:10:20:30:40:50:60", 0, 6, {0x00, 0x10, 0x20, 0x30, 0x40, 0x50}},
        {"00:10:zz", -1, 2, {0x00, 0x10}},
        {"00-10", -1, 1, {0x00}},
        {"00::10", -1, 1, {0x00}},
        {"00:1", -1, 1, {0x00}},
        {"", 0, 0, {}},
        {"00:", 0, 1, {0x00}},
        {"g0", -1, 0, {}},
    };
    for (auto &c : cases) {
        uint8_t out[6];
        // No case stores 0xAA, so a byte written past the stored count is seen. Pairs read before
        // a bad character stay written, but half a pair, as in "00:1", is not.
        memset(out, 0xAA, sizeof out);
        errno = 0;
        EXPECT_EQ(resolve_ether(c.text, out), c.result) << c.text;
        if (c.result < 0) {
            EXPECT_EQ(errno, EINVAL) << c.text;
        }
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(out[i], i < c.stored ? c.bytes[i] : 0xAA) << c.text << " byte " << i;
    }
}

TEST(Ipget, UnknownInterfaceLeavesDestinationAlone) {
    uint8_t dst[4] = {1, 2, 3, 4};
    // The address must be written only after the lookup succeeds.
    EXPECT_EQ(ipget(dst, "nosuchif0"), -1);
    EXPECT_EQ(dst[0], 1);
    EXPECT_EQ(dst[3], 4);
}
