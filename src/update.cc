// SPDX-License-Identifier: Apache-2.0
// The one routine that changes the user file, for one item or a whole
// list in one pass. It never edits the file in place: the complete new
// content goes to a temporary file in the same directory, which gets its
// final owner and mode, is flushed to storage and renamed over the user
// file; then the directory is flushed too. Whatever fails before the
// rename leaves the user file exactly as it was.
#include "internal.h"

#include <apr_hash.h>
#include <apr_portable.h>
#include <apr_tables.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr mode_t USER_FILE_MODE = 0640;
constexpr uid_t USER_FILE_OWNER = 0;
constexpr const char *USER_FILE_GROUP = "shadow";

// ---- the plan: what the items do to each key ---------------------------------

// Applied one by one, set and delete leave at most one line per key: a
// set writes its entry in place of the key's first line and drops the
// others, or appends it when there is none; a delete drops every line. A
// list is all sets or all deletes, so the end of each key is known before
// the file is read: deleted, or the last set's entry, in place of the
// first line or, without one, at the end in the order the keys first
// appear in the list.
struct key_plan {
    std::string_view key;    // the hash's key
    const char *user;        // of the last set
    const char *password;    // of the last set
    std::string_view entry;  // the last set's line, once the realm is known
    bool set;                // set, or deleted
    bool written;            // the entry is in the new content
};

struct plan {
    apr_hash_t *keys;             // key -> key_plan
    apr_array_header_t *appends;  // key_plan * of the sets, in list order
    key_plan *only;               // the one key of a single call, compared without hashing
};

plan make_plan(apr_pool_t *pool, update_mode mode, const update_item *items, std::size_t count,
               int ws) {
    plan p{apr_hash_make(pool), apr_array_make(pool, 16, sizeof(key_plan *)), nullptr};
    key_plan *k = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const char *key = digest_user_key(pool, items[i].user, ws);
        k = static_cast<key_plan *>(apr_hash_get(p.keys, key, APR_HASH_KEY_STRING));
        if (k == nullptr) {
            k = static_cast<key_plan *>(apr_pcalloc(pool, sizeof *k));
            k->key = key;
            k->set = mode != UPDATE_DELETE;
            apr_hash_set(p.keys, key, APR_HASH_KEY_STRING, k);
            if (k->set)
                APR_ARRAY_PUSH(p.appends, key_plan *) = k;
        }
        k->user = items[i].user;
        k->password = items[i].password;
    }
    if (apr_hash_count(p.keys) == 1)
        p.only = k;
    return p;
}

void format_entries(apr_pool_t *pool, plan *p, const char *realm) {
    for (int i = 0; i < p->appends->nelts; ++i) {
        key_plan *k = APR_ARRAY_IDX(p->appends, i, key_plan *);
        k->entry = digest_entry_format(pool, k->user, k->key.data(), k->password, realm);
    }
}

void wipe_entries(plan *p) {
    for (int i = 0; i < p->appends->nelts; ++i) {
        key_plan *k = APR_ARRAY_IDX(p->appends, i, key_plan *);
        secure_wipe(const_cast<char *>(k->entry.data()), k->entry.size());
    }
}

enum line_action { KEEP_LINE, DROP_LINE, REPLACE_LINE };

// What becomes of an entry line of key in the fixed realm.
line_action plan_line(plan *p, std::string_view key, std::string_view *entry) {
    key_plan *k = p->only != nullptr ? (p->only->key == key ? p->only : nullptr)
                                     : static_cast<key_plan *>(apr_hash_get(
                                           p->keys, key.data(), static_cast<apr_ssize_t>(key.size())));
    if (k == nullptr)
        return KEEP_LINE;
    if (!k->set || k->written)
        return DROP_LINE;
    k->written = true;
    *entry = k->entry;
    return REPLACE_LINE;
}

// ---- copying the old content ----------------------------------------------

