// SPDX-License-Identifier: ISC
// Signed datagrams: reading the key file, and each way a trailer is refused.
#include "fakedev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Each byte equals its index, so the first and last decoded bytes must be 0x00 and 0x1F. KEY2 is
// in capitals, which makes the tests cover both cases of hex digit.
constexpr const char *KEY1 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char *KEY2 = "F0E1D2C3B4A5968778695A4B3C2D1E0F00112233445566778899AABBCCDDEEFF";
constexpr int64_t NOW = 1'700'000'000 * NSEC;

// want is 1 for a key read, 0 for a blank or comment line and -1 for a malformed one; id counts
// only with 1.
struct keycase {
    std::string line;
    int want;
    uint32_t id;
};

TEST(keyline, ReadsIdAndSixtyFourHexDigitsOnly) {
    const std::string k = KEY1;
    // 4294967295 is the largest 32-bit ID. One more would wrap to 0, and the twenty nines do not
    // fit 64 bits either, so both must be refused rather than cut down to some other ID.
    const keycase cases[] = {
        {"1 " + k, 1, 1},
        {"4294967295\t" + k + " \r", 1, 4294967295u},
        {"  7   " + k, 1, 7},
        {"", 0, 0},
        {"   \r", 0, 0},
        {"# 1 " + k, 0, 0},
        {"  #", 0, 0},
        {"0 " + k, -1, 0},
        {"4294967296 " + k, -1, 0},
        {"99999999999999999999 " + k, -1, 0},
        {"-1 " + k, -1, 0},
        {"1" + k, -1, 0},
        {"1 " + k.substr(0, 63), -1, 0},
        {"1 " + k + "0", -1, 0},
        {"1 " + k.substr(0, 63) + "g", -1, 0},
        {"1 " + k + " # key", -1, 0},
        {"x1 " + k, -1, 0},
        {"1", -1, 0},
    };
    for (const keycase &c : cases) {
        uint32_t id = 0;
        uint8_t key[AUTH_KEYBYTES] = {};
        EXPECT_EQ(keyline(c.line, &id, key), c.want) << "'" << c.line << "'";
        if (c.want == 1) {
            EXPECT_EQ(id, c.id) << "'" << c.line << "'";
            EXPECT_EQ(key[0], 0x00);
            EXPECT_EQ(key[31], 0x1F);
        }
    }
}

struct Auth : ::testing::Test {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[32] = "/tmp/velk-auth-XXXXXX";
    std::string path;

    void SetUp() override {
        fake::reset();
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/keys";
        authwindow = AUTH_WINDOW_DEFAULT;
    }
    void TearDown() override {
        // The file goes first, since rmdir takes only an empty directory. Clearing the count keeps
        // these keys from later tests, as fake::reset does not touch them.
        unlink(path.c_str());
        rmdir(dir);
        authcnt = 0;
    }
    void keyfile(const std::string &text, mode_t mode = 0600) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        // Set explicitly because the umask affects the mode of a new file and a rewritten file
        // keeps its old one.
        chmod(path.c_str(), mode);
    }
    // No line may carry any part of a key.
    void nokeylogged() {
        // Looks for each aligned block of 8 digits, so any quoted run of 15 or more digits is
        // found wherever it starts, in the case the key file used.
        for (auto &l : fake::log)
            for (std::string k : {std::string(KEY1), std::string(KEY2)})
                for (size_t at = 0; at + 8 <= k.size(); at += 8)
                    EXPECT_EQ(l.text.find(k.substr(at, 8)), std::string::npos) << l.text;
    }
};

TEST_F(Auth, KeyFileOfTheOwnerIsLoaded) {
    // Mixes a comment, an empty line, a CRLF ending, a line of blanks and a last line without a
    // newline; only the two key lines may count.
    keyfile(std::string("# velk keys\n\n1 ") + KEY1 + "\r\n   \n4000000000 " + KEY2);
    ASSERT_EQ(readkeys(path.c_str()), 0);
    ASSERT_EQ(authcnt, 2);
    EXPECT_EQ(authtab[0].id, 1u);
    EXPECT_EQ(authtab[1].id, 4000000000u);
    EXPECT_EQ(authtab[1].key[0], 0xF0);
    EXPECT_EQ(authtab[1].key[31], 0xFF);
    EXPECT_EQ(authtab[0].last, 0u);
    EXPECT_TRUE(fake::logged(LOG_NOTICE, "auth_keys " + path + ": 2 keys"));
    nokeylogged();
}

