// SPDX-License-Identifier: ISC
// velk: tunes the receiver card, keeps its section filters, serves control
// datagrams, reports the lock and feeds the watchdog.
#include "dvbapi.h"
#include "gse.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

static frontend fe;
static int devfd = -1;
static int sock = -1;
static int wdfd = -1;
static int bsock = -1; // broadcast_group's socket

constexpr int TRACE_PERIOD = 1;
constexpr int REPORT_PERIOD = 300; // daemon mode's lock report
constexpr int FEED_PERIOD = 1;     // shorter than any watchdog's timeout

// Start-up failed: the status is the failing step's errno, never success.
static int failed(int e) {
    return e ? e : 1;
}

// The watchdog's answer changes nothing: a feed that fails is not retried.
static void feed(char c) {
    ssize_t r = write(wdfd, &c, 1);
    (void)r;
}

// A start-up that fails says why in one line, "STEP OBJECT: REASON": to the
// service manager, so that its status of the unit says it without the
// journal, and to whoever started velk by hand. reason: errno's text if null.
static int startfailed(const char *step, const char *object, int e, const char *reason = nullptr) {
    static char why[320];
    snprintf(why, sizeof why, "%s%s%s: %s", step, *object ? " " : "", object,
             reason ? reason : strerror(e));
    if (notifying()) {
        static char msg[352];
        int n = snprintf(msg, sizeof msg, "STATUS=%s\nERRNO=%d", why, e);
        notifysend(std::string_view(msg, std::min(static_cast<size_t>(n), sizeof msg - 1)));
    }
    StartFailed(why);
    return failed(e);
}

static int exitpath(int status) {
    StartDone(status);
    notifysend("STOPPING=1");
    logline(LOG_NOTICE, "exiting");
    if (wdfd != -1) {
        feed('V'); // an orderly stop disarms the watchdog
        close(wdfd);
    }
    if (sock != -1) close(sock);
    if (bsock != -1) close(bsock);
    bcastsave(monons(), true); // the windows as they stand, for the next start
    if (devfd != -1) {
        relcfgfilter(devfd);
        close(devfd);
    }
    dvbclose(); // a DVB adapter's filters made by requests, and its TAP
    // A textfile collector would go on serving the last figures for ever.
    if (metricsfile[0]) unlink(metricsfile);
    notifyclose();
    logclose();
    fflush(stdout);
    return status;
}

// The service manager hears of every change of the lock the loop reads.
enum lockseen { LOCK_UNREAD, LOCK_UNKNOWN, LOCK_NO, LOCK_YES };
static lockseen lockstate = LOCK_UNREAD;

static void notelock(lockseen now) {
    if (now == lockstate) return;
    lockstate = now;
    if (!notifying()) return;
    static char msg[64];
    int n = now == LOCK_UNKNOWN ? snprintf(msg, sizeof msg, "STATUS=lock unknown")
                                : snprintf(msg, sizeof msg, "STATUS=%s, sync %u",
                                           now == LOCK_YES ? "locked" : "no lock", fe.sync);
    notifysend(std::string_view(msg, static_cast<size_t>(n)));
}

[[gnu::noinline]] static void readstatus() {
    if (cardaway) { // "card gone" told; the lock is told afresh after the return
        readfails = true;
        lockstate = LOCK_UNREAD;
        return;
    }
    if (cardreq(devfd, VGFRONTEND, &fe) == -1) {
        int e = errno;
        logline(LOG_ERR, "ioctl VGFRONTEND: %m");
        fflush(stdout);
        readfails = true;
        notelock(LOCK_UNKNOWN);
        if (goneerrno(e)) {
            static char why[80];
            snprintf(why, sizeof why, "front end: %s", strerror(e));
            cardlose(&devfd, why);
        }
        return;
    }
    readfails = false;
    lastgood = time(nullptr);
    notelock(islocked(fe) ? LOCK_YES : LOCK_NO);
}

