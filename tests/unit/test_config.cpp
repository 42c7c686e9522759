// SPDX-License-Identifier: ISC
// The configuration reader on small files in a folder of the test's own.
#include "fakedev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Each test writes a small velk.conf, reads it over a record filled with a marker, and then looks
// at fe, the filter slots, the allow list and the recorded log. The reader keeps much of its
// result in globals, so fake::reset and the lines after it have to run before each test.
struct Config : ::testing::Test {
    std::string dir, path;
    frontend fe{};

    void SetUp() override {
        fake::reset();
        cfgnamed = false; // as without -c, whatever an earlier test parsed
        char tmpl[] = "/tmp/velk-cfg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/velk.conf";
        // A record as the device gave it: everything set, nothing default.
        memset(&fe, 0x11, sizeof fe);
    }
    // The folder can be removed only when empty, so a test that creates another file in it must
    // unlink that file itself.
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // Replaces the file's text but leaves fe as it is. A test that reads several texts has to
    // refill the record itself if it wants to tell a fresh value from an old one.
    int read(const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
        return readcfg(path.c_str(), &fe);
    }
};

// Four bytes of the 0x11 filler seen as one word. A field that still has this value was not
// written by the reader.
constexpr uint32_t UNTOUCHED = 0x11111111;

TEST_F(Config, EmptyPathAppliesTheProgramDefaults) {
    // The file says ttk 0 but is not named to readcfg; ttk ending as 1 shows that an empty path
    // does not fall back on it.
    std::ofstream(path) << "ttk 0\n";
    // Marks the slots as used, so that the check further down sees them cleared and not merely
    // unused from the start.
    for (auto &s : dvbcfg) s.inuse = 1;
    EXPECT_EQ(readcfg("", &fe), 0);
    EXPECT_EQ(fe.word0, 1u);
    EXPECT_EQ(fe.ttk, 1u);
    EXPECT_EQ(fe.afc, 0u);
    EXPECT_EQ(fe.diseqc, 0u);
    EXPECT_EQ(fe.polarisation, 1u);
    EXPECT_EQ(fe.power, 1u);
    EXPECT_EQ(fe.word40, 8u);
    EXPECT_EQ(fe.symbolrate, 22000000u);
    // The default frequency of 12662750 kHz as the record holds it: (12662750 - 10600000) * 1000.
    EXPECT_EQ(fe.freq, 2062750000u);
    EXPECT_EQ(fe.freq2, 2062750000u);
    EXPECT_EQ(fe.half44, 0);
    EXPECT_EQ(fe.half46, 0);
    EXPECT_EQ(fe.word52, UNTOUCHED); // the device's value
    EXPECT_EQ(fe.sync, UNTOUCHED);
    for (auto &s : dvbcfg) EXPECT_EQ(s.inuse, 0u);
    EXPECT_TRUE(fake::log.empty());
}

TEST_F(Config, TuningKeys) {
    // The pointer to member lets one table check different fields of the record. The rules it pins
    // down: a bare key means the default, a switch other than 0 or 1 becomes 1 for most keys but 0
    // for diseqc, and a rate or frequency outside its range leaves the card's value and not the
    // default. Keys are case-sensitive, and a tab does not separate a key from its value.
    struct {
        const char *text;
        uint32_t frontend::*field;
        uint32_t want;
    } cases[] = {
        {"ttk 0\n", &frontend::ttk, 0},
        {"ttk 2\n", &frontend::ttk, 1},
        {"ttk\n", &frontend::ttk, 1},
        {"ttk off\n", &frontend::ttk, 0}, // no digits reads as 0
        {"ttk 0\r\n", &frontend::ttk, 0},
        {"AFC\n", &frontend::afc, 1},
        {"AFC -1\n", &frontend::afc, 1},
        {"AFC 0", &frontend::afc, 0}, // the last line needs no newline
        {"afc 0\n", &frontend::afc, UNTOUCHED},
        {"AFC\t0\n", &frontend::afc, UNTOUCHED},
        {"diseqc 1\n", &frontend::diseqc, 1},
        {"diseqc 2\n", &frontend::diseqc, 0},
        {"diseqc\n", &frontend::diseqc, 0},
        {"polarisation 0\n", &frontend::polarisation, 0},
        {"polarisation 100\n", &frontend::polarisation, 1},
        {"power 0\n", &frontend::power, 0},
        {"   power    0   \n", &frontend::power, 0},
        {"power 1\npower 0\n", &frontend::power, 0},
        {"symbolrate 1500000\n", &frontend::symbolrate, UNTOUCHED},
        {"symbolrate 1500001\n", &frontend::symbolrate, 1500001},
        {"symbolrate 45999999\n", &frontend::symbolrate, 45999999},
        {"symbolrate 46000000\n", &frontend::symbolrate, UNTOUCHED},
        {"symbolrate -27500000\n", &frontend::symbolrate, UNTOUCHED},
        {"symbolrate\n", &frontend::symbolrate, 22000000},
        {"frequency 10600000\n", &frontend::freq, UNTOUCHED},
        {"frequency 10600001\n", &frontend::freq, 1000},
        {"frequency 14499999\n", &frontend::freq2, 3899999000u},
        {"frequency 14500000\n", &frontend::freq2, UNTOUCHED},
        {"frequency 99999999999\n", &frontend::freq, UNTOUCHED},
        {"frequency\n", &frontend::freq2, 2062750000},
        {"\n   \n\nnonsense 1\n", &frontend::ttk, UNTOUCHED},
    };
    for (auto &c : cases) {
        // Refilled for each case, or UNTOUCHED could not tell an ignored line from the value of
        // the case before.
        memset(&fe, 0x11, sizeof fe);
        // An ignored or unknown line does not fail the reader; the result is 1 as for a clean
        // file.
        EXPECT_EQ(read(c.text), 1) << c.text;
        EXPECT_EQ(fe.*c.field, c.want) << c.text;
        EXPECT_EQ(fe.word0, 1u);
    }
}

