// SPDX-License-Identifier: ISC
// Baseband frames out of their sections, their headers, and the GSE packets
// of their data fields, to Ethernet frames: plain procedures over bytes.
#include "gse.h"

#include "dvbapi.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

gsesetup gsecfg = {false, false, BBFRAME_PID_DEFAULT};
gsecounts gsecount = {0, {}, {}, 0, 0, {}, -1};
void (*gseout)(const uint8_t *frame, size_t n);
uint32_t gseisi = TUNE_UNSET;

namespace {

struct wanted {
    bool used;
    uint8_t value[6], mask[6];
};
wanted wants[NSLOTS];

// The frame being put together from its sections. skip: the rest of a
// frame already lost, or already whole, is passed over without a count.
struct bbasm {
    bool active, skip;
    uint8_t next;
    size_t have, want;
    uint8_t buf[BBHEADER_LEN + BBDATA_MAX];
};
bbasm bb = {false, true, 0, 0, 0, {}};
int lastcc = -1; // the frames' PID's continuity counter, read as packets

// A PDU in fragments: the bytes from its total length field on, as its
// CRC-32 covers them, and the label it goes to, settled at its first
// fragment. A stream is an ISI, or SIS (key 256).
constexpr int NSTREAMKEYS = 257;
struct fragment {
    bool used;
    uint8_t id;
    uint16_t key;
    uint32_t born; // the stream's frame count at its first fragment
    uint64_t order;
    size_t have, want;
    size_t labellen, sent; // the label's bytes, and those its first fragment carried
    uint8_t label[6];
    uint8_t buf[2 + GSE_PDU_MAX];
};
fragment frags[NREASM];
uint32_t framesof[NSTREAMKEYS]; // frames taken, by stream, for the fragments' ages
uint64_t starts;                // first fragments taken, for the oldest
uint8_t frame[14 + GSE_PDU_MAX];

void frameloss(int why) {
    gsecount.dropped[why]++;
}
void pdudrop(int why) {
    gsecount.pdudropped[why]++;
}

// The handle of the first running filter that passes the address, or -1.
int passes(const uint8_t *mac) {
    for (int h = 0; h < NSLOTS; h++) {
        const wanted &w = wants[h];
        if (!w.used) continue;
        bool all = true;
        for (int k = 0; k < 6 && all; k++) all = (mac[k] & w.mask[k]) == (w.value[k] & w.mask[k]);
        if (all) return h;
    }
    return -1;
}

// An IP PDU as a frame. Without a 6-byte label the destination address
// says where it goes, as it would be addressed in MPE: a group to its
// multicast hardware address, an IPv4 unicast to 00:02 and its four bytes
// (the address filter_0 gives the interface).
void deliver(unsigned type, const uint8_t *label, size_t ll, const uint8_t *d, size_t n) {
    // Extension headers, by the scheme GSE shares with ULE: H-LEN 0 is a
    // mandatory one, which velk knows none of; 1 to 5 an optional one of
    // that many 16-bit words, the last of them the next type.
    while (type < 0x0600) {
        size_t words = (type >> 8) & 7;
        if (words == 0) return pdudrop(PDUDROP_EXTENSION);
        if (n < 2 * words) return pdudrop(PDUDROP_MALFORMED);
        type = unsigned{d[2 * words - 2]} << 8 | d[2 * words - 1];
        d += 2 * words;
        n -= 2 * words;
    }
    uint8_t mac[6];
    if (type == 0x0800) {
        size_t total = n >= 20 ? (size_t{d[2]} << 8 | d[3]) : 0;
        if (n < 20 || d[0] >> 4 != 4 || total < 20 || total > n) return pdudrop(PDUDROP_MALFORMED);
        n = total;
        if (ll != 6) {
            if ((d[16] & 0xF0) == 0xE0) {
                const uint8_t m[6] = {0x01,  0x00, 0x5E, static_cast<uint8_t>(d[17] & 0x7F),
                                      d[18], d[19]};
                memcpy(mac, m, 6);
            } else {
                const uint8_t m[6] = {0x00, 0x02, d[16], d[17], d[18], d[19]};
                memcpy(mac, m, 6);
            }
        }
    } else if (type == 0x86DD) {
        size_t total = n >= 40 ? 40 + (size_t{d[4]} << 8 | d[5]) : 0;
        if (n < 40 || d[0] >> 4 != 6 || total > n) return pdudrop(PDUDROP_MALFORMED);
        n = total;
        if (ll != 6) {
            if (d[24] != 0xFF) return pdudrop(PDUDROP_FILTERED); // no filter takes a unicast
            const uint8_t m[6] = {0x33, 0x33, d[36], d[37], d[38], d[39]};
            memcpy(mac, m, 6);
        }
    } else {
        return pdudrop(PDUDROP_MALFORMED);
    }
    if (ll == 6) memcpy(mac, label, 6);
    int h = passes(mac);
    if (h < 0) return pdudrop(PDUDROP_FILTERED);
    memcpy(frame, mac, 6);
    memcpy(frame + 6, FRAME_SOURCE.data(), 6);
    frame[12] = static_cast<uint8_t>(type >> 8);
    frame[13] = static_cast<uint8_t>(type);
    memcpy(frame + 14, d, n);
    gsecount.pdus++;
    gsecount.bytes += n;
    // A PDU is delivered once, so it is counted once, to the filter that
    // let it through, as a section is to the filter that read it.
    dvbfcount[h].sections++;
    dvbfcount[h].bytes += n;
    if (gseout) gseout(frame, 14 + n);
}

constexpr size_t LABELLEN[4] = {6, 3, 0, 0};

fragment *findfrag(uint16_t key, uint8_t id) {
    for (fragment &f : frags)
        if (f.used && f.key == key && f.id == id) return &f;
    return nullptr;
}

// A slot for a first fragment: its own ID's (a PDU that never ended), a
// free one, or the oldest; what is pushed out is lost.
fragment *newfrag(uint16_t key, uint8_t id) {
    fragment *f = findfrag(key, id);
    if (!f)
        for (fragment &g : frags)
            if (!g.used) {
                f = &g;
                break;
            }
    if (!f) {
        f = &frags[0];
        for (fragment &g : frags)
            if (g.order < f->order) f = &g;
    }
    if (f->used) pdudrop(PDUDROP_LOST);
    f->used = true;
    f->key = key;
    f->id = id;
    f->born = framesof[key];
    f->order = starts++;
    return f;
}

void expire(uint16_t key) {
    for (fragment &f : frags)
        if (f.used && f.key == key && framesof[key] - f.born > REASM_FRAMES) {
            f.used = false;
            pdudrop(PDUDROP_LOST);
        }
}

void append(fragment *f, const uint8_t *p, size_t n) {
    if (f->have + n > f->want) {
        f->used = false;
        return pdudrop(PDUDROP_MALFORMED);
    }
    memcpy(f->buf + f->have, p, n);
    f->have += n;
}

// The GSE packets of one data field. Only a packet with S set carries a
// label; the last such label in the frame is what a re-use means.
void gsefield(uint16_t key, const uint8_t *df, size_t dl) {
    bool have = false;
    const uint8_t *last = nullptr;
    size_t lastlen = 0;
    size_t pos = 0;
    while (pos + 2 <= dl) {
        unsigned h = unsigned{df[pos]} << 8 | df[pos + 1];
        bool s = h & 0x8000, e = h & 0x4000;
        unsigned lt = (h >> 12) & 3;
        size_t len = h & 0x0FFF;
        if (!s && !e && lt == 0) return; // padding: the rest carries nothing
        if (pos + 2 + len > dl) return pdudrop(PDUDROP_MALFORMED);
        const uint8_t *p = df + pos + 2;
        pos += 2 + len;
        if (!s) { // a middle or last fragment: its ID, bytes, and at the end the CRC
            if (len < 1 + (e ? 4u : 0u)) {
                pdudrop(PDUDROP_MALFORMED);
                continue;
            }
            fragment *f = findfrag(key, p[0]);
            if (!f) { // its start was lost: said once, by its end
                if (e) pdudrop(PDUDROP_LOST);
                continue;
            }
            append(f, p + 1, len - 1 - (e ? 4 : 0));
            if (!e || !f->used) continue;
            f->used = false;
            const uint8_t *c = p + len - 4;
            uint32_t crc = uint32_t{c[0]} << 24 | uint32_t{c[1]} << 16 | uint32_t{c[2]} << 8 | c[3];
            if (f->have != f->want) {
                pdudrop(PDUDROP_MALFORMED);
            } else if (crc32(f->buf, f->have) != crc) {
                pdudrop(PDUDROP_CRC32);
            } else {
                size_t at = 4 + f->sent; // the label bytes sent: none for a re-use or a broadcast
                deliver(unsigned{f->buf[2]} << 8 | f->buf[3], f->label, f->labellen, f->buf + at,
                        f->have - at);
            }
            continue;
        }
        size_t ll = LABELLEN[lt];
        size_t head = (e ? 2 : 5) + ll; // protocol type (and ID, total length) and label
        if (len < head) {
            pdudrop(PDUDROP_MALFORMED);
            continue;
        }
        const uint8_t *lab = p + head - ll;
        size_t labellen = ll;
        if (lt == 3) {
            if (!have) {
                pdudrop(PDUDROP_NOLABEL);
                continue;
            }
            lab = last;
            labellen = lastlen;
        } else {
            have = true;
            last = lab;
            lastlen = ll;
        }
        if (e) {
            deliver(unsigned{p[0]} << 8 | p[1], lab, labellen, p + head, len - head);
            continue;
        }
        size_t total = size_t{p[1]} << 8 | p[2];
        if (total < 2 + ll) {
            pdudrop(PDUDROP_MALFORMED);
            continue;
        }
        fragment *f = newfrag(key, p[0]);
        f->have = 0;
        f->want = 2 + total;
        f->labellen = labellen;
        f->sent = ll;
        memcpy(f->label, lab, labellen);
        append(f, p + 1, len - 1);
    }
}

} // namespace

