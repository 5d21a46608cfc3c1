// The one routine that changes the user file. It never edits the file in
// place: the complete new content goes to a temporary file in the same
// directory, which gets its final owner and mode, is flushed to storage and
// renamed over the user file; then the directory is flushed too. Whatever
// fails before the rename leaves the user file exactly as it was.
#include "internal.h"

#include <apr_portable.h>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr mode_t USER_FILE_MODE = 0640;
constexpr uid_t USER_FILE_OWNER = 0;
constexpr const char *USER_FILE_GROUP = "shadow";

// ---- copying the old content ----------------------------------------------

// The old file is read a block at a time. Only the start of each line is
// looked at; everything but the one line handled is written through in
// runs, byte for byte, however long its lines and whatever bytes they hold.
constexpr apr_size_t COPY_BLOCK = 64 * 1024;

enum scan_state {
    AT_LINE_START,    // pos is the first byte of a line
    IN_LINE,          // pos is inside a line that is written through
    IN_MATCHED_LINE,  // pos is inside the line that is replaced or dropped
    HANDLED,          // the entry is handled: the rest is written through
};

struct copy_state {
    apr_file_t *in;
    apr_file_t *out;
    char *buf;                      // COPY_BLOCK bytes of the old file
    apr_size_t len = 0;             // bytes in buf
    apr_size_t pos = 0;             // next byte to look at
    apr_size_t run = 0;             // first byte not yet written
    bool eof = false;               // the old file has no more bytes
    bool ends_with_newline = true;  // what was read so far ends a line
    scan_state state = AT_LINE_START;
};

apr_status_t write_run(copy_state *c) {
    apr_size_t n = c->pos - c->run;
    c->run = c->pos;
    return n == 0 ? APR_SUCCESS : apr_file_write_full(c->out, c->buf + c->pos - n, n, nullptr);
}

// Writes what is due, keeps the unread start of a line at the front of buf
// and reads on after it.
apr_status_t refill(copy_state *c) {
    apr_status_t rv = write_run(c);
    if (rv != APR_SUCCESS)
        return rv;
    c->len -= c->pos;
    std::memmove(c->buf, c->buf + c->pos, c->len);
    c->pos = c->run = 0;
    apr_size_t n = COPY_BLOCK - c->len;
    rv = apr_file_read(c->in, c->buf + c->len, &n);
    if (APR_STATUS_IS_EOF(rv)) {
        c->eof = true;
        return APR_SUCCESS;
    }
    if (rv != APR_SUCCESS)
        return rv;
    c->len += n;
    c->ends_with_newline = c->buf[c->len - 1] == '\n';
    return APR_SUCCESS;
}

// Moves pos past the rest of the current line, or to the end of buf.
void skip_line_rest(copy_state *c, scan_state after_newline) {
    const char *nl = static_cast<const char *>(std::memchr(c->buf + c->pos, '\n', c->len - c->pos));
    c->pos = nl != nullptr ? static_cast<apr_size_t>(nl - c->buf) + 1 : c->len;
    if (nl != nullptr)
        c->state = after_newline;
}

// Looks at the lines in buf, writing the entry in place of the first that
// matches. Returns early when a line's start reaches past buf.
apr_status_t scan(copy_state *c, update_mode mode, std::string_view key, std::string_view realm,
                  std::string_view entry) {
    const apr_size_t decisive = key.size() + realm.size() + 2;
    while (c->pos < c->len) {
        switch (c->state) {
        case HANDLED:
            c->pos = c->len;
            break;
        case IN_LINE:
            skip_line_rest(c, AT_LINE_START);
            break;
        case IN_MATCHED_LINE:
            skip_line_rest(c, HANDLED);
            c->run = c->pos;  // dropped, not written
            break;
        case AT_LINE_START: {
            const char *start = c->buf + c->pos;
            apr_size_t avail = c->len - c->pos;
            apr_size_t look = avail < decisive ? avail : decisive;
            const char *nl = static_cast<const char *>(std::memchr(start, '\n', look));
            if (nl == nullptr && avail < decisive && !c->eof)
                return APR_SUCCESS;
            std::string_view prefix(start, nl != nullptr ? static_cast<apr_size_t>(nl - start) : look);
            bool file_ends = nl == nullptr && c->eof && avail <= decisive;
            if (!digest_entry_matches(prefix, file_ends, key, realm)) {
                c->state = IN_LINE;
                break;
            }
            apr_status_t rv = write_run(c);
            if (rv == APR_SUCCESS && mode == UPDATE_SET)
                rv = digest_entry_write(entry, c->out);
            if (rv != APR_SUCCESS)
                return rv;
            c->state = IN_MATCHED_LINE;
            break;
        }
        }
    }
    return APR_SUCCESS;
}

