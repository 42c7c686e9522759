// SPDX-License-Identifier: ISC
// The DVBv5 channel file reader: sections picked by name or position, the
// satellite keys, malformed files; the files Debian's scan tables ship; and
// the configuration that tunes from a channel.
#include "channel.h"
#include "dvbapi.h"
#include "fakedev.h"

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Holds one reading of a channel text in one value: what chanend returned (0 taken, -1 refused),
// the channel, the reason and the line it points to. The reason is kept as a std::string copy, so
// the tests can cut and compare it after the reader is gone.
struct result {
    int r;
    channel ch;
    std::string why;
    int line;
};

// Drives the reader from memory in the order it needs: chanbegin once, chanline for each line,
// chanend once for the verdict. No line number is handed over, so the reader counts the lines
// itself. getline strips the newline but leaves a carriage return in place, which is how the \r
// after SAT_NUMBER in FILE_TEXT reaches the reader.
result readtext(const std::string &text, const std::string &name) {
    chanreader r;
    chanbegin(&r, name);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) chanline(&r, line);
    result out{};
    // Starts as an empty string, since a null pointer assigned to the std::string below would be
    // undefined behaviour should chanend leave the reason alone on success.
    const char *why = "";
    out.r = chanend(&r, &out.ch, &why, &out.line);
    out.why = why;
    return out;
}

// Three sections, two of them named CHANNEL, so the third is reached by its position alone. Tabs
// and blanks as indentation, an empty line, a comment, keys that do not tune (SERVICE_ID,
// VIDEO_PID) and one CRLF line end are mixed in on purpose: none of them may disturb the result.
// The FromChannel tests write the same text to disk.
const char *const FILE_TEXT = "# a scan's output\n"
                              "[CHANNEL]\n"
                              "\tDELIVERY_SYSTEM = DVBS\n"
                              "\tFREQUENCY = 11778000\n"
                              "\tPOLARIZATION = VERTICAL\n"
                              "\tSYMBOL_RATE = 27500000\n"
                              "\tINNER_FEC = 3/4\n"
                              "\tINVERSION = AUTO\n"
                              "\n"
                              "[Das Erste HD]\n"
                              "  SERVICE_ID = 10301\n"
                              "  VIDEO_PID = 5101\n"
                              "  DELIVERY_SYSTEM = DVBS2\n"
                              "  FREQUENCY = 11493750\n"
                              "  POLARIZATION = HORIZONTAL\n"
                              "  SYMBOL_RATE = 22000000\n"
                              "  INNER_FEC = 2/3\n"
                              "  MODULATION = PSK/8\n"
                              "  ROLLOFF = 20\n"
                              "  PILOT = ON\n"
                              "  STREAM_ID = 5\n"
                              "  SAT_NUMBER = 1\r\n"
                              "[CHANNEL]\n"
                              "\tDELIVERY_SYSTEM = DVBS2\n"
                              "\tFREQUENCY = 12188000\n"
                              "\tPOLARIZATION = LEFT\n"
                              "\tSYMBOL_RATE = 27500000\n"
                              "\tINNER_FEC = AUTO\n"
                              "\tMODULATION = APSK/32\n"
                              "\tROLLOFF = AUTO\n";

