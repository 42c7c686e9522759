// SPDX-License-Identifier: ISC
// The metrics file: its series, the interface counters it reports, the file
// put in place whole, the configuration keys around it, and the table of
// series against what the writer emits and what velk(8) and
// docs/reference.md list.
#include "dvbapi.h"
#include "gse.h"
#include "fakedev.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// A metric name: "velk_" and then letters, digits or '_'; its length in line from pos, or 0.
size_t namelen(const std::string &line, size_t pos) {
    // The caller must keep pos within the line, or compare throws. meta passes 7 only after
    // matching a prefix of seven characters, and sample passes 0.
    if (line.compare(pos, 5, "velk_") != 0) return 0;
    size_t n = 5;
    // The cast is needed because isalnum is undefined for a negative char.
    while (pos + n < line.size() &&
           (isalnum(static_cast<unsigned char>(line[pos + n])) || line[pos + n] == '_'))
        n++;
    return n > 5 ? n : 0;
}

// "# HELP name text" or "# TYPE name type".
bool meta(const std::string &line, std::string &kind, std::string &name, std::string &rest) {
    // Both prefixes are seven characters long, so the name starts at index 7 for either kind.
    if (line.rfind("# HELP ", 0) != 0 && line.rfind("# TYPE ", 0) != 0) return false;
    size_t n = namelen(line, 7);
    // Asks for a space and at least one character after the name. In "# TYPE velk_sync gauge" the
    // name is 9 long, the space is at 16 and the rest starts at 17.
    if (!n || line.size() < 7 + n + 2 || line[7 + n] != ' ') return false;
    kind = line.substr(2, 4);
    name = line.substr(7, n);
    rest = line.substr(7 + n + 1);
    return true;
}

// "name value" or "name{labels} value", the value a decimal.
bool sample(const std::string &line, std::string &name, std::string &labels, std::string &value) {
    size_t n = namelen(line, 0);
    if (!n) return false;
    name = line.substr(0, n);
    size_t pos = n;
    labels.clear();
    if (pos < line.size() && line[pos] == '{') {
        // The labels keep both braces, so they can be joined to the name as a map key. They end at
        // the first closing brace.
        size_t close = line.find('}', pos);
        if (close == std::string::npos) return false;
        labels = line.substr(pos, close + 1 - pos);
        pos = close + 1;
    }
    if (pos >= line.size() || line[pos] != ' ') return false;
    value = line.substr(pos + 1);
    // Digits only: a sign, a point or an exponent makes the line no sample.
    return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Metrics : ::testing::Test {
    std::string dir;
    frontend fe{};

    void SetUp() override {
        fake::reset();
        stats = velkstats{};
        readfails = false;
        dvbrx = rxcount{};
        strcpy(dvbif, "dvb0");
        velkstart = 1700000000;
        char tmpl[] = "/tmp/velk-metrics-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setfreq(fe, 12662750);
        fe.symbolrate = 22000000;
        fe.sync = 127;
        fe.fsync = 1;
        fe.agc = 0x0800;
        fe.nest = 10;
        fe.vber = 3;
    }
    void TearDown() override {
        cardaway = false;
        lossstat = lossstats{};
        metricsfile[0] = 0;
        strcpy(netroot, "/sys/class/net");
        strcpy(dvbif, "dvb0");
        std::string rm = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(rm.c_str()), 0);
    }
    std::string text() {
        std::string_view t = fmtmetrics(fe);
        return std::string(t);
    }
    // The samples by "name{labels}", each checked to follow its family's
    // HELP and TYPE lines, no family given twice, and every sample to name
    // the DVB interface first, as node_exporter's label device (left out of
    // the key).
    std::map<std::string, std::string> samples(const std::string &t) {
        std::map<std::string, std::string> out;
        std::map<std::string, int> seen; // HELP and TYPE lines of each family
        std::string family;
        std::istringstream in(t);
        std::string line;
        while (std::getline(in, line)) {
            std::string kind, name, rest;
            if (meta(line, kind, name, rest)) {
                if (kind == "HELP") {
                    EXPECT_EQ(seen[name]++, 0) << "twice: " << line;
                } else {
                    EXPECT_EQ(seen[name]++, 1) << "TYPE without HELP: " << line;
                    EXPECT_TRUE(rest == "gauge" || rest == "counter") << line;
                    EXPECT_EQ(rest == "counter", name.ends_with("_total")) << line;
                }
                family = name;
                continue;
            }
            std::string labels, value;
            EXPECT_TRUE(sample(line, name, labels, value)) << line;
            EXPECT_EQ(name, family) << "a sample outside its family: " << line;
            const std::string first = "{device=\"dvb0\"";
            EXPECT_EQ(labels.rfind(first, 0), 0u) << "no device label: " << line;
            if (labels.rfind(first, 0) == 0) {
                std::string more = labels.substr(first.size());
                labels = more == "}" ? "" : "{" + more.substr(1);
            }
            out[name + labels] = value;
        }
        return out;
    }
    void write(const std::string &rel, const std::string &body) {
        std::string p = dir + "/" + rel;
        std::string mk = "mkdir -p \"$(dirname '" + p + "')\"";
        ASSERT_EQ(system(mk.c_str()), 0);
        std::ofstream(p) << body;
    }
};