// Copies the user file to out, replacing (UPDATE_SET) or dropping
// (UPDATE_DELETE) the first line whose key and realm fields match; a set
// without a match appends the entry, on a line of its own.
apr_status_t copy_entries(apr_file_t *in, apr_file_t *out, update_mode mode, std::string_view key,
                          std::string_view realm, std::string_view entry) {
    copy_state c;
    c.in = in;
    c.out = out;
    c.buf = static_cast<char *>(apr_palloc(g_request_pool, COPY_BLOCK));
    for (;;) {
        apr_status_t rv = scan(&c, mode, key, realm, entry);
        if (rv != APR_SUCCESS)
            return rv;
        if (c.eof && c.pos == c.len)
            break;
        if ((rv = refill(&c)) != APR_SUCCESS)
            return rv;
    }
    apr_status_t rv = write_run(&c);
    if (rv != APR_SUCCESS || mode != UPDATE_SET || c.state == IN_MATCHED_LINE || c.state == HANDLED)
        return rv;
    if (!c.ends_with_newline && (rv = apr_file_putc('\n', out)) != APR_SUCCESS)
        return rv;
    return digest_entry_write(entry, out);
}

// ---- the temporary file ----------------------------------------------------

apr_status_t remove_stray_tmp_file() {
    apr_status_t rv = apr_file_remove(DIGEST_TMP_FILE, g_request_pool);
    if (rv == APR_SUCCESS) {
        syslog(LOG_WARNING, "Deleted stray temporary file");
        return APR_SUCCESS;
    }
    if (APR_STATUS_IS_ENOENT(rv))
        return APR_SUCCESS;
    syslog(LOG_ERR, "Failed to clean up old temporary digest file %d", rv);
    return rv;
}

apr_status_t shadow_group_id(gid_t *gid) {
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::size_t buf_size = size > 0 ? static_cast<std::size_t>(size) : 1024;
    for (;;) {
        char *buf = static_cast<char *>(apr_palloc(g_request_pool, buf_size));
        struct group grp;
        struct group *found = nullptr;
        int err = getgrnam_r(USER_FILE_GROUP, &grp, buf, buf_size, &found);
        if (err == ERANGE && buf_size < NSS_BUF_MAX) {
            buf_size *= 2;
            continue;
        }
        if (found == nullptr)
            return err != 0 ? err : ENOENT;
        *gid = grp.gr_gid;
        return APR_SUCCESS;
    }
}

// Through the descriptor, never umask(): the umask is the whole process's,
// and the host may be multi-threaded.
apr_status_t set_rights(apr_file_t *file) {
    gid_t gid;
    apr_status_t rv = shadow_group_id(&gid);
    if (rv != APR_SUCCESS)
        return rv;
    apr_os_file_t fd;
    if ((rv = apr_os_file_get(&fd, file)) != APR_SUCCESS)
        return rv;
    if (fchmod(fd, USER_FILE_MODE) != 0 || fchown(fd, USER_FILE_OWNER, gid) != 0)
        return errno;
    return APR_SUCCESS;
}

// After a failed close the descriptor is gone whatever close returned, so
// only the name is removed then.
void discard_tmp_file(apr_file_t *file) {
    if (file != nullptr)
        (void)apr_file_close(file);
    (void)apr_file_remove(DIGEST_TMP_FILE, g_request_pool);
}

