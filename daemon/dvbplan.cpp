// SPDX-License-Identifier: ISC
// The card's tuning record as a DVB adapter's: the LNB supply, tone and
// DiSEqC command, and the DVBv5 properties, as a plan tested without a kernel.
// Nothing goes into the plan that the front end says it cannot take: some
// drivers refuse a value from their tuning thread, after FE_SET_PROPERTY
// has returned 0, and then never lock.
#include "dvbapi.h"
#include "gse.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

// DVB-S knows these code rates; DVB-S2 the others too.
constexpr bool dvbsrate(uint32_t fec) {
    return fec == FEC_1_2 || fec == FEC_2_3 || fec == FEC_3_4 || fec == FEC_5_6 || fec == FEC_7_8 ||
           fec == FEC_AUTO;
}

void prop(dvbtune *t, uint32_t cmd, uint32_t data) {
    dtv_property &p = t->props[t->nprops++];
    p = dtv_property{};
    p.cmd = cmd;
    p.u.data = data;
}

__attribute__((format(printf, 2, 3))) int refuse(dvbtune *out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out->why, sizeof out->why, fmt, ap);
    va_end(ap);
    errno = EINVAL;
    return -1;
}

} // namespace

int tuneplan(const frontend &fe, const dvbtuning &t, dvbtune *out, const fecaps &c) {
    *out = dvbtune{};
    bool high = fe.ttk != 0;
    uint32_t lo = high ? t.lnbhigh : t.lnblow;
    // freq is Hz above 10.6 GHz; a satellite front end is tuned in kHz.
    int64_t khz = int64_t{FREQ_BASE} + (int64_t{fe.freq} + 500) / 1000;
    int64_t ifk = khz - lo;
    // The delivery system first: without a satellite one the limits are not in kHz.
    bool s2 = t.delivery == SYS_DVBS2;
    if (c.known && s2 && !c.dvbs2)
        return refuse(out,
                      "delivery DVB-S2: the front end '%s' does not list it "
                      "(DTV_ENUM_DELSYS: %s)",
                      c.name, c.dvbs ? "DVB-S" : "no satellite system");
    if (c.known && !s2 && !c.dvbs)
        return refuse(out,
                      "delivery DVB-S: the front end '%s' does not list it "
                      "(DTV_ENUM_DELSYS: %s)",
                      c.name, c.dvbs2 ? "DVB-S2" : "no satellite system");
    if (ifk < IF_MIN || ifk > IF_MAX)
        return refuse(out,
                      "frequency %lld kHz: %lld kHz after the %s band's oscillator %u, "
                      "outside the L band, %u to %u kHz",
                      static_cast<long long>(khz), static_cast<long long>(ifk),
                      high ? "high" : "low", lo, IF_MIN, IF_MAX);
    if (c.known && c.fmax && (ifk < c.fmin || ifk > c.fmax))
        return refuse(out,
                      "frequency %lld kHz: %lld kHz after the oscillator, outside the "
                      "front end's %u to %u kHz (FE_GET_INFO)",
                      static_cast<long long>(khz), static_cast<long long>(ifk), c.fmin, c.fmax);
    if (c.known && c.smax && (fe.symbolrate < c.smin || fe.symbolrate > c.smax))
        return refuse(out, "symbolrate %u: outside the front end's %u to %u (FE_GET_INFO)",
                      fe.symbolrate, c.smin, c.smax);

    // What a front end that does not say (not read) can take is not judged.
    bool fecauto = !c.known || (c.caps & FE_CAN_FEC_AUTO);
    bool multi = !c.known || (c.caps & FE_CAN_MULTISTREAM);

    // DVB-S is QPSK with a roll-off of 0.35; DVB-S2 must be told its
    // modulation: QAM_AUTO is what some drivers refuse.
    uint32_t mod = t.modulation;
    if (!s2 && mod != TUNE_UNSET && mod != QPSK)
        return refuse(out, "modulation %s: DVB-S is QPSK only (delivery DVB-S2 for more)",
                      dvbwordof("modulation", mod).data());
    if (s2 && mod == TUNE_UNSET)
        return refuse(out, "modulation: DVB-S2 needs one (QPSK, 8PSK, 16APSK or 32APSK)");
    if (mod == TUNE_UNSET) mod = QPSK;

    uint32_t fec = t.fec;
    if (fec != TUNE_UNSET && !s2 && !dvbsrate(fec))
        return refuse(out, "fec %s: not a DVB-S code rate (1/2, 2/3, 3/4, 5/6, 7/8)",
                      dvbwordof("fec", fec).data());
    if (fec == FEC_AUTO && !fecauto)
        return refuse(out,
                      "fec auto: the front end '%s' cannot find the code rate itself "
                      "(no FE_CAN_FEC_AUTO in caps 0x%08x)",
                      c.name, c.caps);
    if (fec == TUNE_UNSET && !fecauto)
        return refuse(out,
                      "fec: none given, and the front end '%s' cannot find the code rate "
                      "itself (no FE_CAN_FEC_AUTO in caps 0x%08x)",
                      c.name, c.caps);
    if (fec == TUNE_UNSET) fec = FEC_AUTO;

    // Roll-off and pilots have no caps bit: a front end that finds the code
    // rate itself is trusted to find them too; else the standard's defaults.
    uint32_t rolloff = t.rolloff, pilot = t.pilot;
    if (!s2 && rolloff != TUNE_UNSET && rolloff != ROLLOFF_35)
        return refuse(out, "rolloff %s: DVB-S is 0.35 only", dvbwordof("rolloff", rolloff).data());
    if (!s2 && pilot != TUNE_UNSET)
        return refuse(out, "pilot %s: DVB-S has no pilots", dvbwordof("pilot", pilot).data());
    if (rolloff == ROLLOFF_AUTO && !fecauto)
        return refuse(out,
                      "rolloff auto: the front end '%s' finds nothing itself "
                      "(no FE_CAN_FEC_AUTO in caps 0x%08x)",
                      c.name, c.caps);
    if (pilot == PILOT_AUTO && !fecauto)
        return refuse(out,
                      "pilot auto: the front end '%s' finds nothing itself "
                      "(no FE_CAN_FEC_AUTO in caps 0x%08x)",
                      c.name, c.caps);
    if (rolloff == TUNE_UNSET) rolloff = s2 && fecauto ? ROLLOFF_AUTO : ROLLOFF_35;
    if (pilot == TUNE_UNSET) pilot = fecauto ? PILOT_AUTO : PILOT_OFF;

    if (t.bbframes != BBFRAMES_NONE && !s2)
        return refuse(out, "encapsulation gse: only DVB-S2 carries generic streams");
    if (t.streamid != TUNE_UNSET && !s2)
        return refuse(out, "stream_id %u: only DVB-S2 carries input streams", t.streamid);
    if (t.streamid != TUNE_UNSET && !multi && t.bbframes == BBFRAMES_NONE)
        return refuse(out,
                      "stream_id %u: the front end '%s' cannot select one "
                      "(no FE_CAN_MULTISTREAM in caps 0x%08x)",
                      t.streamid, c.name, c.caps);

    out->lo = lo;
    out->ifreq = static_cast<uint32_t>(ifk);
    bool horizontal = fe.polarisation != 0;
    out->voltage = !fe.power ? SEC_VOLTAGE_OFF : horizontal ? SEC_VOLTAGE_18 : SEC_VOLTAGE_13;
    out->tone = fe.power && high ? SEC_TONE_ON : SEC_TONE_OFF;
    // A committed switch command (any switch, write port group 0) that
    // says the input, the polarisation and the band, as a switch wants all
    // three; an LNB without power hears nothing.
    out->diseqc = fe.power != 0 && !t.nodiseqc;
    out->cmd.msg[0] = 0xE0;
    out->cmd.msg[1] = 0x10;
    out->cmd.msg[2] = 0x38;
    out->cmd.msg[3] =
        static_cast<uint8_t>(0xF0 | (fe.diseqc ? 4 : 0) | (horizontal ? 2 : 0) | (high ? 1 : 0));
    out->cmd.msg_len = 4;
    out->burst = fe.diseqc ? SEC_MINI_B : SEC_MINI_A;

    prop(out, DTV_CLEAR, 0);
    prop(out, DTV_DELIVERY_SYSTEM, s2 ? SYS_DVBS2 : SYS_DVBS);
    prop(out, DTV_FREQUENCY, out->ifreq);
    prop(out, DTV_SYMBOL_RATE, fe.symbolrate);
    prop(out, DTV_INNER_FEC, fec);
    bool invauto = !c.known || (c.caps & FE_CAN_INVERSION_AUTO);
    prop(out, DTV_INVERSION, invauto ? INVERSION_AUTO : INVERSION_OFF);
    prop(out, DTV_MODULATION, mod);
    prop(out, DTV_ROLLOFF, rolloff);
    if (s2) {
        prop(out, DTV_PILOT, pilot);
        // Asked for baseband frames, the driver passes every input stream.
        if (t.bbframes == BBFRAMES_ASKED)
            prop(out, DTV_STREAM_ID, STREAMID_BBFRAMES);
        else if (t.streamid != TUNE_UNSET && t.bbframes == BBFRAMES_NONE)
            prop(out, DTV_STREAM_ID, t.streamid);
    }
    prop(out, DTV_TUNE, 0);
    return 0;
}
