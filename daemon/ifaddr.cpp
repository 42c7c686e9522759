// SPDX-License-Identifier: ISC
// Network-interface helpers for the host's own receive path: the address of
// eth0, and the matching hardware address on dvb0.
#include "velk.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Six pairs of hex digits, each optionally followed by one colon. Bytes
// parsed before a bad character stay stored; later ones are not touched.
int resolve_ether(const char *text, uint8_t *out) {
    for (int n = 0; n < 6 && *text; n++) {
        int hi = hexval(text[0]);
        int lo = hi < 0 ? -1 : hexval(text[1]);
        if (lo < 0) {
            errno = EINVAL;
            return -1;
        }
        out[n] = static_cast<uint8_t>(hi << 4 | lo);
        text += 2;
        if (*text == ':') text++;
    }
    return 0;
}

static void ifname(ifreq &ifr, const char *name) {
    memset(&ifr, 0, sizeof ifr);
    size_t n = strnlen(name, IFNAMSIZ - 1); // the name stays NUL-terminated
    memcpy(ifr.ifr_name, name, n);
}

int ipget(uint8_t *dst, const char *name) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr;
    ifname(ifr, name);
    int r = ioctl(s, SIOCGIFADDR, &ifr);
    if (r >= 0) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(&ifr.ifr_addr);
        memcpy(dst, &sin->sin_addr, 4);
    }
    if (s >= 0) {
        int e = errno;
        close(s);
        errno = e;
    }
    return r < 0 ? -1 : 0;
}

char dvbif[16] = "dvb0";

// The DVB interface takes a new hardware address only while down; a failure after it
// went down brings back the flags it had, so the host is not left deaf.
int setmac(const uint8_t *ip) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr;
    const char *fail = nullptr;
    short before = 0;
    bool down = false;

    ifname(ifr, dvbif);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
        fail = "GetFlags";
        goto out;
    }
    before = ifr.ifr_flags;
    ifr.ifr_flags = static_cast<short>(before & ~IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
        fail = "SetFlags";
        goto out;
    }
    down = true;

    ifname(ifr, dvbif);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    ifr.ifr_hwaddr.sa_data[0] = 0x00;
    ifr.ifr_hwaddr.sa_data[1] = 0x02;
    memcpy(&ifr.ifr_hwaddr.sa_data[2], ip, 4);
    if (ioctl(s, SIOCSIFHWADDR, &ifr) < 0) {
        fail = "SetHWAddr";
        goto out;
    }

    ifname(ifr, dvbif);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
        fail = "GetFlags";
        goto out;
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) fail = "SetFlags";

out:
    if (fail) {
        int e = errno;
        logline(LOG_ERR, "%s: %m", fail);
        if (down) {
            ifname(ifr, dvbif);
            ifr.ifr_flags = before;
            ioctl(s, SIOCSIFFLAGS, &ifr);
        }
        errno = e;
    }
    if (s >= 0) close(s);
    return fail ? -1 : 0;
}