TEST_F(Metrics, EverySeriesWithItsValue) {
    dvbcfg[0].inuse = 1;
    dvbcfg[1].inuse = 1;
    dvbcfg[4].inuse = 1;
    dvbcfg[4].byreq = 1;
    dvbcfg[5].running = 1; // not in use: not counted
    stats.bytype[0] = 1;
    stats.bytype[2] = 3;
    stats.bytype[4] = 2;
    stats.other = 5;
    stats.empty = 6;
    stats.dropped = 7;
    stats.shortdg = 8;
    stats.tablefull = 9;
    stats.tuning = 10;
    stats.devfail[0] = 11;
    stats.devfail[3] = 12;
    stats.retunes[RETUNE_NOLOCK] = 13;
    stats.retunes[RETUNE_NODATA] = 14;
    stats.overflow = 15;
    lossstat = {16, 17, {18, 19, 20}};
    controlbuffer = 1048576;
    loglost = 15;
    dvbrx = {true, 5000000000ull, 123456789012ull}; // node_exporter's: not repeated
    auto s = samples(text());
    std::map<std::string, std::string> want = {
        {"velk_build_info{version=\"" VELK_VERSION "\"}", "1"},
        {"velk_card_up", "1"},
        {"velk_lock", "1"},
        {"velk_sync", "127"},
        {"velk_agc", "255"},
        {"velk_vber", "3"},
        {"velk_nest", "10"},
        {"velk_fsync", "1"},
        {"velk_frequency_hertz", "12662750000"},
        {"velk_symbol_rate_baud", "22000000"},
        {"velk_filters{origin=\"configured\"}", "2"},
        {"velk_filters{origin=\"requested\"}", "1"},
        {"velk_filters{origin=\"membership\"}", "0"},
        {"velk_filters_held", "0"}, // the card is there: nothing waits for it
        {"velk_card_losses_total", "16"},
        {"velk_held_filters_total", "17"},
        {"velk_nodata_steps_total{step=\"retune\"}", "18"},
        {"velk_nodata_steps_total{step=\"filters\"}", "19"},
        {"velk_nodata_steps_total{step=\"reopen\"}", "20"},
        {"velk_datagrams_total{type=\"release\"}", "1"},
        {"velk_datagrams_total{type=\"filter\"}", "0"},
        {"velk_datagrams_total{type=\"group\"}", "3"},
        {"velk_datagrams_total{type=\"read\"}", "0"},
        {"velk_datagrams_total{type=\"write\"}", "2"},
        {"velk_datagrams_total{type=\"other\"}", "5"},
        {"velk_datagrams_total{type=\"empty\"}", "6"},
        {"velk_refused_total{reason=\"disallowed\"}", "7"},
        {"velk_refused_total{reason=\"short\"}", "8"},
        {"velk_refused_total{reason=\"table_full\"}", "9"},
        {"velk_refused_total{reason=\"tuning\"}", "10"},
        {"velk_device_failures_total{request=\"VGFRONTEND\"}", "11"},
        {"velk_device_failures_total{request=\"VSFRONTEND\"}", "0"},
        {"velk_device_failures_total{request=\"SETBFILTER\"}", "0"},
        {"velk_device_failures_total{request=\"SHUTDOWN\"}", "12"},
        {"velk_retunes_total{cause=\"nolock\"}", "13"},
        {"velk_retunes_total{cause=\"nodata\"}", "14"},
        {"velk_control_dropped_total", "15"},
        {"velk_control_buffer_bytes", "1048576"},
        {"velk_log_lines_lost_total", "15"},
        {"velk_start_time_seconds", "1700000000"},
    };
    loglost = 0;
    controlbuffer = CONTROL_BUFFER_DEFAULT; // as the tests after this one expect
    EXPECT_EQ(s, want);
}

