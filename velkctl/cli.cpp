// SPDX-License-Identifier: ISC
#include "cli.h"

#include "parse.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace {

// Turns velkctl's arguments into an invocation, and a request into the bytes that are sent.
// parseargs sorts the arguments into options and words, finds the command's row in the table,
// checks both against that row, and only then calls the row's build function, which fills in the
// invocation. Bad input leaves by a usage_error that names what would be accepted. encode is a
// separate step, for a caller that has a filled message and wants it laid out byte by byte, lowest
// byte first.
constexpr std::string_view ADDR_ACCEPTS = "an IPv4 address in dotted form, a.b.c.d";
constexpr std::string_view GROUP_ACCEPTS = "an IPv4 group address, 224.0.0.1 to 239.255.255.255";
constexpr std::string_view MAC_ACCEPTS =
    "six pairs of hex digits separated by colons, like 00:1a:2b:3c:4d:5e";
constexpr std::string_view SWITCH_ACCEPTS = "0 or 1";
constexpr std::string_view KEYID_ACCEPTS = "a key ID, a decimal number from 1 to 4294967295";
// The largest 13-bit number, so a checked PID fits the 16-bit field that filter stores it in.
constexpr uint32_t PID_MAX = 8191;

// Both are views into the caller's arguments, which must outlive the parsing.
struct option {
    std::string_view name, value;
};

struct cmdline {
    std::string_view command;
    std::vector<option> options;
    std::vector<std::string_view> operands; // after the command word

    // An absent option gives nullopt and "--file=" gives an empty view, so callers can default the
    // one and refuse the other. parseargs refuses repeats, so the first match is the only one.
    std::optional<std::string_view> get(std::string_view name) const {
        for (const option &o : options)
            if (o.name == name) return o.value;
        return std::nullopt;
    }
};

// Being noreturn, this and badvalue let functions such as number end on an error without a return
// value.
[[noreturn]] void bad(const std::string &what) {
    throw usage_error(what);
}

[[noreturn]] void badvalue(std::string_view arg, std::string_view got, std::string_view accepts) {
    bad(std::string(arg) + ": invalid value '" + std::string(got) +
        "'; accepted: " + std::string(accepts));
}

