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
 *   record        read: the last tune and the SEC calls, one "key=value" a line;
 *                 write anything: forget them
 *   status        FE_HAS_* bits that FE_READ_STATUS reports (default 0x1f, locked)
 *   strength      signal strength, relative 0..65535
 *   cnr           C/N in 0.001 dB
 *   bit_errors, bit_count, block_errors, block_count   the DVBv5 counters as reported
 */

#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/string.h>

#include <media/dmxdev.h>
#include <media/dvb_demux.h>
#include <media/dvb_frontend.h>
#include <media/dvb_net.h>
#include <media/dvbdev.h>

DVB_DEFINE_MOD_OPT_ADAPTER_NR(adapter_nr);

#define LOOP_FILTERS 256
#define LOOP_DISEQC 8 /* the last commands kept */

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

/* What the front end was given: guarded by rec_lock, read through the record parameter. */
struct loop_record {
    unsigned int tunes;
    u32 delsys, frequency, symbol_rate, modulation, fec, rolloff, inversion, pilot, stream_id;
    unsigned int voltages, tones, bursts, diseqcs;
    int voltage, tone, burst; /* -1 until the first call */
    struct dvb_diseqc_master_cmd diseqc[LOOP_DISEQC];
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

static void loop_stats(struct dvb_frontend *fe) {
    struct dtv_frontend_properties *c = &fe->dtv_property_cache;

    c->strength.len = 1;
    c->strength.stat[0].scale = FE_SCALE_RELATIVE;
    c->strength.stat[0].uvalue = min(strength, 0xffffu);
    c->cnr.len = 1;
    c->cnr.stat[0].scale = FE_SCALE_DECIBEL;
    c->cnr.stat[0].svalue = cnr;
    c->post_bit_error.len = 1;
    c->post_bit_error.stat[0].scale = FE_SCALE_COUNTER;
    c->post_bit_error.stat[0].uvalue = bit_errors;
    c->post_bit_count.len = 1;
    c->post_bit_count.stat[0].scale = FE_SCALE_COUNTER;
    c->post_bit_count.stat[0].uvalue = bit_count;
    c->block_error.len = 1;
    c->block_error.stat[0].scale = FE_SCALE_COUNTER;
    c->block_error.stat[0].uvalue = block_errors;
    c->block_count.len = 1;
    c->block_count.stat[0].scale = FE_SCALE_COUNTER;
    c->block_count.stat[0].uvalue = block_count;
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

static int loop_set_voltage(struct dvb_frontend *fe, enum fe_sec_voltage v) {
    mutex_lock(&rec_lock);
    rec.voltages++;
    rec.voltage = v;
    mutex_unlock(&rec_lock);
    return 0;
}

static int loop_set_tone(struct dvb_frontend *fe, enum fe_sec_tone_mode t) {
    mutex_lock(&rec_lock);
    rec.tones++;
    rec.tone = t;
    mutex_unlock(&rec_lock);
    return 0;
}

static int loop_send_burst(struct dvb_frontend *fe, enum fe_sec_mini_cmd b) {
    mutex_lock(&rec_lock);
    rec.bursts++;
    rec.burst = b;
    mutex_unlock(&rec_lock);
    return 0;
}

static int loop_send_diseqc(struct dvb_frontend *fe, struct dvb_diseqc_master_cmd *cmd) {
    if (cmd->msg_len < 3 || cmd->msg_len > sizeof(cmd->msg)) return -EINVAL;
    mutex_lock(&rec_lock);
    rec.diseqc[rec.diseqcs % LOOP_DISEQC] = *cmd;
    rec.diseqcs++;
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

/* --- the adapter -------------------------------------------------------------------------- */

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

static int __init loop_init(void) {
    int err;

    loop_forget();
    err = dvb_register_adapter(&loop.adapter, "loopdvb", THIS_MODULE, NULL, adapter_nr);
    if (err < 0) return err;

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
    loop.fe.demodulator_priv = &loop;
    err = dvb_register_frontend(&loop.adapter, &loop.fe);
    if (err < 0) goto no_fe;
    loop_stats(&loop.fe);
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
    return err;
}

static void __exit loop_exit(void) {
    dvb_unregister_frontend(&loop.fe);
    dvb_frontend_detach(&loop.fe);
    dvb_net_release(&loop.net);
    loop.demux.dmx.disconnect_frontend(&loop.demux.dmx);
    loop.demux.dmx.remove_frontend(&loop.demux.dmx, &loop.mem_fe);
    loop.demux.dmx.remove_frontend(&loop.demux.dmx, &loop.hw_fe);
    dvb_dmxdev_release(&loop.dmxdev);
    dvb_dmx_release(&loop.demux);
    dvb_unregister_adapter(&loop.adapter);
}

module_init(loop_init);
module_exit(loop_exit);

MODULE_DESCRIPTION("loopback DVB-S/S2 adapter fed through dvr0, for tests");
/* The kernel links it under the GPL side of its dual licence. */
MODULE_LICENSE("GPL");
