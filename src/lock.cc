// SPDX-License-Identifier: Apache-2.0
// The operation lock that serialises every change of the user file across
// threads and processes: the thread mutex, the request pool of the
// operation, the lock file at /var/lock that other programs know, whose
// path others may tamper with (taken back from what they leave there), and
// a second lock file in /etc/apache2 that nobody but root can remove.
//
// The lock has levels because a file lock alone cannot order threads: a
// flock lock belongs to the open file, shared by every thread and by every
// child forked meanwhile. So a thread mutex orders the threads of this
// process first, and only its holder locks the lock files. Both lock
// files' descriptors are kept open between calls (an open, its checks and a
// close per call and file cost more than the rest of the lock), with the
// identity of the file each was opened on and the process that opened it:
// a call checks that the descriptor still is that file, opened by this very
// process, and that the path still names it, and opens afresh otherwise. A
// child, however it was made (fork, _Fork, clone, a raw fork system call,
// none of which but fork runs the fork handlers), shares the open file and
// so its flock with the parent: its calls close its copies, which gives
// nothing back while the parent keeps its own, and open their own files.
// The lock files are never the data file and are never read or written.
//
// /var/lock is everyone's: a cleanup script's rm, a rename or a hard link
// there can give two processes two different files at the lock path, each
// locked. The lock file beside the user file orders them anyway: only root
// can create, remove or rename anything in /etc/apache2, and only root can
// open a file of root's with mode 0600, so no one else can hold it or take
// it away. Unlike a lock on the directory itself, which anyone who may
// read the directory could hold for ever. The order is fixed, /var/lock
// first: a program that knows only that file takes only that one, so no
// process waits for a lock while holding one another waits for.
#include "holder.h"
#include "internal.h"

#include <apr_portable.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// The /var/lock file's handle, in g_request_pool. Non-NULL only while the
// operation lock is held, and touched only by the thread holding
// g_pool_mutex.
apr_file_t *g_lock_file = nullptr;