// Positions count from 1. A key missing from the section must come back as TUNE_UNSET, which is
// not the same as a key that says AUTO: section 3 has ROLLOFF_AUTO but an unset pilot. VERTICAL is
// 0, HORIZONTAL and LEFT are both 1.
TEST(Channel, PickedByNameOrPositionWithItsKeys) {
    struct {
        const char *name;
        uint32_t delivery, khz, pol, srate, fec, mod, rolloff, pilot, stream, sat;
    } cases[] = {
        {"CHANNEL", SYS_DVBS, 11778000, 0, 27500000, FEC_3_4, TUNE_UNSET, TUNE_UNSET, TUNE_UNSET,
         TUNE_UNSET, TUNE_UNSET}, // the first of the name
        {"Das Erste HD", SYS_DVBS2, 11493750, 1, 22000000, FEC_2_3, PSK_8, ROLLOFF_20, PILOT_ON, 5,
         1},
        {"2", SYS_DVBS2, 11493750, 1, 22000000, FEC_2_3, PSK_8, ROLLOFF_20, PILOT_ON, 5, 1},
        {"3", SYS_DVBS2, 12188000, 1, 27500000, FEC_AUTO, APSK_32, ROLLOFF_AUTO, TUNE_UNSET,
         TUNE_UNSET, TUNE_UNSET},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        result r = readtext(FILE_TEXT, c.name);
        // Stops here on a refusal, as the channel would then hold nothing worth comparing with the
        // table.
        ASSERT_EQ(r.r, 0) << r.why;
        const channel &h = r.ch;
        EXPECT_EQ(h.delivery, c.delivery);
        EXPECT_EQ(h.khz, c.khz);
        EXPECT_EQ(h.pol, c.pol);
        EXPECT_EQ(h.symbolrate, c.srate);
        EXPECT_EQ(h.fec, c.fec);
        EXPECT_EQ(h.modulation, c.mod);
        EXPECT_EQ(h.rolloff, c.rolloff);
        EXPECT_EQ(h.pilot, c.pilot);
        EXPECT_EQ(h.streamid, c.stream);
        EXPECT_EQ(h.sat, c.sat);
    }
}

