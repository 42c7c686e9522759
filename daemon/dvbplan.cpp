// SPDX-License-Identifier: ISC
// The card's tuning record as a DVB adapter's: the LNB supply, tone and
// DiSEqC command, and the DVBv5 properties, as a plan tested without a kernel.
#include "dvbapi.h"

#include <cerrno>

static void prop(dvbtune *t, uint32_t cmd, uint32_t data) {
    dtv_property &p = t->props[t->nprops++];
    p = dtv_property{};
    p.cmd = cmd;
    p.u.data = data;
}

int tuneplan(const frontend &fe, const dvbtuning &t, dvbtune *out) {
    *out = dvbtune{};
    bool high = fe.ttk != 0;
    uint32_t lo = high ? t.lnbhigh : t.lnblow;
    // freq is Hz above 10.6 GHz; a satellite front end is tuned in kHz.
    int64_t khz = int64_t{FREQ_BASE} + (int64_t{fe.freq} + 500) / 1000;
    int64_t ifk = khz - lo;
    if (ifk < IF_MIN || ifk > IF_MAX) {
        errno = EINVAL;
        return -1;
    }
    out->lo = lo;
    out->ifreq = static_cast<uint32_t>(ifk);
    bool horizontal = fe.polarisation != 0;
    out->voltage = !fe.power ? SEC_VOLTAGE_OFF : horizontal ? SEC_VOLTAGE_18 : SEC_VOLTAGE_13;
    out->tone = fe.power && high ? SEC_TONE_ON : SEC_TONE_OFF;
    // A committed switch command (any switch, write port group 0) that
    // says the input, the polarisation and the band, as a switch wants all
    // three; an LNB without power hears nothing.
    out->diseqc = fe.power != 0;
    out->cmd.msg[0] = 0xE0;
    out->cmd.msg[1] = 0x10;
    out->cmd.msg[2] = 0x38;
    out->cmd.msg[3] =
        static_cast<uint8_t>(0xF0 | (fe.diseqc ? 4 : 0) | (horizontal ? 2 : 0) | (high ? 1 : 0));
    out->cmd.msg_len = 4;

    bool s2 = t.delivery == SYS_DVBS2;
    prop(out, DTV_CLEAR, 0);
    prop(out, DTV_DELIVERY_SYSTEM, s2 ? SYS_DVBS2 : SYS_DVBS);
    prop(out, DTV_FREQUENCY, out->ifreq);
    prop(out, DTV_SYMBOL_RATE, fe.symbolrate);
    prop(out, DTV_INNER_FEC, FEC_AUTO);
    prop(out, DTV_INVERSION, INVERSION_AUTO);
    // DVB-S is always QPSK with a roll-off of 0.35; DVB-S2 finds its own.
    prop(out, DTV_MODULATION, s2 ? QAM_AUTO : QPSK);
    if (s2) {
        prop(out, DTV_ROLLOFF, ROLLOFF_AUTO);
        prop(out, DTV_PILOT, PILOT_AUTO);
    }
    prop(out, DTV_TUNE, 0);
    return 0;
}
