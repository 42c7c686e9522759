// SPDX-License-Identifier: ISC
// The value readers at their edges, and the encoder against the layout velk
// reads. The command line as a whole is checked by tests/system.
#include "cli.h"
#include "parse.h"

#include <bit>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string_view>

namespace {

struct deccase {
    std::string_view text;
    uint32_t lo, hi;
    std::optional<uint32_t> want;
};

TEST(readdec, TakesWholeDecimalsInRangeOnly) {
    const deccase cases[] = {
        {"0", 0, 8191, 0},
        {"8191", 0, 8191, 8191},
        {"8192", 0, 8191, std::nullopt},
        {"0042", 0, 8191, 42},
        {"10600000", 10600001, 14499999, std::nullopt},
        {"10600001", 10600001, 14499999, 10600001},
        {"4294967295", 0, 4294967295u, 4294967295u},
        {"4294967296", 0, 4294967295u, std::nullopt},
        {"99999999999999999999999", 0, 4294967295u, std::nullopt},
        {"", 0, 10, std::nullopt},
        {"+1", 0, 10, std::nullopt},
        {"-1", 0, 10, std::nullopt},
        {" 1", 0, 10, std::nullopt},
        {"1 ", 0, 10, std::nullopt},
        {"1a", 0, 100, std::nullopt},
        {"0x10", 0, 100, std::nullopt},
        {"1e3", 0, 10000, std::nullopt},
    };
    for (const deccase &c : cases)
        EXPECT_EQ(readdec(c.text, c.lo, c.hi), c.want) << "'" << c.text << "'";
}

TEST(readipv4, FirstPartGoesToTheTopByte) {
    EXPECT_EQ(readipv4("239.1.2.3"), 0xEF010203u);
    EXPECT_EQ(readipv4("0.0.0.0"), 0u);
    EXPECT_EQ(readipv4("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_EQ(readipv4("10.0.200.7"), 0x0A00C807u);
}

TEST(readipv4, RefusesAnythingButFourPlainParts) {
    for (std::string_view s : {"", "1.2.3", "1.2.3.4.5", "1.2.3.", ".1.2.3", "1..2.3", "256.1.1.1",
                               "1.2.3.256", "01.2.3.4", "1.2.3.04", "1.2.3.4 ", " 1.2.3.4",
                               "1.2.3.-4", "0x7f.0.0.1", "a.b.c.d", "1.2.3.4/8", "1000.2.3.4"})
        EXPECT_EQ(readipv4(s), std::nullopt) << "'" << s << "'";
}

TEST(readmac, KeepsWrittenOrderAndEitherCase) {
    auto mac = readmac("00:1a:2B:c3:D4:ff");
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, (std::array<uint8_t, 6>{0x00, 0x1A, 0x2B, 0xC3, 0xD4, 0xFF}));
}

TEST(readmac, RefusesOtherShapes) {
    for (std::string_view s :
         {"", "00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5e:", "00:1a:2b:3c:4d:5e:6f", "0:1a:2b:3c:4d:5e",
          "00:1a:2b:3c:4d:5", "00-1a-2b-3c-4d-5e", "001a2b3c4d5e", "00:1a:2b:3c:4d:5g",
          "00:1a:2b:3c:4d:5e ", "00::1a:2b:3c:4d5e", "+0:1a:2b:3c:4d:5e"})
        EXPECT_EQ(readmac(s), std::nullopt) << "'" << s << "'";
}

// velk takes the datagram straight into a ctlmsg on a little-endian host, so
// there every byte must land where the struct has it: fill all 100 with
// distinct values and the fields with a wrong offset or width show up.
TEST(encode, MatchesTheRecordVelkReads) {
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "big-endian host";
    uint8_t raw[sizeof(ctlmsg)];
    for (size_t i = 0; i < sizeof raw; i++) raw[i] = static_cast<uint8_t>(i + 1);
    ctlmsg m;
    std::memcpy(&m, raw, sizeof m);
    auto out = encode(m);
    for (size_t i = 0; i < sizeof raw; i++) EXPECT_EQ(out[i], raw[i]) << "byte " << i;
}

} // namespace
