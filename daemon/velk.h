// SPDX-License-Identifier: ISC
// velk: device requests and records of the receiver card, the filter table,
// the control datagram, and the procedures the daemon's files share.
#pragma once

#include <array>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>

// Linux request encoding: direction in bits 31-30, record size in 29-16,
// type letter in 15-8, number in 7-0.
constexpr uint32_t vreq(uint32_t dir, uint32_t size, uint32_t nr) {
    return (dir << 30) | (size << 16) | (uint32_t{'v'} << 8) | nr;
}
constexpr uint32_t DEV_WRITES = 2; // the device fills the caller's record
constexpr uint32_t DEV_READS = 1;  // the device reads the caller's record

// Front-end record, exchanged whole with VGFRONTEND and VSFRONTEND.
struct frontend {
    uint32_t word0;
    uint32_t power;
    uint32_t polarisation;
    uint32_t ttk;
    uint32_t diseqc;
    uint32_t freq; // Hz above 10.6 GHz
    uint32_t afc;
    uint32_t symbolrate;
    uint8_t opaque32[8];
    uint32_t word40;
    uint16_t half44;
    uint16_t half46;
    uint8_t opaque48[4];
    uint32_t word52;
    uint32_t fsync; // from here on: status the device reports
    uint32_t freq2;
    uint32_t sync;
    uint32_t afcval;
    uint16_t agc;
    uint16_t nest;
    uint32_t vber;
    uint8_t opaque80[4];
};
static_assert(sizeof(frontend) == 84);
static_assert(offsetof(frontend, word0) == 0);
static_assert(offsetof(frontend, power) == 4);
static_assert(offsetof(frontend, polarisation) == 8);
static_assert(offsetof(frontend, ttk) == 12);
static_assert(offsetof(frontend, diseqc) == 16);
static_assert(offsetof(frontend, freq) == 20);
static_assert(offsetof(frontend, afc) == 24);
static_assert(offsetof(frontend, symbolrate) == 28);
static_assert(offsetof(frontend, opaque32) == 32);
static_assert(offsetof(frontend, word40) == 40);
static_assert(offsetof(frontend, half44) == 44);
static_assert(offsetof(frontend, half46) == 46);
static_assert(offsetof(frontend, opaque48) == 48);
static_assert(offsetof(frontend, word52) == 52);
static_assert(offsetof(frontend, fsync) == 56);
static_assert(offsetof(frontend, freq2) == 60);
static_assert(offsetof(frontend, sync) == 64);
static_assert(offsetof(frontend, afcval) == 68);
static_assert(offsetof(frontend, agc) == 72);
static_assert(offsetof(frontend, nest) == 74);
static_assert(offsetof(frontend, vber) == 76);
static_assert(offsetof(frontend, opaque80) == 80);

// Section filter of the card. Filter word: (value << 8) | mask.
struct bfilter {
    uint16_t pid;
    std::array<uint16_t, 16> filt;
    uint16_t len;    // always 12
    uint16_t handle; // written by the device on SETBFILTER
    uint8_t opaque38[6];
};
static_assert(sizeof(bfilter) == 44);
static_assert(offsetof(bfilter, pid) == 0);
static_assert(offsetof(bfilter, filt) == 2);
static_assert(offsetof(bfilter, len) == 34);
static_assert(offsetof(bfilter, handle) == 36);
static_assert(offsetof(bfilter, opaque38) == 38);

constexpr uint32_t VGFRONTEND = vreq(DEV_WRITES, sizeof(frontend), 192);
constexpr uint32_t VSFRONTEND = vreq(DEV_READS, sizeof(frontend), 193);
constexpr uint32_t SETBFILTER = vreq(DEV_WRITES | DEV_READS, sizeof(bfilter), 194);
constexpr uint32_t SHUTDOWN = vreq(DEV_READS, sizeof(bfilter::handle), 195);
static_assert(VGFRONTEND == 0x805476C0);
static_assert(VSFRONTEND == 0x405476C1);
static_assert(SETBFILTER == 0xC02C76C2);
static_assert(SHUTDOWN == 0x400276C3);

constexpr uint16_t TABLE_MPE = 0x3EFF; // word 0: table_id 0x3E, whole byte
constexpr uint16_t FILTER_LEN = 12;
constexpr uint8_t MASK_ALL = 0xFF;
// Filter words that carry the destination hardware address, first byte first.
constexpr std::array<int, 6> MACWORD = {9, 8, 7, 6, 2, 1};

constexpr uint32_t FREQ_BASE = 10600000; // kHz
constexpr uint32_t FREQ_MAX = 14499999;
constexpr uint32_t FREQ_DEFAULT = 2062750000; // 12,662,750 kHz
constexpr uint32_t SRATE_MIN = 1500000;       // exclusive
constexpr uint32_t SRATE_MAX = 45999999;
constexpr uint32_t SRATE_DEFAULT = 22000000;
constexpr uint32_t SYNC_LOCKED = 127;

// Filter table.
struct filterslot {
    uint32_t inuse;  // 0 or 1
    int32_t refcnt;  // requests sharing the filter; configured slots stay 0
    uint32_t key;    // request slots: the key of the request's address
    uint8_t byreq;   // 1: made by a request; 0: configured
    uint8_t running; // 1: SETBFILTER started it and no SHUTDOWN has stopped it
    uint8_t members; // of refcnt, the shares the host's memberships hold (follow_groups)
    uint32_t group;  // the address whose request or membership started it; 0: none
    bfilter bf;
};
constexpr int32_t REFMAX = INT32_MAX; // a share count saturates here
constexpr int NSLOTS = 20;
constexpr int NCFGSLOTS = 10;

