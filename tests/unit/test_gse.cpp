// SPDX-License-Identifier: ISC
// Baseband frames and GSE without a kernel: frames built here byte by byte,
// fed as the demux's sections or whole, and the Ethernet frames that come
// out compared with the PDUs that went in.
#include "gse.h"

#include "dvbapi.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

std::vector<bytes> out;
void collect(const uint8_t *f, size_t n) {
    out.emplace_back(f, f + n);
}

bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes be16(unsigned v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
bytes be32(uint32_t v) {
    return be16(v >> 16) + be16(v & 0xFFFF);
}

// An IPv4 UDP datagram to dst (a.b.c.d as one word) with a payload of n bytes.
bytes ipv4(uint32_t dst, size_t n = 8, uint8_t fill = 0x5A) {
    bytes p = {0x45, 0};
    p = p + be16(static_cast<unsigned>(28 + n)) + bytes{0, 1, 0, 0, 64, 17, 0, 0} +
        be32(0xC6336401) + be32(dst) + be16(4000) + be16(5000) +
        be16(static_cast<unsigned>(8 + n)) + be16(0);
    p.resize(28 + n, fill);
    return p;
}

bytes shorter(bytes b) {
    b.pop_back();
    return b;
}

bytes gsepacket(bool s, bool e, unsigned lt, const bytes &body) {
    return be16((s ? 0x8000u : 0) | (e ? 0x4000u : 0) | lt << 12 |
                static_cast<unsigned>(body.size())) +
           body;
}
bytes whole(unsigned lt, const bytes &label, const bytes &pdu, unsigned type = 0x0800) {
    return gsepacket(true, true, lt, be16(type) + label + pdu);
}
// A PDU in fragments: the first carries cut bytes of it, the rest split at
// the cuts given; the CRC-32 over total length, type, label and PDU.
std::vector<bytes> fragments(uint8_t id, unsigned lt, const bytes &label, const bytes &pdu,
                             std::vector<size_t> cuts, bool badcrc = false) {
    bytes all = be16(0x0800) + label + pdu;
    bytes crcd = be16(static_cast<unsigned>(all.size())) + all;
    uint32_t crc = crc32(crcd.data(), crcd.size()) ^ (badcrc ? 1 : 0);
    std::vector<bytes> v;
    size_t at = 0;
    cuts.push_back(pdu.size());
    for (size_t i = 0; i < cuts.size(); i++) {
        bytes part(pdu.begin() + static_cast<long>(at), pdu.begin() + static_cast<long>(cuts[i]));
        at = cuts[i];
        bool last = i + 1 == cuts.size();
        if (i == 0)
            v.push_back(gsepacket(true, false, lt,
                                  bytes{id} + be16(static_cast<unsigned>(all.size())) +
                                      be16(0x0800) + label + part));
        else
            v.push_back(gsepacket(false, last, 3, bytes{id} + part + (last ? be32(crc) : bytes{})));
    }
    return v;
}

constexpr uint8_t GC_MIS_ACM = 0x40, GC_SIS_CCM = 0x70;
bytes frame(const bytes &df, uint8_t matype = GC_SIS_CCM, uint8_t isi = 0, size_t pad = 0) {
    bytes h = bytes{matype, isi} + be16(0) + be16(static_cast<unsigned>((df.size() + pad) * 8)) +
              bytes{0, 0, 0};
    h.push_back(crc8(h.data(), 9));
    bytes f = h + df;
    f.resize(f.size() + pad, 0);
    return f;
}
// The sections a driver makes of a frame: 0xB8 and 179 bytes, then a
// counter and 179 bytes each, the last L its bytes plus one.
std::vector<bytes> sections(const bytes &f) {
    std::vector<bytes> v;
    size_t at = 0;
    for (uint8_t k = 0; at < f.size(); k++) {
        size_t take = std::min<size_t>(179, f.size() - at);
        bytes s = {TABLE_BBFRAME, 0, static_cast<uint8_t>(take + 1), k ? k : BBFRAME_START};
        s.insert(s.end(), f.begin() + static_cast<long>(at),
                 f.begin() + static_cast<long>(at + take));
        at += take;
        v.push_back(s);
    }
    return v;
}
void feed(const bytes &f) {
    for (const bytes &s : sections(f)) bbsection(s.data(), s.size());
}

const bytes HOSTMAC = {0x00, 0x02, 10, 77, 0, 1};
const bytes GROUPMAC = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
constexpr uint32_t HOST = 0x0A4D0001, GROUP = 0xEF010203, OTHER = 0x0A4D0009;

bfilter filterfor(const bytes &mac) {
    bfilter bf{};
    for (size_t k = 0; k < 6; k++)
        bf.filt[static_cast<size_t>(MACWORD[k])] = static_cast<uint16_t>(mac[k] << 8 | 0xFF);
    return bf;
}

struct Gse : ::testing::Test {
    void SetUp() override {
        gsereset();
        gseout = collect;
        gseisi = TUNE_UNSET;
        out.clear();
        gsewant(0, filterfor(HOSTMAC));
        gsewant(3, filterfor(GROUPMAC));
        for (auto &c : dvbfcount) c = filtercount{};
    }
    void TearDown() override {
        for (int i = 0; i < NSLOTS; i++) gseunwant(i);
        for (auto &c : dvbfcount) c = filtercount{};
        gsereset();
        gseout = nullptr;
        gseisi = TUNE_UNSET;
        out.clear();
    }
    // The frames out: destination address and the PDU behind the header.
    static bytes dst(size_t i) { return bytes(out.at(i).begin(), out.at(i).begin() + 6); }
    static bytes pdu(size_t i) { return bytes(out.at(i).begin() + 14, out.at(i).end()); }
};

TEST_F(Gse, TheChecksumsAreTheStandardsOnes) {
    const uint8_t check[] = "123456789";
    EXPECT_EQ(crc8(check, 9), 0xBC);
    EXPECT_EQ(crc32(check, 9), 0x0376E6E7u);
}

// Each label type, and the address a PDU without a 6-byte label is judged by.
TEST_F(Gse, EveryLabelTypePassesByItsAddressOrTheDestinations) {
    struct {
        const char *what;
        bytes df;
        bytes dst; // empty: dropped
        int drop;
    } cases[] = {
        {"6-byte label wanted", whole(0, HOSTMAC, ipv4(OTHER)), HOSTMAC, -1},
        {"6-byte label not wanted", whole(0, {0, 2, 1, 2, 3, 4}, ipv4(HOST)), {}, PDUDROP_FILTERED},
        {"3-byte label, group wanted", whole(1, {1, 2, 3}, ipv4(GROUP)), GROUPMAC, -1},
        {"broadcast, the host's address", whole(2, {}, ipv4(HOST)), HOSTMAC, -1},
        {"broadcast, another host", whole(2, {}, ipv4(OTHER)), {}, PDUDROP_FILTERED},
        {"re-use of the label before",
         whole(0, HOSTMAC, ipv4(OTHER)) + whole(3, {}, ipv4(OTHER, 9)), HOSTMAC, -1},
        {"re-use with no label before", whole(3, {}, ipv4(HOST)), {}, PDUDROP_NOLABEL},
        {"not IP", whole(0, HOSTMAC, ipv4(HOST), 0x0806), {}, PDUDROP_MALFORMED},
        {"IPv4 length beyond the PDU",
         whole(0, HOSTMAC, shorter(ipv4(HOST))),
         {},
         PDUDROP_MALFORMED},
        {"optional extension skipped",
         whole(0, HOSTMAC, bytes{0xAA, 0xBB} + be16(0x0800) + ipv4(HOST), 0x0200), HOSTMAC, -1},
        {"mandatory extension unknown",
         whole(0, HOSTMAC, ipv4(HOST), 0x0081),
         {},
         PDUDROP_EXTENSION},
    };
    for (const auto &c : cases) {
        SetUp();
        bbframe(frame(c.df).data(), frame(c.df).size());
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gsecount.frames, 1u);
        if (c.dst.empty()) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(gsecount.pdudropped[c.drop], 1u);
            continue;
        }
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(dst(out.size() - 1), c.dst);
        EXPECT_EQ(out.back()[12], 0x08);
        EXPECT_EQ(bytes(out.back().begin() + 6, out.back().begin() + 12),
                  bytes(FRAME_SOURCE.begin(), FRAME_SOURCE.end()));
        bytes got = pdu(out.size() - 1);
        EXPECT_EQ(got.size(), size_t{got[2]} << 8 | got[3]);
    }
}

