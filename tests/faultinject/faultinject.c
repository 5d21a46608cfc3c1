/* SPDX-License-Identifier: Apache-2.0 */
// Fault injection for the tests: preloaded into a test process, it stands
// in front of libc's file calls, counts them and makes a chosen one fail
// with a chosen errno, as a full disk, a failing medium or a signal would.
// Never linked into anything: tests load it with LD_PRELOAD only.
//
// Only calls through the dynamic symbol table pass here: those of APR, of
// the library's own code and of the test; libc's internal calls (syslog,
// the group and shadow lookups) do not.
#define _GNU_SOURCE
#include "faultinject.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// A 32-bit target's callers built with 64-bit time call fcntl by this name.
#if __TIMESIZE == 32
#define FCNTL_TIME64(X) X(__fcntl_time64)
int __fcntl_time64(int fd, int cmd, ...);
#else
#define FCNTL_TIME64(X)
#endif

#define FUNCTIONS(X)                                                                   \
    X(open) X(open64) X(openat) X(openat64) X(read) X(readv) X(pread) X(pread64)     \
    X(write) X(writev) X(fsync) X(fdatasync) X(close) X(rename) X(renameat)          \
    X(renameat2) X(unlink) X(unlinkat) X(fchmod) X(fchown) X(flock) X(fcntl) X(fcntl64) FCNTL_TIME64(X)

#define AS_ENUM(name) FN_##name,
enum function_id { FUNCTIONS(AS_ENUM) FN_COUNT };
#define AS_NAME(name) #name,
static const char *const g_names[FN_COUNT + 1] = {FUNCTIONS(AS_NAME) NULL};

static pthread_t g_thread;
static int g_watching;
static long g_counts[FN_COUNT];
static int g_fail_function = -1;
static long g_fail_nth;
static int g_fail_errno;
static int g_fired;
// The trace: a fixed buffer, since the calls that fill it may come from
// anywhere (malloc included). Past its end, lines are dropped and the last
// one says so.
static char g_trace[256 * 1024];
static size_t g_trace_len;
// The function of faultinject_rewrite_at's calls, -1 for none.
static int g_rw_function = -1;

static void disarm_other_writers(void);
static int g_no_leases;

static int find_function(const char *name) {
    for (int i = 0; i < FN_COUNT; ++i)
        if (strcmp(g_names[i], name) == 0)
            return i;
    return -1;
}

void faultinject_start(void) {
    memset(g_counts, 0, sizeof g_counts);
    g_fail_function = -1;
    g_fired = 0;
    g_trace_len = 0;
    g_trace[0] = '\0';
    g_rw_function = -1;
    disarm_other_writers();
    g_no_leases = 0;
    g_thread = pthread_self();
    __atomic_store_n(&g_watching, 1, __ATOMIC_SEQ_CST);
}

void faultinject_stop(void) { __atomic_store_n(&g_watching, 0, __ATOMIC_SEQ_CST); }

void faultinject_fail(const char *function, long nth, int err) {
    g_fail_function = find_function(function);
    g_fail_nth = nth;
    g_fail_errno = err;
    g_fired = 0;
}

long faultinject_count(const char *function) {
    int id = find_function(function);
    return id < 0 ? -1 : g_counts[id];
}

int faultinject_fired(void) { return g_fired; }

const char *const *faultinject_functions(void) { return g_names; }

const char *faultinject_trace(void) { return g_trace; }

static int watched(void) {
    return __atomic_load_n(&g_watching, __ATOMIC_SEQ_CST) && pthread_equal(pthread_self(), g_thread);
}

static void trace(const char *format, ...) {
    if (!watched())
        return;
    static const char FULL[] = "trace full\n";
    size_t room = sizeof g_trace - g_trace_len;
    if (room <= sizeof FULL)
        return;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(g_trace + g_trace_len, room - sizeof FULL, format, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= room - sizeof FULL) {
        memcpy(g_trace + g_trace_len, FULL, sizeof FULL);
        g_trace_len = sizeof g_trace;  // nothing more fits
        return;
    }
    g_trace_len += (size_t)n;
}

// The symbolic link swapped in at the moment of an open.
static char g_swap_path[256];
static char g_swap_target[256];

void faultinject_symlink_at_open(const char *path, const char *target) {
    snprintf(g_swap_path, sizeof g_swap_path, "%s", path);
    snprintf(g_swap_target, sizeof g_swap_target, "%s", target);
}

