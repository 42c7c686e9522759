// SPDX-License-Identifier: ISC
// Baseband frames and GSE on arbitrary bytes. The first byte says how the
// rest is fed: bit 0 as whole frames, else as the demux's sections; bit 1
// with the second byte as stream_id; bit 2 leaves the headers' CRC-8 as it
// is (else it is made right, so that the frames get past it). Then pieces:
// a length byte and that many bytes, a frame or a section's body.
#include "dvbapi.h"
#include "gse.h"
#include "invariants.h"

#include <cstring>

namespace {

const uint8_t HOST[6] = {0x00, 0x02, 0x0A, 0x4D, 0x00, 0x01};
size_t frames;

// What comes out is an IP packet whole, to an address a filter passes.
void check(const uint8_t *f, size_t n) {
    frames++;
    FUZZ_CHECK(n >= 14 + 20 && n <= 14 + GSE_PDU_MAX);
    FUZZ_CHECK(!memcmp(f, HOST, 6) || (f[0] == 0x01 && f[1] == 0x00 && f[2] == 0x5E));
    FUZZ_CHECK(!memcmp(f + 6, FRAME_SOURCE.data(), 6));
    unsigned type = unsigned{f[12]} << 8 | f[13];
    FUZZ_CHECK(type == 0x0800 || type == 0x86DD);
    const uint8_t *ip = f + 14;
    size_t len = type == 0x0800 ? (size_t{ip[2]} << 8 | ip[3]) : 40 + (size_t{ip[4]} << 8 | ip[5]);
    FUZZ_CHECK(len == n - 14 && ip[0] >> 4 == (type == 0x0800 ? 4 : 6));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool set;
    if (!set) {
        bfilter host{}, groups{};
        for (size_t k = 0; k < 6; k++)
            host.filt[static_cast<size_t>(MACWORD[k])] = static_cast<uint16_t>(HOST[k] << 8 | 0xFF);
        const uint8_t prefix[3] = {0x01, 0x00, 0x5E};
        for (size_t k = 0; k < 3; k++)
            groups.filt[static_cast<size_t>(MACWORD[k])] =
                static_cast<uint16_t>(prefix[k] << 8 | 0xFF);
        gsewant(0, host);
        gsewant(1, groups);
        gseout = check;
        set = true;
    }
    gsereset();
    frames = 0;
    if (size < 2) return 0;
    uint8_t mode = data[0];
    gseisi = mode & 2 ? data[1] : TUNE_UNSET;
    data += 2;
    size -= 2;
    static uint8_t piece[256 + 3];
    while (size) {
        size_t n = data[0] < size - 1 ? data[0] : size - 1;
        const uint8_t *p = data + 1;
        data += 1 + n;
        size -= 1 + n;
        if (mode & 1) {
            memcpy(piece, p, n);
            if (!(mode & 4) && n >= BBHEADER_LEN) piece[9] = crc8(piece, 9);
            bbframe(piece, n);
            continue;
        }
        if (!n) {
            bbsection(nullptr, 0);
            continue;
        }
        piece[0] = TABLE_BBFRAME;
        piece[1] = 0;
        piece[2] = static_cast<uint8_t>(n);
        memcpy(piece + 3, p, n);
        if (!(mode & 4) && p[0] == BBFRAME_START && n >= 1 + BBHEADER_LEN)
            piece[3 + 10] = crc8(piece + 4, 9);
        bbsection(piece, 3 + n);
    }
    const gsecounts &c = gsecount;
    FUZZ_CHECK(c.pdus == frames);
    uint64_t isis = 0;
    for (uint64_t k : c.isiframes) isis += k;
    FUZZ_CHECK(isis <= c.frames);
    FUZZ_CHECK(c.bytes >= 20 * c.pdus);
    return 0;
}
