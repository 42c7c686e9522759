// SPDX-License-Identifier: ISC
// The command line: accepted values, ignored values, and precedence.
#include "fakedev.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs parseopts on a list of words as the program would at start-up. Part of the result goes into
// o and part into globals (TraceFlag, cfgname, the paths, the port), so parse sets some of these
// back before each run and a test that changes the others restores them itself.
struct Cmdline : ::testing::Test {
    cmdopts o{};
    // Takes the words by value, because getopt wants writable strings and the list needs a program
    // name in front. The pointers in argv point into args, which must not grow once they are
    // taken.
    int parse(std::vector<std::string> args) {
        args.insert(args.begin(), "velk");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 0; // glibc: start afresh
        // Keeps getopt from printing its own messages for the bad options tried here.
        opterr = 0;
        TraceFlag = 1;
        strcpy(cfgname, "/etc/velk.conf");
        o = cmdopts{};
        return parseopts(static_cast<int>(args.size()), argv.data(), &o);
    }
};

TEST_F(Cmdline, AcceptedValuesSetTheirFieldsAndOthersAreIgnored) {
    // -t is given twice and the later value counts.
    ASSERT_EQ(parse({"-a", "1", "-p", "0",        "-v", "1",        "-d", "1",  "-t", "0",
                     "-t", "1", "-s", "27500000", "-f", "11000000", "-w", "-q", "-c", "x.conf"}),
              0);
    // Each accepted option leaves its bit in given, which applyopts goes by later.
    EXPECT_EQ(o.given, OPT_AFC | OPT_POWER | OPT_POL | OPT_DISEQC | OPT_TTK | OPT_SRATE | OPT_FREQ);
    EXPECT_EQ(o.fe.afc, 1u);
    EXPECT_EQ(o.fe.power, 0u);
    EXPECT_EQ(o.fe.ttk, 1u);
    EXPECT_EQ(o.fe.symbolrate, 27500000u);
    // kHz on the command line, Hz above 10600000 kHz in the record: (11000000 - 10600000) * 1000.
    EXPECT_EQ(o.fe.freq, 400000000u);
    EXPECT_TRUE(o.watchdog);
    EXPECT_EQ(TraceFlag, 0);
    EXPECT_STREQ(cfgname, "x.conf");

    // Both limits are themselves outside the range, 2 and -1 are not switches and -z is unknown,
    // yet the parse succeeds and no bit is set.
    ASSERT_EQ(parse({"-s", "1500000", "-f", "10600000", "-a", "2", "-t", "-1", "-z"}), 0);
    EXPECT_EQ(o.given, 0u);
    EXPECT_EQ(TraceFlag, 1);
    EXPECT_FALSE(o.watchdog);

    ASSERT_EQ(parse({"-p", "on"}), 0); // no digits reads as 0
    EXPECT_EQ(o.given, OPT_POWER);
    EXPECT_EQ(o.fe.power, 0u);
}

