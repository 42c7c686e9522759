// velk: tunes the receiver card, keeps its section filters, serves control
// datagrams, reports the lock and feeds the watchdog.
#include "velk.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

static frontend fe;
static int devfd = -1;
static int sock = -1;
static int wdfd = -1;

constexpr int64_t SEC = 1000000000;
constexpr int TRACE_PERIOD = 1;
constexpr int REPORT_PERIOD = 300; // daemon mode's lock report
constexpr int FEED_PERIOD = 1;     // shorter than any watchdog's timeout

static int64_t monons() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * SEC + ts.tv_nsec;
}

// Start-up failed: the status is the failing step's errno, never success.
static int failed(int e) {
    return e ? e : 1;
}

static int exitpath(int status) {
    syslog(LOG_NOTICE, "exiting");
    if (wdfd != -1) {
        write(wdfd, "V", 1); // an orderly stop disarms the watchdog
        close(wdfd);
    }
    if (sock != -1) close(sock);
    if (devfd != -1) {
        relcfgfilter(devfd);
        close(devfd);
    }
    closelog();
    fflush(stdout);
    return status;
}

static void tick() {
    if (devreq(devfd, VGFRONTEND, &fe) == -1) {
        syslog(LOG_ERR, "ioctl VGFRONTEND: %m");
        fflush(stdout);
    }
    if (TraceFlag) {
        printf("Fsync = %u, Freq = %u, Sync = %u Afc = %u Agc = %u Nest = %u Vber = %u    \r",
               fe.fsync, fe.freq, fe.sync, fe.afcval, agcdisplay(fe.agc), unsigned{fe.nest},
               fe.vber);
        fflush(stdout);
    } else if (islocked(fe)) {
        syslog(LOG_NOTICE, "Sync[%d]: ok", static_cast<int>(fe.sync));
    } else {
        syslog(LOG_NOTICE, "Sync[%d]: failure", static_cast<int>(fe.sync));
        printf("Sync[%d]: failure", static_cast<int>(fe.sync));
    }
}

static void hupnotes() {
    static sig_atomic_t seen;
    while (seen != HupCount) {
        seen++;
        syslog(LOG_NOTICE, "sighaup arrived");
    }
}

// Ticks and feeds keep a fixed schedule on the monotonic clock: datagrams
// and signals that end a wait early do not push them back.
static void mainloop(const sigset_t *waitmask) {
    int64_t now = monons();
    int64_t nexttick = now + SEC;
    int64_t nextfeed = now + FEED_PERIOD * SEC;
    while (!StopFlag) {
        now = monons();
        if (now >= nexttick) {
            tick();
            int64_t period = (TraceFlag ? TRACE_PERIOD : REPORT_PERIOD) * SEC;
            nexttick += period;
            if (nexttick <= now) nexttick = now + period; // the card stalled: no burst
        }
        if (wdfd != -1 && now >= nextfeed) {
            write(wdfd, "", 1);
            nextfeed += FEED_PERIOD * SEC;
            if (nextfeed <= now) nextfeed = now + FEED_PERIOD * SEC;
        }
        int64_t wait = (wdfd != -1 && nextfeed < nexttick ? nextfeed : nexttick) - now;
        if (wait < 0) wait = 0;
        timespec timeout{static_cast<time_t>(wait / SEC), static_cast<long>(wait % SEC)};
        fd_set rs;
        FD_ZERO(&rs);
        FD_SET(sock, &rs);
        int r = pselect(sock + 1, &rs, nullptr, nullptr, &timeout, waitmask);
        if (r < 0 && errno != EINTR) syslog(LOG_ERR, "select: %m");
        if (r > 0 && FD_ISSET(sock, &rs)) ctlrecv(sock, devfd);
        hupnotes();
        ctlflush(now / SEC);
    }
}

int main(int argc, char **argv) {
    fe.word40 = 8;
    fe.diseqc = 0;
    fe.symbolrate = SRATE_DEFAULT;
    cmdopts opts{};
    if (parseopts(argc, argv, &opts) < 0) return errno;
    applyopts(&opts, &fe);

    // Handled signals are blocked except inside the wait, so none is lost
    // between the test of StopFlag and the wait, and none breaks start-up.
    sigset_t waitmask;
    sigprocmask(SIG_BLOCK, nullptr, &waitmask);
    if (!TraceFlag) {
        MakeDaemon(LoadFdsd);
        sigset_t handled;
        sigemptyset(&handled);
        for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGALRM}) sigaddset(&handled, sig);
        sigprocmask(SIG_BLOCK, &handled, &waitmask);
    }

    openlog("velk", LOG_PID, LOG_NEWS);
    syslog(LOG_NOTICE, "starting");

    if (opts.watchdog) {
        wdfd = open("/dev/watchdog", O_WRONLY);
        if (wdfd < 0) syslog(LOG_ERR, "watchdog: %m");
    }
    devfd = open("/dev/video", O_RDWR);
    if (devfd < 0) {
        int e = errno;
        syslog(LOG_ERR, "open: %m");
        fflush(stdout);
        return exitpath(failed(e));
    }
    frontend asset = fe;
    if (devreq(devfd, VGFRONTEND, &fe) == -1) fe = asset;
    if (readcfg(cfgname, &fe) < 0) {
        int e = errno;
        syslog(LOG_ERR, "readcfg: error\n");
        fflush(stdout);
        return exitpath(failed(e));
    }
    applyopts(&opts, &fe); // the command line has the last word
    fe.word40 = 8;
    if (devreq(devfd, VSFRONTEND, &fe) == -1) {
        int e = errno;
        syslog(LOG_ERR, "ioctl VSFRONTEND: %m");
        fflush(stdout);
        return exitpath(failed(e));
    }
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        int e = errno;
        syslog(LOG_ERR, "socket: %m");
        return exitpath(failed(e));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(CONTROL_PORT);
    if (bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        int e = errno;
        syslog(LOG_ERR, "bind: %m");
        return exitpath(failed(e));
    }
    if (setcfgfilter(devfd) != 0) return exitpath(failed(errno));

    mainloop(&waitmask);
    return exitpath(0);
}