// Control datagram, read in host byte order (little-endian).
struct ctlmsg {
    uint32_t type;
    uint32_t addr; // first octet of the dotted form in the top byte
    uint8_t mac[6];
    uint16_t pid;
    frontend fe;
};
static_assert(sizeof(ctlmsg) == 100);
static_assert(offsetof(ctlmsg, type) == 0);
static_assert(offsetof(ctlmsg, addr) == 4);
static_assert(offsetof(ctlmsg, mac) == 8);
static_assert(offsetof(ctlmsg, pid) == 14);
static_assert(offsetof(ctlmsg, fe) == 16);

constexpr uint32_t CMD_RELFILTER = 0;
constexpr uint32_t CMD_SETFILTER = 1;
constexpr uint32_t CMD_SETIPFILTER = 2;
constexpr uint32_t CMD_GETFRONTEND = 3;
constexpr uint32_t CMD_SETFRONTEND = 4;

constexpr uint16_t CONTROL_PORT = 1060;

// One allowed sender network, host byte order.
struct allownet {
    uint32_t net;
    uint32_t mask;
};
constexpr int NALLOW = 32;

// What the status file counts.
struct velkstats {
    uint32_t bytype[5]; // datagrams acted on, by request type
    uint32_t other;     // types above 4
    uint32_t empty;
    uint32_t dropped;    // from senders that are not allowed
    uint32_t shortdg;    // shorter than their type needs
    uint32_t devfail[4]; // failed device requests, by request number - 192
    uint32_t tablefull;  // set requests refused for want of a free slot
    uint32_t tuning;     // type 4 tunings refused as out of range
    uint32_t retunes[2]; // tunings written again, by RETUNE_* cause
    uint32_t overflow;   // dropped by the kernel: the control socket's buffer was full
};
constexpr int RETUNE_NOLOCK = 0, RETUNE_NODATA = 1;

/* devlock.cpp: one velk per card */
// Who holds the device that devlock or devheld found taken, for the log.
extern char devholder[64];
int devlock(int fd, const char *path, bool ofd); // -1, EBUSY: held elsewhere
bool devheld(const char *path);                  // after an open's EBUSY: devholder set

/* device.cpp: the one way to the receiver device */
int devreq(int fd, uint32_t req, void *rec);

/* frontend.cpp */
bool setfreq(frontend &fe, int32_t khz);
bool setsymbolrate(frontend &fe, int32_t rate);
bool islocked(const frontend &fe);
unsigned agcdisplay(uint16_t agc);
int32_t readnum(std::string_view s);

/* filter.cpp */
extern filterslot dvbcfg[NSLOTS];
extern uint32_t tablegen; // changes whenever a slot does
bool isgroup(uint32_t addr);
uint32_t addrkey(uint32_t addr);
constexpr int FILTER_FULL = -3; // setfilter: no free slot
int setfilter(int fd, const ctlmsg *msg);
int relfilter(int fd, const ctlmsg *msg);
int reqslot(uint32_t key);                     // the slot requests made for key, or -1
const char *filterorigin(const filterslot &s); // "configured", "requested" or "membership"
int setcfgfilter(int fd);
int relcfgfilter(int fd);
// A reload's filters: slot n from old to now, one request at most per step.
// Returns RESLOT_* for the notice; slots made by requests stay as they are.
// FAILED: the old filter could not be stopped and stays; UNSTARTED: the
// card refused the new one, and the slot is free.
constexpr int RESLOT_SAME = 0, RESLOT_ADDED = 1, RESLOT_REMOVED = 2, RESLOT_CHANGED = 3,
              RESLOT_HELD = -1, RESLOT_FAILED = -2, RESLOT_UNSTARTED = -3;
extern uint32_t cfgunstarted; // configured filters the card refused at the last reload, bit n
extern uint32_t cfgwaiting;   // configured filters waiting for a request's filter to go, bit n
int reslot(int fd, int n, const filterslot &old, const filterslot &now);
bool samefilter(const filterslot &a, const filterslot &b);

/* control.cpp */
extern allownet allowtab[NALLOW];
extern int allowcnt;
extern frontend tuned; // what lock recovery restores: start-up's tuning or the last type 4
int allowadd(std::string_view word);
int allowadd(std::string_view word, allownet *tab, int *cnt);
bool allowed(uint32_t addr);
constexpr int64_t NSEC = 1000000000; // nanoseconds a second
int64_t monons();                    // CLOCK_MONOTONIC in nanoseconds
extern uint32_t listenaddr;          // the control socket's address, host order; 0: every address
int readlisten(std::string_view word, uint32_t *addr);
// The control socket's receive buffer, bytes (control_buffer): a burst of
// about ten thousand requests.
constexpr uint32_t CONTROL_BUFFER_DEFAULT = 4194304, CONTROL_BUFFER_MIN = 65536,
                   CONTROL_BUFFER_MAX = 268435456;
extern uint32_t controlbuffer;
// The control socket's buffer set; fresh: a new socket. -1: said.
int ctlsocket(int sock, uint32_t bytes, bool fresh);
void ctloverflow(int sock, int64_t now); // the kernel's drops on it, counted and said
// A wake-up takes at most this many queued datagrams before the schedule.
constexpr int CTL_BATCH = 64;
// [[gnu::hot]]: what a wake-up for one datagram runs, kept together in the
// text so that it touches few pages (docs/benchmarks.md).
// The datagrams taken, or -1.
[[gnu::hot]] int ctlrecv(int sock, int fd);
// Rate-limited lines count in seconds of monons(); NOCLOCK: not read, and
// read by a line only if it is said at once.
constexpr int64_t NOCLOCK = -1;
// msg heads len bytes; with auth_keys, a whole authmsg. wall: CLOCK_REALTIME
// in nanoseconds, for the trailer's timestamp.
[[gnu::hot]] void ctldatagram(int fd, ctlmsg *msg, long len, uint32_t sender, int64_t now,
                              int64_t wall = 0);
