// SPDX-License-Identifier: ISC
// The configuration's keys: one row each, naming how its value is read,
// where it goes, its default and whether a reload applies it. The reader
// (config.cpp), --check-config, a reload's summary and the documents' checks
// all take the keys from here.
#include "channel.h"
#include "dvbapi.h"
#include "gse.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// A word table is read in both directions: a row built by word() points at it for the reader, and
// cfgshow and dvbwordof look a stored value up to get its spelling back. Within one table the
// values must stay distinct, because dvbwordof returns the first match while cfgshow lets a later
// match overwrite an earlier one.
constexpr dvbword DELIVERIES[] = {{"DVB-S", SYS_DVBS}, {"DVB-S2", SYS_DVBS2}};
constexpr dvbword MODULATIONS[] = {
    {"QPSK", QPSK}, {"8PSK", PSK_8}, {"16APSK", APSK_16}, {"32APSK", APSK_32}};
// "auto" is a real value, FEC_AUTO, and not the same as leaving fec unset: the row's default is
// TUNE_UNSET, which matches no word here, so cfgshow reports it as no value.
constexpr dvbword FECS[] = {
    {"1/2", FEC_1_2}, {"2/3", FEC_2_3}, {"3/4", FEC_3_4}, {"3/5", FEC_3_5},   {"4/5", FEC_4_5},
    {"5/6", FEC_5_6}, {"7/8", FEC_7_8}, {"8/9", FEC_8_9}, {"9/10", FEC_9_10}, {"auto", FEC_AUTO}};
// The words are compared and printed as text, not as numbers, so the spelling "0.20" is what
// cfgshow writes back.
constexpr dvbword ROLLOFFS[] = {
    {"0.35", ROLLOFF_35}, {"0.25", ROLLOFF_25}, {"0.20", ROLLOFF_20}, {"auto", ROLLOFF_AUTO}};
constexpr dvbword PILOTS[] = {{"on", PILOT_ON}, {"off", PILOT_OFF}, {"auto", PILOT_AUTO}};
// These values are the constants of gse.h, so the setting can be compared with ENCAP_GSE directly
// and the word stays a matter of this table.
constexpr dvbword ENCAPS[] = {{"mpe", ENCAP_MPE}, {"gse", ENCAP_GSE}};
constexpr dvbword BBMODES[] = {{"stream_id", BBMODE_STREAMID}, {"driver", BBMODE_DRIVER}};

// The rows' shapes, so that each row names only what sets it apart.
constexpr uint16_t at(size_t off) {
    // The offset is cut to 16 bits without a diagnostic, so a member that a row names must begin
    // within the first 65536 bytes of settings.
    return static_cast<uint16_t>(off);
}
// A row keeps a byte offset without a type. The row's kind decides whether u32, yes or text reads
// the bytes there, so changing a member's type in settings means checking that its row's kind
// still fits.
#define FIELD(f) at(offsetof(settings, f))

