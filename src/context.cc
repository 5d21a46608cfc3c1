// SPDX-License-Identifier: Apache-2.0
// The library's life in its host: APR and the root pool set up at load and
// torn down at exit, the exported calls in progress that fork and exit wait
// for, and cancellation held off for the length of a call. The operation
// lock, which serialises the changes of the user file, is lock.cc's.
//
// The library is linked never to be unloaded (-z nodelete): dlclose leaves
// it in place, so a call still waiting for the lock never returns into
// code that is gone. Its destructor runs at exit() alone.
#include "internal.h"

#include <apr_general.h>

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <syslog.h>

// Set in a child forked from a signal handler that interrupted a call (see
// fork_child): every operation there fails.
bool g_forked_inside_call = false;

// Root pool, from load to exit. Parent of every request pool; its own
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
// lock files' descriptors with their flock; exit frees what a thread still
// inside the library uses. Both therefore wait until no exported call is in
// progress, and hold new calls off meanwhile.
pthread_mutex_t g_calls_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_calls_changed;  // set up at load, on the monotonic clock
unsigned g_calls = 0;            // exported calls in progress
unsigned g_quiescing = 0;        // forks and exits waiting for g_calls to reach 0
// Set (to a non-NULL value) for a thread from the start of its call_begin to
// the end of its call_end: CALL_COUNTED while its call counts in g_calls,
// CALL_BOOKKEEPING while it counts the call in or out (and may hold
// g_calls_mutex). A fork with it set comes from a signal
// handler that interrupted the call on the forking thread (fork is
// async-signal-safe): waiting for the calls to end would wait for the
// interrupted one, and g_calls_mutex may be held by it. Created at load;
// never deleted, as the library is never unloaded.
pthread_key_t g_in_call;
char CALL_BOOKKEEPING, CALL_COUNTED;
bool g_in_call_ready = false;
// Whether apr_initialize succeeded, so exit gives back exactly that.
bool g_apr_ready = false;

// g_pool's allocator, owned by g_pool and destroyed with it. The library
// never reads this copy: APR may take pool memory with mmap, where a leak
// checker never looks, so when exit leaves the context in place for a call
// still blocked, this pointer is what shows the allocator (and, where APR
// takes pool memory with malloc, the pools) to be in use rather than lost.
// Marked used so that the compiler keeps the store.
__attribute__((used)) apr_allocator_t *g_root_allocator = nullptr;

// What an allocator keeps for reuse when a request pool is destroyed; the
// rest goes back to the system. One update's pool and copy buffer fit, and
// a list's of some hundred items: at 128 KiB a list of 100 gave its copy
// buffer back and mapped it afresh on every call, a third of its time.
constexpr apr_size_t POOL_FREE_MAX = 256 * 1024;

// How long exit() waits for calls still in progress (normally a few
// milliseconds). A call that holds on longer, blocked on a lock another
// process keeps, must not hold the process's exit up: the context is then
// left in place and the process ends around it.
constexpr int UNLOAD_WAIT_S = 5;

void calls_changed_init() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_calls_changed, &attr);
    pthread_condattr_destroy(&attr);
}

// With g_calls_mutex held: waits until no more than own calls are in
// progress, at most until deadline when one is given. Whether that is so.
bool calls_drained(const struct timespec *deadline, unsigned own = 0) {
    ++g_quiescing;
    int rc = 0;
    while (g_calls > own && rc != ETIMEDOUT)
        rc = deadline != nullptr
                 ? pthread_cond_timedwait(&g_calls_changed, &g_calls_mutex, deadline)
                 : pthread_cond_wait(&g_calls_changed, &g_calls_mutex);
    --g_quiescing;
    return g_calls <= own;
}

// Whether the calls' bookkeeping can be skipped: inside a call on this
// thread, or in a child forked inside one, whose calls all fail before
// they use anything a fork may have copied half-way.
bool inside_call() {
    return g_forked_inside_call ||
           (g_in_call_ready && pthread_getspecific(g_in_call) != nullptr);
}

