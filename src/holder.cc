// SPDX-License-Identifier: Apache-2.0
// Who holds a lock file: the lock lines of /proc/locks, and what /proc/PID
// tells of the process a line names.
#include "holder.h"

#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads a small file of /proc whole into pool; an empty view when it cannot.
std::string_view read_proc_file(const char *path, std::size_t max, apr_pool_t *pool) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char *text = static_cast<char *>(apr_palloc(pool, max));
    std::size_t len = 0;
    while (text != nullptr && len < max) {
        ssize_t n = read(fd, text + len, max - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<std::size_t>(n);
    }
    (void)close(fd);
    return text != nullptr && len < max ? std::string_view(text, len) : std::string_view();
}

// The effective user of process pid, from its status; -1 when unknown.
long effective_uid(long pid, apr_pool_t *pool) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
    std::string_view status = read_proc_file(path, 8192, pool);
    std::size_t at = status.find("\nUid:");
    if (at == std::string_view::npos)
        return -1;
    char line[96] = {0};
    status.remove_prefix(at + 5);
    std::string_view rest = sv_head(status, sizeof line - 1);
    std::memcpy(line, rest.data(), rest.size());
    long real = -1, effective = -1;
    return std::sscanf(line, "%ld %ld", &real, &effective) == 2 ? effective : -1;
}

// Whether process pid has the file open: the pid /proc/locks gives is the
// one that took the lock, which may have ended since, its number reused.
bool has_open(long pid, const struct stat &file) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    bool found = false;
    char buf[4096];
    ssize_t n;
    while (!found && (n = getdents64(dir, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; !found && at < n;) {
            const dirent64 *entry = reinterpret_cast<const dirent64 *>(buf + at);
            at += entry->d_reclen;
            struct stat st;
            found = entry->d_name[0] != '.' && fstatat(dir, entry->d_name, &st, 0) == 0 &&
                    same_file(st, file);
        }
    }
    (void)close(dir);
    return found;
}

}  // namespace

// Whether a root process holds a lock on the file, as /proc/locks lists
// the locks held ("->" marks a waiter): "1: FLOCK ADVISORY WRITE 4242
// 00:2a:1234 0 EOF", the device in hex, the inode in decimal.
bool held_by_root(const struct stat &file, apr_pool_t *pool) {
    std::string_view locks = read_proc_file("/proc/locks", 1u << 20, pool);
    while (!locks.empty()) {
        std::size_t nl = locks.find('\n');
        std::string_view text = sv_head(locks, nl);
        locks.remove_prefix(nl == std::string_view::npos ? locks.size() : nl + 1);
        char line[160] = {0};
        if (text.size() >= sizeof line)
            continue;
        std::memcpy(line, text.data(), text.size());
        char kind[16];
        long pid = 0;
        unsigned dev_major = 0, dev_minor = 0;
        unsigned long long ino = 0;
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &dev_major,
                        &dev_minor, &ino) != 5 ||
            std::strcmp(kind, "->") == 0)
            continue;
        if (pid > 0 && makedev(dev_major, dev_minor) == file.st_dev && ino == file.st_ino &&
            effective_uid(pid, pool) == 0 && has_open(pid, file))
            return true;
    }
    return false;
}
