// SPDX-License-Identifier: Apache-2.0
// The one routine that changes the user file, for one item or a whole
// list in one pass, and the steps of its atomic rewrite: open the old
// content, create the temporary file with its final rights once the new
// content differs, write the new content (plan.cc), flush it, open the
// directory, check that the old content did not change meanwhile, rename
// it over the user file and flush the directory. It never edits the file
// in place, whatever fails before the rename leaves the user file exactly
// as it was, and a call that changes nothing writes nothing.
#include "internal.h"
#include "other_writer.h"
#include "plan.h"

#include <apr_portable.h>

#include <apr_time.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr mode_t USER_FILE_MODE = 0640;
constexpr uid_t USER_FILE_OWNER = 0;

// ---- the old content --------------------------------------------------------

// The old content as it was opened: what it is then tells whether another
// writer changed it while it was read.
struct old_content {
    apr_file_t *file = nullptr;
    struct stat opened;
};

int open_read_only(int flags) {
    return open_retrying(DIGEST_USER_FILE, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | flags);
}

// The user file is read without following anything that is not a file:
// O_NONBLOCK keeps a FIFO planted there from blocking the open (and every
// caller waiting for the lock), and only a regular file is old content
// (a device would be copied until the disk is full). A symbolic link is
// refused (ELOOP), not followed: the rename would replace the link, and
// its target would silently stop receiving changes. Reading it does not
// touch its access time, which would be a write to storage on a call that
// changes nothing (only the owner and root may ask that: EPERM otherwise).
apr_status_t open_user_file(old_content *old) {
    int fd = open_read_only(O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = open_read_only(0);
    if (fd < 0)
        return errno;
    struct stat &st = old->opened;
    apr_status_t rv = fstat(fd, &st) != 0 ? errno
                      : S_ISREG(st.st_mode) ? APR_SUCCESS
                      : S_ISDIR(st.st_mode) ? EISDIR
                                            : EINVAL;
    apr_os_file_t os_fd = fd;
    if (rv == APR_SUCCESS)
        rv = apr_os_file_put(&old->file, &os_fd, APR_FOPEN_READ, g_request_pool);
    if (rv != APR_SUCCESS)
        close(fd);
    return rv;
}

// What the check before the rename says of the content read: init reads
// none, which needs none.
writer_check check_writers(const old_content &old, const plan_output &output) {
    return old.file == nullptr ? NO_OTHER_WRITER
                               : user_file_writer_check(old.file, old.opened, output.read_to);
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

// The new file must not exist, so nothing else is reused. Only its owner
// may open it until it has its final group: created with the caller's
// group, a group mode would let that group's members read the new content
// through a descriptor opened meanwhile.
apr_status_t create_tmp_file(apr_file_t **out) {
    return file_open_retrying(out, DIGEST_TMP_FILE, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL,
                              APR_FPROT_UREAD | APR_FPROT_UWRITE, g_request_pool);
}

// Through the descriptor, never umask(): the umask is the whole process's,
// and the host may be multi-threaded. The group first, then the group's
// right to read, and both before any content.
apr_status_t set_rights(apr_file_t *file, gid_t gid) {
    if (gid == NO_GROUP)
        return APR_ENOENT;
    apr_os_file_t fd;
    apr_status_t rv = apr_os_file_get(&fd, file);
    if (rv != APR_SUCCESS)
        return rv;
    if (fchown(fd, USER_FILE_OWNER, gid) != 0 || fchmod(fd, USER_FILE_MODE) != 0)
        return errno;
    return APR_SUCCESS;
}

gid_t user_file_group() {
    gid_t gid;
    return digest_user_file_group(&gid) == APR_SUCCESS ? gid : NO_GROUP;
}

// Whether the user file has the owner, group and mode a rewrite would give
// it; false when that cannot be told.
bool has_final_rights(const struct stat &st, gid_t gid) {
    return gid != NO_GROUP && st.st_uid == USER_FILE_OWNER && st.st_gid == gid &&
           (st.st_mode & 07777) == USER_FILE_MODE;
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

// A call that changes nothing still syncs the directory: it may be the
// retry of one (in this process or another) whose rename took place but
// whose directory sync failed, and whose change is saved only once this
// sync succeeds. With nothing to save the sync writes nothing. A temporary
// file left by an interrupted update goes first, as a change would remove
// it: it holds hashes, maybe of users deleted since.
int keep_unchanged() {
    if (remove_stray_tmp_file() != APR_SUCCESS)
        return 1;
    apr_file_t *dir = nullptr;
    if (open_directory(&dir) != APR_SUCCESS)
        return 1;
    return sync_directory(dir) == APR_SUCCESS ? 0 : 1;
}

// The steps of one rewrite, each checked: open the old content, write the
// new one (the plan creates the temporary file with its rights at the
// first byte that differs, clearing a stray left by an interrupted update
// when there is one), sync, close, open the directory, make sure the old
// content did not change meanwhile, rename, sync the directory. Whatever
// fails before the rename leaves the user file exactly as it was; a failed
// sync of the directory after it fails the call as well. *read_again: the
// old content changed while it was read, and nothing was replaced (the
// result is then 1, nothing logged).
int rewrite_from(const old_content &old, plan *p, bool *read_again) {
    apr_pool_t *pool = g_request_pool;
    // Wrong rights are a change of their own: the file is written even
    // with its content unchanged.
    const gid_t gid = user_file_group();
    plan_output output{nullptr, old.file == nullptr || !has_final_rights(old.opened, gid), 0, 0, gid,
                       old.file != nullptr ? old.opened.st_size : -1};
    apr_status_t rv = plan_write_content(p, old.file, &output);
    apr_file_t *out = output.file;
    if (rv != APR_SUCCESS) {
        if (output.result != 0)
            return output.result;
        if (out != nullptr)
            discard_tmp_file(out);
        // Bytes that went missing as the copy read them again are one
        // more sign of another writer.
        *read_again = old.file != nullptr && !user_file_unchanged_since(old.opened);
        if (!*read_again)
            syslog(LOG_ERR, "Unable to copy temp file");
        return 1;
    }
    if (out == nullptr) {
        const writer_check seen = check_writers(old, output);
        *read_again = seen == OTHER_WRITER;
        return seen == NO_OTHER_WRITER ? keep_unchanged() : 1;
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
    // As late as can be: the old content is replaced only while it is
    // still what was read, and nobody writes it.
    const writer_check seen = check_writers(old, output);
    if (seen != NO_OTHER_WRITER) {
        *read_again = seen == OTHER_WRITER;
        (void)apr_file_close(dir);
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

// The old content stays open until the rename, for the check of writers.
int rewrite(update_mode mode, plan *p, bool *read_again) {
    old_content old;
    apr_status_t rv = mode == UPDATE_INIT ? refuse_link() : open_user_file(&old);
    if (rv != APR_SUCCESS) {
        syslog(LOG_ERR, "Failed to open digest user file %d", rv);
        return rv;
    }
    int rc = rewrite_from(old, p, read_again);
    close_if_open(old.file);
    return rc;
}

// How often the old content is read when another writer keeps changing it
// while it is read, and how long to wait before the next reading: a writer
// that copies a file in (htdigest copies a byte per call) is given time to
// finish.
constexpr int READINGS_MAX = 4;
constexpr apr_interval_time_t FIRST_WAIT_US = 10 * 1000;

// The rewrite, read again while the old content changes under it.
int rewrite_settled(update_mode mode, plan *p) {
    apr_interval_time_t wait = FIRST_WAIT_US;
    for (int reading = 1;; ++reading) {
        bool read_again = false;
        int rc = rewrite(mode, p, &read_again);
        if (!read_again)
            return rc;
        if (reading == READINGS_MAX) {
            syslog(LOG_ERR, "Digest user file kept changing while it was read");
            return 1;
        }
        syslog(LOG_WARNING, "Digest user file changed, or is open for writing, in another program: reading it again");
        apr_sleep(wait);
        wait *= 4;
        plan_reset(p);
    }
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
    int rc = rewrite_settled(mode, p);
    plan_wipe(p);
    return rc;
}

}  // namespace

apr_status_t rewrite_create_output(plan_output *output) {
    apr_file_t *out = nullptr;
    apr_status_t rv = create_tmp_file(&out);
    if (APR_STATUS_IS_EEXIST(rv)) {
        // Left by an update that crashed or could not remove it: looked
        // for only now, so that an update that finds none pays nothing.
        if ((rv = remove_stray_tmp_file()) != APR_SUCCESS) {
            output->result = rv;
            return rv;
        }
        rv = create_tmp_file(&out);
    }
    if (rv != APR_SUCCESS) {
        syslog(LOG_ERR, "Failed to open temporary digest user file %d", rv);
        output->result = rv;
        return rv;
    }
    if (set_rights(out, output->group) != APR_SUCCESS) {
        syslog(LOG_ERR, "Unable set rights to file");
        discard_tmp_file(out);
        output->result = 1;
        return APR_EGENERAL;
    }
    output->file = out;
    return APR_SUCCESS;
}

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
