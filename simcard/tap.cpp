// SPDX-License-Identifier: ISC
// The TAP device: opening it, the frames written to it and those read back from it.
#include "tap.hpp"

#include "card.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace simcard {

int open_tap(const std::string &name) {
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "velk-simcard: /dev/net/tun: %s\n", std::strerror(errno));
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        std::fprintf(stderr, "velk-simcard: TAP %s: %s\n", name.c_str(), std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void drain_tap(int fd, Card &card) {
    // Frames the host sends towards the card go nowhere, like a receive-only link.
    char frame[65536];
    for (;;) {
        ssize_t n = read(fd, frame, sizeof frame);
        if (n < 0) break;
        card.tap_frame(static_cast<size_t>(n));
    }
}

bool write_frame(int fd, const std::uint8_t *frame, std::size_t size) {
    // A TAP write is one frame or nothing; EIO while the interface is down.
    return write(fd, frame, size) == static_cast<ssize_t>(size);
}

} // namespace simcard
