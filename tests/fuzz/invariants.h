// SPDX-License-Identifier: ISC
// What must hold of the filter table after any input.
#pragma once

#include "fakedev.h"

#include <cstdio>
#include <cstdlib>

// The do-while makes the check a single statement, so it can stand unbraced under an if or a for;
// abort ends the run at the first broken rule.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "invariant broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__);          \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// A free slot is held only to its inuse flag: whatever its other fields still contain is ignored.
inline void checkslot(const filterslot &s) {
    FUZZ_CHECK(s.inuse == 0 || s.inuse == 1);
    if (!s.inuse) return;
    FUZZ_CHECK(s.refcnt >= 0);
    FUZZ_CHECK(!s.byreq || s.refcnt >= 1);
    FUZZ_CHECK(s.bf.filt[0] == TABLE_MPE);
    FUZZ_CHECK(s.bf.len == FILTER_LEN);
    for (int k : {3, 4, 5, 10, 11, 12, 13, 14, 15}) FUZZ_CHECK(s.bf.filt[k] == 0);
    for (auto b : s.bf.opaque38) FUZZ_CHECK(b == 0);
}

// Each pair is compared once, as j starts above i. Equal keys count only between two slots in use
// by request, so several configured slots may all have key 0.
inline void checktable() {
    for (int i = 0; i < NSLOTS; i++) {
        checkslot(dvbcfg[i]);
        for (int j = i + 1; j < NSLOTS; j++)
            FUZZ_CHECK(!(dvbcfg[i].inuse && dvbcfg[j].inuse && dvbcfg[i].byreq && dvbcfg[j].byreq &&
                         dvbcfg[i].key == dvbcfg[j].key));
    }
}