// What a request that has passed its sender's checks does: counted by type, acted on.
[[gnu::hot]] void ctlact(int fd, ctlmsg *msg, long len, int64_t now);
// Says the counts held for the end of their minute, the kernel's drops on
// sock (-1: none) read first; the earliest such end (monons()), when
// ctlflush must next be called, or INT64_MAX.
void ctlflush(int64_t now, int sock = -1);
[[gnu::hot]] int64_t ctldeadline();
void waitfailed(int err, int64_t now); // the main loop's wait failed: said once a minute
void tablerefused(uint32_t addr);      // a set refused for a full table: counted, said

/* groups.cpp: follow_groups, the host's memberships on the DVB interface */
constexpr int NFOLLOW = 64;
enum followstate : uint8_t { FOLLOW_NEW, FOLLOW_HELD, FOLLOW_WAITING, FOLLOW_FAILED };
struct follow {
    uint32_t group;
    followstate state; // HELD: a share of the group's filter; WAITING: the table was full
};
extern bool followgroups;
extern char igmppath[64]; // the kernel's table of memberships
extern follow follows[NFOLLOW];
extern int nfollows;
extern uint32_t unfollowed; // memberships on the interface beyond these, at the last look
int readgroups(const char *text, size_t len, const char *ifname, uint32_t *out, int max);
void followpass(int fd); // the memberships read afresh, shares taken and given
void followstop(int fd); // every share given back

/* wait.cpp: the main loop's wait, an epoll set */
int waitopen();          // at start-up, before anything is watched; -1: none
int waitadd(int fd);     // fd readable ends a wait from now on; -1 and errno
int waitaddonce(int fd); // as waitadd, but reported once until waitrearm
int waitrearm(int fd);
// Waits until a watched descriptor is readable, timeout nanoseconds (-1:
// none) have passed, or, with a mask to wait under, a signal comes: as
// pselect, the ready descriptors in rs and their count, 0 or -1.
[[gnu::hot]] int waitready(fd_set *rs, int64_t timeout, const sigset_t *mask);

/* config.cpp */
extern char cfgname[128];
extern char localif[16];    // the interface whose address filter_0 uses
extern int32_t retuneafter; // seconds without lock before retuning; 0: never
extern int32_t nodataafter; // seconds locked without data before retuning; 0: never
extern bool cfgdry;         // a check: messages to standard error, no interface touched
extern int cfgproblems;     // lines readcfg found fault with
extern uint32_t cfgset;     // tuning fields the file (or the defaults) set, OPT_* bits
// A Linux DVB adapter's LNB and delivery system: what the card's record
// does not say (dvbapi.h).
// TUNE_UNSET: the file is silent, and the plan picks what the front end
// and the delivery system allow.
constexpr uint32_t TUNE_UNSET = UINT32_MAX;
struct dvbtuning {
    uint32_t delivery;   // SYS_DVBS or SYS_DVBS2
    uint32_t lnblow;     // local oscillators, kHz: the low band's (tone off)
    uint32_t lnbhigh;    // and the high band's (tone on)
    uint32_t modulation; // QPSK, PSK_8, APSK_16, APSK_32
    uint32_t fec;        // FEC_*, FEC_AUTO
    uint32_t rolloff;    // ROLLOFF_*
    uint32_t pilot;      // PILOT_*
    uint32_t streamid;   // 0-255: a multistream's input stream
    uint32_t lnbswitch;  // kHz: a channel at or above it is in the high band
    uint32_t nodiseqc;   // 1: no switch command (a channel without SAT_NUMBER)
    uint32_t bbframes;   // BBFRAMES_*: set by the front end's code, never from the file
};
// Baseband frames: not wanted, asked for by DTV_STREAM_ID, made by the
// driver unasked; with either, stream_id selects in velk.
constexpr uint32_t BBFRAMES_NONE = 0, BBFRAMES_ASKED = 1, BBFRAMES_DRIVER = 2;
// The configuration's keys, one row each (keys.cpp): how a key's value is
// read, where it goes, its default, whether a reload applies it. One parser
// a kind (config.cpp), one printer a kind (keys.cpp).
enum cfgkind : uint8_t {
    KIND_SWITCH,  // 0 or 1, into the card's record; else the row's fallback
    KIND_TUNING,  // the card's frequency or symbol rate: out of range, unchanged
    KIND_NUMBER,  // a whole number in the row's range
    KIND_YESNO,   // yes or no
    KIND_WORD,    // one of the row's words
    KIND_PATH,    // a path, the rest of the word
    KIND_ADDRESS, // a dotted IPv4 address
    KIND_CHANNEL, // a channel's name: the rest of the line
    KIND_FILTER0, // the host's own filter
    KIND_FILTER,  // filter_1 .. filter_9
    KIND_ALLOW,   // a sender, repeatable
    KIND_GROUP,   // a multicast group, with a port or not
    KIND_NAMES,   // names separated by commas, at most the row's hi of them
    // This velk's card, interfaces and port: read before the device opens,
    // and at start-up only.
    KIND_DEVICE,
    KIND_IFNAME,
    KIND_PORT,
};
// What a value the row cannot take does: the key keeps what it had (said),
// it stops start-up (a reload changes nothing), or it is read as the
// nearest value it can take (said).
enum cfgbad : uint8_t { BAD_UNCHANGED, BAD_STOPS, BAD_NEAREST };
struct dvbword {
    std::string_view word;
    uint32_t value;
};
struct settings;
struct cfgkey {
    std::string_view name;
    cfgkind kind;
    cfgbad bad;
    uint16_t field;       // offsetof(settings, ...) of its value
    char *place;          // or the global a place key names
    int64_t lo, hi;       // a number's range
    int64_t dflt;         // the program's default
    int64_t fallback;     // a switch's value for none or a bad one
    const char *what;     // what a number is, a path must end in, or a place's default
    const dvbword *words; // a word's choices
    uint8_t nwords;
    bool none;          // "none" (or no value) leaves the adapter to choose
    uint32_t opt;       // the card's field, OPT_* bit
    bool live;          // a reload applies it
    const char *syntax; // its value, as velk.conf(5) writes it
    const char *help;   // one line
};
constexpr int NCFGKEYS = 47;
extern const cfgkey cfgkeys[NCFGKEYS];
// AT_CHANNEL: a value of the channel named; 0: not from the file (a default,
// the card's, the command line's).
constexpr uint32_t AT_CHANNEL = UINT32_MAX;

