// SPDX-License-Identifier: Apache-2.0
// The operation lock that serialises every change of the user file across
// threads and processes: the thread mutex, the request pool of the
// operation, the lock file at /var/lock that other programs know, whose
// path others may tamper with (taken back from what they leave there), and
// a second lock file in /etc/apache2 that nobody but root can remove.
//
// The lock has levels because a file lock alone cannot order threads:
// depending on how APR was built the lock file's lock is an fcntl record
// lock, which belongs to the process (its threads never conflict, and
// closing any descriptor of the file drops it), or a flock lock, which
// belongs to the open file and is shared with every child forked meanwhile.
// So a thread mutex orders the threads of this process first, and only its
// holder opens the lock files afresh and locks them, given back explicitly
// before the close. The lock files are never the data file and are never
// read or written.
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
#include "internal.h"

#include <apr_portable.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// The second lock file's descriptor, flocked; -1 outside the lock. Same
// rule as g_lock_file.
int g_dir_lock_fd = -1;
// The holder's signal mask before it took the lock, given back at release.
sigset_t g_holder_signals;

// ---- the lock file at /var/lock ---------------------------------------------------
//
// /var/lock is writable by everyone. Whatever else another user leaves at
// the lock path, a symbolic link, a FIFO, a socket, a directory, a file of
// his own, or a file others may open, is never opened, followed or written:
// the path is only ever opened with O_NOFOLLOW and O_NONBLOCK, and what was
// opened is checked again through its descriptor. Running as root, the
// library puts such an object out of the way and makes the path its own
// lock file again; otherwise it refuses, as it cannot remove it. A file of
// ours is waited out whatever its link count: anyone may add a hard link to
// it where the kernel allows that, and its holder may be at work.

// Attempts at opening and locking before giving up, when others keep
// changing the path in between.
constexpr int LOCK_TRIES = 8;

enum lock_outcome { LOCK_TAKEN, LOCK_RETRY, LOCK_OPEN_FAILED, LOCK_LOCK_FAILED };

// Ours and ours alone: flock needs no more than a descriptor open for
// reading, so a lock file others may open is a lock file others may hold
// for ever.
bool own_lock_file(const struct stat &st, uid_t euid) {
    return S_ISREG(st.st_mode) && st.st_uid == euid && (st.st_mode & 077) == 0;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// Gives a lock back and closes its descriptor. Explicitly, before the
// close: a child forked while the lock was being taken shares a flock with
// this process, and its copy of the descriptor must not keep the lock
// alive. A child forked inside a call never gives back its parent's lock:
// it only closes.
void give_back(apr_file_t *file) {
    if (!g_forked_inside_call)
        (void)apr_file_unlock(file);
    (void)apr_file_close(file);
}

// fd as an APR file in pool, locked exclusively; LOCK_TAKEN with *file set,
// or the descriptor closed. nonblocking for a file nobody else can have.
lock_outcome lock_descriptor(int fd, bool nonblocking, apr_file_t **file, apr_pool_t *pool,
                             apr_status_t *rv) {
    apr_os_file_t os_fd = fd;
    *rv = apr_os_file_put(file, &os_fd, APR_FOPEN_WRITE, pool);
    if (*rv != APR_SUCCESS) {
        close(fd);
        return LOCK_OPEN_FAILED;
    }
    *rv = apr_file_lock(*file, APR_FLOCK_EXCLUSIVE | (nonblocking ? APR_FLOCK_NONBLOCK : 0));
    if (*rv != APR_SUCCESS) {
        (void)apr_file_close(*file);
        *file = nullptr;
        return LOCK_LOCK_FAILED;
    }
    return LOCK_TAKEN;
}

// The lock file of ours that a reclaim moved from the path to aside (another
// process of ours had replaced the planted object first): its holder may
// still be at work, so the new lock file, already at the path and locked,
// is not used before that holder is done with the old one, which is then
// removed. Whoever waits on the old file meanwhile finds it gone from the
// path once granted, and starts over.
lock_outcome wait_out_displaced(const char *aside, const struct stat &displaced,
                                apr_file_t **file, apr_pool_t *pool, apr_status_t *rv) {
    int fd = open(aside, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !same_file(opened, displaced))) {
        close(fd);
        fd = -1;
    }
    apr_file_t *old_file = nullptr;
    if (fd < 0 || lock_descriptor(fd, false, &old_file, pool, rv) != LOCK_TAKEN) {
        // Cannot wait for its holder: put it back at the path, as well as
        // can be, and give up.
        if (fd < 0)
            *rv = errno;
        (void)renameat2(AT_FDCWD, aside, AT_FDCWD, DIGEST_LOCK_FILE, RENAME_EXCHANGE);
        (void)unlink(aside);
        give_back(*file);
        *file = nullptr;
        return LOCK_OPEN_FAILED;
    }
    (void)unlink(aside);
    give_back(old_file);
    return LOCK_TAKEN;
}

