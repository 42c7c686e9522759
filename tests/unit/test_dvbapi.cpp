// SPDX-License-Identifier: ISC
// The DVB backend's mappings, without a kernel: the card's tuning record to
// front-end properties and LNB control, the front end's readings to the
// record's status fields, the card's filter to the kernel's section filter,
// and datagram sections to Ethernet frames.
#include "dvbapi.h"
#include "fakedev.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using props = std::vector<std::pair<uint32_t, uint32_t>>;

// Flattens the first nprops entries to pairs of command and integer value, so a whole list can be
// compared in one go, order and length included.
props propsof(const dvbtune &t) {
    props v;
    for (int i = 0; i < t.nprops; i++) v.emplace_back(t.props[i].cmd, t.props[i].u.data);
    return v;
}

// Builds the record that tuneplan reads, with the frequency in kHz and a fixed rate of 27500000
// symbols. The tables below show how the arguments act: ttk 1 picks the high oscillator and
// switches the tone on, pol 1 gives 18 V and pol 0 gives 13 V.
frontend tuning(uint32_t khz, uint32_t ttk, uint32_t pol, uint32_t power = 1, uint32_t diseqc = 0) {
    frontend fe{};
    // An ASSERT needs a function that returns void, so a frequency setfreq refuses is reported
    // here while the helper goes on to return its record.
    EXPECT_TRUE(setfreq(fe, static_cast<int32_t>(khz)));
    fe.symbolrate = 27500000;
    fe.ttk = ttk;
    fe.polarisation = pol;
    fe.power = power;
    fe.diseqc = diseqc;
    return fe;
}

// Starts from the defaults, so a key not among the four arguments stays as if the file had left it
// out. Leaving out mod gives a DVB-S2 tuning without modulation, which the refusal table below
// relies on.
dvbtuning lnb(uint32_t delivery, uint32_t low, uint32_t high, uint32_t mod = TUNE_UNSET) {
    dvbtuning t = DVB_TUNING_DEFAULT;
    t.delivery = delivery;
    t.lnblow = low;
    t.lnbhigh = high;
    t.modulation = mod;
    return t;
}

const dvbtuning UNIVERSAL = DVB_TUNING_DEFAULT;
const dvbtuning UNIVERSAL_S2 = lnb(SYS_DVBS2, LNB_LOW_DEFAULT, LNB_HIGH_DEFAULT, PSK_8);
// Both oscillators are the same, so ttk changes the tone and not the intermediate frequency:
// 12000000 - 10750000 = 1250000 kHz either way.
const dvbtuning SINGLE = lnb(SYS_DVBS, 10750000, 10750000);

TEST(DvbTune, WholePropertyListsForDvbSAndDvbS2) {
    dvbtune t;
    // The property carries the frequency after the oscillator, in kHz: 12662750 - 10600000 =
    // 2062750 with ttk 1. No capabilities are passed here, and the plan then leaves FEC and
    // inversion to the front end.
    ASSERT_EQ(tuneplan(tuning(12662750, 1, 1), UNIVERSAL, &t), 0);
    // The order matters to the kernel: DTV_CLEAR resets the cached properties and so must come
    // first, and DTV_TUNE starts tuning with what has been set and so must come last. Comparing
    // the full list also catches an extra or a missing property.
    EXPECT_EQ(propsof(t), (props{{DTV_CLEAR, 0},
                                 {DTV_DELIVERY_SYSTEM, SYS_DVBS},
                                 {DTV_FREQUENCY, 2062750},
                                 {DTV_SYMBOL_RATE, 27500000},
                                 {DTV_INNER_FEC, FEC_AUTO},
                                 {DTV_INVERSION, INVERSION_AUTO},
                                 {DTV_MODULATION, QPSK},
                                 {DTV_ROLLOFF, ROLLOFF_35},
                                 {DTV_TUNE, 0}}));
    dvbtuning ms = UNIVERSAL_S2;
    ms.streamid = 7;
    // The same t is planned into again, so the comparison also shows that nothing of the DVB-S
    // list is left over. Here 11700000 - 9750000 = 1950000 kHz.
    ASSERT_EQ(tuneplan(tuning(11700000, 0, 0), ms, &t), 0);
    EXPECT_EQ(propsof(t), (props{{DTV_CLEAR, 0},
                                 {DTV_DELIVERY_SYSTEM, SYS_DVBS2},
                                 {DTV_FREQUENCY, 1950000},
                                 {DTV_SYMBOL_RATE, 27500000},
                                 {DTV_INNER_FEC, FEC_AUTO},
                                 {DTV_INVERSION, INVERSION_AUTO},
                                 {DTV_MODULATION, PSK_8},
                                 {DTV_ROLLOFF, ROLLOFF_AUTO},
                                 {DTV_PILOT, PILOT_AUTO},
                                 {DTV_STREAM_ID, 7},
                                 {DTV_TUNE, 0}}));
}

// A front end as FE_GET_INFO and DTV_ENUM_DELSYS describe it.
fecaps caps(uint32_t bits, bool s2 = true) {
    fecaps c{};
    // With known set, the plan holds the tuning against the fields below. A plain fecaps{} leaves
    // it false, and the cases that pass one expect refusals that need no front end's limits.
    c.known = true;
    c.dvbs = true;
    c.dvbs2 = s2;
    c.caps = bits;
    // Frequencies are in kHz after the oscillator and cover the whole L band, so a test of the
    // front end's own limit has to narrow them first. Symbol rates are in symbols per second.
    c.fmin = 950000;
    c.fmax = 2150000;
    c.smin = 1000000;
    c.smax = 45000000;
    // The refusal messages quote this name, which is why the expected texts below say 'test'.
    strcpy(c.name, "test");
    return c;
}
// The capabilities that the plan's choices turn on. Tests take single bits away from this set to
// see one choice change.
constexpr uint32_t FULL = FE_CAN_FEC_AUTO | FE_CAN_INVERSION_AUTO | FE_CAN_MULTISTREAM |
                          FE_CAN_QPSK | FE_CAN_2G_MODULATION;

// Gives the value of the first property with this command, or TUNE_UNSET when the list has none.
// The tests use that result to assert that a property was not sent at all.
uint32_t propof(const dvbtune &t, uint32_t cmd) {
    for (auto [c, v] : propsof(t))
        if (c == cmd) return v;
    return TUNE_UNSET;
}

// Baseband frames: asked for with the driver's stream ID whatever stream_id says (velk
// selects the stream, and the front end needs no multistream), or made by the driver
// unasked; on DVB-S there are none.
TEST(DvbPlan, BasebandFramesAreAskedForByTheStreamId) {
    dvbtune t;
    dvbtuning ms = UNIVERSAL_S2;
    ms.streamid = 7;
    ms.bbframes = BBFRAMES_ASKED;
    // The front end lacks FE_CAN_MULTISTREAM, which would refuse stream_id 3 in the table further
    // down. Asking for baseband frames must still pass, and the 7 must not appear in the property.
    ASSERT_EQ(tuneplan(tuning(11700000, 0, 0), ms, &t, caps(FULL & ~FE_CAN_MULTISTREAM)), 0);
    EXPECT_EQ(propof(t, DTV_STREAM_ID), 0x80000000u);
    ms.bbframes = BBFRAMES_DRIVER;
    ASSERT_EQ(tuneplan(tuning(11700000, 0, 0), ms, &t), 0);
    // Stream 7 is still set in ms, yet no stream property may be sent when the driver delivers
    // baseband frames unasked.
    EXPECT_EQ(propof(t, DTV_STREAM_ID), TUNE_UNSET);
    dvbtuning s1 = UNIVERSAL;
    s1.bbframes = BBFRAMES_ASKED;
    // UNIVERSAL is DVB-S, so the request is refused outright and the reason is left in t.why,
    // instead of being dropped without a word.
    EXPECT_EQ(tuneplan(tuning(11700000, 0, 0), s1, &t), -1);
    EXPECT_STREQ(t.why, "encapsulation gse: only DVB-S2 carries generic streams");
}