// What the file says, read whole before any of it is used: start-up,
// --check-config and a reload apply the same record.
struct settings {
    frontend fe;  // the tuning: the fields the file leaves out as they came in
    uint32_t set; // tuning fields the file (or the defaults) set, OPT_* bits
    filterslot slot[NCFGSLOTS];
    bool hasip; // filter_0 is set and ip is the local interface's address
    uint8_t ip[4];
    allownet allow[NALLOW];
    int nallow;
    uint32_t listen;
    char statusfile[128];
    char metricsfile[128];
    char authkeys[128];
    int32_t retuneafter, nodataafter, authwindow;
    uint32_t ctlbuffer;    // control_buffer
    bool follow;           // follow_groups
    int32_t cardgoneafter; // watchdog_card_gone
    bool nodataexit;       // nodata_exit
    dvbtuning dvb;
    uint32_t encap, bbmode, bbpid; // encapsulation, bbframe_mode, bbframe_pid
    char chanfile[128];            // channel_file: a DVBv5 channel file
    uint32_t bgroup;               // broadcast_group; 0: none
    uint16_t bport;
    uint32_t bpid; // broadcast_pid; TUNE_UNSET: the group's request PID
    char bkeys[128], bstate[128];
    char receiverid[80], receivertags[80];
    int32_t bwindow;  // broadcast_window, seconds; 0: the sequence is no clock
    char channel[80]; // channel: the name (or position) of the one tuned
    // Where each value came from: the line of the file, AT_CHANNEL, or 0.
    uint32_t at[NCFGKEYS];
    uint32_t slotat[NCFGSLOTS];
    uint32_t allowat[NALLOW];
};
extern char chanfile[128], channame[80]; // in force; channame empty: no channel
extern bool cfgnamed;                    // the file was named on the command line: it must exist
// The file's bytes read once, for every pass over them (at most 64 KiB).
// -1 and errno: a file that is there but cannot be read whole, a named one
// that is not there, a fallback that cannot be read; said. Only nothing at
// all at the default path falls back. reload: the same pair, but never the
// program defaults, and the caller says why an open failed.
int loadcfg(const char *path, bool reload);
int parsesettings(settings *s); // the loaded bytes: 1 a file, 0 the defaults, -1 stop
int parseplaces(uint32_t keep); // readplaces on the loaded bytes
int readsettings(const char *path, settings *s, bool reload = false); // loadcfg, parsesettings
void installcfg(const settings &s);          // into the globals, and dvb0 unless a check
void installvalues(const settings &s);       // all but the filters and dvb0: a reload's
int readcfg(const char *path, frontend *fe); // readsettings, then installcfg
// device, watchdog_device, local_interface, dvb_interface and port, read from
// the file before the device is opened, except those keep names (PLACE_*
// bits: given on the command line). -1: a value that cannot be used, said.
// readcfg passes over those keys.
int readplaces(const char *path, uint32_t keep);
const char *cfgwhere(); // the file last read, or that failed, and the line that stopped it
const char *cfgread();  // the file the last loadcfg read; empty: the program defaults
const char *cfgtried(); // the file it read, or tried last
// While cfghold is set, the reader's log lines wait for cfgtell: the file is
// read before velk detaches, and said at the step that uses it.
extern bool cfghold;
void cfgtell();

/* keys.cpp */
struct cmdopts;
int cfgfind(std::string_view name, int *index); // its row, or -1; index: filter_N's N
uint32_t cfgplacebit(const cfgkey &k);          // a place key's PLACE_* bit, else 0
// The value of row (slot index for filter_N, entry for allow) in the file's
// syntax, "" for none; false where the key has no value in st.
bool cfgshow(const settings &st, int row, int index, char *buf, size_t n);
// The settings in the table's order, each with where it came from, for a
// check: opts, the command line's part.
void printcfg(const settings &st, const cmdopts &opts);
// "KEY VALUE" of each key a reload applies whose value differs, to note.
void cfgchanges(const settings &was, const settings &now, void (*note)(const char *));

/* status.cpp */
extern velkstats stats;
extern char statusfile[128];
extern time_t velkstart; // when this velk started, CLOCK_REALTIME
// The last reload's verdict, for velkctl reload: how many there were, when
// the last one was, and "" for one applied or the reason it was refused.
extern uint32_t reloads;
extern time_t reloadat;
extern char reloadwhy[192];
extern int metricserr; // errno of the metrics file's last write; 0: it worked
extern time_t lastgood;  // the last VGFRONTEND that worked; 0: none yet
extern bool readfails;   // the last VGFRONTEND failed: the lock is unknown
// Seconds between writes of the status file at the longest, said in it so
// that a reader can tell a file that a stopped or stuck velk left behind.
extern int32_t statusperiod;
int cardreq(int fd, uint32_t req, void *rec); // devreq, failures counted
size_t fmtstatus(const frontend &fe);
int writestatus(const frontend &fe);
int replacefile(const char *path, const char *data, size_t n); // whole, or not at all