// For keys held in global buffers outside settings, which is why the field offset is 0 and live is
// false. The port's row passes a null dst, as its value is a number in controlport. The syntax
// strings, here and in the other rows, are mdoc macros such as Ar and Cm.
constexpr cfgkey place(std::string_view name, cfgkind kind, char *dst, const char *dflt,
                       const char *syntax, const char *help) {
    // The default is a string here, so it travels in the slot where number() and tuning() put
    // their description; the numeric default stays 0. The initialisers go by position, so a member
    // added to cfgkey has to be added in each of these helpers.
    return {name, kind,    BAD_STOPS, 0,     dst, 0,     0,      0,   0,
            dflt, nullptr, 0,         false, 0,   false, syntax, help};
}
// opt is the key's bit both in the command line's opts.given and in the settings' set mask;
// printone needs it to tell a chosen value from one left to the card. One dflt fills both the
// default and the fallback slot.
constexpr cfgkey tuning(std::string_view name, uint16_t field, uint32_t opt, int64_t lo, int64_t hi,
                        int64_t dflt, const char *what, const char *syntax, const char *help) {
    return {name,    KIND_TUNING, BAD_UNCHANGED, field, nullptr, lo,     hi,  dflt, dflt, what,
            nullptr, 0,           false,         opt,   true,    syntax, help};
}
// Default and fallback are separate arguments because they can differ: AFC has default 0 but
// fallback 1, while the other switches pass the same number twice.
constexpr cfgkey onoff(std::string_view name, uint16_t field, uint32_t opt, int64_t dflt,
                       int64_t fallback, const char *help) {
    return {name,  KIND_SWITCH, BAD_UNCHANGED, field,      nullptr, 0,
            1,     dflt,        fallback,      nullptr,    nullptr, 0,
            false, opt,         true,          "Cm 0 | 1", help};
}
// N is deduced from the array, so the word count cannot drift from the table. The row keeps a
// pointer to the words, which therefore need static storage, as the tables above have.
template <size_t N>
constexpr cfgkey word(std::string_view name, uint16_t field, const dvbword (&words)[N], bool none,
                      int64_t dflt, const char *syntax, const char *help) {
    return {name,  KIND_WORD, BAD_UNCHANGED, field, nullptr, 0,      0,   dflt, dflt, nullptr,
            words, N,         none,          0,     true,    syntax, help};
}
// No option bit and none false: a value set through number() has no "card's value" state, and
// TUNE_UNSET as the default needs ornone() around the row.
constexpr cfgkey number(std::string_view name, uint16_t field, cfgbad bad, int64_t lo, int64_t hi,
                        int64_t dflt, const char *what, const char *syntax, const char *help) {
    return {name, KIND_NUMBER, bad, field, nullptr, lo,   hi,     dflt, dflt,
            what, nullptr,     0,   false, 0,       true, syntax, help};
}
// The receive path is set up once: a reload leaves it as start-up made it.
constexpr cfgkey startonly(cfgkey k) {
    // k is a copy, so the helpers nest, as in startonly(ornone(number(...))). With live false,
    // cfgchanges passes the key over and printone adds "read at start-up only".
    k.live = false;
    return k;
}
constexpr cfgkey path(std::string_view name, uint16_t field, cfgbad bad, const char *suffix,
                      const char *help) {
    // The required ending, such as ".prom" for metrics_file, shares the slot that holds a
    // description in number() and a default in place(); null asks for no ending.
    return {name,   KIND_PATH, bad, field, nullptr, 0,    0,         0,   0,
            suffix, nullptr,   0,   false, 0,       true, "Ar path", help};
}
// lo, hi and dflt mean what the kind makes of them: for broadcast_group they are the range and
// default of the port behind the colon, for receiver_tags the least and greatest number of names.
constexpr cfgkey other(std::string_view name, cfgkind kind, cfgbad bad, uint16_t field,
                       const char *syntax, const char *help, int64_t lo = 0, int64_t hi = 0,
                       int64_t dflt = 0) {
    return {name,    kind,    bad, field, nullptr, lo,   hi,     dflt, 0,
            nullptr, nullptr, 0,   false, 0,       true, syntax, help};
}
// "none" (or no value) is a value too: it leaves the choice to the other end.
constexpr cfgkey ornone(cfgkey k) {
    // Without this flag cfgshow would print the TUNE_UNSET marker as though it were a number; with
    // it the key reads as "none".
    k.none = true;
    return k;
}

} // namespace