TEST_F(Metrics, WhatIsUnknownIsLeftOut) {
    fe.sync = 3;
    EXPECT_EQ(samples(text())["velk_lock"], "0");
    // A failed read of the card: no lock and no signal figures from an old
    // record, and the card said not to answer.
    readfails = true;
    auto s = samples(text());
    for (const char *name :
         {"velk_lock", "velk_sync", "velk_agc", "velk_vber", "velk_nest", "velk_fsync"})
        EXPECT_EQ(s.count(name), 0u) << name;
    EXPECT_EQ(s["velk_card_up"], "0");
    EXPECT_EQ(s["velk_frequency_hertz"], "12662750000");
    // A card away: down, and what the table holds for it waits.
    readfails = false;
    cardaway = true;
    dvbcfg[0].inuse = dvbcfg[3].inuse = dvbcfg[3].running = dvbcfg[7].inuse = 1;
    s = samples(text());
    EXPECT_EQ(s["velk_card_up"], "0");
    EXPECT_EQ(s["velk_filters_held"], "2");
    EXPECT_EQ(s["velk_start_time_seconds"], "1700000000");
}

TEST_F(Metrics, SignedDatagramsAddTheTrailersRefusals) {
    // Without a key file the trailer's series are absent, not zero.
    EXPECT_EQ(samples(text()).count("velk_refused_total{reason=\"auth_replay\"}"), 0u);
    strcpy(authkeys, "/etc/velk.keys");
    // Gives 20 to 24 in index order, which ties each reason's label to its place in the array.
    for (int i = 0; i < NAUTHFAIL; i++) authrefused[i] = 20 + i;
    auto s = samples(text());
    // Put back before the checks, since the fixture's TearDown does not touch the key file name or
    // these counts.
    authkeys[0] = 0;
    for (auto &n : authrefused) n = 0;
    EXPECT_EQ(s["velk_refused_total{reason=\"auth_length\"}"], "20");
    EXPECT_EQ(s["velk_refused_total{reason=\"auth_unknown_key\"}"], "21");
    EXPECT_EQ(s["velk_refused_total{reason=\"auth_bad_mac\"}"], "22");
    EXPECT_EQ(s["velk_refused_total{reason=\"auth_window\"}"], "23");
    EXPECT_EQ(s["velk_refused_total{reason=\"auth_replay\"}"], "24");
    // The trailer's refusals must not be added to the older reason as well.
    EXPECT_EQ(s["velk_refused_total{reason=\"disallowed\"}"], "0");
}

TEST_F(Metrics, ADvbAdapterAddsItsDemuxCounts) {
    EXPECT_EQ(samples(text()).count("velk_demux_sections_total"), 0u); // the card: none
    dvbapi = true;
    // The order is sections, frames, dropped, overflows, refused frames, tunings without lock. The
    // first value is above 4294967295, so a count cut to 32 bits would show.
    dvbcount = {5000000000, 4, 3, 2, 1, 6};
    auto s = samples(text());
    dvbapi = false;
    dvbcount = {};
    EXPECT_EQ(s["velk_demux_sections_total"], "5000000000");
    EXPECT_EQ(s["velk_demux_frames_total"], "4");
    EXPECT_EQ(s["velk_demux_dropped_total"], "3");
    EXPECT_EQ(s["velk_demux_overflows_total"], "2");
    EXPECT_EQ(s["velk_demux_refused_frames_total"], "1");
    EXPECT_EQ(s["velk_tunings_without_lock_total"], "6");
}