struct refusal {
    const char *what;
    std::string text;
    mode_t mode;
    int err;
    std::string says; // after "auth_keys PATH"
};

TEST_F(Auth, BadKeyFilesRefuseStartUpAndLeaveNoKey) {
    const std::string k1 = std::string("1 ") + KEY1 + "\n", k2 = std::string("2 ") + KEY2 + "\n";
    const refusal cases[] = {
        {"world-readable", k1, 0644, EPERM,
         ": mode 0644 lets others than its owner read or write it; chmod 600 it"},
        {"group-readable", k1, 0640, EPERM,
         ": mode 0640 lets others than its owner read or write it; chmod 600 it"},
        {"world-writable", k1, 0602, EPERM,
         ": mode 0602 lets others than its owner read or write it; chmod 600 it"},
        {"malformed", k1 + "# fine\n3 " + std::string(KEY2).substr(1) + "\n" + k2, 0600, EINVAL,
         " line 3: not a key line \"ID HEX\" (ID 1 to 4294967295, HEX 64 hex digits)"},
        {"repeated ID", k1 + k2 + "1 " + KEY2 + "\n", 0600, EINVAL,
         " line 3: key ID 1 given twice"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        fake::log.clear();
        keyfile(c.text, c.mode);
        errno = 0;
        EXPECT_EQ(readkeys(path.c_str()), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(authcnt, 0);
        // The whole table is checked, not just the count, so no half-loaded key stays behind.
        for (const authkey &k : authtab) EXPECT_EQ(k.id, 0u);
        ASSERT_EQ(fake::log.size(), 1u);
        EXPECT_EQ(fake::log[0].level, LOG_ERR);
        EXPECT_EQ(fake::log[0].text, "auth_keys " + path + c.says);
        nokeylogged();
    }
}

TEST_F(Auth, KeyFileMustBeThereAndRegularAndNotTooMany) {
    errno = 0;
    EXPECT_EQ(readkeys(path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // A directory can be opened for reading, so it has to be refused for not being a regular file.
    EXPECT_EQ(readkeys(dir), -1);
    EXPECT_EQ(errno, EINVAL);
    std::string many;
    // The IDs are all different, so only the number of keys can be what refuses the file.
    for (int i = 1; i <= NKEYS + 1; i++) many += std::to_string(i) + " " + KEY1 + "\n";
    keyfile(many);
    EXPECT_EQ(readkeys(path.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fake::logged(LOG_ERR, "auth_keys " + path + ": more than 64 keys"));
    EXPECT_EQ(authcnt, 0);
}

// A datagram signed with the test key 1 (KEY1), as a client makes it.
authmsg signedmsg(uint32_t keyid, uint64_t stamp, const char *hexkey = KEY1) {
    authmsg m;
    auto *b = reinterpret_cast<uint8_t *>(&m);
    // A fixed pattern keeps the MAC reproducible: byte 99, for example, is 696 modulo 256, which
    // is 184.
    for (size_t i = 0; i < sizeof m.msg; i++) b[i] = static_cast<uint8_t>(i * 7 + 3);
    m.keyid = keyid;
    m.stamp = stamp;
    uint8_t key[AUTH_KEYBYTES];
    uint32_t id;
    // keyline serves here as the hex decoder. Its ID is thrown away; the one in the message is
    // keyid, which may name a different key or none.
    keyline("1 " + std::string(hexkey), &id, key);
    // The MAC covers the key ID and the timestamp as well, so both must be set before this.
    crypto_auth_hmacsha256(m.mac, b, AUTH_SIGNED, key);
    return m;
}

struct Trailer : Auth {
    void SetUp() override {
        Auth::SetUp();
        // Keys 1 and 7 share their bytes, which shows that the ID itself is protected; 9 differs,
        // and 2 is left out to serve as an unknown ID.
        keyfile(std::string("1 ") + KEY1 + "\n7 " + KEY1 + "\n9 " + KEY2 + "\n");
        ASSERT_EQ(readkeys(path.c_str()), 0);
    }
};

// The MAC as another implementation computes it (HMAC-SHA256 over bytes 0
// to 111): the daemon must agree with any client, not only with itself.
TEST_F(Trailer, AcceptsTheMacOfAnIndependentImplementation) {
    authmsg m = signedmsg(7, 1'700'000'000'123'456'789);
    std::string got;
    char b[3];
    // The comma expression prints two digits into b and then yields b for the append.
    for (uint8_t c : m.mac) got += (snprintf(b, sizeof b, "%02x", c), b);
    // Depends on the filler bytes, key ID, stamp and key of signedmsg; a change to any of them
    // needs a newly computed value from outside.
    EXPECT_EQ(got, "bf03bfefbfbc789d1331babc486708f4d6b33bc9da4e06995aa025d6ee59d37a");
    EXPECT_EQ(authcheck(&m, sizeof m, 1'700'000'000'123'456'789), AUTH_OK);
}

TEST_F(Trailer, EachAlteredPartIsRefusedForItsReason) {
    struct flip {
        const char *what;
        size_t byte;
        int want;
    };
    // Bytes 0 to 99 are the message, 100 the key ID, 104 the stamp and 112 to 143 the MAC.
    // Altering the stamp's top byte moves it by 2^60 ns, some 36 years, yet the answer is a bad
    // MAC: the MAC is judged before the window.
    const flip flips[] = {
        {"type", 0, AUTH_BADMAC},        {"fe", 99, AUTH_BADMAC},
        {"key ID", 100, AUTH_UNKNOWN},   {"stamp", 104, AUTH_BADMAC},
        {"stamp top", 111, AUTH_BADMAC}, {"mac", 112, AUTH_BADMAC},
        {"mac end", 143, AUTH_BADMAC},
    };
    uint64_t stamp = NOW;
    for (const flip &f : flips) {
        SCOPED_TRACE(f.what);
        // The good datagram below has the same stamp, so it would fail as a replay if the refusal
        // had recorded it. Each round needs a later stamp than the one accepted before.
        authmsg m = signedmsg(1, ++stamp);
        reinterpret_cast<uint8_t *>(&m)[f.byte] ^= 0x10;
        EXPECT_EQ(authcheck(&m, sizeof m, NOW), f.want);
        authmsg good = signedmsg(1, stamp);
        EXPECT_EQ(authcheck(&good, sizeof good, NOW), AUTH_OK); // refusals left no mark
    }
    // Keys 1 and 7 are the same bytes: the ID is signed, so it cannot be swapped.
    authmsg m = signedmsg(1, ++stamp);
    m.keyid = 7;
    EXPECT_EQ(authcheck(&m, sizeof m, NOW), AUTH_BADMAC);
}

TEST_F(Trailer, OnlyTheExactLengthCarriesATrailer) {
    authmsg m = signedmsg(1, NOW);
    // The message itself is correctly signed, so the length is the only thing that can refuse it;
    // 143 and 145 sit on either side of the right one.
    for (long len : {0L, 4L, 100L, 112L, 143L, 145L, 1000L})
        EXPECT_EQ(authcheck(&m, len, NOW), AUTH_LENGTH) << len << " bytes";
    EXPECT_EQ(authcheck(&m, 144, NOW), AUTH_OK);
}

TEST_F(Trailer, UnknownKeyAndWrongKeyAreRefused) {
    authmsg other = signedmsg(2, NOW);
    EXPECT_EQ(authcheck(&other, sizeof other, NOW), AUTH_UNKNOWN);
    authmsg wrongkey = signedmsg(9, NOW); // 9 holds KEY2
    EXPECT_EQ(authcheck(&wrongkey, sizeof wrongkey, NOW), AUTH_BADMAC);
    // Same ID and stamp as the refused one, so only the key makes the difference.
    authmsg right = signedmsg(9, NOW, KEY2);
    EXPECT_EQ(authcheck(&right, sizeof right, NOW), AUTH_OK);
}

TEST_F(Trailer, TimestampMustLieWithinTheWindow) {
    struct stampcase {
        int64_t off;
        int want;
    };
    // Ascending, so that each accepted one is later than the last.
    const stampcase cases[] = {
        {-31 * NSEC, AUTH_WINDOW}, {-30 * NSEC - 1, AUTH_WINDOW},
        {-30 * NSEC, AUTH_OK},     {0, AUTH_OK},
        {30 * NSEC, AUTH_OK},      {30 * NSEC + 1, AUTH_WINDOW},
        {31 * NSEC, AUTH_WINDOW},
    };
    for (const stampcase &c : cases) {
        authmsg m = signedmsg(1, static_cast<uint64_t>(NOW + c.off));
        EXPECT_EQ(authcheck(&m, sizeof m, NOW), c.want) << c.off << " ns";
    }
    authwindow = 5;
    // Key 7 has accepted nothing yet, while key 1 now stands at NOW plus 30 seconds and would also
    // see this stamp as a replay.
    authmsg m = signedmsg(7, static_cast<uint64_t>(NOW - 6 * NSEC));
    EXPECT_EQ(authcheck(&m, sizeof m, NOW), AUTH_WINDOW);
    // The distance from NOW, about 1.67e19 ns, does not fit a signed 64-bit number; taken as
    // signed it would turn negative and could look small.
    authmsg far = signedmsg(7, UINT64_MAX);
    EXPECT_EQ(authcheck(&far, sizeof far, NOW), AUTH_WINDOW);
}

TEST_F(Trailer, ReplaysAndReorderedDatagramsAreRefusedPerKey) {
    authmsg first = signedmsg(1, NOW), second = signedmsg(1, NOW + 5);
    EXPECT_EQ(authcheck(&second, sizeof second, NOW), AUTH_OK);
    EXPECT_EQ(authcheck(&second, sizeof second, NOW), AUTH_REPLAY);
    EXPECT_EQ(authcheck(&first, sizeof first, NOW), AUTH_REPLAY); // older, arrived late
    // Key 7 keeps its own last timestamp.
    authmsg seven = signedmsg(7, NOW);
    EXPECT_EQ(authcheck(&seven, sizeof seven, NOW), AUTH_OK);
    // A forged datagram with a later stamp must not lock the key out.
    authmsg forged = signedmsg(1, NOW + 10 * NSEC);
    forged.mac[0] ^= 1;
    EXPECT_EQ(authcheck(&forged, sizeof forged, NOW), AUTH_BADMAC);
    // Later than the accepted NOW + 5 but earlier than the forged stamp, so it passes only if the
    // forgery left the key's last timestamp alone.
    authmsg third = signedmsg(1, NOW + 6);
    EXPECT_EQ(authcheck(&third, sizeof third, NOW), AUTH_OK);
}

} // namespace

// The receive step with auth_keys set: the sender first, then the trailer,
// and only a datagram that passes both reaches the device.
// The rate limits keep state: each test starts a fresh minute, below the
// clock of the other tests of the receive step.
int64_t mono = 0;

struct SignedControl : Trailer {
    void SetUp() override {
        Trailer::SetUp();
        // The jump makes any pending report due now, and the log is cleared further down. The
        // second jump then puts the test itself into a fresh minute.
        ctlflush(mono += 10000); // what earlier tests left pending
        mono += 10000;
        // A path that is not empty is what turns the check on. This file is not read here; the
        // keys are those Trailer loaded.
        strcpy(authkeys, "/etc/velk.keys");
        for (uint32_t &n : authrefused) n = 0;
        stats = velkstats{};
        fake::log.clear();
    }
    void TearDown() override {
        // Left set, it would make later tests of the receive step need signed datagrams.
        authkeys[0] = 0;
        Trailer::TearDown();
    }
    // A signed join of 239.1.2.3 under key 1, stamped at `at`.
    authmsg join(uint64_t at) {
        authmsg m{};
        m.msg.type = CMD_SETIPFILTER;
        m.msg.addr = 0xEF010203;
        m.keyid = 1;
        m.stamp = at;
        uint8_t key[AUTH_KEYBYTES];
        uint32_t id;
        keyline(std::string("1 ") + KEY1, &id, key);
        crypto_auth_hmacsha256(m.mac, reinterpret_cast<uint8_t *>(&m), AUTH_SIGNED, key);
        return m;
    }
    void send(authmsg m, long len = sizeof(authmsg), uint32_t from = 0x7F000001) {
        // Two clocks go in: mono, in seconds, drives the rate limits, and NOW, in nanoseconds, is
        // what stamps are compared with.
        ctldatagram(3, &m.msg, len, from, mono, NOW);
    }
};

TEST_F(SignedControl, ServedOnlyWithAValidTrailerAndCountedByReason) {
    send(join(NOW), 100); // the plain datagram
    send(join(NOW), 143);
    authmsg bad = join(NOW);
    bad.mac[5] ^= 4;
    send(bad);
    send(join(NOW - 31 * NSEC));
    EXPECT_TRUE(fake::calls.empty());
    // The same stamp as in the refused datagrams above, none of which used it up.
    send(join(NOW));
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
    // 515 is 0x0203, the last two bytes of 239.1.2.3.
    EXPECT_EQ(dvbcfg[0].bf.pid, 515);
    EXPECT_EQ(stats.bytype[CMD_SETIPFILTER], 1u);
    send(join(NOW)); // again: a replay
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
    EXPECT_EQ(dvbcfg[0].refcnt, 1);
    // In the order of the log line: length, unknown key, bad MAC, window, replay. The two lengths
    // are the 100 and 143 byte datagrams.
    const uint32_t want[NAUTHFAIL] = {2, 0, 1, 1, 1};
    for (int i = 0; i < NAUTHFAIL; i++) EXPECT_EQ(authrefused[i], want[i]) << "reason " << i + 1;
    EXPECT_EQ(stats.shortdg + stats.empty + stats.other, 0u);
}

TEST_F(SignedControl, DisallowedSendersAreDroppedBeforeTheTrailerIsLookedAt) {
    send(join(NOW), sizeof(authmsg), 0x0A000001);
    EXPECT_TRUE(fake::calls.empty());
    EXPECT_EQ(stats.dropped, 1u);
    for (uint32_t n : authrefused) EXPECT_EQ(n, 0u);
    send(join(NOW)); // the key's last timestamp did not move
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
}

TEST_F(SignedControl, RefusalsAreLoggedAtMostOnceAMinuteWithTheCounts) {
    // The first refusal of a fresh minute is logged at once; the ones after it are gathered for
    // the next line.
    send(join(NOW), 100);
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].level, LOG_WARNING);
    EXPECT_EQ(fake::log[0].text, "refused 1 unauthenticated datagrams (length 1, unknown key 0, "
                                 "bad MAC 0, window 0, replay 0), the last from 127.0.0.1");
    authmsg other = join(NOW);
    // Changed after signing, so the MAC is wrong too, but the key is looked up first and the
    // refusal counts as an unknown key.
    other.keyid = 2;
    send(other, sizeof other, 0x7F000002);
    send(join(NOW + 40 * NSEC));
    // Half a minute after the first line nothing may be written; the second step reaches 60
    // seconds and releases the report. It counts 2, not 3, as the counts start again after each
    // line.
    mono += 30;
    ctlflush(mono);
    EXPECT_EQ(fake::log.size(), 1u);
    mono += 30;
    ctlflush(mono);
    ASSERT_EQ(fake::log.size(), 2u);
    EXPECT_EQ(fake::log[1].text, "refused 2 unauthenticated datagrams (length 0, unknown key 1, "
                                 "bad MAC 0, window 1, replay 0), the last from 127.0.0.1");
}

TEST_F(SignedControl, WithoutAuthKeysTheTrailerIsNotLookedFor) {
    // The keys are still loaded; the empty path alone turns the check off.
    authkeys[0] = 0;
    authmsg m = join(0); // any stamp, any MAC: nothing checks them
    m.mac[0] ^= 1;
    // Eight bytes are enough for a plain join, and with the check off their number is not held
    // against the signed length.
    send(m, 8);
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
    for (uint32_t n : authrefused) EXPECT_EQ(n, 0u);
}
