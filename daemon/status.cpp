// SPDX-License-Identifier: ISC
// The status file: what an operator (or velkctl status) reads of the
// running daemon. Written whole into a static buffer, then renamed over the
// old one, so a reader never sees half a file.
#include "dvbapi.h"
#include "gse.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// Counted for every datagram: kept to its natural alignment, beside the
// loop's other variables (as authkeys).
alignas(4) velkstats stats;
char statusfile[128]; // empty: no status file
time_t velkstart;
time_t lastgood;
bool readfails;
int32_t statusperiod = 1;
bool cardaway;
time_t cardawaysince;
int32_t cardgoneafter;
bool nodataexit;
lossstats lossstat;

int heldfilters() {
    int n = 0;
    if (!cardaway) return 0;
    for (const auto &s : dvbcfg) n += s.inuse && !s.running;
    return n;
}
uint32_t reloads;
time_t reloadat;
char reloadwhy[192];
int metricserr;

// Every request velk makes of the card goes through here, so that each
// failure is counted by kind; errno is left as the device set it. A card
// that is away is asked nothing: its requests fail as the device's would.
int cardreq(int fd, uint32_t req, void *rec) {
    if (cardaway) {
        errno = ENODEV;
        return -1;
    }
    int r = devreq(fd, req, rec);
    uint32_t nr = (req & 0xFF) - (VGFRONTEND & 0xFF);
    if (r == -1 && nr < 4) stats.devfail[nr]++;
    return r;
}

namespace {

char text[8192];
size_t used;

__attribute__((format(printf, 1, 2))) void put(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text + used, sizeof text - used, fmt, ap);
    va_end(ap);
    if (n > 0) used += static_cast<size_t>(n);
    if (used >= sizeof text) used = sizeof text - 1;
}

// UTC in ISO 8601, or "never" for no time at all.
void puttime(time_t t) {
    tm u;
    char buf[32];
    if (t == 0 || !gmtime_r(&t, &u) || !strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u)) {
        put("never");
        return;
    }
    put("%s", buf);
}

