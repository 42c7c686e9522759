// SPDX-License-Identifier: ISC
// Test helper, built with -m32: drives the card's ioctls from a 32-bit process, so the
// kernel hands them to the card as compat requests.
//
//   velk-simcard-ioctl32 DEVICE OP...
//     get            VGFRONTEND, prints the 84 bytes received
//     set:HEX        VSFRONTEND with the 84 bytes given
//     filter:HEX     SETBFILTER with the 44 bytes given, prints the 44 bytes received
//     shutdown:N     SHUTDOWN of handle N
//     raw:CODE       any other request code, with a zeroed 256-byte buffer
//
// One line per OP: "ok [HEX]" or "err ERRNO". The first line is "bits N".
// Self-contained on purpose: it is compiled on the fly where CMake could not build it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr unsigned long VGFRONTEND = 0x805476C0;
constexpr unsigned long VSFRONTEND = 0x405476C1;
constexpr unsigned long SETBFILTER = 0xC02C76C2;
constexpr unsigned long SHUTDOWN = 0x400276C3;

bool unhex(const char *s, unsigned char *out, std::size_t size) {
    if (std::strlen(s) != size * 2) return false;
    for (std::size_t i = 0; i < size; ++i) {
        unsigned v = 0;
        if (std::sscanf(s + 2 * i, "%2x", &v) != 1) return false;
        out[i] = static_cast<unsigned char>(v);
    }
    return true;
}

void print(int rc, const unsigned char *data, std::size_t size) {
    if (rc < 0) {
        std::printf("err %d\n", errno);
        return;
    }
    std::printf("ok%s", size ? " " : "");
    for (std::size_t i = 0; i < size; ++i) std::printf("%02x", data[i]);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEVICE OP...\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("bits %u\n", static_cast<unsigned>(sizeof(void *) * 8));
    for (int i = 2; i < argc; ++i) {
        std::string op = argv[i];
        std::string arg = op.find(':') == std::string::npos ? "" : op.substr(op.find(':') + 1);
        op = op.substr(0, op.find(':'));
        unsigned char buf[256] = {};
        if (op == "get") {
            print(ioctl(fd, VGFRONTEND, buf), buf, 84);
        } else if (op == "set" && unhex(arg.c_str(), buf, 84)) {
            print(ioctl(fd, VSFRONTEND, buf), buf, 0);
        } else if (op == "filter" && unhex(arg.c_str(), buf, 44)) {
            print(ioctl(fd, SETBFILTER, buf), buf, 44);
        } else if (op == "shutdown") {
            std::uint16_t h = static_cast<std::uint16_t>(std::strtoul(arg.c_str(), nullptr, 0));
            print(ioctl(fd, SHUTDOWN, &h), nullptr, 0);
        } else if (op == "raw") {
            print(ioctl(fd, std::strtoul(arg.c_str(), nullptr, 0), buf), nullptr, 0);
        } else {
            std::fprintf(stderr, "bad op %s\n", argv[i]);
            return 2;
        }
    }
    std::fflush(stdout);
    close(fd);
    return 0;
}
