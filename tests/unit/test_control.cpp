// SPDX-License-Identifier: ISC
// Control datagrams: decoding, length checks, senders, and what is logged.
#include "fakedev.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// In host byte order, as ctldatagram and allowed take addresses; the socket test below has to run
// it through htonl before binding.
constexpr uint32_t LOCALHOST = 0x7F000001;
int64_t now = 1000000; // the rate limits keep state: every test starts a fresh minute

struct Control : ::testing::Test {
    void SetUp() override {
        fake::reset();
        // The clock may only move forward between tests, because the limiters remember when they
        // last spoke. Some tests flush up to 1060 seconds past now, so the step must stay larger
        // than that.
        now += 10000;
    }
    // Copies what fits into a zeroed ctlmsg but passes the vector's own size as the length. A
    // short datagram is therefore judged by its length and not by what lies behind it in the
    // buffer, which reads as zero.
    void send(const std::vector<uint8_t> &bytes, uint32_t from = LOCALHOST) {
        ctlmsg m{};
        // The data pointer of an empty vector may be null, and memcpy must not be given one even
        // for zero bytes.
        if (!bytes.empty()) memcpy(&m, bytes.data(), std::min(bytes.size(), sizeof m));
        ctldatagram(3, &m, static_cast<long>(bytes.size()), from, now);
    }
};

// Pads the head with zeros or cuts it, whichever reaches len. The same eight bytes can thus serve
// every length: with len 4 only the type is left, with 16 the rest is zero.
std::vector<uint8_t> dgram(std::initializer_list<uint8_t> head, size_t len) {
    std::vector<uint8_t> v(head);
    v.resize(len);
    return v;
}

// A type 4 datagram with the record's freq field and symbol rate.
std::vector<uint8_t> tuning(uint32_t freq, uint32_t rate) {
    ctlmsg m{};
    m.type = CMD_SETFRONTEND;
    // The record counts in thousandths of a kHz above 10600000 kHz, so 2062750000 stands for
    // 12662750 kHz. Both frequency words get the same value.
    m.fe.freq = m.fe.freq2 = freq;
    m.fe.symbolrate = rate;
    m.fe.word40 = 3;
    std::vector<uint8_t> v(sizeof m);
    memcpy(v.data(), &m, sizeof m);
    return v;
}

TEST_F(Control, GroupJoinAndLeaveFromTheWorkedExample) {
    // Type and address are little-endian: 03 02 01 EF reads as 0xEF010203, which is 239.1.2.3. The
    // low 16 bits, 0x0203, give the PID 515 expected below.
    auto join = dgram({0x02, 0, 0, 0, 0x03, 0x02, 0x01, 0xEF}, 8);
    auto leave = dgram({0x00, 0, 0, 0, 0x03, 0x02, 0x01, 0xEF}, 8);
    send(join);
    send(join);
    // The second join finds the group's slot and only raises its count, so the device hears of the
    // group once.
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
    EXPECT_EQ(dvbcfg[0].refcnt, 2);
    EXPECT_EQ(dvbcfg[0].bf.pid, 515);
    // Two joins need two leaves: the first brings the count from 2 to 1 and must not touch the
    // device, the second frees the slot and shuts the filter down.
    send(leave);
    EXPECT_TRUE(fake::of(SHUTDOWN).empty());
    send(leave);
    EXPECT_EQ(fake::of(SHUTDOWN).size(), 1u);
    EXPECT_EQ(dvbcfg[0].inuse, 0u);
    EXPECT_TRUE(fake::log.empty());
}

TEST_F(Control, UnknownTypesAndEmptyDatagramsAreIgnoredQuietly) {
    send({});
    // 5 is the first number past the known types; the other two would be negative if the type were
    // taken as signed and could slip under an upper bound check. The 100 bytes rule out the length
    // as the reason for ignoring them.
    for (uint32_t type : {5u, 0xFFFFFFFFu, 0x80000000u}) {
        std::vector<uint8_t> d(100);
        memcpy(d.data(), &type, 4);
        send(d);
    }
    EXPECT_TRUE(fake::calls.empty());
    EXPECT_TRUE(fake::log.empty());
}

