// SPDX-License-Identifier: ISC
// Signing: the key file as velkctl reads it, the trailer against another
// implementation's MAC, and the options that ask for it.
#include "cli.h"
#include "key.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The bytes count up from 0x00 to 0x1F, so a shifted or swapped byte is easy to see; KEY2 has
// upper-case digits to cover both spellings.
const std::string KEY1 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string KEY2 = "F0E1D2C3B4A5968778695A4B3C2D1E0F00112233445566778899AABBCCDDEEFF";

// Returns the text of the refusal, or an empty string when the key was found. An exception of
// another type passes through and fails the test.
std::string message(const std::string &text, uint32_t id) {
    try {
        findkey("keys", text, id);
    } catch (const usage_error &e) {
        return e.what();
    }
    return "";
}

TEST(findkey, PicksTheKeyOfTheIdAmongCommentsAndBlanks) {
    // Covers a CRLF ending, a line of blanks, a tab as separator, trailing spaces and the largest
    // 32-bit ID.
    const std::string text = "# keys\n\n1 " + KEY1 + "\r\n  \n4294967295\t" + KEY2 + "  \n";
    signkey k = findkey("keys", text, 4294967295u);
    EXPECT_EQ(k.id, 4294967295u);
    EXPECT_EQ(k.key[0], 0xF0);
    EXPECT_EQ(k.key[31], 0xFF);
    EXPECT_EQ(findkey("keys", text, 1).key[31], 0x1F);
}

// In the cases with a bad second line, ID 1 is asked for and the first line holds it. The refusal
// shows that findkey reads on past a match and checks the other lines too.
TEST(findkey, RefusesWhatVelkRefusesWithoutShowingKeys) {
    const std::string bad = "--key-file keys line 2: not a key line; accepted: \"ID HEX\", ID a "
                            "decimal from 1 to 4294967295, HEX 64 hex digits";
    struct badcase {
        std::string text, want;
    };
    const badcase cases[] = {
        {"1 " + KEY1 + "\n0 " + KEY2, bad},
        {"1 " + KEY1 + "\n4294967296 " + KEY2, bad},
        {"1 " + KEY1 + "\n2 " + KEY2.substr(1), bad},
        {"1 " + KEY1 + "\n2 " + KEY2 + "0", bad},
        {"1 " + KEY1 + "\n2" + KEY2, bad},
        {"1 " + KEY1 + "\n2 " + KEY2.substr(0, 63) + "x", bad},
        {"1 " + KEY1 + "\n1 " + KEY2, "--key-file keys line 2: key ID 1 given twice"},
        {"# only\n", "--key-id: no key with ID 1 in keys"},
    };
    for (const badcase &c : cases) {
        std::string got = message(c.text, 1);
        EXPECT_EQ(got, c.want) << c.text;
        // Messages may end up in terminals and logs, so the start of the key must not appear in
        // them.
        EXPECT_EQ(got.find(KEY2.substr(0, 8)), std::string::npos);
    }
}

// Only read and write bits for group and others matter: 0611 passes because 0611 & 066 is 0, while
// 0620 leaves 020. The file type bits are included, as stat would deliver them.
TEST(checkkeymode, OnlyTheOwnerMayReadOrWrite) {
    for (mode_t ok : {0600, 0400, 0700, 0611})
        EXPECT_NO_THROW(checkkeymode("keys", S_IFREG | ok)) << std::oct << ok;
    for (mode_t bad : {0644, 0640, 0604, 0620, 0602, 0666})
        EXPECT_THROW(checkkeymode("keys", S_IFREG | bad), usage_error) << std::oct << bad;
}

// HMAC-SHA256 over bytes 0 to 111 as another implementation computes it.
TEST(sign, TrailerIsIdStampAndTheMacOfAnIndependentImplementation) {
    std::array<uint8_t, sizeof(ctlmsg)> body;
    // The cast keeps the low 8 bits: index 36 gives 255 and index 37 gives 262, stored as 6.
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 7 + 3);
    signkey k = findkey("keys", "7 " + KEY1, 7);
    auto out = sign(body, k, 1'700'000'000'123'456'789u);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), out.begin()));
    std::string hex;
    char b[3];
    // The trailer starts right after the 100 bytes of the message: 4 bytes of ID and 8 of time
    // stamp, both little-endian, then the 32-byte MAC. The comma expression formats into b first
    // and then appends it.
    for (size_t i = 100; i < out.size(); i++) hex += (snprintf(b, sizeof b, "%02x", out[i]), b);
    EXPECT_EQ(hex, "07000000"
                   "15cd853dfe9c9717"
                   "bf03bfefbfbc789d1331babc486708f4d6b33bc9da4e06995aa025d6ee59d37a");
}

// Ties writer and reader together: a change to the line format in keytext that findkey doesn't
// follow fails here.
TEST(keytext, IsALineVelkReadsBack) {
    std::array<uint8_t, AUTH_KEYBYTES> key;
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(0xF0 - i);
    std::string line = keytext(42, key);
    EXPECT_EQ(line.substr(0, 5), "42 f0");
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(findkey("keys", line, 42).key, key);
}

// Gives the braced lists below a vector to become. The views point at string literals, so they
// stay valid after args is gone.
invocation parse(std::vector<std::string_view> args) {
    return parseargs(args);
}

TEST(parseargs, KeyOptionsGoTogetherAndKeygenTakesAnOptionalId) {
    invocation inv = parse({"--key-file", "/etc/velk.keys", "join", "239.1.2.3", "--key-id", "9"});
    EXPECT_EQ(inv.keyfile, "/etc/velk.keys");
    EXPECT_EQ(inv.keyid, 9u);
    EXPECT_TRUE(parse({"join", "239.1.2.3"}).keyfile.empty());
    // Either key option without the other is refused, as are an empty file name and IDs outside 1
    // to 4294967295. Every list needs at least two words, because the failure message reads
    // bad[1].
    for (std::vector<std::string_view> bad : {
             std::vector<std::string_view>{"--key-file", "k", "join", "239.1.2.3"},
             {"--key-id", "1", "join", "239.1.2.3"},
             {"--key-file", "k", "--key-id", "0", "join", "239.1.2.3"},
             {"--key-file", "k", "--key-id", "4294967296", "join", "239.1.2.3"},
             {"--key-file=", "--key-id", "1", "join", "239.1.2.3"},
             {"keygen", "0"},
             {"keygen", "1", "2"},
         })
        EXPECT_THROW(parse(bad), usage_error) << bad[0] << " " << bad[1];
    EXPECT_EQ(parse({"keygen"}).act, action::keygen);
    // Without an ID, keygen uses 1.
    EXPECT_EQ(parse({"keygen"}).keyid, 1u);
    EXPECT_EQ(parse({"keygen", "4294967295"}).keyid, 4294967295u);
}

} // namespace