namespace {

// A lock file's descriptor kept between calls, the file it was opened on
// and the process that opened it; fd -1 when there is none. Touched only by
// the holder of g_pool_mutex, and by the child of a fork.
struct kept_lock {
    int fd;
    dev_t dev;
    ino_t ino;
    uid_t uid;
    pid_t pid;
};

kept_lock g_var_lock = {-1, 0, 0, 0, 0};
kept_lock g_dir_lock = {-1, 0, 0, 0, 0};
// The process that took the lock files, when held: a call that finds
// itself in another process once they are granted, or when it gives them
// back, runs in a child made inside it without the fork handlers (by a
// handler calling _Fork), which shares the parent's lock.
pid_t g_holder_pid = 0;
// The thread holding the operation lock, and whether one does, for exit()
// from a signal handler to tell its own thread; atomic, as any thread may
// ask.
pthread_t g_holder;
bool g_held = false;
// Set (atomically) when a signal handler forked inside a call: the child
// shares the kept descriptors' open files, and its interrupted call may
// lock them again after this process gave them back, which must not leave
// a lock on a file this process keeps open. They are closed once given
// back, and opened afresh by the next call.
bool g_shared_with_child = false;

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool kept_is(const kept_lock &k, const struct stat &st) {
    return k.dev == st.st_dev && k.ino == st.st_ino;
}

void keep(kept_lock *k, int fd, const struct stat &st) {
    *k = kept_lock{fd, st.st_dev, st.st_ino, st.st_uid, g_holder_pid};
}

void drop(kept_lock *k) {
    if (k->fd >= 0)
        (void)close(k->fd);
    k->fd = -1;
}

// Whether the kept descriptor is this process's own, still is its file,
// and the file still one nobody else may open. A copy inherited from the
// parent is closed, never unlocked: its lock is the parent's. A host that
// closes every descriptor it did not open itself (a daemon starting up,
// closefrom) may have given the number to a file of its own meanwhile:
// that one is then forgotten, never locked or closed here. A file whose
// owner or mode has changed is opened again, and checked as a new one.
bool kept_usable(kept_lock *k, struct stat *st) {
    if (k->fd < 0)
        return false;
    if (k->pid != g_holder_pid) {
        drop(k);
        return false;
    }
    if (fstat(k->fd, st) != 0 || !kept_is(*k, *st)) {
        k->fd = -1;
        return false;
    }
    if (st->st_uid == k->uid && (st->st_mode & 077) == 0)
        return true;
    drop(k);
    return false;
}


int flock_retrying(int fd, int operation) {
    int rc;
    do
        rc = flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Gives a kept lock back; the descriptor stays for the next call unless a
// child shares it, or the unlock failed (a lock the library cannot give back
// must not stay held for the rest of the process's life: closed, it goes).
// A child forked inside a call shares the lock with its parent: it never
// gives it back, it only closes its copy.
void give_back(kept_lock *k) {
    if (k->fd < 0)
        return;
    if (g_forked_inside_call) {
        drop(k);
        return;
    }
    bool unlocked = flock(k->fd, LOCK_UN) == 0;
    if (!unlocked || __atomic_load_n(&g_shared_with_child, __ATOMIC_ACQUIRE))
        drop(k);
}

// ---- the lock file at /var/lock ---------------------------------------------------
//
// /var/lock is writable by everyone. Whatever else another user leaves at
// the lock path, a symbolic link, a FIFO, a socket, a directory, a file of
// his own, or a file others may open, is never followed or written, and
// only a regular file is ever opened (read-only, never blocking): the path
// is opened with O_NOFOLLOW and O_NONBLOCK, and what was opened is checked
// again through its descriptor. Running as root, the library puts such an
// object out of the way and makes the path its own lock file again;
// otherwise it refuses, as it cannot remove it. A file of ours is waited
// out whatever its link count: anyone may add a hard link to it where the
// kernel allows that, and its holder may be at work.
//
// A regular file there that is not ours may be another root program's
// lock (flock(1) run by a script, or an earlier version of this library,
// whose files got mode 0644 from the umask), and then the file should not
// be taken away while that program holds it. But anyone may open such a
// file and flock it, keep it held in a setuid program he starts, or leave
// it held by a child once the process that took it has ended, and no state
// a user can make may hold the device's changes off for long. Who holds it
// decides nothing, as neither pids nor /proc can be trusted for that; the
// file does: one of a user's is never a root program's lock, whoever holds
// it, and is replaced at once; one of root's that others may open is
// waited for at most FOREIGN_WAIT_S (holder.h) a call, and then replaced
// all the same, with a warning. Once replaced, the path holds a file only
// root can open, so a user's hold of the old one delays one change, not
// the next.
//
// A lock this process holds already, through a descriptor of its own the
// library did not open (a root script's `flock LOCKFILE authfile ...`), is
// the caller's: the change goes on under it, and the path is left alone.
// Waiting for it would wait for itself. A shared one cannot be made
// exclusive, and the call fails at once, saying why.

// Attempts at opening and locking before giving up, when others keep
// changing the path in between.
constexpr int LOCK_TRIES = 8;

enum lock_outcome { LOCK_TAKEN, LOCK_HELD_HERE, LOCK_RETRY, LOCK_OPEN_FAILED, LOCK_LOCK_FAILED };

// Ours and ours alone: flock needs no more than a descriptor open for
// reading, so a lock file others may open is a lock file others may hold
// for ever.
bool own_lock_file(const struct stat &st, uid_t euid) {
    return S_ISREG(st.st_mode) && st.st_uid == euid && (st.st_mode & 077) == 0;
}

const char *object_kind(const struct stat &st, uid_t euid) {
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (!S_ISREG(st.st_mode))
        return "a device node";
    if (st.st_uid != euid)
        return "a file of another user";
    return "a file others may open";
}

// Opens path, a regular file that must still be the one seen as expected;
// -1 otherwise. Never blocks, never follows a link.
int open_expected(const char *path, int flags, const struct stat &expected, struct stat *opened) {
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, opened) != 0 || !S_ISREG(opened->st_mode) || !same_file(*opened, expected)) {
        (void)close(fd);
        errno = EAGAIN;
        return -1;
    }
    return fd;
}

