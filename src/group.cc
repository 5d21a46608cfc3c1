// SPDX-License-Identifier: Apache-2.0
// The id of the user file's group, "shadow", kept between updates while the
// files a lookup reads are unchanged. getgrnam_r checks nsswitch.conf and
// reads and parses the whole of /etc/group on every call: about a third of
// a set's fixed cost. Two stat calls tell whether its answer still holds,
// so it is kept only when it came from /etc/group itself: a group the next
// source gave (extrausers, sss, ldap) may change while both files stay as
// they are.
#include "internal.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *GROUP_FILE = "/etc/group";
constexpr const char *NSSWITCH_FILE = "/etc/nsswitch.conf";
constexpr const char *USER_FILE_GROUP = "shadow";

// What tells that a file was changed or replaced: the file itself (device,
// inode), its size and its times, as the C library tells a changed
// nsswitch.conf. A missing file is an identity too.
struct file_identity {
    bool exists;
    bool regular;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
};

// A file changed in place twice within one tick of its file system's clock
// (a second, on some) keeps its size and times. So an answer is kept only
// when both files' times are this much older than the lookup: any later
// change then gives them other times.
constexpr time_t SETTLED_S = 1;

struct group_cache {
    bool valid;
    gid_t gid;
    file_identity group;
    file_identity nsswitch;
};

// Read and written only under the operation lock.
group_cache g_group_cache;

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_identity(const file_identity &a, const file_identity &b) {
    if (a.exists != b.exists)
        return false;
    return !a.exists || (a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
                         same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime));
}

// false when the file's state cannot be told.
bool identify(const char *path, file_identity *id) {
    struct stat st;
    *id = file_identity{};
    if (stat(path, &st) != 0)
        return errno == ENOENT;
    *id = file_identity{true, S_ISREG(st.st_mode), st.st_dev, st.st_ino, st.st_size, st.st_mtim,
                        st.st_ctim};
    return true;
}

// The C library opens both files blocking, under the operation lock: a
// FIFO or a device planted there would hold every change off for ever.
bool lookup_safe(const file_identity &id) {
    return !id.exists || id.regular;
}

bool settled(const file_identity &id, const struct timespec &now) {
    return !id.exists ||
           (id.mtime.tv_sec + SETTLED_S < now.tv_sec && id.ctime.tv_sec + SETTLED_S < now.tv_sec);
}

// Longest nsswitch.conf and /etc/group looked at; an answer from longer
// ones is not kept.
constexpr std::size_t NSSWITCH_MAX = 16 * 1024;
constexpr std::size_t GROUP_MAX = 1024 * 1024;