std::string range(uint32_t lo, uint32_t hi) {
    return "a decimal number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// The error text is built from the same bounds as the check, so the two cannot drift apart.
uint32_t number(std::string_view arg, std::string_view s, uint32_t lo, uint32_t hi) {
    if (auto v = readdec(s, lo, hi)) return *v;
    badvalue(arg, s, range(lo, hi));
}

uint32_t ipv4(std::string_view arg, std::string_view s) {
    if (auto v = readipv4(s)) return *v;
    badvalue(arg, s, ADDR_ACCEPTS);
}

// Only presence is checked. An empty value is passed on for the caller's own parser to judge.
std::string_view required(const cmdline &cl, std::string_view name, std::string_view accepts) {
    if (auto v = cl.get(name)) return *v;
    bad(std::string(cl.command) + ": missing " + std::string(name) +
        "; accepted: " + std::string(accepts));
}

// The text must be exactly "0" or "1", so "01" is refused. An absent option takes the default and
// is no error.
uint32_t toggle(const cmdline &cl, std::string_view name, uint32_t dflt) {
    auto v = cl.get(name);
    if (!v) return dflt;
    if (*v != "0" && *v != "1") badvalue(name, *v, SWITCH_ACCEPTS);
    return *v == "1";
}

void join(invocation &inv, const cmdline &cl) {
    std::string_view s = cl.operands[0];
    auto addr = readipv4(s);
    // velk takes 224.0.0.0 itself for a unicast key, so it is no group to join.
    if (!addr || *addr >> 28 != 0xE || *addr == 0xE0000000) badvalue("GROUP", s, GROUP_ACCEPTS);
    inv.msg.type = CMD_SETIPFILTER;
    inv.msg.addr = *addr;
}

// Takes any IPv4 address, unlike join, so a filter set for an address that is no group can be
// released as well.
void leave(invocation &inv, const cmdline &cl) {
    inv.msg.type = CMD_RELFILTER;
    inv.msg.addr = ipv4("ADDR", cl.operands[0]);
}

void filter(invocation &inv, const cmdline &cl) {
    inv.msg.type = CMD_SETFILTER;
    inv.msg.addr = ipv4("--key", required(cl, "--key", ADDR_ACCEPTS));
    // The cast loses nothing, as number has already held the value to PID_MAX.
    inv.msg.pid = static_cast<uint16_t>(
        number("--pid", required(cl, "--pid", range(0, PID_MAX)), 0, PID_MAX));
    std::string_view mac = required(cl, "--mac", MAC_ACCEPTS);
    auto bytes = readmac(mac);
    if (!bytes) badvalue("--mac", mac, MAC_ACCEPTS);
    std::copy(bytes->begin(), bytes->end(), inv.msg.mac);
}

// A whole record, not a patch: the card takes every field as sent.
void tune(invocation &inv, const cmdline &cl) {
    // The lower bounds are exclusive, hence the + 1 here and in the checks, which have to match
    // these texts.
    const std::string freqs = range(FREQ_BASE + 1, FREQ_MAX);
    const std::string rates = range(SRATE_MIN + 1, SRATE_MAX);
    uint32_t khz = number("--freq", required(cl, "--freq", freqs), FREQ_BASE + 1, FREQ_MAX);
    uint32_t rate =
        number("--symbolrate", required(cl, "--symbolrate", rates), SRATE_MIN + 1, SRATE_MAX);

    frontend &fe = inv.msg.fe;
    inv.msg.type = CMD_SETFRONTEND;
    // No option sets word0 or word40; they are the same in every tune request.
    fe.word0 = 1;
    fe.word40 = 8;
    // Sent as the distance above FREQ_BASE, times 1000: the lowest frequency accepted, FREQ_BASE +
    // 1, becomes 1000. Both fields get the same value. The product fits 32 bits only while
    // FREQ_MAX is at most 4294967 above FREQ_BASE, so check that before raising it.
    fe.freq = fe.freq2 = (khz - FREQ_BASE) * 1000;
    fe.symbolrate = rate;
    // The defaults matter because the whole record is sent: leaving out --power switches it on, it
    // does not keep the present setting.
    fe.polarisation = toggle(cl, "--polarisation", 1);
    fe.power = toggle(cl, "--power", 1);
    fe.ttk = toggle(cl, "--ttk", 1);
    fe.diseqc = toggle(cl, "--diseqc", 0);
    fe.afc = toggle(cl, "--afc", 0);
}

// The command line goes unused, but the parameter stays so that the function fits the table's
// build pointer.
void readfrontend(invocation &inv, const cmdline &) {
    inv.msg.type = CMD_GETFRONTEND;
}

void keygen(invocation &inv, const cmdline &cl) {
    inv.act = action::keygen;
    // The table marks this operand as optional, so it can be absent here, and the ID is then 1.
    inv.keyid = cl.operands.empty() ? 1 : number("ID", cl.operands[0], 1, UINT32_MAX);
}

void status(invocation &inv, const cmdline &cl) {
    inv.act = action::status;
    if (auto f = cl.get("--file")) {
        // Only an explicit empty path is an error. Without --file, inv.file keeps the value it
        // started with.
        if (f->empty()) badvalue("--file", *f, "a path to a file");
        inv.file = *f;
    }
}

// The velk to signal and the file its verdict comes in.
void reload(invocation &inv, const cmdline &cl) {
    // status handles --file but also sets the action, so the action has to be set again after it.
    status(inv, cl);
    inv.act = action::reload;
    // The upper bound is INT32_MAX, not UINT32_MAX, so the cast to int cannot turn the number
    // negative.
    if (auto p = cl.get("--pid")) inv.pid = static_cast<int>(number("--pid", *p, 1, INT32_MAX));
    if (auto t = cl.get("--timeout")) inv.timeout = number("--timeout", *t, 1, 3600);
}

// One row for each command. parseargs does the checks that a row describes, so a new command needs
// a row and a build function but no change to the parser.
struct command {
    std::string_view name;
    std::string_view operand; // the one word after the command; empty: none
    std::string_view accepts; // of the operand
    std::vector<std::string_view> options;
    // Called after the options and the operand count have passed, with the host, port and key
    // settings already in the invocation.
    void (*build)(invocation &, const cmdline &);
    bool optional = false; // the operand may be left out
};

// Built on the first call and shared from then on. The order of the rows is the order in which
// error messages list the commands.
const std::vector<command> &commands() {
    static const std::vector<command> table = {
        {"join", "GROUP", GROUP_ACCEPTS, {}, join},
        {"leave", "ADDR", ADDR_ACCEPTS, {}, leave},
        {"filter", "", "", {"--key", "--pid", "--mac"}, filter},
        {"tune",
         "",
         "",
         {"--freq", "--symbolrate", "--polarisation", "--power", "--ttk", "--diseqc", "--afc"},
         tune},
        {"read-frontend", "", "", {}, readfrontend},
        {"status", "", "", {"--file"}, status},
        {"reload", "", "", {"--file", "--pid", "--timeout"}, reload},
        {"keygen", "ID", KEYID_ACCEPTS, {}, keygen, true},
    };
    return table;
}

// name turns an item into its text, so one function serves both the table's rows and plain option
// names.
template <typename T, typename F>
std::string joined(const std::vector<T> &items, F name) {
    std::string s;
    for (const T &i : items) s += (s.empty() ? "" : ", ") + std::string(name(i));
    return s;
}

// These four are accepted with every command. The list in parseargs's error message is written out
// separately and has to be kept in step.
bool global(std::string_view name) {
    return name == "--host" || name == "--port" || name == "--key-file" || name == "--key-id";
}

} // namespace