/* The card going away and coming back (state in status.cpp, the procedures
   in cardloss.cpp, beside main) */
extern bool cardaway;         // the device is gone: nothing goes to it, filters wait for it
extern time_t cardawaysince;  // when it went, CLOCK_REALTIME
extern int32_t cardgoneafter; // watchdog_card_gone: seconds away before the feed stops; 0 never
extern bool nodataexit;       // nodata_exit
// The data watchdog's steps, one after another while no data comes back.
constexpr int STEP_RETUNE = 0, STEP_FILTERS = 1, STEP_REOPEN = 2, NSTEPS = 3;
constexpr int NODATA_EXIT = 195; // nodata_exit's status: no errno, signal or systemd's own
struct lossstats {
    uint32_t losses;        // times the card went away
    uint32_t held;          // filters asked for while it was away, started at its return
    uint32_t steps[NSTEPS]; // the data watchdog's steps taken
};
extern lossstats lossstat;
int heldfilters();                       // the table's filters that are wanted but not running
int cardwatch(const char *device);       // the device node's folder watched, in the wait; -1, errno
bool goneerrno(int e);                   // a request's errno that says the device is gone
void cardlose(int *fd, const char *why); // said, counted, every descriptor of the card closed
void cardevents(const fd_set *rs, int *fd); // the folder's events: the card gone, or back
int64_t cardlookat();                       // monotonic ns: the next look for it; INT64_MAX
void cardlook(int64_t now, int *fd);        // the look, when it is due
bool cardfeeds(int64_t now);                // whether the watchdog is fed (watchdog_card_gone)
void nodatareset();                         // data again: the steps begin from the first
// The data watchdog's next step, said and counted: 0, or NODATA_EXIT when
// nodata_exit says to stop. secs: how long there has been no data.
int nodatastep(int *fd, long long secs);
void retune(int cause); // main.cpp: the tuning in force, to the card again

/* metrics.cpp: the text exposition format, for a textfile collector */
struct rxcount {
    bool ok; // the interface's counters were read
    uint64_t packets, bytes;
};
extern char metricsfile[128]; // empty: no metrics file
extern char netroot[64];      // where the interfaces' statistics are: /sys/class/net
extern rxcount dvbrx;         // the DVB interface's counters at the last read
int readrx(const char *ifname, rxcount *out);
std::string_view fmtmetrics(const frontend &fe);
int writemetrics(const frontend &fe);
// Every series the metrics file can hold, a row each, in the order it is
// written: the writer takes each HELP and TYPE line from its row, and the
// unit tests check velk(8) and docs/reference.md against the rows.
enum seriestype : uint8_t { METRIC_GAUGE, METRIC_COUNTER };
struct seriesdef {
    std::string_view name;
    seriestype type;
    std::string_view help;
    std::string_view labels = {}; // but device, which every series has first: "a,b"
    std::span<const std::string_view> values = {}; // a single label's fixed set; empty: none
};
inline constexpr std::string_view filterorigins[] = {"configured", "requested", "membership"};
inline constexpr std::string_view datagramtypes[] = {"release", "filter", "group", "read",
                                                     "write",   "other",  "empty"};
// The trailer's refusals, the last NAUTHFAIL, are written with auth_keys only.
inline constexpr std::string_view refusals[] = {"disallowed",   "short",       "table_full",
                                                "tuning",       "auth_length", "auth_unknown_key",
                                                "auth_bad_mac", "auth_window", "auth_replay"};
inline constexpr std::string_view devrequests[] = {"VGFRONTEND", "VSFRONTEND", "SETBFILTER",
                                                   "SHUTDOWN"};
inline constexpr std::string_view retunecauses[] = {"nolock", "nodata"};
inline constexpr std::string_view nodatasteps[] = {"retune", "filters", "reopen"};
inline constexpr std::string_view bcastoutcomes[] = {"served", "skipped", "repeated"};
inline constexpr std::string_view bcastreasons[] = {"length", "key", "signature", "sequence",
                                                    "window"};
// A generic stream's frames and PDUs dropped, by reason (gse.h's order).
inline constexpr std::string_view bbdropwords[] = {"crc8", "lost", "not_generic", "other_isi",
                                                   "malformed"};
inline constexpr std::string_view pdudropwords[] = {"filtered", "crc32", "extension",
                                                    "no_label", "lost",  "malformed"};
