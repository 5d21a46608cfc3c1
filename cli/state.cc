// SPDX-License-Identifier: Apache-2.0
// The user file read for the tool with the library's own reader, line
// classification and plan, so that what the tool reports and predicts is
// what a change of the library does and what the web server reads.
#include "state.h"

#include "plan.h"
#include "reader.h"

#include <apr_base64.h>
#include <apr_hash.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <apr_tables.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr mode_t USER_FILE_MODE = 0640;

// The reader over a file from its start.
struct scan {
    line_reader r;
    int fd;
};

apr_status_t scan_begin(apr_pool_t *pool, const user_file *f, scan *s) {
    s->fd = f->fd;
    if (lseek(f->fd, 0, SEEK_SET) < 0)
        return errno;
    apr_os_file_t fd = f->fd;
    apr_file_t *file = nullptr;
    apr_status_t rv = apr_os_file_put(&file, &fd, APR_FOPEN_READ, pool);
    if (rv != APR_SUCCESS)
        return rv;
    s->r = line_reader{};
    s->r.in = file;
    s->r.pool = pool;
    s->r.buf = static_cast<char *>(apr_palloc(pool, READ_BLOCK));
    return s->r.buf != nullptr ? APR_SUCCESS : APR_ENOMEM;
}

// The next line: false at the end (*rv 0) or when reading fails.
bool scan_next(scan *s, server_line *line, apr_status_t *rv) {
    for (;;) {
        switch (reader_next(&s->r, line)) {
        case READ_LINE:
            return true;
        case READ_END:
            *rv = APR_SUCCESS;
            return false;
        case READ_NOMEM:
            *rv = APR_ENOMEM;
            return false;
        case READ_MORE:
            if ((*rv = reader_refill(&s->r)) != APR_SUCCESS)
                return false;
            break;
        }
    }
}

// The entries' hashes passed through the buffers.
void scan_end(scan *s) {
    reader_wipe(&s->r);
    secure_wipe(s->r.buf, s->r.used);
}

// The line's bytes as they stand in the file, newline included: in the
// block, or read again from where it began when that was in an earlier one.
apr_status_t raw_bytes(apr_pool_t *pool, const scan *s, const server_line &line,
                       std::string_view *bytes) {
    if (!line.began_before) {
        *bytes = {s->r.buf + line.begin, line.end - line.begin};
        return APR_SUCCESS;
    }
    const apr_size_t n = static_cast<apr_size_t>(s->r.base - line.start) + line.end;
    char *copy = static_cast<char *>(apr_palloc(pool, n));
    if (copy == nullptr)
        return APR_ENOMEM;
    for (apr_size_t got = 0; got < n;) {
        ssize_t k = pread(s->fd, copy + got, n - got, line.start + static_cast<apr_off_t>(got));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return k < 0 ? errno : APR_EOF;
        got += static_cast<apr_size_t>(k);
    }
    *bytes = {copy, n};
    return APR_SUCCESS;
}

// The entry lines of one key, each its mark and its bytes, one after the
// other; count: the pieces added (none when the key has no line).
struct key_lines {
    char *data;
    std::size_t len, size, count;
};

// Appends bytes to the key's lines (a line's mark, then its bytes).
bool add_line(apr_pool_t *pool, key_lines *k, std::string_view bytes) {
    if (k->len + bytes.size() > k->size) {
        std::size_t size = (k->len + bytes.size()) * 2;
        char *grown = static_cast<char *>(apr_palloc(pool, size));
        if (grown == nullptr)
            return false;
        if (k->len > 0)
            std::memcpy(grown, k->data, k->len);
        secure_wipe(k->data, k->len);
        k->data = grown;
        k->size = size;
    }
    std::memcpy(k->data + k->len, bytes.data(), bytes.size());
    k->len += bytes.size();
    ++k->count;
    return true;
}

