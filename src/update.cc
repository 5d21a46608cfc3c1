// The one routine that changes the user file. It never edits the file in
// place: the complete new content goes to a temporary file in the same
// directory, which gets its final owner and mode, is flushed to storage and
// renamed over the user file; then the directory is flushed too. Whatever
// fails before the rename leaves the user file exactly as it was.
#include "internal.h"

#include <apr_portable.h>

#include <cerrno>
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr mode_t USER_FILE_MODE = 0640;
constexpr uid_t USER_FILE_OWNER = 0;
constexpr const char *USER_FILE_GROUP = "shadow";

// ---- copying the old content line by line ----------------------------------

// How far read_line_start got into the current line.
struct line_start {
    std::size_t len = 0;   // bytes stored, newline excluded
    bool newline = false;  // the line's newline was read
    bool eof = false;      // the file ended
};

// Reads one byte into *c. False at the end of the file, which is noted in
// line, not reported, and on a read error, which is left in *rv.
bool next_byte(apr_file_t *in, char *c, line_start *line, apr_status_t *rv) {
    *rv = file_getc_retrying(c, in);
    if (*rv == APR_EOF) {
        line->eof = true;
        *rv = APR_SUCCESS;
        return false;
    }
    return *rv == APR_SUCCESS;
}

// Reads the first bytes of the next line, up to cap of them or its newline.
apr_status_t read_line_start(apr_file_t *in, char *buf, std::size_t cap, line_start *line) {
    *line = line_start{};
    apr_status_t rv = APR_SUCCESS;
    char c;
    while (line->len < cap && next_byte(in, &c, line, &rv)) {
        if (c == '\n') {
            line->newline = true;
            break;
        }
        buf[line->len++] = c;
    }
    return rv;
}

// Passes the rest of a line, through its newline, to out, or drops it when
// out is NULL. Lines have no length limit; NUL bytes are bytes like others.
apr_status_t pass_line_rest(apr_file_t *in, apr_file_t *out, line_start *line) {
    apr_status_t rv = APR_SUCCESS;
    char c;
    while (next_byte(in, &c, line, &rv)) {
        if (out != nullptr && (rv = apr_file_putc(c, out)) != APR_SUCCESS)
            return rv;
        if (c == '\n') {
            line->newline = true;
            break;
        }
    }
    return rv;
}

apr_status_t copy_line(apr_file_t *in, apr_file_t *out, const char *buf, line_start *line) {
    apr_status_t rv = apr_file_write_full(out, buf, line->len, nullptr);
    if (rv != APR_SUCCESS)
        return rv;
    if (line->newline)
        return apr_file_putc('\n', out);
    return line->eof ? APR_SUCCESS : pass_line_rest(in, out, line);
}

// Copies the user file to out, replacing (UPDATE_SET) or dropping
// (UPDATE_DELETE) the first line whose key and realm fields match; a set
// without a match appends the entry, on a line of its own.
apr_status_t copy_entries(apr_file_t *in, apr_file_t *out, update_mode mode, std::string_view key,
                          std::string_view realm, std::string_view entry) {
    const std::size_t cap = key.size() + realm.size() + 2;
    char *buf = static_cast<char *>(apr_palloc(g_request_pool, cap));
    bool done = false;
    bool at_line_start = true;  // what was written so far ends with a newline
    for (;;) {
        line_start line;
        apr_status_t rv = read_line_start(in, buf, cap, &line);
        if (rv != APR_SUCCESS)
            return rv;
        if (line.len == 0 && line.eof)
            break;
        if (!done && digest_entry_matches({buf, line.len}, line.eof, key, realm)) {
            done = true;
            if (!line.newline && !line.eof)
                rv = pass_line_rest(in, nullptr, &line);
            if (rv == APR_SUCCESS && mode == UPDATE_SET) {
                rv = digest_entry_write(entry, out);
                at_line_start = true;
            }
        } else {
            rv = copy_line(in, out, buf, &line);
            at_line_start = line.newline;
        }
        if (rv != APR_SUCCESS)
            return rv;
        if (line.eof)
            break;
    }
    if (mode != UPDATE_SET || done)
        return APR_SUCCESS;
    apr_status_t rv = at_line_start ? APR_SUCCESS : apr_file_putc('\n', out);
    return rv != APR_SUCCESS ? rv : digest_entry_write(entry, out);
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
        rv = file_open_retrying(&in, DIGEST_USER_FILE, APR_FOPEN_READ | APR_FOPEN_BUFFERED,
                                APR_FPROT_OS_DEFAULT, pool);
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
                            APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL | APR_FOPEN_BUFFERED,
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

    // The sync flushes the write buffer first, so a full disk shows here.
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
