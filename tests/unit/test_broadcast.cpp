// SPDX-License-Identifier: ISC
// Broadcasts: the window of each key, the order of the checks, whom a
// datagram is for, the state file across a restart, and the configuration.
#include "../securityexample.h"
#include "fakedev.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Tests signed broadcasts from the sequence window up to the device request, and the configuration
// lines that set them up. The Broadcast fixture installs the public half of a key pair as key 7
// and names the receiver; make() then builds signed messages for bcastcheck() or bcastdatagram().
// BroadcastConfig instead writes small files and has them read back as settings. Both work on the
// daemon's global state, so what a test changes has to be put back before the next one.
constexpr uint64_t EXAMPLE_SEQ = 1767225600000000000ull;

// One key and one receiver, rx1 with the tags europe and beam2, set up anew for each test.
// fake::reset() leaves the broadcast globals alone, so TearDown() clears them itself.
struct Broadcast : ::testing::Test {
    uint8_t pub[32], sk[64];
    char dir[64] = "/tmp/velk-bcast-XXXXXX";

    void SetUp() override {
        fake::reset();
        ASSERT_GE(sodium_init(), 0);
        uint8_t seed[32];
        // The seed is fixed because the documented example has to verify under the key pair
        // derived from it; with another seed that test would fail at the signature.
        for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(i);
        crypto_sign_seed_keypair(pub, sk, seed);
        ASSERT_NE(mkdtemp(dir), nullptr);
        bcastcnt = 1;
        bcasttab[0] = bcastkey{};
        bcasttab[0].id = 7;
        memcpy(bcasttab[0].pub, pub, sizeof pub);
        strcpy(receiverid, "rx1");
        strcpy(receivertags, "europe,beam2");
    }
    void TearDown() override {
        bcastcnt = 0;
        sodium_memzero(bcasttab, sizeof bcasttab);
        receiverid[0] = receivertags[0] = 0;
        bcaststate[0] = 0;
        bcastwindow = 0;
        bcastgroup = 0;
        for (uint32_t &c : bcastcount) c = 0;
        std::string rm = std::string("rm -rf ") + dir;
        EXPECT_EQ(system(rm.c_str()), 0);
        fake::reset();
    }

    // Every field is filled in before sign() runs, so a test that alters a signed one afterwards
    // holds a forged message. A short name is padded with zeros; one that fills the field has no
    // terminator.
    bcastmsg make(uint64_t seq, uint8_t target = TARGET_ALL, const char *name = "",
                  uint32_t keyid = 7) {
        bcastmsg m{};
        m.msg.type = CMD_SETIPFILTER;
        m.msg.addr = 0xEF010203;
        m.target = target;
        memcpy(m.name, name, std::min(strlen(name), sizeof m.name));
        m.keyid = keyid;
        m.seq = seq;
        sign(m);
        return m;
    }
    // The signature covers BCAST_CONTEXT followed by the first BCAST_SIGNED bytes of the message,
    // so a signature over the message alone would not match.
    void sign(bcastmsg &m) {
        uint8_t text[BCAST_CONTEXT.size() + BCAST_SIGNED];
        memcpy(text, BCAST_CONTEXT.data(), BCAST_CONTEXT.size());
        memcpy(text + BCAST_CONTEXT.size(), &m, BCAST_SIGNED);
        crypto_sign_detached(m.sig, nullptr, text, sizeof text, sk);
    }
};

TEST_F(Broadcast, EachSequenceIsActedOnOnceWithinTheWindow) {
    struct step {
        uint64_t seq;
        int want;
    } steps[] = {
        {0, BC_SEQUENCE}, // nothing seen: the floor is 0
        {100, BC_SERVED},
        {100, BC_REPEATED},
        {99, BC_SERVED},
        {99, BC_REPEATED},
        {37, BC_SERVED},   // 100 - 63: the oldest the window holds
        {36, BC_SEQUENCE}, // 100 - 64
        {101, BC_SERVED},
        {37, BC_SEQUENCE},
        {38, BC_SERVED},
        {500, BC_SERVED},
        {437, BC_SERVED},
        {436, BC_SEQUENCE},
        {101, BC_SEQUENCE},
        {499, BC_SERVED},
        {500, BC_REPEATED},
        {~uint64_t{0}, BC_SERVED},
        {~uint64_t{0}, BC_REPEATED},
    };
    // One key runs through all the steps, so their order matters. After 101 the window reaches
    // back to 101 - 63 = 38, which is why 37, served a moment ago, is now too old rather than a
    // repeat. The jump to 500 is wider than the window and must leave no old marks behind: 437 and
    // 499 still count as new.
    bcastkey k{};
    for (const step &s : steps) EXPECT_EQ(bcastseq(k, s.seq), s.want) << s.seq;
}