// Every entry line of f in realm whose key is one of keys (key ->
// key_lines), as a change finds them: lines after one the web server cannot
// read included, each marked as such, since the server never sees it (a
// change that moves the entry before that line lets the user in).
apr_status_t collect(apr_pool_t *pool, const user_file *f, const char *realm, apr_hash_t *keys) {
    if (f->fd < 0)
        return APR_SUCCESS;
    scan s;
    apr_status_t rv = scan_begin(pool, f, &s);
    server_line line;
    bool unread = false;  // the server stopped reading before this line
    while (rv == APR_SUCCESS && scan_next(&s, &line, &rv)) {
        std::string_view key;
        unread = unread || line.how == LINE_TOO_LONG;
        if (line.how == LINE_TOO_LONG ||
            digest_line_classify(line.text, realm, &key) != LINE_ENTRY)
            continue;
        auto *k = static_cast<key_lines *>(
            apr_hash_get(keys, key.data(), static_cast<apr_ssize_t>(key.size())));
        std::string_view bytes;
        if (k != nullptr && (rv = raw_bytes(pool, &s, line, &bytes)) == APR_SUCCESS) {
            if (!add_line(pool, k, unread ? "U" : "R") || !add_line(pool, k, bytes))
                rv = APR_ENOMEM;
            if (line.began_before)  // a copy of its own
                secure_wipe(const_cast<char *>(bytes.data()), bytes.size());
        }
    }
    if (s.r.buf != nullptr)
        scan_end(&s);
    return rv;
}

bool same_lines(const key_lines *a, const key_lines *b) {
    return a->count == b->count && a->len == b->len &&
           (a->len == 0 || std::memcmp(a->data, b->data, a->len) == 0);
}

// A descriptor's type, rights, identity and size: 0 or an errno value. By
// statx, which never fails with EOVERFLOW as fstat does on a file dated
// past 2038 in a build with a 32-bit time_t.
int examine(int fd, struct statx *st) {
    return statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, st) == 0 ? 0 : errno;
}

// Whether the two descriptors hold the same bytes.
bool same_content(int a, int b) {
    struct statx sa, sb;
    if (examine(a, &sa) != 0 || examine(b, &sb) != 0 || sa.stx_size != sb.stx_size)
        return false;
    char ba[8192], bb[8192];
    const off_t size = static_cast<off_t>(sa.stx_size);
    for (off_t at = 0; at < size;) {
        ssize_t na = pread(a, ba, sizeof ba, at);
        ssize_t nb = pread(b, bb, sizeof bb, at);
        if (na <= 0 || na != nb || std::memcmp(ba, bb, static_cast<std::size_t>(na)) != 0)
            return false;
        at += na;
    }
    return true;
}

// isspace() in the C locale, which the web server trims from a line's end.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The hash field of an entry line whose key field is key (a view into
// text): what the web server compares, the rest of the line after the
// realm field, each field followed by its run of ':' as ap_getword takes
// them, trailing white space trimmed.
std::string_view hash_field(std::string_view text, std::string_view key) {
    std::size_t i = static_cast<std::size_t>(key.data() - text.data()) + key.size();
    while (i < text.size() && text[i] == ':')
        ++i;
    while (i < text.size() && text[i] != ':')
        ++i;
    while (i < text.size() && text[i] == ':')
        ++i;
    std::size_t end = text.size();
    while (end > i && is_space(text[end - 1]))
        --end;
    return {text.data() + i, end - i};
}

// The user name a WS key is the base64 form of, or nullptr when it is no
// name's (not its canonical form, or holding a NUL, which no name can).
const char *ws_name(apr_pool_t *pool, std::string_view key) {
    const char *encoded = apr_pstrmemdup(pool, key.data(), key.size());
    char *name = static_cast<char *>(apr_palloc(pool, apr_base64_decode_len(encoded) + 1));
    int n = apr_base64_decode(name, encoded);
    if (n <= 0)
        return nullptr;
    name[n] = '\0';
    if (std::strlen(name) != static_cast<std::size_t>(n))
        return nullptr;
    const char *again = digest_user_key(pool, name, 1);
    return again != nullptr && key == again ? name : nullptr;
}

// The prediction being made: where the plan's new content goes.
user_file *g_predicted;
apr_pool_t *g_predicted_pool;

}  // namespace

// The plan creates its output at the first byte that differs from the old
// content, through this function: the rewrite's (update.cc) is not linked
// into the tool, and this one, which replaces plan.cc's weak stand-in,
// makes an anonymous file, never the library's temporary file. So a
// prediction makes no output exactly where the library would write
// nothing.
apr_status_t rewrite_create_output(plan_output *output) {
    if (g_predicted == nullptr)
        return APR_EGENERAL;
    g_predicted->fd = memfd_create("authfile-predicted", MFD_CLOEXEC);
    if (g_predicted->fd < 0) {
        output->result = errno;
        return errno;
    }
    apr_os_file_t fd = g_predicted->fd;
    return apr_os_file_put(&output->file, &fd, APR_FOPEN_WRITE, g_predicted_pool);
}

