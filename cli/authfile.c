/* SPDX-License-Identifier: Apache-2.0 */
/*
 * authfile: the device's HTTP Digest users from a shell, for first-boot,
 * factory-reset and provisioning scripts and for administrators. A thin
 * front end to libauthfile's public functions; the library does the work
 * and logs the causes of failures to syslog, which this program also shows
 * on standard error, so they are seen where there is no syslog daemon.
 *
 * Passwords never come from the command line, where every local user can
 * read them in /proc, and nothing this program prints ever holds one.
 */
#define _GNU_SOURCE
#include <authfile.h>

#include <errno.h>
#include <grp.h>
#include <shadow.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

/* Exit statuses, documented in authfile(8). */
#define EXIT_FAILED 1
#define EXIT_USAGE 2
#define EXIT_NO_USER_FILE 3
#define EXIT_ROOT_LOCKED 4

/* What the library needs, named in the tool's explanations. */
#define USER_FILE "/etc/apache2/digest_auth_passwd"
#define USER_DIR "/etc/apache2"
#define LOCK_DIR "/var/lock"
#define CONF_FILE "/etc/authfile.conf"
#define CONF_SIZE_MAX (64 * 1024)
#define CONF_KEY "initial_root_password="
#ifndef AUTHFILE_EXAMPLE_CONF
#define AUTHFILE_EXAMPLE_CONF "/usr/share/doc/authfile/examples/authfile.conf"
#endif
#define CREATE_EMPTY \
    "install -o root -g shadow -m 0640 /dev/null " USER_FILE

/* The library's limits on user names (see authfile.h): a key of at most
 * 255 bytes, which in the WS realm is the base64 form of the name. */
#define KEY_MAX 255
#define WS_NAME_MAX (KEY_MAX / 4 * 3)

static const char USAGE[] =
    "Usage: authfile [--ws] COMMAND [ARGUMENTS]\n"
    "Manages the HTTP Digest users of /etc/apache2/digest_auth_passwd.\n"
    "\n"
    "  set [--ws] USER          set USER's password, read from standard input\n"
    "                           (one line), or asked for twice on a terminal\n"
    "  delete [--ws] USER       remove USER\n"
    "  init                     reset the file to the single root entry\n"
    "  realm [--ws]             print the realm\n"
    "  set-list [--ws]          set every USER:PASSWORD line of standard input,\n"
    "                           under one hold of the lock\n"
    "  delete-list [--ws] USER...  remove every USER, under one hold of the lock\n"
    "\n"
    "  --ws                     the WS realm instead of the plain one\n"
    "  --help, --version\n"
    "Options may stand anywhere; \"--\" ends them, for a USER beginning with \"-\".\n"
    "\n"
    "Exit status: 0 on success, 1 when the operation failed (the cause and what\n"
    "to do are on standard error), 2 for a usage error, 3 when the user file\n"
    "does not exist yet, 4 when init changed nothing because root's password\n"
    "is locked.\n";

/* ---- messages ----------------------------------------------------------- */

static int usage_error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs("authfile: ", stderr);
    vfprintf(stderr, format, ap);
    fputs(" (try 'authfile --help')\n", stderr);
    va_end(ap);
    return EXIT_USAGE;
}

/* A refusal by the tool itself, before the library was called. */
static int refused(const char *operation, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "authfile: %s: ", operation);
    vfprintf(stderr, format, ap);
    fputs("; nothing changed\n", stderr);
    va_end(ap);
    return EXIT_FAILED;
}

static int user_file_missing(void) {
    return access(USER_FILE, F_OK) != 0 && errno == ENOENT;
}

/* The library leaves the file as it was, and succeeds, when root's shadow
 * password is locked; init then cannot help. */
static int root_is_locked(void) {
    const struct spwd *root = getspnam("root");
    return root != NULL && root->sp_pwdp != NULL &&
           (root->sp_pwdp[0] == '!' || root->sp_pwdp[0] == '*');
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
    struct stat st;
    FILE *conf;
    int set;
    if (stat(CONF_FILE, &st) != 0)
        return errno == ENOENT
                   ? CONF_FILE " does not exist; create it (root:root, mode 0600) with the line "
                               "initial_root_password=VALUE, see authfile.conf(5) and the "
                               "example " AUTHFILE_EXAMPLE_CONF
                   : NULL;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0)
        return CONF_FILE " must be a regular file of root that no one else may access; "
                         "chown root:root " CONF_FILE " && chmod 0600 " CONF_FILE;
    if (st.st_size > CONF_SIZE_MAX)
        return CONF_FILE " is larger than 64 KiB, more than its one setting needs; "
                         "keep the line initial_root_password=VALUE";
    conf = fopen(CONF_FILE, "re");
    if (conf == NULL)
        return NULL;
    set = conf_sets_password(conf);
    fclose(conf);
    return set ? NULL
               : CONF_FILE " sets no initial_root_password; add the line "
                           "initial_root_password=VALUE, see authfile.conf(5)";
}