// The old file is read a block at a time. Only the start of each line is
// looked at; every line kept is written through in runs, byte for byte,
// however long its lines and whatever bytes they hold. Runs and entries
// are gathered and written together, so the system calls grow with the
// file's blocks, not with the items.
constexpr apr_size_t COPY_BLOCK = 64 * 1024;
constexpr apr_size_t PIECES_MAX = 256;
// The web server's line buffer (MAX_STRING_LEN, 8192) holds this much of a
// line joined from several, besides its newline and terminator.
constexpr apr_size_t JOINED_MAX = 8190;

enum scan_state {
    AT_LINE_START,    // pos is the first byte of a line
    IN_KEPT_LINE,     // pos is inside a line that is written through
    IN_DROPPED_LINE,  // pos is inside a line that is replaced or dropped
};

struct copy_state {
    apr_file_t *in;
    apr_file_t *out;
    char *buf;                  // COPY_BLOCK bytes of the old file
    apr_size_t len = 0;         // bytes in buf
    apr_size_t pos = 0;         // next byte to look at
    apr_size_t run = 0;         // first byte not yet gathered
    bool eof = false;           // the old file has no more bytes
    scan_state state = AT_LINE_START;
    struct iovec pieces[PIECES_MAX];  // gathered, not yet written: runs of buf and entries
    apr_size_t npieces = 0;
    // How the web server would go on after the last line gathered, when
    // it has no newline yet: how often it would read on (joins_after), and
    // whether that line holds a NUL, which ends it for the server.
    bool tail_ends_line = true;  // nothing gathered counts as a line's end
    std::size_t tail_joins = 0;
    char tail_last = '\n';       // the last byte gathered
    bool tail_line_nul = false;
    char *joined = nullptr;     // JOINED_MAX bytes for a line joined to the next, when met
    // The file's last line as the web server gathers it, when it is joined
    // from several: its text (in joined), and whether it was still joining
    // at the end of the file. Only while it is kept.
    std::string_view last_joined;
    bool last_joined_open = false;
};

// APR retries an interrupted write but not an interrupted writev, which
// has then written nothing.
apr_status_t flush(copy_state *c) {
    apr_size_t n = c->npieces;
    c->npieces = 0;
    apr_status_t rv = APR_SUCCESS;
    if (n > 0) {
        do
            rv = apr_file_writev_full(c->out, c->pieces, n, nullptr);
        while (APR_STATUS_IS_EINTR(rv));
    }
    return rv;
}

// Follows the end of the new content for empty_lines_needed. Searched from
// the end, a piece is looked at little further back than its last line.
void note_tail(copy_state *c, const char *data, apr_size_t n) {
    const char *end = data + n;
    const char *nl = static_cast<const char *>(memrchr(data, '\n', n));
    const char *line = nl != nullptr ? nl + 1 : data;
    bool nul = std::memchr(line, '\0', static_cast<apr_size_t>(end - line)) != nullptr;
    c->tail_line_nul = nul || (nl == nullptr && c->tail_line_nul);
    c->tail_ends_line = end[-1] == '\n';
    // Only the run of "\" and "\r" at the end counts; it may go on from
    // the pieces before.
    const char *run = end;
    while (run > data && (run[-1] == '\\' || run[-1] == '\r'))
        --run;
    if (run > data) {
        c->tail_joins = 0;
        c->tail_last = run[-1];
    }
    for (; run < end; ++run) {
        // "\" adds a join; "\r" keeps the count only right after a "\".
        if (*run == '\\')
            ++c->tail_joins;
        else if (c->tail_last != '\\')
            c->tail_joins = 0;
        c->tail_last = *run;
    }
}

apr_status_t gather(copy_state *c, const char *data, apr_size_t n) {
    if (n == 0)
        return APR_SUCCESS;
    c->pieces[c->npieces].iov_base = const_cast<char *>(data);
    c->pieces[c->npieces].iov_len = n;
    note_tail(c, data, n);
    return ++c->npieces == PIECES_MAX ? flush(c) : APR_SUCCESS;
}

apr_status_t write_run(copy_state *c) {
    apr_size_t n = c->pos - c->run;
    c->run = c->pos;
    return gather(c, c->buf + c->pos - n, n);
}

apr_status_t write_entry(copy_state *c, std::string_view entry) {
    return gather(c, entry.data(), entry.size());
}

