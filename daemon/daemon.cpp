// SPDX-License-Identifier: ISC
// Daemon mode: detaching from the terminal, and the signal slots. Handlers
// only set flags; the main loop acts on them.
#include "velk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

volatile sig_atomic_t StopFlag;
volatile sig_atomic_t HupCount;

sigproc Sigquit = SigNoop;
sigproc Sigchld = SigNoop;
sigproc Sigintr = SigNoop;
sigproc Sigterm = SigNoop;
sigproc Sighaup = SigNoop;
sigproc Sigalrm = SigNoop;

void SigNoop() {}
void StopProc() {
    StopFlag = 1;
}
// The loop writes one "sighaup arrived" per count; a handler never logs.
void LoadFdsd() {
    HupCount = HupCount + 1;
}
void ChldProc() {
    wait(nullptr);
}

// The slot is read at delivery, so a new procedure takes effect at once.
static void SigQuit(int) {
    Sigquit();
}
static void SigIntr(int) {
    Sigintr();
}
static void SigTerm(int) {
    Sigterm();
}
static void SigHaup(int) {
    Sighaup();
}
static void SigAlrm(int) {
    Sigalrm();
}

// A signal the loop took from its signal descriptor: the slot its handler
// would have called.
void SigDeliver(int sig) {
    switch (sig) {
    case SIGQUIT: Sigquit(); break;
    case SIGINT: Sigintr(); break;
    case SIGTERM: Sigterm(); break;
    case SIGHUP: Sighaup(); break;
    case SIGALRM: Sigalrm(); break;
    }
}

static void install(int sig, void (*action)(int)) {
    struct sigaction sa {};
    sa.sa_handler = action;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a signal ends the main loop's wait
    sigaction(sig, &sa, nullptr);
}

int SetSignal(sigproc quit, sigproc chld, sigproc intr, sigproc term, sigproc haup, sigproc alrm) {
    if (quit) Sigquit = quit;
    if (chld) Sigchld = chld;
    if (intr) Sigintr = intr;
    if (term) Sigterm = term;
    if (haup) Sighaup = haup;
    if (alrm) Sigalrm = alrm;
    install(SIGQUIT, SigQuit);
    install(SIGCHLD, SIG_IGN);
    install(SIGINT, SigIntr);
    install(SIGTERM, SigTerm);
    install(SIGHUP, SigHaup);
    install(SIGALRM, SigAlrm);
    return 1;
}

// The daemon's end of the pipe that the command which started it waits on.
static int startfd = -1;
static char startwhy[320]; // why start-up failed, for the starting command to print

// Whether standard error is the journal's stream (the service manager says
// which in JOURNAL_STREAM), which has velk's log lines already.
static bool ToJournal() {
    const char *js = getenv("JOURNAL_STREAM");
    unsigned long long dev, ino;
    struct stat st;
    if (!js || sscanf(js, "%llu:%llu", &dev, &ino) != 2 || fstat(2, &st) < 0) return false;
    return st.st_dev == dev && st.st_ino == ino;
}

static void SayWhy(const char *why) {
    if (*why && !ToJournal()) fprintf(stderr, "velk: %s\n", why);
}

// The starting command ends with the daemon's start-up: its status, or 1
// if the daemon ended without giving one; a failure's reason follows the
// status, and is printed here, where standard error is still the caller's.
static int AwaitStart(int fd) {
    int status;
    ssize_t r;
    do r = read(fd, &status, sizeof status);
    while (r < 0 && errno == EINTR);
    if (r != sizeof status) return 1;
    size_t n = 0;
    while (n < sizeof startwhy - 1) {
        r = read(fd, startwhy + n, sizeof startwhy - 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    startwhy[n] = 0;
    if (status) SayWhy(startwhy);
    return status;
}

void StartFailed(const char *why) {
    if (startfd >= 0)
        snprintf(startwhy, sizeof startwhy, "%s", why);
    else
        SayWhy(why);
}

void StartDone(int status) {
    if (startfd < 0) return;
    ssize_t r = write(startfd, &status, sizeof status);
    if (r == sizeof status && status && startwhy[0]) r = write(startfd, startwhy, strlen(startwhy));
    (void)r; // a starter that is gone has nothing left to hear
    close(startfd);
    startfd = -1;
}

void MakeDaemon(sigproc haup) {
    int fds[2];
    bool waiting = pipe2(fds, O_CLOEXEC) == 0;
    pid_t p = fork();
    if (p > 0) {
        if (!waiting) _exit(0);
        close(fds[1]);
        _exit(AwaitStart(fds[0]));
    }
    if (waiting) {
        close(fds[0]);
        if (p < 0) {
            close(fds[1]); // not detached: nobody waits
        } else {
            // Above the standard descriptors, which are about to be reopened.
            startfd = fds[1] > 2 ? fds[1] : fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
            if (startfd != fds[1]) close(fds[1]);
        }
    }
    if (p < 0) logline(LOG_ERR, "%m");
    if (setpgrp() == -1) logline(LOG_ERR, "setpgrp: %m");
    SetSignal(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    p = fork();
    if (p > 0) _exit(0);
    if (p < 0) logline(LOG_ERR, "fork: %m");
    for (int fd = 0; fd < 256; fd++)
        if (fd != startfd) close(fd);
    errno = 0;
    umask(0);
    // Standard descriptors on /dev/null, so that nothing opened later
    // becomes standard output or standard error.
    int null = open("/dev/null", O_RDWR);
    if (null == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
    int tty = open("/dev/tty", O_RDWR);
    if (tty >= 0) {
        ioctl(tty, TIOCNOTTY, 0);
        close(tty);
    }
    SetSignal(nullptr, ChldProc, nullptr, StopProc, haup, nullptr);
}

// Daemon mode under a service manager: it keeps the process in the
// foreground and takes standard error for its log; nothing is printed.
// Trace mode with a watchdog: Ctrl-C and SIGTERM take the exit path, so the
// watchdog is disarmed instead of left armed for a driver that resets the host.
void TraceStops() {
    Sigintr = StopProc;
    Sigterm = StopProc;
    install(SIGINT, SigIntr);
    install(SIGTERM, SigTerm);
}

void MakeService(sigproc haup) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        if (null > 1) close(null);
    }
    SetSignal(nullptr, ChldProc, nullptr, StopProc, haup, nullptr);
}
