// SPDX-License-Identifier: ISC
// The service manager's notification socket: addresses, the datagrams
// sent, a manager that is not there, and the watchdog's period.
#include "fakedev.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The length handed back must match the kind of name, because bind and connect read the address
// only as far as that length says.
TEST(NotifyAddr, PathsAndAbstractNames) {
    sockaddr_un sa;
    socklen_t len;
    ASSERT_EQ(notifyaddr("/run/systemd/notify", &sa, &len), 0);
    EXPECT_EQ(sa.sun_family, AF_UNIX);
    EXPECT_STREQ(sa.sun_path, "/run/systemd/notify");
    EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + 20); // with its NUL

    // The @ becomes a zero byte at the front of sun_path, so 12 characters in are 12 bytes out.
    ASSERT_EQ(notifyaddr("@velk/notify", &sa, &len), 0);
    EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + 12); // counted, no NUL
    // The explicit 12 on both sides is needed because the name begins with a NUL, where a plain C
    // string would end.
    EXPECT_EQ(std::string(sa.sun_path, 12), std::string("\0velk/notify", 12));

    // A path needs room for its NUL, so the longest is one byte short of sun_path; an abstract
    // name is counted and may fill it. On Linux, with 108 bytes, that is 107 and 108 characters.
    std::string longest(sizeof sa.sun_path - 1, 'p');
    longest[0] = '/';
    EXPECT_EQ(notifyaddr(longest.c_str(), &sa, &len), 0);
    std::string abstract(sizeof sa.sun_path, 'a');
    abstract[0] = '@';
    EXPECT_EQ(notifyaddr(abstract.c_str(), &sa, &len), 0);

    struct {
        std::string text;
        int err;
    } refused[] = {
        {"", EINVAL},
        {"@", EINVAL},
        {"relative/notify", EINVAL},
        {"vsock:2:1234", EINVAL},
        {longest + "p", ENAMETOOLONG},
        {abstract + "a", ENAMETOOLONG},
    };
    // errno is cleared for each row so that a value left by the row before cannot pass the check.
    for (auto &r : refused) {
        errno = 0;
        EXPECT_EQ(notifyaddr(r.text.c_str(), &sa, &len), -1) << r.text;
        EXPECT_EQ(errno, r.err) << r.text;
    }
}

// A manager's socket bound by the test, named by path or abstract name.
struct Notify : ::testing::Test {
    int sock = -1;
    std::string name;

    // A path socket's file and folder go before the name is reused: a test
    // that listens twice leaves nothing in /tmp.
    void forget() {
        // Only a path leaves something on disk; an abstract name goes when its socket is closed.
        if (!name.empty() && name[0] == '/') {
            unlink(name.c_str());
            rmdir(name.substr(0, name.rfind('/')).c_str());
        }
        name.clear();
    }

    // Overwrites sock without closing it, so a test that listens again must close the old one
    // first. A failed ASSERT here leaves only this function, not the calling test.
    void listen(bool abstract) {
        forget();
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        socklen_t len;
        if (abstract) {
            name = "@velk-unit-" + std::to_string(getpid());
            // The first byte of sun_path stays zero from the initialiser, which marks the address
            // as abstract. The skipped @ still counts in name.size(), standing for that byte:
            // "@velk-unit-1234" gives a length of 15 past the offset.
            memcpy(sa.sun_path + 1, name.data() + 1, name.size() - 1);
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        } else {
            char dir[] = "/tmp/velk-notify-XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            name = std::string(dir) + "/notify";
            strcpy(sa.sun_path, name.c_str());
            len = sizeof sa;
        }
        sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&sa), len), 0) << strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }

    // Takes one datagram per call and does not wait, so an empty queue gives "(nothing)" instead
    // of hanging the test.
    std::string next() {
        char buf[256];
        ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
    }

    void SetUp() override { fake::reset(); }
    void TearDown() override {
        notifyclose();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
        if (sock >= 0) close(sock);
        forget();
    }
};

