// SPDX-License-Identifier: GPL-2.0-only OR ISC
/*
 * loopdvb: a DVB adapter with no hardware behind it, for velk's tests in the VM.
 *
 * A transport stream written to dvr0 goes through the kernel's software demux (the memory
 * front end that dmxdev switches to while dvr0 is open for writing), so section and TS
 * filters on demux0 and net0 see it as they would a card's. frontend0 is a DVB-S/S2 front
 * end of its own that tunes nothing: it records what it is told (the tuning properties at
 * each tune, LNB voltage, tone, DiSEqC) and reports the status and statistics a test sets.
 *
 * All of it lives in /sys/module/loopdvb/parameters/:
 *   record        read: the last tune and the SEC calls, one "key=value" a line, and the
 *                 last SEC calls in order with the microseconds since the one before
 *                 ("sec=voltage 0 15230"); write anything: forget them
 *   status        FE_HAS_* bits that FE_READ_STATUS reports (default 0x1f, locked)
 *   strength      signal strength, relative 0..65535; strength_dbm in 0.001 dBm
 *   cnr           C/N in 0.001 dB; cnr_relative 0..65535
 *   bit_errors, bit_count   the post-FEC bit counters; pre_bit_errors, pre_bit_count before
 *   block_errors, block_count   the block counters
 *   strength_scale, cnr_scale, pre_scale, post_scale, block_scale
 *                 the FE_SCALE_* each figure is reported in (0 not available, 1 decibel,
 *                 2 relative, 3 counter); a figure whose scale is not its kind's is
 *                 reported in that scale with the value of its other kind, as a driver
 *                 might get it wrong
 *   caps_off      what the front end does not claim: 1 FE_CAN_FEC_AUTO, 2 DVB-S2 (and
 *                 FE_CAN_2G_MODULATION), 4 FE_CAN_MULTISTREAM, 8 its wide limits
 *                 (then 950-1950 MHz, 2-30 Msym/s)
 */

#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/string.h>

#include <media/dmxdev.h>
#include <media/dvb_demux.h>
#include <media/dvb_frontend.h>
#include <media/dvb_net.h>
#include <media/dvbdev.h>

DVB_DEFINE_MOD_OPT_ADAPTER_NR(adapter_nr);

#define LOOP_FILTERS 256
#define LOOP_DISEQC 8 /* the last commands kept */
#define LOOP_SEC 16   /* the last SEC calls kept, with their times */

static unsigned int status =
    FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC | FE_HAS_LOCK;
module_param(status, uint, 0644);
MODULE_PARM_DESC(status, "FE_HAS_* bits reported (default locked)");

static unsigned int strength = 0xc000;
module_param(strength, uint, 0644);
MODULE_PARM_DESC(strength, "signal strength, relative 0..65535");

static int cnr = 12000;
module_param(cnr, int, 0644);
MODULE_PARM_DESC(cnr, "C/N in 0.001 dB");

static unsigned long long bit_errors;
module_param(bit_errors, ullong, 0644);
MODULE_PARM_DESC(bit_errors, "post-FEC bit errors reported");

static unsigned long long bit_count = 1000000;
module_param(bit_count, ullong, 0644);
MODULE_PARM_DESC(bit_count, "post-FEC bits counted");

static unsigned long long block_errors;
module_param(block_errors, ullong, 0644);
MODULE_PARM_DESC(block_errors, "uncorrected blocks reported");

static unsigned long long block_count = 1000;
module_param(block_count, ullong, 0644);
MODULE_PARM_DESC(block_count, "blocks counted");

static int strength_dbm = -45000;
module_param(strength_dbm, int, 0644);
MODULE_PARM_DESC(strength_dbm, "signal strength in 0.001 dBm, for strength_scale 1");

static unsigned int cnr_relative = 0x8000;
module_param(cnr_relative, uint, 0644);
MODULE_PARM_DESC(cnr_relative, "C/N, relative 0..65535, for cnr_scale 2");

static unsigned long long pre_bit_errors;
module_param(pre_bit_errors, ullong, 0644);
MODULE_PARM_DESC(pre_bit_errors, "pre-FEC bit errors reported");

static unsigned long long pre_bit_count = 2000000;
module_param(pre_bit_count, ullong, 0644);
MODULE_PARM_DESC(pre_bit_count, "pre-FEC bits counted");