// How long to sleep before looking at a foreign holder again: from 1 ms,
// doubled up to 64 ms, so a short hold costs little and a long one little
// work.
void pause_for_holder(long *wait_ns) {
    struct timespec pause = {0, *wait_ns};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    if (*wait_ns < 64000000L)
        *wait_ns *= 2;
}

// The old lock file a reclaim took the path from while holding it: held
// to the end of the call, so that a root program that was waiting for it
// is kept out until then, as it would have been had the path not changed.
// Touched only by the holder of g_pool_mutex; -1 between calls.
int g_displaced_fd = -1;

void displaced_give_back() {
    if (g_displaced_fd < 0)
        return;
    if (!g_forked_inside_call)
        (void)flock(g_displaced_fd, LOCK_UN);
    (void)close(g_displaced_fd);
    g_displaced_fd = -1;
}

// Locks fd, open on file, waiting as long as needed, unless this process
// holds the lock already through another descriptor: that hold, when
// exclusive and use_held is set, stands for the lock (0 then too); any
// other fails with EDEADLK, as the wait would never end.
int lock_unless_held_here(int fd, const struct stat &file, bool use_held) {
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    if (errno != EWOULDBLOCK)
        return -1;
    int held = lock_held_through(getpid(), file.st_dev, file.st_ino, fd);
    if (held == HELD_EXCLUSIVE && use_held)
        return 0;
    if (held != HELD_NONE) {
        errno = EDEADLK;
        return -1;
    }
    return flock_retrying(fd, LOCK_EX);
}

void log_held_here(const char *path) {
    syslog(LOG_ERR, "Lock file %s held by this process through a descriptor the library did not open: the change would wait for itself", path);
}

double monotonic_s() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The file of root's at the lock path that others may open, opened into
// *old_fd and locked once free: LOCK_TAKEN, *old_fd locked, or -1 when the
// wait came to *give_up_at (set by the first wait of a call, so that a path
// that keeps changing does not make the bound longer). LOCK_HELD_HERE when
// this process holds it already (*old_fd then the descriptor to keep,
// *opened its file); LOCK_RETRY when the path changed meanwhile.
lock_outcome wait_for_foreign(const struct stat &found, int *old_fd, struct stat *opened,
                              double *give_up_at, apr_status_t *rv) {
    *old_fd = open_expected(DIGEST_LOCK_FILE, O_RDONLY, found, opened);
    if (*old_fd < 0) {
        *rv = errno;
        return LOCK_RETRY;
    }
    if (*give_up_at == 0)
        *give_up_at = monotonic_s() + FOREIGN_WAIT_S;
    long wait_ns = 1000000L;
    for (;;) {
        if (flock_retrying(*old_fd, LOCK_EX | LOCK_NB) == 0)
            return LOCK_TAKEN;
        if (errno != EWOULDBLOCK)
            break;
        int held = lock_held_through(getpid(), opened->st_dev, opened->st_ino, *old_fd);
        if (held == HELD_EXCLUSIVE)
            return LOCK_HELD_HERE;
        if (held != HELD_NONE) {
            log_held_here(DIGEST_LOCK_FILE);
            (void)close(*old_fd);
            *old_fd = -1;
            *rv = EDEADLK;
            return LOCK_OPEN_FAILED;
        }
        if (monotonic_s() >= *give_up_at) {
            syslog(LOG_WARNING, "Lock file %s, which others may open, still held after %d seconds: replaced by a new lock file", DIGEST_LOCK_FILE, FOREIGN_WAIT_S);
            break;
        }
        pause_for_holder(&wait_ns);
        struct stat at_path;
        if (lstat(DIGEST_LOCK_FILE, &at_path) != 0 || !same_file(at_path, *opened)) {
            (void)close(*old_fd);
            *old_fd = -1;
            *rv = APR_EAGAIN;
            return LOCK_RETRY;
        }
    }
    (void)close(*old_fd);
    *old_fd = -1;
    return LOCK_TAKEN;
}

