// SPDX-License-Identifier: Apache-2.0
// Declarations shared between the library's source files. Nothing here is
// exported: the library is built with hidden visibility and a version script.
#ifndef AUTHFILE_INTERNAL_H
#define AUTHFILE_INTERNAL_H

#include <authfile.h>

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <string_view>
#include <sys/types.h>

// The first n bytes of s, or all of it. Unlike substr it never throws, so
// the library needs no C++ runtime.
constexpr std::string_view sv_head(std::string_view s, std::size_t n) {
    return {s.data(), n < s.size() ? n : s.size()};
}

// Clears memory that held a secret (a password, a hash, the old file's
// entries) before it goes back to a pool's allocator, where the next
// operation or the host would find it. explicit_bzero, unlike memset, is
// never dropped as a store to memory about to die.
inline void secure_wipe(void *p, std::size_t n) {
    if (p != nullptr)
        explicit_bzero(p, n);
}

// Bytes of stack below a caller's frame that wipe_stack_below clears: more
// than the deepest a call goes (about 14 KiB on x86-64, the C library's
// lookups and the dynamic linker's binding of a function on its first call,
// which saves the vector registers, included). A thread with less room than
// that below the frame has it cleared down to the lowest byte it owns.
constexpr std::size_t STACK_WIPE_BYTES = 16384;

// Clears the stack below the calling function's frame, where the functions
// it called left copies of secrets (APR's MD5 keeps its input block in
// locals and never clears them). Its own frame lies where theirs lay. It
// never touches memory below what the calling thread's stack owns (as
// pthread_getattr_np gives it, its guard excluded), and clears nothing on a
// stack the thread was not created with (a coroutine's, from makecontext),
// whose extent it cannot know.
void wipe_stack_below();

// Largest buffer given to a reentrant group or shadow lookup that asks for
// more room (ERANGE); real entries need a few hundred bytes.
constexpr std::size_t NSS_BUF_MAX = 1u << 20;

// ---- file calls a signal may interrupt --------------------------------------

// APR retries an interrupted read or write on unbuffered files only, and
// never an open or a sync. A signal caught by the host process must not
// fail an update, so the library's own calls retry them.
inline apr_status_t file_open_retrying(apr_file_t **file, const char *path, apr_int32_t flags,
                                       apr_fileperms_t perm, apr_pool_t *pool) {
    apr_status_t rv;
    do
        rv = apr_file_open(file, path, flags, perm, pool);
    while (APR_STATUS_IS_EINTR(rv));
    return rv;
}

