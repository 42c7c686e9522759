// SPDX-License-Identifier: ISC
// The broadcast datagram's check and what a served one does, against the
// fake device and a model of each key's window.
//
// Input: a byte of set-up (bit 0: the group's configured filter; bit 1:
// broadcast_window on), then records of [flags][length][bytes], length
// taken modulo 221. flags bit 0 has the record signed with the test key
// (key ID 7, as the bytes give it or forced to 7 with bit 1); bit 2 sends
// the last signed datagram again instead, as an uplink's repeat; bits 4-5
// pick the target (every receiver, this one, another, this one's tag) and
// bits 6-7 how far the sequence lies below the highest acted on (none:
// the bytes' own). Only a datagram signed here can verify; only one that
// verifies, is for this receiver and was not acted on before may reach the
// device.
#include "invariants.h"

#include <cstring>
#include <set>
#include <sodium.h>

static uint8_t pub[32], sk[64];
constexpr int64_t T0 = 1'700'000'000 * NSEC;

static void sign(bcastmsg &m) {
    uint8_t text[BCAST_CONTEXT.size() + BCAST_SIGNED];
    memcpy(text, BCAST_CONTEXT.data(), BCAST_CONTEXT.size());
    memcpy(text + BCAST_CONTEXT.size(), &m, BCAST_SIGNED);
    crypto_sign_detached(m.sig, nullptr, text, sizeof text, sk);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready;
    if (!ready) {
        if (sodium_init() < 0) abort();
        uint8_t seed[32] = {7};
        crypto_sign_seed_keypair(pub, sk, seed);
        ready = true;
    }
    fake::reset();
    if (size == 0) return 0;
    for (uint32_t &c : bcastcount) c = 0;
    bcastcnt = 2;
    bcasttab[0] = bcastkey{};
    bcasttab[0].id = 7;
    memcpy(bcasttab[0].pub, pub, sizeof pub);
    bcasttab[1] = bcastkey{}; // key 8: known, its key never given: nothing verifies under it
    bcasttab[1].id = 8;
    memset(bcasttab[1].pub, 0x42, sizeof bcasttab[1].pub);
    strcpy(receiverid, "rx1");
    strcpy(receivertags, "europe,beam2");
    bcastwindow = data[0] & 2 ? 30 : 0;
    if (data[0] & 1) {
        settings st{};
        st.bgroup = 0xEFFF0001;
        st.bpid = TUNE_UNSET;
        dvbcfg[BCAST_SLOT] = bcastfilter(st);
        setcfgfilter(3);
    }
    static const char *const names[] = {"", "rx1", "rx2", "beam2"};
    static const uint8_t kinds[] = {TARGET_ALL, TARGET_ONE, TARGET_ONE, TARGET_TAG};
    std::set<uint64_t> served; // of key 7
    uint64_t high = 0;
    bcastmsg last{};
    bool haslast = false;
    int64_t wall = T0;
    uint32_t records = 0;
    size_t pos = 1;
    while (pos + 2 <= size) {
        uint8_t flags = data[pos];
        size_t len = data[pos + 1] % 221;
        pos += 2;
        if (len > size - pos) len = size - pos;
        static bcastmsg m;
        memset(&m, 0, sizeof m); // as the receive leaves a shorter datagram
        memcpy(&m, data + pos, len < sizeof m ? len : sizeof m);
        pos += len;
        wall += NSEC / 2;
        bool signedhere = flags & 1, repeat = (flags & 4) && haslast;
        if (repeat) {
            m = last;
            len = sizeof m;
        } else if (signedhere) {
            int t = (flags >> 4) & 3;
            m.target = kinds[t];
            memset(m.name, 0, sizeof m.name);
            memcpy(m.name, names[t], strlen(names[t]));
            if (flags & 2) m.keyid = 7;
            if (int below = flags >> 6) m.seq = high > 0 ? high - (below == 3 ? 64 : below) : 0;
            if (bcastwindow && !(flags >> 6)) m.seq = static_cast<uint64_t>(wall) + m.seq % 3;
            sign(m);
            len = sizeof m;
            last = m;
            haslast = true;
        }
        size_t before = fake::calls.size();
        uint32_t counted = 0;
        for (uint32_t c : bcastcount) counted += c;
        int v = bcastcheck(&m, static_cast<long>(len), wall);
        bcastcount[v]++;
        records++;
        bool verifies = (signedhere || repeat) && len == sizeof m && m.keyid == 7;
        if (!verifies) FUZZ_CHECK(v >= BC_LENGTH);
        if (v == BC_SERVED) {
            FUZZ_CHECK(verifies);
            FUZZ_CHECK(bcastfor(m.target, m.name));
            FUZZ_CHECK(!served.count(m.seq));
            FUZZ_CHECK(m.seq > high || high - m.seq < BCAST_WINDOW);
            served.insert(m.seq);
            if (m.seq > high) high = m.seq;
            ctlact(3, &m.msg, sizeof m.msg, NOCLOCK);
        } else {
            FUZZ_CHECK(fake::calls.size() == before);
        }
        if (v == BC_REPEATED) FUZZ_CHECK(served.count(m.seq));
        if (v == BC_SEQUENCE)
            FUZZ_CHECK(m.seq == 0 || (high >= BCAST_WINDOW && m.seq <= high - BCAST_WINDOW));
        if (v == BC_SKIPPED) FUZZ_CHECK(!bcastfor(m.target, m.name));
        FUZZ_CHECK(bcasttab[0].high == high);
        FUZZ_CHECK(bcasttab[1].high == 0);
        FUZZ_CHECK(counted + 1 == records);
        checktable();
    }
    // The group's filter is configured: no request stops it.
    if (data[0] & 1) FUZZ_CHECK(dvbcfg[BCAST_SLOT].inuse && !dvbcfg[BCAST_SLOT].byreq);
    relcfgfilter(3);
    FUZZ_CHECK(fake::running.empty());
    bcastcnt = 0;
    receiverid[0] = receivertags[0] = 0;
    return 0;
}