/* What the library found missing or was refused, found again by looking at
 * what it needs in the order it needs them, with what to do; NULL when
 * none of them is wanting. *no_file is set when the user file is missing. */
static const char *missing_piece(const char *operation, int *no_file) {
    int init = strcmp(operation, "init") == 0;
    const char *problem;
    struct stat st;
    *no_file = 0;
    if (geteuid() != 0)
        return "only root may change the user file; run authfile as root";
    if (stat(LOCK_DIR, &st) != 0 || !S_ISDIR(st.st_mode))
        return "the lock directory " LOCK_DIR " does not exist; create it "
               "(mkdir -m 1777 " LOCK_DIR ") and try again";
    if (stat(USER_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) {
        *no_file = !init;
        return init ? "the directory " USER_DIR " does not exist; create it "
                      "(mkdir -m 0755 " USER_DIR ") and run 'authfile init' again"
                    : "the directory " USER_DIR " does not exist; create it "
                      "(mkdir -m 0755 " USER_DIR "), then 'authfile init' creates the user file";
    }
    if (init && (problem = conf_problem()) != NULL)
        return problem;
    if (lstat(USER_FILE, &st) != 0) {
        if (errno != ENOENT || init)
            return NULL;
        *no_file = 1;
        return root_is_locked()
                   ? "there is no user file yet, and 'authfile init' cannot create it while "
                     "root's password is locked; create an empty one (" CREATE_EMPTY
                     ") and try again"
                   : "there is no user file yet; 'authfile init' creates it";
    }
    if (S_ISLNK(st.st_mode))
        return USER_FILE " is a symbolic link, which is not followed; put the file itself "
                         "in its place";
    if (!S_ISREG(st.st_mode))
        return USER_FILE " is not a regular file; move it away, then run 'authfile init'";
    if (getgrnam("shadow") == NULL)
        return "there is no group 'shadow', which the user file is given to for the web "
               "server's worker; create it (groupadd --system shadow) and try again";
    return NULL;
}

/* The library failed with rc, after logging the cause, which openlog's
 * LOG_PERROR has shown on standard error just above. This line names the
 * operation, what was missing or refused and what to do; the status tells
 * a script whether the user file is missing. */
static int failed(const char *operation, const char *user, int rc) {
    int no_file;
    const char *piece = missing_piece(operation, &no_file);
    fprintf(stderr, "authfile: %s%s%s failed: ", operation, user ? " " : "", user ? user : "");
    if (piece != NULL)
        fprintf(stderr, "%s\n", piece);
    else if (rc > 1)
        fprintf(stderr, "%s; the message above (also in the system log) names the step\n",
                strerror(rc));
    else
        fputs("the message above (also in the system log) says why\n", stderr);
    return no_file ? EXIT_NO_USER_FILE : EXIT_FAILED;
}

/* ---- arguments ---------------------------------------------------------- */

struct args {
    const char *command;
    int ws;
    int help, version;
    int count;   /* positional arguments after the command */
    char **item;
};

static const char *const COMMANDS[] = {"set", "delete", "init", "realm", "set-list",
                                       "delete-list"};

static int known_command(const char *name) {
    size_t i;
    for (i = 0; i < sizeof COMMANDS / sizeof COMMANDS[0]; ++i)
        if (strcmp(name, COMMANDS[i]) == 0)
            return 1;
    return 0;
}

/* Options may stand anywhere on the line, before or after the command and
 * its arguments; "--" ends them, for user names beginning with "-". The
 * first other word is the command. */
static int parse(int argc, char **argv, struct args *out) {
    const char *unknown = NULL;
    int i, options = 1;
    memset(out, 0, sizeof *out);
    out->item = calloc((size_t)argc + 1, sizeof *out->item);
    if (out->item == NULL)
        return refused("authfile", "out of memory");
    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (options && strcmp(arg, "--") == 0)
            options = 0;
        else if (options && strcmp(arg, "--ws") == 0)
            out->ws = 1;
        else if (options && (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0))
            out->help = 1;
        else if (options && strcmp(arg, "--version") == 0)
            out->version = 1;
        else if (options && arg[0] == '-' && arg[1] != '\0') {
            if (unknown == NULL)
                unknown = arg;
        } else if (out->command == NULL)
            out->command = arg;
        else
            out->item[out->count++] = argv[i];
    }
    if (out->help || out->version)
        return 0;
    if (out->command == NULL && unknown != NULL)
        return usage_error("unknown option '%s'", unknown);
    if (out->command == NULL)
        return usage_error("no command given");
    if (!known_command(out->command))
        return usage_error("unknown command '%s'", out->command);
    if (unknown != NULL)
        return usage_error("%s: unknown option '%s'", out->command, unknown);
    if (out->ws && strcmp(out->command, "init") == 0)
        return usage_error("init: unknown option '--ws'");
    return 0;
}