// open(2) itself, for the files the library must not block on or follow
// a link to (flags say how): -1 with errno set on failure.
inline int open_retrying(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do
        fd = open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

inline apr_status_t file_sync_retrying(apr_file_t *file) {
    apr_status_t rv;
    do
        rv = apr_file_sync(file);
    while (APR_STATUS_IS_EINTR(rv));
    return rv;
}

// ---- context: the library's life in its host --------------------------------

extern apr_pool_t *g_pool;
extern apr_thread_mutex_t *g_pool_mutex;
extern apr_pool_t *g_request_pool;
// Set in a child forked by a signal handler that interrupted a call: every
// operation there fails, logged, and the parent's lock is never given back.
extern bool g_forked_inside_call;

void library_load();
void library_unload();

// No exported function can be cancelled half-way: each runs between
// cancel_hold and cancel_resume, which takes cancel_hold's result, and a
// pending request is acted on after the call returns. The ones that use the
// context run between call_begin and call_end instead, which also make fork
// and exit wait for the call to end (not calls of the library's own: the
// library calls no exported function that uses them), hold the host's
// signal handlers off for the whole call, and clear the stack the call
// used before they give the caller's signal mask back.
int cancel_hold();
void cancel_resume(int state);

// What call_begin changed for the calling thread, which call_end gives back.
struct call_state {
    int cancel;
    sigset_t signals;
    bool signals_held;  // whether a call of this thread's held them already
};
call_state call_begin();
void call_end(const call_state &state);
// Whether the calling thread runs inside a call whose mask holds sig (any
// signal but a fault's, SIGTERM and SIGINT).
bool call_holds_signal(int sig);

// ---- lock: the operation lock ----------------------------------------------

constexpr const char *DIGEST_LOCK_FILE = "/var/lock/digest_auth_passwd.lock";
// The second lock, which only root can create, hold or remove.
constexpr const char *DIGEST_DIR_LOCK_FILE = "/etc/apache2/.lock_digest_auth_passwd";

extern apr_file_t *g_lock_file;

apr_status_t digest_lock_acquire();
void digest_lock_release();
// In the child of a fork outside a call: the lock files' descriptors kept
// between calls are the parent's, closed here so that the child opens its own.
void digest_lock_forget_in_child();
// In the parent of a fork from a signal handler inside a call: the child
// shares the lock files' descriptors, which are closed when given back.
void digest_lock_shared_with_child();
// Whether the calling thread holds the operation lock (async-signal-safe).
bool digest_lock_held_here();
// The process that took the operation lock, asked when it was taken and
// found unchanged once it was granted; for its holder alone.
pid_t digest_lock_holder_pid();

// ---- realm -----------------------------------------------------------------

// Realms are at most this long where the update routine uses them.
constexpr std::size_t REALM_MAX = 255;

// The realm for a change of the user file: digest_realm_get's realm and
// fallbacks, except that factory data which is there but cannot be read
// now (any errno but ENOENT) fails with that status, logged at LOG_ERR: a
// fallback realm would let an update report success for entries the web
// server never asks for.
apr_status_t digest_realm_for_update(char *buf, std::size_t len, int ws);

// ---- entry: one line of the user file ------------------------------------

// Longest key (user name, or its base64 form) the library writes. Peers
// read fields into 256-byte buffers and give up on longer ones.
constexpr std::size_t KEY_MAX = 255;

// Whether user may become a key of the given realm: not empty, no line breaks or field
// separator in plain names, nothing the web server would skip or trim at
// their start, and a key no longer than KEY_MAX either way.
bool digest_user_valid(const char *user, int ws);

// The user key: the name itself, or its base64 form for the WS realm.
const char *digest_user_key(apr_pool_t *pool, const char *user, int ws);

// The complete entry line, newline included (no terminator), allocated
// from pool; no data when the pool has no memory left. It holds the hash,
// which is as good as the password to a digest client: wipe it
// (secure_wipe) before its memory goes back.
std::string_view digest_entry_format(apr_pool_t *pool, const char *user, const char *key,
                                     const char *password, const char *realm);

// How the web server takes a line: an entry of realm, whose key field is
// then stored in *key, or another line. text is the line's text as the
// reader hands it out (without its newline, the lines the server joins
// joined); to the web server it ends at a NUL byte too.
enum line_kind { LINE_ENTRY, LINE_OTHER };
line_kind digest_line_classify(std::string_view text, std::string_view realm,
                               std::string_view *key);

// Whether the web server joins the next line to this one: text is the
// line (or the lines joined so far) without its newline and without NUL
// bytes. digest_line_joined gives it without the "\" (and "\r") that
// joins.
bool digest_line_continues(std::string_view text);
std::string_view digest_line_joined(std::string_view text);

// ---- update: the one routine that rewrites the user file ------------------

constexpr const char *DIGEST_USER_FILE = "/etc/apache2/digest_auth_passwd";
constexpr const char *DIGEST_TMP_FILE = "/etc/apache2/.tmp_digest_auth_passwd";
constexpr const char *DIGEST_DIR = "/etc/apache2/";

enum update_mode { UPDATE_INIT = 0, UPDATE_SET = 1, UPDATE_DELETE = 3 };

// One change: a user and, except for UPDATE_DELETE, the password.
struct update_item {
    const char *user;
    const char *password;
};

// Applies items[0], items[1], ... in order, exactly as one update per item
// would, in one rewrite of the user file: stops at the first item a single
// update refuses (logged as that update logs it) and applies the ones
// before it, then returns 1. 0 when every item was applied (count 0: the
// file is not touched). An I/O failure applies nothing and returns the
// single update's result for it (1 or the APR status). UPDATE_INIT takes
// one item. Precondition: the operation lock is held.
int digest_file_update_list(update_mode mode, const update_item *items, std::size_t count, int ws);

// The list of one.
int digest_file_update(update_mode mode, const char *user, const char *password, int ws);

// ---- group: the user file's group -------------------------------------------

// The id of the group "shadow", looked up again only when /etc/group or
// nsswitch.conf has changed since. 0, or the lookup's error (ENOENT when
// there is no such group). Only under the operation lock.
apr_status_t digest_user_file_group(gid_t *gid);

// ---- config: the device's settings ----------------------------------------

constexpr const char *AUTHFILE_CONF = "/etc/authfile.conf";

// The configured initial root password, from pool; NULL (logged) when it is
// missing, empty, or the file is not safe to trust.
const char *config_initial_root_password(apr_pool_t *pool);

#endif
