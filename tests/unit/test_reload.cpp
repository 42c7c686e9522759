// SPDX-License-Identifier: ISC
// A reload's filters against a fake device, and the reader filling its
// record without touching what is in force.
#include "fakedev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

filterslot cfg(uint16_t pid, uint8_t lastbyte = 0) {
    filterslot s{};
    if (!pid) return s; // 0: the slot unused
    s.inuse = 1;
    s.bf.pid = pid;
    s.bf.filt[0] = TABLE_MPE;
    s.bf.filt[MACWORD[5]] = lastbyte ? static_cast<uint16_t>(lastbyte << 8 | MASK_ALL) : 0;
    s.bf.len = FILTER_LEN;
    return s;
}

struct Reslot : ::testing::Test {
    void SetUp() override { fake::reset(); }
    // The slot as start-up leaves it: the old filter running on the card.
    void running(int n, const filterslot &old) {
        dvbcfg[n] = old;
        if (old.inuse) {
            ASSERT_EQ(setcfgfilter(3), 0);
        }
        fake::calls.clear();
    }
    // The requests made, as (request, PID); a stop carries the old filter's.
    std::vector<std::pair<uint32_t, unsigned>> made(uint16_t stoppid) {
        std::vector<std::pair<uint32_t, unsigned>> out;
        for (auto &c : fake::calls) {
            bfilter bf{};
            if (c.req == SETBFILTER) memcpy(&bf, c.rec.data(), sizeof bf);
            out.push_back({c.req, c.req == SETBFILTER ? bf.pid : stoppid});
        }
        return out;
    }
};