void close_if_open(apr_file_t *file) {
    if (file != nullptr)
        (void)apr_file_close(file);
}

// A rename is durable only once the directory is on storage too. The new
// content is in place already, so a failure here is only a warning.
void sync_directory() {
    apr_file_t *dir = nullptr;
    if (file_open_retrying(&dir, DIGEST_DIR, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT,
                           g_request_pool) != APR_SUCCESS) {
        syslog(LOG_WARNING, "Failed to open %s for syncing.", DIGEST_DIR);
        return;
    }
    if (file_sync_retrying(dir) != APR_SUCCESS)
        syslog(LOG_WARNING, "Failed sync %s", DIGEST_DIR);
    (void)apr_file_close(dir);
}

bool arguments_valid(update_mode mode, const char *user, const char *password, int ws) {
    if (g_request_pool == nullptr) {
        syslog(LOG_ERR, "No pool created");
        return false;
    }
    if (user == nullptr) {
        syslog(LOG_ERR, "User is null");
        return false;
    }
    if (mode != UPDATE_DELETE && password == nullptr) {
        syslog(LOG_ERR, "For this action you must supply a password");
        return false;
    }
    if (!digest_user_valid(user, ws)) {
        syslog(LOG_ERR, "Invalid user name");
        return false;
    }
    return true;
}

}  // namespace

int digest_file_update(update_mode mode, const char *user, const char *password, int ws) {
    if (!arguments_valid(mode, user, password, ws))
        return 1;
    apr_pool_t *pool = g_request_pool;
    const char *key = digest_user_key(pool, user, ws);
    char realm[REALM_MAX + 1];
    (void)digest_realm_get(realm, sizeof realm, ws);  // always yields a realm at this size
    std::string_view entry;
    if (mode != UPDATE_DELETE)
        entry = digest_entry_format(pool, user, key, password, realm);

    // Open the old content, clear a stray left by an interrupted update,
    // create the new file: it must not exist, so nothing else is reused.
    apr_file_t *in = nullptr;
    apr_status_t rv;
    if (mode != UPDATE_INIT) {
        rv = file_open_retrying(&in, DIGEST_USER_FILE, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool);
        if (rv != APR_SUCCESS) {
            syslog(LOG_ERR, "Failed to open digest user file %d", rv);
            return rv;
        }
    }
    if ((rv = remove_stray_tmp_file()) != APR_SUCCESS) {
        close_if_open(in);
        return rv;
    }
    apr_file_t *out = nullptr;
    rv = file_open_retrying(&out, DIGEST_TMP_FILE,
                            APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL,
                            APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD, pool);
    if (rv != APR_SUCCESS) {
        close_if_open(in);
        syslog(LOG_ERR, "Failed to open temporary digest user file %d", rv);
        return rv;
    }

    // Write the new content. A read error is never taken for the end of the
    // file: that would replace the user file by a truncated copy.
    rv = mode == UPDATE_INIT ? digest_entry_write(entry, out)
                             : copy_entries(in, out, mode, key, realm, entry);
    close_if_open(in);
    if (rv != APR_SUCCESS) {
        syslog(LOG_ERR, "Unable to copy temp file");
        discard_tmp_file(out);
        return 1;
    }

    if (set_rights(out) != APR_SUCCESS) {
        syslog(LOG_ERR, "Unable set rights to file");
        discard_tmp_file(out);
        return 1;
    }

    // Checked before the rename: a full disk or an I/O error may show only here.
    if (file_sync_retrying(out) != APR_SUCCESS) {
        syslog(LOG_ERR, "Unable to copy temp file");
        discard_tmp_file(out);
        return 1;
    }
    if (apr_file_close(out) != APR_SUCCESS ||
        apr_file_rename(DIGEST_TMP_FILE, DIGEST_USER_FILE, pool) != APR_SUCCESS) {
        syslog(LOG_ERR, "Unable to copy temp file");
        discard_tmp_file(nullptr);
        return 1;
    }

    sync_directory();
    return 0;
}
