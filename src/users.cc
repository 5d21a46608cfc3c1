// The exported operations that change the user file. Each is a frame: take
// the operation lock, run the update (once per item for lists), give the
// lock back, return the result.
#include "internal.h"

#include <apr_base64.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstring>
#include <shadow.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char *ROOT_ACCOUNT = "root";

int run_update(update_mode mode, const char *user, const char *password, int ws) {
    if (digest_lock_acquire() != APR_SUCCESS)
        return 1;
    int rc = digest_file_update(mode, user, password, ws);
    digest_lock_release();
    return rc;
}

enum root_state { ROOT_UNREADABLE, ROOT_LOCKED, ROOT_USABLE };

// getspnam_r, not getspnam: the lookup runs before the lock, so threads
// must not share a static result.
root_state root_shadow_state() {
    apr_pool_t *pool = nullptr;
    if (g_pool == nullptr || apr_pool_create_ex(&pool, g_pool, nullptr, nullptr) != APR_SUCCESS) {
        syslog(LOG_ERR, "Library not initialized");
        return ROOT_UNREADABLE;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t buf_size = size > 0 ? static_cast<std::size_t>(size) : 1024;
    struct spwd entry;
    struct spwd *found = nullptr;
    int err;
    for (;;) {
        char *buf = static_cast<char *>(apr_palloc(pool, buf_size));
        err = getspnam_r(ROOT_ACCOUNT, &entry, buf, buf_size, &found);
        if (err != ERANGE || buf_size >= NSS_BUF_MAX)
            break;
        buf_size *= 2;
    }
    root_state state = ROOT_UNREADABLE;
    if (found == nullptr) {
        errno = err != 0 ? err : ENOENT;
        syslog(LOG_ERR, "Unable to init user %s: %m", ROOT_ACCOUNT);
    } else {
        // "!" locks the account; "*" is a password nothing can match.
        char first = entry.sp_pwdp != nullptr ? entry.sp_pwdp[0] : '\0';
        state = first == '!' || first == '*' ? ROOT_LOCKED : ROOT_USABLE;
    }
    apr_pool_destroy(pool);
    return state;
}

// Standard base64: the alphabet, then at most two "=" at the end.
// apr_base64_decode stops quietly at the first other character, so a list
// broken by a line break or followed by garbage would be applied in part
// and still succeed.
bool base64_well_formed(const char *text) {
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t n = std::strspn(text, ALPHABET);
    std::size_t pad = std::strspn(text + n, "=");
    return text[n + pad] == '\0' && pad <= 2;
}

// The decoded list text, NUL-terminated, in g_request_pool; 0 on success.
int decode_params(char **out, const char *params) {
    if (g_request_pool == nullptr)
        return 1;
    if (!base64_well_formed(params)) {
        syslog(LOG_ERR, "Invalid list encoding");
        return 1;
    }
    *out = static_cast<char *>(apr_palloc(g_request_pool, apr_base64_decode_len(params)));
    if (*out == nullptr) {
        syslog(LOG_ERR, "decoded params: alloc failed");
        return 1;
    }
    return apr_base64_decode(*out, params) == 0 ? 1 : 0;
}

// Items are separated by runs of spaces; a set item is user:password, and
// a further ":" field is ignored.
int apply_set_items(char *text, int ws) {
    char *outer = nullptr;
    for (char *item = apr_strtok(text, " ", &outer); item != nullptr;
         item = apr_strtok(nullptr, " ", &outer)) {
        char *inner = nullptr;
        const char *user = apr_strtok(item, ":", &inner);
        // An item of colons alone yields no user and leaves inner unset.
        const char *password = user != nullptr ? apr_strtok(nullptr, ":", &inner) : nullptr;
        if (user == nullptr || password == nullptr)
            return 1;
        if (digest_file_update(UPDATE_SET, user, password, ws) != 0)
            return 1;
    }
    return 0;
}

int apply_delete_items(char *text, int ws) {
    char *outer = nullptr;
    for (char *item = apr_strtok(text, " ", &outer); item != nullptr;
         item = apr_strtok(nullptr, " ", &outer)) {
        if (digest_file_update(UPDATE_DELETE, item, nullptr, ws) != 0)
            return 1;
    }
    return 0;
}

// Every item is a complete rewrite of the file under the lock, so a list
// of a hundred thousand users would hold every other caller off for hours.
// A device has a handful of web users; a list longer than this is refused
// before anything is applied.
constexpr std::size_t LIST_ITEMS_MAX = 1000;

std::size_t count_items(const char *text) {
    std::size_t n = 0;
    for (const char *p = text + std::strspn(text, " "); *p != '\0'; p += std::strspn(p, " ")) {
        ++n;
        p += std::strcspn(p, " ");
    }
    return n;
}

int run_list(update_mode mode, const char *params, int ws) {
    if (params == nullptr)
        return 1;
    if (digest_lock_acquire() != APR_SUCCESS)
        return 1;
    char *text = nullptr;
    int rc = decode_params(&text, params);
    if (rc == 0 && count_items(text) > LIST_ITEMS_MAX) {
        syslog(LOG_ERR, "Too many items in list");
        rc = 1;
    }
    if (rc == 0)
        rc = mode == UPDATE_SET ? apply_set_items(text, ws) : apply_delete_items(text, ws);
    digest_lock_release();
    return rc;
}

}  // namespace

extern "C" {

AUTHFILE_EXPORT int digest_user_set(const char *user, const char *password, int ws) {
    int state = call_begin();
    int rc = run_update(UPDATE_SET, user, password, ws);
    call_end(state);
    return rc;
}

AUTHFILE_EXPORT int digest_user_delete(const char *user, int ws) {
    int state = call_begin();
    int rc = run_update(UPDATE_DELETE, user, nullptr, ws);
    call_end(state);
    return rc;
}

static int reset_to_root(void) {
    root_state state = root_shadow_state();
    if (state != ROOT_USABLE)
        return state == ROOT_LOCKED ? 0 : 1;
    if (digest_lock_acquire() != APR_SUCCESS)
        return 1;
    // Read only now, so a device whose root is locked needs no configuration.
    const char *password = config_initial_root_password(g_request_pool);
    int rc = password == nullptr ? 1 : digest_file_update(UPDATE_INIT, ROOT_ACCOUNT, password, 0);
    digest_lock_release();
    return rc;
}

AUTHFILE_EXPORT int digest_user_init(void) {
    int state = call_begin();
    int rc = reset_to_root();
    call_end(state);
    return rc;
}

AUTHFILE_EXPORT int digest_user_set_list(const char *params, int ws) {
    int state = call_begin();
    int rc = run_list(UPDATE_SET, params, ws);
    call_end(state);
    return rc;
}

AUTHFILE_EXPORT int digest_user_delete_list(const char *params, int ws) {
    int state = call_begin();
    int rc = run_list(UPDATE_DELETE, params, ws);
    call_end(state);
    return rc;
}

}  // extern "C"