// What follows the 79th character of a line is no setting of its own: a
// long comment must not open the port.
TEST_F(Config, ALongLineIsItsFirst79CharactersAndTheRestIsIgnored) {
    std::string first = "power 0";
    // Pads with blanks to exactly 79 characters, so that the ttk 0 appended next begins at the
    // 80th and would take effect only if the rest were read as a line.
    first.resize(79, ' ');
    memset(&fe, 0x11, sizeof fe);
    // The second line puts an allow for all senders behind 81 characters of comment. The third has
    // no newline and shows that the reader finds its place again after a long line.
    EXPECT_EQ(read(first + "ttk 0\n#" + std::string(80, 'x') + "allow 0.0.0.0/0\nAFC 0"), 1);
    EXPECT_EQ(fe.power, 0u);
    EXPECT_EQ(fe.ttk, 0x11111111u);
    EXPECT_EQ(fe.afc, 0u); // the line after a long one is read as ever
    EXPECT_EQ(allowcnt, 0);
    // One for each of the two lines that were too long.
    EXPECT_EQ(cfgproblems, 2);
}

// Gathers the six address bytes in their written order from where the filter keeps them, words 9,
// 8, 7, 6, 2 and 1. Each word has the byte to match in its high half and the mask in its low half:
// 0x10FF matches 0x10 in full, and 0 matches anything.
std::array<uint16_t, 6> addrwords(const bfilter &bf) {
    return {bf.filt[9], bf.filt[8], bf.filt[7], bf.filt[6], bf.filt[2], bf.filt[1]};
}

