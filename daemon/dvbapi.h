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
constexpr uint32_t LNB_SWITCH_DEFAULT = 11700000;         // a universal LNB's high band begins here
constexpr dvbtuning DVB_TUNING_DEFAULT = {
    SYS_DVBS,   LNB_LOW_DEFAULT, LNB_HIGH_DEFAULT, TUNE_UNSET,         TUNE_UNSET,
    TUNE_UNSET, TUNE_UNSET,      TUNE_UNSET,       LNB_SWITCH_DEFAULT, 0, 0};
// The L band of a satellite tuner, kHz: an intermediate frequency outside it
// is refused before the front end sees it.
constexpr uint32_t IF_MIN = 950000, IF_MAX = 2150000;

// What the front end says it can take: FE_GET_INFO, and DTV_ENUM_DELSYS
// for the delivery systems (older caps bits are often missing on drivers
// that do DVB-S2). known false: not read, nothing is refused for it.
struct fecaps {
    bool known;
    bool dvbs, dvbs2;
    uint32_t caps;       // FE_CAN_* bits
    uint32_t fmin, fmax; // kHz, read with a satellite delivery system set
    uint32_t smin, smax; // symbols a second; 0: no limit given
    char name[128];
};
extern fecaps dvbcaps; // frontend0's, read when it opens

// What one VSFRONTEND becomes on the adapter.
constexpr int TUNE_PROPS = 12;
struct dvbtune {
    uint8_t voltage; // SEC_VOLTAGE_13, _18 or _OFF
    uint8_t tone;    // SEC_TONE_ON or _OFF
    bool diseqc;     // send cmd, then the tone burst (the LNB is powered)
    dvb_diseqc_master_cmd cmd;
    uint8_t burst;  // SEC_MINI_A or _B: the same input for a switch that hears only bursts
    uint32_t lo;    // the local oscillator used, kHz
    uint32_t ifreq; // the intermediate frequency, kHz
    int nprops;
    dtv_property props[TUNE_PROPS]; // DTV_TUNE last
    char why[192];                  // a refusal: the key, and what the front end reported
};
// 0, or -1 with errno EINVAL and why: an intermediate frequency outside the
// L band or the front end's limits, a value the delivery system or the front
// end cannot take, a DVB-S2 tuning without its modulation.
int tuneplan(const frontend &fe, const dvbtuning &t, dvbtune *out, const fecaps &c = fecaps{});
// An adapter's tuning word of the key's row (keys.cpp); "" for none.
std::string_view dvbwordof(std::string_view key, uint32_t value);

// What one VGFRONTEND reads from the front end.
struct festats {
    uint32_t status;            // FE_HAS_* bits
    dtv_stats strength, cnr;    // scale FE_SCALE_NOT_AVAILABLE: the driver has none
    dtv_stats errbits, allbits; // bit counts, before the inner code where there are any
    int32_t sig3, snr3;         // the older single readings; -1: none
    int64_t ber3;
    uint32_t ifreq; // DTV_FREQUENCY read back, kHz; 0: none
    // The DVBv5 counters as the driver gives them, for the figures in units.
    dtv_stats preerr, pretotal, posterr, posttotal, blkerr, blktotal;
};
// The signal figures in units, from the last reading. A figure the driver
// does not give in that scale has its ok false: "n/a", and no series.
struct dvbsignal {
    bool read;                 // the front end has been read since velk tuned it
    bool dbm, strel;           // strength: mdbm in 0.001 dBm; or strength, 0-65535
    int64_t mdbm;              //
    uint32_t strength;         //
    bool db, cnrrel;           // C/N: mdb in 0.001 dB; or cnr, 0-65535
    int64_t mdb;               //
    uint32_t cnr;              //
    bool pre, post, blocks;    // the counters below are the driver's
    uint64_t preerr, pretotal; // bits before the inner code's correction
    uint64_t posterr, posttotal;
    uint64_t blkerr, blktotal; // uncorrected blocks, and blocks
    double preber, postber;    // errors a bit since the previous reading; < 0: none yet
};
// prev: the last figures, whose counters give the bit error ratio since.
void fillsignal(dvbsignal *out, const festats &s, const dvbsignal &prev);
extern dvbsignal dvbsig;
// The status file's signal line, ending in a newline; its length.
size_t fmtsignal(const dvbsignal &g, char *buf, size_t n);
// The metrics' series of the figures: those the driver gives.
struct dvbseries {
    int row; // in seriestab
    double value;
};
constexpr int NSERIES = 10;
int signalseries(const dvbsignal &g, dvbseries *out); // how many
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
// A section is read into the frame's own buffer this far in: its header is
// 12 bytes, the Ethernet header 14, so that a datagram in one section lies
// where the frame's payload goes and only the header is written, in front
// of it, over the section's.
constexpr size_t SECTION_AT = 14 - 12;
static_assert(SECTION_AT + SECTION_MAX <= FRAME_MAX);
// One whole section of n bytes at buf + SECTION_AT, buf FRAME_MAX bytes;
// the frame, made in buf, at buf + *at, *flen bytes. The section's bytes
// are overwritten.
int sectionframe(uint8_t *buf, size_t n, reasm *r, size_t *at, size_t *flen);

// What the backend counts, for the log.
struct dvbcounts {
    uint64_t sections;  // read from the running filters
    uint64_t frames;    // written to the DVB interface
    uint64_t dropped;   // short, malformed, not datagram sections, lost fragments
    uint64_t overflows; // a filter's buffer ran over: sections lost in the kernel
    uint64_t taperrors; // frames the interface refused
    uint64_t nolock;    // tunings without lock NOLOCK_AFTER seconds later
};
// What each running filter passed, by its handle: a filter started in a
// handle starts from 0, so that a slot's figures are its present filter's.
struct filtercount {
    uint64_t sections; // read from the filter
    uint64_t bytes;    // of those sections, whole
};
extern filtercount dvbfcount[NSLOTS];
constexpr int NOLOCK_AFTER = 5; // seconds after tuning without lock that are said, once
extern dvbcounts dvbcount;

/* device.cpp: a directory is an adapter, anything else the card */
int devopen(const char *path);

// The backend at run time.
extern bool dvbapi;                          // the device is an adapter: requests go to dvbreq
int dvbopen(const char *adapter);            // frontend0's descriptor, demux0 checked; -1, errno
int dvbreq(int fd, uint32_t req, void *rec); // the card's four requests; -1 with errno
int fetune(int fd, const frontend &fe);      // VSFRONTEND on frontend0 (dvbfront.cpp)
int feread(int fd, frontend *fe);            // VGFRONTEND
int fecapsread(int fd);                      // dvbcaps from FE_GET_INFO and DTV_ENUM_DELSYS
// A tuning the front end could not take, as its refusal says; for a reload,
// which then changes nothing.
const char *ferefusal(const frontend &fe, const dvbtuning &t);
// --check-config on an adapter: what start-up would refuse whatever the
// front end (said on standard error, -1), and, when the device was named on
// the command line, that the front end's own limits are not known to it.
int dvbcheck(const frontend &fe, uint32_t fields, bool named);
// FE_HAS_* bits as words, for the log.
void statusbits(uint32_t status, char *buf, size_t n);
int dvbtap(const char *ifname);  // the TAP the frames go to; -1, errno, said
void dvbready(const fd_set *rs); // the filters looked at if the wait says (dvbapi.cpp)
void dvbclose();                 // filters stopped, the TAP closed
void dvbrelease();       // every descriptor of the adapter but frontend0's closed; the TAP kept
extern dvbtuning dvbset; // the delivery system and the LNB in force