TEST_F(Gse, PaddingEndsTheDataField) {
    bytes df = whole(0, HOSTMAC, ipv4(HOST)) + bytes{0x00, 0x05, 0, 0, 0, 0, 0} +
               whole(0, HOSTMAC, ipv4(HOST));
    bbframe(frame(df).data(), frame(df).size());
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(gsecount.pdudropped[PDUDROP_MALFORMED], 0u);
}

// A PDU in three fragments over three frames, sent as the demux gives
// sections; then one whose CRC-32 fails, and the whole PDU after it passes.
TEST_F(Gse, FragmentsAcrossFramesAreJoinedAndTheirCrcChecked) {
    bytes p = ipv4(GROUP, 600, 0x11);
    auto f = fragments(7, 1, {9, 9, 9}, p, {200, 400});
    feed(frame(f[0], GC_MIS_ACM, 5));
    feed(frame(f[1] + whole(2, {}, ipv4(HOST)), GC_MIS_ACM, 5));
    EXPECT_EQ(out.size(), 1u); // the whole one between
    feed(frame(f[2], GC_MIS_ACM, 5, 300));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(pdu(1), p);
    EXPECT_EQ(dst(1), GROUPMAC);

    auto bad = fragments(8, 0, HOSTMAC, ipv4(HOST, 300), {100}, true);
    feed(frame(bad[0], GC_MIS_ACM, 5));
    feed(frame(bad[1] + whole(0, HOSTMAC, ipv4(HOST, 20)), GC_MIS_ACM, 5));
    EXPECT_EQ(gsecount.pdudropped[PDUDROP_CRC32], 1u);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(pdu(2), ipv4(HOST, 20));
    EXPECT_EQ(gsecount.frames, 5u);
    EXPECT_EQ(gsecount.isiframes[5], 5u);
    EXPECT_EQ(gsecount.pdus, 3u);
}