[[gnu::noinline]] static void tick() {
    readstatus();
    if (TraceFlag) {
        printf("Fsync = %u, Freq = %u, Sync = %u Afc = %u Agc = %u Nest = %u Vber = %u    \r",
               fe.fsync, fe.freq, fe.sync, fe.afcval, agcdisplay(fe.agc), unsigned{fe.nest},
               fe.vber);
        fflush(stdout);
    } else if (islocked(fe)) {
        logline(LOG_NOTICE, "Sync[%d]: ok", static_cast<int>(fe.sync));
    } else {
        logline(LOG_NOTICE, "Sync[%d]: failure", static_cast<int>(fe.sync));
        printf("Sync[%d]: failure", static_cast<int>(fe.sync));
    }
}

// The lock's changes as the reads of every second see them. A start-up
// without lock has nothing to lose, but the lock's arrival is still said.
static int64_t lostsince = -1; // monotonic ms: when the lock went; -1 while locked
static bool waslocked;

[[gnu::noinline]] static void lockchange(int64_t nowms) {
    if (islocked(fe)) {
        if (lostsince >= 0)
            logline(LOG_NOTICE, "lock regained after %lld s",
                    static_cast<long long>((nowms - lostsince) / 1000));
        lostsince = -1;
        waslocked = true;
    } else if (lostsince < 0) {
        lostsince = nowms;
        if (waslocked) logline(LOG_WARNING, "lock lost");
    }
}

// The start-up tuning, or the last type 4 tuning the card accepted, again.
void retune(int cause) {
    if (cardaway) return; // tuned at its return
    stats.retunes[cause]++;
    frontend again = tuned;
    if (cardreq(devfd, VSFRONTEND, &again) == -1) logline(LOG_ERR, "ioctl VSFRONTEND: %m");
}

// Lock recovery: after retuneafter seconds without lock, the tuning goes to
// the card again, at most once per retuneafter seconds.
static void watchlock(int64_t nowms) {
    static int64_t lastretune = -1;
    if (lostsince < 0) return;
    int64_t period = int64_t{retuneafter} * 1000;
    if (nowms - lostsince < period || (lastretune >= 0 && nowms - lastretune < period)) return;
    lastretune = nowms;
    logline(LOG_WARNING, "no lock for %lld s: retuning",
            static_cast<long long>((nowms - lostsince) / 1000));
    retune(RETUNE_NOLOCK);
}

static bool filterruns() {
    for (const auto &s : dvbcfg)
        if (s.inuse && s.running) return true;
    return false;
}

// The data watchdog: the card locked, a filter running, and the DVB
// interface's packet count standing still for nodataafter seconds. A step
// of recovery (cardloss.cpp) is taken, at most once per nodataafter seconds,
// each after the one before brought no data back.
static int loopstatus; // the main loop's end: 0, or nodata_exit's status
static void watchdata(int64_t nowms) {
    static uint64_t packets;
    static int64_t quietsince = -1; // the count last moved (or was first read)
    static int64_t watchsince = -1; // the watch's conditions began to hold; -1: they do not
    static int64_t lastretune = -1;
    static bool stalled; // said "no data"; its end is said too
    if (!dvbrx.ok) {     // nothing to judge by
        watchsince = -1;
        return;
    }
    if (quietsince < 0 || dvbrx.packets != packets) {
        if (stalled)
            logline(LOG_NOTICE, "data resumed after %lld s",
                    static_cast<long long>((nowms - quietsince) / 1000));
        stalled = false;
        nodatareset();
        quietsince = nowms;
        packets = dvbrx.packets;
    }
    if (readfails || !islocked(fe) || !filterruns()) {
        watchsince = -1;
        return;
    }
    if (watchsince < 0) watchsince = nowms;
    int64_t since = std::max(quietsince, watchsince);
    int64_t period = int64_t{nodataafter} * 1000;
    if (nowms - since < period || (lastretune >= 0 && nowms - lastretune < period)) return;
    lastretune = nowms;
    stalled = true;
    if ((loopstatus = nodatastep(&devfd, static_cast<long long>((nowms - since) / 1000))))
        StopFlag = 1;
}

