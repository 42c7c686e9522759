// SPDX-License-Identifier: ISC
// The front end at run time: the tuning carried out (supply, DiSEqC, tone,
// properties) and the readings taken.
#include "dvbapi.h"
#include "gse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <utility>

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

fecaps dvbcaps;
dvbsignal dvbsig;
static int64_t tunedat;   // monons() of the last tuning
static bool lockseen;     // since then
static bool nolocksaid;   // "no lock N s after tuning" said for it
static char lastwhy[192]; // the last refusal said, so that a repeated one is not

int fecapsread(int fd) {
    fecaps c{};
    // The delivery systems first: the frequency limits are in kHz only once
    // a satellite system is set.
    dtv_property p{};
    p.cmd = DTV_ENUM_DELSYS;
    dtv_properties ps{1, &p};
    dvb_frontend_info info{};
    if (ioctl(fd, FE_GET_PROPERTY, &ps) == 0) {
        for (uint32_t i = 0; i < p.u.buffer.len && i < sizeof p.u.buffer.data; i++) {
            if (p.u.buffer.data[i] == SYS_DVBS) c.dvbs = true;
            if (p.u.buffer.data[i] == SYS_DVBS2) c.dvbs2 = true;
        }
    } else if (ioctl(fd, FE_GET_INFO, &info) == 0 && info.type == FE_QPSK) {
        c.dvbs = true; // a kernel before DVBv5: its caps say the rest
        c.dvbs2 = info.caps & FE_CAN_2G_MODULATION;
    }
    if (c.dvbs || c.dvbs2) {
        dtv_property d{};
        d.cmd = DTV_DELIVERY_SYSTEM;
        d.u.data = c.dvbs ? SYS_DVBS : SYS_DVBS2;
        dtv_properties ds{1, &d};
        ioctl(fd, FE_SET_PROPERTY, &ds);
    }
    if (ioctl(fd, FE_GET_INFO, &info) < 0) {
        logline(LOG_ERR, "FE_GET_INFO: %m");
        return -1;
    }
    c.known = true;
    c.caps = info.caps;
    if (c.dvbs || c.dvbs2) { // else in Hz, and no tuning of ours passes anyway
        c.fmin = info.frequency_min;
        c.fmax = info.frequency_max;
    }
    c.smin = info.symbol_rate_min;
    c.smax = info.symbol_rate_max;
    snprintf(c.name, sizeof c.name, "%.*s", static_cast<int>(sizeof info.name), info.name);
    dvbcaps = c;
    logline(LOG_NOTICE, "frontend0 '%s':%s%s%s, caps 0x%08x, %u to %u kHz, %u to %u symbols/s",
            c.name, c.dvbs ? " DVB-S" : "", c.dvbs2 ? " DVB-S2" : "",
            c.dvbs || c.dvbs2 ? "" : " no satellite delivery system", c.caps, c.fmin, c.fmax,
            c.smin, c.smax);
    return 0;
}

// The tuning with the receive path start-up chose: baseband frames asked
// for, or made by the driver.
static dvbtuning withpath(const dvbtuning &t) {
    dvbtuning w = t;
    w.bbframes = !gsecfg.on ? BBFRAMES_NONE : gsecfg.driver ? BBFRAMES_DRIVER : BBFRAMES_ASKED;
    return w;
}

const char *ferefusal(const frontend &fe, const dvbtuning &t) {
    static dvbtune plan;
    return tuneplan(fe, withpath(t), &plan, dvbcaps) < 0 ? plan.why : nullptr;
}

void statusbits(uint32_t status, char *buf, size_t n) {
    static constexpr std::pair<uint32_t, const char *> bits[] = {
        {FE_HAS_SIGNAL, "signal"}, {FE_HAS_CARRIER, "carrier"}, {FE_HAS_VITERBI, "viterbi"},
        {FE_HAS_SYNC, "sync"},     {FE_HAS_LOCK, "lock"},       {FE_TIMEDOUT, "timed out"}};
    size_t used = 0;
    buf[0] = 0;
    for (auto [bit, word] : bits)
        if (status & bit && used < n)
            used +=
                static_cast<size_t>(snprintf(buf + used, n - used, "%s%s", used ? " " : "", word));
    if (!used) snprintf(buf, n, "nothing (status 0)");
}

// The DiSEqC bus needs its supply settled before a command, and quiet after
// it before the tone: at least 15 ms each.
static void diseqcgap() {
    timespec gap{0, 15000000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &gap, &gap) == EINTR) {
    }
}

