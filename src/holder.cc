// SPDX-License-Identifier: Apache-2.0
// Who holds a lock file: the lock lines of /proc/locks, and what
// /proc/PID/fd and /proc/PID/fdinfo tell of a process's descriptors.
// Neither is read whole: /proc/locks grows with every lock anyone takes,
// and any user can make it large, so it is read a block at a time, line by
// line, with buffers on the stack.
#include "holder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Longest line looked at: a lock line is about 60 characters; longer ones
// are not of a kind asked about.
constexpr std::size_t LINE_MAX_LEN = 200;

// The lines of an open file of /proc, one at a time, from a block buffer.
struct line_reader {
    int fd;
    char block[4096];
    std::size_t at, end;
    char line[LINE_MAX_LEN + 1];
};

void line_reader_open(line_reader *r, int fd) {
    r->fd = fd;
    r->at = r->end = 0;
}

// The next line, without its newline, in r->line; false at the end (or on
// a read error). Lines longer than LINE_MAX_LEN come out empty.
bool next_line(line_reader *r) {
    std::size_t len = 0;
    bool too_long = false, any = false;
    for (;;) {
        if (r->at == r->end) {
            ssize_t n = read(r->fd, r->block, sizeof r->block);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            r->at = 0;
            r->end = static_cast<std::size_t>(n);
        }
        any = true;
        char c = r->block[r->at++];
        if (c == '\n')
            break;
        if (len < LINE_MAX_LEN)
            r->line[len++] = c;
        else
            too_long = true;
    }
    r->line[too_long ? 0 : len] = '\0';
    return any;
}

int open_proc(const char *path, int flags) {
    int fd;
    do
        fd = open(path, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool is_file(const struct stat &st, unsigned long long dev, unsigned long long ino) {
    return st.st_dev == dev && st.st_ino == ino;
}

// The flock lock one descriptor's own file description holds, from its
// fdinfo: "lock:\t1: FLOCK  ADVISORY  WRITE 4242 00:2a:1234 0 EOF".
int lock_of_descriptor(long pid, const char *fd_name) {
    char path[sizeof "/proc//fdinfo/" + 20 + sizeof(dirent64::d_name)];
    std::snprintf(path, sizeof path, "/proc/%ld/fdinfo/%s", pid, fd_name);
    int fd = open_proc(path, O_RDONLY);
    if (fd < 0)
        return HELD_NONE;
    line_reader r;
    line_reader_open(&r, fd);
    int held = HELD_NONE;
    while (next_line(&r)) {
        char kind[16], mode[16];
        if (std::strncmp(r.line, "lock:", 5) != 0 ||
            std::sscanf(r.line + 5, "%*d: %15s %*s %15s", kind, mode) != 2 ||
            std::strcmp(kind, "FLOCK") != 0)
            continue;
        int this_one = std::strcmp(mode, "WRITE") == 0 ? HELD_EXCLUSIVE : HELD_SHARED;
        if (this_one > held)
            held = this_one;
    }
    (void)close(fd);
    return held;
}

// Looks through process pid's descriptors for those open on the file
// dev:ino (but skip_fd): whether there is one, and, when want_lock, the
// strongest flock lock one of them holds in *held.
bool scan_descriptors(long pid, unsigned long long dev, unsigned long long ino, int skip_fd,
                      bool want_lock, int *held) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
    int dir = open_proc(path, O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return false;
    bool found = false;
    char buf[4096], skip[16];
    std::snprintf(skip, sizeof skip, "%d", skip_fd);
    ssize_t n;
    while ((n = getdents64(dir, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const dirent64 *entry = reinterpret_cast<const dirent64 *>(buf + at);
            at += entry->d_reclen;
            struct stat st;
            if (entry->d_name[0] == '.' || std::strcmp(entry->d_name, skip) == 0 ||
                fstatat(dir, entry->d_name, &st, 0) != 0 || !is_file(st, dev, ino))
                continue;
            found = true;
            if (!want_lock)
                break;
            int this_one = lock_of_descriptor(pid, entry->d_name);
            if (this_one > *held)
                *held = this_one;
        }
        if (found && !want_lock)
            break;
    }
    (void)close(dir);
    return found;
}

bool has_open(long pid, unsigned long long dev, unsigned long long ino) {
    int unused = HELD_NONE;
    return scan_descriptors(pid, dev, ino, -1, false, &unused);
}

}  // namespace

int lock_held_through(long pid, unsigned long long dev, unsigned long long ino, int skip_fd) {
    int held = HELD_NONE;
    (void)scan_descriptors(pid, dev, ino, skip_fd, true, &held);
    return held;
}

// /proc/locks lists the locks held and, after each, the requests waiting
// for it ("->"): "1: FLOCK  ADVISORY  WRITE 4242 00:2a:1234 0 EOF", the
// device in hex, the inode in decimal. The pid is the process that took
// the lock, which may have ended since.
int lock_holder_find(unsigned long long dev, unsigned long long ino, long *pid, int *has_open_now) {
    int fd = open_proc("/proc/locks", O_RDONLY);
    if (fd < 0)
        return 0;
    line_reader r;
    line_reader_open(&r, fd);
    bool found = false;
    *has_open_now = 0;
    while (!*has_open_now && next_line(&r)) {
        char kind[16];
        long line_pid = 0;
        unsigned dev_major = 0, dev_minor = 0;
        unsigned long long line_ino = 0;
        if (std::sscanf(r.line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &line_pid, &dev_major,
                        &dev_minor, &line_ino) != 5 ||
            std::strcmp(kind, "->") == 0 || line_pid <= 0 ||
            makedev(dev_major, dev_minor) != dev || line_ino != ino)
            continue;
        if (!found)
            *pid = line_pid;
        found = true;
        if (has_open(line_pid, dev, ino)) {
            *pid = line_pid;
            *has_open_now = 1;
        }
    }
    (void)close(fd);
    return found ? 1 : 0;
}
