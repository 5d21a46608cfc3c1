/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What the tool says: usage errors, refusals, feedback, and after a failure
 * of the library (whose cause it logged, shown on standard error through
 * LOG_PERROR) a line that names what was missing or refused and what to
 * do, found by looking again at what the library needs in the order it
 * needs it. A cause the tool cannot name is shown as what it is, the
 * system's message and the path, never taken for a missing file.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "tool.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <shadow.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#define CONF_SIZE_MAX (64 * 1024)
#define CONF_KEY "initial_root_password="
#ifndef AUTHFILE_EXAMPLE_CONF
#define AUTHFILE_EXAMPLE_CONF "/usr/share/doc/authfile/examples/authfile.conf"
#endif

int g_quiet;

int usage_error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs("authfile: ", stderr);
    vfprintf(stderr, format, ap);
    fputs(" (try 'authfile --help')\n", stderr);
    va_end(ap);
    return EXIT_USAGE;
}

int refused(const char *operation, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "authfile: %s: ", operation);
    vfprintf(stderr, format, ap);
    fputs("; nothing changed\n", stderr);
    va_end(ap);
    return EXIT_FAILED;
}

static void say(const char *format, va_list ap) {
    fputs("authfile: ", stderr);
    vfprintf(stderr, format, ap);
    fputs("\n", stderr);
}

void feedback(const char *format, ...) {
    va_list ap;
    if (g_quiet)
        return;
    va_start(ap, format);
    say(format, ap);
    va_end(ap);
}

void warning(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    say(format, ap);
    va_end(ap);
}

/* ---- what the library needs ---------------------------------------------- */

/* A look at a file (flags: 0, or AT_SYMLINK_NOFOLLOW for the link itself,
 * AT_EMPTY_PATH for the descriptor fd): 0 or an errno value. By statx,
 * whose times and size are 64 bits whatever time_t and off_t this build
 * has: built with a 32-bit time_t, stat fails with EOVERFLOW on a file
 * dated past 2038, which the library (always built with 64-bit time)
 * handles as any other, so a dry run would predict a failure that does
 * not come. */
static int examine(int fd, const char *path, int flags, struct statx *st) {
    return statx(fd, path, flags, STATX_BASIC_STATS, st) == 0 ? 0 : errno;
}

/* Whether the C library may read a database file without blocking for
 * ever: it opens them blocking, so a FIFO put in place of /etc/group or
 * /etc/shadow would hang the tool in the lookup. A file that is not there
 * is left to the other sources nsswitch.conf names. */
static int nss_file_is_safe(const char *path) {
    struct statx st;
    int err = examine(AT_FDCWD, path, 0, &st);
    return err == 0 ? S_ISREG(st.stx_mode) : err == ENOENT;
}

struct group *shadow_group(void) {
    return nss_file_is_safe("/etc/group") ? getgrnam("shadow") : NULL;
}

/* The library leaves the file as it was, and succeeds, when root's shadow
 * password is locked; init then cannot help. */
int root_is_locked(void) {
    const struct spwd *root = nss_file_is_safe("/etc/shadow") ? getspnam("root") : NULL;
    return root != NULL && root->sp_pwdp != NULL &&
           (root->sp_pwdp[0] == '!' || root->sp_pwdp[0] == '*');
}

/* A message built from parts, valid until the next one. */
static char g_text[PATH_MAX + 512];

static const char *text(const char *format, ...) __attribute__((format(printf, 1, 2)));
static const char *text(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(g_text, sizeof g_text, format, ap);
    va_end(ap);
    return g_text;
}

/* A look at path that failed for a reason other than its absence. */
static const char *cannot_examine(const char *path, int err) {
    return text("cannot examine %s: %s", path, strerror(err));
}

/* Whether /etc/authfile.conf sets a non-empty initial_root_password, as the
 * library reads it: the first line beginning with the key counts. Only the
 * length of the value is looked at, and the line is wiped. */