static int one_user(const char *command, const struct args *a) {
    if (a->count != 1)
        return usage_error("%s takes one USER", command);
    return 0;
}

static int no_operands(const char *command, const struct args *a) {
    if (a->count != 0)
        return usage_error("%s takes no USER", command);
    return 0;
}

/* The names the library refuses, told before anything is applied. */
static const char *name_problem(const char *user, int ws) {
    size_t len = strlen(user);
    if (len == 0)
        return "an empty user name";
    if (len > (ws ? WS_NAME_MAX : KEY_MAX))
        return "a user name longer than the file can hold";
    if (!ws && strpbrk(user, "\n\r:") != NULL)
        return "a user name with a line break or ':'";
    /* The web server trims a line's leading white space and takes a "#"
     * there for a comment. */
    if (!ws && (strchr(" \t\v\f", user[0]) != NULL || user[0] == '#'))
        return "a user name beginning with white space or '#'";
    return NULL;
}

/* ---- passwords ---------------------------------------------------------- */

static struct termios g_saved_terminal;
static volatile sig_atomic_t g_echo_off;

/* A signal while the terminal does not echo gives the echo back first. */
static void restore_terminal_and_die(int sig) {
    if (g_echo_off)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

static void catch_signals(void (*handler)(int)) {
    static const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    size_t i;
    for (i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; ++i)
        signal(SIGNALS[i], handler);
}

/* One line of stream without its newline, in *line (free with forget);
 * -1 at the end of the input, -2 for a line holding a NUL byte. */
static ssize_t read_line(FILE *stream, char **line, size_t *size) {
    ssize_t n = getline(line, size, stream);
    if (n < 0)
        return -1;
    if (n > 0 && (*line)[n - 1] == '\n')
        (*line)[--n] = '\0';
    return strlen(*line) == (size_t)n ? n : -2;
}

static void forget(char *secret, size_t size) {
    if (secret != NULL)
        explicit_bzero(secret, size);
    free(secret);
}

/* Asks on the terminal with echo off; the answer or NULL. */
static char *ask(const char *prompt, size_t *size) {
    struct termios quiet = g_saved_terminal;
    char *answer = NULL;
    ssize_t n;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    g_echo_off = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        g_echo_off = 0;
        return NULL;
    }
    fputs(prompt, stderr);
    n = read_line(stdin, &answer, size);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    g_echo_off = 0;
    fputs("\n", stderr);
    if (n < 0) {
        forget(answer, *size);
        return NULL;
    }
    return answer;
}

/* The password twice from the terminal; NULL after a message. */
static char *password_from_terminal(size_t *size) {
    char *first, *second;
    size_t second_size = 0;
    int same;
    if (tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) {
        refused("set", "cannot use the terminal: %s", strerror(errno));
        return NULL;
    }
    catch_signals(restore_terminal_and_die);
    first = ask("New password: ", size);
    second = first ? ask("Retype new password: ", &second_size) : NULL;
    catch_signals(SIG_DFL);
    same = first && second && strcmp(first, second) == 0;
    forget(second, second_size);
    if (!same) {
        forget(first, *size);
        refused("set", first && second ? "the passwords differ" : "no password given");
        return NULL;
    }
    return first;
}

