// SPDX-License-Identifier: ISC
// The card going away and coming back, and the data watchdog's steps.
//
// A USB adapter that is unplugged, reset or re-bound disappears from /dev:
// its nodes go, and its front end answers ENODEV. velk lets go of every
// descriptor of it (the kernel finishes removing an adapter only once the
// last one is closed), keeps dvb0, the filter table and the control socket,
// and watches the device node's folder with inotify for its return: the
// nearest folder of the node's path that exists, for /dev/dvb goes with the
// last adapter. inotify needs neither udev nor a netlink socket (which the
// service's address families leave out); a look every RETRY seconds while
// the card is away catches what a folder's events cannot show (a node bound
// over, a driver that refused the first open).
#include "dvbapi.h"
#include "gse.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

constexpr int64_t RETRY = 5 * NSEC;

static int inofd = -1, inowd = -1;
static char node[160];    // whose presence says the card is there
static char watched[160]; // the folder watched
static int64_t awayat;    // monotonic ns: when the card went
static int64_t lookat;    // the next look while it is away
static bool unfed;        // said that the watchdog is no longer fed
static int step;          // the data watchdog's next step
static int backfails;     // failed returns since the last said

static bool nodethere() {
    struct stat st;
    return stat(node, &st) == 0;
}

// The watch goes to the nearest folder of the node's path that exists;
// whether it moved.
static bool placewatch() {
    char dir[sizeof node];
    snprintf(dir, sizeof dir, "%s", node);
    struct stat st;
    for (;;) {
        char *slash = strrchr(dir, '/');
        if (!slash) {
            snprintf(dir, sizeof dir, ".");
            break;
        }
        *slash = 0;
        if (!dir[0]) snprintf(dir, sizeof dir, "/");
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) break;
        if (!strcmp(dir, "/")) break;
    }
    if (inowd >= 0 && !strcmp(dir, watched)) return false;
    if (inowd >= 0) inotify_rm_watch(inofd, inowd); // gone with its folder, perhaps
    constexpr uint32_t EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF;
    inowd = inotify_add_watch(inofd, dir, EVENTS);
    if (inowd < 0) {
        logline(LOG_WARNING, "inotify_add_watch %s: %m: the card's return is looked for every %d s",
                dir, static_cast<int>(RETRY / NSEC));
        watched[0] = 0;
        return false;
    }
    snprintf(watched, sizeof watched, "%s", dir);
    return true;
}

int cardwatch(const char *device) {
    if (snprintf(node, sizeof node, dvbapi ? "%s/frontend0" : "%s", device) >=
        static_cast<int>(sizeof node)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    inofd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inofd < 0 || waitadd(inofd) < 0) {
        int e = errno;
        if (inofd >= 0) close(inofd);
        inofd = -1;
        errno = e;
        logline(LOG_WARNING, "inotify: %m: a removed card is noticed by its requests alone");
        return -1;
    }
    placewatch();
    return 0;
}

bool goneerrno(int e) {
    return dvbapi && (e == ENODEV || e == ENXIO);
}

// Every descriptor of the device closed, every filter marked not running.
// present: the device is there, and its filters are stopped first.
static void release(int *fd, bool present) {
    for (auto &s : dvbcfg) {
        if (!s.inuse || !s.running) continue;
        if (present && cardreq(*fd, SHUTDOWN, &s.bf.handle) < 0)
            logline(LOG_ERR, "ioctl SHUTDOWN[%d]: %m", static_cast<int>(&s - dvbcfg));
        s.running = 0;
    }
    if (dvbapi) dvbrelease();
    if (*fd >= 0) close(*fd);
    *fd = -1;
    tablegen++;
}

static void away(const char *why) {
    logline(LOG_ERR, "card gone: %s (%s)", devicepath, why);
    lossstat.losses++;
    cardaway = true;
    cardawaysince = time(nullptr);
    awayat = monons();
    lookat = awayat + RETRY;
    backfails = 0;
    static char msg[200];
    int n = snprintf(msg, sizeof msg, "STATUS=card gone: %s", devicepath);
    notifysend(std::string_view(msg, std::min(static_cast<size_t>(n), sizeof msg - 1)));
    tablegen++;
}

void cardlose(int *fd, const char *why) {
    if (cardaway) return;
    release(fd, false);
    away(why);
}

