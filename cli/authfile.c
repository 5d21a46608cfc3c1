/*
 * authfile: the device's HTTP Digest users from a shell, for first-boot,
 * factory-reset and provisioning scripts and for administrators. A thin
 * front end to libauthfile's public functions; the library does the work
 * and logs the causes of failures to syslog.
 *
 * Passwords never come from the command line, where every local user can
 * read them in /proc, and nothing this program prints ever holds one.
 */
#define _GNU_SOURCE
#include <authfile.h>

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#define EXIT_USAGE 2

/* The library's limits on user names (see authfile.h): a key of at most
 * 255 bytes, which in the WS realm is the base64 form of the name. */
#define KEY_MAX 255
#define WS_NAME_MAX (KEY_MAX / 4 * 3)

static const char USAGE[] =
    "Usage: authfile COMMAND [--ws] [ARGUMENTS]\n"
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
    "\n"
    "Exit status: 0 on success, 2 for a usage error, otherwise 1 or the\n"
    "library's status; the cause of a failure is in the system log.\n";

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
    return 1;
}

/* The library failed with rc: its status is the exit status where it fits. */
static int failed(const char *operation, const char *user, int rc) {
    fprintf(stderr, "authfile: %s%s%s failed", operation, user ? " " : "", user ? user : "");
    if (rc > 1)
        fprintf(stderr, " (status %d: %s)", rc, strerror(rc));
    fputs("; the cause is in the system log", stderr);
    if (rc == ENOENT)
        fputs(" (no user file yet? 'authfile init' creates it)", stderr);
    else if (geteuid() != 0)
        fputs(" (changes need root)", stderr);
    fputs("\n", stderr);
    return rc > 0 && rc < 256 ? rc : 1;
}

/* ---- arguments ---------------------------------------------------------- */

struct args {
    int ws;
    int count;   /* positional arguments */
    char **item;
};

/* Takes --ws (where allowed) and the positional arguments of one command;
 * "--" ends the options, for user names beginning with "-". */
static int parse(const char *command, int allow_ws, int argc, char **argv, struct args *out) {
    int i, options = 1;
    out->ws = 0;
    out->count = 0;
    out->item = calloc((size_t)argc + 1, sizeof *out->item);
    if (out->item == NULL)
        return refused(command, "out of memory");
    for (i = 0; i < argc; ++i) {
        if (options && strcmp(argv[i], "--") == 0)
            options = 0;
        else if (options && allow_ws && strcmp(argv[i], "--ws") == 0)
            out->ws = 1;
        else if (options && argv[i][0] == '-' && argv[i][1] != '\0')
            return usage_error("%s: unknown option '%s'", command, argv[i]);
        else
            out->item[out->count++] = argv[i];
    }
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
        return 1;
    rc = digest_user_set(user, password, a->ws);
    forget(password, size);
    return rc == 0 ? 0 : failed("set", user, rc);
}

static int cmd_delete(const struct args *a) {
    int rc = digest_user_delete(a->item[0], a->ws);
    return rc == 0 ? 0 : failed("delete", a->item[0], rc);
}

static int cmd_init(void) {
    int rc = digest_user_init();
    return rc == 0 ? 0 : failed("init", NULL, rc);
}

static int cmd_realm(const struct args *a) {
    char realm[KEY_MAX + 1];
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
    failed(operation, NULL, rc);
    fprintf(stderr, "authfile: %s: items before a failing one stay applied\n", operation);
    return 1;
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

static int run(const char *command, int argc, char **argv) {
    struct args a;
    int allow_ws = strcmp(command, "init") != 0;
    int rc = parse(command, allow_ws, argc, argv, &a);
    if (rc == 0) {
        if (strcmp(command, "set") == 0)
            rc = one_user(command, &a) ? EXIT_USAGE : cmd_set(&a);
        else if (strcmp(command, "delete") == 0)
            rc = one_user(command, &a) ? EXIT_USAGE : cmd_delete(&a);
        else if (strcmp(command, "init") == 0)
            rc = no_operands(command, &a) ? EXIT_USAGE : cmd_init();
        else if (strcmp(command, "realm") == 0)
            rc = no_operands(command, &a) ? EXIT_USAGE : cmd_realm(&a);
        else if (strcmp(command, "set-list") == 0)
            rc = no_operands(command, &a) ? EXIT_USAGE : cmd_set_list(&a);
        else
            rc = cmd_delete_list(&a);
    }
    free(a.item);
    return rc;
}

int main(int argc, char **argv) {
    static const char *const COMMANDS[] = {"set", "delete", "init", "realm", "set-list",
                                           "delete-list"};
    size_t i;
    if (argc < 2)
        return usage_error("no command given");
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(USAGE, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("authfile %s\n", AUTHFILE_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    for (i = 0; i < sizeof COMMANDS / sizeof COMMANDS[0]; ++i)
        if (strcmp(argv[1], COMMANDS[i]) == 0)
            return run(argv[1], argc - 2, argv + 2);
    return usage_error("unknown command '%s'", argv[1]);
}