/* The password from standard input: one line, its newline removed. */
static char *password_from_stdin(size_t *size) {
    char *line = NULL;
    ssize_t n = read_line(stdin, &line, size);
    if (n >= 0)
        return line;
    forget(line, *size);
    refused("set", n == -2 ? "the password holds a NUL byte"
                           : "no password on standard input (one line expected)");
    return NULL;
}

/* ---- list text ---------------------------------------------------------- */

struct text {
    char *data;
    size_t len, size;
};

static int append(struct text *t, const char *s, size_t n) {
    if (t->len + n + 1 > t->size) {
        size_t size = (t->len + n + 1) * 2;
        char *grown = malloc(size);
        if (grown == NULL)
            return -1;
        if (t->data != NULL)
            memcpy(grown, t->data, t->len);
        forget(t->data, t->size);  /* never leave a copy of a password behind */
        t->data = grown;
        t->size = size;
    }
    memcpy(t->data + t->len, s, n);
    t->len += n;
    t->data[t->len] = '\0';
    return 0;
}

/* The standard base64 (RFC 4648, "=" padded) the list functions take. */
static char *base64(const struct text *t) {
    static const char TABLE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *in = (const unsigned char *)t->data;
    char *out = malloc((t->len + 2) / 3 * 4 + 1), *o = out;
    size_t i;
    if (out == NULL)
        return NULL;
    for (i = 0; i < t->len; i += 3) {
        unsigned v = (unsigned)in[i] << 16;
        if (i + 1 < t->len)
            v |= (unsigned)in[i + 1] << 8;
        if (i + 2 < t->len)
            v |= in[i + 2];
        *o++ = TABLE[v >> 18];
        *o++ = TABLE[(v >> 12) & 63];
        *o++ = i + 1 < t->len ? TABLE[(v >> 6) & 63] : '=';
        *o++ = i + 2 < t->len ? TABLE[v & 63] : '=';
    }
    *o = '\0';
    return out;
}

/* Why the list format cannot carry this USER:PASSWORD line, or NULL. Items
 * are split at spaces, and an item at its colons. */
static const char *list_line_problem(char *line, int ws) {
    char *colon = strchr(line, ':');
    const char *problem;
    if (colon == NULL)
        return "no ':' between user and password";
    *colon = '\0';
    problem = name_problem(line, ws);
    if (problem == NULL && strchr(line, ' ') != NULL)
        problem = "a user name with a space, which a list cannot carry";
    *colon = ':';
    if (problem != NULL)
        return problem;
    if (colon[1] == '\0')
        return "an empty password, which a list cannot carry";
    if (strpbrk(colon + 1, " :") != NULL)
        return "a password with a space or ':', which a list cannot carry (use 'authfile set')";
    return NULL;
}

/* ---- commands ----------------------------------------------------------- */

static int cmd_set(const struct args *a) {
    const char *user = a->item[0];
    const char *problem = name_problem(user, a->ws);
    size_t size = 0;
    char *password;
    int rc;
    if (problem != NULL)
        return refused("set", "%s", problem);
    password = isatty(STDIN_FILENO) ? password_from_terminal(&size) : password_from_stdin(&size);
    if (password == NULL)
        return EXIT_FAILED;
    rc = digest_user_set(user, password, a->ws);
    forget(password, size);
    return rc == 0 ? 0 : failed("set", user, rc);
}

static int cmd_delete(const struct args *a) {
    int rc = digest_user_delete(a->item[0], a->ws);
    return rc == 0 ? 0 : failed("delete", a->item[0], rc);
}

/* The library leaves the file as it was, and succeeds, when root's shadow
 * password is locked; a provisioning script must notice, so the tool says
 * so and exits with a status of its own. */
static int cmd_init(void) {
    int rc = digest_user_init();
    if (rc != 0)
        return failed("init", NULL, rc);
    if (!root_is_locked())
        return 0;
    if (user_file_missing())
        fputs("authfile: init: root's password is locked in the shadow database, so no user "
              "file was made; give root a password (passwd root) and run init again, or create "
              "an empty one (" CREATE_EMPTY ") and add users with 'authfile set'\n",
              stderr);
    else
        fputs("authfile: init: root's password is locked in the shadow database, so the user "
              "file was left as it was; give root a password (passwd root) and run init again "
              "to reset it\n",
              stderr);
    return EXIT_ROOT_LOCKED;
}

static int cmd_realm(const struct args *a) {
    char realm[AUTHFILE_REALM_SIZE];
    if (digest_realm_get(realm, sizeof realm, a->ws) != 0)
        return failed("realm", NULL, 1);
    printf("%s\n", realm);
    return fflush(stdout) == 0 ? 0 : 1;
}

