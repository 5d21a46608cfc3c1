// SPDX-License-Identifier: Apache-2.0
// The library's life in its host: APR and the root pool set up at load and
// torn down at unload, the exported calls in progress that fork and unload
// wait for, and cancellation held off for the length of a call. The
// operation lock, which serialises the changes of the user file, is
// lock.cc's.
#include "internal.h"

#include <apr_general.h>

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <syslog.h>

// Root pool, from load to unload. Parent of every request pool; its own
// allocator, so what a call used goes back to the system once it returns.
apr_pool_t *g_pool = nullptr;
// Orders the operations of this process; lives in g_pool.
apr_thread_mutex_t *g_pool_mutex = nullptr;
// The current operation's memory. Non-NULL only while the operation lock is
// held, and touched only by the thread holding g_pool_mutex.
apr_pool_t *g_request_pool = nullptr;

namespace {

// ---- exported calls in progress ---------------------------------------------
//
// fork copies a mutex or an allocator lock held by another thread, and the
// lock file's descriptor with its flock; unload frees what a thread still
// inside the library uses. Both therefore wait until no exported call is in
// progress, and hold new calls off meanwhile. This bookkeeping lives
// outside any pool, so a call that starts after unload still finds it.
pthread_mutex_t g_calls_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_calls_changed;  // set up at load, on the monotonic clock
unsigned g_calls = 0;            // exported calls in progress
unsigned g_quiescing = 0;        // forks and unloads waiting for g_calls to reach 0
// Set (to a non-NULL value) for the thread while it is inside a call, so an
// exported function the library calls itself counts as part of the outer
// call: waiting for the calls to end from inside one would never end.
// Created at load, deleted with the context; g_in_call_ready under
// g_calls_mutex.
pthread_key_t g_in_call;
bool g_in_call_ready = false;
constexpr int CALL_NESTED = 0x100;  // or'ed into call_begin's result

// Whether apr_initialize succeeded, so unload gives back exactly that.
bool g_apr_ready = false;

// g_pool's allocator, owned by g_pool and destroyed with it. The library
// never reads this copy: APR may take pool memory with mmap, where a leak
// checker never looks, so when exit leaves the context in place for a call
// still blocked, this pointer is what shows the allocator (and, where APR
// takes pool memory with malloc, the pools) to be in use rather than lost.
// Marked used so that the compiler keeps the store.
__attribute__((used)) apr_allocator_t *g_root_allocator = nullptr;

// What an allocator keeps for reuse when a request pool is destroyed; the
// rest goes back to the system. One update's pool and copy buffer fit.
constexpr apr_size_t POOL_FREE_MAX = 128 * 1024;

// How long unload, at exit() or dlclose, waits for calls still in progress
// (normally a few milliseconds). A call that holds on longer, blocked on a
// lock another process keeps, must not hold the process's exit up: the
// context is then left in place and the process ends around it.
constexpr int UNLOAD_WAIT_S = 5;

void calls_changed_init() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_calls_changed, &attr);
    pthread_condattr_destroy(&attr);
}

// With g_calls_mutex held: waits until no call is in progress, at most
// until deadline when one is given. Whether none is.
bool calls_drained(const struct timespec *deadline) {
    ++g_quiescing;
    int rc = 0;
    while (g_calls > 0 && rc != ETIMEDOUT)
        rc = deadline != nullptr
                 ? pthread_cond_timedwait(&g_calls_changed, &g_calls_mutex, deadline)
                 : pthread_cond_wait(&g_calls_changed, &g_calls_mutex);
    --g_quiescing;
    return g_calls == 0;
}

// fork waits for the calls in progress and keeps new ones off until it has
// copied the process, so the child gets no mutex held, no request pool and
// no lock file descriptor: it can call at once, and never holds the lock.
void fork_prepare() {
    pthread_mutex_lock(&g_calls_mutex);
    calls_drained(nullptr);
}

void fork_parent() {
    pthread_cond_broadcast(&g_calls_changed);
    pthread_mutex_unlock(&g_calls_mutex);
}

// The child has only the forking thread: nobody waits on the condition, and
// an unload the parent was waiting in is not the child's.
void fork_child() {
    g_calls = 0;
    g_quiescing = 0;
    calls_changed_init();
    pthread_mutex_unlock(&g_calls_mutex);
}

// ---- the root pool ------------------------------------------------------------