inline constexpr seriesdef seriestab[] = {
    {"velk_build_info", METRIC_GAUGE, "velk's version, in the label version; always 1.", "version"},
    {"velk_card_up", METRIC_GAUGE,
     "1 while the card (or adapter) answers its status reads, 0 while they fail or it is away."},
    {"velk_lock", METRIC_GAUGE,
     "1 while the card reports lock, 0 without; absent while the card cannot be read."},
    {"velk_sync", METRIC_GAUGE, "The card's sync value (127 when locked)."},
    {"velk_agc", METRIC_GAUGE, "The card's AGC value, as the status line shows it."},
    {"velk_vber", METRIC_GAUGE, "The card's Viterbi bit error figure."},
    {"velk_nest", METRIC_GAUGE, "The card's noise estimate."},
    {"velk_fsync", METRIC_GAUGE, "The card's frame sync value."},
    {"velk_frequency_hertz", METRIC_GAUGE, "The tuned frequency."},
    {"velk_symbol_rate_baud", METRIC_GAUGE, "The tuned symbol rate."},
    {"velk_filters", METRIC_GAUGE, "Section filters in use, by origin.", "origin", filterorigins},
    {"velk_filters_held", METRIC_GAUGE,
     "Section filters in the table that wait for the card to come back, not running."},
    {"velk_card_losses_total", METRIC_COUNTER,
     "Times the card went away: its device removed, or a request answered that it is gone."},
    {"velk_held_filters_total", METRIC_COUNTER,
     "Filters requests and memberships asked for while the card was away, started at its return."},
    {"velk_followed_groups", METRIC_GAUGE,
     "Groups the host is a member of on the DVB interface, followed by velk."},
    {"velk_unfollowed_groups", METRIC_GAUGE,
     "Groups the host is a member of on the DVB interface beyond those velk follows."},
    {"velk_datagrams_total", METRIC_COUNTER,
     "Control datagrams from allowed senders, by request type.", "type", datagramtypes},
    {"velk_refused_total", METRIC_COUNTER, "Control datagrams and requests refused, by reason.",
     "reason", refusals},
    {"velk_broadcast_datagrams_total", METRIC_COUNTER,
     "Broadcast datagrams that verified, by outcome: acted on, for another receiver, a repeat.",
     "outcome", bcastoutcomes},
    {"velk_broadcast_refused_total", METRIC_COUNTER, "Broadcast datagrams refused, by reason.",
     "reason", bcastreasons},
    {"velk_device_failures_total", METRIC_COUNTER, "Failed requests to the card, by request.",
     "request", devrequests},
    {"velk_retunes_total", METRIC_COUNTER,
     "Tunings written to the card again, by cause: no lock, or lock without data.", "cause",
     retunecauses},
    {"velk_nodata_steps_total", METRIC_COUNTER,
     "The data watchdog's steps while locked without data: retune, reopen the filters, reopen the "
     "card.",
     "step", nodatasteps},
    {"velk_control_dropped_total", METRIC_COUNTER,
     "Control datagrams the kernel dropped because the control socket's buffer was full."},
    {"velk_control_buffer_bytes", METRIC_GAUGE,
     "The control socket's receive buffer as set (control_buffer)."},
    {"velk_demux_sections_total", METRIC_COUNTER,
     "Sections read from the adapter's running filters."},
    {"velk_demux_frames_total", METRIC_COUNTER, "Frames written to the DVB interface."},
    {"velk_demux_dropped_total", METRIC_COUNTER,
     "Sections dropped: short, malformed, not datagrams, or fragments lost."},
    {"velk_demux_overflows_total", METRIC_COUNTER,
     "Times a filter's buffer ran over in the kernel and sections were lost."},
    {"velk_demux_refused_frames_total", METRIC_COUNTER, "Frames the DVB interface refused."},
    {"velk_gse_frames_total", METRIC_COUNTER,
     "Baseband frames taken from the generic stream (encapsulation gse)."},
    {"velk_gse_frames_dropped_total", METRIC_COUNTER, "Baseband frames dropped, by reason.",
     "reason", bbdropwords},
    {"velk_gse_isi_frames_total", METRIC_COUNTER,
     "Baseband frames taken, by input stream of a multistream.", "isi"},
    {"velk_gse_pdus_total", METRIC_COUNTER, "GSE PDUs written to the DVB interface."},
    {"velk_gse_pdu_bytes_total", METRIC_COUNTER, "Bytes of the GSE PDUs written."},
    {"velk_gse_pdus_dropped_total", METRIC_COUNTER, "GSE PDUs dropped, by reason.", "reason",
     pdudropwords},
    {"velk_gse_rolloff", METRIC_GAUGE, "The roll-off the last frame's header gives."},
    {"velk_gse_ccm", METRIC_GAUGE,
     "1 while the last frame's header says constant coding and modulation, 0 adaptive."},
    {"velk_tunings_without_lock_total", METRIC_COUNTER,
     "Tunings the front end took but had not locked on 5 s later."},
    {"velk_filter_sections_total", METRIC_COUNTER,
     "Sections each running filter has passed; on a generic stream, PDUs delivered.",
     "slot,pid,group"},
    {"velk_filter_bytes_total", METRIC_COUNTER,
     "Bytes of the sections (or PDUs) each running filter has passed.", "slot,pid,group"},
    {"velk_signal_strength_dbm", METRIC_GAUGE, "Signal strength at the front end, in dBm."},
    {"velk_signal_strength_ratio", METRIC_GAUGE,
     "Signal strength as the driver's relative figure, 0 to 1."},
    {"velk_carrier_to_noise_decibels", METRIC_GAUGE, "Carrier to noise ratio, in dB."},
    {"velk_carrier_to_noise_ratio", METRIC_GAUGE,
     "Carrier to noise as the driver's relative figure, 0 to 1."},
    {"velk_pre_fec_bit_errors_total", METRIC_COUNTER,
     "Bit errors before the inner code's correction, as the driver counts them."},
    {"velk_pre_fec_bits_total", METRIC_COUNTER, "Bits counted before the inner code."},
    {"velk_post_fec_bit_errors_total", METRIC_COUNTER,
     "Bit errors left after the inner code's correction."},
    {"velk_post_fec_bits_total", METRIC_COUNTER, "Bits counted after the inner code."},
    {"velk_uncorrected_blocks_total", METRIC_COUNTER,
     "Blocks the error correction could not correct."},
    {"velk_blocks_total", METRIC_COUNTER, "Blocks counted."},
    {"velk_log_lines_lost_total", METRIC_COUNTER,
     "Log lines that could not be sent to the log socket."},
    {"velk_start_time_seconds", METRIC_GAUGE, "When velk started, in seconds since the epoch."},
};
constexpr int NSERIESDEF = static_cast<int>(std::size(seriestab));
// Not defined: a write of a name that has no row above stops the build there.
int no_row_for_this_series();
// The row of a series, found while compiling: writes name their series so.
consteval int seriesof(std::string_view name) {
    for (int i = 0; i < NSERIESDEF; i++)
        if (seriestab[i].name == name) return i;
    return no_row_for_this_series();
}