TEST_F(Notify, EachNoticeIsOneDatagram) {
    for (bool abstract : {false, true}) {
        if (sock >= 0) close(sock);
        listen(abstract);
        ASSERT_EQ(notifyinit(), 1) << name;
        EXPECT_TRUE(notifying());
        EXPECT_EQ(notifysend("READY=1"), 0);
        EXPECT_EQ(notifysend("STATUS=locked, sync 127"), 0);
        // Both notices were sent before either is read, so getting them back separately shows they
        // were not joined.
        EXPECT_EQ(next(), "READY=1") << name;
        EXPECT_EQ(next(), "STATUS=locked, sync 127") << name;
        EXPECT_EQ(next(), "(nothing)");
    }
    EXPECT_TRUE(fake::log.empty());
}

TEST_F(Notify, WithoutNotifySocketNothingIsSent) {
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(notifyinit(), 0);
    EXPECT_FALSE(notifying());
    EXPECT_EQ(notifysend("READY=1"), 0);
    // The timeout is a usable one, so the 0 comes from having no socket to notify.
    setenv("WATCHDOG_USEC", "1000000", 1);
    EXPECT_EQ(notifywatchdog(), 0);
    EXPECT_TRUE(fake::log.empty());
}

TEST_F(Notify, AManagerThatIsNotThereIsSaidOnce) {
    setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
    // The address is well formed, so setting up succeeds; the absent socket shows only when
    // something is sent.
    ASSERT_EQ(notifyinit(), 1);
    EXPECT_EQ(notifysend("READY=1"), -1);
    EXPECT_EQ(notifysend("WATCHDOG=1"), -1);
    EXPECT_EQ(notifysend("STOPPING=1"), -1);
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].level, LOG_ERR);
    EXPECT_EQ(fake::log[0].text, "notify /nonexistent/notify: No such file or directory");

    fake::log.clear();
    setenv("NOTIFY_SOCKET", "notify", 1);
    EXPECT_EQ(notifyinit(), -1);
    EXPECT_FALSE(notifying());
    EXPECT_EQ(notifysend("READY=1"), 0);
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].text, "NOTIFY_SOCKET notify: Invalid argument");
}

TEST_F(Notify, WatchdogPeriodIsHalfTheTimeoutForThisProcessOnly) {
    // Without a socket the period would be 0 in every row, whatever the variables hold.
    listen(true);
    ASSERT_EQ(notifyinit(), 1);
    std::string me = std::to_string(getpid());
    struct {
        const char *usec;
        const char *pid; // nullptr: unset
        // In nanoseconds: 30000000 microseconds is 30 s, halved to 15 s. A timeout of 1
        // microsecond expects 1000, not 500. Zero means no watchdog, also for text that is not
        // wholly a positive number or is too large for 64 bits.
        int64_t period;
    } cases[] = {
        {"30000000", nullptr, 15 * NSEC},
        {"30000000", "self", 15 * NSEC},
        {"30000000", "1", 0},
        {"30000000", "x", 0},
        {"1", nullptr, 1000},
        {"0", nullptr, 0},
        {"", nullptr, 0},
        {"-5", nullptr, 0},
        {"12s", nullptr, 0},
        {"99999999999999999999", nullptr, 0},
        {nullptr, nullptr, 0},
    };
    // Each row sets or unsets both variables, so nothing carries over from the one before.
    for (auto &c : cases) {
        if (c.usec)
            setenv("WATCHDOG_USEC", c.usec, 1);
        else
            unsetenv("WATCHDOG_USEC");
        if (!c.pid)
            unsetenv("WATCHDOG_PID");
        else
            setenv("WATCHDOG_PID", std::string(c.pid) == "self" ? me.c_str() : c.pid, 1);
        EXPECT_EQ(notifywatchdog(), c.period)
            << (c.usec ? c.usec : "(unset)") << " pid " << (c.pid ? c.pid : "(unset)");
    }
}

} // namespace