// The needs are 8 bytes for types 0 and 2, 16 for type 1 and 100 for type 4. The table takes one
// byte less than each, plus a type 2 with nothing after its type and a type 4 that ends where its
// record would start.
TEST_F(Control, DatagramsShorterThanTheirTypeNeedsAreIgnoredAndLogged) {
    struct {
        uint8_t type;
        size_t len;
    } cases[] = {{0, 7}, {2, 4}, {1, 15}, {4, 99}, {4, 16}};
    for (auto c : cases) {
        fake::reset();
        // All short datagrams share one limiter. Without this step only the first case would be
        // logged at once, and the later ones would be held and counted.
        now += 10000;
        send(dgram({c.type, 0, 0, 0, 0x03, 0x02, 0x01, 0xEF}, c.len));
        EXPECT_TRUE(fake::calls.empty()) << int(c.type) << "/" << c.len;
        EXPECT_TRUE(fake::logged(LOG_ERR, "short datagram ignored: type " + std::to_string(c.type) +
                                              ", " + std::to_string(c.len) +
                                              " bytes (1 since the last report)"))
            << int(c.type) << "/" << c.len;
    }
    // Exactly long enough is acted on; longer than 100 arrives cut to 100.
    for (auto [type, len] : {std::pair{0, 8}, {2, 8}, {1, 16}, {3, 4}, {4, 100}}) {
        fake::reset();
        auto d = dgram({uint8_t(type), 0, 0, 0, 0x03, 0x02, 0x01, 0xEF}, len);
        // The common head would leave the frequency at zero, which the range check refuses. 1000
        // and 1500001 are the smallest values it accepts.
        if (type == 4) d = tuning(1000, 1500001);
        send(d);
        EXPECT_EQ(fake::log.size(), 0u) << type;
        // Type 0 releases a group that was never joined here, so there is nothing to shut down;
        // the other types each reach the device once.
        EXPECT_EQ(fake::calls.size(), type == 0 ? 0u : 1u) << type;
    }
}

// Fewer bytes than the type field: no type at all, whatever the bytes say.
TEST_F(Control, DatagramsWithoutAWholeTypeAreShortWithNoType) {
    // The counters outlive fake::reset, which is why the loop below can add up to 3 across its
    // resets, and why they are cleared before and after.
    stats = velkstats{};
    for (auto d : {dgram({0x02, 0x00}, 2), dgram({0x07}, 1), dgram({0x03, 0, 0}, 3)}) {
        fake::reset();
        now += 10000;
        send(d);
        EXPECT_TRUE(fake::calls.empty()) << d.size();
        ASSERT_EQ(fake::log.size(), 1u) << d.size();
        EXPECT_EQ(fake::log[0].text, "short datagram ignored: no type, " +
                                         std::to_string(d.size()) +
                                         " bytes (1 since the last report)");
    }
    EXPECT_EQ(stats.shortdg, 3u);
    EXPECT_EQ(stats.other, 0u);
    // The bytes 02 00 and 03 00 00 look like the start of types 2 and 3, but must not be counted
    // under them.
    EXPECT_EQ(stats.bytype[2] + stats.bytype[3], 0u);
    // Rate-limited with the other short datagrams.
    fake::log.clear();
    send(dgram({0x01}, 1));
    // This one has a whole type but lacks the rest of its 16 bytes. It falls in the same minute as
    // the loop's last datagram, so it is held together with the typeless one before it.
    send(dgram({0x01, 0, 0, 0}, 4));
    EXPECT_TRUE(fake::log.empty());
    // The held line describes the latest event and gives the number held: type 1 with 4 bytes,
    // count 2.
    ctlflush(now + 60);
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].text,
              "short datagram ignored: type 1, 4 bytes (2 since the last report)");
    stats = velkstats{};
}

