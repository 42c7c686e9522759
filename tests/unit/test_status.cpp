// SPDX-License-Identifier: ISC
// The status file: its text, and that it replaces the old one whole.
#include "dvbapi.h"
#include "fakedev.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives the status writer through process-wide state: each test sets counters, slots and flags,
// names a file in a fresh temporary folder through statusfile, calls writestatus and reads the
// result back as text. The card is the fake device, whose failures are scripted per request. Since
// the globals outlive a test, each one starts from fake::reset and puts back what it changed by
// hand. The last test checks how readcfg fills two of those globals. A file that can't be opened
// reads back as an empty string, so a missing file fails the text comparisons.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Status, ShowsModeLockTuningSlotsAndCounters) {
    fake::reset();
    stats = velkstats{};
    TraceFlag = 0;
    dvbcfg[0].inuse = 1;
    dvbcfg[0].running = 1;
    dvbcfg[0].bf.pid = 100;
    const uint8_t own[6] = {0x00, 0x02, 0x0a, 0x01, 0x02, 0x03};
    // Each filter word holds the address byte above its mask byte: 0x0a becomes 0x0AFF, printed as
    // 0a in mac and ff in mask. MACWORD gives the word in which byte b belongs.
    for (int b = 0; b < 6; b++) dvbcfg[0].bf.filt[MACWORD[b]] = uint16_t(own[b] << 8 | 0xFF);
    ctlmsg m{};
    m.type = CMD_SETIPFILTER;
    m.addr = 0xEF010203;
    ctldatagram(3, &m, 8, 0x7F000001, 0);
    ctldatagram(3, &m, 8, 0x7F000001, 0);
    ctldatagram(3, &m, 8, 0x0A000001, 0);
    ctldatagram(3, &m, 3, 0x7F000001, 0);
    stats.devfail[2] = 4;
    stats.tablefull = 2;
    stats.tuning = 1;
    stats.overflow = 3;
    // One bit for each slot: bits 2 and 7 must come out as filter_2 and filter_7.
    cfgunstarted = 1u << 2 | 1u << 7;
    velkstart = 1700000000;
    lastgood = 1700000300;
    readfails = false;
    loglost = 3;
    statusperiod = 300;

    frontend fe{};
    // The text shows both forms of the frequency: 12662750 kHz less 10600000 is 2062750 kHz,
    // printed as freq=2062750000.
    setfreq(fe, 12662750);
    fe.symbolrate = 22000000;
    fe.power = fe.polarisation = fe.ttk = 1;
    fe.sync = 127;
    fe.fsync = 1;
    fe.agc = 0x0800;
    fe.nest = 10;
    char dir[] = "/tmp/velk-status-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/status";
    strcpy(statusfile, path.c_str());
    umask(077);
    ASSERT_EQ(writestatus(fe), 0);
    umask(022);
    std::string text = slurp(path);
    // The last line says when it was written.
    size_t last = text.rfind("process ");
    ASSERT_NE(last, std::string::npos) << text;
    std::string written =
        "process pid=" + std::to_string(getpid()) + " started=2023-11-14T22:13:20Z written=";
    EXPECT_EQ(text.substr(last, written.size()), written);
    tm u{};
    std::string when = text.substr(last + written.size());
    // strptime returns the first character it did not take, which leaves the period field to be
    // compared exactly.
    const char *rest = strptime(when.c_str(), "%Y-%m-%dT%H:%M:%SZ", &u);
    ASSERT_NE(rest, nullptr) << when;
    EXPECT_STREQ(rest, " period=300\n"); // how old the file may grow, for its readers
    // The time is written in UTC, hence timegm; five seconds allow for a slow run.
    EXPECT_LE(std::abs(timegm(&u) - time(nullptr)), 5) << when;
    EXPECT_EQ(text.back(), '\n');
    text.erase(last);
    EXPECT_EQ(text,
              "mode daemon\n"
              "lock yes sync=127 fsync=1 afc=0 agc=255 nest=10 vber=0\n"
              "tuning khz=12662750 freq=2062750000 symbolrate=22000000 power=1 polarisation=1 "
              "ttk=1 diseqc=0 afc=0\n"
              "slot 0 configured key=0.0.0.0 count=0 pid=100 running=1 mac=00:02:0a:01:02:03 "
              "mask=ff:ff:ff:ff:ff:ff\n"
              "slot 1 requested key=0.1.2.3 count=2 pid=515 running=1 mac=01:00:5e:01:02:03 "
              "mask=ff:ff:ff:ff:ff:ff\n"
              "datagrams release=0 filter=0 group=2 read=0 write=0 other=0 empty=0\n"
              "dropped disallowed=1 short=1\n"
              "failures VGFRONTEND=0 VSFRONTEND=0 SETBFILTER=4 SHUTDOWN=0\n"
              "unserved table_full=2 tuning=1\n"
              "socket buffer=4194304 kernel_dropped=3\n"
              "unstarted filter_2 filter_7\n"
              "log lost=3\n"
              "lockread last_good=2023-11-14T22:18:20Z\n");

    // The last read failed: the lock is unknown, whatever the old record says.
    readfails = true;
    // A zero time must read as never. The record still has sync=127, so only readfails can turn
    // the lock to unknown.
    lastgood = 0;
    fmtstatus(fe);
    writestatus(fe);
    text = slurp(path);
    EXPECT_NE(text.find("\nlock unknown sync=127 "), std::string::npos) << text;
    EXPECT_NE(text.find("\nlockread last_good=never\n"), std::string::npos) << text;
    readfails = false;
    velkstart = 0;
    loglost = 0;
    statusperiod = 1;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
    // The temporary name carries the pid and must be gone once the new file is in place.
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);

    // Whatever was planted at the temporary name is neither followed nor
    // truncated: a link to another file, a hard link of one.
    std::string victim = std::string(dir) + "/victim";
    std::ofstream(victim) << "keep\n";
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0); // the name once used
    for (bool hard : {false, true}) {
        // Both links lead to the victim's contents, so opening the name and truncating it would
        // empty the victim. The first round must also leave the name free, or the hard link could
        // not be made.
        ASSERT_EQ(hard ? link(victim.c_str(), tmp.c_str()) : symlink(victim.c_str(), tmp.c_str()),
                  0);
        ASSERT_EQ(writestatus(fe), 0) << hard;
        EXPECT_EQ(slurp(victim), "keep\n") << hard;
        EXPECT_EQ(slurp(path).substr(0, 12), "mode daemon\n") << hard;
        EXPECT_NE(access(tmp.c_str(), F_OK), 0) << hard;
    }
    unlink(victim.c_str());
    // The planted link at the fixed name is still there, and rmdir needs an empty folder.
    unlink((path + ".tmp").c_str());

    // A folder that is gone: an error, and nothing half written anywhere.
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_EQ(writestatus(fe), -1);
    statusfile[0] = 0;
    EXPECT_EQ(writestatus(fe), 0); // no status file asked for
    TraceFlag = 1;
}

