// SPDX-License-Identifier: ISC
// velkctl: checks a request in full, then hands it to velk as one control
// datagram. velk never answers, so "sent" is all there is to report.
#include "broadcast.h"
#include "cli.h"
#include "key.h"
#include "parse.h"
#include "status.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sodium.h>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The exit codes in this text are the ones main returns, and the ranges and defaults restate what
// the argument parsing accepts, so change them together. main writes it with fwrite and its size.
constexpr std::string_view USAGE =
    R"(usage: velkctl [--host H] [--port P] [--key-file PATH --key-id N] COMMAND ...

Sends one control datagram to velk. velk never answers: "sent" means the
datagram left this host, not that velk acted on it.

commands:
  join GROUP            filter for the IPv4 group GROUP (224.0.0.0 to 239.255.255.255)
  leave ADDR            release the filter kept under the IPv4 address ADDR
  filter --key ADDR --pid PID --mac MAC
                        filter on PID (0 to 8191) for the hardware address MAC
                        (six hex pairs separated by colons), kept under ADDR
  tune --freq KHZ --symbolrate N [--polarisation 0|1] [--power 0|1]
       [--ttk 0|1] [--diseqc 0|1] [--afc 0|1]
                        write a whole front-end record: KHZ 10600001 to 14499999,
                        N 1500001 to 45999999; defaults polarisation 1, power 1,
                        ttk 1, diseqc 0, afc 0
  read-frontend         have velk read the card's front-end record
  status [--file PATH]  print velk's status file (default /run/velk/status)
  keygen [ID]           print a fresh key line "ID HEX" for velk's auth_keys file
                        (ID 1 to 4294967295, default 1)
  keygen --broadcast FILE [ID]
                        write a fresh Ed25519 key pair's secret to FILE (mode 0600)
                        and print its public line "ID HEX" for broadcast_keys

broadcasts, for an uplink (docs/security.md):
  --broadcast GROUP[:PORT] --key FILE --to all|id:NAME|tag:NAME COMMAND ...
                        sign the request of join, leave, tune or read-frontend with
                        the secret key FILE (mode 0600) for every receiver, one, or
                        a tag, and send it to GROUP (port 1061 by default); the
                        last sequence sent is kept in FILE.seq

options (anywhere on the line; --opt=value works too):
  --host H              velk's host: dotted IPv4 address or name (default 127.0.0.1)
  --port P              velk's control port, 1 to 65535 (default 1060)
  --key-file PATH --key-id N
                        sign each request with key N of the key file PATH ("ID HEX"
                        lines, readable by its owner only), for a velk with auth_keys
  --help                print this text
  --version             print the version

exit status: 0 done, 1 the send or the read failed, 2 bad command line or
key file (nothing is sent), 3 status: the file is stale (its velk is not
running, or it was not written for more than twice its period and 5 s).
)";

// The request was good but the system let it down: exit 1.
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The error number is a parameter rather than errno itself, so a caller can save it before a close
// that may change it.
std::string syserr(const std::string &what, int err) {
    return what + ": " + std::strerror(err);
}

// Returns the address in network byte order. It throws usage_error when the user has to change the
// host and failure when the resolver itself let the request down, which main turns into exit 2 and
// exit 1.
in_addr resolve(const std::string &host) {
    in_addr a{};
    if (auto v = readipv4(host)) {
        a.s_addr = htonl(*v);
        return a;
    }
    // The resolver would read "127.1", "0x7f.0.0.1" or "010.0.0.1" the way
    // inet_aton does and send somewhere nobody typed: refuse them instead.
    if (inet_aton(host.c_str(), &a))
        throw usage_error("--host: invalid value '" + host +
                          "'; accepted: a dotted IPv4 address (four decimal numbers 0 to 255, "
                          "no leading zeros) or a host name");
    // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc == 0) {
        // The first address is taken and the others are not tried. It must be copied out before
        // freeaddrinfo releases the list.
        a = reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
        return a;
    }
    // errno says something about the lookup only for EAI_SYSTEM; the other codes have their own
    // text in gai_strerror.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    // A name that does not exist is the user's to fix; a resolver that does
    // not answer is not.
    bool unknown = rc == EAI_NONAME;
#ifdef EAI_NODATA
    unknown = unknown || rc == EAI_NODATA;
#endif
#ifdef EAI_ADDRFAMILY
    unknown = unknown || rc == EAI_ADDRFAMILY;
#endif
    if (unknown)
        throw usage_error("--host: cannot resolve '" + host + "' to an IPv4 address (" + why +
                          "); accepted: a dotted IPv4 address or a host name");
    throw failure("--host: resolving '" + host + "': " + why);
}

// Output to a file or pipe sits in stdio's buffer, so a full disk may not show until this flush.
// Without it the program could exit 0 with its output lost.
void flushout() {
    if (std::fflush(stdout) != 0) throw failure(syserr("writing standard output", errno));
}