// Writes what is due, keeps the unread start of a line at the front of buf
// and reads on after it. There is always room: a line start that fills buf
// is decided without more (scan).
apr_status_t refill(copy_state *c) {
    apr_status_t rv = write_run(c);
    if (rv == APR_SUCCESS)
        rv = flush(c);  // the runs point into buf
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
    return APR_SUCCESS;
}

// Moves pos past the newline at nl, or to the end of buf; a dropped
// line's bytes are never written.
void skip_line(copy_state *c, const char *nl) {
    c->pos = nl != nullptr ? static_cast<apr_size_t>(nl - c->buf) + 1 : c->len;
    if (c->state == IN_DROPPED_LINE)
        c->run = c->pos;
    if (nl != nullptr)
        c->state = AT_LINE_START;
}

// The web server joins a line ending in "\" to the next (ap_cfg_getline),
// so such a line and the ones it continues onto are one line to it, of at
// most its 8 KiB buffer: decided on the joined text (in c->joined), kept,
// dropped or replaced as a whole. *end is the joined line's last newline,
// or NULL when it runs to the end of the file. Undecided when the joined
// line is not all in buf yet.
line_kind classify_joined(copy_state *c, std::string_view realm, std::string_view *key,
                          const char **end) {
    if (c->joined == nullptr)
        c->joined = static_cast<char *>(apr_palloc(g_request_pool, JOINED_MAX));
    if (c->joined == nullptr)
        return LINE_OTHER;
    const char *first = c->buf + c->pos;
    const char *limit = c->buf + c->len;
    apr_size_t n = 0;
    for (const char *p = first;;) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', limit - p));
        if (nl == nullptr && !c->eof)
            return LINE_UNDECIDED;
        std::string_view piece(p, nl != nullptr ? static_cast<apr_size_t>(nl - p) : limit - p);
        std::size_t nul = piece.find('\0');
        piece = sv_head(piece, nul);
        if (n + piece.size() > JOINED_MAX) {
            // Longer than the web server reads: it stops reading there.
            *end = static_cast<const char *>(std::memchr(first, '\n', limit - first));
            return LINE_OTHER;
        }
        std::memcpy(c->joined + n, piece.data(), piece.size());
        n += piece.size();
        std::string_view text(c->joined, n);
        bool joins = nl != nullptr && nul == std::string_view::npos && digest_line_continues(text);
        if (joins) {
            text = digest_line_joined(text);
            n = text.size();
        }
        if (!joins || nl + 1 == limit) {
            // A line joined to the end of the file ends there.
            if (joins && !c->eof)
                return LINE_UNDECIDED;
            *end = nl;
            if (c->eof && (nl == nullptr || nl + 1 == limit)) {
                // After a NUL the server joins nothing more to the line.
                c->last_joined = nul == std::string_view::npos ? text : std::string_view(c->joined, 0);
                c->last_joined_open = joins;
            }
            return digest_line_classify(text, true, realm, key);
        }
        p = nl + 1;
    }
}

// Whether the line at c->pos, whose newline is at nl, goes on at the next.
// The reader's line ends at a NUL, which is looked for only when the line
// ends as a joining one.
bool continues(const copy_state *c, const char *nl) {
    if (nl == nullptr)
        return false;
    std::string_view text(c->buf + c->pos, static_cast<apr_size_t>(nl - (c->buf + c->pos)));
    return digest_line_continues(text) && text.find('\0') == std::string_view::npos;
}