invocation parseargs(std::span<const std::string_view> args) {
    invocation inv;
    cmdline cl;
    std::vector<std::string_view> words;
    // Every option but --help and --version takes a value, so options can be
    // told from words before the command is known, and go anywhere.
    for (size_t i = 0; i < args.size(); i++) {
        std::string_view a = args[i];
        // Returns at once, so later arguments are not checked, but an error in an earlier one is
        // still thrown first. After an option that awaits a value, -h is taken as that value:
        // "--host -h" sets the host to "-h".
        if (a == "--help" || a == "-h") {
            inv.act = action::help;
            return inv;
        }
        if (a == "--version") {
            inv.act = action::version;
            return inv;
        }
        if (a.starts_with("--")) {
            option o{a, {}};
            // Only the first '=' splits, so a value may contain more of them. "--pid=3" and "--pid
            // 3" give the same option. A separate value may not start with "--", but one joined by
            // '=' may.
            if (size_t eq = a.find('='); eq != std::string_view::npos)
                o = {a.substr(0, eq), a.substr(eq + 1)};
            else if (i + 1 < args.size() && !args[i + 1].starts_with("--"))
                o.value = args[++i];
            else
                bad(std::string(a) + ": missing value");
            if (cl.get(o.name)) bad(std::string(o.name) + ": given more than once");
            cl.options.push_back(o);
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is too short to come here and counts as a word.
            bad("unknown option '" + std::string(a) + "'; see velkctl --help");
        } else {
            words.push_back(a);
        }
    }

    if (auto h = cl.get("--host")) {
        if (h->empty()) badvalue("--host", *h, "a dotted IPv4 address or a host name");
        inv.host = *h;
    }
    if (auto p = cl.get("--port")) inv.port = static_cast<uint16_t>(number("--port", *p, 1, 65535));
    // A request meant to be signed must never go out unsigned.
    auto keyfile = cl.get("--key-file"), keyid = cl.get("--key-id");
    if (keyfile.has_value() != keyid.has_value())
        bad(std::string(keyfile ? "--key-file" : "--key-id") + ": needs " +
            (keyfile ? "--key-id" : "--key-file") + " as well");
    if (keyfile) {
        if (keyfile->empty()) badvalue("--key-file", *keyfile, "a path to a key file");
        inv.keyfile = *keyfile;
        inv.keyid = number("--key-id", *keyid, 1, UINT32_MAX);
    }

    auto names = [](const command &c) { return c.name; };
    if (words.empty()) bad("missing command; accepted: " + joined(commands(), names));
    cl.command = words[0];
    auto cmd = std::find_if(commands().begin(), commands().end(),
                            [&](const command &c) { return c.name == cl.command; });
    if (cmd == commands().end())
        bad("unknown command '" + std::string(cl.command) +
            "'; accepted: " + joined(commands(), names));

    // Waits until here because which options are allowed depends on the command, which may stand
    // after them.
    for (const option &o : cl.options) {
        if (global(o.name) ||
            std::find(cmd->options.begin(), cmd->options.end(), o.name) != cmd->options.end())
            continue;
        std::string accepted = joined(cmd->options, [](std::string_view n) { return n; });
        const std::string globals = "--host, --port, --key-file, --key-id";
        bad(std::string(cmd->name) + ": unknown option " + std::string(o.name) +
            "; accepted: " + (accepted.empty() ? globals : accepted + ", " + globals));
    }

    cl.operands.assign(words.begin() + 1, words.end());
    // A command takes one operand or none. For keygen, "optional" lifts only the lower limit, so a
    // second word is still refused.
    size_t want = cmd->operand.empty() ? 0 : 1;
    if (cl.operands.size() < want && !cmd->optional)
        bad(std::string(cmd->name) + ": missing " + std::string(cmd->operand) +
            "; accepted: " + std::string(cmd->accepts));
    if (cl.operands.size() > want)
        bad(std::string(cmd->name) + ": unexpected argument '" + std::string(cl.operands[want]) +
            "'");

    cmd->build(inv, cl);
    return inv;
}