// Whether pid is a velk that runs: alive, and named velk. What cannot be
// read (no /proc) is no proof of a stale file.
bool runningvelk(int pid) {
    // Signal 0 delivers nothing and only tests that the process exists. EPERM still means there is
    // one, under another user, so only ESRCH settles the matter here.
    if (kill(pid, 0) < 0 && errno == ESRCH) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    char buf[PATH_MAX];
    int fd = open((proc + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    // The process may have ended between the first kill and this open, so it is asked again before
    // the missing file is put down to /proc.
    if (fd < 0) return kill(pid, 0) == 0 || errno != ESRCH; // no /proc to ask, or gone since
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0) return true;
    // The kernel ends comm with a newline, so the comparison includes it.
    if (std::string_view(buf, static_cast<size_t>(n)) == "velk\n") return true;
    // A velk started under another name still shows its program.
    ssize_t k = readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
    if (k < 0) return false;
    std::string_view exe(buf, static_cast<size_t>(k));
    // Linux appends this ten-character suffix to the link once the program file has been removed
    // or replaced. Left on, the name would not compare equal to velk.
    if (exe.ends_with(" (deleted)")) exe.remove_suffix(10); // upgraded while it runs
    // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole string is compared.
    return exe.substr(exe.rfind('/') + 1) == "velk";
}

// The file as it is, after a line for each sign that its velk is gone or
// stuck. True: it is fresh.
bool printstatus(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) throw failure(syserr("status: cannot open " + path, errno));
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // errno is saved before fclose, which may overwrite it.
    int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (err) throw failure(syserr("status: cannot read " + path, err));
    // The whole text is needed first, because the line that names the writer is searched for from
    // the end, while the stale lines are printed ahead of the text.
    const auto stale = staleness(readwriter(text), std::time(nullptr), runningvelk);
    for (const auto &line : stale) std::printf("%s\n", line.c_str());
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        throw failure(syserr("writing standard output", errno));
    flushout();
    return stale.empty();
}

// The key file is checked as velk checks its own: a key others can read is
// no secret.
signkey loadkey(const std::string &path, uint32_t id) {
    // O_NONBLOCK keeps open from waiting for a writer if the path is a FIFO, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Either is then refused as not a regular file.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw failure(syserr("--key-file: cannot open " + path, errno));
    struct stat st;
    std::string text;
    try {
        // The type and mode are taken from the open descriptor, not the path, so they belong to
        // the very file that is read below even if the path is replaced meanwhile.
        if (fstat(fd, &st) < 0) throw failure(syserr("--key-file: " + path, errno));
        if (!S_ISREG(st.st_mode)) throw usage_error("--key-file " + path + ": not a regular file");
        checkkeymode(path, st.st_mode);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw failure(syserr("--key-file: cannot read " + path, errno));
            text.append(buf, static_cast<size_t>(n));
        }
        sodium_memzero(buf, sizeof buf);
    } catch (...) {
        // Every check in the block may throw, so the descriptor is closed here before the same
        // exception goes on to main.
        close(fd);
        throw;
    }
    close(fd);
    // findkey reads from text, so the wipe has to come after it; k holds its own copy of the key
    // bytes.
    signkey k = findkey(path, text, id);
    sodium_memzero(text.data(), text.size());
    return k;
}

void keygen(uint32_t id) {
    std::array<uint8_t, AUTH_KEYBYTES> key;
    size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from got
    // until the array is full.
    while (got < key.size()) {
        ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failure(syserr("getrandom", errno));
        got += static_cast<size_t>(n);
    }
    std::string line = keytext(id, key);
    sodium_memzero(key.data(), key.size());
    // keytext already ends the line, so fputs is used, which adds no newline of its own.
    std::fputs(line.c_str(), stdout);
    sodium_memzero(line.data(), line.size());
    flushout();
}

// Address and key are both settled before the socket is opened, so a bad host or key file throws
// with nothing sent.
void senddatagram(const invocation &inv) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(inv.port);
    to.sin_addr = resolve(inv.host);
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &to.sin_addr, ip, sizeof ip);
    // Error messages name the resolved address, which shows where a host name led.
    const std::string dest = std::string(ip) + ":" + std::to_string(inv.port);

    const auto body = encode(inv.msg);
    std::vector<uint8_t> bytes(body.begin(), body.end());
    if (!inv.keyfile.empty()) {
        signkey k = loadkey(inv.keyfile, inv.keyid);
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // Nanoseconds since 1970: 1700000000 s and 5 ns give 1700000000000000005. The cast comes
        // before the multiplication so that it is done in 64 bits.
        uint64_t stamp =
            static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
        const auto signed_ = sign(body, k, stamp);
        sodium_memzero(k.key.data(), k.key.size());
        bytes.assign(signed_.begin(), signed_.end());
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw failure(syserr("socket", errno));
    ssize_t n = sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                       sizeof to);
    // Saved before close, which may change errno.
    int err = errno;
    close(s);
    if (n < 0) throw failure(syserr("send to " + dest, err));
    if (static_cast<size_t>(n) != bytes.size())
        throw failure("send to " + dest + ": only " + std::to_string(n) + " of " +
                      std::to_string(bytes.size()) + " bytes sent");
    std::fputs("sent\n", stdout);
    flushout();
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // libsodium must be initialised before its other functions are used, and both paths below may
    // need it. It returns 1 when already initialised, so only a negative result is a failure.
    if (sodium_init() < 0) {
        std::fputs("velkctl: the MAC library does not start\n", stderr);
        return 1;
    }
    // Broadcast command lines branch off before parseargs sees them, and broadcastmain's result is
    // the exit status.
    if (isbroadcast(args)) return broadcastmain(args);
    try {
        const invocation inv = parseargs(args);
        // help and version break out to the shared flushout below; the other cases shown return
        // directly, since their functions flush for themselves.
        switch (inv.act) {
        case action::help: std::fwrite(USAGE.data(), 1, USAGE.size(), stdout); break;
        case action::version: std::fputs("velkctl " VELKCTL_VERSION "\n", stdout); break;
        case action::status: return printstatus(inv.file) ? 0 : 3;
        case action::keygen: keygen(inv.keyid); return 0;
        case action::send: senddatagram(inv); return 0;
        }
        flushout();
        return 0;
    } catch (const usage_error &e) {
        std::fprintf(stderr, "velkctl: %s\n", e.what());
        return 2;
    } catch (const failure &e) {
        std::fprintf(stderr, "velkctl: %s\n", e.what());
        return 1;
    }
}