// Looks at the lines in buf as the web server reads them, replacing or
// dropping the entries the plan names. Returns early when a line's start
// is undecided and more of it can be read.
apr_status_t scan(copy_state *c, plan *p, std::string_view realm) {
    while (c->pos < c->len) {
        const char *start = c->buf + c->pos;
        apr_size_t avail = c->len - c->pos;
        const char *nl = static_cast<const char *>(std::memchr(start, '\n', avail));
        if (c->state != AT_LINE_START) {
            skip_line(c, nl);
            continue;
        }
        std::string_view key;
        const char *end = nl;
        // Until its end is seen, a line may still be joined to the next.
        line_kind kind =
            nl == nullptr && !c->eof ? LINE_UNDECIDED
            : continues(c, nl)      ? classify_joined(c, realm, &key, &end)
                                    : digest_line_classify(
                                     std::string_view(start, nl != nullptr
                                                                 ? static_cast<apr_size_t>(nl - start)
                                                                 : avail),
                                     true, realm, &key);
        if (kind == LINE_UNDECIDED) {
            if (c->pos > 0 || c->len < COPY_BLOCK)
                return APR_SUCCESS;
            // 64 KiB of a line without its end: the web server reads lines of
            // 8 KiB at most and joins nothing to this one; its start decides.
            kind = nl == nullptr ? digest_line_classify({start, avail}, false, realm, &key)
                                 : LINE_UNDECIDED;
            if (kind == LINE_UNDECIDED)
                kind = LINE_OTHER;
            end = nl;
        }
        std::string_view entry;
        line_action action = kind == LINE_ENTRY ? plan_line(p, key, &entry) : KEEP_LINE;
        if (action != KEEP_LINE) {
            apr_status_t rv = write_run(c);
            if (rv == APR_SUCCESS && action == REPLACE_LINE)
                rv = write_entry(c, entry);
            if (rv != APR_SUCCESS)
                return rv;
        }
        if (action != KEEP_LINE)
            c->last_joined = {};
        c->state = action == KEEP_LINE ? IN_KEPT_LINE : IN_DROPPED_LINE;
        skip_line(c, end);
    }
    return APR_SUCCESS;
}

// Copies the user file to out as the plan says.
apr_status_t copy_entries(copy_state *c, plan *p, std::string_view realm) {
    for (;;) {
        apr_status_t rv = scan(c, p, realm);
        if (rv != APR_SUCCESS)
            return rv;
        if (c->eof && c->pos == c->len)
            return write_run(c);
        if ((rv = refill(c)) != APR_SUCCESS)
            return rv;
    }
}

bool ends_line(const copy_state *c) { return c->tail_ends_line; }

// How often the web server goes on reading after text, at the end of the
// gathered line: each time it ends in "\" (or "\" and "\r") it drops them
// and reads on, and it tests what it has gathered, not the line just read.
std::size_t joins_after(std::string_view text) {
    std::size_t n = 0;
    for (; digest_line_continues(text); ++n)
        text = digest_line_joined(text);
    return n;
}

// How many empty lines must come before an entry appended now, so that the
// web server reads it as a line of its own and does not join it to the
// file's last line. A newline is written first where that line has none.
std::size_t empty_lines_needed(const copy_state *c) {
    if (c->last_joined.data() != nullptr)
        return (c->last_joined_open ? 1 : 0) + joins_after(c->last_joined);
    if (ends_line(c))
        return 0;  // a line ending in "\" went through the joined reading above
    return c->tail_line_nul ? 0 : c->tail_joins;
}

// The entries that found no line of their own, each on a line of its own.
apr_status_t append_entries(copy_state *c, plan *p) {
    for (int i = 0; i < p->appends->nelts; ++i) {
        key_plan *k = APR_ARRAY_IDX(p->appends, i, key_plan *);
        if (k->written)
            continue;
        std::size_t empty_lines = empty_lines_needed(c);
        apr_status_t rv = ends_line(c) ? APR_SUCCESS : gather(c, "\n", 1);
        for (; rv == APR_SUCCESS && empty_lines > 0; empty_lines -= 1)
            rv = gather(c, "\n", 1);
        if (rv == APR_SUCCESS)
            rv = write_entry(c, k->entry);
        if (rv != APR_SUCCESS)
            return rv;
        c->last_joined = {};  // the entry ends the content now
        k->written = true;
    }
    return APR_SUCCESS;
}

// The new content: the old one as the plan changes it (none for
// UPDATE_INIT), then the new entries. A read error is never taken for the
// end of the file: that would replace the user file by a truncated copy.
apr_status_t write_content(apr_file_t *in, apr_file_t *out, char *buf, plan *p,
                           std::string_view realm) {
    copy_state c;
    c.in = in;
    c.out = out;
    c.buf = buf;
    apr_status_t rv = in != nullptr ? copy_entries(&c, p, realm) : APR_SUCCESS;
    if (rv == APR_SUCCESS)
        rv = append_entries(&c, p);
    if (rv == APR_SUCCESS)
        rv = flush(&c);
    secure_wipe(c.joined, JOINED_MAX);
    return rv;
}