// Fragment IDs are per stream: the same ID on two ISIs are two PDUs, and
// a fragment's ID alone does not join a PDU of another stream.
TEST_F(Gse, ReassemblyIsByStreamAndFragmentId) {
    bytes a = ipv4(HOST, 100, 0xA), b = ipv4(HOST, 100, 0xB);
    auto fa = fragments(1, 0, HOSTMAC, a, {50}), fb = fragments(1, 0, HOSTMAC, b, {60});
    bbframe(frame(fa[0], GC_MIS_ACM, 1).data(), frame(fa[0], GC_MIS_ACM, 1).size());
    bbframe(frame(fb[0], GC_MIS_ACM, 2).data(), frame(fb[0], GC_MIS_ACM, 2).size());
    bbframe(frame(fb[1], GC_MIS_ACM, 2).data(), frame(fb[1], GC_MIS_ACM, 2).size());
    bbframe(frame(fa[1], GC_MIS_ACM, 1).data(), frame(fa[1], GC_MIS_ACM, 1).size());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(pdu(0), b);
    EXPECT_EQ(pdu(1), a);
}

TEST_F(Gse, AnUnfinishedPduIsGivenUpAfterItsBound) {
    auto f = fragments(4, 0, HOSTMAC, ipv4(HOST, 100), {50});
    bbframe(frame(f[0]).data(), frame(f[0]).size());
    bytes empty = frame({});
    for (uint32_t i = 0; i <= REASM_FRAMES; i++) bbframe(empty.data(), empty.size());
    EXPECT_EQ(gsecount.pdudropped[PDUDROP_LOST], 1u);
    bbframe(frame(f[1]).data(), frame(f[1]).size());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(gsecount.pdudropped[PDUDROP_LOST], 2u); // its end, without a start
}

// What loses a frame, and that the next one passes.
TEST_F(Gse, BadFramesAreDroppedAndCountedAndTheNextPasses) {
    bytes good = frame(whole(0, HOSTMAC, ipv4(HOST, 400)));
    bytes badcrc = good;
    badcrc[3] ^= 1;
    bytes ts = good;
    ts[0] = 0xF0;
    ts[9] = crc8(ts.data(), 9);
    bytes hem = good;
    hem[0] = 0xB0;
    hem[9] = crc8(hem.data(), 9);
    feed(badcrc);
    feed(good);
    EXPECT_EQ(gsecount.dropped[BBDROP_CRC8], 1u);
    EXPECT_EQ(out.size(), 1u);
    auto s = sections(good);
    ASSERT_GE(s.size(), 3u);
    bbsection(s[0].data(), s[0].size());
    bbsection(s[2].data(), s[2].size()); // the counter skips
    for (size_t i = 3; i < s.size(); i++) bbsection(s[i].data(), s[i].size());
    EXPECT_EQ(gsecount.dropped[BBDROP_LOST], 1u);
    feed(ts);
    feed(hem);
    EXPECT_EQ(gsecount.dropped[BBDROP_NOTGENERIC], 2u);
    bbsection(s[0].data(), s[0].size());
    bbsection(nullptr, 0); // the demux's buffer ran over
    EXPECT_EQ(gsecount.dropped[BBDROP_LOST], 2u);
    feed(good);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(gsecount.frames, 2u);
}

// The data field is DFL/8 bytes, whatever the sections carry after it.
TEST_F(Gse, TheHeadersLengthEndsTheFrame) {
    bytes f = frame(whole(0, HOSTMAC, ipv4(HOST)));
    bytes longer = f + whole(0, HOSTMAC, ipv4(HOST, 30));
    feed(longer);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(pdu(0), ipv4(HOST));
}