TEST_F(Metrics, EachRunningFilterCountsItsSectionsAndBytes) {
    // Slot 0 is filled by hand so that the request below lands in slot 1, which the assertion on
    // its group confirms.
    dvbcfg[0] = filterslot{};
    dvbcfg[0].inuse = dvbcfg[0].running = 1; // configured: no group
    dvbcfg[0].bf.pid = 100;
    dvbcfg[0].bf.handle = 7;
    ctlmsg m{};
    m.type = CMD_SETIPFILTER;
    m.addr = 0xEF010203; // 239.1.2.3
    ASSERT_GE(setfilter(3, &m), 0);
    ASSERT_EQ(dvbcfg[1].group, 0xEF010203u);
    // In use but not running: handle 8 has counts below, and they must still not be reported.
    dvbcfg[2].inuse = 1; // never started: nothing passes it
    dvbcfg[2].bf.handle = 8;
    // The counts are found by the filter's handle, not its slot: slot 0 has handle 7 and so
    // reports this entry.
    dvbfcount[7] = {3, 3000};
    dvbfcount[dvbcfg[1].bf.handle] = {5000000000, 7000000000};
    dvbfcount[8] = {9, 9};
    EXPECT_EQ(samples(text()).count("velk_filter_sections_total{slot=\"0\",pid=\"100\"}"), 0u);
    dvbapi = true;
    auto s = samples(text());
    dvbapi = false;
    for (auto &c : dvbfcount) c = filtercount{};
    EXPECT_EQ(s["velk_filter_sections_total{slot=\"0\",pid=\"100\"}"], "3");
    EXPECT_EQ(s["velk_filter_bytes_total{slot=\"0\",pid=\"100\"}"], "3000");
    // 515 is 0x0203, the last two octets of 239.1.2.3. A filter without a group, as in slot 0, has
    // no group label.
    EXPECT_EQ(s["velk_filter_sections_total{slot=\"1\",pid=\"515\",group=\"239.1.2.3\"}"],
              "5000000000");
    EXPECT_EQ(s["velk_filter_bytes_total{slot=\"1\",pid=\"515\",group=\"239.1.2.3\"}"],
              "7000000000");
    int n = 0;
    // Two running filters with a sections and a bytes series each make 4.
    for (const auto &[k, v] : s) n += k.starts_with("velk_filter_");
    EXPECT_EQ(n, 4); // slot 2's filter does not run
}

TEST_F(Metrics, AnInterfaceNameIsEscapedInItsLabel) {
    strcpy(dvbif, "a\"b\\c");
    // Searches the raw text, because samples() accepts only dvb0 as the device. The quote and the
    // backslash must each gain a backslash.
    EXPECT_NE(text().find("velk_card_up{device=\"a\\\"b\\\\c\"} 1\n"), std::string::npos);
}

TEST_F(Metrics, InterfaceCountersFromSysfs) {
    // netroot is a fixed array and strcpy does not check its room, so the path and its final zero
    // must fit.
    ASSERT_LT(dir.size(), sizeof netroot);
    strcpy(netroot, dir.c_str());
    // The largest 64-bit unsigned value, with the newline that ends the file: neither may be taken
    // for an error.
    write("dvb0/statistics/rx_packets", "18446744073709551615\n");
    write("dvb0/statistics/rx_bytes", "42\n");
    rxcount r{};
    ASSERT_EQ(readrx("dvb0", &r), 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.packets, 18446744073709551615ull);
    EXPECT_EQ(r.bytes, 42u);

    struct {
        const char *name, *packets, *bytes; // nullptr: no such file
        int err;
    } bad[] = {
        {"gone", nullptr, nullptr, ENOENT},
        {"half", "1\n", nullptr, ENOENT},
        {"junk", "12x\n", "1\n", EINVAL},
        {"empty", "", "1\n", EINVAL},
    };
    for (auto &b : bad) {
        std::string base = std::string(b.name) + "/statistics/";
        if (b.packets) write(base + "rx_packets", b.packets);
        if (b.bytes) write(base + "rx_bytes", b.bytes);
        // Starts out as a good reading, so ok can only be false afterwards if the failed read
        // cleared it. In "half" the packets are readable, yet the missing bytes file fails the
        // whole reading.
        rxcount out{true, 7, 7};
        // Cleared so that an error left by an earlier case can't pass for this one's.
        errno = 0;
        EXPECT_EQ(readrx(b.name, &out), -1) << b.name;
        EXPECT_EQ(errno, b.err) << b.name;
        EXPECT_FALSE(out.ok) << b.name;
    }
}