// ---- taking the path back -------------------------------------------------------

// The lock file of ours that a reclaim moved from the path to aside (another
// process of ours had replaced the planted object first): its holder may
// still be at work, so the new lock file, already at the path and locked,
// is not used before that holder is done with the old one, which is then
// removed. Whoever waits on the old file meanwhile finds it gone from the
// path once granted, and starts over.
lock_outcome wait_out_displaced(const char *aside, const struct stat &displaced, int *fd,
                                apr_status_t *rv) {
    struct stat opened;
    int old_fd = open_expected(aside, O_RDONLY, displaced, &opened);
    if (old_fd < 0 || flock_retrying(old_fd, LOCK_EX) != 0) {
        // Cannot wait for its holder: put it back at the path, as well as
        // can be, and give up.
        *rv = errno;
        if (old_fd >= 0)
            (void)close(old_fd);
        (void)renameat2(AT_FDCWD, aside, AT_FDCWD, DIGEST_LOCK_FILE, RENAME_EXCHANGE);
        (void)unlink(aside);
        (void)close(*fd);
        *fd = -1;
        return LOCK_OPEN_FAILED;
    }
    (void)unlink(aside);
    (void)close(old_fd);
    return LOCK_TAKEN;
}

// Replaces the object found at the lock path by a new lock file of ours,
// created and locked under a unique name beside it first and then exchanged
// with the path in one step, so the path never lies empty and whoever opens
// the new file meanwhile waits on our lock. What comes out at the unique
// name is removed, or, a directory that may hold files, left there. The
// new file's descriptor in *fd, its identity in *locked.
lock_outcome reclaim_lock_path(uid_t euid, int *fd, struct stat *locked, apr_status_t *rv) {
    char aside[64];
    std::snprintf(aside, sizeof aside, "%s.XXXXXX", DIGEST_LOCK_FILE);
    *fd = mkostemp(aside, O_CLOEXEC);
    if (*fd < 0) {
        *rv = errno;
        return LOCK_OPEN_FAILED;
    }
    if (fstat(*fd, locked) != 0 || flock_retrying(*fd, LOCK_EX | LOCK_NB) != 0) {
        *rv = errno;
        (void)close(*fd);
        *fd = -1;
        (void)unlink(aside);
        return LOCK_OPEN_FAILED;
    }
    if (renameat2(AT_FDCWD, aside, AT_FDCWD, DIGEST_LOCK_FILE, RENAME_EXCHANGE) != 0) {
        *rv = errno;
        (void)unlink(aside);
        (void)close(*fd);
        *fd = -1;
        return *rv == ENOENT ? LOCK_RETRY : LOCK_OPEN_FAILED;
    }
    // The object's owner may remove it from the unique name meanwhile.
    struct stat displaced;
    bool seen = lstat(aside, &displaced) == 0;
    if (seen && own_lock_file(displaced, euid))
        return wait_out_displaced(aside, displaced, fd, rv);
    if (seen && S_ISDIR(displaced.st_mode)) {
        syslog(LOG_WARNING, "Moved a directory found at %s to %s and made a new lock file",
               DIGEST_LOCK_FILE, aside);
    } else {
        if (seen)
            (void)unlink(aside);
        syslog(LOG_WARNING, "Removed %s found at %s and made a new lock file",
               seen ? object_kind(displaced, euid) : "an object", DIGEST_LOCK_FILE);
    }
    return LOCK_TAKEN;
}

