// SPDX-License-Identifier: ISC
// The DVBv5 channel file: sections "[NAME]" of "KEY = VALUE" lines, '#'
// comments. Only the keys of a satellite tuning are read; the rest (PIDs,
// services, INVERSION, anything a newer writer adds) are passed over, so a
// file from dvbv5-scan or from the scan tables works as it is.
#include "channel.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// s from pos on (pos at most its size): substr's check would pull in
// the library's exceptions.
std::string_view from(std::string_view s, size_t pos) {
    // Callers keep pos in range: chanline passes 1 for a line that starts with '[' and eq + 1 for
    // an '=' it has found, so at most pos equals the size and the view is empty.
    return std::string_view(s.data() + pos, s.size() - pos);
}

// Narrows the view without copying the bytes. A carriage return is dropped only at the end, where
// a CRLF file leaves one.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A whole decimal number up to max.
bool number(std::string_view s, uint32_t max, uint32_t *out) {
    // UINT32_MAX has ten digits, and ten digits cannot overflow the 64-bit sum, so one comparison
    // with max after the loop is enough. Zero padding beyond ten characters is refused too.
    if (s.empty() || s.size() > 10) return false;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > max) return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

struct word {
    std::string_view w;
    uint32_t v;
};
constexpr word DELIVERY[] = {{"DVBS", SYS_DVBS}, {"DVBS2", SYS_DVBS2}};
constexpr word POLARIZATION[] = {{"HORIZONTAL", 1}, {"LEFT", 1}, {"VERTICAL", 0}, {"RIGHT", 0}};
constexpr word FEC[] = {{"1/2", FEC_1_2},   {"2/3", FEC_2_3},  {"3/4", FEC_3_4}, {"3/5", FEC_3_5},
                        {"4/5", FEC_4_5},   {"5/6", FEC_5_6},  {"7/8", FEC_7_8}, {"8/9", FEC_8_9},
                        {"9/10", FEC_9_10}, {"AUTO", FEC_AUTO}};
// QAM/AUTO is what a scan writes when it did not learn the modulation: the
// file is silent, and DVB-S2 then needs the configuration's own.
constexpr word MODULATION[] = {{"QPSK", QPSK},
                               {"PSK/8", PSK_8},
                               {"APSK/16", APSK_16},
                               {"APSK/32", APSK_32},
                               {"QAM/AUTO", TUNE_UNSET}};
constexpr word ROLLOFF[] = {
    {"35", ROLLOFF_35}, {"25", ROLLOFF_25}, {"20", ROLLOFF_20}, {"AUTO", ROLLOFF_AUTO}};
constexpr word PILOT[] = {{"ON", PILOT_ON}, {"OFF", PILOT_OFF}, {"AUTO", PILOT_AUTO}};

// The match is exact, case included. On a miss *out is left alone, so the field keeps what it
// held.
template <size_t N>
bool lookup(const word (&t)[N], std::string_view s, uint32_t *out) {
    for (const auto &w : t)
        if (w.w == s) {
            *out = w.v;
            return true;
        }
    return false;
}

// One entry for each field of channel, in order. A field left out here would start at 0, which for
// pol and sat is a real setting and could not be told from silence.
constexpr channel NONE = {TUNE_UNSET, TUNE_UNSET, TUNE_UNSET, TUNE_UNSET, TUNE_UNSET,
                          TUNE_UNSET, TUNE_UNSET, TUNE_UNSET, TUNE_UNSET, TUNE_UNSET};

// Needs r->cur to be set. The problem's line number replaces that of the section's head.
__attribute__((format(printf, 2, 3))) void fault(chanreader *r, const char *fmt, ...) {
    chanpick *p = r->cur;
    if (p->bad) return; // the first problem is the one said
    p->bad = true;
    p->line = r->lineno;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(p->why, sizeof p->why, fmt, ap);
    va_end(ap);
}

// The precision of "%.*s" must be an int. The cap of 40 lets a key, a value and the fixed text fit
// together in the 160 bytes of why.
int len(std::string_view s) {
    return static_cast<int>(std::min<size_t>(s.size(), 40));
}

// A key not listed here leaves ok true and is passed over. A repeated key overwrites the earlier
// value, and a listed key with an empty value is a fault.
void entry(chanreader *r, std::string_view key, std::string_view v) {
    channel &c = r->cur->ch;
    bool ok = true;
    if (key == "DELIVERY_SYSTEM")
        ok = lookup(DELIVERY, v, &c.delivery);
    else if (key == "FREQUENCY") // kHz: a satellite's, as it is sent down
        ok = number(v, UINT32_MAX - 1, &c.khz);
    else if (key == "SYMBOL_RATE")
        ok = number(v, UINT32_MAX - 1, &c.symbolrate);
    else if (key == "POLARIZATION")
        ok = lookup(POLARIZATION, v, &c.pol);
    else if (key == "INNER_FEC")
        ok = lookup(FEC, v, &c.fec);
    else if (key == "MODULATION")
        ok = lookup(MODULATION, v, &c.modulation);
    else if (key == "ROLLOFF")
        ok = lookup(ROLLOFF, v, &c.rolloff);
    else if (key == "PILOT")
        ok = lookup(PILOT, v, &c.pilot);
    else if (key == "STREAM_ID")
        ok = number(v, 255, &c.streamid);
    else if (key == "SAT_NUMBER")
        ok = number(v, 1, &c.sat);
    if (!ok)
        fault(r, "%.*s = %.*s: not a value velk can tune", len(key), key.data(), len(v), v.data());
}

} // namespace