// The whole of a regular file, up to max bytes, in g_request_pool; false
// when it is not a regular file, longer, or cannot be read. Never blocks
// on a FIFO planted in its place.
bool read_whole(const char *path, std::size_t max, std::string_view *text) {
    int fd = open_retrying(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    char *buf = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<std::size_t>(st.st_size) < max)
        buf = static_cast<char *>(apr_palloc(g_request_pool, max));
    std::size_t len = 0;
    bool whole = false;
    while (buf != nullptr && len < max) {
        ssize_t n = read(fd, buf + len, max - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        len += static_cast<std::size_t>(n);
    }
    close(fd);
    *text = std::string_view(buf, whole ? len : 0);
    return whole;
}

// Takes the next line (without its newline) off the front of *rest.
std::string_view next_line(std::string_view *rest) {
    std::size_t nl = rest->find('\n');
    std::string_view line = sv_head(*rest, nl);
    rest->remove_prefix(nl == std::string_view::npos ? rest->size() : nl + 1);
    return line;
}

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// Takes prefix off the start of *s, if it is there.
bool take(std::string_view *s, std::string_view prefix) {
    if (sv_head(*s, prefix.size()) != prefix)
        return false;
    s->remove_prefix(prefix.size());
    return true;
}

// Whether the line (without its newline) is the group database's, and its
// first source is "files" with no action after it: then the C library asks
// /etc/group first and, finding the group there, answers from it alone.
// 1 yes, 0 no, -1 not the group line.
int files_first(std::string_view line) {
    line = skip_blanks(line);
    if (!take(&line, "group"))
        return -1;
    line = skip_blanks(line);
    if (!take(&line, ":"))
        return -1;
    line = skip_blanks(line);
    if (!take(&line, "files"))
        return 0;
    std::string_view rest = skip_blanks(line);
    if (rest.size() == line.size() && !rest.empty() && rest.front() != '#')
        return 0;  // another source, such as "filesystem"
    return !rest.empty() && rest.front() == '[' ? 0 : 1;
}

// Whether nsswitch.conf sends group lookups to /etc/group first (see
// files_first), read only when the files have changed. No, when it cannot
// be read whole, names the group database twice or not at all: groups
// that come from elsewhere (a directory service) are never kept.
bool groups_from_files_first() {
    std::string_view text;
    if (!read_whole(NSSWITCH_FILE, NSSWITCH_MAX, &text))
        return false;
    int verdict = -1;
    for (std::string_view rest = text; !rest.empty();) {
        int v = files_first(next_line(&rest));
        if (v >= 0 && verdict >= 0)
            return false;
        if (v >= 0)
            verdict = v;
    }
    return verdict == 1;
}

// Whether /etc/group itself names the group with this id, as the C
// library's files source reads it: the first line of that name (blanks
// before it skipped, comments passed over), "name:password:id:members".
// Otherwise the answer came from a later source.
bool answer_from_group_file(gid_t gid) {
    std::string_view rest;
    if (!read_whole(GROUP_FILE, GROUP_MAX, &rest))
        return false;
    const std::string_view name = USER_FILE_GROUP;
    while (!rest.empty()) {
        std::string_view line = skip_blanks(next_line(&rest));
        if (line.empty() || line.front() == '#' || !take(&line, name) || !take(&line, ":"))
            continue;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;  // not a group line: the C library passes over it too
        line.remove_prefix(colon + 1);
        std::string_view id = sv_head(line, line.find(':'));
        unsigned long long value = 0;
        bool digits = !id.empty() && id.size() <= 10;
        for (char c : id) {
            digits = digits && c >= '0' && c <= '9';
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        return digits && value == gid;
    }
    return false;
}

apr_status_t look_up_group(gid_t *gid) {
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::size_t buf_size = size > 0 ? static_cast<std::size_t>(size) : 1024;
    for (;;) {
        char *buf = static_cast<char *>(apr_palloc(g_request_pool, buf_size));
        if (buf == nullptr)
            return APR_ENOMEM;
        struct group grp;
        struct group *found = nullptr;
        int err = getgrnam_r(USER_FILE_GROUP, &grp, buf, buf_size, &found);
        if (err == ERANGE && buf_size < NSS_BUF_MAX) {
            buf_size *= 2;
            continue;
        }
        if (found == nullptr)
            return err != 0 ? err : ENOENT;
        *gid = grp.gr_gid;
        return APR_SUCCESS;
    }
}

}  // namespace

apr_status_t digest_user_file_group(gid_t *gid) {
    file_identity group{}, nsswitch{};
    bool known = identify(GROUP_FILE, &group) && identify(NSSWITCH_FILE, &nsswitch);
    group_cache &cache = g_group_cache;
    if (known && cache.valid && same_identity(cache.group, group) &&
        same_identity(cache.nsswitch, nsswitch)) {
        *gid = cache.gid;
        return APR_SUCCESS;
    }
    cache.valid = false;
    if (known && (!lookup_safe(group) || !lookup_safe(nsswitch)))
        return EINVAL;
    apr_status_t rv = look_up_group(gid);
    struct timespec now{};
    if (rv != APR_SUCCESS || !known || clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        !settled(group, now) || !settled(nsswitch, now) || !groups_from_files_first() ||
        !answer_from_group_file(*gid))
        return rv;
    cache = group_cache{true, *gid, group, nsswitch};
    return APR_SUCCESS;
}