// Each message is wrong in a later check than the one before, and often in a following one too, so
// the result tells which check came first: length, key, signature, target, then sequence.
TEST_F(Broadcast, TheChecksRunInOrderAndOnlyWhatIsForThisReceiverMovesTheWindow) {
    bcastmsg good = make(1000);
    EXPECT_EQ(bcastcheck(&good, sizeof good - 1, 0), BC_LENGTH);
    EXPECT_EQ(bcastcheck(&good, sizeof good + 1, 0), BC_LENGTH);
    bcastmsg unknown = make(1000, TARGET_ONE, "rx2", 8); // wrong key ID before the target
    EXPECT_EQ(bcastcheck(&unknown, sizeof unknown, 0), BC_KEY);
    // One flipped bit at each offset has to give BC_SIGNATURE. BC_SKIPPED would mean that the
    // target was believed before it was verified. The offsets stay clear of the key ID, where a
    // change would give BC_KEY.
    for (size_t byte : {size_t{0}, size_t{100}, size_t{101}, size_t{136}, size_t{207}}) {
        bcastmsg m = make(1000, TARGET_ONE, "rx2"); // another's, but forged: refused
        reinterpret_cast<uint8_t *>(&m)[byte] ^= 0x10;
        EXPECT_EQ(bcastcheck(&m, sizeof m, 0), BC_SIGNATURE) << byte;
    }
    // Had this skipped message moved the window to 5000, the good one at 1000 would lie more than
    // 63 behind and be refused below.
    bcastmsg other = make(5000, TARGET_ONE, "rx2");
    EXPECT_EQ(bcastcheck(&other, sizeof other, 0), BC_SKIPPED);
    EXPECT_EQ(bcasttab[0].high, 0u);
    EXPECT_EQ(bcastcheck(&good, sizeof good, 0), BC_SERVED);
    EXPECT_EQ(bcastcheck(&good, sizeof good, 0), BC_REPEATED);
    bcastwindow = 30;
    constexpr int64_t NOW = 1'700'000'000 * NSEC;
    // With a window set, the sequence is also read as a time in nanoseconds. Both values are far
    // above the 1000 served before, so only the distance from NOW, 31 or 29 seconds against 30,
    // tells them apart.
    bcastmsg late = make(NOW - 31 * NSEC), fine = make(NOW + 29 * NSEC);
    EXPECT_EQ(bcastcheck(&late, sizeof late, NOW), BC_WINDOW);
    EXPECT_EQ(bcastcheck(&fine, sizeof fine, NOW), BC_SERVED);
}

// Names match whole, never by prefix, and a tag matches one entry of the list: "europe,beam2" is
// the list's own text and still matches nothing. A target value outside the three known ones is
// for nobody.
TEST_F(Broadcast, ATargetIsThisReceiversNameOrOneOfItsTags) {
    struct tcase {
        uint8_t target;
        const char *name;
        bool want;
    } cases[] = {
        {TARGET_ALL, "", true},       {TARGET_ALL, "anything", true},
        {TARGET_ONE, "rx1", true},    {TARGET_ONE, "rx", false},
        {TARGET_ONE, "rx10", false},  {TARGET_ONE, "", false},
        {TARGET_TAG, "europe", true}, {TARGET_TAG, "beam2", true},
        {TARGET_TAG, "beam", false},  {TARGET_TAG, "europe,beam2", false},
        {TARGET_TAG, "", false},      {3, "rx1", false},
    };
    for (const tcase &c : cases) {
        char name[BCAST_NAMEBYTES] = {};
        memcpy(name, c.name, std::min(strlen(c.name), sizeof name));
        EXPECT_EQ(bcastfor(c.target, name), c.want) << int{c.target} << " " << c.name;
    }
    // All 31 bytes may be the name: nothing past them is read.
    strcpy(receiverid, "abcdefghijklmnopqrstuvwxyz01234");
    char full[BCAST_NAMEBYTES];
    memcpy(full, receiverid, sizeof full);
    EXPECT_TRUE(bcastfor(TARGET_ONE, full));
    receiverid[0] = 0;
    // A plain comparison would find these two empty names equal, so the missing name needs a check
    // of its own.
    char none[BCAST_NAMEBYTES] = {};
    EXPECT_FALSE(bcastfor(TARGET_ONE, none)); // no receiver_id: nothing is for it by name
}

