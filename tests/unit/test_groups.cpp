// SPDX-License-Identifier: ISC
// follow_groups: the kernel's table of memberships read, and each group's
// share of its filter taken and given back as requests take and give theirs.
#include "fakedev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// As the kernel writes it; the groups as the hex of their network-order word.
std::string table(const std::vector<std::string> &dvb0) {
    std::string t = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
                    "1\tlo        :     1      V3\n"
                    "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
                    "7\tdvb0      :     3      V3\n"
                    "\t\t\t\t010000E0     1 0:00000000\t\t0\n";
    for (auto &g : dvb0) t += "\t\t\t\t" + g + "     1 0:00000000\t\t0\n";
    t += "8\tdvb01     :     1      V3\n"
         "\t\t\t\t050201EF     1 0:00000000\t\t0\n";
    return t;
}

TEST(Groups, TheTableIsReadForTheInterfaceAloneAndTheLinksOwnGroupsLeftOut) {
    struct {
        std::vector<std::string> dvb0;
        std::vector<uint32_t> want;
    } cases[] = {
        {{}, {}},                                             // 224.0.0.1 only
        {{"030201EF"}, {0xEF010203}},                         // 239.1.2.3
        {{"030201EF", "040201EF"}, {0xEF010203, 0xEF010204}}, // two
        {{"FB0000E0", "0A0000E0"}, {}},                       // 224.0.0.251, 224.0.0.10
        {{"010100E0", "030201ef"}, {0xE0000101, 0xEF010203}}, // 224.0.1.1 is not local
        {{"030201EF", "030201EF"}, {0xEF010203}},             // once
        {{"0302EF", "zz0201EF"}, {}},                         // not eight hex digits
    };
    for (auto &c : cases) {
        std::string t = table(c.dvb0);
        uint32_t out[NFOLLOW];
        int n = readgroups(t.data(), t.size(), "dvb0", out, NFOLLOW);
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.want) << t;
    }
    uint32_t out[1];
    std::string t = table({"030201EF", "040201EF"});
    EXPECT_EQ(readgroups(t.data(), t.size(), "dvb0", out, 1), 1); // never past the room
    EXPECT_EQ(readgroups(t.data(), t.size(), "eth9", out, 1), 0);
    // velk's own membership of the broadcasts' group: its filter is configured already.
    bcastgroup = 0xEF010203;
    uint32_t two[NFOLLOW];
    EXPECT_EQ(readgroups(t.data(), t.size(), "dvb0", two, NFOLLOW), 1);
    EXPECT_EQ(two[0], 0xEF010204u);
    bcastgroup = 0;
}

struct Follow : ::testing::Test {
    std::string path;
    void SetUp() override {
        fake::reset();
        char tmpl[] = "/tmp/velk-igmp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        path = std::string(tmpl) + "/igmp";
        snprintf(igmppath, sizeof igmppath, "%s", path.c_str());
        nfollows = 0;
        followgroups = true;
    }
    void TearDown() override {
        followgroups = false; // the tests after these follow nothing
        nfollows = 0;
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
    void members(const std::vector<std::string> &dvb0) {
        std::ofstream(path) << table(dvb0);
        followpass(3);
    }
    int slot(uint32_t group) { return reqslot(addrkey(group)); }
};

TEST_F(Follow, AMembershipHoldsItsGroupsFilterAsARequestWouldAndItsEndReleasesIt) {
    members({"030201EF"});
    int i = slot(0xEF010203);
    ASSERT_GE(i, 0);
    EXPECT_EQ(dvbcfg[i].bf.pid, 0x0203);
    EXPECT_EQ(dvbcfg[i].refcnt, 1);
    EXPECT_STREQ(filterorigin(dvbcfg[i]), "membership");
    members({"030201EF"}); // the same: nothing sent
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
    // A request for the group shares the filter; the membership's end leaves it running.
    ctlmsg m{};
    m.type = CMD_SETIPFILTER;
    m.addr = 0xEF010203;
    setfilter(3, &m);
    EXPECT_EQ(dvbcfg[i].refcnt, 2);
    EXPECT_STREQ(filterorigin(dvbcfg[i]), "requested");
    members({});
    EXPECT_EQ(dvbcfg[i].refcnt, 1);
    EXPECT_TRUE(fake::of(SHUTDOWN).empty());
    relfilter(3, &m);
    EXPECT_EQ(fake::of(SHUTDOWN).size(), 1u);
    EXPECT_EQ(nfollows, 0);
}

TEST_F(Follow, AFullTableRefusesOnceAndTheMembershipIsTakenUpWhenASlotFrees) {
    ctlmsg m{};
    m.type = CMD_SETIPFILTER;
    for (uint32_t g = 0; g < NSLOTS; g++) {
        m.addr = 0xEF000100 + g;
        ASSERT_GE(setfilter(3, &m), 0);
    }
    uint32_t refused = stats.tablefull;
    members({"030201EF"});
    EXPECT_EQ(stats.tablefull, refused + 1); // and said as a request's refusal is
    members({"030201EF"});                   // nothing freed: not tried again, not counted again
    EXPECT_EQ(stats.tablefull, refused + 1);
    m.addr = 0xEF000100;
    relfilter(3, &m);
    members({"030201EF"});
    EXPECT_GE(slot(0xEF010203), 0);
    EXPECT_EQ(follows[0].state, FOLLOW_HELD);
}

TEST_F(Follow, TurningItOffGivesEveryShareBack) {
    members({"030201EF", "040201EF"});
    EXPECT_EQ(fake::running.size(), 2u);
    followstop(3);
    EXPECT_TRUE(fake::running.empty());
    EXPECT_EQ(nfollows, 0);
}

TEST_F(Follow, AFilterThatRequestsReleasedIsTakenAgainWhileTheMembershipLasts) {
    members({"030201EF"});
    ctlmsg m{};
    m.type = CMD_RELFILTER;
    m.addr = 0xEF010203;
    relfilter(3, &m); // a release from a client that never joined
    EXPECT_LT(slot(0xEF010203), 0);
    members({"030201EF"});
    EXPECT_GE(slot(0xEF010203), 0);
}

TEST_F(Follow, ATableOfManyInterfacesIsReadToItsEnd) {
    // A host of some hundreds of interfaces (containers' veths) before dvb0, which velk
    // made late: more than the buffer a look reads at a time.
    auto many = [](size_t upto) {
        std::string t = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n";
        for (int i = 0; t.size() < upto; i++)
            t += std::to_string(10 + i) + "\tveth" + std::to_string(i) +
                 "   :     1      V3\n\t\t\t\t010000E0     1 0:00000000\t\t0\n";
        return t;
    };
    std::string t = many(30000) + "900\tdvb0      :     2      V3\n" +
                    "\t\t\t\t030201EF     1 0:00000000\t\t0\n";
    std::ofstream(path) << t;
    followpass(3);
    EXPECT_GE(slot(0xEF010203), 0);
    EXPECT_EQ(nfollows, 1);
    // dvb0's groups across the end of a buffer: those after it are still dvb0's, and the
    // next interface's are not.
    t = many(16384 - 400) + "900\tdvb0      :     2      V3\n";
    size_t first = t.size();
    for (int g = 1; g <= 30; g++) {
        char line[64];
        snprintf(line, sizeof line, "\t\t\t\t%02X0A01EF     1 0:00000000\t\t0\n", g);
        t += line;
    }
    ASSERT_LT(first, 16384u);
    ASSERT_GT(t.find("140A01EF"), 16384u); // 239.1.10.20, in the next buffer
    t += "901\teth1      :     2      V3\n\t\t\t\t090909EF     1 0:00000000\t\t0\n";
    std::ofstream(path) << t;
    followpass(3);
    EXPECT_EQ(nfollows, 30); // twenty filters, ten waiting for a slot
    EXPECT_GE(slot(0xEF010A14), 0);
    EXPECT_LT(slot(0xEF090909), 0);
}

// 239.2.0.N as the table writes it.
std::string nth(int n) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02X%02X02EF", n & 0xFF, n >> 8);
    return hex;
}

