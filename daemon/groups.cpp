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

// The whole table, a buffer at a time: a host of some hundreds of interfaces
// has more than a buffer before dvb0, and a table cut short would end every
// membership past the cut. The last interface line read goes on to the next
// buffer with the line left unfinished, so that its groups stay its own.
// -1 when it cannot be read to its end.
static int readtable(int f, uint32_t *out, int max) {
    static char text[16384];
    size_t len = 0;
    int n = 0;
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
        n += readgroups(text, upto, dvbif, out + n, max - n);
        if (r == 0) return n;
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

void followpass(int fd) {
    static uint32_t now[NFOLLOW];
    static uint32_t seengen;
    int f = open(igmppath, O_RDONLY | O_CLOEXEC);
    if (f < 0) {
        static bool said;
        if (!said) logline(LOG_WARNING, "follow_groups: %s: %m", igmppath);
        said = true;
        return;
    }
    int n = readtable(f, now, NFOLLOW);
    close(f);
    if (n < 0) return; // a table read in part says nothing of the groups past it
    // Ended memberships first: their slots may serve the new ones.
    for (int k = 0; k < nfollows;) {
        bool still = false;
        for (int j = 0; j < n && !still; j++) still = now[j] == follows[k].group;
        if (still) {
            k++;
            continue;
        }
        give(fd, follows[k]);
        follows[k] = follows[--nfollows];
    }
    bool changed = seengen != tablegen;
    for (int j = 0; j < n; j++) {
        int k = 0;
        while (k < nfollows && follows[k].group != now[j]) k++;
        if (k == nfollows) {
            follows[nfollows++] = {now[j], FOLLOW_NEW};
            take(fd, follows[k], true);
        } else if (follows[k].state == FOLLOW_WAITING && changed) {
            take(fd, follows[k], false);
        } else if (follows[k].state == FOLLOW_HELD && reqslot(addrkey(now[j])) < 0) {
            take(fd, follows[k], true); // requests released its filter: the membership holds on
        }
    }
    seengen = tablegen;
}

void followstop(int fd) {
    for (int k = 0; k < nfollows; k++) give(fd, follows[k]);
    nfollows = 0;
}
