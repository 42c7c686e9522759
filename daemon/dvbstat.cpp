// SPDX-License-Identifier: ISC
// A DVB front end's readings in the card's status fields.
#include "dvbapi.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// Clips v to top, then maps 0..top linearly onto 0..to, rounding down. Clipping before the product
// keeps the result from passing to: 0x8000 of 0xFFFF onto 255 gives 127.
static uint32_t scaled(uint64_t v, uint64_t top, uint32_t to) {
    return static_cast<uint32_t>(std::min(v, top) * to / top);
}

// Writes the measured fields over a record whose set values the caller has already filled in: freq
// and freq2 stay as they were unless a usable frequency was read. prev carries the bit counters
// from one read to the next, and fetune clears it at each tuning.
void fillstatus(frontend &fe, const festats &s, bercount *prev, uint32_t lo) {
    // sync keeps the card's meaning, 127 exactly with lock; short of it the
    // value grows with each stage the front end has reached.
    fe.sync = s.status & FE_HAS_LOCK ? SYNC_LOCKED : s.status & 0x0F;
    fe.fsync = s.status & FE_HAS_SYNC ? 1 : 0;
    fe.afcval = 0;

    // agc: the level 0 (none) to 255 (full) as the card's reading, whose
    // display is 128 plus the level.
    uint32_t level = 0;
    // The older call's sig3 counts only without a scaled statistic, and is -1 when it gave
    // nothing. For the decibel case, -60 dBm is -60000, shifted to 40000 of 80000, so level 127.
    if (s.strength.scale == FE_SCALE_RELATIVE)
        level = scaled(s.strength.uvalue, 0xFFFF, 255);
    else if (s.strength.scale == FE_SCALE_DECIBEL) // 0.001 dBm: -100 to -20 dBm
        level =
            scaled(static_cast<uint64_t>(std::clamp<int64_t>(s.strength.svalue + 100000, 0, 80000)),
                   80000, 255);
    else if (s.sig3 >= 0)
        level = scaled(static_cast<uint64_t>(s.sig3), 0xFFFF, 255);
    // The field runs the other way from the level and sits four bits up: level 255 stores 0, level
    // 0 stores 4080.
    fe.agc = static_cast<uint16_t>((255 - level) << 4);

    // nest: C/N in whole dB; a driver's relative figure as 0 to 100.
    if (s.cnr.scale == FE_SCALE_DECIBEL)
        fe.nest =
            static_cast<uint16_t>(std::clamp<int64_t>((s.cnr.svalue + 500) / 1000, 0, 0xFFFF));
    else if (s.cnr.scale == FE_SCALE_RELATIVE)
        fe.nest = static_cast<uint16_t>(scaled(s.cnr.uvalue, 0xFFFF, 100));
    else if (s.snr3 >= 0)
        fe.nest = static_cast<uint16_t>(scaled(static_cast<uint64_t>(s.snr3), 0xFFFF, 100));
    else
        fe.nest = 0;

    // vber: errors per 10^7 bits among those counted since the last read;
    // no new bits counted, the last figure stands.
    if (s.errbits.scale == FE_SCALE_COUNTER && s.allbits.scale == FE_SCALE_COUNTER) {
        uint64_t err = s.errbits.uvalue, all = s.allbits.uvalue;
        // The counters only grow, so the baseline is the previous read. On the first read, or when
        // either counter has gone back, it stays zero and the whole count is taken.
        uint64_t e0 = 0, a0 = 0;
        if (prev->seen && all >= prev->all && err >= prev->err) {
            e0 = prev->err;
            a0 = prev->all;
        }
        uint64_t de = err - e0, da = all - a0;
        // Capping the ratio at one comes first. The product is used where it fits in 64 bits: 50
        // errors in 1000000 bits give 500. Otherwise the total is divided instead, which cannot be
        // a division by zero because da is then larger than an already huge de.
        if (da && de >= da)
            prev->vber = VBER_SCALE;
        else if (da && de < UINT64_MAX / VBER_SCALE)
            prev->vber = static_cast<uint32_t>(de * VBER_SCALE / da);
        else if (da)
            prev->vber = static_cast<uint32_t>(de / (da / VBER_SCALE));
        prev->seen = true;
        prev->err = err;
        prev->all = all;
        fe.vber = prev->vber;
    } else if (s.ber3 >= 0) {
        fe.vber = static_cast<uint32_t>(std::min<int64_t>(s.ber3, UINT32_MAX));
    } else {
        fe.vber = 0;
    }

    // lo is 0 until a first tuning, and ifreq is 0 when the properties could not be read. The
    // bounds keep the subtraction from wrapping: 1200000 kHz over an oscillator of 10600000 gives
    // 1200000000 Hz above the base.
    if (lo && s.ifreq) {
        uint64_t khz = uint64_t{s.ifreq} + lo;
        if (khz > FREQ_BASE && khz <= FREQ_MAX)
            fe.freq = fe.freq2 = static_cast<uint32_t>((khz - FREQ_BASE) * 1000);
    }
}

