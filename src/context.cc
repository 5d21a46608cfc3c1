// The library's process-wide context: APR set up at load, torn down at
// unload, and the operation lock that serialises every change of the user
// file across threads and processes.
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

#include <apr_general.h>
#include <apr_portable.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// Root pool, from load to unload. Parent of every request pool.
apr_pool_t *g_pool = nullptr;
// Orders the operations of this process; lives in g_pool.
apr_thread_mutex_t *g_pool_mutex = nullptr;
// The current operation's memory. Non-NULL only while the operation lock is
// held, and touched only by the thread holding g_pool_mutex.
apr_pool_t *g_request_pool = nullptr;
// The lock file's handle, in g_request_pool. Same rule as g_request_pool.
apr_file_t *g_lock_file = nullptr;

__attribute__((constructor)) void library_load() {
    if (apr_initialize() != APR_SUCCESS) {
        syslog(LOG_ERR, "Failed to initialize");
        return;
    }
    if (apr_pool_create_ex(&g_pool, nullptr, nullptr, nullptr) != APR_SUCCESS) {
        g_pool = nullptr;
        syslog(LOG_ERR, "Failed to create memory pool");
        return;
    }
    if (apr_thread_mutex_create(&g_pool_mutex, APR_THREAD_MUTEX_DEFAULT, g_pool) != APR_SUCCESS) {
        g_pool_mutex = nullptr;
        syslog(LOG_ERR, "Failed to create pool mutex");
    }
}

__attribute__((destructor)) void library_unload() { apr_terminate(); }

namespace {

// /var/lock is writable by everyone, so the lock file may have been planted:
// a symbolic link would make root create or lock a file of someone else's
// choosing, and a file owned by another user could be locked by him forever.
// Accept only a regular file of our own, reached without following links.
// O_NONBLOCK keeps a FIFO planted there from blocking the open.
apr_status_t open_lock_file(apr_file_t **file, apr_pool_t *pool) {
    int fd = open(DIGEST_LOCK_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return EPERM;
    }
    apr_os_file_t os_fd = fd;
    apr_status_t rv = apr_os_file_put(file, &os_fd, APR_FOPEN_WRITE, pool);
    if (rv != APR_SUCCESS)
        close(fd);
    return rv;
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
    rv = open_lock_file(&g_lock_file, g_request_pool);
    if (rv != APR_SUCCESS) {
        g_lock_file = nullptr;
        syslog(LOG_ERR, "Failed to open lock file.");
        apr_pool_destroy(g_request_pool);
        g_request_pool = nullptr;
        apr_thread_mutex_unlock(g_pool_mutex);
        return rv;
    }
    rv = apr_file_lock(g_lock_file, APR_FLOCK_EXCLUSIVE);
    if (rv != APR_SUCCESS) {
        syslog(LOG_ERR, "Failed to to lock file");
        apr_file_close(g_lock_file);
        g_lock_file = nullptr;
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
