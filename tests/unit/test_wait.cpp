// SPDX-License-Identifier: ISC
// The main loop's wait: what is ready comes back as a descriptor set, what
// was closed does not, what is watched once waits to be armed
// again, a timeout is never cut short, and a signal let through by the
// wait's mask ends it.
#include "fakedev.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void onusr1(int) {}

TEST(Wait, ReadyAndClosedDescriptors) {
    ASSERT_GE(waitopen(), 0);
    int a[2], c[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, c), 0);
    for (int fd : {a[0], c[0]}) ASSERT_EQ(waitadd(fd), 0);
    fd_set rs;
    EXPECT_EQ(waitready(&rs, 0, nullptr), 0); // nothing ready: the timeout

    for (int fd : {a[1], c[1]}) ASSERT_EQ(write(fd, "x", 1), 1);
    close(c[0]); // leaves the set by itself
    ASSERT_EQ(waitready(&rs, -1, nullptr), 1);
    EXPECT_TRUE(FD_ISSET(a[0], &rs));

    char ch;
    ASSERT_EQ(read(a[0], &ch, 1), 1); // taken: no longer ready
    EXPECT_EQ(waitready(&rs, 0, nullptr), 0);
    for (int fd : {a[0], a[1], c[1]}) close(fd);
}

// A descriptor watched once: reported by one wait, not by the next while it
// stays readable, and again at once when armed anew.
TEST(Wait, OnceUntilArmedAgain) {
    ASSERT_GE(waitopen(), 0);
    int a[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, a), 0);
    ASSERT_EQ(waitaddonce(a[0]), 0);
    fd_set rs;
    EXPECT_EQ(waitready(&rs, 0, nullptr), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(waitready(&rs, 0, nullptr), 1);
    EXPECT_TRUE(FD_ISSET(a[0], &rs));
    EXPECT_EQ(waitready(&rs, 0, nullptr), 0); // still readable, but spent
    ASSERT_EQ(waitrearm(a[0]), 0);
    ASSERT_EQ(waitready(&rs, 0, nullptr), 1);
    EXPECT_TRUE(FD_ISSET(a[0], &rs));
    close(a[0]);
    close(a[1]);
}

TEST(Wait, TimeoutNotShortAndSignalsThroughTheMask) {
    ASSERT_GE(waitopen(), 0);
    fd_set rs;
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(waitready(&rs, 1500000, nullptr), 0); // 1.5 ms: two of epoll's milliseconds
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_GE((t1.tv_sec - t0.tv_sec) * 1000000000L + t1.tv_nsec - t0.tv_nsec, 1500000);

    struct sigaction sa {};
    sa.sa_handler = onusr1;
    sigaction(SIGUSR1, &sa, nullptr);
    sigset_t block, open;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &open);
    raise(SIGUSR1); // pending until the wait lets it in
    sigdelset(&open, SIGUSR1);
    EXPECT_EQ(waitready(&rs, -1, &open), -1);
    EXPECT_EQ(errno, EINTR);
    sigprocmask(SIG_UNBLOCK, &block, nullptr);
    signal(SIGUSR1, SIG_DFL);
}

} // namespace