TEST_F(Follow, MembershipsPastTheRoomAreCountedAndNeverEndAFollowedOne) {
    auto said = [] {
        std::vector<std::string> lines;
        for (auto &m : fake::log)
            if (m.text.starts_with("follow_groups: ")) lines.push_back(m.text);
        return lines;
    };
    // The kernel lists the newest first: 239.2.0.0 is the oldest, and holds a filter.
    std::vector<std::string> t = {nth(0)};
    members(t);
    int oldest = slot(0xEF020000);
    ASSERT_GE(oldest, 0);
    for (int n = 1; n < NFOLLOW; n++) t.insert(t.begin(), nth(n));
    members(t);
    EXPECT_EQ(nfollows, NFOLLOW);
    EXPECT_EQ(unfollowed, 0u);
    EXPECT_TRUE(said().empty());
    // One more, and another: counted, said once, and the oldest keeps its filter.
    t.insert(t.begin(), nth(NFOLLOW));
    members(t);
    members(t);
    t.insert(t.begin(), nth(NFOLLOW + 1));
    members(t);
    EXPECT_EQ(nfollows, NFOLLOW);
    EXPECT_EQ(unfollowed, 2u);
    EXPECT_EQ(slot(0xEF020000), oldest);
    EXPECT_EQ(dvbcfg[oldest].refcnt, 1);
    EXPECT_TRUE(fake::of(SHUTDOWN).empty());
    EXPECT_EQ(said(),
              std::vector<std::string>{"follow_groups: velk follows 64 memberships on dvb0 at "
                                       "most: 1 more not followed"});
    // The oldest ends: its room goes to the earliest of the others.
    t.pop_back();
    members(t);
    EXPECT_EQ(fake::of(SHUTDOWN).size(), 1u);
    EXPECT_EQ(unfollowed, 1u);
    auto followed = [](uint32_t g) {
        for (int k = 0; k < nfollows; k++)
            if (follows[k].group == g) return true;
        return false;
    };
    EXPECT_TRUE(followed(0xEF020000 + NFOLLOW));
    EXPECT_FALSE(followed(0xEF020000 + NFOLLOW + 1));
    EXPECT_FALSE(followed(0xEF020000));
}

TEST_F(Follow, AFailedStartIsCountedAndNotRetriedEverySecond) {
    fake::fail(SETBFILTER, EIO, 1);
    uint32_t failed = stats.devfail[2];
    members({"030201EF"});
    EXPECT_EQ(stats.devfail[2], failed + 1);
    EXPECT_EQ(follows[0].state, FOLLOW_FAILED);
    members({"030201EF"});
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
    members({}); // it ends, and comes back: tried again
    members({"030201EF"});
    EXPECT_EQ(follows[0].state, FOLLOW_HELD);
}

} // namespace