// The DVB interface's counters, for the data watchdog. A
// read that fails is said once, and again after one has worked.
static void readcounts() {
    static bool failing;
    if (readrx(dvbif, &dvbrx) < 0) {
        if (!failing) logline(LOG_WARNING, "%s statistics: %m", dvbif);
        failing = true;
    } else {
        failing = false;
    }
}

// A status or metrics file that cannot be written is said once, and again
// once it can be written after all.
static void saved(int r, const char *what, const char *path, bool &failing) {
    if (r < 0) {
        if (!failing) logline(LOG_ERR, "%s %s: %m", what, path);
        failing = true;
    } else {
        failing = false;
    }
}

[[gnu::noinline]] static void savestatus() {
    static bool statusfailing, metricsfailing;
    if (sock >= 0) ctloverflow(sock, NOCLOCK);
    // The metrics first: the status file then says whether they were written.
    int m = writemetrics(fe);
    metricserr = m < 0 ? errno : 0;
    saved(m, "metrics file", metricsfile, metricsfailing);
    saved(writestatus(fe), "status file", statusfile, statusfailing);
}

// The status file is written at every tick and every check of the lock.
static int32_t writeperiod(bool checking) {
    return TraceFlag || checking ? TRACE_PERIOD : REPORT_PERIOD;
}

static cmdopts cmdline; // the options, which win over the file at a reload too
static frontend cardfe; // the card's record before the file's tuning
static settings active; // the configuration in force

// The control socket bound to addr (INADDR_ANY: every address); on failure
// *step names the call that failed, for the log.
static int bindctl(uint32_t addr, const char **step = nullptr) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (step) *step = "socket";
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(addr);
    local.sin_port = htons(controlport);
    // With broadcasts, the host is a member of their group: the control
    // socket takes no group's datagrams, whatever allow says.
    int off = 0;
    if (bcastgroup) setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        int e = errno;
        close(s);
        errno = e;
        if (step) *step = "bind";
        return -1;
    }
    if (waitadd(s) < 0) {
        int e = errno;
        close(s);
        errno = e;
        if (step) *step = "epoll_ctl";
        return -1;
    }
    ctlsocket(s, controlbuffer, true);
    return s;
}

// The control socket moves to addr. The port is the same, so a wildcard
// and a single address are in each other's way: then the old socket goes
// first, and comes back if the new address cannot be bound.
static int rebind(uint32_t addr) {
    int s = bindctl(addr);
    if (s < 0 && errno == EADDRINUSE) {
        close(sock);
        s = bindctl(addr);
        int e = errno;
        if (s < 0) {
            sock = bindctl(active.listen);
            if (sock < 0) logline(LOG_ERR, "listen: the old address cannot be bound again: %m");
            errno = e;
            return -1;
        }
    } else if (s < 0) {
        return -1;
    } else {
        close(sock);
    }
    sock = s;
    return 0;
}

// A reload that changes nothing: the reason goes to the log and to the
// status file's reload line.
__attribute__((format(printf, 1, 2))) static void refused(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reloadwhy, sizeof reloadwhy, fmt, ap);
    va_end(ap);
    logline(LOG_ERR, "%s", reloadwhy);
}

static size_t notelen;
static char note[512];

__attribute__((format(printf, 1, 2))) static void noteitem(const char *fmt, ...) {
    if (notelen + 2 >= sizeof note) return;
    if (notelen) notelen += static_cast<size_t>(snprintf(note + notelen, 3, ", "));
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(note + notelen, sizeof note - notelen, fmt, ap);
    va_end(ap);
    if (n > 0) notelen = std::min(notelen + static_cast<size_t>(n), sizeof note - 1);
}