// fork waits for the calls in progress and keeps new ones off until it has
// copied the process, so the child gets no mutex held, no request pool and
// no lock file descriptor: it can call at once, and never holds the lock.
// A fork from a signal handler inside a call on the forking thread waits
// for nothing, so that the fork returns and the interrupted call goes on.
void fork_prepare() {
    if (inside_call())
        return;
    pthread_mutex_lock(&g_calls_mutex);
    calls_drained(nullptr);
}

void fork_parent() {
    if (inside_call()) {
        digest_lock_shared_with_child();
        return;
    }
    pthread_cond_broadcast(&g_calls_changed);
    pthread_mutex_unlock(&g_calls_mutex);
}

// The child has only the forking thread: nobody waits on the condition, and
// an exit the parent was waiting in is not the child's. A child forked
// inside a call has whatever the parent's threads held at that moment,
// and copies of the lock files' descriptors: its calls fail, the
// interrupted one included, it never gives back its parent's lock, and
// its exit leaves the context alone. The calls' mutex, which the
// interrupted call may hold or wait for, is made free for it.
void fork_child() {
    if (inside_call()) {
        g_forked_inside_call = true;
        pthread_mutex_init(&g_calls_mutex, nullptr);
        return;
    }
    digest_lock_forget_in_child();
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
// initialisation count drops to zero, and a host that uses APR itself may
// terminate it after this library's destructor or never.
void context_destroy() {
    if (g_pool != nullptr)
        apr_pool_destroy(g_pool);  // the mutexes and the allocator with it
    g_pool = nullptr;
    g_pool_mutex = nullptr;
    g_root_allocator = nullptr;
    if (g_apr_ready)
        apr_terminate();
    g_apr_ready = false;
}

}  // namespace

__attribute__((constructor)) void library_load() {
    calls_changed_init();
    g_in_call_ready = pthread_key_create(&g_in_call, nullptr) == 0;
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
//
// exit() from a signal handler (SIGTERM's, say) that interrupted a call on
// this very thread: that call never ends, so only the other threads' calls
// are waited for, and none when this one holds the lock they wait for.
// The context is then left in place: the interrupted call may hold its
// pool's allocator or be half-way through anything it uses.
__attribute__((destructor)) void library_unload() {
    if (g_forked_inside_call)
        return;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += UNLOAD_WAIT_S;
    if (g_in_call_ready && pthread_getspecific(g_in_call) == &CALL_BOOKKEEPING)
        return;  // interrupted this thread's own bookkeeping, which may hold the mutex
    pthread_mutex_lock(&g_calls_mutex);
    if (inside_call()) {
        unsigned own = pthread_getspecific(g_in_call) == &CALL_COUNTED ? 1 : 0;
        if (!digest_lock_held_here())
            calls_drained(&deadline, own);
    } else if (calls_drained(&deadline)) {
        context_destroy();
    }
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

// The marker goes on before the calls' mutex is taken and off after it is
// given back, so a fork from a handler that interrupted either finds it.
int call_begin() {
    int cancel_state = cancel_hold();
    if (g_in_call_ready)
        (void)pthread_setspecific(g_in_call, &CALL_BOOKKEEPING);
    if (g_forked_inside_call)
        return cancel_state;
    pthread_mutex_lock(&g_calls_mutex);
    while (g_quiescing > 0)
        pthread_cond_wait(&g_calls_changed, &g_calls_mutex);
    ++g_calls;
    pthread_mutex_unlock(&g_calls_mutex);
    if (g_in_call_ready)
        (void)pthread_setspecific(g_in_call, &CALL_COUNTED);
    return cancel_state;
}

void call_end(int state) {
    if (!g_forked_inside_call) {
        if (g_in_call_ready)
            (void)pthread_setspecific(g_in_call, &CALL_BOOKKEEPING);
        pthread_mutex_lock(&g_calls_mutex);
        --g_calls;
        if (g_quiescing > 0)
            pthread_cond_broadcast(&g_calls_changed);
        pthread_mutex_unlock(&g_calls_mutex);
    }
    if (g_in_call_ready)
        (void)pthread_setspecific(g_in_call, nullptr);
    cancel_resume(state);
}
