// SPDX-License-Identifier: ISC
// The metrics file: velk's figures in the text exposition format, for a
// textfile collector to serve. Written whole into a static buffer and put in
// place as the status file is. Every series is velk_*, with HELP and TYPE.
#include "dvbapi.h"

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

namespace {

// Every series at once stays far below this; a text that would not fit is
// not written at all rather than cut.
char text[16384];
size_t used;
bool overflow;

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

void family(const char *name, const char *type, const char *help) {
    put("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A label value: backslash, double quote and newline escaped.
void putlabel(const char *s) {
    for (; *s; s++) {
        if (*s == '\\' || *s == '"')
            put("\\%c", *s);
        else if (*s == '\n')
            put("\\n");
        else
            put("%c", *s);
    }
}

// A sample's name and its first label, left open for more. Every series names
// the DVB interface its velk serves, so that the files of several velk on one
// host can share one collector's folder without clashing. The label is
// "device", as node_exporter names an interface, so that velk's series join
// node_network_* without relabelling.
void series(const char *name) {
    put("%s{device=\"", name);
    putlabel(dvbif);
    put("\"");
}

void counts(const char *name, const char *label, const char *const *values,
            const uint32_t *const *n, int count) {
    for (int i = 0; i < count; i++) {
        series(name);
        put(",%s=\"%s\"} %u\n", label, values[i], *n[i]);
    }
}

} // namespace

std::string_view fmtmetrics(const frontend &fe) {
    used = 0;
    overflow = false;
    family("velk_build_info", "gauge", "velk's version, in the label version; always 1.");
    series("velk_build_info");
    put(",version=\"%s\"} 1\n", VELK_VERSION);
    family("velk_card_up", "gauge",
           "1 while the card (or adapter) answers its status reads, 0 while they fail.");
    series("velk_card_up");
    put("} %d\n", readfails ? 0 : 1);
    // The signal figures are the card's last answer; after a failed read
    // they would be old, so they are left out with the lock.
    if (!readfails) {
        family("velk_lock", "gauge",
               "1 while the card reports lock, 0 without; absent while "
               "the card cannot be read.");
        series("velk_lock");
        put("} %d\n", islocked(fe) ? 1 : 0);
        family("velk_sync", "gauge", "The card's sync value (127 when locked).");
        series("velk_sync");
        put("} %u\n", fe.sync);
        family("velk_agc", "gauge", "The card's AGC value, as the status line shows it.");
        series("velk_agc");
        put("} %u\n", agcdisplay(fe.agc));
        family("velk_vber", "gauge", "The card's Viterbi bit error figure.");
        series("velk_vber");
        put("} %u\n", fe.vber);
        family("velk_nest", "gauge", "The card's noise estimate.");
        series("velk_nest");
        put("} %u\n", unsigned{fe.nest});
        family("velk_fsync", "gauge", "The card's frame sync value.");
        series("velk_fsync");
        put("} %u\n", fe.fsync);
    }
    family("velk_frequency_hertz", "gauge", "The tuned frequency.");
    series("velk_frequency_hertz");
    put("} %llu\n", static_cast<unsigned long long>(uint64_t{FREQ_BASE} * 1000 + fe.freq));
    family("velk_symbol_rate_baud", "gauge", "The tuned symbol rate.");
    series("velk_symbol_rate_baud");
    put("} %u\n", fe.symbolrate);

    family("velk_filters", "gauge", "Section filters in use, by origin.");
    for (const char *origin : {"configured", "requested", "membership"}) {
        uint32_t n = 0;
        for (const auto &s : dvbcfg)
            if (s.inuse && !strcmp(filterorigin(s), origin)) n++;
        series("velk_filters");
        put(",origin=\"%s\"} %u\n", origin, n);
    }
    if (followgroups) {
        family("velk_followed_groups", "gauge",
               "Groups the host is a member of on the DVB interface, followed by velk.");
        series("velk_followed_groups");
        put("} %d\n", nfollows);
        family("velk_unfollowed_groups", "gauge",
               "Groups the host is a member of on the DVB interface beyond those velk follows.");
        series("velk_unfollowed_groups");
        put("} %u\n", unfollowed);
    }

    static constexpr const char *types[] = {"release", "filter", "group", "read",
                                            "write",   "other",  "empty"};
    const uint32_t *bytype[] = {&stats.bytype[0], &stats.bytype[1], &stats.bytype[2],
                                &stats.bytype[3], &stats.bytype[4], &stats.other,
                                &stats.empty};
    family("velk_datagrams_total", "counter",
           "Control datagrams from allowed senders, by request type.");
    counts("velk_datagrams_total", "type", types, bytype, 7);

    static constexpr const char *reasons[] = {"disallowed", "short", "table_full", "tuning"};
    const uint32_t *refused[] = {&stats.dropped, &stats.shortdg, &stats.tablefull, &stats.tuning};
    family("velk_refused_total", "counter", "Control datagrams and requests refused, by reason.");
    counts("velk_refused_total", "reason", reasons, refused, 4);
    if (authkeys[0]) { // signed datagrams: the trailer's refusals too
        static constexpr const char *why[NAUTHFAIL] = {
            "auth_length", "auth_unknown_key", "auth_bad_mac", "auth_window", "auth_replay"};
        const uint32_t *n[NAUTHFAIL] = {
            &authrefused[AUTH_LENGTH - 1], &authrefused[AUTH_UNKNOWN - 1],
            &authrefused[AUTH_BADMAC - 1], &authrefused[AUTH_WINDOW - 1],
            &authrefused[AUTH_REPLAY - 1]};
        counts("velk_refused_total", "reason", why, n, NAUTHFAIL);
    }

    static constexpr const char *requests[] = {"VGFRONTEND", "VSFRONTEND", "SETBFILTER",
                                               "SHUTDOWN"};
    const uint32_t *failed[] = {&stats.devfail[0], &stats.devfail[1], &stats.devfail[2],
                                &stats.devfail[3]};
    family("velk_device_failures_total", "counter", "Failed requests to the card, by request.");
    counts("velk_device_failures_total", "request", requests, failed, 4);

    static constexpr const char *causes[] = {"nolock", "nodata"};
    const uint32_t *retunes[] = {&stats.retunes[RETUNE_NOLOCK], &stats.retunes[RETUNE_NODATA]};
    family("velk_retunes_total", "counter",
           "Tunings written to the card again, by cause: no lock, or lock without data.");
    counts("velk_retunes_total", "cause", causes, retunes, 2);

    family("velk_control_dropped_total", "counter",
           "Control datagrams the kernel dropped because the control socket's buffer was full.");
    series("velk_control_dropped_total");
    put("} %u\n", stats.overflow);
    family("velk_control_buffer_bytes", "gauge",
           "The control socket's receive buffer as set (control_buffer).");
    series("velk_control_buffer_bytes");
    put("} %u\n", controlbuffer);

    if (dvbapi) { // a Linux DVB adapter: its sections, as the status file's demux line
        struct {
            const char *name, *help;
            uint64_t n;
        } demux[] = {
            {"velk_demux_sections_total", "Sections read from the adapter's running filters.",
             dvbcount.sections},
            {"velk_demux_frames_total", "Frames written to the DVB interface.", dvbcount.frames},
            {"velk_demux_dropped_total",
             "Sections dropped: short, malformed, not datagrams, or fragments lost.",
             dvbcount.dropped},
            {"velk_demux_overflows_total",
             "Times a filter's buffer ran over in the kernel and sections were lost.",
             dvbcount.overflows},
            {"velk_demux_refused_frames_total", "Frames the DVB interface refused.",
             dvbcount.taperrors},
            {"velk_tunings_without_lock_total",
             "Tunings the front end took but had not locked on 5 s later.", dvbcount.nolock},
        };
        for (const auto &d : demux) {
            family(d.name, "counter", d.help);
            series(d.name);
            put("} %llu\n", static_cast<unsigned long long>(d.n));
        }
        // Each running filter's share, so that an operator sees which group
        // is receiving: by slot, with its PID and the group that started it.
        static constexpr const char *perfilter[][2] = {
            {"velk_filter_sections_total", "Sections each running filter has passed."},
            {"velk_filter_bytes_total", "Bytes of the sections each running filter has passed."}};
        for (int m = 0; m < 2; m++) {
            family(perfilter[m][0], "counter", perfilter[m][1]);
            for (int i = 0; i < NSLOTS; i++) {
                const filterslot &f = dvbcfg[i];
                if (!f.inuse || !f.running || f.bf.handle >= NSLOTS) continue;
                const filtercount &c = dvbfcount[f.bf.handle];
                series(perfilter[m][0]);
                put(",slot=\"%d\",pid=\"%u\"", i, unsigned{f.bf.pid});
                if (f.group)
                    put(",group=\"%u.%u.%u.%u\"", f.group >> 24, (f.group >> 16) & 0xFF,
                        (f.group >> 8) & 0xFF, f.group & 0xFF);
                put("} %llu\n", static_cast<unsigned long long>(m ? c.bytes : c.sections));
            }
        }
        // The DVBv5 statistics in their units, those the driver gives.
        dvbseries sv[NSERIES];
        int k = readfails ? 0 : signalseries(dvbsig, sv);
        for (int i = 0; i < k; i++) {
            family(sv[i].name, sv[i].type, sv[i].help);
            series(sv[i].name);
            put("} %.15g\n", sv[i].value);
        }
    }
    // The interface's own packet and byte counters are node_exporter's
    // (netdev collector, node_network_receive_*): not repeated here.
    family("velk_log_lines_lost_total", "counter",
           "Log lines that could not be sent to the log socket.");
    series("velk_log_lines_lost_total");
    put("} %u\n", loglost);
    family("velk_start_time_seconds", "gauge", "When velk started, in seconds since the epoch.");
    series("velk_start_time_seconds");
    put("} %lld\n", static_cast<long long>(velkstart));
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