// In the order --check-config prints them and the documents list them.
const cfgkey cfgkeys[NCFGKEYS] = {
    tuning("frequency", FIELD(fe.freq), OPT_FREQ, FREQ_BASE + 1, FREQ_MAX, FREQ_DEFAULT,
           "frequency in kHz", "Ar kHz", "the tuning frequency"),
    tuning("symbolrate", FIELD(fe.symbolrate), OPT_SRATE, SRATE_MIN + 1, SRATE_MAX, SRATE_DEFAULT,
           "symbol rate", "Ar rate", "the symbol rate, in symbols a second"),
    onoff("polarisation", FIELD(fe.polarisation), OPT_POL, 1, 1,
          "the LNB's polarisation: 0 vertical (13 V), 1 horizontal (18 V)"),
    onoff("power", FIELD(fe.power), OPT_POWER, 1, 1, "the LNB's supply"),
    onoff("ttk", FIELD(fe.ttk), OPT_TTK, 1, 1, "the 22 kHz tone: the LNB's high band"),
    onoff("diseqc", FIELD(fe.diseqc), OPT_DISEQC, 0, 0, "the DiSEqC switch's input: 0 A, 1 B"),
    onoff("AFC", FIELD(fe.afc), OPT_AFC, 0, 1, "the card's frequency control"),
    word("delivery", FIELD(dvb.delivery), DELIVERIES, false, SYS_DVBS, "Cm DVB\\-S | DVB\\-S2",
         "a DVB adapter's delivery system"),
    word("modulation", FIELD(dvb.modulation), MODULATIONS, true, TUNE_UNSET,
         "Cm QPSK | 8PSK | 16APSK | 32APSK", "a DVB adapter's modulation"),
    word("fec", FIELD(dvb.fec), FECS, true, TUNE_UNSET,
         "Cm 1/2 | 2/3 | 3/4 | 3/5 | 4/5 | 5/6 | 7/8 | 8/9 | 9/10 | auto",
         "a DVB adapter's inner code rate"),
    word("rolloff", FIELD(dvb.rolloff), ROLLOFFS, true, TUNE_UNSET, "Cm 0.35 | 0.25 | 0.20 | auto",
         "a DVB adapter's roll-off"),
    word("pilot", FIELD(dvb.pilot), PILOTS, true, TUNE_UNSET, "Cm on | off | auto",
         "a DVB adapter's pilot tones"),
    ornone(number("stream_id", FIELD(dvb.streamid), BAD_UNCHANGED, 0, 255, TUNE_UNSET,
                  "stream number", "Ar 0-255 | Cm none", "a DVB-S2 multistream's input stream")),
    startonly(word("encapsulation", FIELD(encap), ENCAPS, false, ENCAP_MPE, "Cm mpe | gse",
                   "how IP is carried: MPE in datagram sections, or GSE in a DVB-S2 generic "
                   "stream's baseband frames (a DVB adapter only)")),
    startonly(word("bbframe_mode", FIELD(bbmode), BBMODES, false, BBMODE_STREAMID,
                   "Cm stream_id | driver",
                   "how the driver is asked for baseband frames: DTV_STREAM_ID 0x80000000, or "
                   "a module parameter did it")),
    startonly(number("bbframe_pid", FIELD(bbpid), BAD_UNCHANGED, 0, 8190, BBFRAME_PID_DEFAULT,
                     "PID", "Ar pid", "the PID the driver puts the baseband frames on")),
    path("channel_file", FIELD(chanfile), BAD_UNCHANGED, nullptr,
         "a DVBv5 channel file (a regular file of at most 16 MiB), read for channel"),
    other("channel", KIND_CHANNEL, BAD_STOPS, FIELD(channel), "Ar name",
          "the channel of channel_file to tune, by name or position"),
    number("lnb_switch", FIELD(dvb.lnbswitch), BAD_UNCHANGED, FREQ_BASE + 1, FREQ_MAX,
           LNB_SWITCH_DEFAULT, "frequency in kHz", "Ar kHz",
           "where a channel file's high band begins"),
    number("lnb_low", FIELD(dvb.lnblow), BAD_UNCHANGED, LNB_MIN, LNB_MAX, LNB_LOW_DEFAULT,
           "frequency in kHz", "Ar kHz", "the LNB's low band oscillator"),
    number("lnb_high", FIELD(dvb.lnbhigh), BAD_UNCHANGED, LNB_MIN, LNB_MAX, LNB_HIGH_DEFAULT,
           "frequency in kHz", "Ar kHz", "the LNB's high band oscillator"),
    other("filter_0", KIND_FILTER0, BAD_STOPS, 0, "Ar pid",
          "the host's own datagrams, to 00:02 and local_interface's IPv4 address; "
          "dvb_interface gets that hardware address"),
    other("filter_", KIND_FILTER, BAD_UNCHANGED, 0, "Ns Ar N pid Op Ar address Op Ar mask",
          "filter_1 to filter_9: a PID, narrowed to an address and its bytes"),
    other("allow", KIND_ALLOW, BAD_UNCHANGED, 0, "Ar address Ns Op / Ns Ar prefix",
          "a sender whose requests are served; repeatable, up to 32"),
    path("status_file", FIELD(statusfile), BAD_UNCHANGED, nullptr,
         "a status file, rewritten at every tick and every change of the filter table"),
    number("retune_after", FIELD(retuneafter), BAD_NEAREST, 0, INT32_MAX, 0, "number of seconds",
           "Ar seconds",
           "seconds without lock before the tuning goes to the card again, at most once "
           "that often; 0 never"),
    number("nodata_after", FIELD(nodataafter), BAD_NEAREST, 0, INT32_MAX, 0, "number of seconds",
           "Ar seconds",
           "seconds locked, a filter running, without a packet on dvb_interface, before "
           "the tuning goes to the card again; 0 never"),
    number("watchdog_card_gone", FIELD(cardgoneafter), BAD_NEAREST, 0, INT32_MAX, 0,
           "number of seconds", "Ar seconds",
           "seconds the card may stay away before the watchdog (-w) is no longer fed; 0 fed "
           "while it is away"),
    other("nodata_exit", KIND_YESNO, BAD_UNCHANGED, FIELD(nodataexit), "Cm yes | no",
          "when reopening the card brings no data back within nodata_after, exit with status "
          "195 for the service manager to start velk again"),
    path("metrics_file", FIELD(metricsfile), BAD_UNCHANGED, ".prom",
         "a metrics file for a textfile collector (a name ending in .prom), removed when "
         "velk stops"),
    other("listen", KIND_ADDRESS, BAD_STOPS, FIELD(listen), "Ar address",
          "the one IPv4 address of the control socket; one not the host's stops start-up"),
    path("auth_keys", FIELD(authkeys), BAD_STOPS, nullptr,
         "a key file: only signed datagrams are served"),
    number("auth_window", FIELD(authwindow), BAD_STOPS, 1, AUTH_WINDOW_MAX, AUTH_WINDOW_DEFAULT,
           "number of seconds", "Ar seconds",
           "how far a signed datagram's timestamp may lie from this host's clock"),
    startonly(other("broadcast_group", KIND_GROUP, BAD_STOPS, FIELD(bgroup),
                    "Ar group Ns Op : Ns Ar port",
                    "a multicast group on dvb_interface whose signed requests velk serves; port "
                    "1061 if none is given, never the control port",
                    1, 65535, BROADCAST_PORT)),
    startonly(path("broadcast_keys", FIELD(bkeys), BAD_STOPS, nullptr,
                   "the broadcasts' public keys, \"ID HEX\" lines, read as auth_keys is")),
    startonly(ornone(number("broadcast_pid", FIELD(bpid), BAD_STOPS, 0, 8191, TUNE_UNSET, "PID",
                            "Ar 0-8191 | Cm none",
                            "the PID of the group's filter; none: the PID a type 2 request for "
                            "it takes"))),
    startonly(path("broadcast_state", FIELD(bstate), BAD_UNCHANGED, nullptr,
                   "where each broadcast key's highest sequence survives a restart")),
    other("receiver_id", KIND_NAMES, BAD_UNCHANGED, FIELD(receiverid), "Ar name",
          "this receiver's name, for broadcasts to one receiver", 1, 1),
    other("receiver_tags", KIND_NAMES, BAD_UNCHANGED, FIELD(receivertags),
          "Ar name Ns Op , Ns Ar name ...",
          "this receiver's tags, for broadcasts to a tag; up to 8", 1, NTAGS),
    number("broadcast_window", FIELD(bwindow), BAD_STOPS, 0, AUTH_WINDOW_MAX, 0,
           "number of seconds", "Ar seconds",
           "also refuse a broadcast whose sequence, read as the sender's clock in nanoseconds, "
           "lies further from this host's clock; 0 never"),
    other("follow_groups", KIND_YESNO, BAD_UNCHANGED, FIELD(follow), "Cm yes | no",
          "the host's IPv4 memberships on dvb_interface hold their groups' filters, as "
          "type 2 requests would"),
    number("control_buffer", FIELD(ctlbuffer), BAD_UNCHANGED, CONTROL_BUFFER_MIN,
           CONTROL_BUFFER_MAX, CONTROL_BUFFER_DEFAULT, "number of bytes", "Ar bytes",
           "the control socket's receive buffer: by default about ten thousand queued "
           "requests"),
    place("device", KIND_DEVICE, devicepath, "/dev/video", "Ar path",
          "the receiver device: the card's character device, or a DVB adapter's folder"),
    place("watchdog_device", KIND_DEVICE, watchdogpath, "/dev/watchdog", "Ar path",
          "the watchdog fed with -w"),
    place("local_interface", KIND_IFNAME, localif, "eth0", "Ar name",
          "the interface whose IPv4 address filter_0 takes"),
    place("dvb_interface", KIND_IFNAME, dvbif, "dvb0", "Ar name",
          "the interface that receives the DVB datagrams"),
    place("port", KIND_PORT, nullptr, "1060", "Ar number", "the UDP port of the control datagrams"),
};
#undef FIELD

