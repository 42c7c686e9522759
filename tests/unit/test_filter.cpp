// SPDX-License-Identifier: ISC
// The filter table against a fake device: the records sent, results, counts.
#include "fakedev.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <syslog.h>

namespace {

// Drives the table of device filters, dvbcfg, through the calls a request would cause, and checks
// three things after each step: the return code, the slot's fields and the records the fake device
// received. Small builders make the request message, the address and a configured slot; the tests
// pass them to setfilter, relfilter, setcfgfilter, relcfgfilter and reslot. The table, the fake's
// call list and its log are shared globals, so the fixture resets them before each test, and a
// test clears the calls itself when only later ones should count.
ctlmsg req(uint32_t type, uint32_t addr, std::array<uint8_t, 6> mac = {}, uint16_t pid = 0) {
    ctlmsg m{};
    m.type = type;
    m.addr = addr;
    memcpy(m.mac, mac.data(), 6);
    m.pid = pid;
    return m;
}

uint32_t ip(int a, int b, int c, int d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// A configured slot as the configuration reader leaves it.
void configure(int i, uint16_t pid) {
    // Zeroing first leaves key, refcnt and byreq at 0. A configured slot therefore carries key 0,
    // the same key that some requests produce.
    dvbcfg[i] = filterslot{};
    dvbcfg[i].inuse = 1;
    dvbcfg[i].bf.pid = pid;
    dvbcfg[i].bf.filt[0] = TABLE_MPE;
    dvbcfg[i].bf.len = FILTER_LEN;
}

// Gathers the six MAC words in address order. They are not contiguous in the filter: bytes 1 to 4
// of the address sit in filt[9] down to filt[6], bytes 5 and 6 in filt[2] and filt[1].
std::array<uint16_t, 6> addrwords(const bfilter &bf) {
    return {bf.filt[9], bf.filt[8], bf.filt[7], bf.filt[6], bf.filt[2], bf.filt[1]};
}

struct FilterTable : ::testing::Test {
    void SetUp() override { fake::reset(); }
};

TEST_F(FilterTable, GroupRequestBuildsTheMulticastFilterByteForByte) {
    for (int i = 0; i < 3; i++) configure(i, 100 + i);
    setcfgfilter(3);
    fake::calls.clear();
    fake::nexthandle = 0x1234;

    ctlmsg m = req(CMD_SETIPFILTER, ip(239, 1, 2, 3));
    EXPECT_EQ(setfilter(3, &m), 0x1234);

    auto sent = fake::of(SETBFILTER);
    ASSERT_EQ(sent.size(), 1u);
    // The words are little-endian: 03 02 is PID 0x0203, the low 16 bits of the group, and ff 3e is
    // table word 0x3EFF. Next come the address words in filt order, last byte first: 03, 02, three
    // unused words, then 01, 5e, 00, 01, giving 01:00:5E:01:02:03. The 0c near the end is the
    // length.
    EXPECT_EQ(fake::hex(sent[0].rec.data(), 44),
              "03 02 ff 3e ff 03 ff 02 00 00 00 00 00 00 ff 01 ff 5e ff 00 ff 01 "
              "00 00 00 00 00 00 00 00 00 00 00 00 0c 00 00 00 00 00 00 00 00 00");
    const filterslot &s = dvbcfg[3];
    EXPECT_EQ(s.inuse, 1u);
    EXPECT_EQ(s.refcnt, 1);
    // A group's key is its low 23 bits: 0xEF010203 & 0x7FFFFF = 0x010203.
    EXPECT_EQ(s.key, 0x010203u);
    EXPECT_EQ(s.bf.handle, 0x1234);

    // 239.129.2.3 has the same low 23 bits: it shares the slot.
    ctlmsg m2 = req(CMD_SETIPFILTER, ip(239, 129, 2, 3));
    EXPECT_EQ(setfilter(3, &m2), -2);
    EXPECT_EQ(dvbcfg[3].refcnt, 2);
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
}

TEST_F(FilterTable, NonGroupAddressesKeepTheirWholeKey) {
    struct {
        uint32_t addr;
        uint32_t key;
        uint16_t pid;
        std::array<uint16_t, 6> words;
    } cases[] = {
        // 224.0.0.0 is not above the group boundary.
        {ip(224, 0, 0, 0), 0xE0000000, 0, {0x01FF, 0x00FF, 0x5EFF, 0x00FF, 0x00FF, 0x00FF}},
        // Network byte order on the wire reads as 3.2.1.239.
        {0x030201EF, 0x030201EF, 0x01EF, {0x01FF, 0x00FF, 0x5EFF, 0x02FF, 0x01FF, 0xEFFF}},
        {ip(224, 0, 0, 1), 1, 1, {0x01FF, 0x00FF, 0x5EFF, 0x00FF, 0x00FF, 0x01FF}},
    };
    for (auto &c : cases) {
        // Empties the table so that each case lands in slot 0, where the checks look.
        fake::reset();
        ctlmsg m = req(CMD_SETIPFILTER, c.addr);
        EXPECT_GE(setfilter(3, &m), 0);
        EXPECT_EQ(dvbcfg[0].key, c.key) << std::hex << c.addr;
        EXPECT_EQ(dvbcfg[0].bf.pid, c.pid) << std::hex << c.addr;
        EXPECT_EQ(addrwords(dvbcfg[0].bf), c.words) << std::hex << c.addr;
    }
}

TEST_F(FilterTable, PidAndAddressRequestComparesEachAddressByte) {
    // The bytes of the request 01 00 00 00 05 00 00 0A 00 02 0A 00 00 05 00 01.
    ctlmsg m = req(CMD_SETFILTER, ip(10, 0, 0, 5), {0x00, 0x02, 0x0A, 0x00, 0x00, 0x05}, 256);
    ASSERT_GE(setfilter(3, &m), 0);
    const bfilter &bf = dvbcfg[0].bf;
    EXPECT_EQ(bf.pid, 256);
    EXPECT_EQ(bf.filt[0], 0x3EFF);
    // Value in the high byte, mask 0xFF: the filter passes 00:02:0a:00:00:05.
    std::array<uint16_t, 6> want = {0x00FF, 0x02FF, 0x0AFF, 0x00FF, 0x00FF, 0x05FF};
    EXPECT_EQ(addrwords(bf), want);
    EXPECT_EQ(dvbcfg[0].key, 0x0A000005u);

    // Same key, other PID and address: shares, and the first record stays.
    ctlmsg m2 = req(CMD_SETFILTER, ip(10, 0, 0, 5), {1, 2, 3, 4, 5, 6}, 999);
    EXPECT_EQ(setfilter(3, &m2), -2);
    EXPECT_EQ(dvbcfg[0].refcnt, 2);
    EXPECT_EQ(dvbcfg[0].bf.pid, 256);
    // A group request for the same key shares it too.
    ctlmsg m3 = req(CMD_SETIPFILTER, ip(10, 0, 0, 5));
    EXPECT_EQ(setfilter(3, &m3), -2);
    EXPECT_EQ(dvbcfg[0].refcnt, 3);
}

TEST_F(FilterTable, FullTableRefusesWithItsOwnCode) {
    for (int i = 0; i < NSLOTS; i++) {
        ctlmsg m = req(CMD_SETIPFILTER, ip(239, 1, 2, i));
        ASSERT_GE(setfilter(3, &m), 0);
    }
    // With the earlier starts cleared, an empty call list shows that the refusal comes from the
    // table, before any ioctl.
    fake::calls.clear();
    fake::log.clear();
    ctlmsg m = req(CMD_SETIPFILTER, ip(239, 9, 9, 9));
    EXPECT_EQ(setfilter(3, &m), FILTER_FULL);
    EXPECT_TRUE(fake::calls.empty());
    ctlmsg shared = req(CMD_SETIPFILTER, ip(239, 1, 2, 3));
    EXPECT_EQ(setfilter(3, &shared), -2); // sharing still works
}

TEST_F(FilterTable, ShareCountSaturatesAndTheFilterThenStays) {
    ctlmsg set = req(CMD_SETIPFILTER, ip(239, 1, 2, 3));
    ASSERT_GE(setfilter(3, &set), 0);
    // Sets the count directly, one below its limit, so the next share reaches REFMAX and the one
    // after meets the limit.
    dvbcfg[0].refcnt = REFMAX - 1;
    EXPECT_EQ(setfilter(3, &set), -2);
    EXPECT_EQ(dvbcfg[0].refcnt, REFMAX);
    uint32_t gen = tablegen;
    EXPECT_EQ(setfilter(3, &set), -2);
    EXPECT_EQ(dvbcfg[0].refcnt, REFMAX); // no overflow
    EXPECT_EQ(tablegen, gen);            // nothing changed
    ctlmsg rel = req(CMD_RELFILTER, ip(239, 1, 2, 3));
    // A saturated count no longer tells how many holders there are, so releases leave it alone;
    // lowering it could stop a filter still in use.
    for (int i = 0; i < 3; i++) EXPECT_EQ(relfilter(3, &rel), -2);
    EXPECT_EQ(dvbcfg[0].refcnt, REFMAX);
    EXPECT_TRUE(fake::of(SHUTDOWN).empty());
    EXPECT_EQ(relcfgfilter(3), 0); // the exit path still stops it
    EXPECT_EQ(fake::of(SHUTDOWN).size(), 1u);
}

TEST_F(FilterTable, LastReleaseStopsTheFilterAndFreesTheSlot) {
    // Read as a signed 16-bit number, 0x8001 would be negative and look like an error code.
    fake::nexthandle = 0x8001;
    ctlmsg set = req(CMD_SETIPFILTER, ip(239, 1, 2, 3));
    EXPECT_EQ(setfilter(3, &set), 0x8001); // never negative, top bit or not
    EXPECT_EQ(setfilter(3, &set), -2);
    ctlmsg rel = req(CMD_RELFILTER, ip(239, 1, 2, 3));
    EXPECT_EQ(relfilter(3, &rel), -2);
    EXPECT_EQ(dvbcfg[0].refcnt, 1);
    EXPECT_TRUE(fake::of(SHUTDOWN).empty());
    EXPECT_EQ(relfilter(3, &rel), 0);
    auto down = fake::of(SHUTDOWN);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(fake::hex(down[0].rec.data(), 2), "01 80");
    const filterslot zero{};
    // Comparing the raw bytes covers all fields at once: no key, count or handle may survive in a
    // freed slot.
    EXPECT_EQ(fake::hex(&dvbcfg[0], sizeof dvbcfg[0]), fake::hex(&zero, sizeof zero));
    EXPECT_EQ(relfilter(3, &rel), -2); // nothing left to release
}

TEST_F(FilterTable, ReleaseOfAUnicastKeyLeavesTheGroupWithTheSameLowBitsAlone) {
    ctlmsg g = req(CMD_SETIPFILTER, ip(239, 1, 2, 3));
    ctlmsg u = req(CMD_SETIPFILTER, ip(10, 1, 2, 3));
    setfilter(3, &g);
    setfilter(3, &g);
    setfilter(3, &u);
    ctlmsg rel = req(CMD_RELFILTER, ip(10, 1, 2, 3));
    EXPECT_EQ(relfilter(3, &rel), 1);
    EXPECT_EQ(dvbcfg[0].refcnt, 2);
    EXPECT_EQ(dvbcfg[0].inuse, 1u);
}

// Configured slots also have key 0, so a match on the key alone would share or release them. byreq
// marks the slots that requests may touch.
TEST_F(FilterTable, RequestsNeverReachConfiguredSlots) {
    configure(0, 300);
    configure(1, 301);
    setcfgfilter(3);

    // Key 0 (0.0.0.0, or a group with its low 23 bits 0) starts a filter of its own.
    for (uint32_t addr : {ip(0, 0, 0, 0), ip(239, 128, 0, 0)}) {
        fake::calls.clear();
        ctlmsg set = req(CMD_SETIPFILTER, addr);
        EXPECT_GE(setfilter(3, &set), 0) << std::hex << addr;
        EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
        EXPECT_EQ(dvbcfg[2].inuse, 1u);
        EXPECT_EQ(dvbcfg[2].byreq, 1);

        ctlmsg rel = req(CMD_RELFILTER, addr);
        EXPECT_EQ(relfilter(3, &rel), 2);
        // Once slot 2 is free, only configured slots still hold key 0; further releases must find
        // nothing rather than fall through to them.
        EXPECT_EQ(relfilter(3, &rel), -2);
        EXPECT_EQ(relfilter(3, &rel), -2);
        for (int i : {0, 1}) {
            EXPECT_EQ(dvbcfg[i].inuse, 1u);
            EXPECT_EQ(dvbcfg[i].refcnt, 0);
        }
    }
    EXPECT_EQ(fake::running.size(), 2u); // the configured filters still run
}

TEST_F(FilterTable, ExitStopsOnlyFiltersThatStarted) {
    configure(0, 300);
    configure(1, 301);
    configure(2, 302);
    // Only the first start fails. setcfgfilter still returns 0 and goes on, so slots 1 and 2 run,
    // and the request makes three.
    fake::fail(SETBFILTER, EIO, 1);
    EXPECT_EQ(setcfgfilter(3), 0);
    EXPECT_TRUE(fake::logged(LOG_ERR, "ioctl SETBFILTER[0]: Input/output error"));
    ctlmsg set = req(CMD_SETIPFILTER, ip(239, 1, 2, 3));
    EXPECT_GE(setfilter(3, &set), 0);
    EXPECT_EQ(fake::running.size(), 3u);

    fake::log.clear();
    EXPECT_EQ(relcfgfilter(3), 0);
    // Three stops for four filters: the one refused at the start has no handle to shut down, and
    // trying would also leave an error in the log.
    EXPECT_EQ(fake::of(SHUTDOWN).size(), 3u);
    EXPECT_TRUE(fake::running.empty());
    EXPECT_TRUE(fake::log.empty());
    for (auto &s : dvbcfg) EXPECT_EQ(s.inuse, 0u);
}

TEST_F(FilterTable, RefusedStartLeavesTheSlotFreeForTheRetry) {
    fake::fail(SETBFILTER, EBUSY, 1);
    ctlmsg set = req(CMD_SETIPFILTER, ip(239, 1, 2, 3));
    EXPECT_EQ(setfilter(3, &set), -1);
    EXPECT_TRUE(fake::logged(LOG_ERR, "ioctl SETBFILTER[0]: Device or resource busy"));
    EXPECT_EQ(dvbcfg[0].inuse, 0u);
    EXPECT_EQ(dvbcfg[0].refcnt, 0);
    EXPECT_GE(setfilter(3, &set), 0);
    EXPECT_EQ(dvbcfg[0].inuse, 1u);
    // The refused call is recorded too, hence two records for one running filter.
    EXPECT_EQ(fake::of(SETBFILTER).size(), 2u);
}

TEST_F(FilterTable, RefusedStopKeepsTheFilterForTheNextRelease) {
    ctlmsg set = req(CMD_SETIPFILTER, ip(239, 1, 2, 3));
    setfilter(3, &set);
    fake::fail(SHUTDOWN, EIO, 1);
    ctlmsg rel = req(CMD_RELFILTER, ip(239, 1, 2, 3));
    EXPECT_EQ(relfilter(3, &rel), -1);
    EXPECT_TRUE(fake::logged(LOG_ERR, "ioctl SHUTDOWN[0]: Input/output error"));
    // The slot and its share survive a failed stop. Were they cleared, the filter would keep
    // running with no entry left through which to stop it.
    EXPECT_EQ(dvbcfg[0].inuse, 1u);
    EXPECT_EQ(dvbcfg[0].refcnt, 1);
    EXPECT_EQ(relfilter(3, &rel), 0);
    EXPECT_TRUE(fake::running.empty());
}

TEST_F(FilterTable, RequestsTakeFreeConfigurableSlotsFirst) {
    // Marking slot 1 in use is enough to reserve it, even without starting it: the two requests go
    // around it into slots 0 and 2.
    configure(1, 301);
    ctlmsg a = req(CMD_SETIPFILTER, ip(239, 0, 0, 1));
    ctlmsg b = req(CMD_SETIPFILTER, ip(239, 0, 0, 2));
    setfilter(3, &a);
    setfilter(3, &b);
    EXPECT_EQ(dvbcfg[0].key, 1u);
    EXPECT_EQ(dvbcfg[2].key, 2u);
}

// While the card is away nothing goes to it: a join is held in the table,
// counted, and a release of a held filter frees its slot without a SHUTDOWN;
// a reload's changed filter waits as well, and an unchanged one is not
// counted again.
TEST_F(FilterTable, WhileTheCardIsAwayRequestsAreHeldNotSent) {
    configure(0, 300);
    cardaway = true;
    ctlmsg a = req(CMD_SETIPFILTER, ip(239, 1, 2, 3));
    ctlmsg b = req(CMD_SETFILTER, 0, {0, 2, 3, 4, 5, 6}, 400);
    EXPECT_GE(setfilter(3, &a), 0);
    EXPECT_EQ(setfilter(3, &a), -2); // shared, as with the card there
    EXPECT_GE(setfilter(3, &b), 0);
    EXPECT_TRUE(fake::calls.empty());
    // Only new filters add to held: the repeated join of the same group raises refcnt instead.
    // heldfilters counts slots waiting now, so it includes configured slot 0.
    EXPECT_EQ(lossstat.held, 2u);
    EXPECT_EQ(heldfilters(), 3); // the configured one waits too
    EXPECT_EQ(dvbcfg[1].refcnt, 2);
    EXPECT_EQ(dvbcfg[1].running, 0u);

    // The address was 0, so this release has the same key as configured slot 0 and must still pick
    // slot 2.
    ctlmsg rel = req(CMD_RELFILTER, b.addr);
    EXPECT_EQ(relfilter(3, &rel), 2);
    EXPECT_EQ(dvbcfg[2].inuse, 0u);

    filterslot now = dvbcfg[0];
    now.bf.pid = 301;
    // The changed PID replaces the slot's contents and brings held to 3; the identical pair after
    // it leaves both as they are.
    EXPECT_EQ(reslot(3, 0, dvbcfg[0], now), RESLOT_CHANGED);
    EXPECT_EQ(reslot(3, 0, now, now), RESLOT_SAME);
    EXPECT_EQ(dvbcfg[0].bf.pid, 301);
    EXPECT_TRUE(fake::calls.empty());
    EXPECT_EQ(lossstat.held, 3u);
    cardaway = false;
    // The result follows the flag: slots 0 and 1 have still not been sent, but nothing counts as
    // held once the card is back.
    EXPECT_EQ(heldfilters(), 0);
}

} // namespace
