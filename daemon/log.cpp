// SPDX-License-Identifier: ISC
// velk's log lines, sent to /dev/log without ever waiting: a log daemon that
// reads slowly, hangs or restarts must not stop the loop (and with -w starve
// the watchdog). The lines are those syslog(3) writes; one that cannot be
// sent is counted, and the count is said before the next line that goes
// through.
#include "velk.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

uint32_t loglost;
char logpath[108] = "/dev/log";
void (*logtap)(int level, const char *text);

namespace {

int logfd = -1;
dev_t logdev;    // the socket's identity, to tell it from a descriptor that
ino_t logino;    // reused its number after MakeDaemon closed them all
uint32_t unsaid; // lost since the last count that went through
char line[2048];
char lostline[128];

void drop() {
    if (logfd >= 0) close(logfd);
    logfd = -1;
}

// A datagram socket connected to /dev/log; connecting to a bound AF_UNIX
// datagram socket does not wait.
bool connectlog() {
    if (logfd >= 0) return true;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    static_assert(sizeof logpath <= sizeof sa.sun_path);
    memcpy(sa.sun_path, logpath, sizeof logpath);
    struct stat st;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) < 0 || fstat(fd, &st) < 0) {
        close(fd);
        return false;
    }
    logfd = fd;
    logdev = st.st_dev;
    logino = st.st_ino;
    return true;
}

// One datagram, now or never. A log daemon that restarted left the socket
// connected to nothing: connected afresh once, for this very datagram.
bool sendnow(const char *buf, size_t n) {
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!connectlog()) return false;
        if (send(logfd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(n))
            return true;
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET &&
            errno != EDESTADDRREQ)
            return false; // a full queue (EAGAIN) above all: the line is lost
        drop();
    }
    return false;
}

size_t fmtline(char *buf, size_t cap, int pri, time_t when, int pid, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = logformat(buf, cap, pri, when, pid, fmt, ap);
    va_end(ap);
    return n;
}

} // namespace

size_t logformat(char *buf, size_t cap, int pri, time_t when, int pid, const char *fmt,
                 va_list ap) {
    int e = errno;
    if ((pri & LOG_FACMASK) == 0) pri |= LOG_NEWS;
    tm t;
    char stamp[32];
    // The C locale's month names, as syslog(3) writes them whatever the locale.
    if (!localtime_r(&when, &t) || !strftime(stamp, sizeof stamp, "%h %e %T", &t)) stamp[0] = 0;
    int head = snprintf(buf, cap, "<%d>%s velk[%d]: ", pri, stamp, pid);
    if (head < 0 || static_cast<size_t>(head) >= cap) return head < 0 ? 0 : cap - 1;
    errno = e; // for %m, which vsnprintf expands
    int body = vsnprintf(buf + head, cap - static_cast<size_t>(head), fmt, ap);
    errno = e;
    if (body < 0) return static_cast<size_t>(head);
    return std::min(static_cast<size_t>(head) + static_cast<size_t>(body), cap - 1);
}

void logopen() {
    // MakeDaemon closed every descriptor: one of an earlier line may since
    // have been reused for something else, which is not ours to close.
    struct stat st;
    if (logfd >= 0 && (fstat(logfd, &st) < 0 || st.st_dev != logdev || st.st_ino != logino))
        logfd = -1;
    connectlog();
}

void logclose() {
    drop();
}

void vlogline(int level, const char *fmt, va_list ap) {
    int e = errno;
    if (logtap) {
        vsnprintf(line, sizeof line, fmt, ap); // %m: errno is the caller's still
        logtap(level, line);
        errno = e;
        return;
    }
    time_t now = time(nullptr);
    int pid = static_cast<int>(getpid()); // the daemon's, after MakeDaemon's forks
    size_t n = logformat(line, sizeof line, level, now, pid, fmt, ap);
    if (unsaid) {
        size_t k = fmtline(lostline, sizeof lostline, LOG_WARNING, now, pid, "%u log lines lost",
                           static_cast<unsigned>(unsaid));
        if (sendnow(lostline, k)) unsaid = 0;
    }
    if (!sendnow(line, n)) {
        loglost++;
        unsaid++;
    }
    errno = e;
}

void logline(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlogline(level, fmt, ap);
    va_end(ap);
}
