// SPDX-License-Identifier: ISC
// Datagram sections to Ethernet frames, and the card's section filter as the
// kernel's: plain procedures on plain records.
#include "dvbapi.h"

#include <cstring>

void sctparams(const bfilter &bf, dmx_sct_filter_params *p) {
    *p = dmx_sct_filter_params{};
    p->pid = bf.pid;
    for (size_t i = 0; i < DMX_FILTER_SIZE; i++) {
        auto mask = static_cast<uint8_t>(bf.filt[i] & 0xFF);
        p->filter.mask[i] = mask;
        p->filter.filter[i] = static_cast<uint8_t>(bf.filt[i] >> 8) & mask;
    }
    p->flags = DMX_CHECK_CRC | DMX_IMMEDIATE_START;
}

static constexpr uint8_t LLC_SNAP[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr uint8_t TABLE_DATAGRAM = 0x3E;

// The frame of a datagram of n bytes at d into buf. inbuf: d is a section's
// body in buf, at least 14 bytes in, and the header is written in front of
// its payload, which stays where it is; else the payload is copied in.
static int deliver(const uint8_t *mac, bool llc, uint8_t *d, size_t n, bool inbuf, uint8_t *buf,
                   size_t *at, size_t *flen) {
    unsigned type;
    if (llc) {
        if (n < 8 || memcmp(d, LLC_SNAP, sizeof LLC_SNAP) != 0) return SECT_MALFORMED;
        type = unsigned{d[6]} << 8 | d[7];
        d += 8;
        n -= 8;
    } else if (n > 0 && d[0] >> 4 == 4) {
        type = 0x0800;
    } else if (n > 0 && d[0] >> 4 == 6) {
        type = 0x86DD;
    } else {
        return SECT_MALFORMED;
    }
    // The last section may end in stuffing: the datagram's own length says
    // where it stops.
    if (type == 0x0800) {
        size_t total = n >= 20 ? (size_t{d[2]} << 8 | d[3]) : 0;
        if (n < 20 || d[0] >> 4 != 4 || total < 20 || total > n) return SECT_MALFORMED;
        n = total;
    } else if (type == 0x86DD) {
        size_t total = n >= 40 ? 40 + (size_t{d[4]} << 8 | d[5]) : 0;
        if (n < 40 || d[0] >> 4 != 6 || total > n) return SECT_MALFORMED;
        n = total;
    }
    if (n > FRAME_MAX - 14) return SECT_MALFORMED;
    // In the buffer the header goes over the section's own header (and an
    // LLC/SNAP one): mac is a copy.
    uint8_t *frame = inbuf ? d - 14 : buf;
    if (!inbuf) memcpy(buf + 14, d, n);
    memcpy(frame, mac, 6);
    memcpy(frame + 6, FRAME_SOURCE.data(), 6);
    frame[12] = static_cast<uint8_t>(type >> 8);
    frame[13] = static_cast<uint8_t>(type);
    *at = static_cast<size_t>(frame - buf);
    *flen = 14 + n;
    return SECT_FRAME;
}

int sectionframe(uint8_t *buf, size_t n, reasm *r, size_t *at, size_t *flen) {
    uint8_t *s = buf + SECTION_AT;
    if (n < 3) return SECT_SHORT;
    if (s[0] != TABLE_DATAGRAM) return SECT_OTHER;
    // The read is one whole section: a length that says otherwise lies.
    if (3 + (size_t{s[1] & 0x0Fu} << 8 | s[2]) != n) return SECT_MALFORMED;
    // Without section_syntax_indicator it would end in a checksum, not a CRC.
    if (n < 16) return SECT_SHORT;
    if (!(s[1] & 0x80)) return SECT_MALFORMED;
    uint8_t flags = s[5];
    if (flags & 0x3C) return SECT_SCRAMBLED; // payload or address scrambled
    bool llc = flags & 0x02;
    const uint8_t mac[6] = {s[11], s[10], s[9], s[8], s[4], s[3]};
    uint8_t number = s[6], last = s[7];
    uint8_t *body = s + 12;
    size_t size = n - 16;
    if (number > last) {
        r->active = false;
        return SECT_LOST;
    }
    if (last == 0) {
        r->active = false;
        return deliver(mac, llc, body, size, true, buf, at, flen);
    }
    if (number == 0) {
        r->active = true;
        r->last = last;
        r->llc = llc;
        memcpy(r->mac, mac, sizeof mac);
        memcpy(r->data, body, size);
        r->len = size;
    } else if (!r->active || number != r->next || last != r->last || llc != r->llc ||
               memcmp(mac, r->mac, sizeof mac) != 0 || r->len + size > DATAGRAM_MAX) {
        r->active = false; // the datagram lost a section
        return SECT_LOST;
    } else {
        memcpy(r->data + r->len, body, size);
        r->len += size;
    }
    if (number < last) {
        r->next = static_cast<uint8_t>(number + 1);
        return SECT_KEPT;
    }
    r->active = false;
    return deliver(r->mac, r->llc, r->data, r->len, false, buf, at, flen);
}