/* ifaddr.cpp */
extern char dvbif[16];
int resolve_ether(const char *text, uint8_t *out);
int ipget(uint8_t *dst, const char *ifname);
int setmac(const uint8_t *ip);

/* asuser.cpp */
// Run as root: opens each of the n paths (empty ones skipped) as user, in a
// child that has taken the user's groups, gid and uid; says on standard
// error which it cannot read. 0: all read, or not root; -1: one could not
// be read, or the user named (named) does not exist. An unnamed user that
// does not exist is no problem: that host runs no service as it.
int checkasuser(const char *user, bool named, const char *const *paths, int n);

/* cmdline.cpp */
struct cmdopts {
    frontend fe;    // values given on the command line
    uint32_t given; // which fields of fe an option set, OPT_* bits
    bool watchdog;  // -w
    bool nodetach;  // --no-detach: daemon mode in the foreground
    bool check;     // --check-config
    bool unknown;   // an unknown option, or one without its value
    bool usage;     // a long option unknown or without its value: exit 2
    bool done;      // --help or --version: said, and nothing more to do
    uint32_t named; // the device, interfaces and port options named, PLACE_* bits
    bool haslisten; // --listen
    uint32_t listen;
    char user[33]; // --user: whose reading --check-config checks; empty: velk
};
extern char devicepath[128];
extern char watchdogpath[128];
extern uint16_t controlport;
constexpr uint32_t OPT_AFC = 1, OPT_POWER = 2, OPT_SRATE = 4, OPT_TTK = 8, OPT_FREQ = 16,
                   OPT_POL = 32, OPT_DISEQC = 64;
constexpr uint32_t PLACE_DEVICE = 1, PLACE_WATCHDOG = 2, PLACE_LOCALIF = 4, PLACE_DVBIF = 8,
                   PLACE_PORT = 16;
extern int TraceFlag;
int parseopts(int argc, char **argv, cmdopts *opts);
void applyopts(const cmdopts *opts, frontend *fe);

/* daemon.cpp */
using sigproc = void (*)();
extern volatile sig_atomic_t StopFlag;
extern volatile sig_atomic_t HupCount;
extern sigproc Sigquit, Sigchld, Sigintr, Sigterm, Sighaup, Sigalrm;
int SetSignal(sigproc quit, sigproc chld, sigproc intr, sigproc term, sigproc haup, sigproc alrm);
void SigNoop();
void StopProc();
void LoadFdsd();
void ChldProc();
void MakeDaemon(sigproc haup);
void MakeService(sigproc haup);
void StartDone(int status); // tells the command that started the daemon how start-up ended
// Why start-up failed, in one line for whoever started velk by hand: on
// standard error, or by way of the command that waits for the daemon; not
// where standard error is the journal, which has the log.
void StartFailed(const char *why);
void TraceStops();
void SigDeliver(int sig); // a signal read from a signal descriptor, to its slot

/* auth.cpp: signed datagrams, on when auth_keys names a key file */
constexpr size_t AUTH_KEYBYTES = 32;
constexpr int NKEYS = 64;
constexpr int32_t AUTH_WINDOW_DEFAULT = 30; // seconds

// A control datagram and its trailer: the key's ID, the sender's
// CLOCK_REALTIME in nanoseconds, and HMAC-SHA256 over everything before it.
struct authmsg {
    ctlmsg msg;
    uint32_t keyid;
    uint64_t stamp;
    uint8_t mac[32];
};
static_assert(sizeof(authmsg) == 144);
static_assert(offsetof(authmsg, keyid) == 100);
static_assert(offsetof(authmsg, stamp) == 104);
static_assert(offsetof(authmsg, mac) == 112);
constexpr size_t AUTH_SIGNED = offsetof(authmsg, mac);

struct authkey {
    uint32_t id;
    uint64_t last; // the latest timestamp accepted under this key; 0: none yet
    uint8_t key[AUTH_KEYBYTES];
};

// What authcheck says: AUTH_OK, or why the datagram is refused.
constexpr int AUTH_OK = 0, AUTH_LENGTH = 1, AUTH_UNKNOWN = 2, AUTH_BADMAC = 3, AUTH_WINDOW = 4,
              AUTH_REPLAY = 5;
constexpr int NAUTHFAIL = 5;

extern authkey authtab[NKEYS];
extern int authcnt;
extern char authkeys[128]; // the key file; empty: datagrams carry no trailer
extern int32_t authwindow; // seconds a timestamp may lie from this host's clock
constexpr int32_t AUTH_WINDOW_MAX = 86400;
extern uint32_t authrefused[NAUTHFAIL];                         // datagrams refused, by reason - 1
int64_t wallns();                                               // CLOCK_REALTIME in nanoseconds
int keyline(std::string_view line, uint32_t *id, uint8_t *key); // 1 key, 0 none, -1 malformed
int readkeys(const char *path);
// A key file as auth_keys is read (its rules, its messages under what):
// take(n, id, key) for each key in turn; their count, or -1 said.
using keytake = void (*)(int n, uint32_t id, const uint8_t *key);
int readkeyfile(const char *what, const char *path, keytake take);
int rereadkeys(const char *path); // 1: keys changed, 0: the same, -1: refused (old kept)
int authcheck(const authmsg *m, long len, int64_t now);