// Replaces the object found at the lock path by a new lock file of ours,
// created and locked under a unique name beside it first and then exchanged
// with the path in one step, so the path never lies empty and whoever opens
// the new file meanwhile waits on our lock. What comes out at the unique
// name is removed, or, a directory that may hold files, left there. The
// new file's identity in *locked.
lock_outcome reclaim_lock_path(uid_t euid, apr_file_t **file, struct stat *locked,
                               apr_pool_t *pool, apr_status_t *rv) {
    char aside[64];
    std::snprintf(aside, sizeof aside, "%s.XXXXXX", DIGEST_LOCK_FILE);
    int fd = mkostemp(aside, O_CLOEXEC);
    if (fd < 0) {
        *rv = errno;
        return LOCK_OPEN_FAILED;
    }
    if (fstat(fd, locked) != 0) {
        *rv = errno;
        close(fd);
        (void)unlink(aside);
        return LOCK_OPEN_FAILED;
    }
    lock_outcome outcome = lock_descriptor(fd, true, file, pool, rv);
    if (outcome != LOCK_TAKEN) {
        (void)unlink(aside);
        return outcome;
    }
    if (renameat2(AT_FDCWD, aside, AT_FDCWD, DIGEST_LOCK_FILE, RENAME_EXCHANGE) != 0) {
        *rv = errno;
        (void)unlink(aside);
        give_back(*file);
        *file = nullptr;
        return *rv == ENOENT ? LOCK_RETRY : LOCK_OPEN_FAILED;
    }
    // The object's owner may remove it from the unique name meanwhile.
    struct stat displaced;
    bool seen = lstat(aside, &displaced) == 0;
    if (seen && own_lock_file(displaced, euid))
        return wait_out_displaced(aside, displaced, file, pool, rv);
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

// One attempt at opening the lock path and locking what it names, whose
// identity it leaves in *locked.
lock_outcome lock_path_once(uid_t euid, apr_file_t **file, struct stat *locked,
                            apr_pool_t *pool, apr_status_t *rv) {
    struct stat found;
    if (lstat(DIGEST_LOCK_FILE, &found) != 0) {
        if (errno != ENOENT) {
            *rv = errno;
            return LOCK_OPEN_FAILED;
        }
        int fd = open(DIGEST_LOCK_FILE,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            *rv = errno;
            return *rv == EEXIST ? LOCK_RETRY : LOCK_OPEN_FAILED;
        }
        if (fstat(fd, locked) != 0) {
            *rv = errno;
            close(fd);
            return LOCK_OPEN_FAILED;
        }
        return lock_descriptor(fd, false, file, pool, rv);
    }
    if (!own_lock_file(found, euid)) {
        if (euid != 0) {
            *rv = EPERM;
            return LOCK_OPEN_FAILED;
        }
        return reclaim_lock_path(euid, file, locked, pool, rv);
    }
    int fd = open(DIGEST_LOCK_FILE, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *rv = errno;
        return LOCK_RETRY;  // replaced since the lstat, or unusable: tried again, boundedly
    }
    if (fstat(fd, locked) != 0 || !own_lock_file(*locked, euid)) {
        close(fd);
        *rv = EPERM;
        return LOCK_RETRY;
    }
    return lock_descriptor(fd, false, file, pool, rv);
}

// A lock on a file that has meanwhile been removed from the path (by a
// cleanup script's rm, say) excludes no program that knows only the path:
// the next caller creates and locks a new file there. So once the lock is
// granted, the path must still name the very file locked.
bool still_at_lock_path(const struct stat &locked) {
    struct stat at_path;
    return lstat(DIGEST_LOCK_FILE, &at_path) == 0 && same_file(locked, at_path);
}

// The lock file opened and locked into *file, in pool; the failed step's
// message in *message otherwise.
apr_status_t lock_file_take(uid_t euid, apr_file_t **file, apr_pool_t *pool,
                            const char **message) {
    apr_status_t rv = APR_EGENERAL;
    for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
        struct stat locked;
        lock_outcome outcome = lock_path_once(euid, file, &locked, pool, &rv);
        if (outcome == LOCK_TAKEN) {
            if (still_at_lock_path(locked))
                return APR_SUCCESS;
            give_back(*file);
            *file = nullptr;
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
    *message = "Failed to open lock file.";
    return rv != APR_SUCCESS ? rv : APR_EGENERAL;
}

// ---- the lock file beside the user file -------------------------------------------

// Opened (created the first time) and flocked into g_dir_lock_fd; logged
// when it fails. Only root can create it, so a missing /etc/apache2 or a
// caller without root fails here, with the reason.
apr_status_t dir_lock_take(uid_t euid) {
    int fd;
    do
        fd = open(DIGEST_DIR_LOCK_FILE, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        apr_status_t rv = errno;
        syslog(LOG_ERR, "Failed to open lock file %s: %m", DIGEST_DIR_LOCK_FILE);
        return rv;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !own_lock_file(st, euid)) {
        close(fd);
        syslog(LOG_ERR, "Unsafe lock file %s: make it a regular file of root's, mode 0600",
               DIGEST_DIR_LOCK_FILE);
        return EPERM;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            apr_status_t rv = errno;
            close(fd);
            syslog(LOG_ERR, "Failed to to lock file");
            return rv;
        }
    }
    g_dir_lock_fd = fd;
    return APR_SUCCESS;
}

void dir_lock_give_back() {
    if (!g_forked_inside_call)
        (void)flock(g_dir_lock_fd, LOCK_UN);
    (void)close(g_dir_lock_fd);
    g_dir_lock_fd = -1;
}

// Both lock files, or neither.
apr_status_t lock_files_take() {
    const uid_t euid = geteuid();
    const char *message = nullptr;
    apr_status_t rv = lock_file_take(euid, &g_lock_file, g_request_pool, &message);
    if (rv != APR_SUCCESS) {
        g_lock_file = nullptr;
        syslog(LOG_ERR, "%s", message);
        return rv;
    }
    rv = dir_lock_take(euid);
    if (rv != APR_SUCCESS) {
        give_back(g_lock_file);
        g_lock_file = nullptr;
    }
    return rv;
}

void lock_files_give_back() {
    dir_lock_give_back();
    give_back(g_lock_file);
    g_lock_file = nullptr;
}

bool forked_inside_call_refused() {
    if (!g_forked_inside_call)
        return false;
    syslog(LOG_ERR, "Library not usable in a process forked inside a call");
    return true;
}

}  // namespace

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
    // Signals wait while the lock is held, so no handler runs inside the
    // work: a handler that forks would give its child the half-done update,
    // with descriptors it shares with this process. The waits for the lock
    // come before and stay open to signals. The signals of a fault stay
    // open too: blocked, they would end the process at once instead of
    // reaching the host's crash handler, and a child forked there is
    // refused like any other forked inside a call.
    sigset_t deferred;
    sigfillset(&deferred);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS})
        sigdelset(&deferred, fault);
    (void)pthread_sigmask(SIG_BLOCK, &deferred, &g_holder_signals);
    // A handler that forked while this call waited for the lock left its
    // child here, holding copies of the lock files' descriptors: never the
    // parent's lock, and never allowed to work.
    if (forked_inside_call_refused()) {
        digest_lock_release();
        return APR_EINIT;
    }
    return APR_SUCCESS;
}

void digest_lock_release() {
    sigset_t holder_signals = g_holder_signals;
    lock_files_give_back();
    apr_pool_destroy(g_request_pool);
    g_request_pool = nullptr;
    (void)apr_thread_mutex_unlock(g_pool_mutex);
    (void)pthread_sigmask(SIG_SETMASK, &holder_signals, nullptr);
}