// Each failed request of the card counts once, under its own kind.
// With an adapter, a slot whose filter runs says what that filter passed.
TEST(Status, AnAdaptersRunningFiltersShowTheirSectionsAndBytes) {
    fake::reset();
    ctlmsg m{};
    m.type = CMD_SETIPFILTER;
    m.addr = 0xEF010203;
    ASSERT_GE(setfilter(3, &m), 0);
    dvbcfg[1].inuse = 1; // configured, never started
    dvbcfg[1].bf.pid = 100;
    // The counts are found by the filter's handle, not by its slot number.
    dvbfcount[dvbcfg[0].bf.handle] = {12, 17136};
    char dir[] = "/tmp/velk-status-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/status";
    strcpy(statusfile, path.c_str());
    // The same slots are written twice, first with dvbapi off and then on, so the only difference
    // wanted is the sections and bytes at the end of a running slot's line.
    ASSERT_EQ(writestatus(frontend{}), 0);
    std::string card = slurp(path);
    dvbapi = true;
    ASSERT_EQ(writestatus(frontend{}), 0);
    std::string adapter = slurp(path);
    dvbapi = false;
    for (auto &c : dvbfcount) c = filtercount{};
    statusfile[0] = 0;
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_NE(card.find("mask=ff:ff:ff:ff:ff:ff\nslot 1 "), std::string::npos) << card;
    EXPECT_NE(
        adapter.find("slot 0 requested key=0.1.2.3 count=1 pid=515 running=1 "
                     "mac=01:00:5e:01:02:03 mask=ff:ff:ff:ff:ff:ff sections=12 bytes=17136\n"),
        std::string::npos)
        << adapter;
    // The newline straight after the mask shows that a slot which never ran gets no counts, even
    // with an adapter.
    EXPECT_NE(adapter.find("running=0 mac=00:00:00:00:00:00 mask=00:00:00:00:00:00\n"),
              std::string::npos)
        << adapter;
    fake::reset();
}

