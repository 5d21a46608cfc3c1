// SPDX-License-Identifier: Apache-2.0
// The operation lock that serialises every change of the user file across
// threads and processes: the thread mutex, the request pool of the
// operation, and the lock file at /var/lock, which others may tamper with
// (its path taken back from what they leave there, and its flock).
//
// The lock has two levels because a file lock alone cannot order threads:
// depending on how APR was built it is an fcntl record lock, which belongs
// to the process (its threads never conflict, and closing any descriptor of
// the file drops it), or a flock lock, which belongs to the open file and is
// shared with every child forked meanwhile. So a thread mutex orders the
// threads of this process first, and only its holder opens the lock file
// afresh and locks it, given back explicitly before the close. The lock file
// is never the data file and is never read or written.
#include "internal.h"

#include <apr_portable.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// The lock file's handle, in g_request_pool. Non-NULL only while the
// operation lock is held, and touched only by the thread holding
// g_pool_mutex.
apr_file_t *g_lock_file = nullptr;

namespace {

// ---- the lock file ------------------------------------------------------------
//
// /var/lock is writable by everyone. Whatever else another user leaves at
// the lock path, a symbolic link, a FIFO, a socket, a directory, a file of
// his own, a second link to someone's file, or a file others may open, is
// never opened, followed or written: the path is only ever opened with O_NOFOLLOW and O_NONBLOCK, and
// what was opened is checked again through its descriptor. Running as root,
// the library puts such an object out of the way and makes the path its own
// lock file again; otherwise it refuses, as it cannot remove it.

// Attempts at opening and locking before giving up, when others keep
// changing the path in between.
constexpr int LOCK_TRIES = 8;

enum lock_outcome { LOCK_TAKEN, LOCK_RETRY, LOCK_OPEN_FAILED, LOCK_LOCK_FAILED };

// Ours and ours alone: flock needs no more than a descriptor open for
// reading, so a lock file others may open is a lock file others may hold
// for ever.
bool own_lock_file(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           (st.st_mode & 077) == 0;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const char *object_kind(const struct stat &st) {
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (!S_ISREG(st.st_mode))
        return "a device node";
    if (st.st_uid != geteuid())
        return "a file of another user";
    if (st.st_nlink != 1)
        return "a file with further links";
    return "a file others may open";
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
        (void)apr_file_close(*file);
        *file = nullptr;
        return LOCK_OPEN_FAILED;
    }
    (void)unlink(aside);
    (void)apr_file_close(old_file);
    return LOCK_TAKEN;
}

// Replaces the object found at the lock path by a new lock file of ours,
// created and locked under a unique name beside it first and then exchanged
// with the path in one step, so the path never lies empty and whoever opens
// the new file meanwhile waits on our lock. What comes out at the unique
// name is removed, or, a directory that may hold files, left there.
lock_outcome reclaim_lock_path(apr_file_t **file, apr_pool_t *pool, apr_status_t *rv) {
    char aside[64];
    std::snprintf(aside, sizeof aside, "%s.XXXXXX", DIGEST_LOCK_FILE);
    int fd = mkostemp(aside, O_CLOEXEC);
    if (fd < 0) {
        *rv = errno;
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
        (void)apr_file_close(*file);
        *file = nullptr;
        return *rv == ENOENT ? LOCK_RETRY : LOCK_OPEN_FAILED;
    }
    // The object's owner may remove it from the unique name meanwhile.
    struct stat displaced;
    bool seen = lstat(aside, &displaced) == 0;
    if (seen && own_lock_file(displaced))
        return wait_out_displaced(aside, displaced, file, pool, rv);
    if (seen && S_ISDIR(displaced.st_mode)) {
        syslog(LOG_WARNING, "Moved a directory found at %s to %s and made a new lock file",
               DIGEST_LOCK_FILE, aside);
    } else {
        if (seen)
            (void)unlink(aside);
        syslog(LOG_WARNING, "Removed %s found at %s and made a new lock file",
               seen ? object_kind(displaced) : "an object", DIGEST_LOCK_FILE);
    }
    return LOCK_TAKEN;
}

// One attempt at opening the lock path and locking what it names.
lock_outcome lock_path_once(apr_file_t **file, apr_pool_t *pool, apr_status_t *rv) {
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
        return lock_descriptor(fd, false, file, pool, rv);
    }
    if (!own_lock_file(found)) {
        if (geteuid() != 0) {
            *rv = EPERM;
            return LOCK_OPEN_FAILED;
        }
        return reclaim_lock_path(file, pool, rv);
    }
    int fd = open(DIGEST_LOCK_FILE, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *rv = errno;
        return LOCK_RETRY;  // replaced since the lstat, or unusable: tried again, boundedly
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !own_lock_file(opened)) {
        close(fd);
        *rv = EPERM;
        return LOCK_RETRY;
    }
    return lock_descriptor(fd, false, file, pool, rv);
}

// A lock on a file that has meanwhile been removed from the path (by a
// cleanup script's rm, say) excludes nobody: the next caller creates and
// locks a new file there. So once the lock is granted, the path must still
// name the very file locked.
bool still_at_lock_path(apr_file_t *file) {
    apr_os_file_t fd;
    struct stat locked, at_path;
    return apr_os_file_get(&fd, file) == APR_SUCCESS && fstat(fd, &locked) == 0 &&
           lstat(DIGEST_LOCK_FILE, &at_path) == 0 && same_file(locked, at_path);
}

// The lock file opened and locked into *file, in pool; the failed step's
// message in *message otherwise.
apr_status_t lock_file_take(apr_file_t **file, apr_pool_t *pool, const char **message) {
    apr_status_t rv = APR_EGENERAL;
    for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
        lock_outcome outcome = lock_path_once(file, pool, &rv);
        if (outcome == LOCK_TAKEN) {
            if (still_at_lock_path(*file))
                return APR_SUCCESS;
            (void)apr_file_close(*file);  // gives the lock back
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

}  // namespace

apr_status_t digest_lock_acquire() {
    if (g_pool == nullptr || g_pool_mutex == nullptr) {
        syslog(LOG_ERR, "Library not initialized");
        return APR_EINIT;
    }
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
    const char *message = nullptr;
    rv = lock_file_take(&g_lock_file, g_request_pool, &message);
    if (rv != APR_SUCCESS) {
        g_lock_file = nullptr;
        syslog(LOG_ERR, "%s", message);
        apr_pool_destroy(g_request_pool);
        g_request_pool = nullptr;
        apr_thread_mutex_unlock(g_pool_mutex);
        return rv;
    }
    return APR_SUCCESS;
}

void digest_lock_release() {
    (void)apr_file_unlock(g_lock_file);
    (void)apr_file_close(g_lock_file);
    g_lock_file = nullptr;
    apr_pool_destroy(g_request_pool);
    g_request_pool = nullptr;
    (void)apr_thread_mutex_unlock(g_pool_mutex);
}
