/* SPDX-License-Identifier: Apache-2.0 */
/* The user file as the library and the web server read it, for the tool:
 * what a change did or would do to each user, the users of a realm, and
 * whether a password matches a user's entry. Built on the library's own
 * reader and plan (linked statically from its sources, never exported),
 * so the tool reads every line exactly as a change does. */
#ifndef AUTHFILE_CLI_STATE_H
#define AUTHFILE_CLI_STATE_H

#include <apr_pools.h>
#include <stddef.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The user file at one moment: an open descriptor (its content stays
 * readable after a rename replaces it) and its identity and rights. A
 * statx, not a struct stat: its layout and its 64-bit times and size are
 * the same whatever time_t and off_t the C and the C++ rooms of the tool
 * were built with. */
struct user_file {
    int fd; /* -1: there is no user file */
    struct statx st;
};
#define NO_USER_FILE {-1, {0}}

/* OUTCOME_NOT_APPLIED: a change that failed part of the way never reached
 * the user (a set whose user is still missing, a delete whose user is
 * still there). */
enum outcome {
    OUTCOME_ADDED,
    OUTCOME_CHANGED,
    OUTCOME_UNCHANGED,
    OUTCOME_REMOVED,
    OUTCOME_ABSENT,
    OUTCOME_NOT_APPLIED
};

/* The update a command makes: as the library's update modes. */
enum change { CHANGE_INIT = 0, CHANGE_SET = 1, CHANGE_DELETE = 3 };

struct change_item {
    const char *user;
    const char *password; /* NULL for a delete */
};

/* Whether the library takes user as a name (its own rule). */
int user_name_valid(const char *user, int ws);

/* Opens the user file as the library does (no link followed, a regular
 * file only): 0, or the errno value (ENOENT with f->fd -1: no file). */
int user_file_open(struct user_file *f);
void user_file_close(struct user_file *f);

/* The content the library would write for the items (all valid) in
 * realm, in an anonymous file, with the rights it would give it; its
 * identity is old's when content and rights stay as they are (the
 * library then writes nothing). 0 or an errno value. */
int user_file_predict(apr_pool_t *pool, const struct user_file *old, enum change mode,
                      const struct change_item *items, size_t count, int ws, const char *realm,
                      unsigned shadow_gid, struct user_file *out);

/* Whether a and b are the same file with the same content. */
int user_file_same(const struct user_file *a, const struct user_file *b);

/* What happened to each item's user between before and after, into
 * outcome[i]: for a set, added (no entry before, one after), unchanged (the
 * user's lines are byte for byte the same) or changed; for a delete,
 * removed (gone after) or absent (none before); else not applied. 0 or an
 * errno value. */
int user_file_outcomes(apr_pool_t *pool, const struct user_file *before,
                       const struct user_file *after, enum change mode,
                       const struct change_item *items, size_t count, int ws, const char *realm,
                       enum outcome *outcome);

/* The entries of the file in realm (a user's every line counted). */
int user_file_count_entries(apr_pool_t *pool, const struct user_file *f, const char *realm,
                            size_t *count);

/* The users of realm as the web server reads the file (up to a line it
 * cannot read; a user's first entry counts, each user once), in file
 * order: *names, *count. WS keys that are no user name's base64 form are
 * left out. 0 or an errno value. */
int user_file_users(apr_pool_t *pool, const struct user_file *f, const char *realm, int ws,
                    const char ***names, size_t *count);

/* Compares password with user's entry as the web server would: 0 when it
 * matches, 5 when it does not, 6 when user has no entry in realm; or -1
 * with *err an errno value. */
int user_file_check(apr_pool_t *pool, const struct user_file *f, const char *user,
                    const char *password, const char *realm, int ws, int *err);

/* root's initial password from /etc/authfile.conf, as init reads it
 * (logged when missing or untrusted); NULL then. */
const char *configured_root_password(apr_pool_t *pool);

#ifdef __cplusplus
}
#endif

#endif