// Root's answer to an object at the lock path that is not its own lock
// file: a file of root's that others may open is first waited out, for a
// bounded time (and held meanwhile, and to the end of the call, so nobody
// takes it in between), then the path is taken back. Anything else, a
// user's file included, is replaced at once.
lock_outcome replace_foreign(const struct stat &found, uid_t euid, int *fd, struct stat *locked,
                             double *give_up_at, apr_status_t *rv) {
    int old_fd = -1;
    if (S_ISREG(found.st_mode) && found.st_uid == euid) {
        lock_outcome waited = wait_for_foreign(found, &old_fd, locked, give_up_at, rv);
        if (waited == LOCK_HELD_HERE) {
            *fd = old_fd;
            return LOCK_TAKEN;
        }
        if (waited != LOCK_TAKEN)
            return waited;
    }
    lock_outcome outcome = reclaim_lock_path(euid, fd, locked, rv);
    if (outcome == LOCK_TAKEN && old_fd >= 0) {
        displaced_give_back();
        g_displaced_fd = old_fd;
    } else if (old_fd >= 0) {
        (void)close(old_fd);
    }
    return outcome;
}

// One attempt at opening the lock path and locking what it names, whose
// descriptor it leaves in *fd and identity in *locked.
lock_outcome lock_path_once(uid_t euid, int *fd, struct stat *locked, double *give_up_at,
                            apr_status_t *rv) {
    struct stat found;
    *fd = -1;
    if (lstat(DIGEST_LOCK_FILE, &found) != 0) {
        if (errno != ENOENT) {
            *rv = errno;
            return LOCK_OPEN_FAILED;
        }
        *fd = open(DIGEST_LOCK_FILE,
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (*fd < 0) {
            *rv = errno;
            return *rv == EEXIST ? LOCK_RETRY : LOCK_OPEN_FAILED;
        }
        if (fstat(*fd, locked) != 0) {
            *rv = errno;
            (void)close(*fd);
            *fd = -1;
            return LOCK_OPEN_FAILED;
        }
    } else if (!own_lock_file(found, euid)) {
        if (euid != 0) {
            *rv = EPERM;
            return LOCK_OPEN_FAILED;
        }
        return replace_foreign(found, euid, fd, locked, give_up_at, rv);
    } else {
        *fd = open_expected(DIGEST_LOCK_FILE, O_RDONLY, found, locked);
        if (*fd < 0) {
            *rv = errno;
            return LOCK_RETRY;  // replaced since the lstat: tried again, boundedly
        }
    }
    if (lock_unless_held_here(*fd, *locked, true) != 0) {
        *rv = errno;
        if (*rv == EDEADLK)
            log_held_here(DIGEST_LOCK_FILE);
        (void)close(*fd);
        *fd = -1;
        return *rv == EDEADLK ? LOCK_OPEN_FAILED : LOCK_LOCK_FAILED;
    }
    return LOCK_TAKEN;
}

// A lock on a file that has meanwhile been removed from the path (by a
// cleanup script's rm, say) excludes no program that knows only the path:
// the next caller creates and locks a new file there. So once the lock is
// granted, the path must still name the very file locked.
bool still_at_path(const char *path, const struct stat &locked) {
    struct stat at_path;
    return lstat(path, &at_path) == 0 && same_file(locked, at_path);
}

// The kept descriptor locked, when it is still usable and its file still
// at the path; given back and closed when only the path has changed. A
// lock this process holds through another descriptor is left to the path's
// fresh open to answer, or (use_held) stands for the lock.
bool kept_lock_taken(kept_lock *k, const char *path, bool use_held) {
    struct stat st;
    if (!kept_usable(k, &st))
        return false;
    if (lock_unless_held_here(k->fd, st, use_held) == 0) {
        if (still_at_path(path, st))
            return true;
        (void)flock(k->fd, LOCK_UN);
    }
    drop(k);
    return false;
}

// The lock file opened (or kept) and locked into g_var_lock; the failed
// step's message in *message otherwise. Anyone may fill the file system
// of /var/lock (on a tmpfs, every inode is anyone's to take), and then no
// lock file of root's can be made there: with a user's object at the path,
// or none, every change would fail for as long as he likes. Root then goes
// on without it (g_var_lock left closed), under the lock file beside the
// user file, which orders every process of the library all the same; a
// root program that knows only /var/lock is no longer kept out, but it is
// held off by that user's file (or blocked making one) anyway. The next
// call tries the path again.
apr_status_t var_lock_take(uid_t *euid, const char **message) {
    if (kept_lock_taken(&g_var_lock, DIGEST_LOCK_FILE, true))
        return APR_SUCCESS;
    *euid = geteuid();
    apr_status_t rv = APR_EGENERAL;
    double give_up_at = 0;
    for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
        int fd = -1;
        struct stat locked;
        lock_outcome outcome = lock_path_once(*euid, &fd, &locked, &give_up_at, &rv);
        if (outcome == LOCK_TAKEN) {
            if (still_at_path(DIGEST_LOCK_FILE, locked)) {
                keep(&g_var_lock, fd, locked);
                return APR_SUCCESS;
            }
            (void)flock(fd, LOCK_UN);
            (void)close(fd);
            rv = APR_EAGAIN;
            continue;
        }
        if (outcome == LOCK_LOCK_FAILED) {
            *message = "Failed to to lock file";
            return rv;
        }
        if (outcome == LOCK_OPEN_FAILED)
            break;
    }
    if (*euid == 0 && (rv == ENOSPC || rv == EDQUOT)) {
        syslog(LOG_WARNING, "No room for a lock file at %s (%s): the change goes on under %s alone",
               DIGEST_LOCK_FILE, std::strerror(rv), DIGEST_DIR_LOCK_FILE);
        return APR_SUCCESS;
    }
    *message = rv == EDEADLK ? nullptr : "Failed to open lock file.";
    return rv != APR_SUCCESS ? rv : APR_EGENERAL;
}