TEST_F(Metrics, TheFileIsReplacedWholeNeverThroughALink) {
    EXPECT_EQ(writemetrics(fe), 0); // no file: nothing to do
    std::string path = dir + "/velk.prom";
    strcpy(metricsfile, path.c_str());
    // A link planted at the temporary's name is removed, not followed.
    std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
    std::string target = dir + "/target";
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
    // With this mask a file created as 0644 would end up 0600. The mode checked below therefore
    // has to be set whatever the umask is.
    umask(077);
    ASSERT_EQ(writemetrics(fe), 0);
    umask(022);
    EXPECT_EQ(slurp(path), text());
    EXPECT_EQ(slurp(target), "keep\n");
    // The temporary must be gone once the file is in place.
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Into a folder that is not there: an error, and nothing left behind.
    strcpy(metricsfile, (dir + "/none/velk.prom").c_str());
    EXPECT_EQ(writemetrics(fe), -1);
    EXPECT_EQ(errno, ENOENT);
}

struct MetricsConfig : Metrics {
    std::string path;
    void SetUp() override {
        // The base must run first, as it makes the folder that path is built from.
        Metrics::SetUp();
        path = dir + "/velk.conf";
    }
    int read(const std::string &t) {
        // Every case compares its full list of warnings, so those logged by the case before must
        // not remain.
        fake::reset();
        // Binary, so that the "\r\n" cases reach readcfg byte for byte.
        std::ofstream(path, std::ios::binary) << t;
        return readcfg(path.c_str(), &fe);
    }
};

TEST_F(MetricsConfig, KeysAndTheirWarnings) {
    // A later line wins, and a key without a value takes the setting back to its default. A bad
    // value is warned about but still used as far as it reads: "10s" gives 10.
    struct {
        std::string text;
        std::string file;
        int32_t nodata;
        std::string warning; // after "PATH:"; empty: none
    } cases[] = {
        {"metrics_file /run/velk/velk.prom\nnodata_after 30\n", "/run/velk/velk.prom", 30, ""},
        {"metrics_file /run/velk/velk.prom\r\nnodata_after 5\r\n", "/run/velk/velk.prom", 5, ""},
        {"metrics_file /a.prom\nmetrics_file\nnodata_after 9\nnodata_after\n", "", 0, ""},
        {"metrics_file /run/velk/metrics\n", "/run/velk/metrics", 0,
         "1: metrics_file: '/run/velk/metrics' does not end in .prom, which a textfile "
         "collector needs"},
        {"nodata_after -5\n", "", 0, "1: nodata_after: '-5' is not a number of seconds, read as 0"},
        {"nodata_after 10s\n", "", 10,
         "1: nodata_after: '10s' is not a number of seconds, read as 10"},
        {"nodata_after 10 20\n", "", 10, "1: nodata_after: words after the value ignored"},
    };
    for (auto &c : cases) {
        metricsfile[0] = 0;
        nodataafter = 0;
        read(c.text);
        EXPECT_EQ(metricsfile, c.file) << c.text;
        EXPECT_EQ(nodataafter, c.nodata) << c.text;
        // Other log levels are passed over, but the warnings must match exactly, so a case that
        // expects none fails on any.
        std::vector<std::string> got, want;
        if (!c.warning.empty()) want.push_back(path + ":" + c.warning);
        for (auto &l : fake::log)
            if (l.level == LOG_WARNING) got.push_back(l.text);
        EXPECT_EQ(got, want) << c.text;
    }
    // nodataafter is not restored by the fixture's TearDown, so the last case's 10 would carry
    // over into later tests.
    nodataafter = 0;
    metricsfile[0] = 0;
}