static unsigned int strength_scale = FE_SCALE_RELATIVE;
module_param(strength_scale, uint, 0644);
static unsigned int cnr_scale = FE_SCALE_DECIBEL;
module_param(cnr_scale, uint, 0644);
static unsigned int pre_scale = FE_SCALE_NOT_AVAILABLE;
module_param(pre_scale, uint, 0644);
static unsigned int post_scale = FE_SCALE_COUNTER;
module_param(post_scale, uint, 0644);
static unsigned int block_scale = FE_SCALE_COUNTER;
module_param(block_scale, uint, 0644);

/* What the front end was given: guarded by rec_lock, read through the record parameter. */
struct loop_record {
    unsigned int tunes;
    u32 delsys, frequency, symbol_rate, modulation, fec, rolloff, inversion, pilot, stream_id;
    unsigned int voltages, tones, bursts, diseqcs;
    int voltage, tone, burst; /* -1 until the first call */
    struct dvb_diseqc_master_cmd diseqc[LOOP_DISEQC];
    /* The SEC calls in order, so that a test can check the gaps the bus needs. */
    unsigned int secs;
    struct {
        const char *what;
        int value;
        u64 ns;
    } sec[LOOP_SEC];
};

static DEFINE_MUTEX(rec_lock);
static struct loop_record rec;

static void loop_forget(void) {
    mutex_lock(&rec_lock);
    memset(&rec, 0, sizeof(rec));
    rec.voltage = rec.tone = rec.burst = -1;
    mutex_unlock(&rec_lock);
}

static int loop_record_get(char *buf, const struct kernel_param *kp) {
    int n = 0, i, first;
    unsigned int j;

    mutex_lock(&rec_lock);
    n += scnprintf(buf + n, PAGE_SIZE - n,
                   "tunes=%u\ndelsys=%u\nfrequency=%u\nsymbol_rate=%u\nmodulation=%u\n"
                   "fec=%u\nrolloff=%u\ninversion=%u\npilot=%u\nstream_id=%u\n",
                   rec.tunes, rec.delsys, rec.frequency, rec.symbol_rate, rec.modulation, rec.fec,
                   rec.rolloff, rec.inversion, rec.pilot, rec.stream_id);
    n += scnprintf(buf + n, PAGE_SIZE - n,
                   "voltages=%u\nvoltage=%d\ntones=%u\ntone=%d\nbursts=%u\nburst=%d\n"
                   "diseqcs=%u\n",
                   rec.voltages, rec.voltage, rec.tones, rec.tone, rec.bursts, rec.burst,
                   rec.diseqcs);
    /* Oldest first, each as its hex bytes. */
    first = rec.diseqcs > LOOP_DISEQC ? rec.diseqcs - LOOP_DISEQC : 0;
    for (i = first; i < rec.diseqcs; i++) {
        const struct dvb_diseqc_master_cmd *c = &rec.diseqc[i % LOOP_DISEQC];

        n += scnprintf(buf + n, PAGE_SIZE - n, "diseqc=");
        for (j = 0; j < c->msg_len; j++)
            n += scnprintf(buf + n, PAGE_SIZE - n, j ? " %02x" : "%02x", c->msg[j]);
        n += scnprintf(buf + n, PAGE_SIZE - n, "\n");
    }
    first = rec.secs > LOOP_SEC ? rec.secs - LOOP_SEC : 0;
    for (i = first; i < rec.secs; i++) {
        u64 gap = i ? rec.sec[i % LOOP_SEC].ns - rec.sec[(i - 1) % LOOP_SEC].ns : 0;

        n += scnprintf(buf + n, PAGE_SIZE - n, "sec=%s %d %llu\n", rec.sec[i % LOOP_SEC].what,
                       rec.sec[i % LOOP_SEC].value, div_u64(gap, 1000));
    }
    mutex_unlock(&rec_lock);
    return n;
}

static int loop_record_set(const char *val, const struct kernel_param *kp) {
    loop_forget();
    return 0;
}

static const struct kernel_param_ops loop_record_ops = {
    .get = loop_record_get,
    .set = loop_record_set,
};
module_param_cb(record, &loop_record_ops, NULL, 0644);
MODULE_PARM_DESC(record, "what the front end was given; a write forgets it");

/* --- the front end ------------------------------------------------------------------------ */

/* One figure in the scale a test asked for: a level's two kinds, or a counter. */
static void loop_level(struct dtv_fe_stats *st, unsigned int scale, s64 db, u64 rel) {
    st->len = 1;
    st->stat[0].scale = scale;
    if (scale == FE_SCALE_DECIBEL)
        st->stat[0].svalue = db;
    else
        st->stat[0].uvalue = rel;
}

static void loop_counter(struct dtv_fe_stats *st, unsigned int scale, u64 v) {
    st->len = 1;
    st->stat[0].scale = scale;
    st->stat[0].uvalue = v;
}

