// SPDX-License-Identifier: ISC
// The front end at run time: the tuning carried out (supply, DiSEqC, tone,
// properties) and the readings taken.
#include "dvbapi.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <time.h>

dvbtuning dvbset = DVB_TUNING_DEFAULT;

// What the adapter was last tuned to: VGFRONTEND reports it, as the card
// reports its settings.
static bool hastune;
static frontend lasttune;
static uint32_t lastlo;
static bercount ber;

// A switch, tone or supply the front end cannot drive is no reason to
// refuse the tuning: the LNB may be fed otherwise.
constexpr int KERNEL_ENOTSUPP = 524; // the kernel's own, which leaks out of some drivers

static bool unsupported(int e) {
    return e == EOPNOTSUPP || e == KERNEL_ENOTSUPP;
}

int fetune(int fd, const frontend &fe) {
    static dvbtune t;
    if (tuneplan(fe, dvbset, &t) < 0) return -1;
    // The tone is off while DiSEqC speaks, and the LNB powered first.
    if (ioctl(fd, FE_SET_TONE, SEC_TONE_OFF) < 0 && !unsupported(errno)) return -1;
    if (ioctl(fd, FE_SET_VOLTAGE, t.voltage) < 0 && !unsupported(errno)) return -1;
    if (t.diseqc) {
        // Without DiSEqC there is only input A.
        if (ioctl(fd, FE_DISEQC_SEND_MASTER_CMD, &t.cmd) < 0 && !(unsupported(errno) && !fe.diseqc))
            return -1;
        timespec gap{0, 15000000}; // the bus settles before the tone
        nanosleep(&gap, nullptr);
    }
    if (t.tone == SEC_TONE_ON && ioctl(fd, FE_SET_TONE, SEC_TONE_ON) < 0 && !unsupported(errno))
        return -1;
    dtv_properties ps{static_cast<uint32_t>(t.nprops), t.props};
    if (ioctl(fd, FE_SET_PROPERTY, &ps) < 0) return -1;
    lasttune = fe;
    lastlo = t.lo;
    hastune = true;
    ber = bercount{};
    return 0;
}

static dtv_stats firststat(const dtv_property &p) {
    dtv_stats none{};
    none.scale = FE_SCALE_NOT_AVAILABLE;
    return p.u.st.len ? p.u.st.stat[0] : none;
}

int feread(int fd, frontend *fe) {
    fe_status_t status{};
    if (ioctl(fd, FE_READ_STATUS, &status) < 0) return -1;
    festats s{};
    s.status = status;
    s.sig3 = s.snr3 = -1;
    s.ber3 = -1;
    static dtv_property p[7];
    const uint32_t cmds[7] = {DTV_STAT_SIGNAL_STRENGTH,
                              DTV_STAT_CNR,
                              DTV_STAT_PRE_ERROR_BIT_COUNT,
                              DTV_STAT_PRE_TOTAL_BIT_COUNT,
                              DTV_STAT_POST_ERROR_BIT_COUNT,
                              DTV_STAT_POST_TOTAL_BIT_COUNT,
                              DTV_FREQUENCY};
    for (int i = 0; i < 7; i++) {
        p[i] = dtv_property{};
        p[i].cmd = cmds[i];
    }
    dtv_properties ps{7, p};
    if (ioctl(fd, FE_GET_PROPERTY, &ps) == 0) {
        s.strength = firststat(p[0]);
        s.cnr = firststat(p[1]);
        s.errbits = firststat(p[2]);
        s.allbits = firststat(p[3]);
        if (s.errbits.scale != FE_SCALE_COUNTER || s.allbits.scale != FE_SCALE_COUNTER) {
            s.errbits = firststat(p[4]);
            s.allbits = firststat(p[5]);
        }
        s.ifreq = p[6].u.data;
    }
    // Drivers that keep no statistics mostly still answer the older calls.
    uint16_t v16;
    uint32_t v32;
    if (s.strength.scale == FE_SCALE_NOT_AVAILABLE && ioctl(fd, FE_READ_SIGNAL_STRENGTH, &v16) == 0)
        s.sig3 = v16;
    if (s.cnr.scale == FE_SCALE_NOT_AVAILABLE && ioctl(fd, FE_READ_SNR, &v16) == 0) s.snr3 = v16;
    if (s.errbits.scale != FE_SCALE_COUNTER && ioctl(fd, FE_READ_BER, &v32) == 0) s.ber3 = v32;

    // The adapter keeps no record of the card's kind: until velk tunes it,
    // it reports the program's default tuning.
    frontend set = lasttune;
    if (!hastune) {
        set.power = set.polarisation = set.ttk = 1;
        set.diseqc = set.afc = 0;
        set.symbolrate = SRATE_DEFAULT;
        set.freq = set.freq2 = FREQ_DEFAULT;
    }
    fe->power = set.power;
    fe->polarisation = set.polarisation;
    fe->ttk = set.ttk;
    fe->diseqc = set.diseqc;
    fe->afc = set.afc;
    fe->symbolrate = set.symbolrate;
    fe->freq = set.freq;
    fe->freq2 = set.freq2;
    fillstatus(*fe, s, &ber, hastune ? lastlo : 0);
    return 0;
}