// What the writer or a document says of one series: its type, its labels
// but device (every series has it), and the values of each label that takes
// a fixed set.
struct seriesinfo {
    std::string type;
    std::set<std::string> labels;
    std::map<std::string, std::set<std::string>> values;
};
using catalogue = std::map<std::string, seriesinfo>;

// Labels whose values are velk's build, a slot, a PID, an address or an
// input stream: no fixed set for a document to list.
const std::set<std::string> freelabels = {"version", "slot", "pid", "group", "isi"};

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t`");
    size_t e = s.find_last_not_of(" \t`");
    return b == std::string::npos ? "" : s.substr(b, e + 1 - b);
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(trim(part));
    return out;
}

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// "NAME" or "NAME{LABEL,...}" into the entry's name and labels; false if the
// name is no series name.
bool head(const std::string &s, std::string &name, seriesinfo &info) {
    size_t n = namelen(s, 0);
    if (!n) return false;
    name = s.substr(0, n);
    if (n == s.size()) return true;
    if (s[n] != '{' || s.back() != '}') return false;
    for (const auto &l : split(s.substr(n + 1, s.size() - n - 2), ','))
        if (!l.empty()) info.labels.insert(l);
    return true;
}

// The writer's series, every one of its samples' labels and their values.
catalogue emitted(const std::string &text) {
    catalogue out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string kind, name, rest, labels, value;
        if (meta(line, kind, name, rest)) {
            if (kind == "TYPE") out[name].type = rest;
            continue;
        }
        if (!sample(line, name, labels, value)) continue;
        seriesinfo &s = out[name];
        // {a="x",b="y"}: the values in quotes, backslash escapes taken.
        for (size_t i = 1; i + 1 < labels.size();) {
            size_t eq = labels.find("=\"", i);
            if (eq == std::string::npos) break;
            std::string label = labels.substr(i, eq - i), v;
            for (i = eq + 2; i < labels.size() && labels[i] != '"'; i++) {
                if (labels[i] == '\\' && i + 1 < labels.size()) i++;
                v += labels[i];
            }
            i += 2; // the quote and the comma
            if (label == "device") continue;
            s.labels.insert(label);
            if (!freelabels.count(label)) s.values[label].insert(v);
        }
    }
    return out;
}

std::string lines(const std::string &path, std::vector<std::string> &out) {
    std::ifstream f(path);
    if (!f) return "cannot read " + path;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return "";
}

// velk(8)'s section "Metrics file": each series an entry
//   .It Li NAME{LABEL,...} Pq TYPE
// whose body gives, for each label of a fixed set, a line
//   .Li LABEL : Cm VALUE , VALUE ...
// and then the series' meaning.
catalogue manpage(const std::string &path, std::vector<std::string> &errors) {
    catalogue out;
    std::vector<std::string> text;
    if (std::string e = lines(path, text); !e.empty()) {
        errors.push_back(e);
        return out;
    }
    for (size_t i = 0; i + 1 < text.size();) // a line ending in a backslash goes on
        if (text[i].ends_with('\\')) {
            text[i].pop_back();
            text[i] += text[i + 1];
            text.erase(text.begin() + static_cast<std::ptrdiff_t>(i + 1));
        } else {
            i++;
        }
    bool in = false;
    seriesinfo *entry = nullptr;
    std::string name;
    bool meaning = false;
    auto done = [&] {
        if (entry && !meaning) errors.push_back("velk(8): " + name + " has no meaning");
        entry = nullptr;
    };
    for (const auto &l : text) {
        if (l == ".Ss Metrics file") {
            in = true;
            continue;
        }
        if (!in) continue;
        if (l.starts_with(".Ss ") || l.starts_with(".Sh ")) break;
        if (l.starts_with(".It ") || l.starts_with(".El")) {
            done();
            if (l.starts_with(".El")) continue;
            auto w = words(l);
            seriesinfo s;
            if (w.size() != 5 || w[1] != "Li" || w[3] != "Pq" || !head(w[2], name, s)) {
                errors.push_back("velk(8): not an entry '.It Li NAME{LABELS} Pq TYPE': " + l);
                continue;
            }
            s.type = w[4];
            if (!out.emplace(name, s).second) errors.push_back("velk(8): " + name + " twice");
            entry = &out[name];
            meaning = false;
            continue;
        }
        if (!entry) continue;
        auto w = words(l);
        if (w.size() >= 4 && w[0] == ".Li" && w[2] == ":" && w[3] == "Cm") {
            auto &v = entry->values[w[1]];
            for (size_t i = 4; i < w.size(); i++)
                if (w[i] != "," && w[i] != ".") v.insert(w[i]);
        } else {
            meaning = true;
        }
    }
    done();
    return out;
}