TEST_F(Broadcast, TheHighestSequenceSurvivesARestartAsTheFloor) {
    snprintf(bcaststate, sizeof bcaststate, "%s/state", dir);
    bcastmsg a = make(2000), b = make(1990);
    ASSERT_EQ(bcastcheck(&a, sizeof a, 0), BC_SERVED);
    // The true forces the write, and the time given starts the one-second wait that the deadlines
    // below are measured from.
    ASSERT_EQ(bcastsave(10 * NSEC, true), 0);
    std::ifstream f(bcaststate);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "7 2000\n");
    // The restart: a fresh window read from the file.
    bcasttab[0].high = bcasttab[0].floor = bcasttab[0].seen = 0;
    ASSERT_EQ(bcastload(bcaststate), 0);
    EXPECT_EQ(bcastcheck(&a, sizeof a, 0), BC_SEQUENCE);
    // 1990 is only 10 behind 2000 and was never served, but the file keeps just the highest
    // number. Which lower ones were seen is lost, so all of them have to be refused.
    EXPECT_EQ(bcastcheck(&b, sizeof b, 0), BC_SEQUENCE); // within the window before: gone now
    bcastmsg c = make(2001);
    EXPECT_EQ(bcastcheck(&c, sizeof c, 0), BC_SERVED);
    // Written at most once a second, unless at exit.
    EXPECT_EQ(bcastdeadline(), 11 * NSEC);
    // Half a second after the last write is too early, so the deadline stays. The flush at 11
    // seconds writes 2001, and INT64_MAX then says that nothing is waiting to be saved.
    bcastflush(10 * NSEC + NSEC / 2);
    EXPECT_EQ(bcastdeadline(), 11 * NSEC);
    bcastflush(11 * NSEC);
    EXPECT_EQ(bcastdeadline(), INT64_MAX);
    std::ifstream g(bcaststate);
    std::stringstream again;
    again << g.rdbuf();
    EXPECT_EQ(again.str(), "7 2001\n");
    EXPECT_EQ(bcastload("/nonexistent/state"), 0); // the first start
}

TEST_F(Broadcast, AServedBroadcastActsAsTheRequestAndARefusalIsSaidWithItsCounts) {
    bcastmsg m = make(3000);
    // The request counters are not part of fake::reset(), so the test compares with the count
    // before.
    uint32_t joins = stats.bytype[CMD_SETIPFILTER];
    bcastdatagram(0, &m, sizeof m, 0);
    ASSERT_EQ(fake::of(SETBFILTER).size(), 1u);
    EXPECT_EQ(stats.bytype[CMD_SETIPFILTER], joins + 1);
    bcastdatagram(0, &m, sizeof m, 0); // the uplink's repeat
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
    bcastmsg forged = make(3001);
    // Changed after signing, so the signature no longer fits.
    forged.msg.addr ^= 1;
    bcastdatagram(0, &forged, sizeof forged, 0);
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
    EXPECT_EQ(bcastcount[BC_SERVED], 1u);
    EXPECT_EQ(bcastcount[BC_REPEATED], 1u);
    EXPECT_EQ(bcastcount[BC_SIGNATURE], 1u);
    bool said = false;
    // The total is 1 although two datagrams were turned away: a repeat is expected traffic,
    // counted in BC_REPEATED but left out of the refusals.
    for (const auto &l : fake::log)
        said = said || l.text.find("refused 1 broadcast datagrams (length 0, key 0, signature 1, "
                                   "sequence 0, window 0)") != std::string::npos;
    EXPECT_TRUE(said);
}

// The example of docs/security.md verifies and is served, to a receiver of
// the tag europe.
TEST_F(Broadcast, TheDocumentedExampleIsServed) {
    // The size is checked before the copy, so missing or misread rows stop the test here. The
    // clock is given as 0 and bcastwindow is 0, so the example's age plays no part.
    std::vector<uint8_t> bytes = documented();
    bcastmsg m;
    ASSERT_EQ(bytes.size(), sizeof m);
    memcpy(&m, bytes.data(), sizeof m);
    EXPECT_EQ(m.seq, EXAMPLE_SEQ);
    EXPECT_EQ(m.msg.addr, 0xEF010203u);
    EXPECT_EQ(bcastcheck(&m, sizeof m, 0), BC_SERVED);
}

TEST_F(Broadcast, TheGroupsFilterIsARequestsForItHeldAsConfigured) {
    settings st{};
    st.bgroup = 0xEFFF0001; // 239.255.0.1: the low 23 bits, 7f:00:01
    st.bpid = TUNE_UNSET;
    filterslot s = bcastfilter(st);
    EXPECT_EQ(s.inuse, 1u);
    EXPECT_EQ(s.byreq, 0);
    EXPECT_EQ(s.bf.pid, 1);
    EXPECT_EQ(s.bf.filt[0], TABLE_MPE);
    const uint8_t mac[6] = {0x01, 0x00, 0x5E, 0x7F, 0x00, 0x01};
    // The high byte of a filter word is the value and the low byte the mask, so 0x5E is expected
    // as 0x5EFF. MACWORD gives the word that holds each address byte.
    for (int b = 0; b < 6; b++) EXPECT_EQ(s.bf.filt[MACWORD[b]], mac[b] << 8 | 0xFF) << b;
    st.bpid = 4000;
    EXPECT_EQ(bcastfilter(st).bf.pid, 4000);
    EXPECT_STREQ(filterorigin(s), "configured");
}

} // namespace