// Errors a bit among those counted since the previous reading; a counter
// that went back (the driver started again) counts from zero.
static double ratio(uint64_t err, uint64_t all, bool had, uint64_t err0, uint64_t all0,
                    double last) {
    if (!had || all < all0 || err < err0) err0 = all0 = 0;
    // This also guards the division below, since equal totals would make the divisor zero.
    if (all == all0) return last; // nothing new counted: the figure stands
    return static_cast<double>(err - err0) / static_cast<double>(all - all0);
}

static bool counter(const dtv_stats &s) {
    return s.scale == FE_SCALE_COUNTER;
}

// feread passes the same record as out and prev, so the new reading is built in g and stored only
// once the old counts have been used.
void fillsignal(dvbsignal *out, const festats &s, const dvbsignal &prev) {
    dvbsignal g{};
    g.read = true;
    g.dbm = s.strength.scale == FE_SCALE_DECIBEL;
    g.strel = s.strength.scale == FE_SCALE_RELATIVE;
    g.mdbm = g.dbm ? s.strength.svalue : 0;
    g.strength = g.strel ? static_cast<uint32_t>(std::min<uint64_t>(s.strength.uvalue, 0xFFFF)) : 0;
    g.db = s.cnr.scale == FE_SCALE_DECIBEL;
    g.cnrrel = s.cnr.scale == FE_SCALE_RELATIVE;
    g.mdb = g.db ? s.cnr.svalue : 0;
    g.cnr = g.cnrrel ? static_cast<uint32_t>(std::min<uint64_t>(s.cnr.uvalue, 0xFFFF)) : 0;
    g.pre = counter(s.preerr) && counter(s.pretotal);
    g.post = counter(s.posterr) && counter(s.posttotal);
    g.blocks = counter(s.blkerr); // the total is said where there is one
    if (g.pre) {
        g.preerr = s.preerr.uvalue;
        g.pretotal = s.pretotal.uvalue;
    }
    if (g.post) {
        g.posterr = s.posterr.uvalue;
        g.posttotal = s.posttotal.uvalue;
    }
    if (g.blocks) {
        g.blkerr = s.blkerr.uvalue;
        // A total of 0 stands for none, and signalseries then leaves that series out.
        g.blktotal = counter(s.blktotal) ? s.blktotal.uvalue : 0;
    }
    // -1 means no ratio yet. It is handed on as the last figure until new bits are counted, and
    // the text shows it as n/a.
    g.preber = g.pre ? ratio(g.preerr, g.pretotal, prev.pre, prev.preerr, prev.pretotal,
                             prev.pre ? prev.preber : -1)
                     : -1;
    g.postber = g.post ? ratio(g.posterr, g.posttotal, prev.post, prev.posterr, prev.posttotal,
                               prev.post ? prev.postber : -1)
                       : -1;
    *out = g;
}

