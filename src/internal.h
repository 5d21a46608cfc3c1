// Declarations shared between the library's source files. Nothing here is
// exported: the library is built with hidden visibility and a version script.
#ifndef AUTHFILE_INTERNAL_H
#define AUTHFILE_INTERNAL_H

#include <authfile.h>

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <cstddef>
#include <string_view>

// The first n bytes of s, or all of it. Unlike substr it never throws, so
// the library needs no C++ runtime.
constexpr std::string_view sv_head(std::string_view s, std::size_t n) {
    return {s.data(), n < s.size() ? n : s.size()};
}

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

inline apr_status_t file_sync_retrying(apr_file_t *file) {
    apr_status_t rv;
    do
        rv = apr_file_sync(file);
    while (APR_STATUS_IS_EINTR(rv));
    return rv;
}

// ---- context: process-wide state and the operation lock -------------------

constexpr const char *DIGEST_LOCK_FILE = "/var/lock/digest_auth_passwd.lock";

extern apr_pool_t *g_pool;
extern apr_thread_mutex_t *g_pool_mutex;
extern apr_pool_t *g_request_pool;
extern apr_file_t *g_lock_file;

void library_load();
void library_unload();
apr_status_t digest_lock_acquire();
void digest_lock_release();

// No exported function can be cancelled half-way: each runs between
// cancel_hold and cancel_resume, which takes cancel_hold's result, and a
// pending request is acted on after the call returns. The ones that use the
// context run between call_begin and call_end instead, which also make fork
// and unload wait for the call to end; a call_begin inside another on the
// same thread is part of the outer call.
int cancel_hold();
void cancel_resume(int state);
int call_begin();
void call_end(int state);

// ---- realm -----------------------------------------------------------------

// Realms are at most this long where the update routine uses them.
constexpr std::size_t REALM_MAX = 255;

// ---- entry: one line of the user file ------------------------------------

// Longest key (user name, or its base64 form) the library writes. Peers
// read fields into 256-byte buffers and give up on longer ones.
constexpr std::size_t KEY_MAX = 255;

// Whether user may become a key of the given realm: no line breaks or field
// separator in plain names, and a key no longer than KEY_MAX either way.
bool digest_user_valid(const char *user, int ws);

// The user key: the name itself, or its base64 form for the WS realm.
const char *digest_user_key(apr_pool_t *pool, const char *user, int ws);

// The complete entry line, newline included, allocated from pool.
std::string_view digest_entry_format(apr_pool_t *pool, const char *user, const char *key,
                                     const char *password, const char *realm);

apr_status_t digest_entry_write(std::string_view entry, apr_file_t *file);

// Whether a line's key field is key and its realm field is realm. prefix
// holds the line's first bytes, up to and without its newline; file_ends
// says that the file ends right after prefix. A prefix of at most
// key.size() + realm.size() + 2 bytes always suffices to decide.
bool digest_entry_matches(std::string_view prefix, bool file_ends, std::string_view key,
                          std::string_view realm);

// ---- update: the one routine that rewrites the user file ------------------

constexpr const char *DIGEST_USER_FILE = "/etc/apache2/digest_auth_passwd";
constexpr const char *DIGEST_TMP_FILE = "/etc/apache2/.tmp_digest_auth_passwd";
constexpr const char *DIGEST_DIR = "/etc/apache2/";

enum update_mode { UPDATE_INIT = 0, UPDATE_SET = 1, UPDATE_DELETE = 3 };

int digest_file_update(update_mode mode, const char *user, const char *password, int ws);

// ---- config: the device's settings ----------------------------------------

constexpr const char *AUTHFILE_CONF = "/etc/authfile.conf";

// The configured initial root password, from pool; NULL (logged) when it is
// missing, empty, or the file is not safe to trust.
const char *config_initial_root_password(apr_pool_t *pool);

#endif
