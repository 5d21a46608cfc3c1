// SPDX-License-Identifier: Apache-2.0
// The exported operations that change the user file. Each is a frame: take
// the operation lock, run the update (one for a whole list), give the lock
// back, return the result.
#include "internal.h"

#include <apr_base64.h>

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
    char *buf;
    for (;;) {
        buf = static_cast<char *>(apr_palloc(pool, buf_size));
        err = getspnam_r(ROOT_ACCOUNT, &entry, buf, buf_size, &found);
        if (err != ERANGE || buf_size >= NSS_BUF_MAX)
            break;
        secure_wipe(buf, buf_size);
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
    secure_wipe(buf, buf_size);  // root's password hash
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

// The decoded list: NUL-terminated text in g_request_pool, split in place
// into items. It holds the passwords, so it is wiped, all size bytes of
// it, before the pool goes.
struct list_text {
    char *text = nullptr;
    std::size_t size = 0;
};

void wipe_list(list_text *list) { secure_wipe(list->text, list->size); }

// Base64 text far longer than any list (items are refused past
// LIST_ITEMS_MAX) is refused before it is decoded: APR computes the
// decoded length in an int.
constexpr std::size_t LIST_ENCODED_MAX = 64u << 20;

// 0 and the decoded text in list, or 1 (logged, nothing kept).
int decode_params(list_text *list, const char *params) {
    if (g_request_pool == nullptr)
        return 1;
    if (!base64_well_formed(params) || std::strlen(params) > LIST_ENCODED_MAX) {
        syslog(LOG_ERR, "Invalid list encoding");
        return 1;
    }
    list->size = static_cast<std::size_t>(apr_base64_decode_len(params));
    list->text = static_cast<char *>(apr_palloc(g_request_pool, list->size));
    if (list->text == nullptr) {
        syslog(LOG_ERR, "decoded params: alloc failed");
        return 1;
    }
    int len = apr_base64_decode(list->text, params);
    if (len <= 0) {
        wipe_list(list);
        return 1;
    }
    // A NUL would end the text early and drop the items after it unseen.
    if (std::memchr(list->text, '\0', static_cast<std::size_t>(len)) != nullptr) {
        syslog(LOG_ERR, "Invalid list encoding");
        wipe_list(list);
        return 1;
    }
    return 0;
}

// One rewrite applies the whole list, and its memory grows with the list,
// not with list and file, so the limit is one of memory: at most about a
// kilobyte per item beside the list text (the longest names and their
// entries). A device has a handful of web users; a longer list is refused
// before anything is applied.
constexpr std::size_t LIST_ITEMS_MAX = 10000;

// The next field of text from *pos on: the separators before it are
// skipped, and it ends at the next one or at the end of text; empty when
// none is left. *pos moves past it and the separator that ends it, which
// is never read again (terminated may overwrite it).
std::string_view next_field(std::string_view text, std::size_t *pos, char separator) {
    std::size_t start = *pos;
    while (start < text.size() && text[start] == separator)
        ++start;
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos)
        end = text.size();
    *pos = end < text.size() ? end + 1 : end;
    return {text.data() + start, end - start};
}

std::size_t count_items(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; !next_field(text, &pos, ' ').empty();)
        ++n;
    return n;
}

// The field as a C string: text is the list's own copy, and the byte after
// a field is a separator or the end, so it can be overwritten.
const char *terminated(char *text, std::string_view field) {
    char *start = text + (field.data() - text);
    start[field.size()] = '\0';
    return start;
}

