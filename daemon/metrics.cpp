// SPDX-License-Identifier: ISC
// The metrics file: velk's figures in the text exposition format, for a
// textfile collector to serve. Written whole into a static buffer and put in
// place as the status file is. Every series is velk_*, with HELP and TYPE.
#include "dvbapi.h"
#include "gse.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#ifndef VELK_VERSION
#define VELK_VERSION "0"
#endif

char metricsfile[128];
char netroot[64] = "/sys/class/net";
rxcount dvbrx;

// One decimal counter of the interface's statistics, as sysfs gives it.
static int readstat(const char *ifname, const char *name, uint64_t *out) {
    char path[sizeof netroot + 16 + 32];
    if (snprintf(path, sizeof path, "%s/%s/statistics/%s", netroot, ifname, name) >=
        static_cast<int>(sizeof path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[32];
    ssize_t n;
    do n = read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    int e = errno;
    close(fd);
    if (n < 0) {
        errno = e;
        return -1;
    }
    uint64_t v = 0;
    ssize_t i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) v = v * 10 + uint64_t(buf[i] - '0');
    if (i == 0 || (i < n && buf[i] != '\n')) {
        errno = EINVAL;
        return -1;
    }
    *out = v;
    return 0;
}

int readrx(const char *ifname, rxcount *out) {
    rxcount r{};
    if (readstat(ifname, "rx_packets", &r.packets) < 0 ||
        readstat(ifname, "rx_bytes", &r.bytes) < 0) {
        *out = rxcount{};
        return -1;
    }
    r.ok = true;
    *out = r;
    return 0;
}

// What a scraper takes on trust, checked while compiling: names unique and
// of the format's characters, counters named _total as the format's
// conventions ask, and nothing in a HELP text or a label's word that would
// need escaping.
constexpr bool plain(std::string_view s, bool word) {
    for (char c : s)
        if (c == '\\' || c == '\n' || (word && c == '"')) return false;
    return !s.empty();
}
constexpr bool rowsok() {
    for (int i = 0; i < NSERIESDEF; i++) {
        const seriesdef &r = seriestab[i];
        if (!r.name.starts_with("velk_") || !plain(r.help, false)) return false;
        for (char c : r.name)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
        if ((r.type == METRIC_COUNTER) != r.name.ends_with("_total")) return false;
        if (!r.values.empty() && (r.labels.empty() || r.labels.find(',') != r.labels.npos))
            return false;
        for (std::string_view v : r.values)
            if (!plain(v, true)) return false;
        for (int k = 0; k < i; k++)
            if (seriestab[k].name == r.name) return false;
    }
    return true;
}
static_assert(rowsok(), "a row of seriestab breaks the text format's rules");

namespace {

// Every series at once stays far below this; a text that would not fit is
// not written at all rather than cut.
char text[16384];
size_t used;
bool overflow;
// The DVB interface's name as a label value, escaped once a write.
char device[2 * sizeof dvbif];
size_t devicelen;

// The text is put together from the rows' words with copies, not a format
// each: the writer runs every second.
void add(std::string_view s) {
    if (overflow || s.size() > sizeof text - used) {
        overflow = true;
        return;
    }
    memcpy(text + used, s.data(), s.size());
    used += s.size();
}

void num(uint64_t v) {
    char d[20];
    size_t n = sizeof d;
    do d[--n] = static_cast<char>('0' + v % 10);
    while (v /= 10);
    add({d + n, sizeof d - n});
}

__attribute__((format(printf, 1, 2))) void put(const char *fmt, ...) {
    if (overflow) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text + used, sizeof text - used, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text - used)
        overflow = true;
    else
        used += static_cast<size_t>(n);
}

// A label value: backslash, double quote and newline escaped.
void escape(const char *s) {
    devicelen = 0;
    for (; *s && devicelen + 2 <= sizeof device; s++) {
        if (*s == '\\' || *s == '"' || *s == '\n') device[devicelen++] = '\\';
        device[devicelen++] = *s == '\n' ? 'n' : *s;
    }
}

constexpr std::string_view typewords[] = {"gauge", "counter"};

void family(int r) {
    const seriesdef &d = seriestab[r];
    add("# HELP ");
    add(d.name);
    add(" ");
    add(d.help);
    add("\n# TYPE ");
    add(d.name);
    add(" ");
    add(typewords[d.type]);
    add("\n");
}

// A sample's name and its first label, left open for more. Every series names
// the DVB interface its velk serves, so that the files of several velk on one
// host can share one collector's folder without clashing. The label is
// "device", as node_exporter names an interface, so that velk's series join
// node_network_* without relabelling.
void series(int r) {
    add(seriestab[r].name);
    add("{device=\"");
    add({device, devicelen});
    add("\"");
}

// A series of one sample without labels of its own.
void one(int r, uint64_t v) {
    family(r);
    series(r);
    add("} ");
    num(v);
    add("\n");
}

void onesigned(int r, int64_t v) {
    family(r);
    series(r);
    add("} ");
    if (v < 0) add("-");
    num(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    add("\n");
}

// A series by its label's fixed words, the row's from From on, one counter
// each in the row's order.
template <typename T>
void countline(int r, size_t word, T n) {
    series(r);
    add(",");
    add(seriestab[r].labels);
    add("=\"");
    add(seriestab[r].values[word]);
    add("\"} ");
    num(n);
    add("\n");
}

template <int R, size_t From = 0, size_t N>
void counts(const uint32_t *const (&n)[N]) {
    static_assert(From + N <= seriestab[R].values.size(), "more counters than the row has words");
    if (From == 0) family(R);
    for (size_t i = 0; i < N; i++) countline(R, From + i, *n[i]);
}

// A row's every word, its counts in the same order.
template <int R, size_t N>
void counts(const uint64_t (&n)[N]) {
    static_assert(N == seriestab[R].values.size(), "a count for each of the row's words");
    family(R);
    for (size_t i = 0; i < N; i++) countline(R, i, n[i]);
}

// The generic stream's figures, as the status file's gse line. Input
// streams are listed while they fit: at most MAXISI of them.
void gseseries() {
    constexpr int MAXISI = 32;
    const gsecounts &c = gsecount;
    one(seriesof("velk_gse_frames_total"), c.frames);
    counts<seriesof("velk_gse_frames_dropped_total")>(c.dropped);
    constexpr int isis = seriesof("velk_gse_isi_frames_total");
    family(isis);
    for (int i = 0, listed = 0; i < 256 && listed < MAXISI; i++) {
        if (!c.isiframes[i]) continue;
        listed++;
        series(isis);
        add(",isi=\"");
        num(static_cast<unsigned>(i));
        add("\"} ");
        num(c.isiframes[i]);
        add("\n");
    }
    one(seriesof("velk_gse_pdus_total"), c.pdus);
    one(seriesof("velk_gse_pdu_bytes_total"), c.bytes);
    counts<seriesof("velk_gse_pdus_dropped_total")>(c.pdudropped);
    if (c.matype < 0) return;
    static constexpr std::string_view rolloffs[] = {"0.35", "0.25", "0.20"};
    if ((c.matype & 3) != 3) {
        family(seriesof("velk_gse_rolloff"));
        series(seriesof("velk_gse_rolloff"));
        add("} ");
        add(rolloffs[c.matype & 3]);
        add("\n");
    }
    one(seriesof("velk_gse_ccm"), c.matype & 0x10 ? 1 : 0);
}

} // namespace

std::string_view fmtmetrics(const frontend &fe) {
    used = 0;
    overflow = false;
    escape(dvbif);
    family(seriesof("velk_build_info"));
    series(seriesof("velk_build_info"));
    add(",version=\"" VELK_VERSION "\"} 1\n");
    one(seriesof("velk_card_up"), readfails || cardaway ? 0 : 1);
    // The signal figures are the card's last answer; after a failed read
    // they would be old, so they are left out with the lock.
    if (!readfails) {
        one(seriesof("velk_lock"), islocked(fe) ? 1 : 0);
        one(seriesof("velk_sync"), fe.sync);
        one(seriesof("velk_agc"), agcdisplay(fe.agc));
        one(seriesof("velk_vber"), fe.vber);
        one(seriesof("velk_nest"), fe.nest);
        one(seriesof("velk_fsync"), fe.fsync);
    }
    one(seriesof("velk_frequency_hertz"), uint64_t{FREQ_BASE} * 1000 + fe.freq);
    one(seriesof("velk_symbol_rate_baud"), fe.symbolrate);

    uint32_t origin[std::size(filterorigins)] = {};
    for (const auto &s : dvbcfg) {
        if (!s.inuse) continue;
        std::string_view o = filterorigin(s);
        for (size_t k = 0; k < std::size(filterorigins); k++) origin[k] += filterorigins[k] == o;
    }
    counts<seriesof("velk_filters")>({&origin[0], &origin[1], &origin[2]});
    one(seriesof("velk_filters_held"), static_cast<uint64_t>(heldfilters()));
    one(seriesof("velk_card_losses_total"), lossstat.losses);
    one(seriesof("velk_held_filters_total"), lossstat.held);
    if (followgroups) {
        onesigned(seriesof("velk_followed_groups"), nfollows);
        one(seriesof("velk_unfollowed_groups"), unfollowed);
    }

    counts<seriesof("velk_datagrams_total")>({&stats.bytype[0], &stats.bytype[1], &stats.bytype[2],
                                              &stats.bytype[3], &stats.bytype[4], &stats.other,
                                              &stats.empty});
    constexpr int refused = seriesof("velk_refused_total");
    counts<refused>({&stats.dropped, &stats.shortdg, &stats.tablefull, &stats.tuning});
    if (authkeys[0]) // signed datagrams: the trailer's refusals too
        counts<refused, std::size(refusals) - NAUTHFAIL>(
            {&authrefused[AUTH_LENGTH - 1], &authrefused[AUTH_UNKNOWN - 1],
             &authrefused[AUTH_BADMAC - 1], &authrefused[AUTH_WINDOW - 1],
             &authrefused[AUTH_REPLAY - 1]});
    if (bcastgroup) {
        const uint32_t *c = bcastcount;
        counts<seriesof("velk_broadcast_datagrams_total")>(
            {&c[BC_SERVED], &c[BC_SKIPPED], &c[BC_REPEATED]});
        counts<seriesof("velk_broadcast_refused_total")>(
            {&c[BC_LENGTH], &c[BC_KEY], &c[BC_SIGNATURE], &c[BC_SEQUENCE], &c[BC_WINDOW]});
    }
    counts<seriesof("velk_device_failures_total")>(
        {&stats.devfail[0], &stats.devfail[1], &stats.devfail[2], &stats.devfail[3]});
    counts<seriesof("velk_retunes_total")>(
        {&stats.retunes[RETUNE_NOLOCK], &stats.retunes[RETUNE_NODATA]});
    counts<seriesof("velk_nodata_steps_total")>({&lossstat.steps[STEP_RETUNE],
                                                 &lossstat.steps[STEP_FILTERS],
                                                 &lossstat.steps[STEP_REOPEN]});
    one(seriesof("velk_control_dropped_total"), stats.overflow);
    one(seriesof("velk_control_buffer_bytes"), controlbuffer);

    if (dvbapi) { // a Linux DVB adapter: its sections, as the status file's demux line
        one(seriesof("velk_demux_sections_total"), dvbcount.sections);
        one(seriesof("velk_demux_frames_total"), dvbcount.frames);
        one(seriesof("velk_demux_dropped_total"), dvbcount.dropped);
        one(seriesof("velk_demux_overflows_total"), dvbcount.overflows);
        one(seriesof("velk_demux_refused_frames_total"), dvbcount.taperrors);
        if (gsecfg.on) gseseries();
        one(seriesof("velk_tunings_without_lock_total"), dvbcount.nolock);
        // Each running filter's share, so that an operator sees which group
        // is receiving: by slot, with its PID and the group that started it.
        constexpr int perfilter[] = {seriesof("velk_filter_sections_total"),
                                     seriesof("velk_filter_bytes_total")};
        for (int m = 0; m < 2; m++) {
            family(perfilter[m]);
            for (int i = 0; i < NSLOTS; i++) {
                const filterslot &f = dvbcfg[i];
                if (!f.inuse || !f.running || f.bf.handle >= NSLOTS) continue;
                const filtercount &c = dvbfcount[f.bf.handle];
                series(perfilter[m]);
                add(",slot=\"");
                num(static_cast<unsigned>(i));
                add("\",pid=\"");
                num(f.bf.pid);
                if (f.group) {
                    add("\",group=\"");
                    for (int shift = 24; shift >= 0; shift -= 8) {
                        num((f.group >> shift) & 0xFF);
                        if (shift) add(".");
                    }
                }
                add("\"} ");
                num(m ? c.bytes : c.sections);
                add("\n");
            }
        }
        // The DVBv5 statistics in their units, those the driver gives.
        dvbseries sv[NSERIES];
        int k = readfails ? 0 : signalseries(dvbsig, sv);
        for (int i = 0; i < k; i++) {
            family(sv[i].row);
            series(sv[i].row);
            put("} %.15g\n", sv[i].value);
        }
    }
    // The interface's own packet and byte counters are node_exporter's
    // (netdev collector, node_network_receive_*): not repeated here.
    one(seriesof("velk_log_lines_lost_total"), loglost);
    onesigned(seriesof("velk_start_time_seconds"), velkstart);
    return overflow ? std::string_view() : std::string_view(text, used);
}

int writemetrics(const frontend &fe) {
    if (!metricsfile[0]) return 0;
    std::string_view t = fmtmetrics(fe);
    if (t.empty()) {
        errno = ENOBUFS;
        return -1;
    }
    return replacefile(metricsfile, t.data(), t.size());
}
