// SPDX-License-Identifier: ISC
// The receive step on arbitrary datagrams from allowed and other senders,
// against the fake device, then the exit path.
//
// Input: a byte of set-up (configured slots, device failures, allow list,
// signed datagrams), then records of [flags][length][bytes]: flags bit 0
// picks a disallowed sender, bit 1 a device failure for that datagram;
// length is taken modulo 201. With signed datagrams on (set-up bit 6),
// flags bit 2 has the record signed with the test key 1, after bit 3 has
// set its timestamp to the clock less (flags >> 4) * 4 seconds. Nothing
// else can carry a valid MAC, so nothing else may reach the device.
#include "invariants.h"

#include <cerrno>
#include <cstring>
#include <sodium.h>

// Key 1 signs; key 2 is known but never used, so its ID with key 1's MAC
// must fail.
static const uint8_t TESTKEY[2][AUTH_KEYBYTES] = {
    {0x5a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
     0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
     0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f},
    {0xa5, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8, 0xf7, 0xf6, 0xf5,
     0xf4, 0xf3, 0xf2, 0xf1, 0xf0, 0xef, 0xee, 0xed, 0xec, 0xeb, 0xea,
     0xe9, 0xe8, 0xe7, 0xe6, 0xe5, 0xe4, 0xe3, 0xe2, 0xe1, 0xe0},
};
constexpr int64_t T0 = 1'700'000'000 * NSEC;

static void setupcfg(uint8_t mask) {
    for (int i = 0; i < 4; i++) {
        if (!(mask & (1 << i))) continue;
        filterslot &s = dvbcfg[i];
        s.inuse = 1;
        s.bf.pid = static_cast<uint16_t>(100 + i);
        s.bf.filt[0] = TABLE_MPE;
        s.bf.len = FILTER_LEN;
    }
}

static void setupauth(bool on) {
    authcnt = 0;
    authkeys[0] = 0;
    authwindow = AUTH_WINDOW_DEFAULT;
    for (uint32_t &n : authrefused) n = 0;
    if (!on) return;
    strcpy(authkeys, "/fuzz/keys");
    for (int k = 0; k < 2; k++) {
        authtab[k] = authkey{};
        authtab[k].id = static_cast<uint32_t>(k + 1);
        memcpy(authtab[k].key, TESTKEY[k], AUTH_KEYBYTES);
    }
    authcnt = 2;
}

static uint32_t refusedsofar() {
    uint32_t n = 0;
    for (uint32_t c : authrefused) n += c;
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fake::reset();
    if (size == 0) return 0;
    setupcfg(data[0]);
    if (data[0] & 0x10) fake::fail(SETBFILTER, EIO, 1);
    setcfgfilter(3);
    if (data[0] & 0x20) allowadd("10.0.0.0/8");
    bool authon = data[0] & 0x40;
    setupauth(authon);
    uint64_t last = 0; // the latest timestamp key 1 should have accepted
    size_t pos = 1;
    int64_t now = 0, wall = T0;
    while (pos + 2 <= size) {
        uint8_t flags = data[pos];
        size_t len = data[pos + 1] % 201;
        pos += 2;
        if (len > size - pos) len = size - pos;
        authmsg buf;
        memset(&buf, 0xA5, sizeof buf);                   // stale bytes must never be read
        size_t got = len < sizeof buf ? len : sizeof buf; // as recvfrom cuts it
        memcpy(&buf, data + pos, got);
        pos += len;
        wall += 7 * NSEC;
        bool signedhere = authon && (flags & 4);
        if (signedhere) {
            if (flags & 8) buf.stamp = static_cast<uint64_t>(wall - (flags >> 4) * 4 * NSEC);
            crypto_auth_hmacsha256(buf.mac, reinterpret_cast<const uint8_t *>(&buf), AUTH_SIGNED,
                                   TESTKEY[0]);
            got = sizeof buf;
        } else if (!authon && got > sizeof(ctlmsg)) {
            got = sizeof(ctlmsg);
        }
        if (flags & 2) {
            for (uint32_t r : {VGFRONTEND, VSFRONTEND, SETBFILTER, SHUTDOWN}) fake::fail(r, EIO, 1);
        }
        size_t before = fake::calls.size();
        uint32_t refusedbefore = refusedsofar();
        int freebefore = 0;
        for (auto &s : dvbcfg) freebefore += !s.inuse;
        uint32_t sender = (flags & 1) ? 0xC0A80001 : 0x7F000001;
        ctldatagram(3, &buf.msg, static_cast<long>(got), sender, now += 7, wall);

        if (!allowed(sender)) FUZZ_CHECK(fake::calls.size() == before);
        if (authon && allowed(sender)) {
            uint64_t w = static_cast<uint64_t>(wall), t = buf.stamp;
            bool inwindow = (t > w ? t - w : w - t) <= uint64_t{AUTH_WINDOW_DEFAULT} * NSEC;
            bool valid = signedhere && buf.keyid == 1 && inwindow && t > last;
            if (valid) {
                last = t;
                FUZZ_CHECK(refusedsofar() == refusedbefore);
            } else {
                FUZZ_CHECK(fake::calls.size() == before);
                FUZZ_CHECK(refusedsofar() == refusedbefore + 1);
            }
        }
        for (size_t c = before; c < fake::calls.size(); c++) {
            if (fake::calls[c].req != SETBFILTER) continue;
            FUZZ_CHECK(freebefore > 0);
            bfilter bf;
            memcpy(&bf, fake::calls[c].rec.data(), sizeof bf);
            for (int k : {3, 4, 5, 10, 11, 12, 13, 14, 15}) FUZZ_CHECK(bf.filt[k] == 0);
        }
        for (auto r : {VGFRONTEND, VSFRONTEND, SETBFILTER, SHUTDOWN}) fake::fail(r, 0, 0);
        checktable();
        // Configured slots are out of reach of requests.
        for (int i = 0; i < 4; i++)
            if (data[0] & (1 << i)) FUZZ_CHECK(dvbcfg[i].inuse && dvbcfg[i].refcnt == 0);
    }
    // The exit path stops every filter the card started, once each (the
    // fake device refuses a handle it does not run).
    size_t before = fake::calls.size(), logged = fake::log.size();
    relcfgfilter(3);
    FUZZ_CHECK(fake::running.empty());
    for (size_t c = before; c < fake::calls.size(); c++) FUZZ_CHECK(fake::calls[c].req == SHUTDOWN);
    FUZZ_CHECK(fake::log.size() == logged);
    return 0;
}
