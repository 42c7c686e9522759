// SPDX-License-Identifier: ISC
// A DVB front end's readings in the card's status fields.
#include "dvbapi.h"

#include <algorithm>

static uint32_t scaled(uint64_t v, uint64_t top, uint32_t to) {
    return static_cast<uint32_t>(std::min(v, top) * to / top);
}

void fillstatus(frontend &fe, const festats &s, bercount *prev, uint32_t lo) {
    // sync keeps the card's meaning, 127 exactly with lock; short of it the
    // value grows with each stage the front end has reached.
    fe.sync = s.status & FE_HAS_LOCK ? SYNC_LOCKED : s.status & 0x0F;
    fe.fsync = s.status & FE_HAS_SYNC ? 1 : 0;
    fe.afcval = 0;

    // agc: the level 0 (none) to 255 (full) as the card's reading, whose
    // display is 128 plus the level.
    uint32_t level = 0;
    if (s.strength.scale == FE_SCALE_RELATIVE)
        level = scaled(s.strength.uvalue, 0xFFFF, 255);
    else if (s.strength.scale == FE_SCALE_DECIBEL) // 0.001 dBm: -100 to -20 dBm
        level =
            scaled(static_cast<uint64_t>(std::clamp<int64_t>(s.strength.svalue + 100000, 0, 80000)),
                   80000, 255);
    else if (s.sig3 >= 0)
        level = scaled(static_cast<uint64_t>(s.sig3), 0xFFFF, 255);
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
        uint64_t e0 = 0, a0 = 0;
        if (prev->seen && all >= prev->all && err >= prev->err) {
            e0 = prev->err;
            a0 = prev->all;
        }
        uint64_t de = err - e0, da = all - a0;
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

    if (lo && s.ifreq) {
        uint64_t khz = uint64_t{s.ifreq} + lo;
        if (khz > FREQ_BASE && khz <= FREQ_MAX)
            fe.freq = fe.freq2 = static_cast<uint32_t>((khz - FREQ_BASE) * 1000);
    }
}