static void swap_in_symlink(const char *path) {
    if (g_swap_path[0] == '\0' || strcmp(path, g_swap_path) != 0 || !watched())
        return;
    g_swap_path[0] = '\0';
    int saved = errno;
    int (*real_unlink)(const char *) = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
    if (real_unlink == NULL || (real_unlink(path) != 0 && errno != ENOENT) ||
        symlink(g_swap_target, path) != 0) {
        fprintf(stderr, "faultinject: cannot put a symbolic link at %s\n", path);
        _exit(97);
    }
    errno = saved;
}

// ---- another writer, rewriting a file in place at a chosen call ----------------

// The descriptors the watched thread opened at g_rw_fd_path, a bit each.
#define FDS_MAX 1024
static unsigned char g_rw_fds[FDS_MAX / 8];
static char g_rw_fd_path[256];
static long g_rw_nth, g_rw_times, g_rw_calls, g_rw_opens, g_rw_done;
static char g_rw_path[256];
static char *g_rw_content;
static size_t g_rw_len;

void faultinject_rewrite_at(const char *function, const char *fd_path, long nth, long times,
                            const char *path, const char *content, size_t len) {
    memset(g_rw_fds, 0, sizeof g_rw_fds);
    snprintf(g_rw_fd_path, sizeof g_rw_fd_path, "%s", fd_path);
    snprintf(g_rw_path, sizeof g_rw_path, "%s", path);
    free(g_rw_content);
    g_rw_content = malloc(len + (size_t)times);
    if (g_rw_content == NULL) {
        fprintf(stderr, "faultinject: no memory for the rewrite\n");
        _exit(97);
    }
    memcpy(g_rw_content, content, len);
    memset(g_rw_content + len, '\n', (size_t)times);
    g_rw_len = len;
    g_rw_nth = nth;
    g_rw_times = times;
    g_rw_calls = 0;
    g_rw_opens = 0;
    g_rw_done = 0;
    g_rw_function = find_function(function);
}

long faultinject_rewrites(void) { return g_rw_done; }

// Only the first times descriptors opened at the path count; the calls
// are counted on each from its open.
static void note_other_writer_open(int fd, const char *path);
static void forget_other_writer_fd(int fd);
static void other_writer_if_due(int id, int fd);

static void note_open(int fd, const char *path) {
    note_other_writer_open(fd, path);
    if (fd >= 0 && fd < FDS_MAX && g_rw_function >= 0 && strcmp(path, g_rw_fd_path) == 0 &&
        g_rw_opens++ < g_rw_times) {
        g_rw_fds[fd / 8] |= (unsigned char)(1u << (fd % 8));
        g_rw_calls = 0;
    }
}

static void note_close(int fd) {
    forget_other_writer_fd(fd);
    if (fd >= 0 && fd < FDS_MAX)
        g_rw_fds[fd / 8] &= (unsigned char)~(1u << (fd % 8));
}

// Before a call of id on fd: the rewrite, when it is due. The real calls,
// neither counted nor failed.
static void rewrite_if_due(int id, int fd) {
    other_writer_if_due(id, fd);
    if (id != g_rw_function || !watched() || fd < 0 || fd >= FDS_MAX ||
        !(g_rw_fds[fd / 8] & (1u << (fd % 8))))
        return;
    if (++g_rw_calls != g_rw_nth)
        return;
    int saved = errno;
    int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    ssize_t (*real_write)(int, const void *, size_t) =
        (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    int (*real_close)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
    size_t len = g_rw_len + (size_t)(++g_rw_done);  // each rewrite one newline longer
    int w = real_open(g_rw_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (w < 0 || real_write(w, g_rw_content, len) != (ssize_t)len || real_close(w) != 0) {
        fprintf(stderr, "faultinject: cannot rewrite %s\n", g_rw_path);
        _exit(97);
    }
    errno = saved;
}

// ---- other writers that keep the file's modification time ------------------------

struct other_writer {
    int function;  // -1: disarmed
    char fd_path[256];
    int fd;        // the descriptor watched, -1 until one is opened, -2 between two
    long nth, calls, times, opens;
    char path[256];
    char *content;
    size_t len;
    int how;
    struct timespec mtime;
};
static struct other_writer g_ow[2] = {{.function = -1, .fd = -2}, {.function = -1, .fd = -2}};
static long g_ow_done;

static void disarm_other_writers(void) {
    for (int i = 0; i < 2; ++i)
        g_ow[i].function = -1;
    g_ow_done = 0;
}

void faultinject_other_writer_at(const char *function, const char *fd_path, long nth, long times,
                                 const char *path, const char *content, size_t len, int how) {
    struct other_writer *w = g_ow[0].function < 0 ? &g_ow[0] : &g_ow[1];
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "faultinject: no %s for the other writer\n", path);
        _exit(97);
    }
    free(w->content);
    w->content = malloc(len + 1);
    if (w->content == NULL) {
        fprintf(stderr, "faultinject: no memory for the other writer\n");
        _exit(97);
    }
    memcpy(w->content, content, len);
    w->len = len;
    snprintf(w->fd_path, sizeof w->fd_path, "%s", fd_path);
    snprintf(w->path, sizeof w->path, "%s", path);
    w->fd = -1;
    w->nth = nth;
    w->calls = 0;
    w->times = times;
    w->opens = 0;
    w->how = how;
    w->mtime = st.st_mtim;
    w->function = find_function(function);
}

