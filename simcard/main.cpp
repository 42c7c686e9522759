// velk-simcard: a stand-in for the receiver card, served as a small FUSE file system.
//
//   video     the receiver device (ioctls only)
//   watchdog  the watchdog device (writes are feeds)
//   state     read-only snapshot of everything the card saw
//   control   write-only test hooks (fault injection, status overrides, ...)
//
// and a TAP interface standing in for the card's network device, to which the frames that the
// card's filters pass from the transport stream (--ts) are written.
#define FUSE_USE_VERSION 314

#include "card.hpp"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

enum : fuse_ino_t { ROOT = FUSE_ROOT_ID, VIDEO, WATCHDOG, STATE, CONTROL };

struct Node {
    fuse_ino_t ino;
    const char *name;
    mode_t mode;
};

constexpr Node nodes[] = {
    {VIDEO, "video", S_IFREG | 0666},
    {WATCHDOG, "watchdog", S_IFREG | 0222},
    {STATE, "state", S_IFREG | 0444},
    {CONTROL, "control", S_IFREG | 0222},
};

struct OpenFile {
    fuse_ino_t ino;
    std::string snapshot; // state only: generated at open so readers see one consistent view
};

struct Sim {
    explicit Sim(unsigned max_filters) : card(max_filters) {}
    simcard::Card card;
    std::map<std::uint64_t, OpenFile> files;
    std::uint64_t next_fh = 1;
    time_t started = 0;
};

Sim &sim(fuse_req_t req) {
    return *static_cast<Sim *>(fuse_req_userdata(req));
}

const Node *node_of(fuse_ino_t ino) {
    for (const Node &n : nodes)
        if (n.ino == ino) return &n;
    return nullptr;
}

bool fill_attr(const Sim &s, fuse_ino_t ino, struct stat *st) {
    *st = {};
    st->st_ino = ino;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atime = st->st_mtime = st->st_ctime = s.started;
    if (ino == ROOT) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return true;
    }
    const Node *n = node_of(ino);
    if (!n) return false;
    st->st_mode = n->mode;
    st->st_nlink = 1;
    return true;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    if (parent != ROOT) return void(fuse_reply_err(req, ENOTDIR));
    for (const Node &n : nodes) {
        if (std::strcmp(n.name, name) != 0) continue;
        fuse_entry_param e{};
        e.ino = n.ino;
        e.attr_timeout = 3600;
        e.entry_timeout = 3600;
        fill_attr(sim(req), n.ino, &e.attr);
        return void(fuse_reply_entry(req, &e));
    }
    fuse_reply_err(req, ENOENT);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    struct stat st;
    if (!fill_attr(sim(req), ino, &st)) return void(fuse_reply_err(req, ENOENT));
    fuse_reply_attr(req, &st, 3600);
}

// Shells open with O_TRUNC; like a device node, truncation and the rest are no-ops.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *) {
    struct stat st;
    if (!fill_attr(sim(req), ino, &st)) return void(fuse_reply_err(req, ENOENT));
    fuse_reply_attr(req, &st, 3600);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    if (ino != ROOT) return void(fuse_reply_err(req, ENOTDIR));
    struct Entry {
        const char *name;
        fuse_ino_t ino;
        mode_t mode;
    };
    std::vector<Entry> entries = {{".", ROOT, S_IFDIR}, {"..", ROOT, S_IFDIR}};
    for (const Node &n : nodes) entries.push_back({n.name, n.ino, n.mode});
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < entries.size(); ++i) {
        struct stat st {};
        st.st_ino = entries[i].ino;
        st.st_mode = entries[i].mode;
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].name, &st,
                                        static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Sim &s = sim(req);
    int mode = fi->flags & O_ACCMODE;
    if (ino == ROOT) return void(fuse_reply_err(req, EISDIR));
    if (!node_of(ino)) return void(fuse_reply_err(req, ENOENT));
    if ((ino == STATE && mode != O_RDONLY) ||
        ((ino == WATCHDOG || ino == CONTROL) && mode == O_RDONLY))
        return void(fuse_reply_err(req, EACCES));

    std::uint64_t fh = s.next_fh++;
    OpenFile of{ino, {}};
    if (ino == VIDEO) s.card.video_open(fh);
    if (ino == WATCHDOG) s.card.watchdog_open(fh);
    if (ino == STATE) of.snapshot = s.card.state();
    s.files.emplace(fh, std::move(of));
    fi->fh = fh;
    // No page cache anywhere: every write() is one request and state needs no size.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    if (fuse_reply_open(req, fi) != 0) {
        // The opener went away before seeing the reply; no release will follow.
        if (ino == VIDEO) s.card.video_release(fh);
        if (ino == WATCHDOG) s.card.watchdog_release(fh);
        s.files.erase(fh);
    }
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi) {
    Sim &s = sim(req);
    auto it = s.files.find(fi->fh);
    if (ino != STATE || it == s.files.end()) return void(fuse_reply_err(req, EINVAL));
    const std::string &text = it->second.snapshot;
    size_t start = std::min(text.size(), static_cast<size_t>(off));
    size_t n = std::min(size, text.size() - start);
    fuse_reply_buf(req, text.data() + start, n);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t,
              fuse_file_info *fi) {
    Sim &s = sim(req);
    int err = EINVAL;
    if (ino == WATCHDOG) err = s.card.watchdog_write(fi->fh, buf, size);
    if (ino == CONTROL) err = s.card.control(std::string_view(buf, size));
    if (err) return void(fuse_reply_err(req, err));
    fuse_reply_write(req, size);
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Sim &s = sim(req);
    if (ino == VIDEO) s.card.video_release(fi->fh);
    if (ino == WATCHDOG) s.card.watchdog_release(fi->fh);
    s.files.erase(fi->fh);
    fuse_reply_err(req, 0);
}