// The configuration read afresh; only what differs from the one in force
// reaches the card, the socket and the files. A file that cannot be read
// whole changes nothing.
[[gnu::noinline]] static void reload() {
    static settings st;
    st.fe = cardfe;
    if (readsettings(cfgname, &st, true) < 0) {
        refused("reload %s: %m: nothing changed", cfgtried());
        return;
    }
    const char *file = cfgread(); // without -c, the fallback when the file is not there
    applyopts(&cmdline, &st.fe);
    if (cmdline.haslisten) st.listen = cmdline.listen;
    st.fe.word40 = 8;
    if (const char *why = dvbapi ? ferefusal(st.fe, st.dvb) : nullptr) {
        refused("reload %s: %s: nothing changed", file, why);
        return;
    }
    // Signing turned on by a key file that is refused would leave the port
    // open to unsigned requests: such a reload changes nothing. Signing on,
    // the keys in use stay, and the rest of the reload goes on. The last
    // refusal before anything is applied: keys read are keys in force.
    bool signing = authkeys[0] != 0;
    int k = rereadkeys(st.authkeys);
    if (k < 0 && !signing) {
        refused("reload %s: auth_keys %s refused: nothing changed", file, st.authkeys);
        return;
    }
    notelen = 0;
    note[0] = 0;
    bool lnb = dvbapi && memcmp(&st.dvb, &active.dvb, sizeof st.dvb) != 0;
    if (memcmp(&st.fe, &active.fe, offsetof(frontend, fsync)) != 0 || lnb) {
        frontend t = st.fe;
        dvbset = st.dvb;
        if (cardaway) { // sent at its return
            tuned = t;
            noteitem("tuning kept for the card's return");
        } else if (cardreq(devfd, VSFRONTEND, &t) == -1) {
            logline(LOG_ERR, "ioctl VSFRONTEND: %m");
            st.fe = active.fe; // tried again at the next reload
            st.dvb = active.dvb;
            dvbset = st.dvb;
            noteitem("tuning failed");
        } else {
            tuned = t;
        }
    }
    for (int n = 0; n < NCFGSLOTS; n++) {
        int r = reslot(devfd, n, active.slot[n], st.slot[n]);
        bool waits = cfgwaiting & (1u << n);
        if (r == RESLOT_HELD)
            logline(LOG_WARNING, "filter_%d: the slot holds a request's filter, %s", n,
                    waits ? "set when that is released" : "not set");
        cfgunstarted &= ~(1u << n);
        if (r == RESLOT_HELD && waits) { // in force: the file's, which the release starts
            noteitem("filter_%d waits for its slot", n);
            continue;
        }
        if (r == RESLOT_UNSTARTED) { // in force: none, so the next reload tries again
            st.slot[n] = filterslot{};
            if (n == 0) st.hasip = false;
            cfgunstarted |= 1u << n;
            noteitem("filter_%d failed", n);
            continue;
        }
        if (r < 0) {
            st.slot[n] = active.slot[n];
            if (n == 0) {
                st.hasip = active.hasip;
                memcpy(st.ip, active.ip, sizeof st.ip);
            }
            noteitem("filter_%d failed", n);
            continue;
        }
        if (r == RESLOT_SAME) continue;
        int row, index;
        row = cfgfind(n ? "filter_1" : "filter_0", &index);
        char value[64];
        if (r == RESLOT_REMOVED || !cfgshow(st, row, n, value, sizeof value))
            noteitem("filter_%d removed", n);
        else
            noteitem("filter_%d %s: PID %s", n, r == RESLOT_ADDED ? "added" : "changed", value);
        if (n == 0 && st.hasip) setmac(st.ip);
    }
    // The socket moves first, with the new buffer; a bind that fails keeps
    // the old address in force.
    bool buffer = st.ctlbuffer != active.ctlbuffer;
    controlbuffer = st.ctlbuffer;
    if (st.listen != active.listen || sock < 0) { // none: the last rebind lost it
        uint32_t a = st.listen;
        if (rebind(a) < 0) {
            logline(LOG_ERR, "listen %u.%u.%u.%u: bind: %m: the old socket kept", a >> 24,
                    (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
            st.listen = active.listen;
        } else {
            buffer = false;
        }
    }
    if (buffer && sock >= 0) ctlsocket(sock, controlbuffer, false);
    // Nobody should read an old metrics file's figures any more.
    if (strcmp(st.metricsfile, active.metricsfile) && metricsfile[0]) unlink(metricsfile);
    if (active.follow && !st.follow) followstop(devfd); // every membership's share given back
    // The key file is read again even under its old name: keys are rotated so.
    if (k < 0)
        memcpy(st.authkeys, active.authkeys, sizeof st.authkeys);
    else if (k > 0 && !strcmp(st.authkeys, active.authkeys))
        noteitem("auth_keys %s read again", st.authkeys);
    installvalues(st); // the allowed senders, the files, the periods, the keys' file
    // Each key a reload applies that now has another value, with the value.
    cfgchanges(active, st, [](const char *item) { noteitem("%s", item); });
    active = st;
    tablegen++; // the files are written afresh, under their new names too
    logline(LOG_NOTICE, "reloaded %s: %s", file, notelen ? note : "no change");
}

static void hupnotes() {
    static sig_atomic_t seen;
    if (seen == HupCount) return;
    while (seen != HupCount) {
        seen++;
        logline(LOG_NOTICE, "sighaup arrived");
    }
    reloadwhy[0] = 0;
    reload();
    reloads++;
    reloadat = time(nullptr);
    savestatus(); // the verdict at once, for whoever waits for it
}

// After a failed wait, a short pause with the signals open, so that a wait
// that keeps failing neither spins nor holds off a SIGTERM.
[[gnu::noinline]] static void pausewait(const sigset_t *waitmask, int64_t left) {
    constexpr int64_t PAUSE = NSEC / 10;
    int64_t ns = std::clamp<int64_t>(left, 0, PAUSE);
    timespec t{0, static_cast<long>(ns)};
    if (ppoll(nullptr, 0, &t, waitmask) < 0 && errno != EINTR) nanosleep(&t, nullptr);
}

static void advance(int64_t &deadline, int64_t period, int64_t now) {
    deadline += period;
    if (deadline <= now) deadline = now + period; // the card stalled: no burst
}

// The schedule's next deadline as a timer that the wait watches, set only
// when the deadline moves: a timeout on every wait would start and cancel a
// kernel timer for every datagram. Without the timer, the wait's timeout.
static int schedfd = -1;
static int64_t armed = -1; // the deadline the timer holds; -1: none

static bool armtimer(int64_t until) {
    if (schedfd < 0) return false;
    if (until == armed) return true;
    itimerspec at{};
    at.it_value = {static_cast<time_t>(until / NSEC), static_cast<long>(until % NSEC)};
    if (timerfd_settime(schedfd, TFD_TIMER_ABSTIME, &at, nullptr) < 0) {
        logline(LOG_WARNING, "timerfd_settime: %m: the wait keeps its own timeout");
        close(schedfd);
        schedfd = -1;
        return false;
    }
    armed = until;
    return true;
}

// The handled signals stay blocked and are read from a descriptor in the
// wait, so that the wait need not change the signal mask each time. Without
// the descriptor, the wait opens them itself (its mask).
static int sigfd = -1;

static void takesignals() {
    signalfd_siginfo si;
    while (read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
        SigDeliver(static_cast<int>(si.ssi_signo));
}

// Ticks, feeds and lock checks keep a fixed schedule on the monotonic
// clock: datagrams and signals that end a wait early do not push them back.
// waitmask: the mask during the wait, or none when no signal is handled.
// Not inlined into main, so that it lies with the rest of a wake-up's code;
// what the schedule and a reload run, once a second at most, is kept out of
// it ([[gnu::noinline]]), so that a wake-up's code spans two pages, not three.
[[gnu::hot, gnu::noinline]] static void mainloop(const sigset_t *waitmask) {
    schedfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (schedfd >= 0 && waitadd(schedfd) < 0) {
        int e = errno;
        close(schedfd);
        schedfd = -1;
        errno = e;
    }
    if (schedfd < 0) logline(LOG_WARNING, "timerfd: %m: the wait keeps its own timeout");
    int64_t now = monons();
    int64_t nexttick = now + NSEC;
    int64_t nextfeed = now + FEED_PERIOD * NSEC;
    int64_t nextcheck = now + NSEC;
    // The lock is read every second when recovery, the metrics or the
    // service manager want it; its changes are logged then too.
    bool watching, counting, checking;
    int64_t pingperiod = notifywatchdog();
    int64_t nextping = now + pingperiod;
    uint32_t gen = tablegen;
    // Only the timer brings a deadline (a log line's count held for the end
    // of its minute is one too), so a wake-up for the socket alone leaves the
    // clock unread and the schedule's times where they were: every deadline
    // is after the last reading, and one that passes while the datagrams are
    // handled fires the timer, which ends the next wait at once.
    bool due = true;
    while (!StopFlag) {
        if (due) {
            // A SIGHUP ends a wait by itself (through the signal descriptor
            // or the wait's mask), so its pass is always due; the reload
            // comes before the switches it may change.
            hupnotes();
            watching = retuneafter > 0 || nodataafter > 0 || metricsfile[0] || followgroups;
            counting = nodataafter > 0;
            checking = watching || notifying();
            statusperiod = writeperiod(checking);
            now = monons();
            ctlflush(now / NSEC, sock);
            if (bsock >= 0) bcastflush(now);
        }
        bool fresh = false;
        if (now >= nexttick) {
            tick();
            fresh = true;
            advance(nexttick, (TraceFlag ? TRACE_PERIOD : REPORT_PERIOD) * NSEC, now);
        }
        if (checking && now >= nextcheck) {
            if (!fresh) readstatus();
            fresh = true;
            if (counting) readcounts();
            // The checks count on the schedule's seconds, not on when the loop
            // got round to them, so that a read late by a moment does not make
            // two seconds three (a stall, or checks just turned on, count from now).
            int64_t atms = (now - nextcheck < NSEC ? nextcheck : now) / 1000000;
            if (watching) lockchange(atms);
            if (retuneafter > 0) watchlock(atms);
            if (nodataafter > 0) watchdata(atms);
            if (followgroups) followpass(devfd);
            advance(nextcheck, NSEC, now);
        }
        cardlook(now, &devfd);
        if (wdfd != -1 && now >= nextfeed) {
            if (cardfeeds(now)) feed(0);
            advance(nextfeed, FEED_PERIOD * NSEC, now);
        }
        if (pingperiod && now >= nextping) {
            notifysend("WATCHDOG=1");
            advance(nextping, pingperiod, now);
        }
        if (fresh || gen != tablegen) {
            savestatus();
            gen = tablegen;
        }
        int64_t until = nexttick;
        if (wdfd != -1) until = std::min(until, nextfeed);
        if (checking) until = std::min(until, nextcheck);
        if (pingperiod) until = std::min(until, nextping);
        until = std::min(until, ctldeadline());
        until = std::min(until, cardlookat());
        if (bsock >= 0) until = std::min(until, bcastdeadline());
        bool timed = armtimer(until);
        if (!timed) now = monons(); // the timeout counts from now
        fd_set rs;
        int r = waitready(&rs, timed ? -1 : std::max<int64_t>(until - now, 0),
                          sigfd >= 0 ? nullptr : waitmask);
        if (r < 0 && errno != EINTR) {
            int64_t t = monons();
            waitfailed(errno, t / NSEC);
            pausewait(waitmask, until - t);
        }
        if (sigfd >= 0 && (r < 0 || (r > 0 && FD_ISSET(sigfd, &rs)))) takesignals();
        if (r > 0 && timed && FD_ISSET(schedfd, &rs)) {
            uint64_t expired;
            ssize_t n = read(schedfd, &expired, sizeof expired); // clears it; nothing to check
            (void)n;
            armed = -1; // spent: set again even for the same deadline
        }
        if (r > 0 && sock >= 0 && FD_ISSET(sock, &rs)) ctlrecv(sock, devfd);
        if (r > 0 && bsock >= 0 && FD_ISSET(bsock, &rs)) bcastrecv(bsock, devfd);
        if (r > 0 && dvbapi) dvbready(&rs);
        if (r > 0) cardevents(&rs, &devfd);
        due = !timed || r != 1 || sock < 0 || !FD_ISSET(sock, &rs);
    }
}

// --check-config: the file read as start-up reads it, nothing else touched;
// problems on standard error, the settings on standard output.
static int checkconfig(const cmdopts &opts) {
    cfgdry = true;
    static settings st;
    if (loadcfg(cfgname, false) < 0) return 1; // said; there are no settings to show
    int placed = parseplaces(opts.named);
    int r = parsesettings(&st);
    installcfg(st);
    // A key file that start-up would refuse is as wrong as a bad line.
    int keys = authkeys[0] ? readkeys(authkeys) : 0;
    if (bcastgroup && !bcastkeys[0]) {
        fprintf(stderr, "velk: broadcast_group needs broadcast_keys: velk would stop here\n");
        keys = -1;
    } else if (bcastgroup && readbcastkeys(bcastkeys) < 0) {
        keys = -1;
    }
    applyopts(&opts, &st.fe); // the command line's, as at start-up
    if (opts.haslisten) st.listen = opts.listen;
    int tuning = dvbcheck(st.fe, st.set | opts.given, opts.named & PLACE_DEVICE);
    // Root reads what the service's user may not.
    const char *files[] = {cfgread(), authkeys, chanfile};
    int access = checkasuser(opts.user[0] ? opts.user : "velk", opts.user[0], files, 3);
    printcfg(st, opts);
    fflush(stdout);
    return placed < 0 || r < 0 || keys < 0 || tuning < 0 || access < 0 || cfgproblems ? 1 : 0;
}

static bool checking(int argc, char **argv) {
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "--check-config")) return true;
    return false;
}

int main(int argc, char **argv) {
    fe.word40 = 8;
    fe.diseqc = 0;
    fe.symbolrate = SRATE_DEFAULT;
    cmdopts opts{};
    if (parseopts(argc, argv, &opts) < 0) return opts.usage || checking(argc, argv) ? 2 : errno;
    if (opts.done) return 0;
    if (opts.check) return opts.unknown ? 2 : checkconfig(opts);
    applyopts(&opts, &fe);

    // The file's bytes before anything replaces a descriptor (daemon mode
    // and the service set-up do): -c /dev/stdin and -c <(...) are read as
    // given. What the reading found is said at the step that uses it.
    cfghold = true;
    int loaded = loadcfg(cfgname, false);
    int loaderr = errno;

    // Handled signals are blocked but for the wait, so none is lost between
    // the test of StopFlag and the wait, and none breaks start-up. Where a
    // signal descriptor can be had they stay blocked and the wait reads them.
    sigset_t waitmask, handled;
    sigemptyset(&handled);
    int sigerr = 0;
    sigprocmask(SIG_BLOCK, nullptr, &waitmask);
    if (!TraceFlag) {
        if (opts.nodetach)
            MakeService(LoadFdsd);
        else
            MakeDaemon(LoadFdsd);
        for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGALRM}) sigaddset(&handled, sig);
    } else if (opts.watchdog) {
        TraceStops();
        for (int sig : {SIGTERM, SIGINT}) sigaddset(&handled, sig);
    }
    bool handles = !sigisemptyset(&handled);
    if (handles) {
        sigprocmask(SIG_BLOCK, &handled, &waitmask);
        sigfd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
        if (sigfd < 0) sigerr = errno;
    }

    velkstart = time(nullptr);
    logopen();
    logline(LOG_NOTICE, "starting");
    if (sigerr) {
        errno = sigerr;
        logline(LOG_WARNING, "signalfd: %m: the wait lets signals through");
    }
    notifyinit(); // after MakeDaemon, which closes every descriptor
    if (waitopen() < 0 || (sigfd >= 0 && waitadd(sigfd) < 0)) {
        int e = errno;
        logline(LOG_ERR, "epoll: %m");
        return exitpath(startfailed("epoll", "", e));
    }

    // The file may name the card and the watchdog: known before they open,
    // so a file that cannot be read, or a bad value of those keys, stops
    // start-up here.
    if (loaded < 0 || parseplaces(opts.named) < 0) {
        int e = loaded < 0 ? loaderr : errno;
        cfgtell();
        logline(LOG_ERR, "readcfg: error\n");
        fflush(stdout);
        return exitpath(startfailed("configuration", cfgwhere(), e));
    }
    if (opts.watchdog) {
        wdfd = open(watchdogpath, O_WRONLY);
        if (wdfd < 0) logline(LOG_ERR, "watchdog: %m");
    }
    devfd = devopen(devicepath);
    if (devfd < 0 && devholder[0]) {
        logline(LOG_ERR, "open %s: in use by %s", devicepath, devholder);
        static char reason[96];
        snprintf(reason, sizeof reason, "in use by %s", devholder);
        return exitpath(startfailed("open", devicepath, EBUSY, reason));
    }
    if (devfd < 0) {
        int e = errno;
        logline(LOG_ERR, "open: %m");
        fflush(stdout);
        return exitpath(startfailed("open", devicepath, e));
    }
    // A DVB adapter's frames need their interface before filter_0 names it.
    if (dvbapi && dvbtap(dvbif) < 0) return exitpath(startfailed("interface", dvbif, errno));
    frontend asset = fe;
    if (cardreq(devfd, VGFRONTEND, &fe) == -1) {
        fe = asset;
        readfails = true;
    } else {
        lastgood = time(nullptr);
    }
    cardfe = fe;
    active.fe = fe;
    cfgtell();
    int rc = parsesettings(&active); // the bytes read before the detach
    fe = active.fe;
    installcfg(active);
    if (rc < 0) {
        int e = errno;
        logline(LOG_ERR, "readcfg: error\n");
        fflush(stdout);
        return exitpath(startfailed("configuration", cfgwhere(), e));
    }
    applyopts(&opts, &fe); // the command line has the last word
    cmdline = opts;
    active.listen = listenaddr;
    // Keys before the card is tuned: a velk that cannot check requests
    // does not start at all.
    if (authkeys[0] && readkeys(authkeys) < 0)
        return exitpath(startfailed("auth_keys", authkeys, errno));
    if (const char *why = gsestart()) { // the generic stream's frames, before the tuning
        logline(LOG_ERR, "encapsulation gse: %s", why);
        return exitpath(startfailed("encapsulation", "gse", EINVAL, why));
    }
    if (bcastgroup && !bcastkeys[0]) {
        logline(LOG_ERR, "broadcast_group: no broadcast_keys");
        return exitpath(startfailed("broadcast_group", "", EINVAL, "no broadcast_keys"));
    }
    if (bcastgroup && readbcastkeys(bcastkeys) < 0)
        return exitpath(startfailed("broadcast_keys", bcastkeys, errno));
    if (bcastgroup) bcastload(bcaststate);
    fe.word40 = 8;
    if (cardreq(devfd, VSFRONTEND, &fe) == -1) {
        int e = errno;
        logline(LOG_ERR, "ioctl VSFRONTEND: %m");
        fflush(stdout);
        return exitpath(startfailed("ioctl VSFRONTEND", devicepath, e));
    }
    tuned = fe;
    active.fe = fe;
    const char *step = "";
    sock = bindctl(listenaddr, &step);
    if (sock < 0) {
        int e = errno;
        logline(LOG_ERR, "%s: %m", step);
        static char where[32];
        uint32_t a = listenaddr;
        snprintf(where, sizeof where, "%u.%u.%u.%u port %u", a >> 24, (a >> 16) & 0xFF,
                 (a >> 8) & 0xFF, a & 0xFF, unsigned{controlport});
        return exitpath(startfailed(step, where, e));
    }
    if (bcastgroup && (bsock = bcastopen(&step)) < 0) {
        int e = errno;
        logline(LOG_ERR, "broadcast_group %s: %m", step);
        return exitpath(startfailed(step, dvbif, e));
    }
    if (setcfgfilter(devfd) != 0)
        return exitpath(startfailed("ioctl SETBFILTER", devicepath, errno)); // said per slot
    if (nodataafter > 0) readcounts();
    cardwatch(devicepath); // said if it cannot be had: then the card's return is looked for
    waslocked = !readfails && islocked(fe); // as the first files say
    statusperiod = writeperiod(retuneafter > 0 || nodataafter > 0 || metricsfile[0] || notifying());
    savestatus();
    StartDone(0);
    notifysend("READY=1");

    mainloop(handles ? &waitmask : nullptr);
    return exitpath(loopstatus);
}
