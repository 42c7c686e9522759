// SPDX-License-Identifier: ISC
#include "broadcast.h"

#include "cli.h"
#include "key.h"
#include "parse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Signs a request and sends it as one UDP datagram to an IPv4 group, or makes the key pair for
// that. broadcastmain takes its own options out of the command line and leaves the rest to
// parseargs. It then reads the secret, takes a sequence number, signs the encoded request and
// sends it, in that order, so a bad command line uses up no number. The key file's path is the
// shared state: the last number sent is kept beside it under a lock. Errors travel as two
// exception types, which become the exit status.
static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == BCAST_PUBBYTES);

namespace {

constexpr std::string_view TO_ACCEPTS = "all, id:NAME or tag:NAME, NAME 1 to 31 characters";

// A failure of the system, kept apart from usage_error so that broadcastmain can exit with 1 for
// it and with 2 for a bad command line or key file.
struct sysfail : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads errno when called, so callers that clean up after a failed call save errno first and put
// it back before coming here.
std::string syserr(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// Writes the low n bytes of v, lowest first, whatever the host's byte order: 0x0102 with n = 4
// gives 02 01 00 00.
void put(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string hex(const uint8_t *b, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 0xF];
    }
    return s;
}

// The secret file: one "ID HEX" line, HEX the key's seed, its owner's alone.
signkey loadsecret(const std::string &path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The file's type is judged further down.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw sysfail(syserr("--key: cannot open " + path));
    struct stat st;
    std::string text;
    char buf[512];
    ssize_t n = 0;
    // Asked of the descriptor, not the path, so type and mode belong to the very file that is
    // read.
    bool ok = fstat(fd, &st) == 0;
    while (ok && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    sodium_memzero(buf, sizeof buf);
    // close may change errno, and the message below needs the value left by fstat or read.
    int e = errno;
    close(fd);
    errno = e;
    if (!ok || n < 0) throw sysfail(syserr("--key: cannot read " + path));
    if (!S_ISREG(st.st_mode)) throw usage_error("--key " + path + ": not a regular file");
    // The nine permission bits must be exactly 0600, so 0400 is refused too. The message prints
    // the set-ID and sticky bits as well, which this test leaves out.
    if ((st.st_mode & 0777) != 0600) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw usage_error("--key " + path + ": mode " + octal +
                          ": a secret key must be mode 0600; chmod 600 it");
    }
    // The file's one key, whatever its ID: findkey checks the lines.
    uint32_t id = 0;
    // Stops at the first line that is neither blank nor a comment. Zero can stand for "none yet"
    // because readdec is given 1 as its lowest value. With "# main" and then "7 ab12...", the
    // first line is skipped and the second sets id to 7.
    for (size_t i = 0; i < text.size() && !id;) {
        size_t end = text.find('\n', i);
        std::string_view line(text.data() + i, (end == std::string::npos ? text.size() : end) - i);
        i = end == std::string::npos ? text.size() : end + 1;
        size_t d = line.find_first_not_of(" \t");
        if (d == std::string_view::npos || line[d] == '#') continue;
        size_t e2 = line.find_first_of(" \t", d);
        // The ID runs to the next blank or tab. Without one, npos as the length takes the rest of
        // the line.
        if (auto v =
                readdec(line.substr(d, e2 == std::string_view::npos ? e2 : e2 - d), 1, UINT32_MAX))
            id = *v;
        else
            throw usage_error("--key " + path + ": not a key line \"ID HEX\"");
    }
    if (!id) throw usage_error("--key " + path + ": no key");
    signkey k = findkey(path, text, id);
    sodium_memzero(text.data(), text.size());
    return k;
}

// The last sequence sent under the key, in FILE.seq, locked while it moves:
// the sender's clock in nanoseconds, or one more than the last when the
// clock has not moved past it.
uint64_t nextseq(const std::string &keyfile) {
    const std::string path = keyfile + ".seq";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw sysfail(syserr("sequence file " + path));
    // Held until close, so two senders with one key take turns at the read, the choice and the
    // write, and cannot pick the same number.
    if (flock(fd, LOCK_EX) < 0) {
        close(fd);
        throw sysfail(syserr("sequence file " + path));
    }
    char buf[32] = {};
    // Reads one byte less than the zeroed buffer holds, so the text stays terminated for strtoull.
    // A new, empty file gives 0.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    uint64_t last = n > 0 ? std::strtoull(buf, nullptr, 10) : 0;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t seq =
        static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    // Keeps the numbers rising when the clock is set back or has not moved: with 1000 in the file
    // and the clock at 900, the result is 1001.
    if (seq <= last) seq = last + 1;
    int len = std::snprintf(buf, sizeof buf, "%llu\n", static_cast<unsigned long long>(seq));
    // The truncation comes first because a shorter number would otherwise leave old digits behind
    // it. The fsync puts the number on disk before the caller can send anything that carries it.
    bool ok = ftruncate(fd, 0) == 0 && pwrite(fd, buf, static_cast<size_t>(len), 0) == len &&
              fsync(fd) == 0;
    int e = errno;
    close(fd);
    errno = e;
    if (!ok) throw sysfail(syserr("sequence file " + path));
    return seq;
}

// Writes the seed, not the expanded secret key, since bcastsign derives the pair from the seed
// again. The public half is printed only once the secret file has been written and closed without
// error.
int keygen(const std::string &path, uint32_t id) {
    std::array<uint8_t, crypto_sign_SEEDBYTES> seed;
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pub;
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
    randombytes_buf(seed.data(), seed.size());
    crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data());
    std::string line = std::to_string(id) + " " + hex(seed.data(), seed.size()) + "\n";
    sodium_memzero(seed.data(), seed.size());
    sodium_memzero(sk.data(), sk.size());
    // O_EXCL makes an existing file an error, so a key already in use is not overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw sysfail(syserr("keygen --broadcast: " + path));
    // The umask can take bits away from the mode given to open, and loadsecret insists on exactly
    // 0600.
    bool ok = fchmod(fd, 0600) == 0 &&
              write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // close stands first so that it runs even when the write failed, and its own error counts as a
    // failure too.
    ok = close(fd) == 0 && ok;
    sodium_memzero(line.data(), line.size());
    if (!ok) throw sysfail(syserr("keygen --broadcast: " + path));
    // The public half, for the receivers' broadcast_keys.
    std::printf("%u %s\n", id, hex(pub.data(), pub.size()).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

// Matches the bare option or the form with '=', so a longer word such as --broadcaster does not
// count.
bool isbroadcast(std::span<const std::string_view> args) {
    for (std::string_view a : args)
        if (a == "--broadcast" || a.starts_with("--broadcast=")) return true;
    return false;
}

// A prefix with a bad name falls through to the same error as an unknown prefix. "tag:north" gives
// TARGET_TAG and "north", while "tag:" has an empty name and throws.
std::pair<uint8_t, std::string> readtarget(std::string_view to) {
    if (to == "all") return {TARGET_ALL, ""};
    for (auto [prefix, kind] : {std::pair{std::string_view("id:"), TARGET_ONE},
                                std::pair{std::string_view("tag:"), TARGET_TAG}}) {
        if (!to.starts_with(prefix)) continue;
        std::string_view name = to.substr(prefix.size());
        bool good = !name.empty() && name.size() <= BCAST_NAMEBYTES;
        // Printable ASCII without space, comma or '#'. The two bounds together keep out bytes
        // above 0x7F whether char is signed or not.
        for (char c : name) good = good && c > ' ' && c < 0x7F && c != ',' && c != '#';
        if (good) return {kind, std::string(name)};
    }
    throw usage_error("--to: invalid value '" + std::string(to) +
                      "'; accepted: " + std::string(TO_ACCEPTS));
}

// The name must fit its field, as no length is checked here; readtarget bounds it for the command
// line. The array starts as zeros, so a shorter name is padded with them.
std::array<uint8_t, sizeof(bcastmsg)> bcastsign(const std::array<uint8_t, sizeof(ctlmsg)> &body,
                                                uint8_t target, std::string_view name,
                                                uint32_t keyid, uint64_t seq,
                                                const std::array<uint8_t, 32> &seed) {
    std::array<uint8_t, sizeof(bcastmsg)> out{};
    std::copy(body.begin(), body.end(), out.begin());
    out[offsetof(bcastmsg, target)] = target;
    std::copy(name.begin(), name.end(), out.begin() + offsetof(bcastmsg, name));
    put(out.data() + offsetof(bcastmsg, keyid), keyid, 4);
    put(out.data() + offsetof(bcastmsg, seq), seq, 8);
    // The signature covers the context string followed by the first BCAST_SIGNED bytes of the
    // datagram. A verifier has to put the same string in front, though it is not sent.
    std::vector<uint8_t> text(BCAST_CONTEXT.begin(), BCAST_CONTEXT.end());
    text.insert(text.end(), out.begin(), out.begin() + BCAST_SIGNED);
    uint8_t pub[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pub, sk, seed.data());
    // The signature goes right behind the bytes it covers. Its length is fixed, so none is asked
    // for.
    crypto_sign_detached(out.data() + BCAST_SIGNED, nullptr, text.data(), text.size(), sk);
    sodium_memzero(sk, sizeof sk);
    return out;
}

int broadcastmain(std::span<const std::string_view> args) {
    try {
        // Its own options out; the rest is a request as velkctl reads one.
        std::string_view group, keyfile, to;
        std::vector<std::string_view> rest;
        for (size_t i = 0; i < args.size(); i++) {
            std::string_view a = args[i], name = a, value;
            // Tells "--to=" from "--to": the first has a value, an empty one, and must not take
            // the next argument in its place.
            bool has = false;
            if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                has = true;
            }
            std::string_view *slot = name == "--broadcast" ? &group
                                     : name == "--key"     ? &keyfile
                                     : name == "--to"      ? &to
                                                           : nullptr;
            if (!slot) {
                rest.push_back(a);
                continue;
            }
            if (!has && (i + 1 == args.size() || args[i + 1].starts_with("--")))
                throw usage_error(std::string(name) + ": missing value");
            // An empty slot means "not given yet", which holds because an empty value is refused
            // just below.
            if (!slot->empty()) throw usage_error(std::string(name) + ": given more than once");
            *slot = has ? value : args[++i];
            if (slot->empty()) throw usage_error(std::string(name) + ": missing value");
        }
        // Here the value of --broadcast is the file to create, not a group.
        if (!rest.empty() && rest[0] == "keygen") {
            if (!keyfile.empty() || !to.empty() || rest.size() > 2)
                throw usage_error("keygen --broadcast FILE [ID]: nothing else");
            uint32_t id = 1;
            if (rest.size() == 2) {
                auto v = readdec(rest[1], 1, UINT32_MAX);
                if (!v) throw usage_error("ID: invalid value '" + std::string(rest[1]) + "'");
                id = *v;
            }
            return keygen(std::string(group), id);
        }
        if (keyfile.empty() || to.empty())
            throw usage_error("--broadcast: needs --key FILE and --to all|id:NAME|tag:NAME");
        // Looks at every remaining word because parseargs takes options before or after the
        // command. The bare --key never gets here, having been taken out above. Commands not named
        // here that send nothing, such as reload, are stopped by the check on inv.act.
        for (std::string_view a : rest)
            if (a == "filter" || a == "status" || a == "keygen" || a.starts_with("--host") ||
                a.starts_with("--port") || a.starts_with("--key-"))
                throw usage_error("--broadcast: '" + std::string(a) +
                                  "' is not for broadcasts; accepted: join, leave, tune, "
                                  "read-frontend");
        size_t colon = group.find(':');
        auto addr = readipv4(group.substr(0, colon));
        std::optional<uint32_t> port = BROADCAST_PORT;
        if (colon != std::string_view::npos) port = readdec(group.substr(colon + 1), 1, 65535);
        if (!addr || !port)
            throw usage_error("--broadcast: invalid value '" + std::string(group) +
                              "'; accepted: GROUP[:PORT], a dotted IPv4 address and a port "
                              "from 1 to 65535 (default 1061)");
        auto [kind, name] = readtarget(to);
        const invocation inv = parseargs(rest);
        if (inv.act != action::send) throw usage_error("--broadcast: a request to send");

        signkey k = loadsecret(std::string(keyfile));
        // The number is on disk before the send, so a failed send leaves a gap instead of a number
        // used twice.
        uint64_t seq = nextseq(std::string(keyfile));
        auto dg = bcastsign(encode(inv.msg), kind, name, k.id, seq, k.key);
        sodium_memzero(k.key.data(), k.key.size());

        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<uint16_t>(*port));
        dst.sin_addr.s_addr = htonl(*addr);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) throw sysfail(syserr("socket"));
        ssize_t n =
            sendto(s, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst);
        int e = errno;
        close(s);
        errno = e;
        if (n != static_cast<ssize_t>(dg.size())) throw sysfail(syserr("send"));
        std::printf("sent sequence %llu\n", static_cast<unsigned long long>(seq));
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const usage_error &e) {
        std::fprintf(stderr, "velkctl: %s\n", e.what());
        // Status 2 means the command line or the key file must change; status 1 below means that
        // the system failed.
        return 2;
    } catch (const sysfail &e) {
        std::fprintf(stderr, "velkctl: %s\n", e.what());
        return 1;
    }
}