static int conf_sets_password(FILE *conf) {
    char *line = NULL;
    size_t size = 0;
    ssize_t n;
    int set = -1;
    while (set < 0 && (n = getline(&line, &size, conf)) >= 0) {
        if (strncmp(line, CONF_KEY, strlen(CONF_KEY)) == 0)
            set = (size_t)n > strlen(CONF_KEY) && line[strlen(CONF_KEY)] != '\n';
    }
    if (line != NULL)
        explicit_bzero(line, size);
    free(line);
    return set > 0;
}

/* What keeps init from reading root's password in /etc/authfile.conf, the
 * library's own checks made again; NULL when the file would do. */
static const char *conf_problem(void) {
    char buffer[4096];
    struct statx st;
    FILE *conf;
    int set, err;
    if ((err = examine(AT_FDCWD, CONF_FILE, 0, &st)) != 0)
        return err == ENOENT
                   ? CONF_FILE " does not exist; create it (root:root, mode 0600) with the line "
                               "initial_root_password=VALUE, see authfile.conf(5) and the "
                               "example " AUTHFILE_EXAMPLE_CONF
                   : cannot_examine(CONF_FILE, err);
    if (!S_ISREG(st.stx_mode) || st.stx_uid != 0 || (st.stx_mode & 077) != 0)
        return CONF_FILE " must be a regular file of root that no one else may access; "
                         "chown root:root " CONF_FILE " && chmod 0600 " CONF_FILE;
    if (st.stx_size > CONF_SIZE_MAX)
        return CONF_FILE " is larger than 64 KiB, more than its one setting needs; "
                         "keep the line initial_root_password=VALUE";
    conf = fopen(CONF_FILE, "re");
    if (conf == NULL)
        return text("cannot read %s: %s", CONF_FILE, strerror(errno));
    /* The file holds root's password: stdio reads it into a buffer of
     * ours, wiped after. */
    setvbuf(conf, buffer, _IOFBF, sizeof buffer);
    set = conf_sets_password(conf);
    fclose(conf);
    explicit_bzero(buffer, sizeof buffer);
    return set ? NULL
               : CONF_FILE " sets no initial_root_password; add the line "
                           "initial_root_password=VALUE, see authfile.conf(5)";
}

/* The lock directory is missing: on Debian /var/lock is a link to
 * /run/lock, which is the directory to create. */
static const char *lock_dir_missing(void) {
    char target[PATH_MAX];
    ssize_t n = readlink(LOCK_DIR, target, sizeof target - 1);
    if (n <= 0)
        return "the lock directory " LOCK_DIR " does not exist; create it "
               "(mkdir -m 1777 " LOCK_DIR ") and try again";
    target[n] = '\0';
    if (target[0] != '/')
        return text("the lock directory " LOCK_DIR " is a link to %s, which does not exist; "
                    "create it (cd /var && mkdir -m 1777 %s) and try again",
                    target, target);
    return text("the lock directory " LOCK_DIR " is a link to %s, which does not exist; "
                "create it (mkdir -m 1777 %s) and try again",
                target, target);
}

/* What stands at the user file's path instead of a regular file. */
static const char *not_a_file(const struct statx *st) {
    return S_ISLNK(st->stx_mode)
               ? USER_FILE " is a symbolic link, which is not followed; put the file itself in "
                           "its place"
               : USER_FILE " is not a regular file; move it away, then run 'authfile init'";
}

static const char *user_dir_missing(int init, int locked) {
    if (locked)
        return "the directory " USER_DIR " does not exist, and 'authfile init' cannot create "
               "the user file while root's password is locked; create both (" CREATE_DIR
               " && " CREATE_EMPTY ") and try again";
    return init ? "the directory " USER_DIR " does not exist; create it (" CREATE_DIR
                  ") and run 'authfile init' again"
                : "the directory " USER_DIR " does not exist; create it (" CREATE_DIR
                  "), then 'authfile init' creates the user file";
}

/* What the library found missing or was refused, found again by looking at
 * what it needs in the order it needs them, with what to do; NULL when
 * none of them is wanting. *no_file is set when the user file is missing. */