int fetune(int fd, const frontend &fe) {
    static dvbtune t;
    if (tuneplan(fe, withpath(dvbset), &t, dvbcaps) < 0) {
        if (strcmp(t.why, lastwhy) != 0) logline(LOG_ERR, "tuning refused: %s", t.why);
        memcpy(lastwhy, t.why, sizeof lastwhy);
        errno = EINVAL;
        return -1;
    }
    lastwhy[0] = 0;
    // The tone is off while DiSEqC speaks, and the LNB powered first.
    if (ioctl(fd, FE_SET_TONE, SEC_TONE_OFF) < 0 && !unsupported(errno)) return -1;
    if (ioctl(fd, FE_SET_VOLTAGE, t.voltage) < 0 && !unsupported(errno)) return -1;
    if (t.diseqc) {
        diseqcgap();
        // Without DiSEqC there is only input A.
        if (ioctl(fd, FE_DISEQC_SEND_MASTER_CMD, &t.cmd) < 0 && !(unsupported(errno) && !fe.diseqc))
            return -1;
        diseqcgap();
        // A simple switch hears only the burst; one that took the command
        // ignores it.
        if (ioctl(fd, FE_DISEQC_SEND_BURST, t.burst) < 0 && !unsupported(errno)) return -1;
        diseqcgap();
    }
    if (t.tone == SEC_TONE_ON && ioctl(fd, FE_SET_TONE, SEC_TONE_ON) < 0 && !unsupported(errno))
        return -1;
    dtv_properties ps{static_cast<uint32_t>(t.nprops), t.props};
    if (ioctl(fd, FE_SET_PROPERTY, &ps) < 0) return -1;
    lasttune = fe;
    lastlo = t.lo;
    hastune = true;
    ber = bercount{};
    dvbsig = dvbsignal{};
    tunedat = monons();
    lockseen = nolocksaid = false;
    return 0;
}

// A tuning the front end took but has not locked on is said once, with
// the stages it reached: a driver may have refused a value from its tuning
// thread, or the dish sees nothing there. Lock recovery goes on as before.
static void nolockcheck(uint32_t status) {
    if (!hastune || lockseen || nolocksaid) return;
    if (status & FE_HAS_LOCK) {
        lockseen = true;
        return;
    }
    int64_t secs = (monons() - tunedat) / NSEC;
    if (secs < NOLOCK_AFTER) return;
    char bits[64];
    statusbits(status, bits, sizeof bits);
    logline(LOG_WARNING, "no lock %lld s after tuning: %s", static_cast<long long>(secs), bits);
    dvbcount.nolock++;
    nolocksaid = true;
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
    constexpr uint32_t cmds[] = {DTV_STAT_SIGNAL_STRENGTH,
                                 DTV_STAT_CNR,
                                 DTV_STAT_PRE_ERROR_BIT_COUNT,
                                 DTV_STAT_PRE_TOTAL_BIT_COUNT,
                                 DTV_STAT_POST_ERROR_BIT_COUNT,
                                 DTV_STAT_POST_TOTAL_BIT_COUNT,
                                 DTV_STAT_ERROR_BLOCK_COUNT,
                                 DTV_STAT_TOTAL_BLOCK_COUNT,
                                 DTV_FREQUENCY};
    constexpr uint32_t NCMDS = std::size(cmds);
    static dtv_property p[NCMDS];
    for (uint32_t i = 0; i < NCMDS; i++) {
        p[i] = dtv_property{};
        p[i].cmd = cmds[i];
    }
    dtv_properties ps{NCMDS, p};
    s.strength = s.cnr = s.preerr = s.pretotal = s.posterr = s.posttotal = s.blkerr = s.blktotal =
        firststat(dtv_property{});
    if (ioctl(fd, FE_GET_PROPERTY, &ps) == 0) {
        s.strength = firststat(p[0]);
        s.cnr = firststat(p[1]);
        s.preerr = firststat(p[2]);
        s.pretotal = firststat(p[3]);
        s.posterr = firststat(p[4]);
        s.posttotal = firststat(p[5]);
        s.blkerr = firststat(p[6]);
        s.blktotal = firststat(p[7]);
        s.ifreq = p[8].u.data;
    }
    // vber: before the inner code where there are counts, else after it.
    bool pre = s.preerr.scale == FE_SCALE_COUNTER && s.pretotal.scale == FE_SCALE_COUNTER;
    s.errbits = pre ? s.preerr : s.posterr;
    s.allbits = pre ? s.pretotal : s.posttotal;
    nolockcheck(status);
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
    fillsignal(&dvbsig, s, dvbsig);
    return 0;
}

int dvbcheck(const frontend &fe, uint32_t fields, bool named) {
    struct stat st;
    if (stat(devicepath, &st) < 0 || !S_ISDIR(st.st_mode)) return 0; // the card's, not ours
    // What the file leaves out, an adapter takes from the program's defaults.
    frontend t = fe;
    if (!(fields & OPT_POWER)) t.power = 1;
    if (!(fields & OPT_POL)) t.polarisation = 1;
    if (!(fields & OPT_TTK)) t.ttk = 1;
    if (!(fields & OPT_DISEQC)) t.diseqc = 0;
    if (!(fields & OPT_SRATE)) t.symbolrate = SRATE_DEFAULT;
    if (!(fields & OPT_FREQ)) t.freq = FREQ_DEFAULT;
    if (named)
        printf("# the front end's caps and limits are not checked: --check-config opens no "
               "device\n");
    static dvbtune plan;
    if (tuneplan(t, withpath(dvbset), &plan) == 0) return 0;
    fprintf(stderr, "%s: %s: velk would stop here\n", cfgname, plan.why);
    return -1;
}
