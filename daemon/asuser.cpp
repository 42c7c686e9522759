// SPDX-License-Identifier: ISC
// --check-config run as root: can the service's user read what velk will
// read? Root reads everything, so the check is made by a child that has
// become that user (its groups, gid and uid) and opens each file.
#include "velk.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int checkasuser(const char *user, bool named, const char *const *paths, int n) {
    if (geteuid() != 0) return 0; // only root's reading differs from the service's
    errno = 0;
    const passwd *pw = getpwnam(user);
    if (!pw) {
        if (!named) return 0; // no such user here: not a host the package set up
        fprintf(stderr, "velk: --user %s: %s\n", user, errno ? strerror(errno) : "no such user");
        return -1;
    }
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    static gid_t groups[256];
    int ngroups = static_cast<int>(sizeof groups / sizeof groups[0]);
    if (getgrouplist(user, gid, groups, &ngroups) < 0) ngroups = 1; // the primary one at least
    groups[0] = gid;
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "velk: --user %s: fork: %s\n", user, strerror(errno));
        return -1;
    }
    if (child == 0) {
        if (setgroups(static_cast<size_t>(ngroups), groups) < 0 || setgid(gid) < 0 ||
            setuid(uid) < 0) {
            fprintf(stderr, "velk: --user %s: becoming the user: %s\n", user, strerror(errno));
            _exit(1);
        }
        int bad = 0;
        for (int i = 0; i < n; i++) {
            if (!paths[i] || !paths[i][0]) continue;
            int fd = open(paths[i], O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                fprintf(stderr, "velk: %s: the user %s cannot read it: %s\n", paths[i], user,
                        strerror(errno));
                bad = 1;
            } else {
                close(fd);
            }
        }
        fflush(stderr);
        _exit(bad);
    }
    int status;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