static void loop_stats(struct dvb_frontend *fe) {
    struct dtv_frontend_properties *c = &fe->dtv_property_cache;

    loop_level(&c->strength, strength_scale, strength_dbm, min(strength, 0xffffu));
    loop_level(&c->cnr, cnr_scale, cnr, min(cnr_relative, 0xffffu));
    loop_counter(&c->pre_bit_error, pre_scale, pre_bit_errors);
    loop_counter(&c->pre_bit_count, pre_scale, pre_bit_count);
    loop_counter(&c->post_bit_error, post_scale, bit_errors);
    loop_counter(&c->post_bit_count, post_scale, bit_count);
    loop_counter(&c->block_error, block_scale, block_errors);
    loop_counter(&c->block_count, block_scale, block_count);
}

static int loop_read_status(struct dvb_frontend *fe, enum fe_status *s) {
    loop_stats(fe);
    *s = status;
    return 0;
}

static int loop_set_frontend(struct dvb_frontend *fe) {
    const struct dtv_frontend_properties *c = &fe->dtv_property_cache;

    mutex_lock(&rec_lock);
    rec.tunes++;
    rec.delsys = c->delivery_system;
    rec.frequency = c->frequency;
    rec.symbol_rate = c->symbol_rate;
    rec.modulation = c->modulation;
    rec.fec = c->fec_inner;
    rec.rolloff = c->rolloff;
    rec.inversion = c->inversion;
    rec.pilot = c->pilot;
    rec.stream_id = c->stream_id;
    mutex_unlock(&rec_lock);
    return 0;
}

/*
 * Tuning is the hardware's own (DVBFE_ALGO_HW): the core's software zigzag would retune at
 * shifted frequencies while a test holds the lock off, and the record would show those.
 */
static enum dvbfe_algo loop_algo(struct dvb_frontend *fe) {
    return DVBFE_ALGO_HW;
}

static int loop_tune(struct dvb_frontend *fe, bool re_tune, unsigned int mode_flags,
                     unsigned int *delay, enum fe_status *s) {
    if (re_tune) loop_set_frontend(fe);
    /* Often enough that a status a test sets becomes an event soon. */
    *delay = HZ / 20;
    return loop_read_status(fe, s);
}

/* Under rec_lock. */
static void loop_sec(const char *what, int value) {
    unsigned int i = rec.secs++ % LOOP_SEC;

    rec.sec[i].what = what;
    rec.sec[i].value = value;
    rec.sec[i].ns = ktime_get_ns();
}

static int loop_set_voltage(struct dvb_frontend *fe, enum fe_sec_voltage v) {
    mutex_lock(&rec_lock);
    rec.voltages++;
    rec.voltage = v;
    loop_sec("voltage", v);
    mutex_unlock(&rec_lock);
    return 0;
}

static int loop_set_tone(struct dvb_frontend *fe, enum fe_sec_tone_mode t) {
    mutex_lock(&rec_lock);
    rec.tones++;
    rec.tone = t;
    loop_sec("tone", t);
    mutex_unlock(&rec_lock);
    return 0;
}

static int loop_send_burst(struct dvb_frontend *fe, enum fe_sec_mini_cmd b) {
    mutex_lock(&rec_lock);
    rec.bursts++;
    rec.burst = b;
    loop_sec("burst", b);
    mutex_unlock(&rec_lock);
    return 0;
}

static int loop_send_diseqc(struct dvb_frontend *fe, struct dvb_diseqc_master_cmd *cmd) {
    if (cmd->msg_len < 3 || cmd->msg_len > sizeof(cmd->msg)) return -EINVAL;
    mutex_lock(&rec_lock);
    rec.diseqc[rec.diseqcs % LOOP_DISEQC] = *cmd;
    rec.diseqcs++;
    loop_sec("diseqc", cmd->msg_len);
    mutex_unlock(&rec_lock);
    return 0;
}

static int loop_read_ber(struct dvb_frontend *fe, u32 *ber) {
    *ber = min_t(unsigned long long, bit_errors, U32_MAX);
    return 0;
}

static int loop_read_strength(struct dvb_frontend *fe, u16 *s) {
    *s = min(strength, 0xffffu);
    return 0;
}

static int loop_read_snr(struct dvb_frontend *fe, u16 *snr) {
    *snr = clamp(cnr / 100, 0, 0xffff); /* 0.1 dB */
    return 0;
}

static int loop_read_ucblocks(struct dvb_frontend *fe, u32 *ucb) {
    *ucb = min_t(unsigned long long, block_errors, U32_MAX);
    return 0;
}