static const char *missing_piece(const char *operation, int *no_file) {
    int init = strcmp(operation, "init") == 0;
    const char *problem;
    struct statx st;
    int err;
    *no_file = 0;
    if (geteuid() != 0)
        return "only root may change the user file; run authfile as root";
    err = examine(AT_FDCWD, LOCK_DIR, 0, &st);
    if (err != 0 && err != ENOENT)
        return cannot_examine(LOCK_DIR, err);
    if (err == ENOENT || !S_ISDIR(st.stx_mode))
        return lock_dir_missing();
    err = examine(AT_FDCWD, USER_DIR, 0, &st);
    if (err != 0 && err != ENOENT)
        return cannot_examine(USER_DIR, err);
    if (err == ENOENT || !S_ISDIR(st.stx_mode)) {
        *no_file = !init;
        return err == ENOENT ? user_dir_missing(init, root_is_locked())
                             : USER_DIR " is not a directory; move it away and create the "
                                        "directory (" CREATE_DIR ")";
    }
    if (init && (problem = conf_problem()) != NULL)
        return problem;
    if ((err = examine(AT_FDCWD, USER_FILE, AT_SYMLINK_NOFOLLOW, &st)) != 0) {
        if (err != ENOENT)
            return cannot_examine(USER_FILE, err);
        if (init)
            return NULL;
        *no_file = 1;
        return root_is_locked()
                   ? "there is no user file yet, and 'authfile init' cannot create it while "
                     "root's password is locked; create an empty one (" CREATE_EMPTY
                     ") and try again"
                   : "there is no user file yet; 'authfile init' creates it";
    }
    if (!S_ISREG(st.stx_mode))
        return not_a_file(&st);
    if (!nss_file_is_safe("/etc/group"))
        return "/etc/group is not a regular file; put the group file itself in its place";
    if (shadow_group() == NULL)
        return "there is no group 'shadow', which the user file is given to for the web "
               "server's worker; create it (groupadd --system shadow) and try again";
    return NULL;
}

/* A change writes the whole new file beside the old one before the rename:
 * when the directory has less room than the old file takes, that is why
 * a write failed, which the library's message ("Unable to copy temp
 * file") and a list's result do not say. NULL when there is room. */
static const char *no_room(void) {
    struct statvfs fs;
    struct statx st;
    unsigned long long blocks = 1;
    if (statvfs(USER_DIR, &fs) != 0 || fs.f_frsize == 0)
        return NULL;
    if (examine(AT_FDCWD, USER_FILE, AT_SYMLINK_NOFOLLOW, &st) == 0 && st.stx_size > 0)
        blocks = ((unsigned long long)st.stx_size + fs.f_frsize - 1) / fs.f_frsize;
    /* root may use the blocks kept back for it; a file system that counts
     * no inodes reports none free */
    if (fs.f_bfree >= blocks && (fs.f_files == 0 || fs.f_ffree > 0))
        return NULL;
    return text("%s: %s has %llu bytes free, less than the user file takes, and a change "
                "writes the whole file anew beside the old one; make room there and try again",
                strerror(ENOSPC), USER_DIR,
                (unsigned long long)fs.f_bfree * (unsigned long long)fs.f_frsize);
}

static int explain(const char *operation, const char *user, const char *outcome, int rc) {
    int no_file;
    const char *piece;
    piece = missing_piece(operation, &no_file);
    if (piece == NULL && (rc <= 1 || rc == ENOSPC))
        piece = no_room();
    fprintf(stderr, "authfile: %s%s%s %s: ", operation, user ? " " : "", user ? user : "",
            outcome);
    if (piece != NULL)
        fprintf(stderr, "%s\n", piece);
    else if (rc > 1)
        fprintf(stderr, "%s; the message above (also in the system log) names the step\n",
                strerror(rc));
    else
        fputs("the message above (also in the system log) says why\n", stderr);
    return no_file ? EXIT_NO_USER_FILE : EXIT_FAILED;
}

/* The library failed with rc, after logging the cause, which openlog's
 * LOG_PERROR has shown on standard error just above. The status tells a
 * script whether the user file is missing. */
int failed(const char *operation, const char *user, int rc) {
    return explain(operation, user, "failed", rc);
}