// ---- the lock file beside the user file -------------------------------------------

// Opened (created the first time) or kept, and flocked into g_dir_lock;
// logged when it fails. Only root can create it, so a missing /etc/apache2
// or a caller without root fails here, with the reason.
apr_status_t dir_lock_take(uid_t euid) {
    if (kept_lock_taken(&g_dir_lock, DIGEST_DIR_LOCK_FILE, false))
        return APR_SUCCESS;
    if (euid == static_cast<uid_t>(-1))
        euid = geteuid();
    int fd = open_retrying(DIGEST_DIR_LOCK_FILE,
                           O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        apr_status_t rv = errno;
        syslog(LOG_ERR, "Failed to open lock file %s: %m", DIGEST_DIR_LOCK_FILE);
        return rv;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !own_lock_file(st, euid)) {
        (void)close(fd);
        syslog(LOG_ERR, "Unsafe lock file %s: make it a regular file of root's, mode 0600",
               DIGEST_DIR_LOCK_FILE);
        return EPERM;
    }
    // Never a hold of this process's own: this lock orders every process
    // of the library, and a descriptor the library did not open may be
    // shared with another process that calls it.
    if (lock_unless_held_here(fd, st, false) != 0) {
        apr_status_t rv = errno;
        (void)close(fd);
        if (rv == EDEADLK)
            log_held_here(DIGEST_DIR_LOCK_FILE);
        else
            syslog(LOG_ERR, "Failed to to lock file");
        return rv;
    }
    keep(&g_dir_lock, fd, st);
    return APR_SUCCESS;
}

// Both lock files, or neither (the /var/lock one left out only where there is
// no room for it); g_lock_file the /var/lock file's handle.
apr_status_t lock_files_take() {
    g_holder_pid = getpid();
    uid_t euid = static_cast<uid_t>(-1);
    const char *message = nullptr;
    apr_status_t rv = var_lock_take(&euid, &message);
    if (rv != APR_SUCCESS) {
        if (message != nullptr)
            syslog(LOG_ERR, "%s", message);
        return rv;
    }
    rv = dir_lock_take(euid);
    if (rv != APR_SUCCESS) {
        displaced_give_back();
        give_back(&g_var_lock);
        return rv;
    }
    apr_os_file_t os_fd = g_var_lock.fd;
    if (os_fd < 0 ||
        apr_os_file_put(&g_lock_file, &os_fd, APR_FOPEN_READ, g_request_pool) != APR_SUCCESS)
        g_lock_file = nullptr;
    return APR_SUCCESS;
}