uint8_t crc8(const uint8_t *p, size_t n) {
    uint8_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0xD5 : c << 1);
    }
    return c;
}

uint32_t crc32(const uint8_t *p, size_t n) {
    static uint32_t table[256];
    if (!table[1])
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i << 24;
            for (int b = 0; b < 8; b++) c = c & 0x80000000u ? (c << 1) ^ 0x04C11DB7u : c << 1;
            table[i] = c;
        }
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) c = (c << 8) ^ table[(c >> 24) ^ p[i]];
    return c;
}

void gsewant(int handle, const bfilter &bf) {
    if (handle < 0 || handle >= NSLOTS) return;
    wanted &w = wants[handle];
    w.used = true;
    for (int k = 0; k < 6; k++) {
        uint16_t word = bf.filt[static_cast<size_t>(MACWORD[static_cast<size_t>(k)])];
        w.mask[k] = static_cast<uint8_t>(word & 0xFF);
        w.value[k] = static_cast<uint8_t>(word >> 8);
    }
}

void gseunwant(int handle) {
    if (handle >= 0 && handle < NSLOTS) wants[handle] = wanted{};
}

void bbframe(const uint8_t *f, size_t n) {
    if (n < BBHEADER_LEN) return frameloss(BBDROP_MALFORMED);
    if (crc8(f, 9) != f[9]) return frameloss(BBDROP_CRC8);
    uint8_t m1 = f[0];
    size_t dfl = size_t{f[4]} << 8 | f[5];
    if (dfl % 8 || dfl / 8 > BBDATA_MAX || BBHEADER_LEN + dfl / 8 > n)
        return frameloss(BBDROP_MALFORMED);
    if (m1 >> 6 != 1) return frameloss(BBDROP_NOTGENERIC); // GSE-HEM and packetized too
    bool sis = m1 & 0x20;
    uint8_t isi = f[1];
    if (gseisi != TUNE_UNSET && (sis || isi != gseisi)) return frameloss(BBDROP_OTHERISI);
    gsecount.frames++;
    if (!sis) gsecount.isiframes[isi]++;
    gsecount.matype = m1;
    uint16_t key = sis ? 256 : isi;
    framesof[key]++;
    expire(key);
    gsefield(key, f + BBHEADER_LEN, dfl / 8);
}