static const struct dvb_frontend_ops loop_fe_ops = {
    .delsys = {SYS_DVBS, SYS_DVBS2},
    .info =
        {
            .name = "loopdvb DVB-S/S2",
            .frequency_min_hz = 950 * MHz,
            .frequency_max_hz = 2150 * MHz,
            .frequency_stepsize_hz = 1 * MHz,
            .symbol_rate_min = 1000000,
            .symbol_rate_max = 45000000,
            .caps = FE_CAN_INVERSION_AUTO | FE_CAN_FEC_AUTO | FE_CAN_QPSK | FE_CAN_2G_MODULATION |
                    FE_CAN_MULTISTREAM | FE_CAN_RECOVER,
        },
    .get_frontend_algo = loop_algo,
    .tune = loop_tune,
    .set_frontend = loop_set_frontend,
    .read_status = loop_read_status,
    .read_ber = loop_read_ber,
    .read_signal_strength = loop_read_strength,
    .read_snr = loop_read_snr,
    .read_ucblocks = loop_read_ucblocks,
    .set_voltage = loop_set_voltage,
    .set_tone = loop_set_tone,
    .diseqc_send_burst = loop_send_burst,
    .diseqc_send_master_cmd = loop_send_diseqc,
};

static unsigned int caps_off;

/* The front end's claims, cut as caps_off says: read by FE_GET_INFO and DTV_ENUM_DELSYS. */
static void loop_claims(struct dvb_frontend *fe) {
    struct dvb_frontend_internal_info *info = &fe->ops.info;

    info->caps = loop_fe_ops.info.caps;
    if (caps_off & 1) info->caps &= ~FE_CAN_FEC_AUTO;
    if (caps_off & 2) info->caps &= ~FE_CAN_2G_MODULATION;
    if (caps_off & 4) info->caps &= ~FE_CAN_MULTISTREAM;
    fe->ops.delsys[1] = caps_off & 2 ? SYS_UNDEFINED : SYS_DVBS2;
    info->frequency_min_hz = loop_fe_ops.info.frequency_min_hz;
    info->frequency_max_hz = caps_off & 8 ? 1950 * MHz : loop_fe_ops.info.frequency_max_hz;
    info->symbol_rate_min = caps_off & 8 ? 2000000 : loop_fe_ops.info.symbol_rate_min;
    info->symbol_rate_max = caps_off & 8 ? 30000000 : loop_fe_ops.info.symbol_rate_max;
}

static struct dvb_frontend *loop_fe;

static int loop_caps_set(const char *val, const struct kernel_param *kp) {
    int err = param_set_uint(val, kp);

    if (!err && loop_fe) loop_claims(loop_fe);
    return err;
}

static const struct kernel_param_ops loop_caps_ops = {
    .set = loop_caps_set,
    .get = param_get_uint,
};
module_param_cb(caps_off, &loop_caps_ops, &caps_off, 0644);
MODULE_PARM_DESC(caps_off, "claims withdrawn: 1 FEC auto, 2 DVB-S2, 4 multistream, 8 limits");

/* --- the adapter -------------------------------------------------------------------------- */

/*
 * The adapter hangs off a device of its own rather than nowhere in sysfs: clients that find
 * their devices through udev look for one. The device's driver makes and removes the adapter,
 * so that an unbind through /sys/bus/platform/drivers/loopdvb takes it away as an unplugged USB
 * card's driver does (the demux's removal waits until its last descriptor is closed), and a
 * bind brings it back.
 */
static struct platform_device *loop_pdev;
static bool loop_bound;

static struct {
    struct dvb_adapter adapter;
    struct dvb_demux demux;
    struct dmxdev dmxdev;
    struct dmx_frontend hw_fe, mem_fe;
    struct dvb_net net;
    struct dvb_frontend fe;
} loop;

/* Nothing to start: the demux is fed from dvr0 writes alone. */
static int loop_start_feed(struct dvb_demux_feed *feed) {
    return 0;
}

static int loop_stop_feed(struct dvb_demux_feed *feed) {
    return 0;
}