TEST(DvbTune, WhatTheFileLeavesOutFollowsTheFrontEnd) {
    struct {
        const char *what;
        dvbtuning t;
        fecaps c;
        // The expected property values. TUNE_UNSET stands for a property that must be missing from
        // the list, as the pilot is for DVB-S.
        uint32_t fec, rolloff, pilot, inversion;
    } cases[] = {
        {"DVB-S, auto FEC allowed", UNIVERSAL, caps(FULL), FEC_AUTO, ROLLOFF_35, TUNE_UNSET,
         INVERSION_AUTO},
        {"DVB-S2, everything auto", UNIVERSAL_S2, caps(FULL), FEC_AUTO, ROLLOFF_AUTO, PILOT_AUTO,
         INVERSION_AUTO},
        {"DVB-S2, nothing auto: the standard's defaults",
         [] {
             dvbtuning t = UNIVERSAL_S2;
             // The code rate has to be given here, because a front end without FE_CAN_FEC_AUTO and
             // a file without fec is a refusal. Rolloff, pilot and inversion stay unset and fall
             // to fixed values.
             t.fec = FEC_3_4;
             return t;
         }(),
         caps(FE_CAN_QPSK), FEC_3_4, ROLLOFF_35, PILOT_OFF, INVERSION_OFF},
        {"DVB-S2, the file's own values",
         [] {
             dvbtuning t = UNIVERSAL_S2;
             // The front end could find all of these by itself, but a value from the file goes
             // before auto. Inversion is not set in this case and still follows the capabilities.
             t.fec = FEC_9_10;
             t.rolloff = ROLLOFF_20;
             t.pilot = PILOT_ON;
             return t;
         }(),
         caps(FULL), FEC_9_10, ROLLOFF_20, PILOT_ON, INVERSION_AUTO},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        dvbtune t;
        ASSERT_EQ(tuneplan(tuning(11700000, 0, 0), c.t, &t, c.c), 0) << t.why;
        EXPECT_EQ(propof(t, DTV_INNER_FEC), c.fec);
        EXPECT_EQ(propof(t, DTV_ROLLOFF), c.rolloff);
        EXPECT_EQ(propof(t, DTV_PILOT), c.pilot);
        EXPECT_EQ(propof(t, DTV_INVERSION), c.inversion);
        // Even a front end that can select streams gets no stream property when the file names no
        // stream.
        EXPECT_EQ(propof(t, DTV_STREAM_ID), TUNE_UNSET);
    }
}

