// SPDX-License-Identifier: Apache-2.0
// The library's life in its host: APR and the root pool set up at load and
// torn down at exit, the exported calls in progress that fork and exit wait
// for, and, for the length of a call, cancellation and the host's signal
// handlers held off, and the stack it used cleared at its end. The
// operation lock, which serialises the changes of the user file, is
// lock.cc's.
//
// The library is linked never to be unloaded (-z nodelete): dlclose leaves
// it in place, so a call still waiting for the lock never returns into
// code that is gone. Its destructor runs at exit() alone.
#include "internal.h"

#include <apr_general.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <string.h>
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

namespace {

// ---- signals for the length of a call -------------------------------------------
//
// No handler of the host runs inside a call: one that jumps out
// (siglongjmp, a shell's or a REPL's SIGINT handler going back to its
// prompt) would leave the mutex, the lock files or the counted call held
// for ever, one that forks would give its child the half-done update, one
// that calls the library would deadlock. So every signal is held off from
// the start of a call to its very end, the waits for the lock included,
// and delivered as the call returns, with two kinds of exceptions. A
// fault's signals, which blocked would end the process at once instead of
// reaching the host's crash handler. And SIGTERM and SIGINT while their
// action is the default, which ends the process: the kernel then gives
// every lock back, and the file is only ever replaced whole, so a call
// stalled inside the lock (a hung name service for the group lookup, a full
// /dev/log, hung storage, factory data that never comes) still ends when
// the process is asked to.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT};

bool has_default_action(int sig) {
    struct sigaction action;
    return sigaction(sig, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
           action.sa_handler == SIG_DFL;
}

// Whether the calling thread's signals are held by a call now: set by
// call_begin once its mask is in place, given back by call_end with the
// mask, so that what a call does can skip masks of its own. Initial-exec,
// as the stack bounds below; a child of fork inherits it with the mask.
__attribute__((tls_model("initial-exec"))) __thread bool t_signals_held = false;

sigset_t held_signals() {
    sigset_t set;
    sigfillset(&set);
    for (int fault : FAULT_SIGNALS)
        sigdelset(&set, fault);
    for (int ending : ENDING_SIGNALS)
        if (has_default_action(ending))
            sigdelset(&set, ending);
    return set;
}

// ---- the stack a call used ---------------------------------------------------------

// The calling thread's own stack, its guard excluded: [low, high), looked
// up once per thread (high 0 until then). A thread's stack never moves.
// Initial-exec: the 16 bytes come from the static TLS block, which glibc
// keeps room in for libraries loaded later, so that reaching them needs no
// call into the dynamic loader (nor the library a link to it).
__attribute__((tls_model("initial-exec"))) __thread std::uintptr_t t_stack_low = 0;
__attribute__((tls_model("initial-exec"))) __thread std::uintptr_t t_stack_high = 0;

bool thread_stack(std::uintptr_t *low, std::uintptr_t *high) {
    if (t_stack_high == 0) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0)
            return false;
        void *addr = nullptr;
        std::size_t size = 0;
        int rc = pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
        if (rc != 0 || addr == nullptr)
            return false;
        t_stack_low = reinterpret_cast<std::uintptr_t>(addr);
        t_stack_high = t_stack_low + size;
    }
    *low = t_stack_low;
    *high = t_stack_high;
    return true;
}

// Room kept below the cleared area for explicit_bzero's own frame.
constexpr std::size_t WIPE_RESERVE = 512;

}  // namespace

bool call_holds_signal(int sig) {
    if (!t_signals_held)
        return false;
    for (int fault : FAULT_SIGNALS)
        if (sig == fault)
            return false;
    for (int ending : ENDING_SIGNALS)
        if (sig == ending)
            return false;  // held only while the host handles it
    return true;
}

// The area is taken from the stack in one piece below this frame and
// cleared from its low end up: all of it lies within what the thread owns,
// so no store reaches its guard page or whatever is mapped below.
__attribute__((noinline)) void wipe_stack_below() {
    std::uintptr_t low = 0, high = 0;
    char here = 0;
    std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(&here);
    if (!thread_stack(&low, &high) || frame >= high || frame < low + WIPE_RESERVE)
        return;
    std::size_t room = frame - low - WIPE_RESERVE;
    std::size_t size = room < STACK_WIPE_BYTES ? room : STACK_WIPE_BYTES;
    char *area = static_cast<char *>(__builtin_alloca(size));
    explicit_bzero(area, size);
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

// The marker goes on before the calls' mutex is taken and off after it is
// given back, so a fork from a handler that interrupted either finds it.
call_state call_begin() {
    call_state state;
    sigset_t held = held_signals();
    state.signals_held = t_signals_held;
    if (pthread_sigmask(SIG_BLOCK, &held, &state.signals) == 0)
        t_signals_held = true;
    state.cancel = cancel_hold();
    if (g_in_call_ready)
        (void)pthread_setspecific(g_in_call, &CALL_BOOKKEEPING);
    if (g_forked_inside_call)
        return state;
    pthread_mutex_lock(&g_calls_mutex);
    while (g_quiescing > 0)
        pthread_cond_wait(&g_calls_changed, &g_calls_mutex);
    ++g_calls;
    pthread_mutex_unlock(&g_calls_mutex);
    if (g_in_call_ready)
        (void)pthread_setspecific(g_in_call, &CALL_COUNTED);
    return state;
}

// The caller's mask comes back last, once nothing is held and the stack is
// clear: a signal held off during the call is delivered here, and its
// handler may jump.
void call_end(const call_state &state) {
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
    cancel_resume(state.cancel);
    wipe_stack_below();
    t_signals_held = state.signals_held;  // a call from a fault's handler gives back its caller's
    (void)pthread_sigmask(SIG_SETMASK, &state.signals, nullptr);
}
