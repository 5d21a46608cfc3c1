// SPDX-License-Identifier: Apache-2.0
// The one routine that changes the user file, for one item or a whole
// list in one pass, and the steps of its atomic rewrite: open the old
// content, create the temporary file, write the new content (plan.cc),
// give it its rights, flush it, open the directory, rename it over the
// user file and flush the directory. It never edits the file in place, and whatever fails
// before the rename leaves the user file exactly as it was.
#include "internal.h"
#include "plan.h"

#include <apr_portable.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr mode_t USER_FILE_MODE = 0640;
constexpr uid_t USER_FILE_OWNER = 0;

// ---- the old content --------------------------------------------------------

// The user file is read without following anything that is not a file:
// O_NONBLOCK keeps a FIFO planted there from blocking the open (and every
// caller waiting for the lock), and only a regular file is old content
// (a device would be copied until the disk is full). A symbolic link is
// refused (ELOOP), not followed: the rename would replace the link, and
// its target would silently stop receiving changes.
apr_status_t open_user_file(apr_file_t **file) {
    int fd;
    do
        fd = open(DIGEST_USER_FILE, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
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

// Init does not read the old content, but its rename would replace a link
// as well: one is refused as set and delete refuse it.
apr_status_t refuse_link() {
    struct stat st;
    return lstat(DIGEST_USER_FILE, &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : APR_SUCCESS;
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

// The new file must not exist, so nothing else is reused.
apr_status_t create_tmp_file(apr_file_t **out) {
    return file_open_retrying(out, DIGEST_TMP_FILE, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL,
                              APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD, g_request_pool);
}

// Through the descriptor, never umask(): the umask is the whole process's,
// and the host may be multi-threaded.
apr_status_t set_rights(apr_file_t *file) {
    gid_t gid;
    apr_status_t rv = digest_user_file_group(&gid);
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

// A rename is durable only once the directory is on storage too, so the
// directory is opened before the rename: failing that changes nothing.
apr_status_t open_directory(apr_file_t **dir) {
    apr_status_t rv =
        file_open_retrying(dir, DIGEST_DIR, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, g_request_pool);
    if (rv != APR_SUCCESS)
        syslog(LOG_ERR, "Failed to open %s for syncing.", DIGEST_DIR);
    return rv;
}

// After the rename the new content is in place but not yet saved: a
// failed sync fails the call, which the caller may simply repeat (every
// operation is idempotent), since a power cut could still take it away.
apr_status_t sync_directory(apr_file_t *dir) {
    apr_status_t rv = file_sync_retrying(dir);
    if (rv != APR_SUCCESS)
        syslog(LOG_ERR, "Failed sync %s", DIGEST_DIR);
    (void)apr_file_close(dir);
    return rv;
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

// The steps of one rewrite, each checked: open the old content, create
// the new file (clearing a stray left by an interrupted update when there
// is one), write, rights, sync, close, open the directory, rename, sync
// the directory. Whatever fails before the rename leaves the user file
// exactly as it was; a failed sync of the directory after it fails the
// call as well.
int rewrite(update_mode mode, plan *p) {
    apr_pool_t *pool = g_request_pool;
    apr_file_t *in = nullptr;
    apr_status_t rv;
    if ((rv = mode == UPDATE_INIT ? refuse_link() : open_user_file(&in)) != APR_SUCCESS) {
        syslog(LOG_ERR, "Failed to open digest user file %d", rv);
        return rv;
    }
    apr_file_t *out = nullptr;
    rv = create_tmp_file(&out);
    if (APR_STATUS_IS_EEXIST(rv)) {
        // Left by an update that crashed or could not remove it: looked
        // for only now, so that an update that finds none pays nothing.
        if ((rv = remove_stray_tmp_file()) != APR_SUCCESS) {
            close_if_open(in);
            return rv;
        }
        rv = create_tmp_file(&out);
    }
    if (rv != APR_SUCCESS) {
        close_if_open(in);
        syslog(LOG_ERR, "Failed to open temporary digest user file %d", rv);
        return rv;
    }

    rv = plan_write_content(p, in, out);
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
    if (apr_file_close(out) != APR_SUCCESS) {
        syslog(LOG_ERR, "Unable to copy temp file");
        discard_tmp_file(nullptr);
        return 1;
    }
    apr_file_t *dir = nullptr;
    if (open_directory(&dir) != APR_SUCCESS) {
        discard_tmp_file(nullptr);
        return 1;
    }
    if (apr_file_rename(DIGEST_TMP_FILE, DIGEST_USER_FILE, pool) != APR_SUCCESS) {
        syslog(LOG_ERR, "Unable to copy temp file");
        (void)apr_file_close(dir);
        discard_tmp_file(nullptr);
        return 1;
    }
    return sync_directory(dir) == APR_SUCCESS ? 0 : 1;
}

// Everything the items need before the file is read: the realm, read once
// so that every item lands in the same one, and their entries. The copy of
// the old content and the entries held secrets and are wiped before their
// memory goes back.
int apply(update_mode mode, const update_item *items, std::size_t count, int ws) {
    char realm[REALM_MAX + 1];
    if (digest_realm_for_update(realm, sizeof realm, ws) != APR_SUCCESS)
        return 1;
    plan *p = make_plan(g_request_pool, mode, items, count, ws, realm);
    if (p == nullptr) {
        syslog(LOG_ERR, "Unable to copy temp file");
        return 1;
    }
    int rc = rewrite(mode, p);
    plan_wipe(p);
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