// docs/reference.md's table of series, a row each:
//   | NAME{LABEL,...} | TYPE | LABEL: VALUE, VALUE; LABEL: ... | meaning |
catalogue reference(const std::string &path, std::vector<std::string> &errors) {
    catalogue out;
    std::vector<std::string> text;
    if (std::string e = lines(path, text); !e.empty()) {
        errors.push_back(e);
        return out;
    }
    size_t i = 0;
    while (i < text.size() && !text[i].starts_with("| series | type | label values | what |")) i++;
    for (i += 2; i < text.size() && text[i].starts_with("|"); i++) {
        auto cells = split(text[i], '|'); // the first is before the first bar
        std::string name;
        seriesinfo s;
        if (cells.size() != 5 || !head(cells[1], name, s) || cells[2].empty() || cells[4].empty()) {
            errors.push_back("reference.md: not a row '| NAME{LABELS} | TYPE | VALUES | what |': " +
                             text[i]);
            continue;
        }
        s.type = cells[2];
        for (const auto &part : split(cells[3], ';')) {
            if (part.empty()) continue;
            size_t colon = part.find(':');
            if (colon == std::string::npos) {
                errors.push_back("reference.md: " + name + ": not 'LABEL: VALUES': " + part);
                continue;
            }
            auto &v = s.values[trim(part.substr(0, colon))];
            for (const auto &x : split(part.substr(colon + 1), ','))
                if (!x.empty()) v.insert(x);
        }
        if (!out.emplace(name, s).second) errors.push_back("reference.md: " + name + " twice");
    }
    if (out.empty()) errors.push_back("reference.md: no table of series");
    return out;
}

std::string join(const std::set<std::string> &s) {
    std::string out;
    for (const auto &x : s) out += (out.empty() ? "" : ",") + x;
    return "{" + out + "}";
}

// The table's rows: each series' type, labels and fixed words.
catalogue rows() {
    catalogue out;
    for (const seriesdef &r : seriestab) {
        seriesinfo &s = out[std::string(r.name)];
        s.type = r.type == METRIC_COUNTER ? "counter" : "gauge";
        for (const auto &l : split(std::string(r.labels), ','))
            if (!l.empty()) s.labels.insert(l);
        for (std::string_view v : r.values) s.values[std::string(r.labels)].insert(std::string(v));
    }
    return out;
}

// How a side that should match the table says what it lacks of the table's
// and what it has beyond it, each followed by a series or a series and one
// of its label's words; why, if set, adds the cause of a lack.
struct side {
    std::string where, lacks, extra;
    std::string (*why)(const std::string &name) = nullptr;
};

