// SPDX-License-Identifier: ISC
// follow_groups: the host's IPv4 multicast memberships on the DVB interface
// hold filters as type 2 requests would, so that a program joins a group
// with IP_ADD_MEMBERSHIP on dvb0 and needs nothing of velk. The memberships
// are read from the kernel's table once a second (every kernel has it; the
// rtnetlink notices for IPv4 groups are recent): one that comes and goes
// between two looks is not seen.
#include "velk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

bool followgroups;
// By way of self: under velk.service's ProcSubset=pid, /proc/net is hidden
// and /proc/self/net is the same table.
char igmppath[64] = "/proc/self/net/igmp";
follow follows[NFOLLOW];
int nfollows;

// The table as the kernel writes it: a line per interface ("1\tdvb0      :
// ..."), then a line per group it is a member of there, the address as the
// hex of its network-order word ("\t\t\t\t030201EF     1 0:00000000\t\t0").
// Returns the groups on ifname, at most max; -1 when the table cannot be read.
int readgroups(const char *text, size_t len, const char *ifname, uint32_t *out, int max) {
    int n = 0;
    bool ours = false;
    size_t ifl = strlen(ifname);
    for (size_t pos = 0; pos < len;) {
        const char *line = text + pos;
        const void *nl = memchr(line, '\n', len - pos);
        size_t l = nl ? static_cast<size_t>(static_cast<const char *>(nl) - line) : len - pos;
        pos += l + 1;
        if (l == 0) continue;
        if (line[0] >= '0' && line[0] <= '9') { // an interface's line
            size_t i = 0;
            while (i < l && line[i] != '\t') i++;
            i++;
            ours = i + ifl < l && !memcmp(line + i, ifname, ifl) &&
                   (line[i + ifl] == ' ' || line[i + ifl] == ':');
            continue;
        }
        if (!ours || line[0] != '\t') continue;
        size_t i = 0;
        while (i < l && line[i] == '\t') i++;
        uint32_t v = 0;
        int digits = 0;
        for (; i < l && digits < 8; i++, digits++) {
            char c = line[i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
            if (d < 0) break;
            v = v << 4 | static_cast<uint32_t>(d);
        }
        if (digits != 8) continue;
        // The word as it lay in memory, network order: its bytes, low first.
        uint32_t group =
            (v & 0xFF) << 24 | ((v >> 8) & 0xFF) << 16 | ((v >> 16) & 0xFF) << 8 | v >> 24;
        if (group >> 8 == 0xE00000) continue; // 224.0.0.0/24: the link's own, never followed
        if (group >> 28 != 0xE) continue;
        if (group == bcastgroup) continue; // velk's own membership: its filter is configured
        bool dup = false;
        for (int k = 0; k < n && !dup; k++) dup = out[k] == group;
        if (!dup && n < max) out[n++] = group;
    }
    return n;
}

static ctlmsg request(uint32_t type, uint32_t group) {
    ctlmsg m{};
    m.type = type;
    m.addr = group;
    return m;
}

// A membership's share of its group's filter, taken as a type 2 request
// takes one; the slot remembers that a membership holds it.
static int take(int fd, follow &f, bool counted) {
    ctlmsg m = request(CMD_SETIPFILTER, f.group);
    int r = setfilter(fd, &m);
    if (r == FILTER_FULL) {
        if (counted) tablerefused(f.group); // said and counted once; retried when a slot frees
        f.state = FOLLOW_WAITING;
        return r;
    }
    if (r == -1) {
        f.state = FOLLOW_FAILED; // counted as any failed SETBFILTER; tried when it comes back
        return r;
    }
    int i = reqslot(addrkey(f.group));
    if (i >= 0 && dvbcfg[i].members < UINT8_MAX) dvbcfg[i].members++;
    f.state = FOLLOW_HELD;
    return 0;
}

static void give(int fd, const follow &f) {
    if (f.state != FOLLOW_HELD) return;
    int i = reqslot(addrkey(f.group));
    if (i < 0) return; // released already, by requests
    if (dvbcfg[i].members) dvbcfg[i].members--;
    ctlmsg m = request(CMD_RELFILTER, f.group);
    if (relfilter(fd, &m) == -1) logline(LOG_ERR, "relfilter: error");
}

// What a look finds, group by group as the table is read: which followed
// memberships are still there, the new ones, and how many more there are.
// The kernel lists the newest first, so the new ones kept are the last
// NFOLLOW seen: when there is not room for all, the earliest joined are
// followed, as they would have been had velk looked all along.
static bool present[NFOLLOW]; // follows[k] is in the table
static uint32_t fresh[NFOLLOW];
static uint32_t nfresh; // new memberships seen; the last NFOLLOW kept in fresh, a ring

static void found(const uint32_t *g, int n) {
    for (int j = 0; j < n; j++) {
        int k = 0;
        while (k < nfollows && follows[k].group != g[j]) k++;
        if (k < nfollows) {
            present[k] = true;
            continue;
        }
        uint32_t kept = nfresh < NFOLLOW ? nfresh : NFOLLOW, f = 0;
        while (f < kept && fresh[f] != g[j]) f++;
        if (f == kept) fresh[nfresh++ % NFOLLOW] = g[j];
    }
}

// The whole table, a buffer at a time: a host of some hundreds of interfaces
// has more than a buffer before dvb0, and a table cut short would end every
// membership past the cut. The last interface line read goes on to the next
// buffer with the line left unfinished, so that its groups stay its own.
// Each buffer's groups go to found(), all of them: the table is never cut
// at a number of groups either. -1 when it cannot be read to its end.
static int readtable(int f) {
    static char text[16384];
    constexpr int NGROUPS = sizeof text / 10; // a group's line is at least 10 bytes
    static uint32_t groups[NGROUPS];
    size_t len = 0;
    for (;;) {
        if (len == sizeof text) return -1; // no line is this long
        ssize_t r = read(f, text + len, sizeof text - len);
        if (r < 0) return -1;
        len += static_cast<size_t>(r);
        size_t upto = len;
        if (r > 0) {
            const void *nl = memrchr(text, '\n', len);
            if (!nl) return -1; // no line is this long
            upto = static_cast<size_t>(static_cast<const char *>(nl) - text) + 1;
        }
        found(groups, readgroups(text, upto, dvbif, groups, NGROUPS));
        if (r == 0) return 0;
        size_t ifline = upto, ifend = upto;
        for (size_t pos = 0; pos < upto;) {
            const char *end = static_cast<const char *>(memchr(text + pos, '\n', upto - pos));
            size_t next = static_cast<size_t>(end - text) + 1;
            if (text[pos] >= '0' && text[pos] <= '9') ifline = pos, ifend = next;
            pos = next;
        }
        size_t head = ifend - ifline, tail = len - upto;
        memmove(text, text + ifline, head);
        memmove(text + head, text + upto, tail);
        len = head + tail;
    }
}

uint32_t unfollowed;

// Memberships past the room, said as a full filter table is: when they
// first appear, and at most once a minute when there are more than were
// last said.
static void sayunfollowed() {
    static uint32_t said;
    static int64_t quiet; // until then, nothing more is said
    if (!unfollowed) {
        said = 0;
        return;
    }
    if (unfollowed <= said) return;
    int64_t now = monons();
    if (said && now < quiet) return;
    logline(LOG_ERR,
            "follow_groups: velk follows %d memberships on %s at most: %u more not followed",
            NFOLLOW, dvbif, unfollowed);
    said = unfollowed;
    quiet = now + 60 * NSEC;
}

void followpass(int fd) {
    static uint32_t seengen;
    int f = open(igmppath, O_RDONLY | O_CLOEXEC);
    if (f < 0) {
        static bool said;
        if (!said) logline(LOG_WARNING, "follow_groups: %s: %m", igmppath);
        said = true;
        return;
    }
    for (auto &p : present) p = false;
    nfresh = 0;
    int n = readtable(f);
    close(f);
    if (n < 0) return; // a table read in part says nothing of the groups past it
    // Ended memberships first: their slots may serve the others. A followed
    // membership stays followed while it lasts, however many come after it.
    for (int k = 0; k < nfollows;) {
        if (present[k]) {
            k++;
            continue;
        }
        give(fd, follows[k]);
        nfollows--;
        follows[k] = follows[nfollows];
        present[k] = present[nfollows];
    }
    bool changed = seengen != tablegen;
    for (int k = 0; k < nfollows; k++) {
        follow &m = follows[k];
        if (m.state == FOLLOW_WAITING && changed)
            take(fd, m, false);
        else if (m.state == FOLLOW_HELD && reqslot(addrkey(m.group)) < 0)
            take(fd, m, true); // requests released its filter: the membership holds on
    }
    // The new ones, the earliest first, while there is room.
    uint32_t kept = nfresh < NFOLLOW ? nfresh : NFOLLOW;
    unfollowed = nfresh - kept;
    for (uint32_t i = 1; i <= kept; i++) {
        uint32_t group = fresh[(nfresh - i) % NFOLLOW];
        if (nfollows == NFOLLOW) {
            unfollowed++;
            continue;
        }
        follows[nfollows] = {group, FOLLOW_NEW};
        take(fd, follows[nfollows++], true);
    }
    seengen = tablegen;
    sayunfollowed();
}

void followstop(int fd) {
    for (int k = 0; k < nfollows; k++) give(fd, follows[k]);
    nfollows = 0;
    unfollowed = 0;
    sayunfollowed();
}