namespace {

struct BroadcastConfig : ::testing::Test {
    char dir[64] = "/tmp/velk-bcfg-XXXXXX";
    std::string path;
    void SetUp() override {
        fake::reset();
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/velk.conf";
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir);
    }
    int read(const std::string &text, settings *st) {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before readsettings() opens the file.
        std::ofstream(path) << text;
        return readsettings(path.c_str(), st);
    }
};

// A bad group fails the whole read with -1, unlike a bad name or tag list, which leaves the read
// successful. The port is checked as text as well: 0001061 is refused although its value is 1061.
TEST_F(BroadcastConfig, AGroupWithAnOptionalPortNeverTheControlOne) {
    struct gcase {
        const char *value;
        int want;
        const char *shown;
    } cases[] = {
        {"239.255.0.1", 1, "239.255.0.1:1061"},
        {"239.255.0.1:5000", 1, "239.255.0.1:5000"},
        {"224.0.1.1:65535", 1, "224.0.1.1:65535"},
        {"239.255.0.1:1060", -1, nullptr}, // the control port
        {"10.0.0.1", -1, nullptr},
        {"224.0.0.5", -1, nullptr}, // the link's own
        {"239.1.1.1:0", -1, nullptr},
        {"239.1.1.1:70000", -1, nullptr},
        {"239.1.1.1:", -1, nullptr},
        {"239.1.1.1:12a", -1, nullptr},
        {"239.1.1.1:0001061", -1, nullptr},
        {"", -1, nullptr},
    };
    int index, row = cfgfind("broadcast_group", &index);
    ASSERT_GE(row, 0);
    for (const gcase &c : cases) {
        // Static, so the same object serves every case and still holds the previous one's values
        // when the next read starts.
        static settings st;
        EXPECT_EQ(read(std::string("broadcast_group ") + c.value + "\n", &st), c.want) << c.value;
        if (c.want < 0) continue;
        char buf[64];
        ASSERT_TRUE(cfgshow(st, row, 0, buf, sizeof buf));
        EXPECT_STREQ(buf, c.shown);
    }
    // The control port as start-up has it: the place pass first, wherever its line is.
    std::ofstream(path) << "broadcast_group 239.255.0.1\nport 1061\n";
    ASSERT_EQ(readplaces(path.c_str(), 0), 0);
    static settings st;
    EXPECT_EQ(parsesettings(&st), -1); // the group's default port
    // readplaces() set this global to 1061 and the fixture does not restore it; left so, a later
    // group without a port would clash with it.
    controlport = CONTROL_PORT;
}

// The limits are tested from both sides: 8 tags pass and 9 do not, a name of 31 characters passes
// and one of 32 does not. A bad list is dropped whole, so "a,,b" does not leave "a", and in the
// last case the x of the first line stays.
TEST_F(BroadcastConfig, NamesAreCheckedAndABadListKeepsWhatTheKeyHad) {
    struct ncase {
        const char *line;
        const char *id, *tags;
    } cases[] = {
        {"receiver_id rx-0001\nreceiver_tags europe,beam2\n", "rx-0001", "europe,beam2"},
        {"receiver_id a,b\n", "", ""}, // one name only
        {"receiver_tags a,,b\n", "", ""},
        {"receiver_tags a,\n", "", ""},
        {"receiver_tags 1,2,3,4,5,6,7,8\n", "", "1,2,3,4,5,6,7,8"},
        {"receiver_tags 1,2,3,4,5,6,7,8,9\n", "", ""},
        {"receiver_id abcdefghijklmnopqrstuvwxyz01234\n", "abcdefghijklmnopqrstuvwxyz01234", ""},
        {"receiver_id abcdefghijklmnopqrstuvwxyz012345\n", "", ""},
        {"receiver_tags x\nreceiver_tags x#y\n", "", "x"},
    };
    for (const ncase &c : cases) {
        static settings st;
        EXPECT_EQ(read(c.line, &st), 1) << c.line;
        // An empty string expected right after a case that set a name also shows that each read
        // starts from the defaults, since st is shared.
        EXPECT_STREQ(st.receiverid, c.id) << c.line;
        EXPECT_STREQ(st.receivertags, c.tags) << c.line;
    }
}

} // namespace
