// SPDX-License-Identifier: ISC
// velk's second backend: the card's four requests carried out on a Linux
// DVB adapter (frontend0, demux0), and the datagram sections that pass its
// filters written to a TAP interface as Ethernet frames. The mappings are
// plain procedures on plain records, so that they are testable without a
// kernel: dvbplan.cpp the tuning, dvbstat.cpp the readings, dvbsect.cpp the
// sections; dvbfront.cpp the front end and dvbapi.cpp the demux and the TAP
// at run time.
#pragma once

#include "velk.h"

#include <linux/dvb/dmx.h>
#include <linux/dvb/frontend.h>
#include <sys/select.h>

constexpr uint32_t LNB_LOW_DEFAULT = 9750000; // a universal LNB
constexpr uint32_t LNB_HIGH_DEFAULT = 10600000;
constexpr uint32_t LNB_MIN = 1000000, LNB_MAX = 20000000; // what the keys take, kHz
constexpr dvbtuning DVB_TUNING_DEFAULT = {SYS_DVBS, LNB_LOW_DEFAULT, LNB_HIGH_DEFAULT};
// The L band of a satellite tuner, kHz: an intermediate frequency outside it
// is refused before the front end sees it.
constexpr uint32_t IF_MIN = 950000, IF_MAX = 2150000;

// What one VSFRONTEND becomes on the adapter.
constexpr int TUNE_PROPS = 10;
struct dvbtune {
    uint8_t voltage; // SEC_VOLTAGE_13, _18 or _OFF
    uint8_t tone;    // SEC_TONE_ON or _OFF
    bool diseqc;     // send cmd (the LNB is powered)
    dvb_diseqc_master_cmd cmd;
    uint32_t lo;    // the local oscillator used, kHz
    uint32_t ifreq; // the intermediate frequency, kHz
    int nprops;
    dtv_property props[TUNE_PROPS]; // DTV_TUNE last
};
// 0, or -1 with errno EINVAL: an intermediate frequency outside the L band.
int tuneplan(const frontend &fe, const dvbtuning &t, dvbtune *out);

// What one VGFRONTEND reads from the front end.
struct festats {
    uint32_t status;            // FE_HAS_* bits
    dtv_stats strength, cnr;    // scale FE_SCALE_NOT_AVAILABLE: the driver has none
    dtv_stats errbits, allbits; // bit counts, before the inner code where there are any
    int32_t sig3, snr3;         // the older single readings; -1: none
    int64_t ber3;
    uint32_t ifreq; // DTV_FREQUENCY read back, kHz; 0: none
};
// The bit counts at the previous read, so that vber says how it stands now.
struct bercount {
    bool seen;
    uint64_t err, all;
    uint32_t vber;
};
constexpr uint32_t VBER_SCALE = 10000000; // vber: errors per 10^7 bits
// The record's status fields from the readings; freq and freq2 from the
// frequency read back when lo (the oscillator it was tuned with) is known.
void fillstatus(frontend &fe, const festats &s, bercount *prev, uint32_t lo);

// The card's section filter as the kernel's: word i is byte i of its filter
// and mask (table_id, then the section from byte 3).
void sctparams(const bfilter &bf, dmx_sct_filter_params *p);

// A datagram carried in one section or in several, numbered 0 to last.
constexpr size_t SECTION_MAX = 4096;
constexpr size_t DATAGRAM_MAX = 65535 + 8; // an IPv4 datagram and an LLC/SNAP header
constexpr size_t FRAME_MAX = 14 + DATAGRAM_MAX;
struct reasm {
    bool active; // sections 0 to next-1 are in
    uint8_t next, last;
    bool llc;
    uint8_t mac[6];
    size_t len;
    uint8_t data[DATAGRAM_MAX];
};
// The frames' source address: the receiving side of the link, locally
// administered, as the stand-in card gives it.
constexpr std::array<uint8_t, 6> FRAME_SOURCE = {0x02, 0x00, 0x5C, 0xA4, 0xD0, 0x01};
// sectionframe's results: a frame, a section kept for the rest of its
// datagram, or why the section was dropped.
constexpr int SECT_FRAME = 1, SECT_KEPT = 0, SECT_SHORT = -1, SECT_MALFORMED = -2, SECT_OTHER = -3,
              SECT_SCRAMBLED = -4, SECT_LOST = -5;
// One whole section of n bytes in; the frame in frame (FRAME_MAX bytes),
// its length in *flen.
int sectionframe(const uint8_t *s, size_t n, reasm *r, uint8_t *frame, size_t *flen);

// What the backend counts, for the log.
struct dvbcounts {
    uint64_t sections;  // read from the running filters
    uint64_t frames;    // written to the DVB interface
    uint64_t dropped;   // short, malformed, not datagram sections, lost fragments
    uint64_t overflows; // a filter's buffer ran over: sections lost in the kernel
    uint64_t taperrors; // frames the interface refused
};
extern dvbcounts dvbcount;

/* device.cpp: a directory is an adapter, anything else the card */
int devopen(const char *path);

// The backend at run time.
extern bool dvbapi;                          // the device is an adapter: requests go to dvbreq
int dvbopen(const char *adapter);            // frontend0's descriptor, demux0 checked; -1, errno
int dvbreq(int fd, uint32_t req, void *rec); // the card's four requests; -1 with errno
int fetune(int fd, const frontend &fe);      // VSFRONTEND on frontend0 (dvbfront.cpp)
int feread(int fd, frontend *fe);            // VGFRONTEND
int dvbtap(const char *ifname);              // the TAP the frames go to; -1, errno, said
void dvbready(const fd_set *rs);             // each ready filter drained, up to a bound
void dvbclose();                             // filters stopped, the TAP closed
extern dvbtuning dvbset;                     // the delivery system and the LNB in force
