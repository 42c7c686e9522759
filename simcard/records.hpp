// SPDX-License-Identifier: ISC
// The receiver card's ioctl interface, as the card itself sees it.
//
// This is deliberately our own reading of the device and shares nothing with the daemon's
// headers: if either side gets a layout wrong, the system tests show the disagreement.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace simcard {

static_assert(std::endian::native == std::endian::little,
              "records are copied verbatim and the card is little-endian");

// Linux _IOC encoding: dir in bits 31-30, size in 29-16, type in 15-8, number in 7-0.
// "dir" is from the caller's point of view: write = caller writes to the device.
namespace ioc {
constexpr std::uint32_t none = 0;
constexpr std::uint32_t write = 1;
constexpr std::uint32_t read = 2;

constexpr std::uint32_t make(std::uint32_t dir, char type, std::uint32_t nr, std::uint32_t size) {
    return (dir << 30) | (size << 16) | (static_cast<std::uint32_t>(type) << 8) | nr;
}
constexpr std::uint32_t dir(std::uint32_t code) {
    return code >> 30;
}
constexpr std::uint32_t size(std::uint32_t code) {
    return (code >> 16) & 0x3FFF;
}
} // namespace ioc

struct Frontend {
    std::uint32_t word0;
    std::uint32_t power;
    std::uint32_t polarisation;
    std::uint32_t ttk;
    std::uint32_t diseqc;
    std::uint32_t freq; // (kHz - 10,600,000) * 1000
    std::uint32_t afc;
    std::uint32_t symbolrate;
    std::uint8_t opaque32[8];
    std::uint32_t word40;
    std::uint16_t half44;
    std::uint16_t half46;
    std::uint8_t opaque48[4];
    std::uint32_t word52;
    std::uint32_t fsync;
    std::uint32_t freq2;
    std::uint32_t sync; // 127 when locked
    std::uint32_t afcval;
    std::uint16_t agc;
    std::uint16_t nest;
    std::uint32_t vber;
    std::uint8_t opaque80[4];
};

static_assert(sizeof(Frontend) == 84);
static_assert(offsetof(Frontend, word0) == 0);
static_assert(offsetof(Frontend, power) == 4);
static_assert(offsetof(Frontend, polarisation) == 8);
static_assert(offsetof(Frontend, ttk) == 12);
static_assert(offsetof(Frontend, diseqc) == 16);
static_assert(offsetof(Frontend, freq) == 20);
static_assert(offsetof(Frontend, afc) == 24);
static_assert(offsetof(Frontend, symbolrate) == 28);
static_assert(offsetof(Frontend, opaque32) == 32);
static_assert(offsetof(Frontend, word40) == 40);
static_assert(offsetof(Frontend, half44) == 44);
static_assert(offsetof(Frontend, half46) == 46);
static_assert(offsetof(Frontend, opaque48) == 48);
static_assert(offsetof(Frontend, word52) == 52);
static_assert(offsetof(Frontend, fsync) == 56);
static_assert(offsetof(Frontend, freq2) == 60);
static_assert(offsetof(Frontend, sync) == 64);
static_assert(offsetof(Frontend, afcval) == 68);
static_assert(offsetof(Frontend, agc) == 72);
static_assert(offsetof(Frontend, nest) == 74);
static_assert(offsetof(Frontend, vber) == 76);
static_assert(offsetof(Frontend, opaque80) == 80);

constexpr int filter_words = 16;

struct Bfilter {
    std::uint16_t pid;
    std::uint16_t filt[filter_words]; // (value << 8) | mask per section byte
    std::uint16_t len;
    std::uint16_t handle; // filled in by the card
    std::uint8_t opaque38[6];
};

static_assert(sizeof(Bfilter) == 44);
static_assert(offsetof(Bfilter, pid) == 0);
static_assert(offsetof(Bfilter, filt) == 2);
static_assert(offsetof(Bfilter, len) == 34);
static_assert(offsetof(Bfilter, handle) == 36);
static_assert(offsetof(Bfilter, opaque38) == 38);

// Filter words that carry the destination hardware address, in address byte order.
constexpr int mac_words[6] = {9, 8, 7, 6, 2, 1};

constexpr std::uint32_t VGFRONTEND = ioc::make(ioc::read, 'v', 0xC0, sizeof(Frontend));
constexpr std::uint32_t VSFRONTEND = ioc::make(ioc::write, 'v', 0xC1, sizeof(Frontend));
constexpr std::uint32_t SETBFILTER = ioc::make(ioc::read | ioc::write, 'v', 0xC2, sizeof(Bfilter));
constexpr std::uint32_t SHUTDOWN = ioc::make(ioc::write, 'v', 0xC3, sizeof(std::uint16_t));

// The codes are part of the device's ABI; pin them so a slip in make() cannot move them.
static_assert(VGFRONTEND == 0x805476C0);
static_assert(VSFRONTEND == 0x405476C1);
static_assert(SETBFILTER == 0xC02C76C2);
static_assert(SHUTDOWN == 0x400276C3);

// Tuning limits of the front end.
constexpr std::uint32_t freq_min = 1000;
constexpr std::uint32_t freq_max = 3'899'999'000;
constexpr std::uint32_t symbolrate_min = 1'500'001;
constexpr std::uint32_t symbolrate_max = 45'999'999;
constexpr std::uint32_t sync_locked = 127;

} // namespace simcard