/* Calls list on the base64 form of t; frees t. */
static int apply_list(const char *operation, struct text *t, int (*list)(const char *, int),
                      int ws) {
    char *params = base64(t);
    int rc = params ? list(params, ws) : -1;
    if (params != NULL)
        forget(params, strlen(params));
    forget(t->data, t->size);
    if (rc < 0)
        return refused(operation, "out of memory");
    if (rc == 0)
        return 0;
    rc = failed(operation, NULL, rc);
    /* The tool refuses every item the library would, so a failure here is
     * nearly always one of the file, after which the list applied nothing. */
    fprintf(stderr,
            "authfile: %s: none of the items was applied, unless the library refused one: "
            "then those before it were\n",
            operation);
    return rc;
}

static int cmd_set_list(const struct args *a) {
    struct text t = {NULL, 0, 0};
    char *line = NULL;
    size_t size = 0;
    ssize_t n;
    unsigned number = 0;
    const char *problem = NULL;
    if (isatty(STDIN_FILENO))
        return usage_error("set-list reads USER:PASSWORD lines from a pipe or a file, "
                           "not from a terminal, which would show them");
    while (problem == NULL && (n = read_line(stdin, &line, &size)) != -1) {
        ++number;
        if (n == 0)
            continue;
        problem = n == -2 ? "a NUL byte" : list_line_problem(line, a->ws);
        if (problem == NULL && ((t.len > 0 && append(&t, " ", 1) != 0) ||
                                append(&t, line, (size_t)n) != 0))
            problem = "out of memory";
    }
    forget(line, size);
    if (problem != NULL) {
        forget(t.data, t.size);
        return refused("set-list", "line %u: %s", number, problem);
    }
    if (t.len == 0)
        return 0;  /* an empty list changes nothing */
    return apply_list("set-list", &t, digest_user_set_list, a->ws);
}

static int cmd_delete_list(const struct args *a) {
    struct text t = {NULL, 0, 0};
    const char *problem = NULL;
    int i;
    if (a->count == 0)
        return usage_error("delete-list takes at least one USER");
    for (i = 0; i < a->count; ++i) {
        const char *user = a->item[i];
        problem = name_problem(user, a->ws);
        if (problem == NULL && strchr(user, ' ') != NULL)
            problem = "a user name with a space, which a list cannot carry";
        if (problem == NULL &&
            ((t.len > 0 && append(&t, " ", 1) != 0) || append(&t, user, strlen(user)) != 0))
            problem = "out of memory";
        if (problem != NULL) {
            forget(t.data, t.size);
            return refused("delete-list", "user %d: %s", i + 1, problem);
        }
    }
    return apply_list("delete-list", &t, digest_user_delete_list, a->ws);
}

/* ---- main --------------------------------------------------------------- */

static int run(const struct args *a) {
    const char *command = a->command;
    if (strcmp(command, "set") == 0)
        return one_user(command, a) ? EXIT_USAGE : cmd_set(a);
    if (strcmp(command, "delete") == 0)
        return one_user(command, a) ? EXIT_USAGE : cmd_delete(a);
    if (strcmp(command, "init") == 0)
        return no_operands(command, a) ? EXIT_USAGE : cmd_init();
    if (strcmp(command, "realm") == 0)
        return no_operands(command, a) ? EXIT_USAGE : cmd_realm(a);
    if (strcmp(command, "set-list") == 0)
        return no_operands(command, a) ? EXIT_USAGE : cmd_set_list(a);
    return cmd_delete_list(a);
}

int main(int argc, char **argv) {
    struct args a;
    int rc;
    /* The library logs without openlog, under its caller's identity: here
     * the tool's name, and on standard error as well. */
    openlog("authfile", LOG_PERROR, LOG_AUTHPRIV);
    rc = parse(argc, argv, &a);
    if (rc == 0 && a.help) {
        fputs(USAGE, stdout);
        rc = fflush(stdout) == 0 ? 0 : EXIT_FAILED;
    } else if (rc == 0 && a.version) {
        printf("authfile %s\n", AUTHFILE_VERSION_STRING);
        rc = fflush(stdout) == 0 ? 0 : EXIT_FAILED;
    } else if (rc == 0) {
        rc = run(&a);
    }
    free(a.item);
    return rc;
}
