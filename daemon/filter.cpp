// SPDX-License-Identifier: ISC
// The filter table: which section filters run on the card, whom they serve,
// and how many requests share each one.
#include "velk.h"

#include <climits>
#include <cstring>
#include <syslog.h>

filterslot dvbcfg[NSLOTS];
uint32_t tablegen;
uint32_t cfgunstarted;
uint32_t cfgwaiting;
static filterslot cfgwait[NCFGSLOTS]; // filter_n of the file, while a request holds slot n

bool isgroup(uint32_t addr) {
    return addr > 0xE0000000u;
}

// Group addresses whose low 23 bits agree map to one hardware address, so
// they share one key and one filter.
uint32_t addrkey(uint32_t addr) {
    return isgroup(addr) ? addr & 0x7FFFFFu : addr;
}

static uint16_t macword(uint8_t b) {
    return static_cast<uint16_t>(b << 8 | MASK_ALL);
}

// Only slots that requests made are visible to requests: the configured ones
// (the host's own receive filter among them) belong to the exit path.
static int findreq(uint32_t key) {
    for (int i = 0; i < NSLOTS; i++)
        if (dvbcfg[i].inuse && dvbcfg[i].byreq && dvbcfg[i].key == key) return i;
    return -1;
}

// A filter only the host's memberships hold is theirs; one that a request
// shares with them is the request's.
const char *filterorigin(const filterslot &s) {
    return !s.byreq                             ? "configured"
           : s.members && s.refcnt <= s.members ? "membership"
                                                : "requested";
}

int reqslot(uint32_t key) {
    return findreq(key);
}

int setfilter(int fd, const ctlmsg *msg) {
    uint32_t key = addrkey(msg->addr);
    int i = findreq(key);
    if (i >= 0) {
        // A count that reached its top stays there: it no longer knows how
        // many users the filter has, so no release may stop it.
        if (dvbcfg[i].refcnt < REFMAX) {
            dvbcfg[i].refcnt++;
            tablegen++;
        }
        return -2;
    }
    for (i = 0; i < NSLOTS && dvbcfg[i].inuse; i++) {
    }
    if (i == NSLOTS) return FILTER_FULL;

    filterslot &s = dvbcfg[i];
    s = filterslot{};
    s.key = key;
    if (msg->type == CMD_SETIPFILTER) s.group = msg->addr;
    s.bf.filt[0] = TABLE_MPE;
    s.bf.len = FILTER_LEN;
    uint8_t mac[6];
    if (msg->type == CMD_SETIPFILTER) {
        // 01:00:5E and the key's low 23 bits (the whole low 24 for a
        // unicast key), as IPv4 multicast maps onto Ethernet.
        s.bf.pid = key & 0x1FFF;
        mac[0] = 0x01;
        mac[1] = 0x00;
        mac[2] = 0x5E;
        mac[3] = (key >> 16) & 0xFF;
        mac[4] = (key >> 8) & 0xFF;
        mac[5] = key & 0xFF;
    } else {
        s.bf.pid = msg->pid;
        memcpy(mac, msg->mac, sizeof mac);
    }
    for (int b = 0; b < 6; b++) s.bf.filt[MACWORD[b]] = macword(mac[b]);

    // While the card is away the filter is wanted, not running: it starts
    // at the card's return with the rest.
    if (cardaway) {
        s.refcnt = 1;
        s.inuse = 1;
        s.byreq = 1;
        s.bf.handle = UINT16_MAX;
        lossstat.held++;
        tablegen++;
        return i;
    }
    if (cardreq(fd, SETBFILTER, &s.bf) < 0) {
        logline(LOG_ERR, "ioctl SETBFILTER[%d]: %m", i);
        return -1;
    }
    s.refcnt = 1;
    s.inuse = 1;
    s.byreq = 1;
    s.running = 1;
    tablegen++;
    return s.bf.handle;
}

static int startcfg(int fd, int n, filterslot &s);

// A configured filter that waited for its slot starts as soon as the
// request's filter leaves it, not at the next reload. One the card refuses
// is unstarted, as at a reload: the next reload tries it again.
static void startwaiting(int fd, int i) {
    if (i >= NCFGSLOTS || !(cfgwaiting & (1u << i))) return;
    cfgwaiting &= ~(1u << i);
    dvbcfg[i] = cfgwait[i];
    if (startcfg(fd, i, dvbcfg[i]) < 0) {
        cfgunstarted |= 1u << i;
        return;
    }
    if (!cardaway) // else held, as the rest, for the card's return
        logline(LOG_NOTICE, "filter_%d started: the request's filter left its slot", i);
}

