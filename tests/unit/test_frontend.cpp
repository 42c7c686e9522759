// SPDX-License-Identifier: ISC
// Encodings of the front-end record and the number reader.
#include "velk.h"

#include <climits>
#include <gtest/gtest.h>

// Holds the setters, the lock and signal readings and the number reader to tables of edge cases.
// Both setters leave out the end points of their range, and a refused value must leave the record
// as it was.
TEST(Frequency, AcceptsOnlyTheBandAndEncodesHzAbove10600MHz) {
    struct {
        int32_t khz;
        bool ok;
        // Unsigned, since the offset in Hz outgrows int32_t inside the band: (12747484 - 10600000)
        // * 1000 = 2147484000.
        uint32_t stored;
    } cases[] = {
        {10600000, false, 0},
        {10600001, true, 1000},
        {12662750, true, 2062750000},
        {12747484, true, 2147484000u},
        {14499999, true, 3899999000u},
        {14500000, false, 0},
        {-1, false, 0},
        {INT32_MIN, false, 0},
    };
    for (auto c : cases) {
        frontend fe{};
        // A mark no case stores, so a setter that writes before it refuses shows up in either
        // field.
        fe.freq = fe.freq2 = 77;
        EXPECT_EQ(setfreq(fe, c.khz), c.ok) << c.khz;
        EXPECT_EQ(fe.freq, c.ok ? c.stored : 77u) << c.khz;
        EXPECT_EQ(fe.freq2, fe.freq) << c.khz;
    }
}

TEST(SymbolRate, AcceptsOnlyItsRange) {
    struct {
        int32_t rate;
        bool ok;
    } cases[] = {
        {1500000, false}, {1500001, true}, {45999999, true}, {46000000, false}, {-22000000, false}};
    for (auto c : cases) {
        frontend fe{};
        fe.symbolrate = 5;
        EXPECT_EQ(setsymbolrate(fe, c.rate), c.ok) << c.rate;
        EXPECT_EQ(fe.symbolrate, c.ok ? static_cast<uint32_t>(c.rate) : 5u) << c.rate;
    }
}

TEST(Lock, OnlySync127IsLocked) {
    // 255 has the same seven low bits as 127, so a test of bits instead of the whole value would
    // fail here.
    for (uint32_t s : {126u, 127u, 128u, 255u, 0u}) {
        frontend fe{};
        fe.sync = s;
        EXPECT_EQ(islocked(fe), s == 127) << s;
    }
}

TEST(Agc, DisplayValueUsesBits4To11Only) {
    // Each row fits 383 minus the eight bits: 0x07F0 gives 0x7F = 127, so 383 - 127 = 256.
    struct {
        uint16_t agc;
        unsigned shown;
    } cases[] = {{0x0000, 383}, {0x0800, 255}, {0x07F0, 256}, {0x0FF0, 128},
                 {0xFFF0, 128}, {0xF800, 255}, {0x080F, 255}};
    for (auto c : cases) EXPECT_EQ(agcdisplay(c.agc), c.shown) << std::hex << c.agc;
}

TEST(ReadNum, ReadsLikeAtoiAndClampsOverflow) {
    struct {
        const char *text;
        int32_t v;
    } cases[] = {
        {"42", 42},
        {"  -7x", -7},
        {"+3", 3},
        {"abc", 0},
        {"", 0},
        {"\t\r 5", 5},
        {"0\r", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
        {"99999999999999999999", INT32_MAX},
        {"- 5", 0},
    };
    for (auto c : cases) EXPECT_EQ(readnum(c.text), c.v) << '"' << c.text << '"';
}
