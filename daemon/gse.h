// SPDX-License-Identifier: ISC
// IP over DVB-S2 generic streams: the demodulator's baseband frames, one
// private section a transport packet on one PID, put together, their
// headers checked, their GSE packets decoded and reassembled, and the IP
// PDUs that velk's filters pass handed on as Ethernet frames. Plain
// procedures over byte buffers and fixed static state (gse.cpp), so that the
// unit tests and the fuzz target drive them without a kernel; dvbapi.cpp
// reads the sections and writes the frames.
#pragma once

#include "velk.h"

#include <cstddef>
#include <cstdint>

// encapsulation and bbframe_mode, as the keys' words give them.
constexpr uint32_t ENCAP_MPE = 0, ENCAP_GSE = 1;
constexpr uint32_t BBMODE_STREAMID = 0, BBMODE_DRIVER = 1;
constexpr uint32_t BBFRAME_PID_DEFAULT = 0x010E;
// What asks a driver for baseband frames instead of a transport stream: a
// value of DTV_STREAM_ID no input stream has.
constexpr uint32_t STREAMID_BBFRAMES = 0x80000000u;

// In force from start-up: a reload leaves the receive path as it is.
struct gsesetup {
    bool on;      // encapsulation gse
    bool driver;  // bbframe_mode driver: a module parameter asked for frames
    uint16_t pid; // bbframe_pid
};
extern gsesetup gsecfg;

// The sections: table_id 0x80, no CRC_32, then 0xB8 and the BBHEADER in a
// frame's first, a counter 1, 2, ... in the others.
constexpr uint8_t TABLE_BBFRAME = 0x80, BBFRAME_START = 0xB8;
constexpr size_t BBHEADER_LEN = 10;
// The longest data field: a normal frame at code rate 9/10, 58192 bits of
// BCH payload less the header's 80.
constexpr size_t BBDATA_MAX = (58192 - 80) / 8;

// Frames dropped, by reason (the status line's and the metrics' order).
enum : int {
    BBDROP_CRC8,
    BBDROP_LOST,
    BBDROP_NOTGENERIC,
    BBDROP_OTHERISI,
    BBDROP_MALFORMED,
    NBBDROP
};
// PDUs dropped, by reason.
enum : int {
    PDUDROP_FILTERED,  // no filter of velk's passes it
    PDUDROP_CRC32,     // a reassembled PDU's CRC-32 failed
    PDUDROP_EXTENSION, // a mandatory extension header velk does not know
    PDUDROP_NOLABEL,   // a label re-use with no label before it in the frame
    PDUDROP_LOST,      // fragments missing, expired or pushed out unfinished
    PDUDROP_MALFORMED, // lengths that do not add up, not IPv4 or IPv6
    NPDUDROP
};
// Fragment reassemblies at once, over every ISI, and how many frames of its
// stream an unfinished one outlives before it is given up.
constexpr int NREASM = 16;
constexpr uint32_t REASM_FRAMES = 256;
constexpr size_t GSE_PDU_MAX = 65535; // the total length field's

struct gsecounts {
    uint64_t frames; // whole frames whose header passed, of the streams taken
    uint64_t dropped[NBBDROP];
    uint64_t isiframes[256]; // frames taken by ISI (multistream)
    uint64_t pdus;           // delivered to the interface
    uint64_t bytes;          // of those PDUs
    uint64_t pdudropped[NPDUDROP];
    int matype; // the last taken frame's MATYPE-1; -1: none yet
};
extern gsecounts gsecount;

// Where the frames go (dvbapi.cpp writes them to the TAP); null: nowhere.
extern void (*gseout)(const uint8_t *frame, size_t n);
// Only MIS frames of this ISI are taken; TUNE_UNSET: every stream.
extern uint32_t gseisi;

// The addresses velk's running filters pass, by handle: the six address
// bytes of a filter's words, with their masks. A filter that compares no
// address byte passes every label, as it passes every datagram of its PID.
void gsewant(int handle, const bfilter &bf);
void gseunwant(int handle);

// One section as the demux gives it (table_id, length, the rest), or
// nullptr, n 0 for a loss the demux reported: the frame under way is lost.
void bbsection(const uint8_t *s, size_t n);
// Whole transport packets of the frames' PID, as the demux's TS output gives
// them, many a read: each packet's section to bbsection, a continuity gap or
// an errored packet a loss.
void bbpackets(const uint8_t *ts, size_t n, uint16_t pid);
// One whole frame: the header and at least its data field.
void bbframe(const uint8_t *f, size_t n);
// Everything back to the start: no frame or reassembly under way, counts 0.
void gsereset();

uint8_t crc8(const uint8_t *p, size_t n);   // the BBHEADER's
uint32_t crc32(const uint8_t *p, size_t n); // MPEG-2's, as GSE's fragments carry it

// The status file's line, "gse ...\n"; its length.
size_t gseline(char *buf, size_t n);

// At start-up, after the settings: the baseband frames' filter opened on a
// DVB adapter. Null, or why encapsulation gse cannot be had.
const char *gsestart();