long faultinject_other_writes(void) { return g_ow_done; }

static void note_other_writer_open(int fd, const char *path) {
    for (int i = 0; i < 2; ++i)
        if (g_ow[i].function >= 0 && g_ow[i].fd < 0 && g_ow[i].opens < g_ow[i].times &&
            strcmp(path, g_ow[i].fd_path) == 0) {
            g_ow[i].fd = fd;
            g_ow[i].calls = 0;
            ++g_ow[i].opens;
        }
}

static void forget_other_writer_fd(int fd) {
    for (int i = 0; i < 2; ++i)
        if (g_ow[i].fd == fd)
            g_ow[i].fd = -2;
}

static int keep_mtime(int fd, const struct other_writer *w) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, w->mtime};
    return futimens(fd, times);
}

static int write_whole(int fd, const struct other_writer *w) {
    ssize_t (*real_write)(int, const void *, size_t) =
        (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    return real_write(fd, w->content, w->len) == (ssize_t)w->len ? 0 : -1;
}

static int change_as_told(const struct other_writer *w) {
    int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    int (*real_close)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
    int (*real_rename)(const char *, const char *) =
        (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    int (*real_unlink)(const char *) = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
    char other[300];
    snprintf(other, sizeof other, "%s.other", w->path);
    if (w->how == FAULTINJECT_RELINKED)
        return link(w->path, other) == 0 && real_unlink(other) == 0 ? 0 : -1;
    if (w->how == FAULTINJECT_IN_PLACE) {
        int fd = real_open(w->path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        int ok = fd >= 0 && write_whole(fd, w) == 0 && keep_mtime(fd, w) == 0;
        return fd >= 0 && real_close(fd) == 0 && ok ? 0 : -1;
    }
    struct stat st;
    if (stat(w->path, &st) != 0)
        return -1;
    int fd = real_open(other, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    int ok = fd >= 0 && fchown(fd, st.st_uid, st.st_gid) == 0 && write_whole(fd, w) == 0 &&
             keep_mtime(fd, w) == 0;
    return fd >= 0 && real_close(fd) == 0 && ok && real_rename(other, w->path) == 0 ? 0 : -1;
}

static void other_writer_if_due(int id, int fd) {
    if (!watched())
        return;
    for (int i = 0; i < 2; ++i) {
        struct other_writer *w = &g_ow[i];
        if (w->function != id || w->fd != fd || fd < 0 || ++w->calls != w->nth)
            continue;
        int saved = errno;
        w->fd = -2;
        if (w->opens == w->times)
            w->function = -1;
        if (change_as_told(w) != 0) {
            fprintf(stderr, "faultinject: the other writer cannot change %s\n", w->path);
            _exit(97);
        }
        ++g_ow_done;
        errno = saved;
    }
}

// The file's rights, for the trace: "rights FD MODE UID GID".
static void trace_rights(int fd) {
    if (!watched())
        return;
    int saved = errno;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        trace("rights %d %04o %u %u\n", fd, (unsigned)(st.st_mode & 07777), (unsigned)st.st_uid,
              (unsigned)st.st_gid);
    errno = saved;
}

// The result of an open, failed ones too; errno kept.
static int traced_open(const char *function, int fd, const char *path, int flags) {
    int saved = errno;
    trace("%s %d %s\n", function, fd, path);
    if (watched())
        note_open(fd, path);
    if (fd >= 0 && (flags & O_CREAT))
        trace_rights(fd);
    errno = saved;
    return fd;
}

// Counts the call and says whether it is the one to fail. A signal can cut
// short only a call that waits, so EINTR goes to those alone.
static int inject(int id, int can_block) {
    if (!__atomic_load_n(&g_watching, __ATOMIC_SEQ_CST) || !pthread_equal(pthread_self(), g_thread))
        return 0;
    long n = ++g_counts[id];
    if (id != g_fail_function || n != g_fail_nth)
        return 0;
    if (g_fail_errno == EINTR && !can_block)
        return 0;
    g_fired = 1;
    return 1;
}

static void *real(const char *name) {
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == NULL) {
        fprintf(stderr, "faultinject: no %s in libc\n", name);
        _exit(98);
    }
    return fn;
}

#define REAL(name) static __typeof__(name) *real_fn; \
    if (real_fn == NULL) real_fn = (__typeof__(name) *)real(#name)

#define FAIL_IF(id, can_block)      \
    do {                            \
        if (inject(id, can_block)) { \
            errno = g_fail_errno;   \
            return -1;              \
        }                           \
    } while (0)

static mode_t open_mode(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    REAL(open);
    FAIL_IF(FN_open, !(flags & O_NONBLOCK));
    swap_in_symlink(path);
    return traced_open("open", real_fn(path, flags, mode), path, flags);
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    REAL(open64);
    FAIL_IF(FN_open64, !(flags & O_NONBLOCK));
    swap_in_symlink(path);
    return traced_open("open64", real_fn(path, flags, mode), path, flags);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    REAL(openat);
    FAIL_IF(FN_openat, !(flags & O_NONBLOCK));
    return traced_open("openat", real_fn(dirfd, path, flags, mode), path, flags);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    REAL(openat64);
    FAIL_IF(FN_openat64, !(flags & O_NONBLOCK));
    return traced_open("openat64", real_fn(dirfd, path, flags, mode), path, flags);
}

ssize_t read(int fd, void *buf, size_t count) {
    REAL(read);
    FAIL_IF(FN_read, 1);
    rewrite_if_due(FN_read, fd);
    return real_fn(fd, buf, count);
}

ssize_t readv(int fd, const struct iovec *iov, int iovcnt) {
    REAL(readv);
    FAIL_IF(FN_readv, 1);
    return real_fn(fd, iov, iovcnt);
}

// pread and pread64 are one function in a 64-bit C library and two in a
// 32-bit one; a program built with 64-bit offsets calls pread64.
ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    REAL(pread);
    FAIL_IF(FN_pread, 1);
    rewrite_if_due(FN_pread, fd);
    return real_fn(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
    REAL(pread64);
    FAIL_IF(FN_pread64, 1);
    rewrite_if_due(FN_pread64, fd);
    return real_fn(fd, buf, count, offset);
}

ssize_t write(int fd, const void *buf, size_t count) {
    REAL(write);
    FAIL_IF(FN_write, 1);
    trace_rights(fd);
    return real_fn(fd, buf, count);
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
    REAL(writev);
    FAIL_IF(FN_writev, 1);
    trace_rights(fd);
    return real_fn(fd, iov, iovcnt);
}

int fsync(int fd) {
    REAL(fsync);
    FAIL_IF(FN_fsync, 1);
    trace("fsync %d\n", fd);
    rewrite_if_due(FN_fsync, fd);
    return real_fn(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    FAIL_IF(FN_fdatasync, 1);
    trace("fdatasync %d\n", fd);
    return real_fn(fd);
}

// Linux frees the descriptor whatever close reports, so a failed close
// still closes; retrying it could close a descriptor opened meanwhile.
int close(int fd) {
    REAL(close);
    trace("close %d\n", fd);
    rewrite_if_due(FN_close, fd);
    if (watched())
        note_close(fd);
    if (inject(FN_close, 0)) {
        real_fn(fd);
        errno = g_fail_errno;
        return -1;
    }
    return real_fn(fd);
}

int rename(const char *from, const char *to) {
    REAL(rename);
    FAIL_IF(FN_rename, 0);
    trace("rename %s %s\n", from, to);
    return real_fn(from, to);
}

int renameat(int fromdir, const char *from, int todir, const char *to) {
    REAL(renameat);
    FAIL_IF(FN_renameat, 0);
    trace("renameat %s %s\n", from, to);
    return real_fn(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) {
    REAL(renameat2);
    FAIL_IF(FN_renameat2, 0);
    trace("renameat2 %s %s\n", from, to);
    return real_fn(fromdir, from, todir, to, flags);
}

int unlink(const char *path) {
    REAL(unlink);
    FAIL_IF(FN_unlink, 0);
    return real_fn(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
    REAL(unlinkat);
    FAIL_IF(FN_unlinkat, 0);
    return real_fn(dirfd, path, flags);
}

int fchmod(int fd, mode_t mode) {
    REAL(fchmod);
    FAIL_IF(FN_fchmod, 0);
    trace_rights(fd);
    return real_fn(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
    REAL(fchown);
    FAIL_IF(FN_fchown, 0);
    trace_rights(fd);
    return real_fn(fd, owner, group);
}

// "flock FD OPERATION PATH": which file a lock was granted on or given
// back from, its path as the kernel shows the descriptor's.
static void trace_flock(int fd, int operation) {
    if (!watched())
        return;
    int saved = errno;
    char link[32], path[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    path[n < 0 ? 0 : n] = '\0';
    const char *kind = operation & LOCK_UN ? "un" : operation & LOCK_EX ? "ex" : "sh";
    trace("flock %d %s%s %s\n", fd, kind, operation & LOCK_NB ? "|nb" : "", n < 0 ? "?" : path);
    errno = saved;
}

int flock(int fd, int operation) {
    REAL(flock);
    FAIL_IF(FN_flock, (operation & (LOCK_SH | LOCK_EX)) && !(operation & LOCK_NB));
    int rc = real_fn(fd, operation);
    if (rc == 0)
        trace_flock(fd, operation);
    return rc;
}

// ---- a writer opening the file while a read lease is held -------------------------

static char g_lease_path[256];
static pid_t g_lease_opener;

void faultinject_no_leases(void) { g_no_leases = 1; }

// Whether the call is a lease asked for while leases are turned off.
static int lease_refused(int cmd, long arg) {
    if (cmd != F_SETLEASE || arg == F_UNLCK || !g_no_leases || !watched())
        return 0;
    errno = EINVAL;
    return 1;
}

void faultinject_open_during_lease(const char *path) {
    snprintf(g_lease_path, sizeof g_lease_path, "%s", path);
}

// After each successful fcntl: once the watched thread has been granted a
// read lease, a child process opens the armed path for writing, which
// breaks the lease (the kernel signals the holder) and blocks until the
// lease is given back; the next F_SETLEASE reaps it.
static void after_fcntl(int cmd, long arg) {
    if (cmd != F_SETLEASE || !watched())
        return;
    int saved = errno;
    if (arg == F_RDLCK && g_lease_path[0] != '\0') {
        int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
        pid_t child = fork();
        if (child == 0) {
            int w = real_open(g_lease_path, O_WRONLY | O_CLOEXEC);
            _exit(w >= 0 ? 0 : 1);
        }
        g_lease_path[0] = '\0';
        g_lease_opener = child;
        struct timespec pause = {0, 200 * 1000 * 1000};  // for the child to reach its open
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    } else if (arg == F_UNLCK && g_lease_opener > 0) {
        int status;
        while (waitpid(g_lease_opener, &status, 0) < 0 && errno == EINTR) {
        }
        g_lease_opener = 0;
    }
    errno = saved;
}

// Every command's argument is an int or a pointer, passed in one register
// or stack slot; glibc itself reads it as a pointer.
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL(fcntl);
    FAIL_IF(FN_fcntl, cmd == F_SETLKW || cmd == F_OFD_SETLKW);
    if (lease_refused(cmd, (long)arg))
        return -1;
    int rc = real_fn(fd, cmd, arg);
    if (rc == 0)
        after_fcntl(cmd, (long)arg);
    return rc;
}

int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL(fcntl64);
    FAIL_IF(FN_fcntl64, cmd == F_SETLKW || cmd == F_OFD_SETLKW);
    if (lease_refused(cmd, (long)arg))
        return -1;
    int rc = real_fn(fd, cmd, arg);
    if (rc == 0)
        after_fcntl(cmd, (long)arg);
    return rc;
}

#if __TIMESIZE == 32
int __fcntl_time64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL(__fcntl_time64);
    FAIL_IF(FN___fcntl_time64, cmd == F_SETLKW || cmd == F_OFD_SETLKW);
    if (lease_refused(cmd, (long)arg))
        return -1;
    int rc = real_fn(fd, cmd, arg);
    if (rc == 0)
        after_fcntl(cmd, (long)arg);
    return rc;
}
#endif