// g_pool with an allocator of its own, bounded in what it keeps and locked,
// since a request pool and a call's pool outside the lock (the shadow
// lookup) may allocate from it at once.
apr_status_t root_pool_create() {
    apr_allocator_t *allocator = nullptr;
    apr_status_t rv = apr_allocator_create(&allocator);
    if (rv != APR_SUCCESS)
        return rv;
    apr_allocator_max_free_set(allocator, POOL_FREE_MAX);
    rv = apr_pool_create_ex(&g_pool, nullptr, nullptr, allocator);
    if (rv != APR_SUCCESS) {
        g_pool = nullptr;
        apr_allocator_destroy(allocator);
        return rv;
    }
    apr_allocator_owner_set(allocator, g_pool);  // destroyed with the pool
    apr_thread_mutex_t *allocator_mutex = nullptr;
    rv = apr_thread_mutex_create(&allocator_mutex, APR_THREAD_MUTEX_DEFAULT, g_pool);
    if (rv != APR_SUCCESS) {
        apr_pool_destroy(g_pool);
        g_pool = nullptr;
        return rv;
    }
    apr_allocator_mutex_set(allocator, allocator_mutex);
    g_root_allocator = allocator;
    return APR_SUCCESS;
}

// Destroyed explicitly: apr_terminate tears pools down only when APR's
// initialisation count drops to zero, so in a host that uses APR itself
// the pool would outlive every dlclose.
void context_destroy() {
    if (g_pool != nullptr)
        apr_pool_destroy(g_pool);  // the mutexes and the allocator with it
    g_pool = nullptr;
    g_pool_mutex = nullptr;
    g_root_allocator = nullptr;
    if (g_apr_ready)
        apr_terminate();
    g_apr_ready = false;
    if (g_in_call_ready)
        (void)pthread_key_delete(g_in_call);
    g_in_call_ready = false;
}

}  // namespace

__attribute__((constructor)) void library_load() {
    calls_changed_init();
    g_in_call_ready = pthread_key_create(&g_in_call, nullptr) == 0;
    // Unregistered by the C library when the library is unloaded.
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    if (apr_initialize() != APR_SUCCESS) {
        syslog(LOG_ERR, "Failed to initialize");
        return;
    }
    g_apr_ready = true;
    if (root_pool_create() != APR_SUCCESS) {
        syslog(LOG_ERR, "Failed to create memory pool");
        return;
    }
    if (apr_thread_mutex_create(&g_pool_mutex, APR_THREAD_MUTEX_DEFAULT, g_pool) != APR_SUCCESS) {
        g_pool_mutex = nullptr;
        syslog(LOG_ERR, "Failed to create pool mutex");
    }
}

// At exit() other threads may still be calling. Unload waits for the calls
// in progress, holding new ones off, then destroys the context under the
// calls' mutex: a call that starts afterwards finds no pool and fails with
// "Library not initialized" instead of using freed memory.
__attribute__((destructor)) void library_unload() {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += UNLOAD_WAIT_S;
    pthread_mutex_lock(&g_calls_mutex);
    if (calls_drained(&deadline))
        context_destroy();
    pthread_cond_broadcast(&g_calls_changed);
    pthread_mutex_unlock(&g_calls_mutex);
}

int cancel_hold() {
    // Cancellation is only deferred, so the request stays pending and is
    // acted on at the caller's next cancellation point after the call.
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    return cancel_state;
}

void cancel_resume(int state) {
    int ignored;
    pthread_setcancelstate(state, &ignored);
}

int call_begin() {
    int cancel_state = cancel_hold();
    pthread_mutex_lock(&g_calls_mutex);
    if (g_in_call_ready && pthread_getspecific(g_in_call) != nullptr) {
        pthread_mutex_unlock(&g_calls_mutex);
        return cancel_state | CALL_NESTED;
    }
    while (g_quiescing > 0)
        pthread_cond_wait(&g_calls_changed, &g_calls_mutex);
    ++g_calls;
    if (g_in_call_ready)
        (void)pthread_setspecific(g_in_call, &g_in_call);
    pthread_mutex_unlock(&g_calls_mutex);
    return cancel_state;
}

void call_end(int state) {
    if ((state & CALL_NESTED) == 0) {
        pthread_mutex_lock(&g_calls_mutex);
        if (g_in_call_ready)
            (void)pthread_setspecific(g_in_call, nullptr);
        if (--g_calls == 0 && g_quiescing > 0)
            pthread_cond_broadcast(&g_calls_changed);
        pthread_mutex_unlock(&g_calls_mutex);
    }
    cancel_resume(state & ~CALL_NESTED);
}
