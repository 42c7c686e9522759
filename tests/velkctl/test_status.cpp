// SPDX-License-Identifier: ISC
// velkctl status: the status file's process line, and when it is stale.
#include "status.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr time_t T = 1700000000; // 2023-11-14T22:13:20Z

TEST(readwriter, TakesTheLastProcessLine) {
    const std::string head = "mode daemon\nlock yes sync=127\n";
    struct {
        std::string text;
        int pid;
        time_t written;
        unsigned period;
    } cases[] = {
        {head + "process pid=42 started=2023-11-14T22:00:00Z written=2023-11-14T22:13:20Z "
                "period=300\n",
         42, T, 300},
        // an older velk: no period, and no newline at the end
        {head + "process pid=7 started=never written=2023-11-14T22:13:21Z", 7, T + 1, 0},
        {"process pid=9 written=2023-11-14T22:13:20Z period=1\n", 9, T, 1},
        // fields it does not know are passed over
        {head + "process pid=5 more=1 written=2023-11-14T22:13:20Z period=1 later=x\n", 5, T, 1},
        // malformed values stay unsaid
        {head + "process pid=0x10 written=2023-11-14 22:13:20 period=-1\n", 0, -1, 0},
        {head + "process pid= written=2023-13-14T22:13:20Z period=0\n", 0, -1, 0},
        {head + "process pid=99999999999 written=never period=99999999999\n", 0, -1, 0},
        // not a process line: a word that only starts so, or none at all
        {head + "processes pid=3\n", 0, -1, 0},
        {"Fsync = 1, Freq = 2062750000, Sync = 127\nlocked\n", 0, -1, 0},
        {"", 0, -1, 0},
    };
    for (const auto &c : cases) {
        writer w = readwriter(c.text);
        EXPECT_EQ(w.pid, c.pid) << c.text;
        EXPECT_EQ(w.written, c.written) << c.text;
        EXPECT_EQ(w.period, c.period) << c.text;
    }
}

bool alive(int) {
    return true;
}
bool dead(int) {
    return false;
}

TEST(staleness, ADeadWriterOrAnOldFileIsSaid) {
    writer w{42, T, 1};
    // Twice the period and the margin is still fresh; a second more is not.
    EXPECT_EQ(staleness(w, T + 2 + STALE_MARGIN, alive), std::vector<std::string>{});
    EXPECT_EQ(staleness(w, T + 3 + STALE_MARGIN, alive),
              std::vector<std::string>{"stale: written 8 s ago"});
    w.period = 300;
    EXPECT_EQ(staleness(w, T + 600, alive), std::vector<std::string>{});
    EXPECT_EQ(staleness(w, T + 700, dead),
              (std::vector<std::string>{"stale: velk (pid 42) is not running",
                                        "stale: written 700 s ago"}));
    EXPECT_EQ(staleness(w, T - 3600, alive), std::vector<std::string>{}); // the clock set back
    // An older velk's file says no period: only its writer is judged.
    EXPECT_EQ(staleness(writer{42, T, 0}, T + 100000, alive), std::vector<std::string>{});
    EXPECT_EQ(staleness(writer{42, T, 0}, T, dead),
              std::vector<std::string>{"stale: velk (pid 42) is not running"});
    // A file without a writer is shown as it is.
    EXPECT_EQ(staleness(writer{}, T, dead), std::vector<std::string>{});
}

} // namespace