void bbsection(const uint8_t *s, size_t n) {
    if (!s) { // the demux lost sections
        if (bb.active) frameloss(BBDROP_LOST);
        bb.active = false;
        bb.skip = true;
        return;
    }
    size_t len = n >= 3 ? (size_t{s[1] & 0x0Fu} << 8 | s[2]) : 0;
    if (n < 4 || s[0] != TABLE_BBFRAME || 3 + len != n) {
        if (bb.active) frameloss(BBDROP_MALFORMED);
        bb.active = false;
        bb.skip = true;
        return;
    }
    const uint8_t *body = s + 4;
    size_t bl = len - 1;
    if (s[3] == BBFRAME_START) {
        if (bb.active) frameloss(BBDROP_LOST); // the one before never ended
        bb.active = false;
        bb.skip = true;
        if (bl < BBHEADER_LEN) return frameloss(BBDROP_MALFORMED);
        if (crc8(body, 9) != body[9]) return frameloss(BBDROP_CRC8);
        size_t dfl = size_t{body[4]} << 8 | body[5];
        if (dfl % 8 || dfl / 8 > BBDATA_MAX) return frameloss(BBDROP_MALFORMED);
        bb.want = BBHEADER_LEN + dfl / 8;
        bb.have = 0;
        bb.next = 1;
        bb.active = true;
        bb.skip = false;
    } else if (!bb.active) {
        if (!bb.skip) frameloss(BBDROP_LOST);
        bb.skip = true;
        return;
    } else if (s[3] != bb.next) {
        frameloss(BBDROP_LOST);
        bb.active = false;
        bb.skip = true;
        return;
    } else {
        bb.next++;
    }
    size_t take = bl < bb.want - bb.have ? bl : bb.want - bb.have;
    memcpy(bb.buf + bb.have, body, take);
    bb.have += take;
    if (bb.have < bb.want) return;
    bb.active = false;
    bb.skip = true;
    bbframe(bb.buf, bb.have);
}

