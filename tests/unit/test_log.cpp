// SPDX-License-Identifier: ISC
// velk's log lines: the bytes syslog(3) would send, and a log socket that is
// full, read again, or bound afresh by a restarted log daemon.
#include "fakedev.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// The line formatted into cap bytes.
std::string capped(size_t cap, int pri, time_t when, int pid, const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    size_t n = logformat(buf, cap, pri, when, pid, f, ap);
    va_end(ap);
    EXPECT_EQ(n, strlen(buf));
    return std::string(buf, n);
}
#define fmt(...) capped(256, __VA_ARGS__)

class LocalTime : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        had = tz != nullptr;
        if (had) old = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had = false;
    std::string old;
};

constexpr time_t JAN5 = 1704423845; // 2024-01-05 03:04:05 UTC

TEST_F(LocalTime, TheLineSyslogWouldSend) {
    // LOG_NEWS unless a facility is given; the day padded with a blank.
    EXPECT_EQ(fmt(LOG_NOTICE, JAN5, 42, "starting"), "<61>Jan  5 03:04:05 velk[42]: starting");
    EXPECT_EQ(fmt(LOG_ERR, JAN5 + 86400 * 10, 7, "readcfg: error\n"),
              "<59>Jan 15 03:04:05 velk[7]: readcfg: error\n");
    EXPECT_EQ(fmt(LOG_DAEMON | LOG_WARNING, JAN5, 1, "x %d", 3),
              "<28>Jan  5 03:04:05 velk[1]: x 3");
    // %m is the caller's errno, and errno is kept.
    errno = ENOENT;
    EXPECT_EQ(fmt(LOG_ERR, JAN5, 9, "open: %m"),
              std::string("<59>Jan  5 03:04:05 velk[9]: open: ") + strerror(ENOENT));
    EXPECT_EQ(errno, ENOENT);
    // A line longer than the buffer is cut, never overrun.
    EXPECT_EQ(capped(40, LOG_INFO, JAN5, 1, "0123456789012345678901234"),
              "<62>Jan  5 03:04:05 velk[1]: 0123456789");
}

// A log daemon of the test's own that reads only when told.
class LogSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velk-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/log";
        snprintf(logpath, sizeof logpath, "%s", path.c_str());
        bindlog();
        loglost = 0;
        tap = logtap; // the fake's: these lines go to the socket
        logtap = nullptr;
        alarm(20); // a send that waits would hang here, not pass
    }
    void TearDown() override {
        alarm(0);
        logclose();
        if (srv >= 0) close(srv);
        unlink(path.c_str());
        rmdir(dir.c_str());
        snprintf(logpath, sizeof logpath, "/dev/log");
        loglost = 0;
        logtap = tap;
    }
    void bindlog() {
        srv = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);
    }
    // The texts queued, after "velk[PID]: ".
    std::vector<std::string> drain() {
        std::vector<std::string> got;
        char buf[4096];
        ssize_t n;
        while ((n = recv(srv, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            std::string d(buf, static_cast<size_t>(n));
            std::string ident = "velk[" + std::to_string(getpid()) + "]: ";
            size_t at = d.find(ident);
            EXPECT_NE(at, std::string::npos) << d;
            got.push_back(at == std::string::npos ? d : d.substr(at + ident.size()));
        }
        return got;
    }
    std::string dir, path;
    int srv = -1;
    void (*tap)(int, const char *) = nullptr;
};

TEST_F(LogSocket, AFullSocketLosesLinesWithoutWaitingAndTheCountIsSaid) {
    logopen();
    // The queue holds net.unix.max_dgram_qlen datagrams (10 by default) and
    // what the sender's buffer takes: a few lines past the first loss.
    int sent = 0;
    while (sent < 100000 && loglost < 5) logline(LOG_WARNING, "line %d", sent++);
    uint32_t lost = loglost;
    ASSERT_EQ(lost, 5u);
    std::vector<std::string> got = drain();
    ASSERT_EQ(got.size() + lost, static_cast<size_t>(sent));
    EXPECT_EQ(got.front(), "line 0");
    EXPECT_EQ(got.back(), "line " + std::to_string(got.size() - 1));

    logline(LOG_NOTICE, "after");
    logline(LOG_NOTICE, "and after");
    EXPECT_EQ(drain(), (std::vector<std::string>{std::to_string(lost) + " log lines lost", "after",
                                                 "and after"}));
    EXPECT_EQ(loglost, lost); // a count of all time, said once
}

TEST_F(LogSocket, ARestartedLogDaemonIsFoundAgain) {
    logopen();
    logline(LOG_NOTICE, "one");
    EXPECT_EQ(drain(), std::vector<std::string>{"one"});
    // Gone: the line is lost. Back under the same name: found at the next line.
    close(srv);
    unlink(path.c_str());
    logline(LOG_NOTICE, "two");
    EXPECT_EQ(loglost, 1u);
    bindlog();
    logline(LOG_NOTICE, "three");
    EXPECT_EQ(drain(), (std::vector<std::string>{"1 log lines lost", "three"}));
    // A daemon that restarts between two lines: the old connection is dead.
    close(srv);
    unlink(path.c_str());
    bindlog();
    logline(LOG_NOTICE, "four");
    EXPECT_EQ(drain(), std::vector<std::string>{"four"});
    EXPECT_EQ(loglost, 1u);
}

} // namespace