TEST(Status, FailedDeviceRequestsAreCountedByKind) {
    fake::reset();
    stats = velkstats{};
    ctlmsg m{};
    m.type = CMD_SETIPFILTER;
    m.addr = 0xEF010203;
    // The last argument is how many requests fail: one here, so the second datagram starts the
    // filter that the release below then has to shut down.
    fake::fail(SETBFILTER, EIO, 1);
    ctldatagram(3, &m, 8, 0x7F000001, 0); // fails
    ctldatagram(3, &m, 8, 0x7F000001, 0); // starts
    m.type = CMD_RELFILTER;
    fake::fail(SHUTDOWN, EIO, 1);
    ctldatagram(3, &m, 8, 0x7F000001, 0);
    m.type = CMD_GETFRONTEND;
    fake::fail(VGFRONTEND, EIO, 2);
    ctldatagram(3, &m, 4, 0x7F000001, 0);
    ctldatagram(3, &m, 4, 0x7F000001, 0);
    m.type = CMD_SETFRONTEND;
    setfreq(m.fe, 12000000);
    m.fe.symbolrate = 22000000;
    fake::fail(VSFRONTEND, EIO, 1);
    ctldatagram(3, &m, sizeof m, 0x7F000001, 0);
    dvbcfg[3].inuse = 1;
    fake::fail(SETBFILTER, ENOSPC, 1);
    // This is the second SETBFILTER failure, by way of a configured slot instead of a datagram,
    // which brings devfail[2] to 2. errno has to be read before anything else can change it.
    setcfgfilter(3);
    EXPECT_EQ(errno, ENOSPC); // the device's errno survives the count
    // The indexes follow the order of the failures line: VGFRONTEND, VSFRONTEND, SETBFILTER,
    // SHUTDOWN.
    EXPECT_EQ(stats.devfail[0], 2u);
    EXPECT_EQ(stats.devfail[1], 1u);
    EXPECT_EQ(stats.devfail[2], 2u);
    EXPECT_EQ(stats.devfail[3], 1u);
    EXPECT_NE(fmtstatus(frontend{}), 0u);
    stats = velkstats{};
}

// A card away is asked nothing, and the status file says so; the line stays
// once it is back, with the data watchdog's steps.
TEST(Status, ACardAwayIsAskedNothingAndItsLinesSayIt) {
    fake::reset();
    stats = velkstats{};
    char dir[] = "/tmp/velk-status-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/status";
    strcpy(statusfile, path.c_str());
    auto lines = [&] {
        EXPECT_EQ(writestatus(frontend{}), 0);
        std::string t = slurp(path), out;
        // Keeps only the lines that start with one of the two words; each is copied with its
        // newline, so the results also show the order.
        for (size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
            if (t.compare(at, 5, "card ") == 0 || t.compare(at, 7, "nodata ") == 0)
                out += t.substr(at, nl + 1 - at);
        return out;
    };
    EXPECT_EQ(lines(), ""); // never gone, no step: nothing said
    dvbcfg[2].inuse = 1;
    cardaway = true;
    cardawaysince = 1700000000;
    // Printed in this order: losses=1, held=2, then retune=3, filters=0 and reopen=1.
    lossstat = {1, 2, {3, 0, 1}};
    frontend fe{};
    // The request is refused before it reaches the device: ENODEV, no call recorded by the fake,
    // and no failure counted.
    EXPECT_EQ(cardreq(3, VGFRONTEND, &fe), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_TRUE(fake::calls.empty());
    EXPECT_EQ(stats.devfail[0], 0u); // not the device's failure
    EXPECT_EQ(lines(), "card gone since=2023-11-14T22:13:20Z losses=1 held=2 waiting=1\n"
                       "nodata retune=3 filters=0 reopen=1\n");
    cardaway = false;
    // Slot 2 is unchanged, yet waiting falls to 0 once the card is back, while the other counts
    // stay.
    EXPECT_EQ(lines(), "card up losses=1 held=2 waiting=0\nnodata retune=3 filters=0 reopen=1\n");
    unlink(path.c_str());
    rmdir(dir);
    statusfile[0] = 0;
    fake::reset();
}

TEST(Status, ConfigurationKeys) {
    fake::reset();
    char dir[] = "/tmp/velk-cfg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/velk.conf";
    struct {
        const char *text;
        const char *file;
        int32_t retune;
    } cases[] = {
        {"status_file /run/velk/status\nretune_after 30\n", "/run/velk/status", 30},
        {"status_file /x\r\nretune_after -5\n", "/x", 0},
        {"status_file /x\nstatus_file\nretune_after\n", "", 0},
    };
    for (auto &c : cases) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before readcfg opens it.
        std::ofstream(path) << c.text;
        frontend fe{};
        // A value no case expects, so that a 0 shows readcfg stored it: -5 becomes 0, and so does
        // a key without a value. A bare status_file likewise clears the path set on the line
        // before.
        retuneafter = 99;
        ASSERT_EQ(readcfg(path.c_str(), &fe), 1);
        EXPECT_STREQ(statusfile, c.file) << c.text;
        EXPECT_EQ(retuneafter, c.retune) << c.text;
    }
    statusfile[0] = 0;
    retuneafter = 0;
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
