// SPDX-License-Identifier: ISC
// The FUSE glue: the card's four files, their requests handed to the model, and the loop.
#define FUSE_USE_VERSION 314

#include "fuse.hpp"

#include "tap.hpp"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace simcard {

namespace {

// The kernel asks for the mount's top directory by FUSE_ROOT_ID, so ROOT must be that value; the
// files take the numbers after it.
enum : fuse_ino_t { ROOT = FUSE_ROOT_ID, VIDEO, WATCHDOG, STATE, CONTROL };

struct Node {
    fuse_ino_t ino;
    const char *name;
    mode_t mode;
};

// Lookup, attributes, listing and the open check all read this table. A new file needs a row here,
// an inode number above and its case in the handlers.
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

// What the handlers share. serve() runs them one at a time on its own thread, so there is no lock.
// Handles count up from 1 and are not reused, so the model cannot take a new open file for an old
// one.
struct Sim {
    Card &card;
    std::map<std::uint64_t, OpenFile> files;
    std::uint64_t next_fh = 1;
    time_t started = 0;
};

// The pointer is the one serve() gave to fuse_session_new; it refers to a local there that
// outlives the session.
Sim &sim(fuse_req_t req) {
    return *static_cast<Sim *>(fuse_req_userdata(req));
}

const Node *node_of(fuse_ino_t ino) {
    for (const Node &n : nodes)
        if (n.ino == ino) return &n;
    return nullptr;
}

// Returns false for an inode that is neither the root nor in the table; the callers that take an
// inode from the kernel turn that into ENOENT.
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

// Like every handler here, it must answer the request exactly once on each path, which is why each
// error reply returns at once.
void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    if (parent != ROOT) return void(fuse_reply_err(req, ENOTDIR));
    for (const Node &n : nodes) {
        if (std::strcmp(n.name, name) != 0) continue;
        fuse_entry_param e{};
        e.ino = n.ino;
        // In seconds. The set of files and their attributes stay fixed while mounted, so the
        // kernel may keep them for an hour.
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

// The offset is an index into entries, and each entry carries the index of the one after it. If
// the first three fit, the kernel comes back with 3 and the listing goes on at "watchdog".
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
        // fuse_add_direntry returns the size it needs even when the entry does not fit, and then
        // writes nothing, so the entry must not be counted.
        if (need > size - used) break;
        used += need;
    }
    // Once off is past the last entry the reply is empty, which ends the listing.
    fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Sim &s = sim(req);
    int mode = fi->flags & O_ACCMODE;
    if (ino == ROOT) return void(fuse_reply_err(req, EISDIR));
    if (!node_of(ino)) return void(fuse_reply_err(req, ENOENT));
    // The mount does not ask for default_permissions, so the kernel leaves the mode bits
    // unenforced at open and the access mode is checked here.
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
    // An offset past the end is pulled back to it. For a snapshot of 1000 bytes, a read of 4096 at
    // 0 gets 1000 and the next one at 1000 gets 0, the end of file.
    size_t start = std::min(text.size(), static_cast<size_t>(off));
    size_t n = std::min(size, text.size() - start);
    fuse_reply_buf(req, text.data() + start, n);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t,
              fuse_file_info *fi) {
    Sim &s = sim(req);
    // Stays in force for a write to the video file, which takes only ioctls.
    int err = EINVAL;
    if (ino == WATCHDOG) err = s.card.watchdog_write(fi->fh, buf, size);
    if (ino == CONTROL) err = s.card.control(std::string_view(buf, size));
    if (err) return void(fuse_reply_err(req, err));
    // A write is taken whole or refused with an errno, never in part.
    fuse_reply_write(req, size);
}

// Comes once per open file, after its last descriptor is gone, so a descriptor shared through dup
// or fork does not end it early.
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
    Caller caller{fi->fh, (flags & FUSE_IOCTL_COMPAT) != 0, fuse_req_ctx(req)->pid};
    IoctlReply r = sim(req).card.ioctl(caller, cmd, in_buf, in_bufsz, out_bufsz);
    if (r.err) return void(fuse_reply_err(req, r.err));
    // The 0 is what ioctl() returns to the caller; the model's errno has already gone out through
    // the error reply.
    fuse_reply_ioctl(req, 0, r.out.empty() ? nullptr : r.out.data(), r.out.size());
}

} // namespace

// Mounts the files and then runs everything from one loop: signals, the tap, the stream and the
// FUSE requests. Blocks until a signal, an unmount or an error; returns 0 for an orderly end and 1
// if mounting, polling or the channel failed.
int serve(Card &card, TsInput &input, int tapfd, int sigfd, const std::string &mountpoint,
          char *program) {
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
    // Holds a pointer into mount_opts, so it must be built after the last append, which may move
    // the string.
    std::vector<char *> fargv = {program, const_cast<char *>("-o"), mount_opts.data()};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fargv.size()), fargv.data());
    Sim s{card, {}, 1, time(nullptr)};
    fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, &s);
    if (!se) return 1;
    if (fuse_session_mount(se, mountpoint.c_str()) != 0) {
        fuse_session_destroy(se);
        return 1;
    }

    // Playing starts with the loop, so a paced stream is not behind before it begins.
    input.commit();

    int status = 0;
    // The library allocates its memory at the first receive and reuses it each turn, so it is
    // freed once, after the loop.
    fuse_buf buf{};
    enum { FUSE_FD, SIG_FD, TAP_FD, TS_FD };
    for (;;) {
        if (fuse_session_exited(se)) break;
        // With -1 in both, poll skips the stream's entry and waits without a limit, unless plan()
        // sets them.
        int tsfd = -1;
        std::int64_t wait = -1;
        input.plan(TsInput::now_ns(), tsfd, wait);
        pollfd fds[4] = {{fuse_session_fd(se), POLLIN, 0},
                         {sigfd, POLLIN, 0},
                         {tapfd, POLLIN, 0},
                         {tsfd, POLLIN, 0}};
        // Splits nanoseconds: 1,500,000,000 becomes 1 s and 500,000,000 ns. For a negative wait
        // the result is not used.
        timespec ts{static_cast<time_t>(wait / 1'000'000'000),
                    static_cast<long>(wait % 1'000'000'000)};
        if (ppoll(fds, 4, wait < 0 ? nullptr : &ts, nullptr) < 0) {
            // Going round again asks plan() for a fresh wait instead of repeating the old one in
            // full.
            if (errno == EINTR) continue;
            std::perror("velk-simcard: poll");
            status = 1;
            break;
        }
        if (fds[SIG_FD].revents) break; // SIGTERM, SIGINT or SIGHUP: unmount and leave
        if (tapfd >= 0 && fds[TAP_FD].revents) drain_tap(tapfd, card);
        // One step of the stream and at most one FUSE request a turn, so neither starves.
        input.service(TsInput::now_ns());
        // The turn may be due to a timeout or another descriptor. Receiving without a request
        // ready could block and hold up the stream.
        if (!fds[FUSE_FD].revents) continue;
        int res = fuse_session_receive_buf(se, &buf);
        if (res == -EINTR || res == -EAGAIN) continue;
        if (res <= 0) {
            // 0: unmounted under us. Negative: the channel broke.
            if (res < 0) status = 1;
            break;
        }
        // The handlers run inside this call, so the stream and the tap wait until it returns.
        fuse_session_process_buf(se, &buf);
    }
    std::free(buf.mem);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    return status;
}

} // namespace simcard