TEST_F(Control, AWaitThatKeepsFailingIsSaidOnceAMinute) {
    int64_t t = now;
    errno = 0;
    // The 1000 failures spread over t to t + 9, all within the first minute: one is said at once
    // and 999 are held.
    for (int i = 0; i < 1000; i++) waitfailed(EINVAL, t + i / 100);
    EXPECT_EQ(errno, 0); // left as it was
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].level, LOG_ERR);
    EXPECT_EQ(fake::log[0].text, "select: Invalid argument");
    // The minute runs from the line said at t, so at t + 59 the held count must still wait and at
    // t + 60 it is due.
    ctlflush(t + 59);
    EXPECT_EQ(fake::log.size(), 1u);
    ctlflush(t + 60);
    ASSERT_EQ(fake::log.size(), 2u);
    EXPECT_EQ(fake::log[1].text, "select: Invalid argument (999 since the last report)");
    // The line said at t + 60 began a new minute, which keeps this failure until t + 120.
    waitfailed(ENOMEM, t + 61); // within the next minute: counted, not said
    EXPECT_EQ(fake::log.size(), 2u);
    ctlflush(t + 120);
    ASSERT_EQ(fake::log.size(), 3u);
    // A single held failure is said without a count, unlike the 999 above.
    EXPECT_EQ(fake::log[2].text, "select: Cannot allocate memory");
    ctlflush(t + 1000);
    EXPECT_EQ(fake::log.size(), 3u);
}

TEST_F(Control, FrontEndRequestsUseTheDatagramsOwnRecord) {
    std::vector<uint8_t> set(100);
    set[0] = 4;
    // Each byte differs from its neighbours, so a record copied from the wrong offset or cut short
    // would show in the comparison.
    for (size_t i = 16; i < 100; i++) set[i] = uint8_t(i);
    // The counting pattern would give a symbol rate of over 300 million and be refused. The
    // frequency needs no such patch: any four of these bytes stay within its accepted range.
    uint32_t rate = 27500000;
    memcpy(&set[16 + offsetof(frontend, symbolrate)], &rate, 4);
    send(set);
    auto w = fake::of(VSFRONTEND);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(fake::hex(w[0].rec.data(), 84), fake::hex(set.data() + 16, 84));

    // Type 3 reads the card into the buffer and sends nothing back.
    fake::card.sync = 127;
    ctlmsg m{};
    m.type = CMD_GETFRONTEND;
    // Called directly, since send keeps its buffer to itself and the record read back would be
    // lost. Four bytes are enough for type 3, yet the whole record behind them is filled.
    ctldatagram(3, &m, 4, LOCALHOST, now);
    EXPECT_EQ(m.fe.sync, 127u);
    EXPECT_EQ(fake::of(VGFRONTEND).size(), 1u);
}

TEST_F(Control, FailuresAreLoggedAfterTheDeviceLine) {
    fake::fail(SETBFILTER, EIO);
    fake::fail(VGFRONTEND, ENODEV);
    fake::fail(VSFRONTEND, EPERM);
    send(dgram({2, 0, 0, 0, 3, 2, 1, 0xEF}, 8));
    send(dgram({3}, 100));
    send(tuning(1000, 22000000));
    // A failed filter request leaves two lines, the device's and then the request's own; a failed
    // front-end request leaves only the device's.
    std::vector<std::string> want = {"ioctl SETBFILTER[0]: Input/output error", "setfilter: error",
                                     "ioctl VGFRONTEND: No such device",
                                     "ioctl VSFRONTEND: Operation not permitted"};
    ASSERT_EQ(fake::log.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(fake::log[i].level, LOG_ERR);
        EXPECT_EQ(fake::log[i].text, want[i]);
    }
    // Drops the failures set above, so that the next join succeeds and there is a slot whose
    // release can fail.
    fake::reset();
    send(dgram({2, 0, 0, 0, 3, 2, 1, 0xEF}, 8));
    fake::fail(SHUTDOWN, EIO);
    send(dgram({0, 0, 0, 0, 3, 2, 1, 0xEF}, 8));
    EXPECT_TRUE(fake::logged(LOG_ERR, "relfilter: error"));
}