int cannot(const char *operation, const char *user, int err) {
    int no_file;
    const char *piece;
    piece = missing_piece(operation, &no_file);
    if (piece == NULL && err == 0)
        return 0;
    fprintf(stderr, "authfile: %s%s%s would fail: %s\n", operation, user ? " " : "",
            user ? user : "", piece != NULL ? piece : strerror(err));
    return no_file ? EXIT_NO_USER_FILE : EXIT_FAILED;
}

int unreadable(const char *operation, int err) {
    struct statx st;
    if (examine(AT_FDCWD, USER_FILE, AT_SYMLINK_NOFOLLOW, &st) == 0 && !S_ISREG(st.stx_mode))
        fprintf(stderr, "authfile: %s failed: %s\n", operation, not_a_file(&st));
    else
        fprintf(stderr, "authfile: %s failed: cannot read %s: %s\n", operation, USER_FILE,
                strerror(err));
    return EXIT_FAILED;
}

void list_failed_note(const char *operation, size_t applied) {
    int no_file;
    if (applied == 1)
        fprintf(stderr,
                "authfile: %s: the first item was applied (by a call of its own or a list), the "
                "others not\n",
                operation);
    else if (applied > 0)
        fprintf(stderr,
                "authfile: %s: the first %zu items were applied (by calls of their own or a list), "
                "the others not\n",
                operation, applied);
    else if (missing_piece(operation, &no_file) != NULL || no_room() != NULL)
        fprintf(stderr, "authfile: %s: none of the items was applied\n", operation);
    else
        /* The tool refuses every item the library would, so a failure here
         * is nearly always one of the file, after which the list applied
         * nothing. */
        fprintf(stderr,
                "authfile: %s: none of the items was applied, unless the library refused one: "
                "then those before it were\n",
                operation);
}

/* ---- the library's own lines ---------------------------------------------- */

static int g_held = -1, g_stderr = -1;

void library_output_hold(void) {
    int held, saved;
    fflush(stderr);
    held = memfd_create("authfile-messages", MFD_CLOEXEC);
    if (held < 0)
        return;
    saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || dup2(held, STDERR_FILENO) < 0) {
        if (saved >= 0)
            close(saved);
        close(held);
        return;
    }
    g_held = held;
    g_stderr = saved;
}

/* Without factory data the library logs the serial number and the brand
 * apart, each with the same cause; on standard error one line says it. */
#define NO_SERIAL "authfile: Unable to read serial number: "
#define NO_BRAND "authfile: Unable to read brand: "

static void show_folded(char *lines) {
    char *line = lines;
    while (*line != '\0') {
        char *end = strchrnul(line, '\n');
        char *next = *end == '\n' ? end + 1 : end;
        size_t cause_len = (size_t)(end - line) - (sizeof NO_SERIAL - 1);
        if (strncmp(line, NO_SERIAL, sizeof NO_SERIAL - 1) == 0 &&
            strncmp(next, NO_BRAND, sizeof NO_BRAND - 1) == 0 &&
            strncmp(next + sizeof NO_BRAND - 1, line + sizeof NO_SERIAL - 1, cause_len) == 0 &&
            (next[sizeof NO_BRAND - 1 + cause_len] == '\n' ||
             next[sizeof NO_BRAND - 1 + cause_len] == '\0')) {
            fprintf(stderr, "authfile: Unable to read serial number and brand: %.*s\n",
                    (int)cause_len, line + sizeof NO_SERIAL - 1);
            next = strchrnul(next, '\n');
            if (*next == '\n')
                ++next;
        } else {
            fprintf(stderr, "%.*s\n", (int)(end - line), line);
        }
        line = next;
    }
}

void library_output_show(void) {
    struct statx st;
    char *lines;
    if (g_held < 0)
        return;
    dup2(g_stderr, STDERR_FILENO);
    close(g_stderr);
    if (examine(g_held, "", AT_EMPTY_PATH, &st) == 0 && st.stx_size > 0 &&
        (lines = calloc((size_t)st.stx_size + 1, 1)) != NULL) {
        if (pread(g_held, lines, (size_t)st.stx_size, 0) == (ssize_t)st.stx_size)
            show_folded(lines);
        free(lines);
    }
    close(g_held);
    g_held = g_stderr = -1;
}