// Every filter the table holds and the card does not run, started.
static void startall(int fd) {
    for (int i = 0; i < NSLOTS; i++) {
        filterslot &s = dvbcfg[i];
        if (!s.inuse || s.running) continue;
        if (cardreq(fd, SETBFILTER, &s.bf) < 0)
            logline(LOG_ERR, "ioctl SETBFILTER[%d]: %m", i);
        else
            s.running = 1;
    }
    tablegen++;
}

// Opened, tuned as before, its filters started: 0; else -1, the card still
// away (a failure said once, until a return works).
static int reopen(int *fd) {
    int f = devopen(devicepath);
    if (f < 0) {
        if (!backfails++) logline(LOG_WARNING, "card back: open %s: %m: tried again", devicepath);
        return -1;
    }
    cardaway = false;
    frontend t = tuned;
    if (cardreq(f, VSFRONTEND, &t) < 0) {
        if (!backfails++) logline(LOG_WARNING, "card back: ioctl VSFRONTEND: %m: tried again");
        if (dvbapi) dvbrelease();
        close(f);
        cardaway = true;
        return -1;
    }
    *fd = f;
    // The generic stream's frames come through a descriptor of their own.
    if (const char *why = dvbapi ? gsestart() : nullptr)
        logline(LOG_ERR, "card back: encapsulation gse: %s", why);
    startall(f);
    return 0;
}

static void back(int *fd) {
    lookat = monons() + RETRY;
    if (!nodethere() || reopen(fd) < 0) return;
    logline(LOG_NOTICE, "card back: %s after %lld s", devicepath,
            static_cast<long long>((monons() - awayat) / NSEC));
    if (unfed) logline(LOG_NOTICE, "card back: the watchdog is fed again");
    unfed = false;
    notifysend("STATUS=card back");
}

void cardevents(const fd_set *rs, int *fd) {
    if (inofd < 0 || !FD_ISSET(inofd, rs)) return;
    alignas(inotify_event) static char buf[4096];
    while (read(inofd, buf, sizeof buf) > 0) {
    }
    // First, so that nothing between the look and the watch is missed; a
    // folder made while the watch moved moves it again.
    for (int n = 0; n < 8 && placewatch(); n++) {
    }
    if (!cardaway && !nodethere())
        cardlose(fd, dvbapi ? "frontend0 removed" : "removed");
    else if (cardaway)
        back(fd);
}

int64_t cardlookat() {
    return cardaway ? lookat : INT64_MAX;
}

void cardlook(int64_t now, int *fd) {
    if (cardaway && now >= lookat) back(fd);
}

bool cardfeeds(int64_t now) {
    if (!cardaway || cardgoneafter <= 0 || now - awayat < int64_t{cardgoneafter} * NSEC)
        return true;
    if (!unfed)
        logline(LOG_WARNING, "card gone for %d s: the watchdog is no longer fed",
                static_cast<int>(cardgoneafter));
    unfed = true;
    return false;
}

void nodatareset() {
    step = STEP_RETUNE;
}

int nodatastep(int *fd, long long secs) {
    static constexpr const char *after[] = {"", " after a retune", " after reopening the filters",
                                            " after reopening the card"};
    const char *was = after[step];
    if (step == NSTEPS && nodataexit) {
        logline(LOG_ERR, "locked but no data for %lld s%s: exiting with status %d for a restart",
                secs, was, NODATA_EXIT);
        return NODATA_EXIT;
    }
    if (step == NSTEPS) step = STEP_RETUNE; // nothing further: the steps begin again
    lossstat.steps[step]++;
    switch (step) {
    case STEP_RETUNE:
        logline(LOG_WARNING, "locked but no data for %lld s%s: retuning", secs, was);
        retune(RETUNE_NODATA);
        break;
    case STEP_FILTERS:
        logline(LOG_WARNING, "locked but no data for %lld s%s: reopening the filters", secs, was);
        for (int i = 0; i < NSLOTS; i++) {
            filterslot &s = dvbcfg[i];
            if (!s.inuse || !s.running) continue;
            if (cardreq(*fd, SHUTDOWN, &s.bf.handle) < 0)
                logline(LOG_ERR, "ioctl SHUTDOWN[%d]: %m", i);
            else
                s.running = 0;
        }
        startall(*fd);
        break;
    case STEP_REOPEN:
        logline(LOG_WARNING, "locked but no data for %lld s%s: reopening the card", secs, was);
        release(fd, true);
        cardaway = true; // for reopen's sake: nothing goes to the closed card
        backfails = 0;
        if (reopen(fd) < 0) {
            cardaway = false;
            away("it could not be opened again");
        }
        break;
    }
    step++;
    return 0;
}