namespace {

struct textbuf {
    char *buf;
    size_t n, used;
};

// vsnprintf returns the length it wanted, not what it wrote, so used is held to n - 1, the place
// of the closing zero. Once the buffer is full, later calls add nothing.
__attribute__((format(printf, 2, 3))) void add(textbuf &t, const char *fmt, ...) {
    if (t.used >= t.n) return;
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintf(t.buf + t.used, t.n - t.used, fmt, ap);
    va_end(ap);
    if (k > 0) t.used = std::min(t.used + static_cast<size_t>(k), t.n - 1);
}

// 0.001 units as a decimal with three places.
void milli(textbuf &t, const char *key, bool ok, int64_t v) {
    if (!ok) {
        add(t, " %s=n/a", key);
        return;
    }
    // Negating as unsigned is defined even for the lowest int64_t. The sign is printed apart, or
    // -500 would lose it: it comes out as -0.500.
    uint64_t a = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    add(t, " %s=%s%llu.%03llu", key, v < 0 ? "-" : "", static_cast<unsigned long long>(a / 1000),
        static_cast<unsigned long long>(a % 1000));
}

void ber(textbuf &t, const char *key, bool ok, double v) {
    if (!ok || v < 0)
        add(t, " %s=n/a", key);
    else
        add(t, " %s=%.2e", key, v);
}

} // namespace

// buf must hold at least one byte. Each key is written in a fixed order, with n/a for a missing
// reading, and the length returned leaves out the closing zero.
size_t fmtsignal(const dvbsignal &g, char *buf, size_t n) {
    textbuf t{buf, n, 0};
    buf[0] = 0;
    add(t, "signal");
    milli(t, "strength_dbm", g.read && g.dbm, g.mdbm);
    if (g.read && g.strel)
        add(t, " strength_relative=%u", g.strength);
    else
        add(t, " strength_relative=n/a");
    milli(t, "cnr_db", g.read && g.db, g.mdb);
    if (g.read && g.cnrrel)
        add(t, " cnr_relative=%u", g.cnr);
    else
        add(t, " cnr_relative=n/a");
    ber(t, "pre_ber", g.read && g.pre, g.preber);
    ber(t, "post_ber", g.read && g.post, g.postber);
    if (g.read && g.blocks)
        add(t, " uncorrected_blocks=%llu", static_cast<unsigned long long>(g.blkerr));
    else
        add(t, " uncorrected_blocks=n/a");
    // This count comes from the global dvbcount, not from g, so it is given even before a first
    // reading.
    add(t, " unlocked_tunings=%llu\n", static_cast<unsigned long long>(dvbcount.nolock));
    return t.used;
}

// Fills out from the front and returns how many entries are valid. A reading the front end lacks
// yields no entry rather than a zero, and NSERIES bounds the writes.
int signalseries(const dvbsignal &g, dvbseries *out) {
    int k = 0;
    auto one = [&](bool ok, int row, double v) {
        if (ok && g.read && k < NSERIES) out[k++] = dvbseries{row, v};
    };
    one(g.dbm, seriesof("velk_signal_strength_dbm"), static_cast<double>(g.mdbm) / 1000);
    // fillsignal has clipped the relative figures to 65535, so this ratio stays within 0 to 1.
    one(g.strel, seriesof("velk_signal_strength_ratio"), static_cast<double>(g.strength) / 65535);
    one(g.db, seriesof("velk_carrier_to_noise_decibels"), static_cast<double>(g.mdb) / 1000);
    one(g.cnrrel, seriesof("velk_carrier_to_noise_ratio"), static_cast<double>(g.cnr) / 65535);
    one(g.pre, seriesof("velk_pre_fec_bit_errors_total"), static_cast<double>(g.preerr));
    one(g.pre, seriesof("velk_pre_fec_bits_total"), static_cast<double>(g.pretotal));
    one(g.post, seriesof("velk_post_fec_bit_errors_total"), static_cast<double>(g.posterr));
    one(g.post, seriesof("velk_post_fec_bits_total"), static_cast<double>(g.posttotal));
    one(g.blocks, seriesof("velk_uncorrected_blocks_total"), static_cast<double>(g.blkerr));
    one(g.blocks && g.blktotal, seriesof("velk_blocks_total"), static_cast<double>(g.blktotal));
    return k;
}