void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *, fuse_file_info *fi,
              unsigned flags, const void *in_buf, size_t in_bufsz, size_t out_bufsz) {
    if (ino != VIDEO || (flags & FUSE_IOCTL_DIR)) return void(fuse_reply_err(req, ENOTTY));
    // Both ABIs see identical records, so a 32-bit caller is served the same way; it is only
    // noted so the tests can tell which path a request took.
    simcard::Caller caller{fi->fh, (flags & FUSE_IOCTL_COMPAT) != 0, fuse_req_ctx(req)->pid};
    simcard::IoctlReply r = sim(req).card.ioctl(caller, cmd, in_buf, in_bufsz, out_bufsz);
    if (r.err) return void(fuse_reply_err(req, r.err));
    fuse_reply_ioctl(req, 0, r.out.empty() ? nullptr : r.out.data(), r.out.size());
}

int open_tap(const std::string &name) {
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "velk-simcard: /dev/net/tun: %s\n", std::strerror(errno));
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        std::fprintf(stderr, "velk-simcard: TAP %s: %s\n", name.c_str(), std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void drain_tap(int fd, simcard::Card &card) {
    // Frames the host sends towards the card go nowhere, like a receive-only link.
    char frame[65536];
    for (;;) {
        ssize_t n = read(fd, frame, sizeof frame);
        if (n < 0) break;
        card.tap_frame(static_cast<size_t>(n));
    }
}

bool write_frame(int fd, const std::uint8_t *frame, std::size_t size) {
    // A TAP write is one frame or nothing; EIO while the interface is down.
    return write(fd, frame, size) == static_cast<ssize_t>(size);
}

[[noreturn]] void usage(int status) {
    std::fprintf(status ? stderr : stdout,
                 "usage: velk-simcard [--tap NAME | --no-tap] [--max-filters N]\n"
                 "                    [--ts FILE|-|udp:PORT [--ts-rate BITS_PER_S] [--ts-loop]]\n"
                 "                    MOUNTPOINT\n"
                 "       velk-simcard --ts-bench --ts FILE|- [--bench-filter PID[,MAC]]...\n"
                 "                    [--bench-seconds S]\n");
    std::exit(status);
}

struct BenchFilter {
    std::uint16_t pid;
    std::optional<std::array<std::uint8_t, 6>> mac;
};

struct Options {
    std::string tap = "dvb0";
    unsigned max_filters = 32;
    std::string mountpoint;
    simcard::TsSetting ts;
    bool bench = false;
    std::vector<BenchFilter> bench_filters;
    double bench_seconds = 3;
};

std::optional<std::array<std::uint8_t, 6>> parse_mac(const std::string &s) {
    std::array<std::uint8_t, 6> mac;
    unsigned v[6];
    char tail;
    if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &tail) != 6 ||
        s.size() != 17)
        return std::nullopt;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(v[i]);
    return mac;
}