TEST(Allow, DefaultIsLoopbackOnlyAndListedNetsReplaceIt) {
    fake::reset();
    EXPECT_TRUE(allowed(0x7F000001));
    EXPECT_TRUE(allowed(0x7FFFFFFF));
    EXPECT_FALSE(allowed(0x0A000001));

    // The first entry ends the loopback default, which is why 0x7F000001 is refused in the table
    // below unless it is listed itself.
    EXPECT_EQ(allowadd("10.1.0.0/16"), 0);
    EXPECT_EQ(allowadd("192.168.7.9"), 0);
    EXPECT_EQ(allowadd("172.16.5.5/12\r"), 0); // host bits and a CR are dropped
    struct {
        uint32_t addr;
        bool ok;
    } cases[] = {{0x0A010203, true}, {0x0A020203, false}, {0xC0A80709, true}, {0xC0A8070A, false},
                 {0xAC1F0001, true}, {0xAC200001, false}, {0x7F000001, false}};
    for (auto c : cases) EXPECT_EQ(allowed(c.addr), c.ok) << std::hex << c.addr;

    for (const char *bad : {"10.1.2", "10.1.2.3/33", "10.1.2.3/", "10.1.2.3/x", "host", "",
                            "10.1.2.3/8/8", "1.2.3.4.5"})
        EXPECT_EQ(allowadd(bad), -1) << bad;
    // A prefix of zero compares no bits and so matches every address.
    EXPECT_EQ(allowadd("0.0.0.0/0"), 0);
    EXPECT_TRUE(allowed(0x01020304));
    while (allowcnt < NALLOW) allowadd("1.1.1.1");
    // A full list answers -2, distinct from the -1 for text that does not parse.
    EXPECT_EQ(allowadd("2.2.2.2"), -2);
}

TEST_F(Control, DisallowedSendersAreDroppedAndReportedOnceAMinute) {
    auto join = dgram({2, 0, 0, 0, 3, 2, 1, 0xEF}, 8);
    // All five share one second: the first is reported at once and four are held. The sender is
    // checked before the request, so a valid join makes no device call.
    for (int i = 0; i < 5; i++) send(join, 0x0A000063);
    EXPECT_TRUE(fake::calls.empty());
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].level, LOG_WARNING);
    EXPECT_EQ(fake::log[0].text,
              "dropped 1 datagrams from disallowed senders, the last from 10.0.0.99");

    now += 59;
    ctlflush(now);
    EXPECT_EQ(fake::log.size(), 1u);
    now += 1;
    ctlflush(now);
    ASSERT_EQ(fake::log.size(), 2u);
    EXPECT_EQ(fake::log[1].text,
              "dropped 4 datagrams from disallowed senders, the last from 10.0.0.99");
    // The count went back to zero with the line before, so a later flush has nothing to add.
    ctlflush(now + 1000);
    EXPECT_EQ(fake::log.size(), 2u); // nothing new, nothing said

    send(join); // loopback is still served
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
}