void lock_files_give_back() {
    g_lock_file = nullptr;
    give_back(&g_dir_lock);
    displaced_give_back();
    give_back(&g_var_lock);
    __atomic_store_n(&g_shared_with_child, false, __ATOMIC_RELEASE);
}

bool forked_inside_call_refused() {
    if (!g_forked_inside_call)
        return false;
    syslog(LOG_ERR, "Library not usable in a process forked inside a call");
    return true;
}

}  // namespace

// A child forked between calls shares the kept descriptors' open files
// with its parent, and so any flock on them: its own calls must open their
// own. Its copies are closed, which gives nothing back while the parent
// keeps its own. (A child forked inside a call keeps them: the interrupted
// call closes them, giving nothing back, and every later call fails.)
void digest_lock_forget_in_child() {
    drop(&g_var_lock);
    drop(&g_dir_lock);
}

void digest_lock_shared_with_child() {
    __atomic_store_n(&g_shared_with_child, true, __ATOMIC_RELEASE);
}

bool digest_lock_held_here() {
    return __atomic_load_n(&g_held, __ATOMIC_ACQUIRE) &&
           pthread_equal(__atomic_load_n(&g_holder, __ATOMIC_RELAXED), pthread_self());
}

pid_t digest_lock_holder_pid() {
    return g_holder_pid;
}

apr_status_t digest_lock_acquire() {
    if (g_pool == nullptr || g_pool_mutex == nullptr) {
        syslog(LOG_ERR, "Library not initialized");
        return APR_EINIT;
    }
    if (forked_inside_call_refused())
        return APR_EINIT;
    apr_status_t rv = apr_thread_mutex_lock(g_pool_mutex);
    if (rv != APR_SUCCESS) {
        syslog(LOG_ERR, "Failed to lock pool mutex");
        return rv;
    }
    rv = apr_pool_create_ex(&g_request_pool, g_pool, nullptr, nullptr);
    if (rv != APR_SUCCESS) {
        g_request_pool = nullptr;
        syslog(LOG_ERR, "Failed to create request memory pool");
        apr_thread_mutex_unlock(g_pool_mutex);
        return rv;
    }
    rv = lock_files_take();
    if (rv != APR_SUCCESS) {
        apr_pool_destroy(g_request_pool);
        g_request_pool = nullptr;
        apr_thread_mutex_unlock(g_pool_mutex);
        return rv;
    }
    __atomic_store_n(&g_holder, pthread_self(), __ATOMIC_RELAXED);
    __atomic_store_n(&g_held, true, __ATOMIC_RELEASE);
    // A handler that forked while this call waited for the lock left its
    // child here, holding copies of the lock files' descriptors: never the
    // parent's lock, and never allowed to work. Given back (closed) first,
    // so that a stalled log does not keep them. A child made by _Fork runs
    // no fork handler, and is told by its pid.
    if (!g_forked_inside_call && getpid() != g_holder_pid)
        g_forked_inside_call = true;
    if (g_forked_inside_call) {
        digest_lock_release();
        forked_inside_call_refused();
        return APR_EINIT;
    }
    return APR_SUCCESS;
}

// A child made by _Fork inside the lock (from a fault's handler) gives its
// parent's lock back no more than one forked there.
void digest_lock_release() {
    __atomic_store_n(&g_held, false, __ATOMIC_RELEASE);
    if (!g_forked_inside_call && getpid() != g_holder_pid)
        g_forked_inside_call = true;
    lock_files_give_back();
    apr_pool_destroy(g_request_pool);
    g_request_pool = nullptr;
    (void)apr_thread_mutex_unlock(g_pool_mutex);
}