namespace {

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Shifts give the same bytes on any host: 0x01020304 is written as 04 03 02 01.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// N comes from the array itself, so the count copied always matches the field's declared size.
template <size_t N>
void putbytes(uint8_t *p, const uint8_t (&b)[N]) {
    std::copy(b, b + N, p);
}

} // namespace

// Places each field by its offset instead of copying the struct, so neither the host's byte order
// nor stray padding reaches the output. Bytes that nothing writes stay zero, so a field added to
// ctlmsg or frontend is sent as zero until it gets an entry here.
std::array<uint8_t, sizeof(ctlmsg)> encode(const ctlmsg &m) {
    std::array<uint8_t, sizeof(ctlmsg)> out{};
    uint8_t *p = out.data();
    put32(p + offsetof(ctlmsg, type), m.type);
    put32(p + offsetof(ctlmsg, addr), m.addr);
    putbytes(p + offsetof(ctlmsg, mac), m.mac);
    put16(p + offsetof(ctlmsg, pid), m.pid);

    const frontend &f = m.fe;
    // The offsets below count from the start of the frontend record, not of the message.
    uint8_t *q = p + offsetof(ctlmsg, fe);
    using field32 = std::pair<size_t, uint32_t>;
    for (auto [off, v] : {
             field32{offsetof(frontend, word0), f.word0},
             field32{offsetof(frontend, power), f.power},
             field32{offsetof(frontend, polarisation), f.polarisation},
             field32{offsetof(frontend, ttk), f.ttk},
             field32{offsetof(frontend, diseqc), f.diseqc},
             field32{offsetof(frontend, freq), f.freq},
             field32{offsetof(frontend, afc), f.afc},
             field32{offsetof(frontend, symbolrate), f.symbolrate},
             field32{offsetof(frontend, word40), f.word40},
             field32{offsetof(frontend, word52), f.word52},
             field32{offsetof(frontend, fsync), f.fsync},
             field32{offsetof(frontend, freq2), f.freq2},
             field32{offsetof(frontend, sync), f.sync},
             field32{offsetof(frontend, afcval), f.afcval},
             field32{offsetof(frontend, vber), f.vber},
         })
        put32(q + off, v);
    using field16 = std::pair<size_t, uint16_t>;
    // The 16-bit fields need a list of their own, since put32 would write over the two bytes that
    // follow each.
    for (auto [off, v] : {
             field16{offsetof(frontend, half44), f.half44},
             field16{offsetof(frontend, half46), f.half46},
             field16{offsetof(frontend, agc), f.agc},
             field16{offsetof(frontend, nest), f.nest},
         })
        put16(q + off, v);
    // Copied byte for byte, as no byte order is known for these.
    putbytes(q + offsetof(frontend, opaque32), f.opaque32);
    putbytes(q + offsetof(frontend, opaque48), f.opaque48);
    putbytes(q + offsetof(frontend, opaque80), f.opaque80);
    return out;
}