/* broadcast.cpp: signed requests multicast on the carrier itself, on when
   broadcast_group names a group */
constexpr uint16_t BROADCAST_PORT = 1061;
constexpr int NTAGS = 8; // receiver_tags
#ifndef VELK_STATEDIR
#define VELK_STATEDIR "/var/lib/velk"
#endif
constexpr const char *BCAST_STATE_DEFAULT = VELK_STATEDIR "/broadcast";
constexpr size_t BCAST_NAMEBYTES = 31;
constexpr size_t BCAST_PUBBYTES = 32, BCAST_SIGBYTES = 64;
constexpr uint8_t TARGET_ALL = 0, TARGET_ONE = 1, TARGET_TAG = 2;
// The request, whom it is for, the key's ID, the sender's sequence number,
// and an Ed25519 signature over BCAST_CONTEXT and everything before it.
struct bcastmsg {
    ctlmsg msg;
    uint8_t target;
    char name[BCAST_NAMEBYTES]; // NUL-padded; all 31 bytes may be the name
    uint32_t keyid;
    uint64_t seq;
    uint8_t sig[BCAST_SIGBYTES];
};
static_assert(sizeof(bcastmsg) == 208);
static_assert(offsetof(bcastmsg, target) == 100);
static_assert(offsetof(bcastmsg, name) == 101);
static_assert(offsetof(bcastmsg, keyid) == 132);
static_assert(offsetof(bcastmsg, seq) == 136);
static_assert(offsetof(bcastmsg, sig) == 144);
constexpr size_t BCAST_SIGNED = offsetof(bcastmsg, sig);
constexpr std::string_view BCAST_CONTEXT = "velk broadcast v1";
// Sequences a key's window remembers below its highest.
constexpr uint64_t BCAST_WINDOW = 64;
struct bcastkey {
    uint32_t id;
    uint8_t pub[BCAST_PUBBYTES];
    uint64_t high;  // the highest sequence acted on
    uint64_t floor; // a sequence at or below it is refused
    uint64_t seen;  // bit i: high - i acted on
};
// What bcastcheck makes of a datagram, in the order the checks run; the
// first three verify (and only SERVE acts), the rest are refusals.
enum bcastverdict : uint8_t {
    BC_SERVED,
    BC_SKIPPED,
    BC_REPEATED,
    BC_LENGTH,
    BC_KEY,
    BC_SIGNATURE,
    BC_SEQUENCE,
    BC_WINDOW,
};
constexpr int NBCAST = BC_WINDOW + 1;
extern uint32_t bcastcount[NBCAST];
extern bcastkey bcasttab[NKEYS];
extern int bcastcnt;
extern uint32_t bcastgroup; // 0: no broadcasts
extern uint16_t bcastport;
extern char bcastkeys[128], bcaststate[128];
extern char receiverid[80], receivertags[80];
extern int32_t bcastwindow;
// Whether target and name are this receiver's (receiverid, receivertags).
bool bcastfor(uint8_t target, const char *name);
// The window of k: BC_SERVED (and moved), BC_REPEATED or BC_SEQUENCE.
int bcastseq(bcastkey &k, uint64_t seq);
// The checks in order; wall: CLOCK_REALTIME in nanoseconds, for broadcast_window.
int bcastcheck(const bcastmsg *m, long len, int64_t wall);
int readbcastkeys(const char *path);       // the file rules of auth_keys; -1 said
int bcastload(const char *path);           // the highest sequences of the last run
int bcastsave(int64_t now, bool force);    // at most once a second unless force
int64_t bcastdeadline();                   // when bcastflush must next run, or INT64_MAX
void bcastflush(int64_t now);              // the state file, the held log line
filterslot bcastfilter(const settings &s); // the group's configured filter
int bcastopen(const char **step);          // the group's socket, joined on dvbif
int bcastrecv(int sock, int fd);           // the datagrams queued; -1
void bcastdatagram(int fd, bcastmsg *m, long len, int64_t wall);
constexpr int BCAST_SLOT = NCFGSLOTS; // the group's filter: after the file's

/* log.cpp: log lines to /dev/log, never waiting; what syslog(3) would send */
extern uint32_t loglost;  // lines that could not be sent, since start-up
extern char logpath[108]; // the log socket: /dev/log
void logopen();           // after MakeDaemon, which closes every descriptor
void logclose();
// level: a LOG_* level, with LOG_NEWS unless a facility is given; errno is
// kept, for %m and for the caller.
[[gnu::format(printf, 2, 3)]] void logline(int level, const char *fmt, ...);
void vlogline(int level, const char *fmt, va_list ap);
// Where the unit tests take each line's text instead of the log socket; null: sent.
extern void (*logtap)(int level, const char *text);
// A line as sent: "<PRI>Mmm dd hh:mm:ss velk[PID]: text", cut to cap - 1
// bytes and NUL-terminated; its length.
size_t logformat(char *buf, size_t cap, int pri, time_t when, int pid, const char *fmt, va_list ap);

/* notify.cpp: the service manager's notification socket */
int notifyaddr(const char *text, sockaddr_un *sa, socklen_t *len);
int notifyinit(); // 1: NOTIFY_SOCKET names a socket; 0: not set; -1: unusable, said once
bool notifying();
int notifysend(std::string_view msg);
void notifyclose();
int64_t notifywatchdog(); // ns between WATCHDOG=1 notices; 0: none asked for