// A wake-up for a datagram reads no clock: the count within a minute waits
// for the deadline the main loop is given, and the clock is read only for a
// line said at once.
TEST_F(Control, WithoutTheClockACountIsHeldForItsDeadline) {
    ctlflush(now); // every limiter open: their minutes ended a test ago
    // INT64_MAX means that no limiter is waiting, so the main loop needs no timeout on their
    // account.
    ASSERT_EQ(ctldeadline(), INT64_MAX);
    ctlmsg m{};
    m.type = CMD_SETFILTER;
    // Read before the first drop, so that the second in which the line is said lies between t0 and
    // the clock reading further down.
    int64_t t0 = monons();
    for (int i = 0; i < 5; i++) ctldatagram(3, &m, 8, 0x0A000063, NOCLOCK);
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].text,
              "dropped 1 datagrams from disallowed senders, the last from 10.0.0.99");
    int64_t at = ctldeadline();
    // The limiter counts in whole seconds, hence the rounding of t0 down to its second before the
    // 60 are added. The upper bound needs none.
    EXPECT_GE(at, (t0 / NSEC + 60) * NSEC);
    EXPECT_LE(at, monons() + 60 * NSEC);

    ctlflush(at / NSEC - 1);
    EXPECT_EQ(fake::log.size(), 1u);
    ctlflush(at / NSEC);
    ASSERT_EQ(fake::log.size(), 2u);
    EXPECT_EQ(fake::log[1].text,
              "dropped 4 datagrams from disallowed senders, the last from 10.0.0.99");
    EXPECT_EQ(ctldeadline(), at + 60 * NSEC); // the next minute's end

    // A minute with nothing to say opens the limiter: no deadline is left,
    // and the next event is said at once.
    ctlflush(at / NSEC + 60);
    EXPECT_EQ(fake::log.size(), 2u);
    EXPECT_EQ(ctldeadline(), INT64_MAX);
    ctldatagram(3, &m, 8, 0x0A000063, NOCLOCK);
    ASSERT_EQ(fake::log.size(), 3u);
    EXPECT_EQ(fake::log[2].text,
              "dropped 1 datagrams from disallowed senders, the last from 10.0.0.99");
    // The last line was stamped with the real clock, not with the test's now, so the flush has to
    // be reckoned from monons to close that minute.
    ctlflush(monons() / NSEC + 60); // open again, for the tests after
    EXPECT_TRUE(fake::calls.empty());
}

TEST_F(Control, AFullTableIsLoggedOnceAMinuteAndCounted) {
    stats = velkstats{};
    for (int i = 0; i < NSLOTS; i++) send(dgram({2, 0, 0, 0, uint8_t(i), 2, 1, 0xEF}, 8));
    ASSERT_EQ(fake::of(SETBFILTER).size(), size_t{NSLOTS});
    EXPECT_TRUE(fake::log.empty());
    // A group not yet in the table, so it needs a slot of its own; each of the three is counted in
    // tablefull even though one line is said.
    for (int i = 0; i < 3; i++) send(dgram({2, 0, 0, 0, 9, 9, 9, 0xEF}, 8));
    EXPECT_EQ(fake::of(SETBFILTER).size(), size_t{NSLOTS}); // nothing sent
    EXPECT_EQ(stats.tablefull, 3u);
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].level, LOG_ERR);
    EXPECT_EQ(fake::log[0].text,
              "filter table full: request for 239.9.9.9 refused (1 since the last report)");
    ctlflush(now + 60);
    ASSERT_EQ(fake::log.size(), 2u);
    EXPECT_EQ(fake::log[1].text,
              "filter table full: request for 239.9.9.9 refused (2 since the last report)");
    fmtstatus(frontend{});
    stats = velkstats{};
}