// Says which command-line bit names a key held in a global buffer, 0 for the rest. It compares the
// buffers' identity, not their text, so two settings holding the same path are still told apart.
uint32_t cfgplacebit(const cfgkey &k) {
    // Tested by kind because the port's row has a null place, which matches none of the buffers
    // below.
    if (k.kind == KIND_PORT) return PLACE_PORT;
    if (k.place == devicepath) return PLACE_DEVICE;
    if (k.place == watchdogpath) return PLACE_WATCHDOG;
    if (k.place == localif) return PLACE_LOCALIF;
    return k.place == dvbif ? PLACE_DVBIF : 0;
}

// Returns the row of a name, or -1. index is the filter's number for filter_1 to filter_9 and 0 in
// every other case, including failure, so a caller may use it without a check.
int cfgfind(std::string_view name, int *index) {
    *index = 0;
    for (int r = 0; r < NCFGKEYS; r++) {
        const cfgkey &k = cfgkeys[r];
        if (k.kind == KIND_FILTER) {
            // "filter_" is seven characters, so a match has eight with the digit at position 7.
            // "filter_10" is too long, the bare "filter_" too short, and "filter_0" fails the
            // digit test and is found by its own row.
            if (name.size() == 8 && name.starts_with(k.name) && name[7] >= '1' && name[7] <= '9') {
                *index = name[7] - '0';
                return r;
            }
        } else if (name == k.name) {
            return r;
        }
    }
    return -1;
}