// The name is kept both as text and, if it is a number, as a position. Position 0 matches nothing,
// because chanline counts a section before it compares.
void chanbegin(chanreader *r, std::string_view name) {
    *r = chanreader{};
    name = name.substr(0, sizeof r->want - 1);
    memcpy(r->want, name.data(), name.size());
    r->want[name.size()] = 0;
    if (!number(name, UINT32_MAX - 1, &r->wantpos)) r->wantpos = 0;
    r->byname.ch = r->bypos.ch = NONE;
}

void chanline(chanreader *r, std::string_view line, bool cut) {
    // Counted before anything is skipped, so that blank lines and comments keep the number in step
    // with the file.
    r->lineno++;
    std::string_view s = trim(line);
    if (s.empty() || s[0] == '#') return;
    if (s[0] == '[') {
        r->sections++;
        r->cur = nullptr;
        std::string_view name = from(s, 1);
        // Without a ']' the name is the rest of the line; such a head can be picked by position
        // only, and is then a fault. With "2" wanted and the sections [A], [B], [2], B goes to
        // bypos and [2] to byname, and chanend takes the second.
        size_t end = name.find(']');
        name = trim(name.substr(0, end));
        // The first section of the name, or at the position, is the one.
        chanpick *p = !r->byname.seen && end != std::string_view::npos && name == r->want
                          ? &r->byname
                      : !r->bypos.seen && r->sections == r->wantpos ? &r->bypos
                                                                    : nullptr;
        if (!p) return;
        p->seen = true;
        p->line = r->lineno;
        // Has to be set before the call of fault, which writes through cur.
        r->cur = p;
        if (end == std::string_view::npos)
            fault(r, "%.*s: a section's name without its ']'", len(s), s.data());
        return;
    }
    // Lines before the first section or in one not wanted end here, so mistakes in them are not
    // reported.
    if (!r->cur) return;
    // Tested after comments and heads, so an overlong comment does not spoil the channel.
    if (cut) {
        fault(r, "a line longer than velk reads");
        return;
    }
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) {
        fault(r, "'%.*s': not KEY = VALUE", len(s), s.data());
        return;
    }
    entry(r, trim(s.substr(0, eq)), trim(from(s, eq + 1)));
}

// Takes one of the two picks; faults in the other do not count. *why points into msg or into the
// reader, so it holds only until either is used again. *out is written on success alone.
int chanend(chanreader *r, channel *out, const char **why, int *line) {
    static char msg[200];
    chanpick *p = r->byname.seen ? &r->byname : r->bypos.seen ? &r->bypos : nullptr;
    *line = 0;
    if (!p) {
        snprintf(msg, sizeof msg, "no channel '%s' (%u in the file)", r->want, r->sections);
        *why = msg;
        return -1;
    }
    *line = p->line;
    // Tested before the missing keys: a refused value can leave its field unset, and would
    // otherwise be reported as absent instead of wrong.
    if (p->bad) {
        *why = p->why;
        return -1;
    }
    const channel &c = p->ch;
    const char *missing = c.delivery == TUNE_UNSET     ? "DELIVERY_SYSTEM"
                          : c.khz == TUNE_UNSET        ? "FREQUENCY"
                          : c.symbolrate == TUNE_UNSET ? "SYMBOL_RATE"
                          : c.pol == TUNE_UNSET        ? "POLARIZATION"
                                                       : nullptr;
    if (missing) {
        snprintf(msg, sizeof msg, "channel '%s' has no %s", r->want, missing);
        *why = msg;
        return -1;
    }
    *out = c;
    return 0;
}

// What a path names when it is not a regular file, for the refusal.
static const char *kind(mode_t m) {
    return S_ISFIFO(m)   ? "a FIFO, not a regular file"
           : S_ISCHR(m)  ? "a character device, not a regular file"
           : S_ISBLK(m)  ? "a block device, not a regular file"
           : S_ISDIR(m)  ? "a directory, not a regular file"
           : S_ISSOCK(m) ? "a socket, not a regular file"
                         : "not a regular file";
}

int readchannel(const char *path, std::string_view name, channel *out, const char **why,
                int *line) {
    static chanreader r;
    static char buf[4096];
    static char cur[256]; // longer lines are cut, and said if they are the channel's
    static char big[80];
    chanbegin(&r, name);
    *line = 0;
    snprintf(big, sizeof big, "larger than %zu bytes (%zu MiB), more than a channel file holds",
             CHANMAX, CHANMAX >> 20);
    // The file is read in the loop, at start-up and at each reload: a FIFO
    // would hold it in open() or read(), a device may never end, or act on
    // being opened at all. A regular file only, looked at before it is
    // opened and again once it is (it may have been swapped); O_NONBLOCK so
    // that not even a swap can wait for a writer.
    struct stat st;
    if (stat(path, &st) < 0) {
        *why = strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = kind(st.st_mode);
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    int e = 0;
    if (fstat(fd, &st) < 0) {
        e = errno;
        *why = strerror(e);
    } else if (!S_ISREG(st.st_mode)) {
        e = EINVAL;
        *why = kind(st.st_mode);
    } else if (static_cast<uint64_t>(st.st_size) > CHANMAX) {
        e = EFBIG;
        *why = big;
    }
    size_t len = 0, total = 0;
    bool cut = false;
    while (!e) {
        ssize_t n;
        do n = read(fd, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            e = errno;
            *why = strerror(e);
        }
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        if (total > CHANMAX) { // it grew since fstat
            e = EFBIG;
            *why = big;
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n') {
                chanline(&r, std::string_view(cur, len), cut);
                len = 0;
                cut = false;
            } else if (len < sizeof cur) {
                cur[len++] = buf[i];
            } else {
                cut = true;
            }
        }
    }
    close(fd);
    if (e) {
        errno = e;
        return -1;
    }
    if (len || cut) chanline(&r, std::string_view(cur, len), cut);
    if (chanend(&r, out, why, line) < 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}