TEST_F(Control, TuningFromTheNetworkIsHeldToTheAcceptedRanges) {
    stats = velkstats{};
    // Both ends are exclusive. The frequency is divided by 1000 in whole numbers, so 999 still
    // means 10600000 kHz and is refused while 1000 gives 10600001; the rate must lie between
    // 1500000 and 46000000.
    struct {
        uint32_t freq, rate;
        bool sent;
    } cases[] = {
        {1000, 22000000, true},          // 10600001 kHz
        {999, 22000000, false},          // 10600000 kHz
        {0, 22000000, false},            // an empty record
        {3899999999u, 22000000, true},   // 14499999 kHz
        {3900000000u, 22000000, false},  // 14500000 kHz
        {0xFFFFFFFFu, 22000000, false},  // the largest field
        {2062750000, 1500001, true},     //
        {2062750000, 1500000, false},    //
        {2062750000, 45999999, true},    //
        {2062750000, 46000000, false},   //
        {2062750000, 0xFFFFFFFFu, false} //
    };
    uint32_t refused = 0;
    for (auto &c : cases) {
        fake::reset();
        now += 10000; // each refusal says its line at once
        // Cleared for each case, so that a record accepted earlier cannot pass for one kept now.
        tuned = frontend{};
        auto d = tuning(c.freq, c.rate);
        send(d);
        auto w = fake::of(VSFRONTEND);
        ASSERT_EQ(w.size(), c.sent ? 1u : 0u) << c.freq << " " << c.rate;
        if (c.sent) {
            EXPECT_EQ(fake::hex(w[0].rec.data(), 84), fake::hex(d.data() + 16, 84));
            EXPECT_EQ(memcmp(&tuned, d.data() + 16, 84), 0); // lock recovery restores it
            EXPECT_TRUE(fake::log.empty());
            continue;
        }
        refused++;
        EXPECT_EQ(tuned.freq, 0u); // unchanged
        char want[160];
        snprintf(want, sizeof want,
                 "tuning refused: frequency %u kHz (freq=%u), symbol rate %u (1 since the last "
                 "report)",
                 c.freq / 1000 + 10600000, c.freq, c.rate);
        ASSERT_EQ(fake::log.size(), 1u);
        EXPECT_EQ(fake::log[0].level, LOG_ERR);
        EXPECT_EQ(fake::log[0].text, want);
    }
    EXPECT_EQ(stats.tuning, refused);
    // A tuning the card refuses is not restored later either.
    fake::reset();
    tuned = frontend{};
    fake::fail(VSFRONTEND, EIO, 1);
    send(tuning(1000, 22000000));
    // The record is kept for lock recovery only once the card has taken it; kept earlier, a tuning
    // that failed would be tried again.
    EXPECT_EQ(tuned.freq, 0u);
    stats = velkstats{};
}

// A queue on a real socket: the wake-ups take it in batches that grow to
// CTL_BATCH and never beyond, in the order sent and each datagram with its
// own length; an empty queue takes none.
TEST_F(Control, AQueueIsTakenInBatchesInTheOrderSent) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    int room = 1 << 20;
    // Asks for room for the whole queue, since UDP datagrams that do not fit are dropped silently
    // and the count would then fall short.
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(LOCALHOST);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    // Bound to port 0, the socket gets a free port from the kernel; reading it back gives the
    // address that the sends need.
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr *>(&at), &len), 0);
    auto put = [&](const std::vector<uint8_t> &d) {
        ASSERT_EQ(sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&at), sizeof at),
                  static_cast<ssize_t>(d.size()));
    };
    auto join = dgram({0x02, 0, 0, 0, 0x03, 0x02, 0x01, 0xEF}, 8);
    auto leave = dgram({0x00, 0, 0, 0, 0x03, 0x02, 0x01, 0xEF}, 8);
    // Enough for several full batches with one datagram left over. Being odd, the queue also ends
    // on a join.
    constexpr int N = 4 * CTL_BATCH + 1;
    // Joins and leaves alternate, so each one takes or frees the slot and makes exactly one device
    // call. The order of the calls then shows the order of the datagrams.
    for (int i = 0; i < N; i++) put(i % 2 ? leave : join);
    stats = velkstats{};
    int taken = 0, largest = 0, wakes = 0;
    // A return of zero or less ends the loop; the bound on wakes stops it should datagrams keep
    // coming.
    for (int n; (n = ctlrecv(rx, 3)) > 0 && wakes < N; wakes++) {
        taken += n;
        largest = std::max(largest, n);
    }
    EXPECT_EQ(taken, N);
    EXPECT_EQ(largest, CTL_BATCH);
    EXPECT_LT(wakes, N / 2); // batches, not one at a time
    // The socket was never made non-blocking, so an empty queue has to be reported without waiting
    // or the test would hang here.
    EXPECT_EQ(ctlrecv(rx, 3), -1);
    ASSERT_EQ(fake::calls.size(), size_t{N});
    for (int i = 0; i < N; i++) EXPECT_EQ(fake::calls[i].req, i % 2 ? SHUTDOWN : SETBFILTER) << i;
    EXPECT_EQ(stats.bytype[CMD_SETIPFILTER], N / 2u + 1);
    EXPECT_EQ(stats.bytype[CMD_RELFILTER], N / 2u);
    EXPECT_TRUE(fake::log.empty());

    // Lengths are each datagram's own: a whole tuning, one cut short, a
    // join, and one longer than any request.
    fake::reset();
    stats = velkstats{};
    auto whole = tuning(2062750000, 27500000);
    put(whole);
    put(std::vector<uint8_t>(whole.begin(), whole.begin() + 16));
    put(join);
    // Longer than the 100 bytes a request can have. It counts as an unknown type and not as short.
    put(dgram({0x07}, 200));
    // How the four are split into batches is left open, so it reads until all are taken; an empty
    // or failed read ends the test instead of looping.
    for (int n, got = 0; got < 4; got += n) ASSERT_GT(n = ctlrecv(rx, 3), 0);
    EXPECT_EQ(fake::of(VSFRONTEND).size(), 1u);
    EXPECT_EQ(fake::of(SETBFILTER).size(), 1u);
    EXPECT_EQ(stats.shortdg, 1u);
    EXPECT_EQ(stats.other, 1u);
    close(rx);
    close(tx);
    stats = velkstats{};
}

