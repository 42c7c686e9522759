// SPDX-License-Identifier: ISC
// Transport stream packets to whole sections, for the PIDs the running
// filters name, and the section filter compared as the kernel compares it:
// plain procedures on a fixed table, testable without a kernel. The adapter's
// demux passes velk the packets of those PIDs in large reads; one read of a
// section each cost more than the rest of a datagram's way.
#include "dvbapi.h"

#include <array>
#include <cstring>

namespace {

// Eight tables, so that the CRC takes eight bytes a step: every section of
// every followed PID is checked, and a byte at a time would be most of the cost.
using crctables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crctables makecrc() {
    crctables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; b++) c = c & 0x80000000u ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr crctables crc = makecrc();

void abortsec(tspid &a) {
    a.insec = false;
    a.got = 0;
}

// The section's bytes from q on, up to its end; a whole one is handed on.
// What is left of the payload after it in n.
void take(tsdemux *d, tspid &a, const uint8_t *&q, size_t &n, tssection out, void *ctx) {
    if (a.got < 3) {
        size_t want = 3u - a.got;
        size_t k = n < want ? n : want;
        memcpy(a.buf + a.got, q, k);
        a.got = static_cast<uint16_t>(a.got + k);
        q += k;
        n -= k;
        if (a.got < 3) return;
    }
    size_t need = 3 + (size_t{a.buf[1] & 0x0Fu} << 8 | a.buf[2]);
    if (need > SECTION_MAX) { // a length no section has: the rest of the packet with it
        d->dropped++;
        abortsec(a);
        n = 0;
        return;
    }
    size_t k = n < need - a.got ? n : need - a.got;
    memcpy(a.buf + a.got, q, k);
    a.got = static_cast<uint16_t>(a.got + k);
    q += k;
    n -= k;
    if (a.got < need) return;
    abortsec(a);
    // With section_syntax_indicator the section ends in a CRC, which the
    // whole section's own CRC then makes 0.
    if ((a.buf[1] & 0x80) && crc32mpeg(a.buf, need) != 0) {
        d->dropped++;
        return;
    }
    out(ctx, a.pid, a.buf, need);
}

} // namespace

uint32_t crc32mpeg(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t x = c ^ (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
        c = crc[7][x >> 24] ^ crc[6][(x >> 16) & 0xFF] ^ crc[5][(x >> 8) & 0xFF] ^
            crc[4][x & 0xFF] ^ crc[3][p[4]] ^ crc[2][p[5]] ^ crc[1][p[6]] ^ crc[0][p[7]];
    }
    for (; n > 0; p++, n--) c = (c << 8) ^ crc[0][(c >> 24) ^ *p];
    return c;
}

int tsfollow(tsdemux *d, uint16_t pid) {
    if (pid >= 8192) return -1;
    if (d->index[pid]) {
        d->pids[d->index[pid] - 1].users++;
        return 0;
    }
    int i = 0;
    while (i < NSLOTS && d->pids[i].users) i++;
    if (i == NSLOTS) return -1;
    tspid &a = d->pids[i];
    a = tspid{};
    a.pid = pid;
    a.users = 1;
    a.cc = -1;
    d->index[pid] = static_cast<uint8_t>(i + 1);
    return 1;
}

int tsunfollow(tsdemux *d, uint16_t pid) {
    if (pid >= 8192 || !d->index[pid]) return -1;
    tspid &a = d->pids[d->index[pid] - 1];
    if (--a.users > 0) return 0;
    d->index[pid] = 0;
    return 1;
}

void tsrestart(tsdemux *d) {
    for (auto &a : d->pids) {
        abortsec(a);
        a.cc = -1;
    }
}

void tspacket(tsdemux *d, const uint8_t *p, tssection out, void *ctx) {
    if (p[0] != 0x47) {
        d->dropped++;
        return;
    }
    unsigned pid = (p[1] & 0x1Fu) << 8 | p[2];
    if (!d->index[pid]) return;
    tspid &a = d->pids[d->index[pid] - 1];
    if (p[1] & 0x80) { // transport_error_indicator: its counter is not to be trusted either
        abortsec(a);
        a.cc = -1;
        return;
    }
    unsigned afc = p[3] >> 4 & 3;
    int cc = p[3] & 0x0F;
    if (!(afc & 1)) return; // no payload, and its counter does not move
    const uint8_t *q = p + 4;
    size_t n = TS_PACKET - 4;
    if (afc & 2) {
        if (p[4] > 182) {
            abortsec(a);
            a.cc = -1;
            return;
        }
        q += 1 + p[4];
        n -= 1 + size_t{p[4]};
    }
    // A counter that does not follow on: packets lost, or one sent twice, or
    // a stream begun again. The section they carried is broken; the packet
    // itself is taken, so that a new stream's first section is not lost.
    if (a.cc >= 0 && cc != ((a.cc + 1) & 0x0F) && a.insec) {
        d->dropped++;
        abortsec(a);
    }
    a.cc = static_cast<int8_t>(cc);
    if (!(p[1] & 0x40)) { // no section starts here: the one begun before goes on
        if (a.insec) take(d, a, q, n, out, ctx);
        return;
    }
    size_t ptr = n ? *q : 0;
    if (n == 0 || ptr >= n) {
        abortsec(a);
        return;
    }
    q++;
    n--;
    if (a.insec) {
        size_t rest = ptr;
        take(d, a, q, rest, out, ctx);
        if (a.insec) { // the pointer says it ended earlier than its length
            d->dropped++;
            abortsec(a);
        }
    }
    q = p + TS_PACKET - n + ptr;
    n -= ptr;
    // Sections one after another, until stuffing or the packet's end.
    while (n > 0 && *q != 0xFF) {
        a.insec = true;
        a.got = 0;
        take(d, a, q, n, out, ctx);
        if (a.insec) return; // goes on in the next packet
    }
}

bool sectionpasses(const bfilter &bf, const uint8_t *s, size_t n) {
    // Word 0 is the table_id; words 1 to 15 the section's bytes 3 to 17.
    for (size_t i = 0; i < DMX_FILTER_SIZE; i++) {
        auto mask = static_cast<uint8_t>(bf.filt[i] & 0xFF);
        if (!mask) continue;
        size_t at = i ? i + 2 : 0;
        uint8_t b = at < n ? s[at] : 0;
        if ((b ^ static_cast<uint8_t>(bf.filt[i] >> 8)) & mask) return false;
    }
    return true;
}
