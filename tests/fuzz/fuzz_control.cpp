// The receive step on arbitrary datagrams from allowed and other senders,
// against the fake device, then the exit path.
//
// Input: a byte of set-up (configured slots, device failures), then records
// of [flags][length][bytes]: flags bit 0 picks a disallowed sender, bit 1
// a device failure for that datagram; length is taken modulo 201.
#include "invariants.h"

#include <cerrno>
#include <cstring>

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fake::reset();
    if (size == 0) return 0;
    setupcfg(data[0]);
    if (data[0] & 0x10) fake::fail(SETBFILTER, EIO, 1);
    setcfgfilter(3);
    if (data[0] & 0x20) allowadd("10.0.0.0/8");
    size_t pos = 1;
    int64_t now = 0;
    while (pos + 2 <= size) {
        uint8_t flags = data[pos];
        size_t len = data[pos + 1] % 201;
        pos += 2;
        if (len > size - pos) len = size - pos;
        ctlmsg msg;
        memset(&msg, 0xA5, sizeof msg);                   // stale bytes must never be read
        size_t got = len < sizeof msg ? len : sizeof msg; // as recvfrom cuts it
        memcpy(&msg, data + pos, got);
        pos += len;
        if (flags & 2) {
            for (uint32_t r : {VGFRONTEND, VSFRONTEND, SETBFILTER, SHUTDOWN}) fake::fail(r, EIO, 1);
        }
        size_t before = fake::calls.size();
        int freebefore = 0;
        for (auto &s : dvbcfg) freebefore += !s.inuse;
        uint32_t sender = (flags & 1) ? 0xC0A80001 : 0x7F000001;
        ctldatagram(3, &msg, static_cast<long>(got), sender, now += 7);

        if (!allowed(sender)) FUZZ_CHECK(fake::calls.size() == before);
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