void putaddr(uint32_t a) {
    put("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

void putslot(int i, const filterslot &s) {
    put("slot %d %s key=", i, filterorigin(s));
    putaddr(s.key);
    put(" count=%d pid=%u running=%u mac=", static_cast<int>(s.refcnt), unsigned{s.bf.pid},
        unsigned{s.running});
    for (int b = 0; b < 6; b++) put("%s%02x", b ? ":" : "", s.bf.filt[MACWORD[b]] >> 8);
    put(" mask=");
    for (int b = 0; b < 6; b++) put("%s%02x", b ? ":" : "", s.bf.filt[MACWORD[b]] & 0xFF);
    if (dvbapi && s.running && s.bf.handle < NSLOTS) {
        const filtercount &c = dvbfcount[s.bf.handle];
        put(" sections=%llu bytes=%llu", static_cast<unsigned long long>(c.sections),
            static_cast<unsigned long long>(c.bytes));
    }
    put("\n");
}

} // namespace

size_t fmtstatus(const frontend &fe) {
    used = 0;
    put("mode %s\n", TraceFlag ? "trace" : "daemon");
    // A lock that could not be read is not reported from an older record.
    put("lock %s sync=%u fsync=%u afc=%u agc=%u nest=%u vber=%u\n",
        readfails      ? "unknown"
        : islocked(fe) ? "yes"
                       : "no",
        fe.sync, fe.fsync, fe.afcval, agcdisplay(fe.agc), unsigned{fe.nest}, fe.vber);
    put("tuning khz=%u freq=%u symbolrate=%u power=%u polarisation=%u ttk=%u diseqc=%u afc=%u\n",
        fe.freq / 1000 + FREQ_BASE, fe.freq, fe.symbolrate, fe.power, fe.polarisation, fe.ttk,
        fe.diseqc, fe.afc);
    for (int i = 0; i < NSLOTS; i++)
        if (dvbcfg[i].inuse) putslot(i, dvbcfg[i]);
    put("datagrams release=%u filter=%u group=%u read=%u write=%u other=%u empty=%u\n",
        stats.bytype[0], stats.bytype[1], stats.bytype[2], stats.bytype[3], stats.bytype[4],
        stats.other, stats.empty);
    put("dropped disallowed=%u short=%u\n", stats.dropped, stats.shortdg);
    if (authkeys[0])
        put("refused length=%u unknown_key=%u bad_mac=%u window=%u replay=%u\n",
            authrefused[AUTH_LENGTH - 1], authrefused[AUTH_UNKNOWN - 1],
            authrefused[AUTH_BADMAC - 1], authrefused[AUTH_WINDOW - 1],
            authrefused[AUTH_REPLAY - 1]);
    if (bcastgroup) {
        const uint32_t *c = bcastcount;
        put("broadcast served=%u skipped=%u repeated=%u refused length=%u key=%u signature=%u "
            "sequence=%u window=%u\n",
            c[BC_SERVED], c[BC_SKIPPED], c[BC_REPEATED], c[BC_LENGTH], c[BC_KEY], c[BC_SIGNATURE],
            c[BC_SEQUENCE], c[BC_WINDOW]);
    }
    put("failures VGFRONTEND=%u VSFRONTEND=%u SETBFILTER=%u SHUTDOWN=%u\n", stats.devfail[0],
        stats.devfail[1], stats.devfail[2], stats.devfail[3]);
    put("unserved table_full=%u tuning=%u\n", stats.tablefull, stats.tuning);
    // The kernel's drops before velk saw the datagrams at all.
    put("socket buffer=%u kernel_dropped=%u\n", controlbuffer, stats.overflow);
    if (followgroups) { // the memberships followed, and what each holds
        put("follow interface=%s groups=%d unfollowed=%u", dvbif, nfollows, unfollowed);
        for (int k = 0; k < nfollows; k++) {
            put(" ");
            putaddr(follows[k].group);
            const follow &f = follows[k];
            if (f.state != FOLLOW_HELD)
                put(f.state == FOLLOW_WAITING ? "(table_full)" : "(failed)");
        }
        put("\n");
    }
    if (cfgunstarted) { // the file names them, the card refused them: the next reload tries
        put("unstarted");
        for (int n = 0; n < NCFGSLOTS; n++)
            if (cfgunstarted & (1u << n)) put(" filter_%d", n);
        put("\n");
    }
    if (dvbapi) {
        const dvbcounts &c = dvbcount;
        put("demux sections=%llu frames=%llu dropped=%llu overflows=%llu refused=%llu\n",
            static_cast<unsigned long long>(c.sections), static_cast<unsigned long long>(c.frames),
            static_cast<unsigned long long>(c.dropped),
            static_cast<unsigned long long>(c.overflows),
            static_cast<unsigned long long>(c.taperrors));
        char sig[320];
        put("%.*s", static_cast<int>(fmtsignal(dvbsig, sig, sizeof sig)), sig);
        if (gsecfg.on) {
            char g[1024];
            put("%.*s", static_cast<int>(gseline(g, sizeof g)), g);
        }
    }
    // Said once the card has gone at least once, or the data watchdog acted.
    if (cardaway || lossstat.losses) {
        put("card %s", cardaway ? "gone since=" : "up");
        if (cardaway) puttime(cardawaysince);
        put(" losses=%u held=%u waiting=%d\n", lossstat.losses, lossstat.held, heldfilters());
    }
    const uint32_t *st = lossstat.steps;
    if (st[STEP_RETUNE] || st[STEP_FILTERS] || st[STEP_REOPEN])
        put("nodata retune=%u filters=%u reopen=%u\n", st[STEP_RETUNE], st[STEP_FILTERS],
            st[STEP_REOPEN]);
    put("log lost=%u\n", loglost);
    if (metricserr) // said until a write works again
        put("metrics unwritten file=%s error=%s\n", metricsfile, strerror(metricserr));
    if (reloads) { // the number tells a waiting velkctl reload that this verdict is new
        put("reload n=%u at=", reloads);
        puttime(reloadat);
        if (reloadwhy[0])
            put(" refused %s\n", reloadwhy);
        else
            put(" ok\n");
    }
    put("lockread last_good=");
    puttime(lastgood);
    put("\nprocess pid=%d started=", static_cast<int>(getpid()));
    puttime(velkstart);
    put(" written=");
    puttime(time(nullptr));
    put(" period=%d\n", static_cast<int>(statusperiod));
    return used;
}

// A name of this process's own beside the file, created new: whatever sits
// at that name already (a stale file, a planted link) is removed, never
// followed or truncated. Then renamed over the file, so a reader sees the
// old text or the new one, never half of either.
int replacefile(const char *path, const char *data, size_t n) {
    char tmp[PATH_MAX];
    if (snprintf(tmp, sizeof tmp, "%s.%d.tmp", path, static_cast<int>(getpid())) >=
        static_cast<int>(sizeof tmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp, flags, 0644);
    if (fd < 0 && errno == EEXIST && (unlink(tmp) == 0 || errno == ENOENT))
        fd = open(tmp, flags, 0644);
    if (fd < 0) return -1;
    fchmod(fd, 0644); // whatever the umask
    bool ok = write(fd, data, n) == static_cast<ssize_t>(n);
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp, path) < 0) {
        int e = errno;
        unlink(tmp);
        errno = e;
        return -1;
    }
    return 0;
}

int writestatus(const frontend &fe) {
    if (!statusfile[0]) return 0;
    size_t n = fmtstatus(fe);
    return replacefile(statusfile, text, n);
}