TEST_F(Reslot, EachChangeMakesOnlyItsOwnRequests) {
    struct {
        const char *name;
        filterslot old, now;
        int result;
        std::vector<std::pair<uint32_t, unsigned>> want;
    } cases[] = {
        {"unused both times", cfg(0), cfg(0), RESLOT_SAME, {}},
        {"the same filter", cfg(100, 7), cfg(100, 7), RESLOT_SAME, {}},
        {"added", cfg(0), cfg(200), RESLOT_ADDED, {{SETBFILTER, 200}}},
        {"removed", cfg(100), cfg(0), RESLOT_REMOVED, {{SHUTDOWN, 100}}},
        {"another PID", cfg(100), cfg(101), RESLOT_CHANGED, {{SHUTDOWN, 100}, {SETBFILTER, 101}}},
        {"another address",
         cfg(100, 1),
         cfg(100, 2),
         RESLOT_CHANGED,
         {{SHUTDOWN, 100}, {SETBFILTER, 100}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        running(2, c.old);
        filterslot now = c.now;
        now.bf.handle = 999; // the file's record has no handle worth comparing
        EXPECT_EQ(reslot(3, 2, c.old, now), c.result);
        EXPECT_EQ(made(c.old.bf.pid), c.want);
        EXPECT_EQ(dvbcfg[2].inuse, c.now.inuse);
        EXPECT_EQ(fake::running.size(), c.now.inuse ? 1u : 0u);
        if (c.now.inuse) {
            EXPECT_EQ(dvbcfg[2].bf.pid, c.now.bf.pid);
            EXPECT_EQ(dvbcfg[2].running, 1);
        }
    }
}

TEST_F(Reslot, ARequestsFilterInTheSlotIsLeftAlone) {
    ctlmsg m{};
    m.type = CMD_SETIPFILTER;
    m.addr = 0xEF010203; // 239.1.2.3, into slot 0, the first free one
    ASSERT_GE(setfilter(3, &m), 0);
    fake::calls.clear();
    filterslot before = dvbcfg[0];
    EXPECT_EQ(reslot(3, 0, cfg(0), cfg(300)), RESLOT_HELD);
    EXPECT_TRUE(fake::calls.empty());
    EXPECT_EQ(memcmp(&dvbcfg[0], &before, sizeof before), 0);
}

TEST_F(Reslot, AFailedStopKeepsTheOldFilterAndStartsNothing) {
    running(1, cfg(100));
    fake::fail(SHUTDOWN, EIO, 1);
    EXPECT_EQ(reslot(3, 1, cfg(100), cfg(101)), RESLOT_FAILED);
    EXPECT_TRUE(fake::logged(LOG_ERR, "ioctl SHUTDOWN[1]: Input/output error"));
    EXPECT_TRUE(fake::of(SETBFILTER).empty());
    EXPECT_EQ(dvbcfg[1].bf.pid, 100);
    EXPECT_EQ(dvbcfg[1].running, 1);
}

// A filter the card refused is not reported as added: the slot is free for
// requests, and the next reload, which sees no filter in force, tries again.
TEST_F(Reslot, AFailedStartIsSaidAndFreesTheSlot) {
    running(4, cfg(100));
    fake::fail(SETBFILTER, EBUSY, 1);
    EXPECT_EQ(reslot(3, 4, cfg(100), cfg(200)), RESLOT_UNSTARTED);
    EXPECT_TRUE(fake::logged(LOG_ERR, "ioctl SETBFILTER[4]: Device or resource busy"));
    EXPECT_EQ(fake::of(SHUTDOWN).size(), 1u); // the old one stopped first
    EXPECT_EQ(dvbcfg[4].inuse, 0u);
    EXPECT_EQ(reslot(3, 4, cfg(0), cfg(200)), RESLOT_ADDED);
    EXPECT_EQ(dvbcfg[4].running, 1);
}

// Start-up keeps a refused filter's slot, not running: a reload with the
// same file starts it.
TEST_F(Reslot, AConfiguredFilterThatNeverStartedIsTriedAgain) {
    dvbcfg[2] = cfg(300);
    EXPECT_EQ(reslot(3, 2, cfg(300), cfg(300)), RESLOT_ADDED);
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
    EXPECT_EQ(dvbcfg[2].running, 1);
    EXPECT_EQ(reslot(3, 2, cfg(300), cfg(300)), RESLOT_SAME);
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
}

TEST(Settings, TheReaderFillsItsRecordAndTouchesNothingInForce) {
    fake::reset();
    char tmpl[] = "/tmp/velk-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/velk.conf";
    std::ofstream(path) << "filter_3 300\nallow 10.0.0.0/8\nstatus_file /x\nmetrics_file /y.prom\n"
                           "retune_after 9\nnodata_after 8\nlisten 127.0.0.1\nauth_keys /k\n"
                           "auth_window 7\nttk 0\n";
    static settings st;
    memset(&st, 0x11, sizeof st);
    EXPECT_GE(readsettings(path.c_str(), &st, true), 0);
    EXPECT_EQ(st.slot[3].inuse, 1u);
    EXPECT_EQ(st.slot[3].bf.pid, 300);
    EXPECT_EQ(st.slot[1].inuse, 0u);
    EXPECT_EQ(st.nallow, 1);
    EXPECT_STREQ(st.statusfile, "/x");
    EXPECT_STREQ(st.metricsfile, "/y.prom");
    EXPECT_STREQ(st.authkeys, "/k");
    EXPECT_EQ(st.retuneafter, 9);
    EXPECT_EQ(st.nodataafter, 8);
    EXPECT_EQ(st.authwindow, 7);
    EXPECT_EQ(st.listen, 0x7F000001u);
    EXPECT_EQ(st.fe.ttk, 0u);
    EXPECT_EQ(st.set, OPT_TTK);
    EXPECT_EQ(dvbcfg[3].inuse, 0u);
    EXPECT_EQ(allowcnt, 0);
    EXPECT_EQ(statusfile[0], 0);
    EXPECT_EQ(retuneafter, 0);
    EXPECT_EQ(listenaddr, 0u);
    EXPECT_EQ(authkeys[0], 0);

    // a missing file at a reload is an error, with no fallback read
    unlink(path.c_str());
    errno = 0;
    EXPECT_EQ(readsettings(path.c_str(), &st, true), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(fake::log.empty());
    rmdir(tmpl);
}

} // namespace