// The spelling of a stored value, or an empty view both for an unknown key and for a value that
// has no word, such as TUNE_UNSET. Keys that are not word keys have nwords 0 and also end at the
// empty view.
std::string_view dvbwordof(std::string_view key, uint32_t value) {
    int index, row = cfgfind(key, &index);
    if (row < 0) return "";
    const cfgkey &k = cfgkeys[row];
    for (size_t i = 0; i < k.nwords; i++)
        if (k.words[i].value == value) return k.words[i].word;
    return "";
}

namespace {

uint32_t u32(const settings &st, const cfgkey &k) {
    uint32_t v;
    // memcpy from the byte offset avoids reading through a cast pointer, which would break the
    // aliasing rules. It takes four bytes, so the row's field has to be a 32-bit member.
    memcpy(&v, reinterpret_cast<const char *>(&st) + k.field, sizeof v);
    return v;
}

// The counterpart of u32 for KIND_YESNO: those members are bool, and a four-byte read would pull
// in their neighbours.
bool yes(const settings &st, const cfgkey &k) {
    bool v;
    memcpy(&v, reinterpret_cast<const char *>(&st) + k.field, sizeof v);
    return v;
}

// Points into st itself, without a copy: good for as long as st lives, and right only for a
// NUL-terminated char array stored inside settings.
const char *text(const settings &st, const cfgkey &k) {
    return reinterpret_cast<const char *>(&st) + k.field;
}

// Takes the address in host byte order: the top eight bits are printed first, so 0x7F in the top
// byte gives a leading 127. The longest result is 15 characters and a NUL.
void dotted(char *buf, size_t n, uint32_t a) {
    snprintf(buf, n, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// A configured filter in the file's syntax: the address only where some of
// its bytes are compared, the mask only where not all are.
void showslot(const filterslot &s, int n, char *buf, size_t size) {
    // Weights that turn the compared bytes into the file's mask number: bytes 1, 2, 3, 5 and 6
    // count 1, 2, 4, 8 and 16.
    static constexpr uint32_t bit[6] = {1, 2, 4, 0, 8, 16}; // the fourth goes with 2 or 4
    int len = snprintf(buf, size, "%u", unsigned{s.bf.pid});
    uint32_t mask = 0;
    // MACWORD gives the filter word that carries address byte b. The word's low byte says which
    // bits are compared, its high byte is the value; any bit set in the low byte counts the whole
    // byte as compared.
    for (int b = 0; b < 6; b++)
        if (s.bf.filt[MACWORD[b]] & 0xFF) mask |= bit[b];
    // Slot 0 shows just its PID, since filter_0 is written without an address in the file.
    if (!n || !mask) return;
    // All six bytes are printed, also those not compared. snprintf returns the length it wanted,
    // which may exceed size, so len is tested before each call to keep the remaining size from
    // wrapping round.
    for (int b = 0; b < 6 && len < static_cast<int>(size); b++)
        len += snprintf(buf + len, size - static_cast<size_t>(len), "%s%02x", b ? ":" : " ",
                        s.bf.filt[MACWORD[b]] >> 8);
    // 1+2+4+8+16 = 31 means every weighted byte is compared, and the mask is left out. With just
    // the last two bytes compared it is 8+16, and " 24" follows the address.
    if (mask != 31 && len < static_cast<int>(size))
        snprintf(buf + len, size - static_cast<size_t>(len), " %u", mask);
}

} // namespace

// Writes one key's value as the file would spell it and returns whether there is one. On false buf
// is an empty string, which cfgchanges relies on for its strcmp. n must be at least 1; index
// matters for filters and allow entries alone, and a filter's index must be a valid slot.
bool cfgshow(const settings &st, int row, int index, char *buf, size_t n) {
    const cfgkey &k = cfgkeys[row];
    buf[0] = 0;
    switch (k.kind) {
    case KIND_SWITCH: snprintf(buf, n, "%u", u32(st, k)); break;
    case KIND_TUNING:
        // The frequency is held in thousandths of the file's unit and less FREQ_BASE, so a stored
        // 1500000 prints as 1500 + FREQ_BASE. The symbol rate is printed as stored.
        snprintf(buf, n, "%u", k.opt == OPT_FREQ ? st.fe.freq / 1000 + FREQ_BASE : u32(st, k));
        break;
    case KIND_NUMBER: {
        uint32_t v = u32(st, k);
        if (k.none && v == TUNE_UNSET) return false;
        // The 32 bits are read as signed, so a number row's upper limit must not exceed INT32_MAX
        // or large values would print as negative.
        snprintf(buf, n, "%lld", static_cast<long long>(static_cast<int32_t>(v)));
        break;
    }
    case KIND_YESNO: snprintf(buf, n, "%s", yes(st, k) ? "yes" : "no"); break;
    case KIND_WORD: {
        uint32_t v = u32(st, k);
        // An unset value matches no word and leaves buf empty, so the function returns false
        // without a test of its own.
        for (size_t i = 0; i < k.nwords; i++)
            if (k.words[i].value == v)
                snprintf(buf, n, "%.*s", static_cast<int>(k.words[i].word.size()),
                         k.words[i].word.data());
        break;
    }
    case KIND_PATH:
    case KIND_CHANNEL: snprintf(buf, n, "%s", text(st, k)); break;
    case KIND_ADDRESS:
        if (!st.listen) return false;
        dotted(buf, n, st.listen);
        break;
    case KIND_FILTER0:
    case KIND_FILTER:
        if (!st.slot[index].inuse) return false;
        showslot(st.slot[index], index, buf, n);
        break;
    case KIND_ALLOW: {
        if (index >= st.nallow) return false;
        int bits = 0; // the mask is a prefix; counted by hand, so libgcc stays out
        // Each shift drops one leading bit: 0xFFFFFF00 becomes 0 after 24 rounds and prints "/24",
        // and a mask of 0 prints "/0".
        for (uint32_t m = st.allow[index].mask; m; m <<= 1) bits++;
        dotted(buf, n, st.allow[index].net);
        size_t len = strlen(buf);
        snprintf(buf + len, n - len, "/%d", bits);
        break;
    }
    case KIND_GROUP:
        if (!st.bgroup) return false;
        dotted(buf, n, st.bgroup);
        // The port lives in a member of its own, bport, which the row's field offset does not
        // cover.
        snprintf(buf + strlen(buf), n - strlen(buf), ":%u", unsigned{st.bport});
        break;
    case KIND_NAMES: snprintf(buf, n, "%s", text(st, k)); break;
    case KIND_DEVICE:
    case KIND_IFNAME: snprintf(buf, n, "%s", k.place); break;
    // Like the two kinds above, this reads a global and ignores st, so two settings objects cannot
    // differ in it.
    case KIND_PORT: snprintf(buf, n, "%u", unsigned{controlport}); break;
    }
    return buf[0] != 0;
}

namespace {

// One value: from the file or the command line as a line of the file
// itself under a comment that says where; a default, the card's or the
// channel's as a comment, so that the printed text read back gives the same.
void printone(const settings &st, int row, int index, uint32_t line, const cmdopts &opts) {
    const cfgkey &k = cfgkeys[row];
    char name[24];
    if (k.kind == KIND_FILTER)
        snprintf(name, sizeof name, "filter_%d", index);
    else
        snprintf(name, sizeof name, "%.*s", static_cast<int>(k.name.size()), k.name.data());
    char value[160];
    bool has = cfgshow(st, row, index, value, sizeof value);
    // A key can come from the command line in three ways: a tuning option's bit, the listen
    // address, or a named place. For keys that are not places cfgplacebit returns 0, which makes
    // the last test false.
    bool given = (k.opt && (opts.given & k.opt)) || (k.kind == KIND_ADDRESS && opts.haslisten) ||
                 (opts.named & cfgplacebit(k));
    // Appended to the origin so that the reader of the output knows a reload will not pick the
    // value up.
    const char *later = k.live ? "" : "; read at start-up only";
    // The order of the tests matters. The command line outranks the channel and the file;
    // AT_CHANNEL is a marker and not a line number, so it is tested before a plain line. A tuning
    // key missing from st.set prints no figure, as the value is the card's own. The last two
    // branches are for untuned keys with no recorded line.
    if (k.opt && !given && !(st.set & k.opt))
        printf("# %s: the card's value at start-up\n", name);
    else if (line == AT_CHANNEL && !given)
        printf("# %s %s: the channel's\n", name, value);
    else if (given)
        printf("# the command line%s\n%s %s\n", later, name, value);
    else if (line)
        printf("# line %u%s\n%s %s\n", line, later, name, value);
    else if (k.opt) // no file: the program's defaults go to the card
        printf("# the program's default\n%s %s\n", name, value);
    else if (!has)
        printf("# %s: %s%s\n", name, k.kind == KIND_ADDRESS ? "every address" : "none", later);
    else
        printf("# %s %s: the default%s\n", name, value, later);
}

} // namespace

void printcfg(const settings &st, const cmdopts &opts) {
    if (*cfgread())
        printf("# read from %s\n", cfgread());
    else
        printf("# no file: the program's defaults\n");
    for (int r = 0; r < NCFGKEYS; r++) {
        const cfgkey &k = cfgkeys[r];
        if (k.kind == KIND_FILTER) {
            bool any = false;
            // Starts at 1 because slot 0 belongs to the filter_0 row, which prints it separately.
            for (int n = 1; n < NCFGSLOTS; n++)
                if (st.slot[n].inuse) {
                    printone(st, r, n, st.slotat[n], opts);
                    any = true;
                }
            if (!any) printf("# filter_1 to filter_9: none\n");
        } else if (k.kind == KIND_FILTER0) {
            if (st.slot[0].inuse)
                printone(st, r, 0, st.slotat[0], opts);
            else
                printf("# filter_0: none\n");
        } else if (k.kind == KIND_ALLOW) {
            // Each entry has its own recorded line, since allow may be repeated; st.at has room
            // for one line a key.
            for (int i = 0; i < st.nallow; i++) printone(st, r, i, st.allowat[i], opts);
            if (!st.nallow) printf("# allow: none, so only 127.0.0.0/8 may send\n");
        } else {
            // st.at is indexed by the row's number in cfgkeys, so whoever fills it must use the
            // same row that cfgfind returns.
            printone(st, r, 0, st.at[r], opts);
        }
    }
}

// Hands note one line for each reloadable key whose printed value differs. The text sits in a
// local buffer that the next row overwrites, so note has to use or copy it before returning.
void cfgchanges(const settings &was, const settings &now, void (*note)(const char *)) {
    char a[160], b[160], line[200];
    for (int r = 0; r < NCFGKEYS; r++) {
        const cfgkey &k = cfgkeys[r];
        // Keys read at start-up are passed over, as a reload does not apply them. Filter rows are
        // too: the comparison below uses index 0, which for filter_ would show filter_0's slot.
        if (!k.live || k.kind == KIND_FILTER0 || k.kind == KIND_FILTER) continue;
        if (k.kind == KIND_ALLOW) {
            // The senders as one list: their order is the file's, and matters not.
            bool same =
                was.nallow == now.nallow &&
                !memcmp(was.allow, now.allow, sizeof(allownet) * static_cast<size_t>(now.nallow));
            if (same) continue;
            size_t len = static_cast<size_t>(snprintf(line, sizeof line, "allow"));
            // len grows by what snprintf wanted to write and can pass the end of line; the loop's
            // test then stops it before the subtraction wraps. A long list is therefore cut at 199
            // characters.
            for (int i = 0; i < now.nallow && len < sizeof line; i++) {
                cfgshow(now, r, i, b, sizeof b);
                len += static_cast<size_t>(snprintf(line + len, sizeof line - len, " %s", b));
            }
            if (!now.nallow) snprintf(line + len, sizeof line - len, " none");
            note(line);
            continue;
        }
        // Compares the printed forms, so one test serves every remaining kind. Both results and
        // both texts are compared, and a key without a value has an empty text.
        bool had = cfgshow(was, r, 0, a, sizeof a), has = cfgshow(now, r, 0, b, sizeof b);
        if (had == has && !strcmp(a, b)) continue;
        // Reports just the new value. A key that lost its value reads "none", except listen, where
        // no address means that every address is served.
        snprintf(line, sizeof line, "%.*s %s", static_cast<int>(k.name.size()), k.name.data(),
                 has                      ? b
                 : k.kind == KIND_ADDRESS ? "every address"
                                          : "none");
        note(line);
    }
}