TEST(DvbTune, WhatTheFrontEndCannotTakeIsRefusedNamingTheKey) {
    // Takes the tuning by value and returns the changed copy, so the shared constants stay as they
    // are and calls can be nested to set two keys, as the rolloff case does.
    auto with = [](dvbtuning t, uint32_t dvbtuning::*f, uint32_t v) {
        t.*f = v;
        return t;
    };
    frontend ok = tuning(11700000, 0, 0);
    // 12750000 - 10600000 = 2150000 kHz is the last frequency inside the L band. The refusal in
    // that case therefore comes from the narrowed limit of 2000000 and not from the band check.
    frontend fast = ok, high = tuning(12750000, 1, 0);
    // One symbol per second above the 45000000 that caps() allows.
    fast.symbolrate = 45000001;
    fecaps narrow = caps(FULL);
    narrow.fmax = 2000000;
    struct {
        const char *what;
        frontend fe;
        dvbtuning t;
        fecaps c;
        const char *why; // the start of the message
    } cases[] = {
        {"no FEC auto, none given", ok, UNIVERSAL, caps(FE_CAN_QPSK),
         "fec: none given, and the front end 'test' cannot"},
        {"fec auto asked for", ok, with(UNIVERSAL, &dvbtuning::fec, FEC_AUTO), caps(FE_CAN_QPSK),
         "fec auto: the front end 'test' cannot find the code rate itself (no FE_CAN_FEC_AUTO"},
        {"rolloff auto asked for", ok,
         with(with(UNIVERSAL_S2, &dvbtuning::fec, FEC_2_3), &dvbtuning::rolloff, ROLLOFF_AUTO),
         caps(FE_CAN_QPSK), "rolloff auto:"},
        {"DVB-S2 on a DVB-S front end", ok, UNIVERSAL_S2, caps(FULL, false),
         "delivery DVB-S2: the front end 'test' does not list it (DTV_ENUM_DELSYS: DVB-S)"},
        {"a stream id without multistream", ok, with(UNIVERSAL_S2, &dvbtuning::streamid, 3),
         caps(FULL & ~FE_CAN_MULTISTREAM), "stream_id 3: the front end 'test' cannot select"},
        {"a stream id on DVB-S", ok, with(UNIVERSAL, &dvbtuning::streamid, 3), caps(FULL),
         "stream_id 3: only DVB-S2"},
        {"symbol rate above the front end's", fast, UNIVERSAL, caps(FULL),
         "symbolrate 45000001: outside the front end's 1000000 to 45000000"},
        {"frequency above the front end's", high, UNIVERSAL, narrow,
         "frequency 12750000 kHz: 2150000 kHz after the oscillator, outside the front end's"},
        {"the L band whatever the front end", tuning(12662750, 0, 0), UNIVERSAL, fecaps{},
         "frequency 12662750 kHz: 2912750 kHz after the low band's oscillator"},
        {"DVB-S2 without its modulation", ok, lnb(SYS_DVBS2, 9750000, 10600000), fecaps{},
         "modulation: DVB-S2 needs one"},
        {"8PSK on DVB-S", ok, with(UNIVERSAL, &dvbtuning::modulation, PSK_8), fecaps{},
         "modulation 8PSK: DVB-S is QPSK only"},
        {"a DVB-S2 code rate on DVB-S", ok, with(UNIVERSAL, &dvbtuning::fec, FEC_9_10), fecaps{},
         "fec 9/10: not a DVB-S code rate"},
        {"pilots on DVB-S", ok, with(UNIVERSAL, &dvbtuning::pilot, PILOT_ON), fecaps{},
         "pilot on: DVB-S has no pilots"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        dvbtune t;
        // Cleared for each case, so that EINVAL has to come from this call and cannot be left over
        // from the case before.
        errno = 0;
        EXPECT_EQ(tuneplan(c.fe, c.t, &t, c.c), -1);
        EXPECT_EQ(errno, EINVAL);
        // Compares just as many characters as the expected start has, which leaves the tail of a
        // message free to change. On a mismatch the full text is printed.
        EXPECT_EQ(std::string(t.why).substr(0, strlen(c.why)), c.why) << t.why;
    }
}

TEST(DvbTune, BandPolarisationPowerAndSwitchInput) {
    // The first two low band cases and the input B case sit on the edges of the L band, which
    // count as inside: 10700000 - 9750000 = 950000 and 12750000 - 10600000 = 2150000 kHz.
    struct {
        const char *what;
        frontend fe;
        dvbtuning lnb;
        uint32_t ifreq, lo;
        uint8_t voltage, tone;
        bool diseqc;
        // Built up from 0xF0: 1 for the high band or tone, 2 for horizontal and 4 for input B.
        // High band, vertical, input B is 0xF0 + 1 + 4 = 0xF5; high band, horizontal, input A is
        // 0xF0 + 1 + 2 = 0xF3.
        uint8_t committed; // the command's data byte
    } cases[] = {
        {"low band, vertical", tuning(11700000, 0, 0), UNIVERSAL, 1950000, 9750000, SEC_VOLTAGE_13,
         SEC_TONE_OFF, true, 0xF0},
        {"low band, horizontal", tuning(10700000, 0, 1), UNIVERSAL, 950000, 9750000, SEC_VOLTAGE_18,
         SEC_TONE_OFF, true, 0xF2},
        {"high band, horizontal", tuning(12662750, 1, 1), UNIVERSAL, 2062750, 10600000,
         SEC_VOLTAGE_18, SEC_TONE_ON, true, 0xF3},
        {"high band, vertical, input B", tuning(12750000, 1, 0, 1, 1), UNIVERSAL, 2150000, 10600000,
         SEC_VOLTAGE_13, SEC_TONE_ON, true, 0xF5},
        {"supply off: no tone, no DiSEqC", tuning(12662750, 1, 1, 0), UNIVERSAL, 2062750, 10600000,
         SEC_VOLTAGE_OFF, SEC_TONE_OFF, false, 0xF3},
        {"single oscillator, tone on", tuning(12000000, 1, 0), SINGLE, 1250000, 10750000,
         SEC_VOLTAGE_13, SEC_TONE_ON, true, 0xF1},
        {"single oscillator, tone off", tuning(12000000, 0, 0), SINGLE, 1250000, 10750000,
         SEC_VOLTAGE_13, SEC_TONE_OFF, true, 0xF0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        dvbtune t;
        ASSERT_EQ(tuneplan(c.fe, c.lnb, &t), 0);
        EXPECT_EQ(t.ifreq, c.ifreq);
        EXPECT_EQ(t.lo, c.lo);
        // Index 2 is the place after DTV_CLEAR and DTV_DELIVERY_SYSTEM. The check ties the ifreq
        // reported in the plan to the value that the front end is really given.
        EXPECT_EQ(propsof(t)[2], std::make_pair(uint32_t{DTV_FREQUENCY}, c.ifreq));
        EXPECT_EQ(t.voltage, c.voltage);
        EXPECT_EQ(t.tone, c.tone);
        // With the supply off this flag is false, yet the command's bytes are still filled in and
        // compared below. Code that sends the command must look at the flag and not at the
        // message.
        EXPECT_EQ(t.diseqc, c.diseqc);
        // The text is made from msg_len bytes, so a command of the wrong length fails as well as
        // one with wrong contents.
        EXPECT_EQ(fake::hex(t.cmd.msg, t.cmd.msg_len), "e0 10 38 " + fake::hex(&c.committed, 1));
        // The tone burst has to name the same input as the command: 0xF5 & 4 is set and gives
        // SEC_MINI_B, 0xF3 & 4 is zero and gives SEC_MINI_A.
        EXPECT_EQ(t.burst, c.committed & 4 ? SEC_MINI_B : SEC_MINI_A);
    }
}

TEST(DvbTune, IntermediateFrequencyOutsideTheLBandIsRefused) {
    struct {
        uint32_t khz, ttk;
    } cases[] = {
        {12662750, 0}, // the high band's frequency on the low oscillator: 2912.75 MHz
        {11000000, 1}, // 400 MHz
        {10699999, 0}, // just below 950 MHz
        {12750001, 1}, // just above 2150 MHz
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.khz);
        dvbtune t;
        errno = 0;
        // No capabilities are passed, and the L band's ends still hold. The last two cases are one
        // kHz beyond the edges that the band table above accepts, so both comparisons are pinned
        // to the kHz.
        EXPECT_EQ(tuneplan(tuning(c.khz, c.ttk, 1), UNIVERSAL, &t), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(DvbTune, AfcChangesNothing) {
    frontend a = tuning(12662750, 1, 1), b = a;
    // The two records differ in this one field, so any difference in the properties, the voltage
    // or the tone would come from it.
    b.afc = 1;
    dvbtune ta, tb;
    ASSERT_EQ(tuneplan(a, UNIVERSAL, &ta), 0);
    ASSERT_EQ(tuneplan(b, UNIVERSAL, &tb), 0);
    EXPECT_EQ(propsof(ta), propsof(tb));
    EXPECT_EQ(ta.voltage, tb.voltage);
    EXPECT_EQ(ta.tone, tb.tone);
}

// Makes one statistic the way the kernel gives it. Decibel values are signed thousandths, so
// -60000 is -60 dB, while relative levels and counters are unsigned.
dtv_stats stat(uint8_t scale, int64_t v) {
    dtv_stats s{};
    s.scale = scale;
    // svalue and uvalue share storage in a union, and the scale says which of them is meant, so
    // the value is stored through the member that fits its scale.
    if (scale == FE_SCALE_DECIBEL)
        s.svalue = v;
    else
        s.uvalue = static_cast<uint64_t>(v);
    return s;
}

festats readings(uint32_t status) {
    festats s{};
    s.status = status;
    // -1 says that the older reading is not there. Zero would not do, as it is a reading like any
    // other. The statistics start with scale 0, which is not available.
    s.sig3 = s.snr3 = -1;
    s.ber3 = -1;
    return s;
}

constexpr uint32_t ALLBITS =
    FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC | FE_HAS_LOCK;

TEST(DvbStatus, SyncIs127ExactlyWithLockAndGrowsWithTheStagesBefore) {
    // Each stage adds a bit to sync, giving 1, 3, 7 and 15, and lock alone lifts it to 127. The
    // case with nothing but FE_HAS_LOCK shows that the earlier stages are not needed for 127, and
    // that fsync follows FE_HAS_SYNC and not the lock.
    struct {
        uint32_t status, sync, fsync;
    } cases[] = {
        {0, 0, 0},
        {FE_HAS_SIGNAL, 1, 0},
        {FE_HAS_SIGNAL | FE_HAS_CARRIER, 3, 0},
        {FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI, 7, 0},
        {FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC, 15, 1},
        {ALLBITS, 127, 1},
        {FE_HAS_LOCK, 127, 0},
        {ALLBITS | FE_TIMEDOUT, 127, 1},
        {FE_TIMEDOUT, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.status);
        frontend fe{};
        bercount b{};
        fillstatus(fe, readings(c.status), &b, 0);
        EXPECT_EQ(fe.sync, c.sync);
        // islocked must agree with the status for every row, so 15, with all but the lock, does
        // not count as locked.
        EXPECT_EQ(islocked(fe), c.sync == 127);
        EXPECT_EQ(fe.fsync, c.fsync);
    }
}

TEST(DvbStatus, SignalAndCarrierToNoiseFromWhicheverScaleTheDriverGives) {
    struct {
        const char *what;
        dtv_stats strength, cnr;
        int32_t sig3, snr3;
        // The shown level runs from 128 to 383. A relative 0xFFFF gives 128 + 255 = 383 and larger
        // values stop there; -60 dB lands halfway at 255, while -130 dB and -5 dB are held at the
        // two ends.
        unsigned agcshown;
        // From a relative figure this is a percentage: 0x8000 of 0xFFFF is 50, and 0x4000 is 25.
        // From decibels it is whole dB, rounded: 10.4 gives 10, 15.5 gives 16, and a negative
        // ratio gives 0.
        uint16_t nest;
    } cases[] = {
        {"nothing at all", stat(0, 0), stat(0, 0), -1, -1, 128, 0},
        {"relative, full", stat(FE_SCALE_RELATIVE, 0xFFFF), stat(FE_SCALE_RELATIVE, 0x8000), -1, -1,
         383, 50},
        {"relative, past the top", stat(FE_SCALE_RELATIVE, 0x1FFFF), stat(FE_SCALE_RELATIVE, 0), -1,
         -1, 383, 0},
        {"decibels", stat(FE_SCALE_DECIBEL, -60000), stat(FE_SCALE_DECIBEL, 10400), -1, -1, 255,
         10},
        {"decibels, out of range", stat(FE_SCALE_DECIBEL, -130000), stat(FE_SCALE_DECIBEL, -2000),
         -1, -1, 128, 0},
        {"decibels, strong", stat(FE_SCALE_DECIBEL, -5000), stat(FE_SCALE_DECIBEL, 15500), -1, -1,
         383, 16},
        {"older readings only", stat(0, 0), stat(0, 0), 0xFFFF, 0x4000, 383, 25},
        {"statistics win over the older readings", stat(FE_SCALE_RELATIVE, 0),
         stat(FE_SCALE_DECIBEL, 7000), 0xFFFF, 0xFFFF, 128, 7},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        festats s = readings(ALLBITS);
        s.strength = c.strength;
        s.cnr = c.cnr;
        s.sig3 = c.sig3;
        s.snr3 = c.snr3;
        frontend fe{};
        bercount b{};
        fillstatus(fe, s, &b, 0);
        // Goes through agcdisplay, so the test holds the stored value and its conversion for
        // display together and not the raw field.
        EXPECT_EQ(agcdisplay(fe.agc), c.agcshown);
        EXPECT_EQ(fe.nest, c.nest);
        EXPECT_EQ(fe.afcval, 0u);
    }
}

TEST(DvbStatus, VberCountsTheBitsSinceTheLastRead) {
    festats s = readings(ALLBITS);
    // One counter state and one record serve all the reads: b remembers the counts of the read
    // before, and fe keeps the last figure for a read that brings no new bits.
    bercount b{};
    frontend fe{};
    // The rows depend on their order, as each one is measured against the row before. The unit is
    // errors in 10^7 bits: from 30/20000000 to 35/70000000 is 5 errors in 5 * 10^7 bits, so 1. A
    // total that falls means a restart, and 4 in 10^6 counts from zero as 40.
    struct {
        uint64_t err, all;
        uint32_t vber;
    } reads[] = {
        {10, 10000000, 10},             // the first read: everything counted so far
        {30, 20000000, 20},             // 20 errors in the next 10^7 bits
        {30, 20000000, 20},             // no bits counted since: the last figure stands
        {35, 70000000, 1},              // 5 in 5 * 10^7
        {4, 1000000, 40},               // the counters started again
        {5000004, 6000000, VBER_SCALE}, // every bit wrong at most
    };
    // A value counts as a counter by its scale, so both statistics need this one before the
    // figures in the table are taken up.
    s.errbits.scale = s.allbits.scale = FE_SCALE_COUNTER;
    for (auto &r : reads) {
        SCOPED_TRACE(r.err);
        s.errbits.uvalue = r.err;
        s.allbits.uvalue = r.all;
        fillstatus(fe, s, &b, 0);
        EXPECT_EQ(fe.vber, r.vber);
    }
    // Without counters the older reading, else nothing.
    festats old = readings(ALLBITS);
    old.ber3 = 42;
    fillstatus(fe, old, &b, 0);
    EXPECT_EQ(fe.vber, 42u);
    // With no reading of any kind the field goes to 0 and does not keep the 42 from the call
    // before.
    fillstatus(fe, readings(ALLBITS), &b, 0);
    EXPECT_EQ(fe.vber, 0u);
}

TEST(DvbStatus, TheFrequencyReadBackInTheCardsUnits) {
    festats s = readings(ALLBITS);
    s.ifreq = 2062751; // the front end found the carrier a kHz up
    frontend fe{};
    // A value the conversion below would not give, so the first check can tell an untouched field
    // from a written one.
    fe.freq = fe.freq2 = 7;
    bercount b{};
    fillstatus(fe, s, &b, 0); // not tuned by velk: no oscillator known
    EXPECT_EQ(fe.freq, 7u);
    fillstatus(fe, s, &b, LNB_HIGH_DEFAULT);
    // The record holds the distance from 10.6 GHz in Hz. The sky frequency is 2062751 + 10600000 =
    // 12662751 kHz, and taking 10600000 off again leaves 2062751 kHz.
    EXPECT_EQ(fe.freq, 2062751000u);
    EXPECT_EQ(fe.freq2, 2062751000u);
    s.ifreq = 1950000;
    fillstatus(fe, s, &b, LNB_LOW_DEFAULT); // 11.7 GHz
    // On the low oscillator the two steps no longer cancel: 1950000 + 9750000 = 11700000 kHz, less
    // 10600000 is 1100000 kHz, so 1100000000 Hz.
    EXPECT_EQ(fe.freq, 1100000000u);
    s.ifreq = 800000; // 10.55 GHz: the record cannot say it, and keeps what it had
    fillstatus(fe, s, &b, LNB_LOW_DEFAULT);
    // 800000 + 9750000 = 10550000 kHz lies below 10600000, and the unsigned field has no room for
    // a negative distance.
    EXPECT_EQ(fe.freq, 1100000000u);
}

// The DVBv5 statistics in units, as the status file and the metrics give them.
TEST(DvbSignal, EachFigureInItsScaleOrNotAvailable) {
    // Sets the two levels separately and gives all six counters one common scale, so a case can
    // switch the counters off together. 30 errors in 3000000 bits is the 1.00e-05 expected as
    // pre_ber.
    auto with = [](uint8_t sscale, int64_t sv, uint8_t cscale, int64_t cv, uint8_t bits) {
        festats s = readings(ALLBITS);
        s.strength = stat(sscale, sv);
        s.cnr = stat(cscale, cv);
        s.preerr = stat(bits, 30);
        s.pretotal = stat(bits, 3000000);
        s.posterr = stat(bits, 0);
        s.posttotal = stat(bits, 1000000);
        s.blkerr = stat(bits, 4);
        s.blktotal = stat(bits, 100);
        return s;
    };
    struct {
        const char *what;
        festats s;
        // The whole status line. The value -500 checks that -0.500 keeps its sign although its
        // whole part is zero, and 0x10000 checks that a relative figure stops at 65535.
        const char *line;
        // The metric names in the order signalseries gives them. A figure that is not available
        // has no entry here, where the status line says n/a.
        std::vector<std::string> series;
    } cases[] = {
        {"nothing given",
         with(FE_SCALE_NOT_AVAILABLE, 0, FE_SCALE_NOT_AVAILABLE, 0, 0),
         "signal strength_dbm=n/a strength_relative=n/a cnr_db=n/a cnr_relative=n/a pre_ber=n/a "
         "post_ber=n/a uncorrected_blocks=n/a unlocked_tunings=0\n",
         {}},
        {"decibels, a fraction below zero",
         with(FE_SCALE_DECIBEL, -500, FE_SCALE_DECIBEL, 15250, FE_SCALE_COUNTER),
         "signal strength_dbm=-0.500 strength_relative=n/a cnr_db=15.250 cnr_relative=n/a "
         "pre_ber=1.00e-05 post_ber=0.00e+00 uncorrected_blocks=4 unlocked_tunings=0\n",
         {"velk_signal_strength_dbm", "velk_carrier_to_noise_decibels",
          "velk_pre_fec_bit_errors_total", "velk_pre_fec_bits_total",
          "velk_post_fec_bit_errors_total", "velk_post_fec_bits_total",
          "velk_uncorrected_blocks_total", "velk_blocks_total"}},
        {"relative figures; counters in a level's scale are none",
         with(FE_SCALE_RELATIVE, 0xC000, FE_SCALE_RELATIVE, 0x10000, FE_SCALE_RELATIVE),
         "signal strength_dbm=n/a strength_relative=49152 cnr_db=n/a cnr_relative=65535 "
         "pre_ber=n/a post_ber=n/a uncorrected_blocks=n/a unlocked_tunings=0\n",
         {"velk_signal_strength_ratio", "velk_carrier_to_noise_ratio"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        dvbsignal g{};
        // An empty previous signal makes this a first read, so the ratios are taken over
        // everything counted so far.
        fillsignal(&g, c.s, dvbsignal{});
        char buf[320];
        EXPECT_EQ(std::string(buf, fmtsignal(g, buf, sizeof buf)), c.line);
        dvbseries sv[NSERIES];
        int n = signalseries(g, sv);
        std::vector<std::string> names;
        // A series carries a row number into seriestab and not its own name, so looking the names
        // up also checks that the rows point to the right entries.
        for (int i = 0; i < n; i++) names.emplace_back(seriestab[sv[i].row].name);
        EXPECT_EQ(names, c.series);
    }
    // Not read since velk tuned: nothing to say yet.
    char buf[320];
    dvbsignal none{};
    // An empty dvbsignal must read as n/a and not as a level of 0 dBm. The first 30 characters are
    // enough to show that.
    EXPECT_EQ(std::string(buf, fmtsignal(none, buf, sizeof buf)).substr(0, 30),
              "signal strength_dbm=n/a streng");
    dvbseries sv[NSERIES];
    EXPECT_EQ(signalseries(none, sv), 0);
}

TEST(DvbSignal, TheBitErrorRatioSinceThePreviousRead) {
    // Makes one read and returns its result, which the caller hands back as prev for the next one.
    // The ratio is taken over the difference of the two, while posterr and posttotal keep the
    // driver's raw counts.
    auto read = [](const dvbsignal &prev, uint64_t err, uint64_t all) {
        festats s = readings(ALLBITS);
        s.posterr = stat(FE_SCALE_COUNTER, static_cast<int64_t>(err));
        s.posttotal = stat(FE_SCALE_COUNTER, static_cast<int64_t>(all));
        dvbsignal g;
        fillsignal(&g, s, prev);
        return g;
    };
    dvbsignal g = read(dvbsignal{}, 10, 1000000); // the first: the counts so far
    EXPECT_DOUBLE_EQ(g.postber, 1e-5);
    g = read(g, 30, 3000000); // 20 errors in 2000000 bits since
    EXPECT_DOUBLE_EQ(g.postber, 1e-5);
    g = read(g, 30, 3000000); // nothing new counted: the figure stands
    EXPECT_DOUBLE_EQ(g.postber, 1e-5);
    g = read(g, 2, 100); // the driver started again
    // The total fell from 3000000 to 100, so a difference would make no sense and the counts are
    // taken from zero: 2 / 100 = 0.02.
    EXPECT_DOUBLE_EQ(g.postber, 0.02);
    EXPECT_EQ(g.posterr, 2u);
    EXPECT_EQ(g.posttotal, 100u);
}

// What the kernel's demux compares: table_id, then the section from byte 3.
bool demuxpasses(const dmx_sct_filter_params &p, const std::vector<uint8_t> &sec) {
    // Filter byte 0 stands for section byte 0 and filter byte i for section byte i + 2, since the
    // two length bytes cannot be filtered on. The last one reads section byte 17, so the section
    // must have at least 18 bytes.
    for (size_t i = 0; i < DMX_FILTER_SIZE; i++) {
        uint8_t b = i == 0 ? sec[0] : sec[i + 2];
        // A byte fails where it differs from the filter in a bit that the mask selects. Bits set
        // in mode ask for a difference instead of a match and are left out here; the filters under
        // test have mode all zero.
        if ((b ^ p.filter.filter[i]) & p.filter.mask[i] & ~p.filter.mode[i]) return false;
    }
    return true;
}

// A datagram section: the header's address bytes as the uplink lays them,
// body, and four bytes where the CRC goes (the kernel checks it, not velk).
std::vector<uint8_t> section(std::array<uint8_t, 6> mac, std::vector<uint8_t> body,
                             bool llc = false, uint8_t number = 0, uint8_t last = 0) {
    std::vector<uint8_t> s(12 + body.size() + 4);
    std::copy(body.begin(), body.end(), s.begin() + 12);
    // section_length counts from behind its own field, so it is 3 less than the whole. A body of
    // 40 bytes makes a section of 12 + 40 + 4 = 56 bytes with a section_length of 53.
    size_t len = s.size() - 3;
    s[0] = 0x3E;
    s[1] = static_cast<uint8_t>(0xB0 | len >> 8);
    s[2] = static_cast<uint8_t>(len);
    // The address is split and runs backwards: the sixth and fifth bytes stand here, the fourth to
    // the first in bytes 8 to 11. For 01:00:5e:01:02:03 that is 03 02 here and 01 5e 00 01 there.
    s[3] = mac[5];
    s[4] = mac[4];
    // 0x02 is the flag for an LLC/SNAP header in front of the datagram. The scrambling bits, 0x10
    // for the payload and 0x04 for the address, stay clear here and are set by the tests of broken
    // sections.
    s[5] = static_cast<uint8_t>(0xC1 | (llc ? 0x02 : 0));
    s[6] = number;
    s[7] = last;
    s[8] = mac[3];
    s[9] = mac[2];
    s[10] = mac[1];
    s[11] = mac[0];
    return s;
}

struct DvbFilter : ::testing::Test {
    void SetUp() override { fake::reset(); }
};

TEST_F(DvbFilter, GroupAndAddressFiltersAsTheKernelTakesThem) {
    ctlmsg g{};
    g.type = CMD_SETIPFILTER;
    // No PID is given with the group, and the filter must come out with 0x0203, the group's last
    // two bytes. Its address becomes 01:00:5e:01:02:03.
    g.addr = 0xEF010203; // 239.1.2.3
    ASSERT_GE(setfilter(3, &g), 0);
    ctlmsg a{};
    a.type = CMD_SETFILTER;
    a.addr = 0x0A000005;
    a.pid = 256;
    const uint8_t mac[6] = {0x00, 0x02, 0x0a, 0x00, 0x00, 0x05};
    memcpy(a.mac, mac, 6);
    ASSERT_GE(setfilter(3, &a), 0);

    dmx_sct_filter_params p;
    sctparams(dvbcfg[0].bf, &p);
    EXPECT_EQ(p.pid, 0x0203);
    EXPECT_EQ(fake::hex(p.filter.filter, 16), "3e 03 02 00 00 00 01 5e 00 01 00 00 00 00 00 00");
    // Masked in are the table ID and the six address bytes. The three zeros between them lie over
    // the flags and the two section numbers, which must stay free so that all sections of a split
    // datagram pass.
    EXPECT_EQ(fake::hex(p.filter.mask, 16), "ff ff ff 00 00 00 ff ff ff ff 00 00 00 00 00 00");
    EXPECT_EQ(fake::hex(p.filter.mode, 16), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // The kernel drops sections with a bad CRC, and the filter runs as soon as it is set, without
    // a separate start. A timeout of zero means no limit on the wait.
    EXPECT_EQ(p.flags, uint32_t{DMX_CHECK_CRC | DMX_IMMEDIATE_START});
    EXPECT_EQ(p.timeout, 0u);
    std::vector<uint8_t> body(28, 0x45);
    EXPECT_TRUE(demuxpasses(p, section({0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}, body)));
    EXPECT_FALSE(demuxpasses(p, section({0x01, 0x00, 0x5e, 0x01, 0x02, 0x04}, body)));
    EXPECT_FALSE(demuxpasses(p, section({0x01, 0x00, 0x5e, 0x02, 0x02, 0x03}, body)));

    // p still holds the group's filter, so a byte that sctparams did not write would show up in
    // the comparison below.
    sctparams(dvbcfg[1].bf, &p);
    EXPECT_EQ(p.pid, 256);
    EXPECT_EQ(fake::hex(p.filter.filter, 16), "3e 05 00 00 00 00 00 0a 02 00 00 00 00 00 00 00");
    EXPECT_TRUE(demuxpasses(p, section({0x00, 0x02, 0x0a, 0x00, 0x00, 0x05}, body)));
    EXPECT_FALSE(demuxpasses(p, section({0x00, 0x02, 0x0a, 0x00, 0x00, 0x06}, body)));
    auto other = section({0x00, 0x02, 0x0a, 0x00, 0x00, 0x05}, body);
    // Address and body still match, so the table ID alone has to keep this section out.
    other[0] = 0x3F;
    EXPECT_FALSE(demuxpasses(p, other));
}

TEST_F(DvbFilter, AMaskedAddressComparesOnlyItsBytes) {
    // filter_N PID 00:02:0a:00:00:05 with mask 17: the first and the sixth byte.
    bfilter bf{};
    bf.pid = 300;
    bf.filt[0] = TABLE_MPE;
    // The high byte of a word is the value and the low byte its mask: 0x00FF asks for 0x00, 0x05FF
    // asks for 0x05, and 0x0A00 asks for nothing. The last one must also come out as 0 in the
    // filter, not as 0a.
    bf.filt[MACWORD[0]] = 0x00FF;
    bf.filt[MACWORD[5]] = 0x05FF;
    bf.filt[MACWORD[2]] = 0x0A00; // a value under a zero mask counts for nothing
    dmx_sct_filter_params p;
    sctparams(bf, &p);
    EXPECT_EQ(fake::hex(p.filter.filter, 16), "3e 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(fake::hex(p.filter.mask, 16), "ff ff 00 00 00 00 00 00 00 ff 00 00 00 00 00 00");
    std::vector<uint8_t> body(28, 0x45);
    // The four bytes in the middle differ from the configured address and must not matter.
    EXPECT_TRUE(demuxpasses(p, section({0x00, 0x77, 0x66, 0x55, 0x44, 0x05}, body)));
    EXPECT_FALSE(demuxpasses(p, section({0x01, 0x77, 0x66, 0x55, 0x44, 0x05}, body)));
}

// An IPv4 datagram of n bytes in all (header and payload), its bytes counting up.
std::vector<uint8_t> ipv4(size_t n) {
    std::vector<uint8_t> d(n);
    // The counting pattern gives neighbouring bytes different values, so a payload that is shifted
    // or joined in the wrong place does not compare equal.
    for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(i);
    d[0] = 0x45;
    // The total length goes in high byte first: 300 becomes 0x01 0x2C. The section code takes the
    // end of the datagram from here.
    d[2] = static_cast<uint8_t>(n >> 8);
    d[3] = static_cast<uint8_t>(n);
    return d;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::array<uint8_t, 6> GROUP = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
// Eight bytes: the LLC part AA AA 03, three zero bytes and the EtherType 0x0800. The tests take
// these eight off the space for the datagram.
const std::vector<uint8_t> SNAP_IPV4 = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};

// The sections go into one buffer, as the reads put them: what an earlier
// one left there stays.
struct Sections : ::testing::Test {
    // Carries a datagram that is still being put together from one feed to the next, so the order
    // of the feeds within a test matters.
    reasm r{};
    std::vector<uint8_t> buf = std::vector<uint8_t>(FRAME_MAX);
    size_t at = 0, flen = 0;
    // Puts the section at SECTION_AT and hands over the start of the whole buffer. The size passed
    // is the number of bytes read, which may differ from what the section's own length field
    // claims.
    int feed(const std::vector<uint8_t> &s) {
        EXPECT_LE(s.size(), SECTION_MAX);
        std::copy(s.begin(), s.end(), buf.begin() + SECTION_AT);
        return sectionframe(buf.data(), s.size(), &r, &at, &flen);
    }
    // Copies the frame out of the buffer. at and flen describe the last frame made, so this has
    // meaning just after a feed that returned SECT_FRAME.
    std::vector<uint8_t> got() const {
        auto from = buf.begin() + static_cast<long>(at);
        return {from, from + static_cast<long>(flen)};
    }
};

// The expected frame: destination, FRAME_SOURCE and type make 14 bytes, then the payload without
// padding or checksum.
std::vector<uint8_t> ether(std::array<uint8_t, 6> dst, uint16_t type,
                           const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> f(dst.begin(), dst.end());
    f.insert(f.end(), FRAME_SOURCE.begin(), FRAME_SOURCE.end());
    f.push_back(static_cast<uint8_t>(type >> 8));
    f.push_back(static_cast<uint8_t>(type));
    return cat(f, payload);
}

TEST_F(Sections, OneSectionDatagramsBecomeFrames) {
    auto d = ipv4(60);
    // Stuffing after the datagram stays out of the frame.
    ASSERT_EQ(feed(section(GROUP, cat(d, {0xFF, 0xFF, 0xFF}))), SECT_FRAME);
    // 14 bytes of Ethernet header and 60 of datagram make 74. The three bytes of stuffing are cut
    // off by the IPv4 total length and not by the length of the section.
    EXPECT_EQ(fake::hex(got().data(), flen), fake::hex(ether(GROUP, 0x0800, d).data(), 74));

    ASSERT_EQ(feed(section(GROUP, cat(SNAP_IPV4, d), true)), SECT_FRAME);
    EXPECT_EQ(got(), ether(GROUP, 0x0800, d));

    std::vector<uint8_t> v6(48, 0);
    v6[0] = 0x60;
    // IPv6 gives the length without its 40-byte header, so 8 here makes the 48 bytes of v6.
    v6[5] = 8; // payload length
    const std::vector<uint8_t> snap6 = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x86, 0xDD};
    ASSERT_EQ(feed(section(GROUP, cat(snap6, v6), true)), SECT_FRAME);
    EXPECT_EQ(got(), ether(GROUP, 0x86DD, v6));
    // Without LLC/SNAP no type is sent along, so it has to come from the version in the datagram's
    // first byte: 6 gives 0x86DD.
    ASSERT_EQ(feed(section(GROUP, v6)), SECT_FRAME);
    EXPECT_EQ(got(), ether(GROUP, 0x86DD, v6));
}

TEST_F(Sections, BrokenSectionsAreDroppedWithTheirReason) {
    auto d = ipv4(40);
    auto good = section(GROUP, d);
    // Changes one byte in a copy of the good section. The body starts at 12, so 14 and 15 are the
    // IPv4 length: 0x01 at 14 makes it 0x0128 = 296 where 40 bytes follow, and 19 at 15 is one
    // less than the smallest header.
    auto with = [&](size_t at, uint8_t v) {
        auto s = good;
        s[at] = v;
        return s;
    };
    auto longer = good;
    // The section claims 3 + 53 = 56 bytes. One byte more or one byte less than that must both be
    // refused.
    longer.push_back(0);
    auto shorter = good;
    shorter.pop_back();
    struct {
        const char *what;
        std::vector<uint8_t> sec;
        int result;
    } cases[] = {
        {"another table", with(0, 0x3F), SECT_OTHER},
        {"no syntax indicator", with(1, 0x30), SECT_MALFORMED},
        {"section_length says less than was read", longer, SECT_MALFORMED},
        {"section_length says more than was read", shorter, SECT_MALFORMED},
        {"too short for a datagram section",
         {0x3E, 0xB0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         SECT_SHORT},
        {"shorter than a header", {0x3E, 0xB0}, SECT_SHORT},
        {"payload scrambled", with(5, 0xC1 | 0x10), SECT_SCRAMBLED},
        {"address scrambled", with(5, 0xC1 | 0x04), SECT_SCRAMBLED},
        {"LLC flag without the LLC/SNAP header", with(5, 0xC3), SECT_MALFORMED},
        {"neither IPv4 nor IPv6", with(12, 0x55), SECT_MALFORMED},
        {"IPv4 length past the section", with(14, 0x01), SECT_MALFORMED},
        {"IPv4 length below its header", with(15, 19), SECT_MALFORMED},
        {"section number past the last", with(6, 1), SECT_LOST},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(feed(c.sec), c.result);
    }
    // After all the drops a whole section must still make a frame, so no refusal may leave
    // something behind in r that blocks the next datagram.
    EXPECT_EQ(feed(good), SECT_FRAME);
}

TEST_F(Sections, NothingOfAnEarlierSectionReachesALaterFrame) {
    // The largest section (section_length 4093) fills the buffer; what
    // follows it, shorter, lies over its start only.
    constexpr size_t BODY = SECTION_MAX - 16;
    auto big = ipv4(BODY);
    ASSERT_EQ(feed(section(GROUP, big)), SECT_FRAME);
    EXPECT_EQ(got(), ether(GROUP, 0x0800, big));
    auto small = ipv4(40);
    auto claims = section(GROUP, small);
    claims[1] = 0xBF; // section_length 4093, read 56 bytes
    claims[2] = 0xFD;
    auto reaches = section(GROUP, small);
    // The datagram now claims BODY bytes while its section brings 40. The bytes it reaches for do
    // exist in the buffer, left there by the big section, so the check must go by the section's
    // end and not by the buffer's.
    reaches[12 + 2] = static_cast<uint8_t>(BODY >> 8); // its IPv4 length into the old bytes
    reaches[12 + 3] = static_cast<uint8_t>(BODY);
    struct {
        const char *what;
        std::vector<uint8_t> sec;
        int result;
    } cases[] = {
        {"two bytes", {0x3E, 0xB0}, SECT_SHORT},
        {"a header cut short", {0x3E, 0xB0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SECT_SHORT},
        {"a length past what was read", claims, SECT_MALFORMED},
        {"a datagram's length past the section", reaches, SECT_MALFORMED},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Fills the buffer again before each case, as the case before ended with a small section,
        // and puts old bytes behind the one to be tested.
        ASSERT_EQ(feed(section(GROUP, big)), SECT_FRAME);
        // Set to zero so that the check after the feed shows that a refused section reports no
        // frame length.
        flen = 0;
        EXPECT_EQ(feed(c.sec), c.result);
        EXPECT_EQ(flen, 0u);
        ASSERT_EQ(feed(section(GROUP, small)), SECT_FRAME);
        EXPECT_EQ(got(), ether(GROUP, 0x0800, small));
    }
    // With LLC/SNAP the frame starts further in; after it, a plain one starts at 0 again.
    auto bigsnap = cat(SNAP_IPV4, ipv4(BODY - 8));
    // The datagram is eight bytes smaller to make room for the LLC/SNAP header, so the section
    // keeps its largest size.
    ASSERT_EQ(feed(section(GROUP, bigsnap, true)), SECT_FRAME);
    EXPECT_EQ(got(), ether(GROUP, 0x0800, ipv4(BODY - 8)));
    ASSERT_EQ(feed(section(GROUP, cat(SNAP_IPV4, small), true)), SECT_FRAME);
    EXPECT_EQ(got(), ether(GROUP, 0x0800, small));
    ASSERT_EQ(feed(section(GROUP, small)), SECT_FRAME);
    EXPECT_EQ(got(), ether(GROUP, 0x0800, small));
}

TEST_F(Sections, ADatagramInSeveralSectionsIsOneFrame) {
    auto d = ipv4(300);
    // Cuts bytes from up to, but not including, to out of the datagram. The three parts below are
    // 92, 100 and 108 bytes, which add up to 300.
    auto part = [&](size_t from, size_t to) {
        return std::vector<uint8_t>(d.begin() + static_cast<long>(from),
                                    d.begin() + static_cast<long>(to));
    };
    auto s0 = section(GROUP, cat(SNAP_IPV4, part(0, 92)), true, 0, 2);
    // The LLC/SNAP header stands in section 0 alone. The later sections set the flag as well but
    // go on with the datagram at once, so their first bytes must not be read as a header.
    auto s1 = section(GROUP, part(92, 192), true, 1, 2);
    // Two bytes of stuffing in the last section, which the datagram's own length has to cut off
    // after the parts are joined.
    auto s2 = section(GROUP, cat(part(192, 300), {0xFF, 0xFF}), true, 2, 2);
    EXPECT_EQ(feed(s0), SECT_KEPT);
    EXPECT_EQ(feed(s1), SECT_KEPT);
    ASSERT_EQ(feed(s2), SECT_FRAME);
    EXPECT_EQ(got(), ether(GROUP, 0x0800, d));

    // A lost middle section loses the datagram, and only that one.
    EXPECT_EQ(feed(s0), SECT_KEPT);
    // Section 2 comes where 1 is due, which ends the datagram. Section 1 then finds nothing under
    // way and is lost too.
    EXPECT_EQ(feed(s2), SECT_LOST);
    EXPECT_EQ(feed(s1), SECT_LOST);
    // Another address's section in the middle is no part of it.
    auto stranger = section({0x01, 0x00, 0x5e, 0x01, 0x02, 0x04}, part(92, 192), true, 1, 2);
    EXPECT_EQ(feed(s0), SECT_KEPT);
    // The section number is the one expected, so the address alone tells that it belongs
    // elsewhere. The datagram under way is given up with it, which is why section 2 is lost as
    // well.
    EXPECT_EQ(feed(stranger), SECT_LOST);
    EXPECT_EQ(feed(s2), SECT_LOST);
    // A new start drops the one under way.
    EXPECT_EQ(feed(s0), SECT_KEPT);
    EXPECT_EQ(feed(s0), SECT_KEPT);
    EXPECT_EQ(feed(s1), SECT_KEPT);
    EXPECT_EQ(feed(s2), SECT_FRAME);
    EXPECT_EQ(got(), ether(GROUP, 0x0800, d));
}

} // namespace

// The adapter's keys, as the configuration reader takes them.
struct DvbKeys : ::testing::Test {
    std::string dir, path;
    void SetUp() override {
        fake::reset();
        // mkdtemp writes the name it made over the X's, so this has to be an array that can be
        // changed and not a pointer to a literal.
        char tmpl[] = "/tmp/velk-dvbkeys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/velk.conf";
    }
    // The file goes first, as rmdir takes just an empty directory. dvbset is global and installcfg
    // changes it, so it is put back for the tests that follow.
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
        dvbset = DVB_TUNING_DEFAULT;
    }
    // Writes the text over the one file and reads it back as settings. The stream is a temporary
    // and is closed at the end of its statement, so the text is on disk before readsettings opens
    // it.
    settings read(const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
        static settings st;
        // st is static and keeps its contents between calls, so it is cleared to stop a key of the
        // last file from standing in this one.
        st = settings{};
        EXPECT_GE(readsettings(path.c_str(), &st), 0) << text;
        return st;
    }
};

TEST_F(DvbKeys, DeliveryAndOscillators) {
    settings st = read("frequency 12000000\n");
    EXPECT_EQ(st.dvb.delivery, uint32_t{SYS_DVBS});
    EXPECT_EQ(st.dvb.lnblow, LNB_LOW_DEFAULT);
    EXPECT_EQ(st.dvb.lnbhigh, LNB_HIGH_DEFAULT);

    st = read("delivery DVB-S2\nlnb_low 10750000\nlnb_high 10750000\n");
    EXPECT_EQ(st.dvb.delivery, uint32_t{SYS_DVBS2});
    EXPECT_EQ(st.dvb.lnblow, 10750000u);
    EXPECT_EQ(st.dvb.lnbhigh, 10750000u);
    EXPECT_EQ(fake::log.size(), 0u);
    // readsettings fills st; installcfg is the step after which the values are found in the global
    // dvbset.
    installcfg(st);
    EXPECT_EQ(dvbset.delivery, uint32_t{SYS_DVBS2});
    EXPECT_EQ(dvbset.lnbhigh, 10750000u);
    // A check prints the file's values as settings, the defaults as comments.
    testing::internal::CaptureStdout();
    printcfg(st, cmdopts{});
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The line break in front ties each text to the start of a line. A value printed as a comment
    // has "# " there and would not pass for a setting.
    for (const char *line : {"\ndelivery DVB-S2\n", "\nlnb_low 10750000\n", "\nlnb_high 10750000\n",
                             "\n# lnb_switch 11700000: the default\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    st = read("lnb_high 11300000\n");
    testing::internal::CaptureStdout();
    printcfg(st, cmdopts{});
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    for (const char *line : {"\n# delivery DVB-S: the default\n",
                             "\n# lnb_low 9750000: the default\n", "\nlnb_high 11300000\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;

    // A bad value keeps what stood before it; no value, the default.
    st = read("delivery DVB-S2\ndelivery DVB-T\nlnb_low 5150000\nlnb_low 999999\n"
              "lnb_high 11300000\nlnb_high 2e7\nlnb_high\n");
    // The file gives keys twice on purpose: the refused second value leaves the first, so DVB-S2
    // and 5150000 stand. lnb_high ends with no value and goes back to the default, not to
    // 11300000.
    EXPECT_EQ(st.dvb.delivery, uint32_t{SYS_DVBS2});
    EXPECT_EQ(st.dvb.lnblow, 5150000u);
    EXPECT_EQ(st.dvb.lnbhigh, LNB_HIGH_DEFAULT);
    EXPECT_TRUE(fake::logged(LOG_WARNING, path + ":2: delivery: 'DVB-T' is not DVB-S or DVB-S2, "
                                                 "unchanged"));
    // 999999 is one below the lowest value allowed. The message names the file and the line of the
    // bad value, here the fourth.
    EXPECT_TRUE(fake::logged(LOG_WARNING, path + ":4: lnb_low: '999999' is not a frequency in kHz "
                                                 "from 1000000 to 20000000, unchanged"));
    // Read as a number, 2e7 would be exactly the upper limit of 20000000. It is refused, so the
    // exponent form is not understood.
    EXPECT_TRUE(fake::logged(LOG_WARNING, path + ":6: lnb_high: '2e7' is not a frequency in kHz "
                                                 "from 1000000 to 20000000, unchanged"));
}

// Each word both ways: read into its field, and back from it; a bad one
// leaves the key as it was (the default), said.
TEST_F(DvbKeys, TheKeysWordsBothWays) {
    struct {
        const char *key, *value;
        // Says whether the word is accepted. A refused one must be logged and leave want, which is
        // then the default.
        bool good;
        // A pointer to a member, so one loop can check whichever field the key belongs to.
        uint32_t dvbtuning::*field;
        uint32_t want;
    } cases[] = {
        {"modulation", "8PSK", true, &dvbtuning::modulation, PSK_8},
        {"modulation", "32APSK", true, &dvbtuning::modulation, APSK_32},
        {"modulation", "8psk", false, &dvbtuning::modulation, TUNE_UNSET},
        {"modulation", "none", true, &dvbtuning::modulation, TUNE_UNSET},
        {"fec", "9/10", true, &dvbtuning::fec, FEC_9_10},
        {"fec", "auto", true, &dvbtuning::fec, FEC_AUTO},
        {"fec", "1/3", false, &dvbtuning::fec, TUNE_UNSET},
        {"rolloff", "0.20", true, &dvbtuning::rolloff, ROLLOFF_20},
        {"rolloff", "0.2", false, &dvbtuning::rolloff, TUNE_UNSET},
        {"pilot", "off", true, &dvbtuning::pilot, PILOT_OFF},
        {"stream_id", "255", true, &dvbtuning::streamid, 255},
        {"stream_id", "0", true, &dvbtuning::streamid, 0},
        {"stream_id", "256", false, &dvbtuning::streamid, TUNE_UNSET},
        {"stream_id", "-1", false, &dvbtuning::streamid, TUNE_UNSET},
        {"stream_id", "none", true, &dvbtuning::streamid, TUNE_UNSET},
        {"delivery", "DVB-S2", true, &dvbtuning::delivery, SYS_DVBS2},
        {"delivery", "none", false, &dvbtuning::delivery, SYS_DVBS},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        fake::reset();
        settings st = read(std::string(c.key) + " " + c.value + "\n");
        EXPECT_EQ(st.dvb.*c.field, c.want);
        EXPECT_EQ(fake::log.empty(), c.good);
        // The way back is checked for keys with a table of words. Refused values have no word, an
        // unset key has no value to turn back, and a stream ID is a plain number.
        if (c.good && c.want != TUNE_UNSET && c.field != &dvbtuning::streamid) {
            EXPECT_EQ(dvbwordof(c.key, c.want), c.value);
        }
    }
    fake::reset();
    settings st = read("fec 1/2\nfec\n"); // no value: back to the default
    EXPECT_EQ(st.dvb.fec, TUNE_UNSET);
    EXPECT_TRUE(fake::log.empty());
}

TEST_F(DvbKeys, TheTuningKeysReadAndPrintedBack) {
    // Each key has a value other than its default, so one that got lost on the way through
    // printing and reading again would show up.
    const std::string text = "delivery DVB-S2\nmodulation 16APSK\nfec 3/5\nrolloff 0.25\n"
                             "pilot off\nstream_id 12\nlnb_switch 11600000\n";
    settings st = read(text);
    EXPECT_TRUE(fake::log.empty());
    EXPECT_EQ(st.dvb.modulation, unsigned{APSK_16});
    EXPECT_EQ(st.dvb.fec, unsigned{FEC_3_5});
    EXPECT_EQ(st.dvb.rolloff, unsigned{ROLLOFF_25});
    EXPECT_EQ(st.dvb.pilot, unsigned{PILOT_OFF});
    EXPECT_EQ(st.dvb.streamid, 12u);
    EXPECT_EQ(st.dvb.lnbswitch, 11600000u);
    installcfg(st);
    testing::internal::CaptureStdout();
    printcfg(st, cmdopts{});
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // What printcfg writes must itself be a file that readsettings takes, with the comment lines
    // for the defaults among it.
    settings again = read(out);
    // Compares the whole structure, so the check covers the fields that are not named one by one
    // above.
    EXPECT_EQ(memcmp(&again.dvb, &st.dvb, sizeof st.dvb), 0) << out;

    // A bad value is said and leaves the key as it stood.
    st = read("fec 2/3\nfec 6/7\nstream_id 300\nmodulation 8psk\n");
    // The value that stands after 6/7 is the 2/3 from the line before. stream_id and modulation
    // had no earlier value, so they remain at their defaults.
    EXPECT_EQ(st.dvb.fec, unsigned{FEC_2_3});
    EXPECT_EQ(st.dvb.streamid, TUNE_UNSET);
    EXPECT_TRUE(fake::logged(LOG_WARNING, path + ":2: fec: '6/7' is not 1/2, 2/3, 3/4, 3/5, 4/5, "
                                                 "5/6, 7/8, 8/9, 9/10 or auto, unchanged"));
    EXPECT_TRUE(fake::logged(LOG_WARNING, path + ":3: stream_id: '300' is not a stream number "
                                                 "from 0 to 255, or none, unchanged"));
    EXPECT_TRUE(fake::logged(LOG_WARNING, path + ":4: modulation: '8psk' is not QPSK, 8PSK, "
                                                 "16APSK or 32APSK, unchanged"));
}

// --check-config opens no device: it says what start-up would refuse whatever
// the front end, and that the front end itself is not checked.
TEST_F(DvbKeys, ACheckSaysWhatAnyFrontEndWouldRefuse) {
    // devicepath is global and is pointed at the test's directory below, so its contents are kept
    // here and put back at the end.
    char saved[sizeof devicepath];
    memcpy(saved, devicepath, sizeof saved);
    snprintf(devicepath, sizeof devicepath, "%s", dir.c_str()); // an adapter: a directory
    // 11778000 - 9750000 = 2028000 kHz is inside the L band, so the missing modulation is the one
    // thing left to refuse.
    installcfg(read("delivery DVB-S2\nfrequency 11778000\nttk 0\n"));
    frontend fe{};
    ASSERT_TRUE(setfreq(fe, 11778000));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The flags say which fields of fe were given on the command line, here the frequency and ttk.
    int r = dvbcheck(fe, OPT_FREQ | OPT_TTK, true);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_NE(err.find("modulation: DVB-S2 needs one (QPSK, 8PSK, 16APSK or 32APSK): velk would "
                       "stop here"),
              std::string::npos)
        << err;
    EXPECT_NE(out.find("# the front end's caps and limits are not checked"), std::string::npos);

    // The file's silence is the program's defaults: 12662750 kHz with ttk 1 is fine.
    installcfg(read(""));
    testing::internal::CaptureStdout();
    // No flags are set, so the zeros in the empty record must not be taken for a frequency. The
    // default gives 12662750 - 10600000 = 2062750 kHz, and a check that finds no fault prints
    // nothing here.
    EXPECT_EQ(dvbcheck(frontend{}, 0, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The card: none of the adapter's business.
    snprintf(devicepath, sizeof devicepath, "%s/none", dir.c_str());
    installcfg(read("delivery DVB-S2\n"));
    // The same DVB-S2 without modulation was refused above. With a path that is not a directory
    // the check does not apply, so it must pass.
    EXPECT_EQ(dvbcheck(fe, OPT_FREQ | OPT_TTK, true), 0);
    memcpy(devicepath, saved, sizeof saved);
}