int relfilter(int fd, const ctlmsg *msg) {
    int i = findreq(addrkey(msg->addr));
    if (i < 0) return -2;
    filterslot &s = dvbcfg[i];
    if (s.refcnt == REFMAX) return -2;
    if (s.refcnt > 1) {
        s.refcnt--;
        tablegen++;
        return -2;
    }
    if (s.running && cardreq(fd, SHUTDOWN, &s.bf.handle) < 0) {
        logline(LOG_ERR, "ioctl SHUTDOWN[%d]: %m", i);
        return -1;
    }
    s = filterslot{};
    tablegen++;
    startwaiting(fd, i);
    return i;
}

int setcfgfilter(int fd) {
    for (int i = 0; i < NSLOTS; i++) {
        filterslot &s = dvbcfg[i];
        if (!s.inuse) continue;
        if (cardreq(fd, SETBFILTER, &s.bf) < 0)
            logline(LOG_ERR, "ioctl SETBFILTER[%d]: %m", i);
        else
            s.running = 1;
    }
    tablegen++;
    return 0;
}

// A slot whose filter never started has no handle worth sending.
int relcfgfilter(int fd) {
    for (int i = 0; i < NSLOTS; i++) {
        filterslot &s = dvbcfg[i];
        if (!s.inuse) continue;
        if (s.running && cardreq(fd, SHUTDOWN, &s.bf.handle) < 0)
            logline(LOG_ERR, "ioctl SHUTDOWN[%d]: %m", i);
        s.inuse = 0;
        s.running = 0;
    }
    tablegen++;
    return 0;
}

// The filter as the card takes it: its handle is the card's, not the file's.
bool samefilter(const filterslot &a, const filterslot &b) {
    if (a.inuse != b.inuse) return false;
    if (!a.inuse) return true;
    return a.bf.pid == b.bf.pid && a.bf.filt == b.bf.filt && a.bf.len == b.bf.len;
}

// A changed filter stops before the new one starts: the card may hold only
// one of them. A stop that fails leaves the old one as it stands.
// A filter that the card refused is not taken for one that runs: the slot is
// freed for requests, and the reload says so (RESLOT_UNSTARTED), so that the
// next one sees the file and the table differ and tries again. A configured
// filter that start-up could not start is tried again the same way.
static int startcfg(int fd, int n, filterslot &s) {
    if (cardaway) { // started at the card's return
        lossstat.held++;
        tablegen++;
        return 0;
    }
    if (cardreq(fd, SETBFILTER, &s.bf) < 0) {
        logline(LOG_ERR, "ioctl SETBFILTER[%d]: %m", n);
        s = filterslot{};
        tablegen++;
        return RESLOT_UNSTARTED;
    }
    s.running = 1;
    tablegen++;
    return 0;
}

int reslot(int fd, int n, const filterslot &old, const filterslot &now) {
    filterslot &s = dvbcfg[n];
    cfgwaiting &= ~(1u << n);
    if (s.inuse && s.byreq) { // the file's filter waits for the request's to go
        if (now.inuse) {
            cfgwait[n] = now;
            cfgwait[n].running = 0;
            cfgwaiting |= 1u << n;
        }
        return samefilter(old, now) ? RESLOT_SAME : RESLOT_HELD;
    }
    if (samefilter(old, now)) {
        if (!now.inuse || s.running || (cardaway && s.inuse)) return RESLOT_SAME;
        if (!s.inuse) s = now; // its wait ended without a start
        s.running = 0;
        return startcfg(fd, n, s) < 0 ? RESLOT_UNSTARTED : RESLOT_ADDED;
    }
    if (s.inuse) {
        if (s.running && cardreq(fd, SHUTDOWN, &s.bf.handle) < 0) {
            logline(LOG_ERR, "ioctl SHUTDOWN[%d]: %m", n);
            return RESLOT_FAILED;
        }
        s = filterslot{};
        tablegen++;
    }
    if (now.inuse) {
        s = now;
        s.running = 0;
        if (startcfg(fd, n, s) < 0) return RESLOT_UNSTARTED;
    }
    return !old.inuse ? RESLOT_ADDED : !now.inuse ? RESLOT_REMOVED : RESLOT_CHANGED;
}