// Splits the text into items: separated by runs of spaces; a set item is
// user:password (colons before the user skipped, a further ":" field
// ignored). Stops at a set item without both, which a single call could
// not make either: *malformed says so, and the items before it are kept.
// Splitting only reads the text and ends each field with a NUL, so a
// list of 1,000 items costs a pass over its bytes, not a search of the
// separator set for every byte.
std::size_t split_items(char *text, std::size_t len, update_mode mode, update_item *items,
                        bool *malformed) {
    const std::string_view all(text, len);
    std::size_t n = 0;
    *malformed = false;
    for (std::size_t pos = 0;;) {
        std::string_view item = next_field(all, &pos, ' ');
        if (item.empty())
            break;
        if (mode == UPDATE_DELETE) {
            items[n++] = update_item{terminated(text, item), nullptr};
            continue;
        }
        std::size_t at = 0;
        std::string_view user = next_field(item, &at, ':');
        std::string_view password = next_field(item, &at, ':');
        if (user.empty() || password.empty()) {
            *malformed = true;
            break;
        }
        items[n++] = update_item{terminated(text, user), terminated(text, password)};
    }
    return n;
}

// The list, applied as one update per item would be, in one rewrite.
int apply_list(update_mode mode, char *text, int ws) {
    const std::size_t len = std::strlen(text);
    std::size_t count = count_items({text, len});
    if (count > LIST_ITEMS_MAX) {
        syslog(LOG_ERR, "Too many items in list");
        return 1;
    }
    auto *items = static_cast<update_item *>(
        apr_palloc(g_request_pool, (count > 0 ? count : 1) * sizeof(update_item)));
    if (items == nullptr) {
        syslog(LOG_ERR, "decoded params: alloc failed");
        return 1;
    }
    bool malformed = false;
    std::size_t n = split_items(text, len, mode, items, &malformed);
    int rc = digest_file_update_list(mode, items, n, ws);
    return rc != 0 || malformed ? 1 : 0;
}

int run_list(update_mode mode, const char *params, int ws) {
    if (params == nullptr)
        return 1;
    if (digest_lock_acquire() != APR_SUCCESS)
        return 1;
    list_text list;
    int rc = decode_params(&list, params);
    if (rc == 0) {
        rc = apply_list(mode, list.text, ws);
        wipe_list(&list);
    }
    digest_lock_release();
    return rc;
}

int reset_to_root() {
    root_state state = root_shadow_state();
    if (state != ROOT_USABLE)
        return state == ROOT_LOCKED ? 0 : 1;
    if (digest_lock_acquire() != APR_SUCCESS)
        return 1;
    // Read only now, so a device whose root is locked needs no configuration.
    const char *password = config_initial_root_password(g_request_pool);
    int rc = password == nullptr ? 1 : digest_file_update(UPDATE_INIT, ROOT_ACCOUNT, password, 0);
    if (password != nullptr)
        secure_wipe(const_cast<char *>(password), std::strlen(password));
    digest_lock_release();
    return rc;
}

}  // namespace

// Each call clears the stack its functions used before it returns
// (call_end, called from the exported function's own frame, so that all of
// theirs lie below): APR's MD5 keeps its input block in locals, and the
// dynamic linker, binding a function of a lazily bound library (APR's) on
// its first call, saves the registers, which may hold a password or old
// entries the call has just copied, anywhere in the call, the giving back
// of the lock included.
extern "C" {

AUTHFILE_EXPORT int digest_user_set(const char *user, const char *password, int ws) {
    call_state state = call_begin();
    int rc = run_update(UPDATE_SET, user, password, ws);
    call_end(state);
    return rc;
}

AUTHFILE_EXPORT int digest_user_delete(const char *user, int ws) {
    call_state state = call_begin();
    int rc = run_update(UPDATE_DELETE, user, nullptr, ws);
    call_end(state);
    return rc;
}

AUTHFILE_EXPORT int digest_user_init(void) {
    call_state state = call_begin();
    int rc = reset_to_root();
    call_end(state);
    return rc;
}

AUTHFILE_EXPORT int digest_user_set_list(const char *params, int ws) {
    call_state state = call_begin();
    int rc = run_list(UPDATE_SET, params, ws);
    call_end(state);
    return rc;
}

AUTHFILE_EXPORT int digest_user_delete_list(const char *params, int ws) {
    call_state state = call_begin();
    int rc = run_list(UPDATE_DELETE, params, ws);
    call_end(state);
    return rc;
}

}  // extern "C"