extern "C" {

int user_name_valid(const char *user, int ws) { return digest_user_valid(user, ws) ? 1 : 0; }

int user_file_open(user_file *f) {
    f->fd = open(DIGEST_USER_FILE, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (f->fd < 0)
        return errno;
    int err = examine(f->fd, &f->st);
    if (err != 0 || !S_ISREG(f->st.stx_mode)) {
        err = err != 0 ? err : S_ISDIR(f->st.stx_mode) ? EISDIR : EINVAL;
        user_file_close(f);
        return err;
    }
    return 0;
}

void user_file_close(user_file *f) {
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
}

int user_file_predict(apr_pool_t *pool, const user_file *old, change mode,
                      const change_item *items, size_t count, int ws, const char *realm,
                      unsigned shadow_gid, user_file *out) {
    auto *list = static_cast<update_item *>(apr_palloc(pool, (count + 1) * sizeof(update_item)));
    for (size_t i = 0; i < count; ++i)
        list[i] = update_item{items[i].user, items[i].password};
    plan *p = make_plan(pool, static_cast<update_mode>(mode), list, count, ws, realm);
    if (p == nullptr)
        return APR_ENOMEM;
    // As the rewrite decides: init reads no old content, and wrong rights
    // are a change of their own.
    const bool rights_kept = old->fd >= 0 && old->st.stx_uid == 0 && old->st.stx_gid == shadow_gid &&
                             (old->st.stx_mode & 07777) == USER_FILE_MODE;
    apr_file_t *from = nullptr;
    apr_os_file_t old_fd = old->fd;
    apr_status_t rv = APR_SUCCESS;
    if (mode != CHANGE_INIT && old->fd >= 0) {
        if (lseek(old->fd, 0, SEEK_SET) < 0)
            rv = errno;
        else
            rv = apr_os_file_put(&from, &old_fd, APR_FOPEN_READ, pool);
    }
    plan_output output{nullptr, from == nullptr || !rights_kept, 0, 0, NO_GROUP, -1};
    g_predicted = out;
    g_predicted_pool = pool;
    out->fd = -1;
    if (rv == APR_SUCCESS)
        rv = plan_write_content(p, from, &output);
    plan_wipe(p);
    g_predicted = nullptr;
    if (rv != APR_SUCCESS)
        return rv;
    if (output.file == nullptr) {
        // The library writes nothing: the file stays the very same.
        out->st = old->st;
        out->fd = dup(old->fd);
        return out->fd >= 0 ? 0 : errno;
    }
    if (int err = examine(out->fd, &out->st); err != 0)
        return err;
    out->st.stx_uid = 0;
    out->st.stx_gid = shadow_gid;
    out->st.stx_mode = S_IFREG | USER_FILE_MODE;
    return 0;
}

int user_file_same(const user_file *a, const user_file *b) {
    if (a->fd < 0 || b->fd < 0)
        return a->fd < 0 && b->fd < 0;
    return a->st.stx_dev_major == b->st.stx_dev_major && a->st.stx_dev_minor == b->st.stx_dev_minor &&
           a->st.stx_ino == b->st.stx_ino &&
           same_content(a->fd, b->fd);
}

int user_file_outcomes(apr_pool_t *pool, const user_file *before, const user_file *after,
                       change mode, const change_item *items, size_t count, int ws,
                       const char *realm, outcome *outcomes) {
    apr_hash_t *was = apr_hash_make(pool), *is = apr_hash_make(pool);
    auto *keys = static_cast<const char **>(apr_palloc(pool, (count + 1) * sizeof(char *)));
    for (size_t i = 0; i < count; ++i) {
        keys[i] = digest_user_key(pool, items[i].user, ws);
        if (apr_hash_get(was, keys[i], APR_HASH_KEY_STRING) == nullptr) {
            apr_hash_set(was, keys[i], APR_HASH_KEY_STRING, apr_pcalloc(pool, sizeof(key_lines)));
            apr_hash_set(is, keys[i], APR_HASH_KEY_STRING, apr_pcalloc(pool, sizeof(key_lines)));
        }
    }
    apr_status_t rv = collect(pool, before, realm, was);
    if (rv == APR_SUCCESS)
        rv = collect(pool, after, realm, is);
    for (size_t i = 0; rv == APR_SUCCESS && i < count; ++i) {
        auto *b = static_cast<const key_lines *>(apr_hash_get(was, keys[i], APR_HASH_KEY_STRING));
        auto *a = static_cast<const key_lines *>(apr_hash_get(is, keys[i], APR_HASH_KEY_STRING));
        // Told from the file after, not from what was asked: after a change
        // that failed part of the way, the users it never reached.
        if (mode == CHANGE_DELETE)
            outcomes[i] = b->count == 0   ? OUTCOME_ABSENT
                          : a->count == 0 ? OUTCOME_REMOVED
                                          : OUTCOME_NOT_APPLIED;
        else
            outcomes[i] = b->count == 0       ? (a->count > 0 ? OUTCOME_ADDED : OUTCOME_NOT_APPLIED)
                          : same_lines(b, a) ? OUTCOME_UNCHANGED
                                             : OUTCOME_CHANGED;
    }
    // The lines hold the users' hashes.
    for (apr_hash_t *lines : {was, is})
        for (apr_hash_index_t *i = apr_hash_first(pool, lines); i != nullptr; i = apr_hash_next(i)) {
            auto *k = static_cast<key_lines *>(apr_hash_this_val(i));
            secure_wipe(k->data, k->len);
        }
    return rv;
}

int user_file_count_entries(apr_pool_t *pool, const user_file *f, const char *realm,
                            size_t *count) {
    *count = 0;
    if (f->fd < 0)
        return 0;
    scan s;
    apr_status_t rv = scan_begin(pool, f, &s);
    server_line line;
    while (rv == APR_SUCCESS && scan_next(&s, &line, &rv)) {
        std::string_view key;
        if (line.how != LINE_TOO_LONG && digest_line_classify(line.text, realm, &key) == LINE_ENTRY)
            ++*count;
    }
    if (s.r.buf != nullptr)
        scan_end(&s);
    return rv;
}

int user_file_users(apr_pool_t *pool, const user_file *f, const char *realm, int ws,
                    const char ***names, size_t *count) {
    apr_array_header_t *found = apr_array_make(pool, 16, sizeof(const char *));
    apr_hash_t *seen = apr_hash_make(pool);
    scan s;
    apr_status_t rv = scan_begin(pool, f, &s);
    server_line line;
    while (rv == APR_SUCCESS && scan_next(&s, &line, &rv) && line.how != LINE_TOO_LONG) {
        std::string_view key;
        if (digest_line_classify(line.text, realm, &key) != LINE_ENTRY ||
            apr_hash_get(seen, key.data(), static_cast<apr_ssize_t>(key.size())) != nullptr)
            continue;
        const char *name = ws ? ws_name(pool, key) : apr_pstrmemdup(pool, key.data(), key.size());
        apr_hash_set(seen, apr_pstrmemdup(pool, key.data(), key.size()),
                     static_cast<apr_ssize_t>(key.size()), "");
        if (name != nullptr)
            APR_ARRAY_PUSH(found, const char *) = name;
    }
    if (s.r.buf != nullptr)
        scan_end(&s);
    *names = reinterpret_cast<const char **>(found->elts);
    *count = static_cast<size_t>(found->nelts);
    return rv;
}

int user_file_check(apr_pool_t *pool, const user_file *f, const char *user, const char *password,
                    const char *realm, int ws, int *err) {
    const std::string_view key = digest_user_key(pool, user, ws);
    std::string_view entry = digest_entry_format(pool, user, key.data(), password, realm);
    if (entry.data() == nullptr) {
        *err = ENOMEM;
        return -1;
    }
    // The entry ends in the hash and its newline.
    const std::string_view want(entry.data() + entry.size() - 33, 32);
    int result = 6;
    scan s;
    apr_status_t rv = scan_begin(pool, f, &s);
    server_line line;
    while (rv == APR_SUCCESS && scan_next(&s, &line, &rv) && line.how != LINE_TOO_LONG) {
        std::string_view found;
        if (digest_line_classify(line.text, realm, &found) == LINE_ENTRY && found == key) {
            result = hash_field(line.text, found) == want ? 0 : 5;
            break;
        }
    }
    if (s.r.buf != nullptr)
        scan_end(&s);
    secure_wipe(const_cast<char *>(entry.data()), entry.size());
    *err = rv;
    return rv == APR_SUCCESS ? result : -1;
}

const char *configured_root_password(apr_pool_t *pool) {
    return config_initial_root_password(pool);
}

}  // extern "C"