void bbpackets(const uint8_t *ts, size_t n, uint16_t pid) {
    for (; n >= 188; ts += 188, n -= 188) {
        const uint8_t *p = ts;
        unsigned afc = (p[3] >> 4) & 3;
        if (p[0] != 0x47 || (unsigned{p[1] & 0x1Fu} << 8 | p[2]) != pid || !(afc & 1)) continue;
        unsigned cc = p[3] & 0x0F;
        bool repeat = lastcc == static_cast<int>(cc);
        bool gap =
            lastcc >= 0 && !repeat && static_cast<int>((lastcc + 1) & 0x0F) != static_cast<int>(cc);
        lastcc = static_cast<int>(cc);
        if (repeat) continue;                            // a packet sent twice counts once
        if (gap || (p[1] & 0x80)) bbsection(nullptr, 0); // lost, or errored
        if (p[1] & 0x80) continue;
        size_t at = 4;
        if (afc == 3) at += 1 + size_t{p[4]};
        // One section a packet, from its start: the pointer field, then it.
        if (!(p[1] & 0x40) || at >= 188 || at + 1 + p[at] + 3 > 188) {
            bbsection(nullptr, 0);
            continue;
        }
        const uint8_t *sec = p + at + 1 + p[at];
        size_t room = static_cast<size_t>(ts + 188 - sec);
        size_t len = 3 + (size_t{sec[1] & 0x0Fu} << 8 | sec[2]);
        bbsection(sec, len <= room ? len : room);
    }
}

void gsereset() {
    lastcc = -1;
    bb.active = false;
    bb.skip = true;
    for (fragment &f : frags) f.used = false;
    memset(framesof, 0, sizeof framesof);
    starts = 0;
    gsecount = gsecounts{};
    gsecount.matype = -1;
}

namespace {
struct linebuf {
    char *buf;
    size_t n, used;
};
[[gnu::format(printf, 2, 3)]] void add(linebuf &b, const char *fmt, ...) {
    if (b.used >= b.n) return;
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintf(b.buf + b.used, b.n - b.used, fmt, ap);
    va_end(ap);
    b.used = k < 0 ? b.n : b.used + static_cast<size_t>(k);
}
} // namespace

size_t gseline(char *buf, size_t n) {
    if (!n) return 0;
    linebuf b = {buf, n, 0};
    const gsecounts &c = gsecount;
    auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    add(b, "gse frames=%llu", ull(c.frames));
    for (int i = 0; i < NBBDROP; i++)
        add(b, " %.*s=%llu", static_cast<int>(bbdropwords[i].size()), bbdropwords[i].data(),
            ull(c.dropped[i]));
    add(b, " pdus=%llu bytes=%llu", ull(c.pdus), ull(c.bytes));
    for (int i = 0; i < NPDUDROP; i++)
        add(b, " pdu_%.*s=%llu", static_cast<int>(pdudropwords[i].size()), pdudropwords[i].data(),
            ull(c.pdudropped[i]));
    if (c.matype >= 0) {
        static const char *const rolloffs[] = {"0.35", "0.25", "0.20", "other"};
        add(b, " rolloff=%s mode=%s", rolloffs[c.matype & 3], c.matype & 0x10 ? "CCM" : "ACM");
    }
    const char *sep = " isi=";
    for (int i = 0; i < 256; i++)
        if (c.isiframes[i]) {
            add(b, "%s%d:%llu", sep, i, ull(c.isiframes[i]));
            sep = ",";
        }
    add(b, "\n");
    if (b.used < n) return b.used;
    if (n >= 2) buf[n - 2] = '\n'; // cut short, but a line still
    return n - 1;
}
