/* SPDX-License-Identifier: Apache-2.0 */
/* What the tool's rooms share: the command line as parsed, the exit
 * statuses, the paths it names, and each room's entry points. */
#ifndef AUTHFILE_CLI_TOOL_H
#define AUTHFILE_CLI_TOOL_H

#include <stddef.h>

/* Exit statuses, documented in authfile(8). */
#define EXIT_FAILED 1
#define EXIT_USAGE 2
#define EXIT_NO_USER_FILE 3
#define EXIT_ROOT_LOCKED 4
#define EXIT_MISMATCH 5
#define EXIT_NO_ENTRY 6

/* What the library needs, named in the tool's explanations. */
#define USER_FILE "/etc/apache2/digest_auth_passwd"
#define USER_DIR "/etc/apache2"
/* The commands the tool's hints give for making them by hand. */
#define CREATE_EMPTY "install -o root -g shadow -m 0640 /dev/null " USER_FILE
#define CREATE_DIR "mkdir -m 0755 " USER_DIR
#define LOCK_DIR "/var/lock"
#define LOCK_FILE "/var/lock/digest_auth_passwd.lock"
#define DIR_LOCK_FILE "/etc/apache2/.lock_digest_auth_passwd"
#define CONF_FILE "/etc/authfile.conf"

struct args {
    const char *command;
    int ws;
    int help, version;
    int quiet, dry_run, porcelain, allow_empty, yes, null;
    int wait_s; /* --wait's seconds, -1 when not given */
    int count;  /* positional arguments after the command */
    char **item;
};

/* ---- messages.c: what the tool says ------------------------------------ */

extern int g_quiet;

int usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* A refusal by the tool itself, before the library was called. */
int refused(const char *operation, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* A human feedback line on standard error, unless --quiet. */
void feedback(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* A warning on standard error, --quiet or not. */
void warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The library failed with rc (its cause already shown): the tool's line
 * with what was missing and what to do; the exit status. */
int failed(const char *operation, const char *user, int rc);
/* The same explanation without a call of the library (a dry run, a
 * check): the exit status, after the line. */
int cannot(const char *operation, const char *user, int err);
/* The user file could not be opened to be read (err): the tool's line,
 * naming what stands in its place as a change's failure would; the exit
 * status. */
int unreadable(const char *operation, int err);
/* After a failed list: which of its items were applied; applied: those
 * of the calls before the failing one. */
void list_failed_note(const char *operation, size_t applied);
int root_is_locked(void);
/* The group shadow, NULL when there is none or /etc/group is no file. */
struct group *shadow_group(void);

/* The library's messages, which openlog's LOG_PERROR shows on standard
 * error, are held back during a call and shown after it, folded where
 * two say one thing. */
void library_output_hold(void);
void library_output_show(void);

/* A watcher that says, once the tool has waited a second for the lock,
 * which process holds it; the watcher's id, or -1. */
int lock_watch_start(void);
void lock_watch_stop(int watcher);
/* --wait's seconds, -1 when not given. */
extern int g_wait_s;
/* With --wait: the lock at /var/lock held by the tool (*held_fd, -1 when
 * not needed), for the library to go on under; the exit status after the
 * message when it stayed locked g_wait_s seconds, 0 otherwise. Close
 * *held_fd after the calls. */
int lock_wait_bounded(const char *operation, int *held_fd);

/* ---- password.c: secrets from the terminal or standard input ------------ */

/* No core dump and no ptrace: the tool holds passwords. */
void secrets_protect(void);
/* The password for operation: standard input's first line, or asked for
 * on a terminal (twice when confirm is set); NULL after a message. Free
 * it with forget(). */
char *password_read(const char *operation, int confirm, int allow_empty, size_t *size);
/* Whether a person runs the tool at a terminal, where a question can be
 * asked and answered; and the answer to one (1 for yes). */
int person_at_terminal(void);
int person_agrees(const char *question);
/* The whole of standard input (for set-list), NUL-terminated; NULL after
 * a message. */
char *input_read_all(const char *operation, size_t *len, size_t *size);
void forget(char *secret, size_t size);

/* ---- commands.c --------------------------------------------------------- */

int run_command(const struct args *a);

#endif