std::optional<BenchFilter> parse_bench_filter(const std::string &s) {
    std::size_t comma = s.find(',');
    std::string pid = s.substr(0, comma);
    char *end = nullptr;
    unsigned long n = std::strtoul(pid.c_str(), &end, 0);
    if (pid.empty() || *end || n > 8191) return std::nullopt;
    BenchFilter f{static_cast<std::uint16_t>(n), std::nullopt};
    if (comma != std::string::npos && !(f.mac = parse_mac(s.substr(comma + 1))))
        return std::nullopt;
    return f;
}

Options parse_args(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(2);
            return argv[++i];
        };
        if (a == "--tap") {
            o.tap = value();
            if (o.tap.empty() || o.tap.size() >= IFNAMSIZ) usage(2);
        } else if (a == "--no-tap") {
            o.tap.clear();
        } else if (a == "--max-filters") {
            std::string v = value();
            char *end = nullptr;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end || n > 0x10000) usage(2);
            o.max_filters = static_cast<unsigned>(n);
        } else if (a == "--ts") {
            o.ts.source = value();
            if (o.ts.source.empty()) usage(2);
        } else if (a == "--ts-rate") {
            auto rate = simcard::parse_ts_rate(value());
            if (!rate) usage(2);
            o.ts.rate = *rate;
        } else if (a == "--ts-loop") {
            o.ts.loop = true;
        } else if (a == "--ts-bench") {
            o.bench = true;
        } else if (a == "--bench-filter") {
            auto f = parse_bench_filter(value());
            if (!f) usage(2);
            o.bench_filters.push_back(*f);
        } else if (a == "--bench-seconds") {
            std::string v = value();
            char *end = nullptr;
            o.bench_seconds = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || !(o.bench_seconds > 0 && o.bench_seconds <= 3600)) usage(2);
        } else if (a == "-h" || a == "--help") {
            usage(0);
        } else if (!a.empty() && a[0] == '-') {
            usage(2);
        } else if (o.mountpoint.empty()) {
            o.mountpoint = a;
        } else {
            usage(2);
        }
    }
    if ((o.ts.rate || o.ts.loop) && o.ts.source.empty()) usage(2);
    if (o.ts.loop && (o.ts.source == "-" || o.ts.source.starts_with("udp:"))) usage(2);
    if (o.bench) {
        if (!o.mountpoint.empty() || o.ts.source.empty() || o.ts.source.starts_with("udp:"))
            usage(2);
    } else if (o.mountpoint.empty() || !o.bench_filters.empty()) {
        usage(2);
    }
    return o;
}