// The mask chooses which address bytes count, and its bits do not map one to one: 2 selects the
// second and fourth byte, 4 the third and fourth, 8 the fifth, 16 the sixth. 31 selects all six
// and is assumed when no mask is given. 64 has none of these bits, so no byte is matched. A PID is
// cut to 16 bits: 70000 - 65536 = 4464.
TEST_F(Config, ConfiguredFiltersWithAddressAndMask) {
    using W = std::array<uint16_t, 6>;
    struct {
        const char *line;
        int slot;
        uint16_t pid;
        W words;
    } cases[] = {
        {"filter_2 1001 00:10:20:30:40:50 31",
         2,
         1001,
         {0x00FF, 0x10FF, 0x20FF, 0x30FF, 0x40FF, 0x50FF}},
        {"filter_2 1001 00:10:20:30:40:50",
         2,
         1001,
         {0x00FF, 0x10FF, 0x20FF, 0x30FF, 0x40FF, 0x50FF}},
        {"filter_2 1001 0a:0b:0c:0d:0e:0f 2", 2, 1001, {0, 0x0BFF, 0, 0x0DFF, 0, 0}},
        {"filter_2 1001 0a:0b:0c:0d:0e:0f 8", 2, 1001, {0, 0, 0, 0, 0x0EFF, 0}},
        {"filter_2 1001 0a:0b:0c:0d:0e:0f 4", 2, 1001, {0, 0, 0x0CFF, 0x0DFF, 0, 0}},
        {"filter_2 1001 0a:0b:0c:0d:0e:0f 0", 2, 1001, {0, 0, 0, 0, 0, 0}},
        {"filter_2 1001 0a:0b:0c:0d:0e:0f 64", 2, 1001, {0, 0, 0, 0, 0, 0}},
        {"filter_5 70000", 5, 4464, {0, 0, 0, 0, 0, 0}},
        {"filter_4 4464 00:10:zz 63", 4, 4464, {0x00FF, 0x10FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF}},
        {"filter_9 17 001122334455 16 extra", 9, 17, {0, 0, 0, 0, 0, 0x55FF}},
    };
    for (auto &c : cases) {
        // Starts each case from a clean log and state, so the slot count at the end of the loop
        // belongs to this line alone.
        fake::reset();
        EXPECT_EQ(read(std::string(c.line) + "\n"), 1) << c.line;
        const filterslot &s = dvbcfg[c.slot];
        EXPECT_EQ(s.inuse, 1u) << c.line;
        EXPECT_EQ(s.key, 0u) << c.line;
        EXPECT_EQ(s.refcnt, 0) << c.line;
        EXPECT_EQ(s.bf.pid, c.pid) << c.line;
        EXPECT_EQ(s.bf.filt[0], 0x3EFF) << c.line;
        EXPECT_EQ(s.bf.len, 12) << c.line;
        EXPECT_EQ(addrwords(s.bf), c.words) << c.line;
        // The remaining words must stay 0, so that nothing but the first word and the address
        // takes part in the match.
        for (int k : {3, 4, 5, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(s.bf.filt[k], 0) << c.line;
        int used = 0;
        for (auto &t : dvbcfg) used += t.inuse;
        // Exactly one slot in use: the line fills its own slot and nothing of the earlier cases is
        // left.
        EXPECT_EQ(used, 1) << c.line;
    }
}

// A later line replaces the slot as a whole. filter_3 200 has no address, so the address of the
// first line must not survive beside the new PID; a bare filter_3 frees the slot.
TEST_F(Config, LaterFilterLinesReplaceOrFreeTheSlot) {
    read("filter_3 100 11:22:33:44:55:66\nfilter_3 200\n");
    EXPECT_EQ(dvbcfg[3].bf.pid, 200);
    EXPECT_EQ(addrwords(dvbcfg[3].bf), (std::array<uint16_t, 6>{}));
    read("filter_3 100\nfilter_3\n");
    EXPECT_EQ(dvbcfg[3].inuse, 0u);
    read("filter_3 100\nfilter_3\r\nfilter_0\n");
    EXPECT_EQ(dvbcfg[3].inuse, 1u); // "filter_3\r" is no key at all
    EXPECT_EQ(dvbcfg[0].inuse, 0u);
}

TEST_F(Config, AllowLinesListTheSenders) {
    // The third line is wrong and is dropped by itself; the two before it remain in force.
    read("allow 10.0.0.0/8\nallow 192.168.1.7\nallow nonsense\n");
    EXPECT_EQ(allowcnt, 2);
    EXPECT_TRUE(allowed(0x0A7F0001));
    EXPECT_TRUE(allowed(0xC0A80107));
    EXPECT_FALSE(allowed(0x7F000001)); // listed senders replace the default
    EXPECT_TRUE(fake::logged(LOG_ERR, "allow nonsense: not an address or address/prefix, ignored"));
}

TEST_F(Config, MissingFileFallsBackToTheDefaultFileOrTheDefaults) {
    // With a default file on the host the reader would take its settings, and the result would
    // depend on the machine.
    if (access("/etc/velk.conf.default", F_OK) == 0) GTEST_SKIP() << "the host has a default file";
    // 0 means the program's defaults are in force, where 1 means a file was read. The fallback is
    // open here because SetUp left cfgnamed false.
    EXPECT_EQ(readcfg((dir + "/none").c_str(), &fe), 0);
    ASSERT_EQ(fake::log.size(), 2u);
    EXPECT_EQ(fake::log[0].text, "No config file... using /etc/velk.conf.default");
    EXPECT_EQ(fake::log[1].text, "No default config file... using program defaults");
    EXPECT_EQ(fe.freq, 2062750000u);
}

} // namespace

namespace {

// Each line the reader ignores or reads only in part gets one warning with
// its place; what it reads stays as before.
TEST_F(Config, ProblemLinesAreWarnedAboutWithTheirPlace) {
    // The odd values show the exact reading behind a warning: -1 as a PID wraps to 65535 in 16
    // bits, control characters in an unknown key are printed as '?', and such a key is cut to 32
    // characters and '...'. A line of exactly 79 characters gives no warning about its length. A
    // repeated filter is reported at the later line and names the earlier one.
    struct {
        std::string text;
        std::string warning; // after "PATH:"; empty: none
    } cases[] = {
        {"ttk 0\nAFC 1\r\n# a comment\n\nfilter_1 100 00:11:22:33:44:55 31\n", ""},
        {"frequency 12662750\nsymbolrate 22000000\nretune_after 0\nstatus_file /x\n", ""},
        {"filter_2 8191 001122334455\nfilter_3 0 00:11:22:33:44:55: 6\nallow 10.0.0.0/8\n", ""},
        {"ttk 0\nnonsense 1\n", "2: unknown key 'nonsense', line ignored"},
        {"AFC\t0\n", "1: unknown key 'AFC?0', line ignored"},
        {"filter_3\r\n", "1: unknown key 'filter_3?', line ignored"},
        {"ttk 2\n", "1: ttk: '2' is not 0 or 1, 1 used"},
        {"diseqc off\n", "1: diseqc: 'off' read as 0"},
        {"power 1 0\n", "1: power: words after the value ignored"},
        {"symbolrate 1500000\n",
         "1: symbolrate: '1500000' is not a symbol rate from 1500001 to 45999999, unchanged"},
        {"symbolrate 27500000x\n", "1: symbolrate: '27500000x' read as 27500000"},
        {"frequency 14500000\n",
         "1: frequency: '14500000' is not a frequency in kHz from 10600001 to 14499999, unchanged"},
        {"filter_5 70000\n", "1: filter_5: PID 70000 is not in 0 to 8191, read as 4464"},
        {"filter_5 -1\n", "1: filter_5: PID -1 is not in 0 to 8191, read as 65535"},
        {"filter_5 x1\n", "1: filter_5: PID 'x1' read as 0"},
        {"filter_4 4464 00:10:zz 31\n",
         "1: filter_4: '00:10:zz' is not six hex bytes, only the bytes before the fault used"},
        {"filter_4 1 00:11:22:33:44:55:66\n",
         "1: filter_4: '00:11:22:33:44:55:66' is not six hex bytes, only the bytes before the "
         "fault used"},
        {"filter_4 1 00:11:22:33:44:55 64\n",
         "1: filter_4: mask '64' is not a number from 0 to 31, read as 64"},
        {"filter_9 17 001122334455 16 extra\n", "1: filter_9: words after the value ignored"},
        {"filter_3 1\n\nfilter_3\n",
         "3: filter_3: a second line for the slot (the first on line 1), the later one counts"},
        {"retune_after -5\n", "1: retune_after: '-5' is not a number of seconds, read as 0"},
        {"allow\n", "1: allow: no address, line ignored"},
        {std::string(79, ' ') + "ttk 0\n",
         "1: longer than 79 characters, the rest of the line ignored"},
        {"ttk 0 " + std::string(73, ' ') + "\nttk 1\n", ""}, // 79 exactly
        {"ttk 0\n" + std::string(79, 'p') + "\n",
         "2: unknown key '" + std::string(32, 'p') + "...', line ignored"},
    };
    for (auto &c : cases) {
        fake::reset();
        EXPECT_EQ(read(c.text), 1) << c.text;
        std::vector<std::string> want;
        if (!c.warning.empty()) want.push_back(path + ":" + c.warning);
        // Gathers the warnings of the case in order. Comparing whole lists makes a surplus warning
        // fail as surely as a missing one.
        std::vector<std::string> got;
        for (auto &l : fake::log)
            if (l.level == LOG_WARNING) got.push_back(l.text);
        EXPECT_EQ(got, want) << c.text;
        // The counter has to agree with what was logged, also across cases: each read must begin
        // at zero again.
        EXPECT_EQ(cfgproblems, static_cast<int>(want.size())) << c.text;
    }
    // Still read as before: a partial address with its full mask.
    fake::reset();
    read("filter_4 4464 00:10:zz\n");
    // The two bytes after the fault are 0 but stay in the match, as do those never written,
    // because a missing mask means all six.
    EXPECT_EQ(addrwords(dvbcfg[4].bf),
              (std::array<uint16_t, 6>{0x00FF, 0x10FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF}));
}

// A bad allow line is reported as an error and not as a warning. It yields a single message even
// with a word left over, and still counts once in cfgproblems.
TEST_F(Config, AnAllowLineKeepsItsOwnMessageAndCounts) {
    read("allow nonsense 1\n");
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].level, LOG_ERR);
    EXPECT_EQ(cfgproblems, 1);
}