static int loop_probe(struct platform_device *pdev) {
    int err;

    memset(&loop, 0, sizeof(loop));
    err = dvb_register_adapter(&loop.adapter, "loopdvb", THIS_MODULE, &pdev->dev, adapter_nr);
    if (err < 0) goto no_adapter;

    loop.demux.dmx.capabilities =
        DMX_TS_FILTERING | DMX_SECTION_FILTERING | DMX_MEMORY_BASED_FILTERING;
    loop.demux.priv = &loop;
    loop.demux.filternum = LOOP_FILTERS;
    loop.demux.feednum = LOOP_FILTERS;
    loop.demux.start_feed = loop_start_feed;
    loop.demux.stop_feed = loop_stop_feed;
    err = dvb_dmx_init(&loop.demux);
    if (err < 0) goto no_demux;

    loop.dmxdev.filternum = LOOP_FILTERS;
    loop.dmxdev.demux = &loop.demux.dmx;
    loop.dmxdev.capabilities = 0;
    err = dvb_dmxdev_init(&loop.dmxdev, &loop.adapter);
    if (err < 0) goto no_dmxdev;

    /* dmxdev looks for the memory front end when dvr0 opens for writing. */
    loop.hw_fe.source = DMX_FRONTEND_0;
    err = loop.demux.dmx.add_frontend(&loop.demux.dmx, &loop.hw_fe);
    if (err < 0) goto no_hw_fe;
    loop.mem_fe.source = DMX_MEMORY_FE;
    err = loop.demux.dmx.add_frontend(&loop.demux.dmx, &loop.mem_fe);
    if (err < 0) goto no_mem_fe;
    err = loop.demux.dmx.connect_frontend(&loop.demux.dmx, &loop.hw_fe);
    if (err < 0) goto no_connect;

    err = dvb_net_init(&loop.adapter, &loop.net, &loop.demux.dmx);
    if (err < 0) goto no_net;

    memcpy(&loop.fe.ops, &loop_fe_ops, sizeof(loop_fe_ops));
    loop_claims(&loop.fe);
    loop.fe.demodulator_priv = &loop;
    err = dvb_register_frontend(&loop.adapter, &loop.fe);
    if (err < 0) goto no_fe;
    loop_stats(&loop.fe);
    loop_fe = &loop.fe;
    loop_bound = true;
    pr_info("loopdvb: adapter %d\n", loop.adapter.num);
    return 0;

no_fe:
    dvb_net_release(&loop.net);
no_net:
    loop.demux.dmx.disconnect_frontend(&loop.demux.dmx);
no_connect:
    loop.demux.dmx.remove_frontend(&loop.demux.dmx, &loop.mem_fe);
no_mem_fe:
    loop.demux.dmx.remove_frontend(&loop.demux.dmx, &loop.hw_fe);
no_hw_fe:
    dvb_dmxdev_release(&loop.dmxdev);
no_dmxdev:
    dvb_dmx_release(&loop.demux);
no_demux:
    dvb_unregister_adapter(&loop.adapter);
no_adapter:
    return err;
}

static int loop_remove(struct platform_device *pdev) {
    if (!loop_bound) return 0;
    loop_bound = false;
    loop_fe = NULL;
    dvb_unregister_frontend(&loop.fe);
    dvb_frontend_detach(&loop.fe);
    dvb_net_release(&loop.net);
    loop.demux.dmx.disconnect_frontend(&loop.demux.dmx);
    loop.demux.dmx.remove_frontend(&loop.demux.dmx, &loop.mem_fe);
    loop.demux.dmx.remove_frontend(&loop.demux.dmx, &loop.hw_fe);
    dvb_dmxdev_release(&loop.dmxdev);
    dvb_dmx_release(&loop.demux);
    dvb_unregister_adapter(&loop.adapter);
    return 0;
}

static struct platform_driver loop_driver = {
    .probe = loop_probe,
    .remove = loop_remove,
    .driver = {.name = "loopdvb"},
};

static int __init loop_init(void) {
    int err;

    loop_forget();
    err = platform_driver_register(&loop_driver);
    if (err < 0) return err;
    loop_pdev = platform_device_register_simple("loopdvb", -1, NULL, 0);
    if (IS_ERR(loop_pdev)) {
        platform_driver_unregister(&loop_driver);
        return PTR_ERR(loop_pdev);
    }
    if (!loop_bound) { /* the probe failed: no adapter to test with */
        platform_device_unregister(loop_pdev);
        platform_driver_unregister(&loop_driver);
        return -ENODEV;
    }
    return 0;
}

static void __exit loop_exit(void) {
    platform_device_unregister(loop_pdev); /* the driver's remove takes the adapter away */
    platform_driver_unregister(&loop_driver);
}

module_init(loop_init);
module_exit(loop_exit);

MODULE_DESCRIPTION("loopback DVB-S/S2 adapter fed through dvr0, for tests");
/* The kernel links it under the GPL side of its dual licence. */
MODULE_LICENSE("GPL");