// The demultiplexer and its filters alone, over a stream held in memory: no FUSE, no TAP,
// frames are counted and dropped. Prints one line of figures.
int run_bench(const Options &opt) {
    int fd = opt.ts.source == "-" ? 0 : open(opt.ts.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "velk-simcard: %s: %s\n", opt.ts.source.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<std::uint8_t> stream;
    std::uint8_t buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::perror("velk-simcard: read");
            return 1;
        }
        if (n == 0) break;
        stream.insert(stream.end(), buf, buf + n);
    }
    if (fd != 0) close(fd);
    if (stream.size() < simcard::ts_packet_size) {
        std::fprintf(stderr, "velk-simcard: %s: no stream to run\n", opt.ts.source.c_str());
        return 1;
    }

    std::vector<simcard::Bfilter> filters;
    for (const BenchFilter &bf : opt.bench_filters) {
        simcard::Bfilter f{};
        f.pid = bf.pid;
        f.filt[0] = 0x3EFF;
        f.len = 12;
        if (bf.mac)
            for (int i = 0; i < 6; ++i)
                f.filt[simcard::mac_words[i]] =
                    static_cast<std::uint16_t>((*bf.mac)[i] << 8 | 0xFF);
        filters.push_back(f);
    }
    simcard::Demux demux;
    demux.set_filters(filters);
    demux.set_sink([](const std::uint8_t *, std::size_t) { return true; });

    // Fed in the steps the card's loop uses, over and over, as a looping file would be.
    constexpr std::size_t step = simcard::ts_packet_size * 348;
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    std::uint64_t passes = 0;
    double seconds = 0;
    do {
        for (std::size_t off = 0; off < stream.size(); off += step)
            demux.feed(stream.data() + off, std::min(step, stream.size() - off));
        demux.restart();
        ++passes;
        seconds = std::chrono::duration<double>(clock::now() - t0).count();
    } while (seconds < opt.bench_seconds);

    const simcard::DemuxCounters &c = demux.counters();
    double bytes = static_cast<double>(stream.size()) * static_cast<double>(passes);
    std::printf("bench filters=%zu stream_bytes=%zu passes=%" PRIu64 " seconds=%.3f "
                "packets=%" PRIu64 " sections=%" PRIu64 " filtered=%" PRIu64 " frames=%" PRIu64
                " crc_errors=%" PRIu64 " cc_errors=%" PRIu64 " malformed=%" PRIu64
                " mbit_per_s=%.1f\n",
                filters.size(), stream.size(), passes, seconds, c.packets, c.sections, c.filtered,
                c.frames, c.crc_errors, c.cc_errors, c.malformed, bytes * 8 / seconds / 1e6);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options opt = parse_args(argc, argv);
    if (opt.bench) return run_bench(opt);

    // Signals arrive through a descriptor so the loop can never miss one between checks.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGHUP);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd < 0) {
        std::perror("velk-simcard: signalfd");
        return 1;
    }

    Sim s(opt.max_filters);
    s.started = time(nullptr);
    simcard::TsInput input(s.card.demux());
    s.card.set_player(&input);
    if (!opt.ts.source.empty()) {
        if (int err = input.prepare(opt.ts)) {
            std::fprintf(stderr, "velk-simcard: --ts %s: %s\n", opt.ts.source.c_str(),
                         std::strerror(err));
            return 1;
        }
    }

    // The interface exists before the files do, so a reader who sees the files sees both.
    int tapfd = -1;
    if (!opt.tap.empty()) {
        tapfd = open_tap(opt.tap);
        if (tapfd < 0) return 1;
        s.card.set_tap(opt.tap);
        s.card.demux().set_sink([tapfd](const std::uint8_t *frame, std::size_t size) {
            return write_frame(tapfd, frame, size);
        });
    }

    fuse_lowlevel_ops ops{};
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.release = op_release;
    ops.ioctl = op_ioctl;

    std::string mount_opts = "fsname=velk-simcard,subtype=velk-simcard";
    if (geteuid() == 0) mount_opts += ",allow_other"; // the daemon under test may drop root
    std::vector<char *> fargv = {argv[0], const_cast<char *>("-o"), mount_opts.data()};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fargv.size()), fargv.data());
    fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, &s);
    if (!se) return 1;
    if (fuse_session_mount(se, opt.mountpoint.c_str()) != 0) {
        fuse_session_destroy(se);
        return 1;
    }

    // Playing starts with the loop, so a paced stream is not behind before it begins.
    if (!opt.ts.source.empty()) input.commit();

    int status = 0;
    fuse_buf buf{};
    enum { FUSE_FD, SIG_FD, TAP_FD, TS_FD };
    for (;;) {
        if (fuse_session_exited(se)) break;
        int tsfd = -1;
        std::int64_t wait = -1;
        input.plan(simcard::TsInput::now_ns(), tsfd, wait);
        pollfd fds[4] = {{fuse_session_fd(se), POLLIN, 0},
                         {sigfd, POLLIN, 0},
                         {tapfd, POLLIN, 0},
                         {tsfd, POLLIN, 0}};
        timespec ts{static_cast<time_t>(wait / 1'000'000'000),
                    static_cast<long>(wait % 1'000'000'000)};
        if (ppoll(fds, 4, wait < 0 ? nullptr : &ts, nullptr) < 0) {
            if (errno == EINTR) continue;
            std::perror("velk-simcard: poll");
            status = 1;
            break;
        }
        if (fds[SIG_FD].revents) break; // SIGTERM, SIGINT or SIGHUP: unmount and leave
        if (tapfd >= 0 && fds[TAP_FD].revents) drain_tap(tapfd, s.card);
        // One step of the stream and at most one FUSE request a turn, so neither starves.
        input.service(simcard::TsInput::now_ns());
        if (!fds[FUSE_FD].revents) continue;
        int res = fuse_session_receive_buf(se, &buf);
        if (res == -EINTR || res == -EAGAIN) continue;
        if (res <= 0) {
            // 0: unmounted under us. Negative: the channel broke.
            if (res < 0) status = 1;
            break;
        }
        fuse_session_process_buf(se, &buf);
    }
    std::free(buf.mem);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    if (tapfd >= 0) close(tapfd);
    return status;
}