// 127 characters are the longest path that fits with its terminating zero. An empty path is
// accepted and replaces the default name.
TEST_F(Cmdline, ConfigPathMustFit) {
    EXPECT_EQ(parse({"-c", std::string(127, 'a')}), 0);
    EXPECT_EQ(strlen(cfgname), 127u);
    EXPECT_EQ(parse({"-c", std::string(128, 'a')}), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(parse({"-c", ""}), 0);
    EXPECT_STREQ(cfgname, "");
}

// A misspelt long option would leave its setting at the default (--lisen:
// every address), and an operand is a file or value meant for an option
// (--check-config bad.conf: -c forgotten), so both are usage errors; a
// single letter is passed over.
TEST_F(Cmdline, AnUnknownLongOptionOrOneWithoutItsValueIsAUsageError) {
    // The first entry spells out its type, from which the element type of the whole list is
    // deduced.
    for (std::vector<std::string> args : {std::vector<std::string>{"-q", "--lisen", "192.0.2.1"},
                                          {"--listen"},
                                          {"--no-detach=1"},
                                          {"--device"},
                                          {"--check-config", "bad.conf"},
                                          {"-q", "extra"},
                                          {"stray", "-c", "x.conf"}}) {
        o = cmdopts{};
        EXPECT_EQ(parse(args), -1) << args[0];
        EXPECT_TRUE(o.usage) << args[0];
    }
    o = cmdopts{};
    // Here -x is unknown and -c lacks its value; both are single letters, so they are noted in
    // unknown without failing the parse.
    EXPECT_EQ(parse({"-x", "-q", "-c"}), 0);
    EXPECT_TRUE(o.unknown);
    EXPECT_FALSE(o.usage);
}

TEST_F(Cmdline, LongOptionsNameThePathsInterfacesAndPort) {
    ASSERT_EQ(parse({"--device", "/dev/card1", "--watchdog-device", "/dev/wd1", "--local-interface",
                     "lan0", "--dvb-interface", "sat0", "--port", "2060"}),
              0);
    EXPECT_STREQ(devicepath, "/dev/card1");
    EXPECT_STREQ(watchdogpath, "/dev/wd1");
    EXPECT_STREQ(localif, "lan0");
    EXPECT_STREQ(dvbif, "sat0");
    EXPECT_EQ(controlport, 2060);
    // Values just outside what is taken: ports run from 1 to 65535 with no trailing characters, an
    // interface name of 16 characters is one too long, and so is a path of 128.
    struct {
        std::vector<std::string> args;
        int err;
    } refused[] = {
        {{"--port", "0"}, EINVAL},
        {{"--port", "65536"}, EINVAL},
        {{"--port", "80x"}, EINVAL},
        {{"--port", ""}, EINVAL},
        {{"--dvb-interface", "a-name-of-16char"}, ENAMETOOLONG},
        {{"--local-interface", ""}, EINVAL},
        {{"--device", std::string(128, 'd')}, ENAMETOOLONG},
    };
    for (auto &r : refused) {
        EXPECT_EQ(parse(r.args), -1) << r.args[0] << " " << r.args[1];
        EXPECT_EQ(errno, r.err) << r.args[0] << " " << r.args[1];
    }
    // These are globals that outlive the test, so the defaults are put back for the tests that run
    // after it.
    strcpy(devicepath, "/dev/video");
    strcpy(watchdogpath, "/dev/watchdog");
    strcpy(localif, "eth0");
    strcpy(dvbif, "dvb0");
    controlport = 1060;
}

// The second parse shows the difference from -q: both clear TraceFlag, but only --no-detach sets
// nodetach.
TEST_F(Cmdline, NoDetachIsDaemonModeWithoutFork) {
    ASSERT_EQ(parse({"--no-detach"}), 0);
    EXPECT_TRUE(o.nodetach);
    EXPECT_EQ(TraceFlag, 0);
    ASSERT_EQ(parse({"-q"}), 0);
    EXPECT_FALSE(o.nodetach);
    EXPECT_EQ(TraceFlag, 0);
}

// What counts is whether an option was given, not its value: power 0 replaces the 1 in the record.
// A given frequency goes to freq and freq2 alike, here (12000000 - 10600000) * 1000.
TEST_F(Cmdline, OptionsWinOverTheDeviceAndTheFile) {
    ASSERT_EQ(parse({"-f", "12000000", "-p", "0"}), 0);
    frontend fe{};
    fe.ttk = 1;
    fe.power = 1;
    fe.freq = fe.freq2 = 5;
    applyopts(&o, &fe);
    EXPECT_EQ(fe.freq, 1400000000u);
    EXPECT_EQ(fe.freq2, 1400000000u);
    EXPECT_EQ(fe.power, 0u);
    EXPECT_EQ(fe.ttk, 1u); // not given: left alone
}

} // namespace