// The line reported depends on the kind of refusal: 0 when no section matches, the section's own
// head when a required key is missing from it, and otherwise the line at fault.
TEST(Channel, WhatCannotBeTakenIsSaidWithItsLine) {
    const std::string head = "[A]\nDELIVERY_SYSTEM = DVBS\nFREQUENCY = 11778000\n"
                             "POLARIZATION = VERTICAL\nSYMBOL_RATE = 27500000\n";
    struct {
        const char *what;
        std::string text, name;
        int line;
        const char *why;
    } cases[] = {
        {"no such name", head, "B", 0, "no channel 'B' (1 in the file)"},
        {"no such position", head, "2", 0, "no channel '2' (1 in the file)"},
        {"an empty file", "", "A", 0, "no channel 'A' (0 in the file)"},
        {"a cable channel", "[A]\nDELIVERY_SYSTEM = DVBC/ANNEX_A\n", "A", 2,
         "DELIVERY_SYSTEM = DVBC/ANNEX_A: not a value velk can tune"},
        {"a terrestrial modulation", head + "MODULATION = QAM/64\n", "A", 6,
         "MODULATION = QAM/64: not a value"},
        {"a stream id past 255", head + "STREAM_ID = 256\n", "A", 6, "STREAM_ID = 256: not"},
        {"input C", head + "SAT_NUMBER = 2\n", "A", 6, "SAT_NUMBER = 2: not"},
        {"a number with a sign", "[A]\nFREQUENCY = +11778000\n", "A", 2, "FREQUENCY = +11778000"},
        {"a line without =", head + "ROLLOFF 35\n", "A", 6, "'ROLLOFF 35': not KEY = VALUE"},
        {"a head without ]", "[A\nFREQUENCY = 1\n", "1", 1, "[A: a section's name without"},
        {"no frequency", "[A]\nDELIVERY_SYSTEM = DVBS\n", "A", 1, "channel 'A' has no FREQUENCY"},
        {"no polarisation",
         "[A]\nDELIVERY_SYSTEM = DVBS\nFREQUENCY = 11778000\n"
         "SYMBOL_RATE = 27500000\n",
         "A", 1, "channel 'A' has no POLARIZATION"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        result r = readtext(c.text, c.name);
        EXPECT_EQ(r.r, -1);
        EXPECT_EQ(r.line, c.line);
        // The expected text is a prefix of the reason, so a case may leave out the wording that
        // follows. The full reason is printed if they differ.
        EXPECT_EQ(r.why.substr(0, strlen(c.why)), c.why) << r.why;
    }
    // A fault in another channel is none of this one's business.
    EXPECT_EQ(readtext("[B]\nnonsense\nFREQUENCY = x\n" + head, "A").r, 0);
}

// Uses a real file, because the limit on a line's length is reported by readchannel and not by the
// line functions that readtext drives.
TEST(Channel, ALongLineIsCutAndSaidOnlyInTheChannel) {
    char path[] = "/tmp/velk-chan-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // More than 5000 characters on a key that would otherwise be passed over, so the length alone
    // causes the refusal.
    std::string pids = "\tVIDEO_PID = " + std::string(5000, '1') + "\n";
    // The file's lines are [A] on 1, the long line on 2, A's four keys on 3 to 6, [B] on 7 and the
    // second long line on 8. The unnamed stream is closed at the end of the statement, so the text
    // is on disk before readchannel opens it.
    std::ofstream(path) << "[A]\n"
                        << pids << "DELIVERY_SYSTEM = DVBS\nFREQUENCY = 11778000\n"
                        << "POLARIZATION = VERTICAL\nSYMBOL_RATE = 27500000\n[B]\n"
                        << pids;
    channel c;
    const char *why;
    int line;
    EXPECT_EQ(readchannel(path, "B", &c, &why, &line), -1);
    EXPECT_STREQ(why, "a line longer than velk reads");
    EXPECT_EQ(line, 8);
    EXPECT_EQ(readchannel(path, "A", &c, &why, &line), -1); // its own line too
    unlink(path);
    // With the file gone the failure is one of the system's, and errno carries its cause.
    EXPECT_EQ(readchannel(path, "A", &c, &why, &line), -1);
    EXPECT_EQ(errno, ENOENT);
}

// readchannel in a child, so that a reader that waits is a failure and not a
// hung test: its result, or r = 2 when it had not come back within 5 s.
struct apart {
    // r is what readchannel returned, with two values of this helper's own: 2 for no answer and -2
    // when the pipe could not be made. err is the child's errno and stays 0 unless the read
    // failed.
    int r, err;
    std::string why;
};
// The child shares no memory with the test after the fork, so it sends its result as one line of
// text, \"r errno reason\", through a pipe that the parent watches with a time limit.
apart readapart(const std::string &path, const std::string &name) {
    int p[2];
    if (pipe(p) < 0) return {-2, errno, "pipe"};
    pid_t pid = fork();
    if (pid == 0) {
        channel c;
        const char *why = "";
        int line;
        int r = readchannel(path.c_str(), name, &c, &why, &line);
        char out[200];
        int n = snprintf(out, sizeof out, "%d %d %s", r, r < 0 ? errno : 0, why);
        (void)!write(p[1], out, static_cast<size_t>(n));
        // _exit leaves without running exit handlers or flushing stdio buffers copied from the
        // parent, so the child neither repeats the test program's output nor goes on into other
        // tests.
        _exit(0);
    }
    // The parent must give up its copy of the write end. Otherwise a child that died without
    // writing would not show as end of file, and poll would wait out the full 5 s.
    close(p[1]);
    // Filled in beforehand with the answer for a reader that hangs, and overwritten only when
    // bytes arrive.
    apart out{2, 0, "still reading"};
    pollfd pf{p[0], POLLIN, 0};
    // Zeroed, and read one byte short of its size, so that sscanf finds a terminated string.
    char got[200] = {};
    if (poll(&pf, 1, 5000) == 1 && read(p[0], got, sizeof got - 1) > 0) {
        int used = 0;
        // %n stores how many characters were used up to the reason, and the blank before it skips
        // the separator. \"0 0 \" uses 4 and leaves an empty reason; \"-1 22 a FIFO\" uses 6 and
        // leaves \"a FIFO\".
        sscanf(got, "%d %d %n", &out.r, &out.err, &used);
        out.why = got + used;
    }
    // Ends a child still stuck in the read. One that has already exited stays a zombie until the
    // waitpid below, so its pid cannot have passed to another process and the kill does no harm.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(p[0]);
    return out;
}

// The file is read in the loop: what could hold the loop, or never end, is
// refused before a byte of it is read; a file past the bound is refused as
// it stands, whatever its end says.
TEST(Channel, OnlyARegularFileWithinTheBoundIsRead) {
    char tmpl[] = "/tmp/velk-chtype-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, fifo = dir + "/fifo", big = dir + "/big", full = dir + "/full";
    // Nobody writes to this FIFO, so a plain blocking open for reading would wait for ever; that
    // is what readapart's time limit is there to catch.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Begins with a newline to end the run of zeros before it, so that [A] stands at the start of
    // a line of its own.
    const std::string tail = "\n[A]\nDELIVERY_SYSTEM = DVBS\nFREQUENCY = 11778000\n"
                             "POLARIZATION = VERTICAL\nSYMBOL_RATE = 27500000\n";
    // Zeros (a sparse file) and then a channel: at the bound it is read, one byte past it not.
    for (auto [path, size] : {std::pair{big, CHANMAX + 1}, std::pair{full, CHANMAX}}) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Writing at size minus the tail's length makes the file exactly size bytes long. The gap
        // before it reads as zeros without being written, so 16 MiB costs next to no disk space.
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
                  static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    struct {
        std::string path;
        int r, err;
        const char *why;
    } cases[] = {
        {fifo, -1, EINVAL, "a FIFO, not a regular file"},
        {"/dev/zero", -1, EINVAL, "a character device, not a regular file"},
        {dir, -1, EINVAL, "a directory, not a regular file"},
        {big, -1, EFBIG, "larger than 16777216 bytes (16 MiB), more than a channel file holds"},
        {full, 0, 0, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        apart r = readapart(c.path, "A");
        EXPECT_EQ(r.r, c.r) << r.why;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.why, c.why);
    }
    // rmdir takes only an empty directory, so the three files go first.
    for (auto &f : {fifo, big, full}) unlink(f.c_str());
    rmdir(dir.c_str());
}

// Every channel of the scan tables Debian ships, by its position: taken,
// or refused for a value velk cannot tune (C band, a modulation it lacks),
// never for the file's form.
TEST(Channel, EveryChannelOfTheScanTables) {
    const char *dir = "/usr/share/dvb/dvb-s";
    DIR *d = opendir(dir);
    // The tables come from a package the host may lack, and then there is nothing to check.
    if (!d) GTEST_SKIP() << dir << " missing (dtv-scan-tables)";
    int files = 0, taken = 0;
    while (dirent *e = readdir(d)) {
        // Passes over \".\" and \"..\" along with hidden files.
        if (e->d_name[0] == '.') continue;
        std::string path = std::string(dir) + "/" + e->d_name;
        files++;
        // The number of channels in a file is not known here, so positions are tried from 1 until
        // the reader says there is no such channel.
        for (int pos = 1;; pos++) {
            channel c;
            const char *why;
            int line;
            if (readchannel(path.c_str(), std::to_string(pos), &c, &why, &line) == 0) {
                taken++;
                EXPECT_TRUE(c.delivery == SYS_DVBS || c.delivery == SYS_DVBS2) << path << pos;
                continue;
            }
            std::string w = why;
            // Leaves the loop over positions, not the one over files. A channel refused for its
            // value does not end the file: the next position is tried.
            if (w.starts_with("no channel")) break;
            EXPECT_NE(w.find("not a value velk can tune"), std::string::npos)
                << path << ":" << line << ": " << w;
        }
    }
    closedir(d);
    // Lower bounds, so that an almost empty folder or a reader that refuses nearly everything
    // cannot pass unnoticed.
    EXPECT_GT(files, 100);
    EXPECT_GT(taken, 5000);
}

// Gives each test a folder with FILE_TEXT as its channel file and runs the whole configuration
// reader over a small velk.conf that names it. Results land in fe and in the global dvbset, which
// is why TearDown has to put the defaults back.
struct FromChannel : ::testing::Test {
    std::string dir, conf, chans;
    frontend fe{};
    void SetUp() override {
        fake::reset();
        char tmpl[] = "/tmp/velk-chcfg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        conf = dir + "/velk.conf";
        chans = dir + "/channels.conf";
        std::ofstream(chans) << FILE_TEXT;
    }
    void TearDown() override {
        unlink(conf.c_str());
        unlink(chans.c_str());
        rmdir(dir.c_str());
        readcfg("", &fe); // the program's defaults back in force
    }
    // Rewrites velk.conf and starts from a zeroed record, so no value in fe can be left from an
    // earlier call in the same test. Returns readcfg's result: 1 when the file was applied, -1
    // when it was refused.
    int read(const std::string &text) {
        std::ofstream(conf) << text;
        fe = frontend{};
        return readcfg(conf.c_str(), &fe);
    }
    std::string logged() {
        std::string all;
        for (auto &m : fake::log) all += m.text + "\n";
        return all;
    }
};

TEST_F(FromChannel, TheChannelTunesAndTheLnbSwitchPicksTheBand) {
    // The channel's name has blanks in it, so the value has to be taken up to the end of the line
    // and not just its first word.
    ASSERT_EQ(read("channel_file " + chans + "\nchannel Das Erste HD\n"), 1) << logged();
    // The record holds Hz above FREQ_BASE, the file kHz: 11493750 - 10600000 = 893750, times 1000
    // is 893750000.
    EXPECT_EQ(fe.freq, (11493750u - FREQ_BASE) * 1000);
    EXPECT_EQ(fe.symbolrate, 22000000u);
    EXPECT_EQ(fe.polarisation, 1u);
    EXPECT_EQ(fe.ttk, 0u); // below 11700000 kHz
    EXPECT_EQ(fe.diseqc, 1u);
    EXPECT_EQ(dvbset.delivery, unsigned{SYS_DVBS2});
    EXPECT_EQ(dvbset.modulation, unsigned{PSK_8});
    EXPECT_EQ(dvbset.streamid, 5u);
    EXPECT_EQ(dvbset.nodiseqc, 0u);
    EXPECT_TRUE(fake::log.empty()) << logged();

    // The same channel at 11493750 now lies above the switch point of 11400000, so ttk turns to 1
    // although nothing in the channel changed.
    ASSERT_EQ(read("channel_file " + chans + "\nlnb_switch 11400000\nchannel 2\n"), 1);
    EXPECT_EQ(fe.ttk, 1u);
    ASSERT_EQ(read("channel_file " + chans + "\nchannel 1\n"), 1);
    EXPECT_EQ(fe.ttk, 1u);          // 11778000: the high band
    EXPECT_EQ(dvbset.nodiseqc, 1u); // no SAT_NUMBER: no switch
    // The read before this one set PSK_8, so an unset value here also shows that channel tuning
    // does not carry over.
    EXPECT_EQ(dvbset.modulation, TUNE_UNSET);
}

TEST_F(FromChannel, OwnTuningKeysAreWarnedAndTheChannelWins) {
    ASSERT_EQ(
        read("frequency 12000000\nmodulation QPSK\nchannel_file " + chans + "\nchannel 2\nttk 1\n"),
        1);
    EXPECT_EQ(fe.freq, (11493750u - FREQ_BASE) * 1000);
    EXPECT_EQ(fe.ttk, 0u);
    EXPECT_EQ(dvbset.modulation, unsigned{PSK_8});
    EXPECT_EQ(cfgproblems, 1);
    EXPECT_NE(logged().find(":4: channel 2: the channel's tuning wins over modulation, "
                            "frequency, ttk"),
              std::string::npos)
        << logged();
}

TEST_F(FromChannel, AChannelThatCannotBeHadStopsStartUp) {
    struct {
        std::string text, said;
    } cases[] = {
        {"channel_file " + chans + "\nchannel Tagesschau\n",
         ":2: channel Tagesschau: " + chans + ": no channel 'Tagesschau' (3 in the file)"},
        {"channel 1\n", ":1: channel 1: no channel_file to read it from"},
        {"channel_file " + dir + "/none\nchannel 1\n", "No such file or directory"},
    };
    for (auto &c : cases) {
        // Empties the log, so a message from the case before cannot satisfy the search.
        fake::reset();
        EXPECT_EQ(read(c.text), -1) << c.text;
        // The errno is EINVAL for the missing channel file as well; that the file was not found is
        // told in the log alone.
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(logged().find(c.said), std::string::npos) << logged();
    }
    // A channel file without a channel is not read, and said.
    fake::reset();
    // Not fatal: the file counts as applied, and the message is all that tells of the unused key.
    EXPECT_EQ(read("channel_file " + chans + "\n"), 1);
    EXPECT_NE(logged().find("channel_file: no channel named"), std::string::npos);
}

} // namespace
