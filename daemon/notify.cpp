// SPDX-License-Identifier: ISC
// The service manager's notification protocol: one datagram of
// "NAME=value" lines to the socket named in NOTIFY_SOCKET (a path, or an
// abstract name written with a leading '@'). A notice that cannot be sent
// is said once and otherwise ignored: supervision must never stop velk.
#include "velk.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

static int notifyfd = -1;
static sockaddr_un notifysa;
static socklen_t notifylen;
static bool notifysaid; // the one failure line has been written

int notifyaddr(const char *text, sockaddr_un *sa, socklen_t *len) {
    size_t n = strlen(text);
    if (n < 2 || (text[0] != '/' && text[0] != '@')) {
        errno = EINVAL;
        return -1;
    }
    // A path needs its terminating NUL; an abstract name is counted, not terminated.
    if (n + (text[0] == '/') > sizeof sa->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    memcpy(sa->sun_path, text, n);
    if (text[0] == '@') sa->sun_path[0] = 0;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (text[0] == '/'));
    return 0;
}

static void notifyfailed(const char *what) {
    if (notifysaid) return;
    notifysaid = true;
    const char *name = getenv("NOTIFY_SOCKET");
    logline(LOG_ERR, "%s %s: %m", what, name ? name : "");
}

int notifyinit() {
    notifyclose();
    notifysaid = false;
    const char *name = getenv("NOTIFY_SOCKET");
    if (!name || !*name) return 0;
    if (notifyaddr(name, &notifysa, &notifylen) < 0) {
        notifyfailed("NOTIFY_SOCKET");
        return -1;
    }
    notifyfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notifyfd < 0) {
        notifyfailed("notify socket");
        return -1;
    }
    return 1;
}

bool notifying() {
    return notifyfd >= 0;
}

int notifysend(std::string_view msg) {
    if (notifyfd < 0) return 0;
    ssize_t r;
    do
        r = sendto(notifyfd, msg.data(), msg.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&notifysa), notifylen);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        notifyfailed("notify");
        return -1;
    }
    return 0;
}

void notifyclose() {
    if (notifyfd >= 0) close(notifyfd);
    notifyfd = -1;
}

// Decimal digits only, no sign, no overflow.
static bool readu64(const char *s, uint64_t *out) {
    if (!*s) return false;
    uint64_t v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
        uint64_t d = static_cast<uint64_t>(*s - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

int64_t notifywatchdog() {
    if (notifyfd < 0) return 0;
    const char *usec = getenv("WATCHDOG_USEC");
    uint64_t us;
    if (!usec || !readu64(usec, &us) || us == 0) return 0;
    // The watchdog belongs to the process the manager named, if it named one.
    if (const char *pid = getenv("WATCHDOG_PID")) {
        uint64_t p;
        if (!readu64(pid, &p) || p != static_cast<uint64_t>(getpid())) return 0;
    }
    uint64_t half = us / 2 ? us / 2 : 1;
    constexpr uint64_t MAXPERIOD = uint64_t{INT64_MAX} / 1000;
    return static_cast<int64_t>((half > MAXPERIOD ? MAXPERIOD : half) * 1000);
}
