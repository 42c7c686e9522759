// SPDX-License-Identifier: ISC
// Broadcasts as velkctl makes them: the worked example of docs/security.md,
// byte for byte, and the targets it takes.
#include "../securityexample.h"
#include "broadcast.h"
#include "cli.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the two halves of making a broadcast: a parsed command is encoded and signed for a
// target, and target words are split into a kind and a name. Signing gets a fixed seed, number and
// time, so the bytes can be compared with the documented ones.
TEST(bcastsign, MakesTheDocumentedExample) {
    const std::string_view args[] = {"join", "239.1.2.3"};
    const invocation inv = parseargs(args);
    std::array<uint8_t, 32> seed;
    for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(i);
    auto dg = bcastsign(encode(inv.msg), TARGET_TAG, "europe", 7, 1767225600000000000ull, seed);
    const std::vector<uint8_t> want = documented();
    ASSERT_EQ(want.size(), sizeof(bcastmsg));
    EXPECT_EQ(std::vector<uint8_t>(dg.begin(), dg.end()), want);
}

TEST(readtarget, AllOneReceiverOrATag) {
    EXPECT_EQ(readtarget("all"), (std::pair<uint8_t, std::string>{TARGET_ALL, ""}));
    EXPECT_EQ(readtarget("id:rx1"), (std::pair<uint8_t, std::string>{TARGET_ONE, "rx1"}));
    // The longest name taken has 31 characters; the last bad case adds one more and is refused.
    EXPECT_EQ(readtarget("tag:abcdefghijklmnopqrstuvwxyz01234"),
              (std::pair<uint8_t, std::string>{TARGET_TAG, "abcdefghijklmnopqrstuvwxyz01234"}));
    // The kinds are case-sensitive, and a name may not be empty or hold a space or comma.
    for (const char *bad : {"", "All", "id:", "tag:", "id:a b", "tag:a,b", "name:x",
                            "tag:abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_THROW(readtarget(bad), usage_error) << bad;
}

} // namespace