// ---- the old content --------------------------------------------------------

// The user file is read without following anything that is not a file:
// O_NONBLOCK keeps a FIFO planted there from blocking the open (and every
// caller waiting for the lock), and only a regular file is old content
// (a device would be copied until the disk is full).
apr_status_t open_user_file(apr_file_t **file) {
    int fd;
    do
        fd = open(DIGEST_USER_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    struct stat st;
    apr_status_t rv = fstat(fd, &st) != 0 ? errno
                      : S_ISREG(st.st_mode) ? APR_SUCCESS
                      : S_ISDIR(st.st_mode) ? EISDIR
                                            : EINVAL;
    apr_os_file_t os_fd = fd;
    if (rv == APR_SUCCESS)
        rv = apr_os_file_put(file, &os_fd, APR_FOPEN_READ, g_request_pool);
    if (rv != APR_SUCCESS)
        close(fd);
    return rv;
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

// The message with which a single update refuses item, or nullptr.
const char *refusal(update_mode mode, const update_item &item, int ws) {
    if (item.user == nullptr)
        return "User is null";
    if (mode != UPDATE_DELETE && item.password == nullptr)
        return "For this action you must supply a password";
    if (!digest_user_valid(item.user, ws))
        return "Invalid user name";
    return nullptr;
}

// The steps of one rewrite, each checked: open the old content, clear a
// stray left by an interrupted update, create the new file (it must not
// exist, so nothing else is reused), write, rights, sync, close, rename,
// sync the directory. Whatever fails before the rename leaves the user
// file exactly as it was.
int rewrite(update_mode mode, plan *p, const char *realm, char *buf) {
    apr_pool_t *pool = g_request_pool;
    apr_file_t *in = nullptr;
    apr_status_t rv;
    if (mode != UPDATE_INIT && (rv = open_user_file(&in)) != APR_SUCCESS) {
        syslog(LOG_ERR, "Failed to open digest user file %d", rv);
        return rv;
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

    rv = write_content(in, out, buf, p, realm);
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

// Everything the items need before the file is read: the realm, read once
// so that every item lands in the same one, and their entries. The copy
// buffer and the entries held secrets and are wiped before they go back.
int apply(update_mode mode, const update_item *items, std::size_t count, int ws) {
    char realm[REALM_MAX + 1];
    if (digest_realm_for_update(realm, sizeof realm, ws) != APR_SUCCESS)
        return 1;
    apr_pool_t *pool = g_request_pool;
    plan p = make_plan(pool, mode, items, count, ws);
    format_entries(pool, &p, realm);
    char *buf = mode == UPDATE_INIT ? nullptr : static_cast<char *>(apr_palloc(pool, COPY_BLOCK));
    int rc = 1;
    if (mode == UPDATE_INIT || buf != nullptr)
        rc = rewrite(mode, &p, realm, buf);
    else
        syslog(LOG_ERR, "Unable to copy temp file");
    secure_wipe(buf, COPY_BLOCK);
    wipe_entries(&p);
    return rc;
}

}  // namespace

int digest_file_update_list(update_mode mode, const update_item *items, std::size_t count, int ws) {
    if (g_request_pool == nullptr) {
        syslog(LOG_ERR, "No pool created");
        return 1;
    }
    // The items before the first refused one are applied; its message is
    // logged only once they are, as one update per item would.
    std::size_t valid = 0;
    const char *refused = nullptr;
    while (valid < count && (refused = refusal(mode, items[valid], ws)) == nullptr)
        ++valid;
    int rc = valid == 0 ? 0 : apply(mode, items, valid, ws);
    if (rc != 0)
        return rc;
    if (refused != nullptr) {
        syslog(LOG_ERR, "%s", refused);
        return 1;
    }
    return 0;
}

int digest_file_update(update_mode mode, const char *user, const char *password, int ws) {
    update_item item{user, password};
    return digest_file_update_list(mode, &item, 1, ws);
}
