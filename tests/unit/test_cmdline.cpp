// The command line: accepted values, ignored values, and precedence.
#include "fakedev.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Cmdline : ::testing::Test {
    cmdopts o{};
    int parse(std::vector<std::string> args) {
        args.insert(args.begin(), "velk");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 0; // glibc: start afresh
        opterr = 0;
        TraceFlag = 1;
        strcpy(cfgname, "/etc/velk.conf");
        o = cmdopts{};
        return parseopts(static_cast<int>(args.size()), argv.data(), &o);
    }
};

TEST_F(Cmdline, AcceptedValuesSetTheirFieldsAndOthersAreIgnored) {
    ASSERT_EQ(
        parse({"-a", "1",  "-p",       "0",  "-v",       "1",  "-d", "1",  "-t",     "0",    "-t",
               "1",  "-s", "27500000", "-f", "11000000", "-w", "-q", "-c", "x.conf", "stray"}),
        0);
    EXPECT_EQ(o.given, OPT_AFC | OPT_POWER | OPT_POL | OPT_DISEQC | OPT_TTK | OPT_SRATE | OPT_FREQ);
    EXPECT_EQ(o.fe.afc, 1u);
    EXPECT_EQ(o.fe.power, 0u);
    EXPECT_EQ(o.fe.ttk, 1u);
    EXPECT_EQ(o.fe.symbolrate, 27500000u);
    EXPECT_EQ(o.fe.freq, 400000000u);
    EXPECT_TRUE(o.watchdog);
    EXPECT_EQ(TraceFlag, 0);
    EXPECT_STREQ(cfgname, "x.conf");

    ASSERT_EQ(parse({"-s", "1500000", "-f", "10600000", "-a", "2", "-t", "-1", "-z"}), 0);
    EXPECT_EQ(o.given, 0u);
    EXPECT_EQ(TraceFlag, 1);
    EXPECT_FALSE(o.watchdog);

    ASSERT_EQ(parse({"-p", "on"}), 0); // no digits reads as 0
    EXPECT_EQ(o.given, OPT_POWER);
    EXPECT_EQ(o.fe.power, 0u);
}

TEST_F(Cmdline, ConfigPathMustFit) {
    EXPECT_EQ(parse({"-c", std::string(127, 'a')}), 0);
    EXPECT_EQ(strlen(cfgname), 127u);
    EXPECT_EQ(parse({"-c", std::string(128, 'a')}), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(parse({"-c", ""}), 0);
    EXPECT_STREQ(cfgname, "");
}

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