// The kernel's drops on a real socket, counted exactly wherever they show.
// A backlog that filled the buffer is drained through a full batch, which
// counts them and says them at once. Drops on a queue that never gives a
// full batch (4000-byte datagrams: fewer than CTL_BATCH fill the buffer)
// cost the drain nothing and wait for the next look: the one before the
// files are written, and the one before the line held for the end of its
// minute. Each count is the kernel's own: what was sent less what was taken.
TEST_F(Control, TheKernelsDropsAreCountedExactlyWhereverTheyShow) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(LOCALHOST);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr *>(&at), &len), 0);
    ASSERT_EQ(ctlsocket(rx, 106496, true), 0); // 212,992 bytes: 256 short datagrams
    stats = velkstats{};
    uint32_t sent = 0;
    auto put = [&](size_t bytes, int count) {
        auto d = dgram({0x07}, bytes);
        for (int i = 0; i < count; i++, sent++)
            ASSERT_EQ(
                sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&at), sizeof at),
                static_cast<ssize_t>(d.size()));
    };
    auto drain = [&] {
        while (ctlrecv(rx, 3) > 0) {
        }
    };
    auto line = [](uint32_t n, uint32_t all) {
        return "control socket full: the kernel dropped " + std::to_string(n) + " datagrams (" +
               std::to_string(all) + " in all); control_buffer " + std::to_string(controlbuffer) +
               " bytes";
    };

    put(8, 1000);
    drain();
    uint32_t first = stats.overflow;
    EXPECT_GT(first, 0u);
    EXPECT_EQ(stats.other + stats.overflow, sent);
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].level, LOG_ERR);
    EXPECT_EQ(fake::log[0].text, line(first, first));
    int64_t minute = monons() / NSEC + 60; // after the line's minute

    put(4000, 200);
    drain();
    EXPECT_EQ(stats.overflow, first); // not looked at
    ctloverflow(rx, NOCLOCK);         // as before the files are written
    uint32_t second = stats.overflow;
    EXPECT_GT(second, first);
    EXPECT_EQ(stats.other + stats.overflow, sent);
    EXPECT_EQ(fake::log.size(), 1u); // held for the end of the minute

    put(4000, 200); // the queue left full, the drops not looked at
    ctlflush(minute - 1, rx);
    EXPECT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(stats.overflow, second);
    ctlflush(minute, rx);
    EXPECT_GT(stats.overflow, second); // looked at before the line
    drain();
    EXPECT_EQ(stats.other + stats.overflow, sent);
    ASSERT_EQ(fake::log.size(), 2u);
    EXPECT_EQ(fake::log[1].text, line(stats.overflow - first, stats.overflow));

    ctlflush(minute + 60); // open again, and the count from none, for the tests after
    ASSERT_EQ(ctlsocket(rx, 106496, true), 0);
    close(rx);
    close(tx);
    stats = velkstats{};
}

} // namespace