// The PID read as transport packets: each packet's section, a continuity gap
// or an errored packet losing the frame under way, a repeat counted once, an
// adaptation field passed over.
TEST_F(Gse, PacketsOfThePidGiveTheirSections) {
    auto packets = [](const bytes &f, uint8_t cc0, bool adaptation = false) {
        bytes ts;
        uint8_t cc = cc0;
        for (const bytes &s : sections(f)) {
            bytes p = {0x47, 0x41, 0x0E,
                       static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | (cc++ & 15))};
            if (adaptation) p = p + bytes{1, 0};
            p = p + bytes{0} + s;
            p.resize(188, 0xFF);
            ts = ts + p;
        }
        return ts;
    };
    bytes f = frame(whole(0, HOSTMAC, ipv4(HOST, 400)));
    bytes ts = packets(f, 0);
    ASSERT_EQ(ts.size(), 188u * 3);
    bytes twice = bytes(ts.begin(), ts.begin() + 188) + ts; // the first packet repeated
    bbpackets(twice.data(), twice.size(), 0x010E);
    EXPECT_EQ(out.size(), 1u);
    bytes gap = packets(f, 3);
    gap.erase(gap.begin() + 188, gap.begin() + 376); // its middle packet lost
    bbpackets(gap.data(), gap.size(), 0x010E);
    bytes tei = packets(f, 6);
    tei[188 + 1] |= 0x80;
    bbpackets(tei.data(), tei.size(), 0x010E);
    bbpackets(ts.data(), ts.size(), 0x0101); // another PID: nothing
    bytes af = packets(frame(whole(0, HOSTMAC, ipv4(HOST, 10))), 9, true);
    bbpackets(af.data(), af.size(), 0x010E);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(gsecount.dropped[BBDROP_LOST], 2u);
}

TEST_F(Gse, StreamIdTakesOnlyItsInputStream) {
    gseisi = 2;
    for (uint8_t isi : {1, 2, 3}) feed(frame(whole(0, HOSTMAC, ipv4(HOST, isi)), GC_MIS_ACM, isi));
    feed(frame(whole(0, HOSTMAC, ipv4(HOST, 9))));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(pdu(0), ipv4(HOST, 2));
    EXPECT_EQ(gsecount.dropped[BBDROP_OTHERISI], 3u);
    EXPECT_EQ(gsecount.isiframes[2], 1u);
    char line[1024];
    std::string l(line, gseline(line, sizeof line));
    EXPECT_NE(l.find("gse frames=1 crc8=0 lost=0 not_generic=0 other_isi=3 "), std::string::npos)
        << l;
    EXPECT_NE(l.find(" rolloff=0.35 mode=ACM isi=2:1\n"), std::string::npos) << l;
    // A line cut short by its buffer is still a line.
    EXPECT_EQ(gseline(line, 40), 39u);
    EXPECT_EQ(line[38], '\n');
}

TEST_F(Gse, AFilterWithoutAnAddressPassesEveryLabelAndAStoppedOneNone) {
    gseunwant(0);
    gseunwant(3);
    bytes f = frame(whole(0, {0, 2, 1, 2, 3, 4}, ipv4(OTHER)));
    bbframe(f.data(), f.size());
    EXPECT_TRUE(out.empty());
    gsewant(5, bfilter{});
    bbframe(f.data(), f.size());
    EXPECT_EQ(out.size(), 1u);
}

// A delivered PDU counts once, to the first filter that passes its label
// or its destination; a dropped one to none.
TEST_F(Gse, APduCountsToTheFilterThatPassedIt) {
    gsewant(5, bfilter{}); // passes everything, after the others
    bytes df = whole(0, HOSTMAC, ipv4(OTHER, 100)) + whole(2, {}, ipv4(GROUP, 20)) +
               whole(1, {1, 2, 3}, ipv4(GROUP, 30)) + whole(0, {0, 2, 1, 2, 3, 4}, ipv4(HOST)) +
               whole(0, HOSTMAC, ipv4(HOST), 0x0806);
    bbframe(frame(df).data(), frame(df).size());
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(dvbfcount[0].sections, 1u);
    EXPECT_EQ(dvbfcount[0].bytes, 128u);
    EXPECT_EQ(dvbfcount[3].sections, 2u);
    EXPECT_EQ(dvbfcount[3].bytes, 48u + 58u);
    EXPECT_EQ(dvbfcount[5].sections, 1u); // the label no other filter passes
    EXPECT_EQ(dvbfcount[5].bytes, 36u);
    EXPECT_EQ(dvbfcount[0].sections + dvbfcount[3].sections + dvbfcount[5].sections, gsecount.pdus);
    EXPECT_EQ(dvbfcount[0].bytes + dvbfcount[3].bytes + dvbfcount[5].bytes, gsecount.bytes);
}

} // namespace