// Each way: every row and word of the table in the other side, with its
// type and labels, and nothing on that side beyond the table.
void compare(const catalogue &table, const catalogue &other, const side &s,
             std::vector<std::string> &errors) {
    for (const auto &[name, t] : table) {
        auto it = other.find(name);
        if (it == other.end()) {
            errors.push_back(s.where + s.lacks + name + (s.why ? s.why(name) : ""));
            continue;
        }
        const seriesinfo &o = it->second;
        if (o.type != t.type)
            errors.push_back(s.where + ": " + name + " is a " + o.type + ", its row a " + t.type);
        if (o.labels != t.labels)
            errors.push_back(s.where + ": " + name + " has the labels " + join(o.labels) +
                             ", its row " + join(t.labels));
        auto word = [&](const std::string &label, const std::string &v) {
            return name + "{" + label + "=\"" + v + "\"}";
        };
        for (const auto &[label, values] : t.values) {
            auto ov = o.values.count(label) ? o.values.at(label) : std::set<std::string>{};
            for (const auto &v : values)
                if (!ov.count(v))
                    errors.push_back(s.where + s.lacks + word(label, v) +
                                     (s.why ? s.why(name) : ""));
        }
        for (const auto &[label, values] : o.values) {
            auto tv = t.values.count(label) ? t.values.at(label) : std::set<std::string>{};
            for (const auto &v : values)
                if (!tv.count(v)) errors.push_back(s.where + s.extra + word(label, v));
        }
    }
    for (const auto &[name, o] : other)
        if (!table.count(name)) errors.push_back(s.where + s.extra + name);
}

// Why the writer's text lacks a row: if a write in the writer's sources
// names the series, the fixture lacks the condition it is written under;
// else no write is left for the row.
std::string unwritten(const std::string &name) {
    std::string call = "seriesof(\"" + name + "\")";
    for (const char *file : {"/metrics.cpp", "/dvbstat.cpp"})
        if (slurp(std::string(VELK_DAEMON_SOURCES) + file).find(call) != std::string::npos)
            return " (the fixture does not set the condition of its write)";
    return " (no write names it: a dead row)";
}

// Every condition a series has, on: a DVB adapter whose driver gives every
// figure in both scales, follow_groups, signed datagrams, and a running
// filter of each origin.
struct MetricsDocuments : Metrics {
    void SetUp() override {
        Metrics::SetUp();
        dvbapi = true;
        followgroups = true;
        bcastgroup = 0xEF010203;
        nfollows = 1;
        strcpy(authkeys, "/etc/velk.keys");
        gsecfg.on = true; // a generic stream, a multistream's frame seen
        gsecount.matype = 0x40;
        gsecount.isiframes[3] = 1;
        dvbsig = dvbsignal{};
        dvbsig.read = dvbsig.dbm = dvbsig.strel = dvbsig.db = dvbsig.cnrrel = true;
        dvbsig.pre = dvbsig.post = dvbsig.blocks = true;
        dvbsig.blktotal = 1;
        struct {
            int slot, refcnt, members;
            uint32_t group;
        } filters[] = {{0, 0, 0, 0}, {10, 1, 0, 0xEF010203}, {11, 1, 1, 0xEF010204}};
        for (const auto &f : filters) {
            filterslot &s = dvbcfg[f.slot];
            s = filterslot{};
            s.inuse = s.running = 1;
            s.byreq = f.slot >= NCFGSLOTS;
            s.refcnt = f.refcnt;
            s.members = static_cast<uint8_t>(f.members);
            s.group = f.group;
            s.bf.handle = static_cast<uint16_t>(f.slot);
        }
    }
    void TearDown() override {
        dvbapi = false;
        followgroups = false;
        bcastgroup = 0;
        nfollows = 0;
        authkeys[0] = 0;
        gsecfg.on = false;
        gsereset();
        dvbsig = dvbsignal{};
        fake::reset();
        Metrics::TearDown();
    }
};

TEST_F(MetricsDocuments, TheTableOfSeriesIsWhatTheDocumentsListAndTheWriterEmits) {
    catalogue table = rows(), writer = emitted(text());
    std::vector<std::string> errors;
    compare(table, manpage(VELK_MANPAGE, errors),
            {"velk(8)", " lacks ", " lists what the table has no row or word for: "}, errors);
    compare(table, reference(VELK_REFERENCE, errors),
            {"reference.md", " lacks ", " lists what the table has no row or word for: "}, errors);
    compare(table, writer,
            {"the writer", " never emits, with every condition on, ",
             " emits what the table has no row or word for: ", unwritten},
            errors);
    std::string all;
    for (const auto &e : errors) all += "\n  " + e;
    EXPECT_TRUE(errors.empty()) << errors.size() << " differences:" << all;
}

} // namespace