TEST_F(Config, AReadErrorFailsTheReader) {
    // A folder opens, and its first read fails.
    EXPECT_EQ(readcfg(dir.c_str(), &fe), -1);
    // On Linux a directory can be opened for reading, but read then fails with EISDIR, so this
    // reaches the error path after a successful open.
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(fake::logged(LOG_ERR, dir + ": read: Is a directory"));
}

// Only a default file that is not there may stand for the defaults: one
// that is there but cannot be read, or one that was named, stops start-up
// rather than drop the operator's keys, listen address and allowed senders.
TEST_F(Config, AFileThatIsThereButCannotBeReadOrANamedOneMissingStops) {
    // Creates the plain file that the first case uses as if it were a folder, which gives ENOTDIR
    // and not ENOENT.
    std::ofstream(path) << "ttk 0\n";
    std::string below = path + "/velk.conf"; // a file is no folder
    // ENOENT is the one error that may lead to the defaults, and that only when the name was not
    // chosen by the operator. So the third case differs from the fallback test above just in named
    // being true.
    struct {
        std::string name;
        bool named;
        int err;
        std::string said;
    } cases[] = {
        {below, false, ENOTDIR, below + ": Not a directory"},
        {dir, false, EISDIR, dir + ": read: Is a directory"},
        {dir + "/none", true, ENOENT, dir + "/none: No such file or directory"},
    };
    for (auto &c : cases) {
        fake::reset();
        cfgnamed = c.named;
        // A value that neither the file (0) nor the defaults (1) would give, so any write to the
        // record shows.
        fe.ttk = 7;
        EXPECT_EQ(readcfg(c.name.c_str(), &fe), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
        // One message and no more: the lines about falling back to a default file must not appear.
        ASSERT_EQ(fake::log.size(), 1u) << c.name;
        EXPECT_EQ(fake::log[0].level, LOG_ERR);
        EXPECT_EQ(fake::log[0].text, c.said);
        EXPECT_EQ(fe.ttk, 7u); // nothing applied, not even the defaults
    }
    // cfgnamed is a global and would otherwise stay true for tests whose fixture does not set it.
    cfgnamed = false;
}

TEST_F(Config, ALargerFileThanTheReaderTakesStops) {
    // One byte past the limit of 65536. The last line of the test uses 65535 characters and a
    // newline, exactly the limit, and is accepted.
    std::string big(65537, '#');
    EXPECT_EQ(read(big), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_TRUE(fake::logged(LOG_ERR, path + ": larger than 65536 bytes"));
    EXPECT_EQ(read(std::string(65535, '#') + "\n"), 1);
}

// The file's bytes are read once: the pass for the places and the full
// pass take the same text, so a pipe gives both its settings.
TEST_F(Config, AFifoIsReadOnceForBothPasses) {
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing waits until someone opens it for reading, so the writer needs its
    // own thread or the test would block itself.
    std::thread writer([&] { std::ofstream(fifo) << "port 1061\nttk 0\n"; });
    EXPECT_EQ(readplaces(fifo.c_str(), 0), 0);
    // Joined before the result is looked at; by then the writer has closed its end.
    writer.join();
    EXPECT_EQ(controlport, 1061);
    static settings st;
    // No path is passed: parsesettings works on the text that readplaces kept. By now the FIFO is
    // empty and has no writer, so a second read could not supply ttk.
    EXPECT_EQ(parsesettings(&st), 1);
    EXPECT_EQ(st.fe.ttk, 0u);
    // The port is a global that Config does not restore, so it is put back here.
    controlport = CONTROL_PORT;
    unlink(fifo.c_str());
}

// What a check prints reads back as the same settings.
TEST_F(Config, PrintedSettingsReadBackTheSame) {
    // Ten lines, one setting each, in an order that differs from the printed one. Some are not in
    // their final form: a PID past 16 bits, an address with masked bytes, a network with host bits
    // set.
    std::string text = "ttk 0\nfrequency 11000000\nfilter_1 100\n"
                       "filter_2 200 0a:0b:0c:0d:0e:0f 2\nfilter_3 300 00:11:22:33:44:55\n"
                       "filter_4 70000 01:02:03:04:05:06 28\nallow 10.1.2.3/8\nallow 192.0.2.7\n"
                       "status_file /run/velk/status\nretune_after 30\n";
    ASSERT_EQ(read(text), 1);
    // Copies of the slots and the allow list, taken before the printed text is read over the same
    // globals.
    filterslot first[NSLOTS];
    memcpy(first, dvbcfg, sizeof first);
    allownet nets[NALLOW];
    memcpy(nets, allowtab, sizeof nets);
    int nallow = allowcnt;
    // The record as the first read left it, for comparison with the one after the printed text is
    // read.
    frontend was = fe;
    static settings st;
    st.fe = fe;
    ASSERT_EQ(readsettings(path.c_str(), &st), 1);
    testing::internal::CaptureStdout();
    printcfg(st, cmdopts{});
    // The settings are printed through stdio, so what is still buffered is pushed out before the
    // capture is taken.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Every key in the table's order: the file's under the line it came from.
    const std::string want = "# read from " + path +
                             "\n"
                             "# line 2\nfrequency 11000000\n"
                             "# symbolrate: the card's value at start-up\n"
                             "# polarisation: the card's value at start-up\n"
                             "# power: the card's value at start-up\n"
                             "# line 1\nttk 0\n"
                             "# diseqc: the card's value at start-up\n"
                             "# AFC: the card's value at start-up\n"
                             "# delivery DVB-S: the default\n"
                             "# modulation: none\n# fec: none\n# rolloff: none\n# pilot: none\n"
                             "# stream_id: none\n"
                             "# encapsulation mpe: the default; read at start-up only\n"
                             "# bbframe_mode stream_id: the default; read at start-up only\n"
                             "# bbframe_pid 270: the default; read at start-up only\n"
                             "# channel_file: none\n# channel: none\n"
                             "# lnb_switch 11700000: the default\n"
                             "# lnb_low 9750000: the default\n"
                             "# lnb_high 10600000: the default\n"
                             "# filter_0: none\n"
                             "# line 3\nfilter_1 100\n"
                             "# line 4\nfilter_2 200 00:0b:00:0d:00:00 2\n"
                             "# line 5\nfilter_3 300 00:11:22:33:44:55\n"
                             "# line 6\nfilter_4 4464 00:00:03:04:05:06 28\n"
                             "# line 7\nallow 10.0.0.0/8\n"
                             "# line 8\nallow 192.0.2.7/32\n"
                             "# line 9\nstatus_file /run/velk/status\n"
                             "# line 10\nretune_after 30\n"
                             "# nodata_after 0: the default\n"
                             "# watchdog_card_gone 0: the default\n"
                             "# nodata_exit no: the default\n"
                             "# metrics_file: none\n"
                             "# listen: every address\n"
                             "# auth_keys: none\n"
                             "# auth_window 30: the default\n"
                             "# broadcast_group: none; read at start-up only\n"
                             "# broadcast_keys: none; read at start-up only\n"
                             "# broadcast_pid: none; read at start-up only\n"
                             "# broadcast_state /var/lib/velk/broadcast: the default; read at "
                             "start-up only\n"
                             "# receiver_id: none\n"
                             "# receiver_tags: none\n"
                             "# broadcast_window 0: the default\n"
                             "# follow_groups no: the default\n"
                             "# control_buffer 4194304: the default\n"
                             "# device /dev/video: the default; read at start-up only\n"
                             "# watchdog_device /dev/watchdog: the default; read at start-up only\n"
                             "# local_interface eth0: the default; read at start-up only\n"
                             "# dvb_interface dvb0: the default; read at start-up only\n"
                             "# port 1060: the default; read at start-up only\n";
    EXPECT_EQ(out, want);

    fake::reset();
    // Cleared so that the values found after the second read can have come from nowhere but the
    // printed text.
    statusfile[0] = 0;
    retuneafter = 0;
    ASSERT_EQ(read(out), 1);
    // The first text had a PID out of range; its printed form has the value as applied, so it
    // reads without a single problem.
    EXPECT_EQ(cfgproblems, 0);
    // Compares the slots byte for byte, so a difference in any field fails, including those that
    // have no check of their own.
    EXPECT_EQ(memcmp(first, dvbcfg, sizeof first), 0);
    EXPECT_EQ(allowcnt, nallow);
    EXPECT_EQ(memcmp(nets, allowtab, sizeof nets), 0);
    EXPECT_EQ(fe.ttk, was.ttk);
    EXPECT_EQ(fe.freq, was.freq);
    EXPECT_STREQ(statusfile, "/run/velk/status");
    EXPECT_EQ(retuneafter, 30);
    // Both are globals that the printed text has just set again; later tests expect them empty.
    statusfile[0] = 0;
    retuneafter = 0;
}

} // namespace

namespace {

// The keys that name this velk's card, interfaces and port: read before the
// device opens, over the program's defaults and under the command line.
struct Places : Config {
    // The base comes first, as it resets the log and makes the folder; restore then gives the
    // places a known start.
    void SetUp() override {
        Config::SetUp();
        restore();
    }
    // The places and cfgdry are globals. cfgdry left true would turn the reads of later tests into
    // checks.
    void TearDown() override {
        restore();
        cfgdry = false;
        Config::TearDown();
    }
    // Puts back the five values that DEFAULTS describes. Tests also call it halfway through, to
    // tell what the next pass sets from what the last one left.
    static void restore() {
        strcpy(devicepath, "/dev/video");
        strcpy(watchdogpath, "/dev/watchdog");
        strcpy(localif, "eth0");
        strcpy(dvbif, "dvb0");
        controlport = CONTROL_PORT;
    }
    // Runs only the early pass over the file. keep is a set of PLACE_ bits for settings the
    // command line has already made, which the file must then leave alone.
    int places(const std::string &text, uint32_t keep = 0) {
        std::ofstream(path, std::ios::binary) << text;
        return readplaces(path.c_str(), keep);
    }
    // Joins the five places into one string, so that a single comparison also catches a change to
    // a place the case is not about.
    static std::string now() {
        return std::string(devicepath) + " " + watchdogpath + " " + localif + " " + dvbif + " " +
               std::to_string(controlport);
    }
};

const std::string DEFAULTS = "/dev/video /dev/watchdog eth0 dvb0 1060";

TEST_F(Places, EachKeySetsItsPlaceAndABadValueStopsStartUp) {
    // The longest interface name taken has 15 characters, and 16 are refused. Names with '/' or
    // ':' and the name '..' are refused too. Unlike the full pass, which corrects or ignores a bad
    // value with a warning, this one stops: a wrong card or port has no sensible substitute. When
    // a key is repeated, the later line counts.
    struct {
        std::string text;
        std::string want;  // the places after the pass
        std::string error; // after "PATH:", at LOG_ERR; empty: none, and the pass succeeds
    } cases[] = {
        {"", DEFAULTS, ""},
        {"device /dev/video1\nwatchdog_device /dev/watchdog1\nlocal_interface eth1\n"
         "dvb_interface dvb1\nport 1061\n",
         "/dev/video1 /dev/watchdog1 eth1 dvb1 1061", ""},
        {"port 65535\r\ndvb_interface abcdefghijklmno\r\n",
         "/dev/video /dev/watchdog eth0 abcdefghijklmno 65535", ""},
        {"device /a\ndevice /b\nport 1\n", "/b /dev/watchdog eth0 dvb0 1", ""},
        // Every other line, good or bad, is left to the full pass, unsaid.
        {"bogus 1\nttk 2\nfilter_1 70000\n" + std::string(100, 'p') + "\nport 2000\n",
         "/dev/video /dev/watchdog eth0 dvb0 2000", ""},
        {"device\n", DEFAULTS, "1: device: no path"},
        {"watchdog_device \r\n", DEFAULTS, "1: watchdog_device: no path"},
        {"ttk 0\nport 0\n", DEFAULTS, "2: port: '0' is not a port number from 1 to 65535"},
        {"port 65536\n", DEFAULTS, "1: port: '65536' is not a port number from 1 to 65535"},
        {"port 1060x\n", DEFAULTS, "1: port: '1060x' is not a port number from 1 to 65535"},
        {"port\n", DEFAULTS, "1: port: no port number"},
        {"dvb_interface abcdefghijklmnop\n", DEFAULTS,
         "1: dvb_interface: 'abcdefghijklmnop' is not an interface name"},
        {"local_interface ../x\n", DEFAULTS, "1: local_interface: '../x' is not an interface name"},
        {"dvb_interface ..\n", DEFAULTS, "1: dvb_interface: '..' is not an interface name"},
        {"local_interface eth0:1\n", DEFAULTS,
         "1: local_interface: 'eth0:1' is not an interface name"},
        {"dvb_interface\n", DEFAULTS, "1: dvb_interface: no interface name"},
    };
    for (auto &c : cases) {
        fake::reset();
        restore();
        // Cleared, so that the EINVAL checked below comes from this pass and not from an earlier
        // case.
        errno = 0;
        int r = places(c.text);
        EXPECT_EQ(r, c.error.empty() ? 0 : -1) << c.text;
        if (r < 0) {
            EXPECT_EQ(errno, EINVAL) << c.text;
        }
        EXPECT_EQ(now(), c.want) << c.text;
        std::vector<std::string> want, got;
        if (!c.error.empty()) want.push_back(path + ":" + c.error);
        // Takes every message, whatever its level, and marks those that are not errors, so a stray
        // warning about a line meant for the full pass fails the comparison.
        for (auto &l : fake::log)
            got.push_back((l.level == LOG_ERR ? "" : "not LOG_ERR: ") + l.text);
        EXPECT_EQ(got, want) << c.text;
    }
}

TEST_F(Places, TheCommandLineWins) {
    std::string text = "device /dev/video1\nwatchdog_device /dev/watchdog1\n"
                       "local_interface eth1\ndvb_interface dvb1\nport 1061\n";
    // The file names all five places, but device and port are held by the command line and stay at
    // their values from before.
    EXPECT_EQ(places(text, PLACE_DEVICE | PLACE_PORT), 0);
    EXPECT_EQ(now(), "/dev/video /dev/watchdog1 eth1 dvb1 1060");
    restore();
    // The other three bits, so between them the two calls try all five places both kept and set.
    EXPECT_EQ(places(text, PLACE_WATCHDOG | PLACE_LOCALIF | PLACE_DVBIF), 0);
    EXPECT_EQ(now(), "/dev/video1 /dev/watchdog eth0 dvb0 1061");
    // A missing default file: the places stay, and the fallback is said
    // here, where the file is read, not by the full pass after it.
    if (access("/etc/velk.conf.default", F_OK) == 0) return;
    restore();
    fake::reset();
    EXPECT_EQ(readplaces((dir + "/none").c_str(), 0), 0);
    EXPECT_EQ(now(), DEFAULTS);
    ASSERT_EQ(fake::log.size(), 2u);
    static settings st;
    // The full pass after a missing file returns 0 for the defaults; the log staying at two
    // entries shows that it does not repeat the fallback messages.
    EXPECT_EQ(parsesettings(&st), 0);
    EXPECT_EQ(fake::log.size(), 2u);
}

// filter_0 takes the address of the file's local interface, whether its line
// comes before or after local_interface's. A check, so that no interface is
// touched; lo has an address on any host.
TEST_F(Places, Filter0UsesTheFilesLocalInterfaceWhereverItsLineIs) {
    cfgdry = true;
    // filter_0 stands before local_interface on purpose: a reader that took the interface's
    // address line by line would still be using eth0 here.
    std::string text = "filter_0 100\nlocal_interface lo\ndvb_interface nosuchif0\n";
    // This pass must run first. It sets the local interface to lo, and the full pass then looks up
    // the address for filter_0 from it.
    ASSERT_EQ(places(text), 0);
    EXPECT_EQ(readcfg(path.c_str(), &fe), 1);
    EXPECT_EQ(cfgproblems, 0);
    EXPECT_EQ(addrwords(dvbcfg[0].bf),
              (std::array<uint16_t, 6>{0x00FF, 0x02FF, 0x7FFF, 0x00FF, 0x00FF, 0x01FF}));
}

// The full pass reads the keys' words only; a check prints the places that
// are not the defaults, and its output reads back the same.
TEST_F(Places, TheFullPassPassesOverThemAndACheckPrintsThem) {
    // The extra word after the port does not trouble the early pass, which takes 1061; it is the
    // full pass that warns about it, once.
    std::string text = "port 1061 extra\ndevice /dev/video1\ndvb_interface dvb1\n";
    ASSERT_EQ(places(text), 0);
    // Back to the defaults before the full pass, so that a write to any place by readcfg would
    // show in now().
    restore();
    EXPECT_EQ(read(text), 1);
    EXPECT_EQ(now(), DEFAULTS); // readcfg itself sets none of them
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].text, path + ":1: port: words after the value ignored");

    // Sets the places again, as printcfg shows the values in force and restore has just wiped
    // them.
    ASSERT_EQ(places(text), 0);
    static settings st;
    ASSERT_EQ(parsesettings(&st), 1); // the same bytes, as a check takes them
    testing::internal::CaptureStdout();
    printcfg(st, cmdopts{});
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Looks for fragments, since the output follows the order of the key table and not that of the
    // file. The newline in front ties each one to the start of a line.
    for (const char *line :
         {"\n# line 2; read at start-up only\ndevice /dev/video1\n",
          "\n# line 3; read at start-up only\ndvb_interface dvb1\n",
          "\n# line 1; read at start-up only\nport 1061\n",
          "\n# watchdog_device /dev/watchdog: the default; read at start-up only\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // Wiped once more, so the four places the printed text gives or leaves at their defaults, and
    // the port, are known to come from reading it back.
    restore();
    ASSERT_EQ(places(out), 0);
    EXPECT_EQ(now(), "/dev/video1 /dev/watchdog eth0 dvb1 1061");
}

} // namespace
