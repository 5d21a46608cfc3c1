/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Secrets in: the password from a terminal, asked for without echo, or
 * from standard input, and a list's USER:PASSWORD lines; and a person's
 * yes before a change that cannot be undone. Input is read with read(2)
 * into buffers of the tool's own, wiped before they go, so no copy stays
 * in a stdio buffer; the process cannot dump core or be traced while it
 * holds them.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "tool.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

/* The terminal's line buffer (Linux's N_TTY) holds 4,096 bytes: a line
 * typed in canonical mode keeps at most 4,095 bytes before its newline and
 * the rest is dropped, so a line of that length may have been cut. */
#define TERMINAL_LINE_MAX 4095
/* More than any password; a list of the library's most items fits. */
#define PASSWORD_INPUT_MAX (1024 * 1024)
#define LIST_INPUT_MAX (48 * 1024 * 1024)

void secrets_protect(void) {
    const struct rlimit none = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void forget(char *secret, size_t size) {
    if (secret != NULL)
        explicit_bzero(secret, size);
    free(secret);
}

/* ---- reading ------------------------------------------------------------ */

struct buffer {
    char *data;
    size_t len, size;
};

/* Room for n more bytes and a terminator; the old copy is wiped. */
static int reserve(struct buffer *b, size_t n) {
    char *grown;
    size_t size;
    if (b->len + n + 1 <= b->size)
        return 0;
    size = (b->len + n + 1) * 2;
    grown = malloc(size);
    if (grown == NULL)
        return -1;
    if (b->data != NULL)
        memcpy(grown, b->data, b->len);
    forget(b->data, b->size);
    b->data = grown;
    b->size = size;
    return 0;
}

/* Reads fd into b up to its end, or with one_line up to the end of its
 * first line and not a byte further: a line is read a byte at a time, so
 * whatever follows stays in the pipe or the file for the next reader, and
 * a caller that keeps its end of the pipe open until the tool answers gets
 * its answer. 0, -1 on a read error, -2 past max bytes. */
static int read_into(int fd, struct buffer *b, size_t max, int one_line) {
    for (;;) {
        ssize_t n;
        if (reserve(b, 4096) != 0)
            return -1;
        n = read(fd, b->data + b->len, one_line ? 1 : b->size - b->len - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        b->len += (size_t)n;
        b->data[b->len] = '\0';
        if (b->len > max)
            return -2;
        if (n == 0 || (one_line && b->data[b->len - 1] == '\n'))
            return 0;
    }
}

/* ---- the terminal ------------------------------------------------------- */

static struct termios g_saved_terminal, g_quiet_terminal;
static volatile sig_atomic_t g_echo_off;
static const char *volatile g_prompt;

static void write_all(int fd, const char *s) {
    size_t len = strlen(s);
    while (len > 0) {
        ssize_t n = write(fd, s, len);
        if (n <= 0 && errno != EINTR)
            return;
        if (n > 0) {
            s += n;
            len -= (size_t)n;
        }
    }
}

/* A signal that ends the process while the terminal does not echo gives
 * the echo back first, then ends it as it would have. */
static void restore_terminal_and_die(int sig) {
    if (g_echo_off)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

/* Ctrl-Z: the shell gets the terminal as it was, and the process stops;
 * the SIGCONT that continues it takes the echo away again. */
static void restore_terminal_and_stop(int sig) {
    int saved = errno;
    sigset_t stop;
    if (g_echo_off)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    signal(sig, SIG_DFL);
    sigemptyset(&stop);
    sigaddset(&stop, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &stop, NULL); /* stops here, until continued */
    signal(sig, restore_terminal_and_stop);
    errno = saved;
}

/* Continued (after Ctrl-Z and fg, or a SIGSTOP): the echo off again, and
 * the prompt shown anew, since the shell has written over the line. */
static void quiet_again(int sig) {
    int saved = errno;
    (void)sig;
    if (g_echo_off) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_quiet_terminal);
        write_all(STDERR_FILENO, "\n");
        write_all(STDERR_FILENO, g_prompt);
    }
    errno = saved;
}

/* Every signal whose default action ends the process. */
static const int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,
                                     SIGBUS,  SIGFPE,    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,
                                     SIGALRM, SIGTERM,   SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                     SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

static void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = handler == quiet_again || handler == restore_terminal_and_stop ? SA_RESTART : 0;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, NULL);
}

static void catch_signals(int on) {
    size_t i;
    int sig;
    for (i = 0; i < sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0]; ++i)
        set_handler(ENDING_SIGNALS[i], on ? restore_terminal_and_die : SIG_DFL);
    for (sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        set_handler(sig, on ? restore_terminal_and_die : SIG_DFL);
    set_handler(SIGTSTP, on ? restore_terminal_and_stop : SIG_DFL);
    set_handler(SIGCONT, on ? quiet_again : SIG_DFL);
}

/* The answer to prompt, typed without echo, its newline removed: 0, -1 at
 * the end of input or on a failure, -2 for a line the terminal may have
 * cut. */
static int ask(const char *prompt, struct buffer *answer) {
    int rc;
    char *nl;
    g_quiet_terminal = g_saved_terminal;
    g_quiet_terminal.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    g_prompt = prompt;
    g_echo_off = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quiet_terminal) != 0) {
        g_echo_off = 0;
        return -1;
    }
    write_all(STDERR_FILENO, prompt);
    rc = read_into(STDIN_FILENO, answer, TERMINAL_LINE_MAX + 1, 1);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    g_echo_off = 0;
    write_all(STDERR_FILENO, "\n");
    nl = answer->data != NULL ? memchr(answer->data, '\n', answer->len) : NULL;
    if (rc != 0 || nl == NULL)
        return -1;
    *nl = '\0';
    if ((size_t)(nl - answer->data) >= TERMINAL_LINE_MAX)
        return -2;
    answer->len = (size_t)(nl - answer->data);
    return 0;
}

static char *password_from_terminal(const char *operation, int confirm, size_t *size) {
    struct buffer first = {NULL, 0, 0}, second = {NULL, 0, 0};
    int rc, same;
    if (tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) {
        refused(operation, "cannot use the terminal: %s", strerror(errno));
        return NULL;
    }
    catch_signals(1);
    rc = ask(confirm ? "New password: " : "Password: ", &first);
    if (rc == 0 && confirm)
        rc = ask("Retype new password: ", &second);
    catch_signals(0);
    same = rc == 0 && (!confirm || strcmp(first.data, second.data) == 0);
    forget(second.data, second.size);
    if (!same) {
        forget(first.data, first.size);
        refused(operation, "%s",
                rc == -2 ? "the password is as long as a terminal line can be (4,095 bytes) and "
                           "may have been cut; give it on standard input instead"
                : rc != 0 ? "no password given"
                          : "the passwords differ");
        return NULL;
    }
    *size = first.size;
    return first.data;
}

/* Whether a person runs the tool at a terminal: standard input and
 * standard error are terminals, and standard input is the tool's
 * controlling terminal with the tool in its foreground. A boot script on
 * /dev/console (never a controlling terminal), a job in the background and
 * a program that reads the tool's messages through a pipe are none. */
int person_at_terminal(void) {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground != -1 && foreground == getpgrp() && isatty(STDERR_FILENO);
}

/* Asks question on standard error; 1 when the answer, a line of the
 * terminal, is "y" or "yes" in any case, 0 for any other and at the end
 * of input. A line typed before the question shows answers it, as for
 * rm -i and apt-get: a driver that types at once (script(1) fed by a pipe)
 * is not left waiting with its answer thrown away. */
int person_agrees(const char *question) {
    struct buffer answer = {NULL, 0, 0};
    int yes = 0, answered = 0, typed_ahead = 0;
    fflush(stderr);
    if (ioctl(STDIN_FILENO, FIONREAD, &typed_ahead) != 0)
        typed_ahead = 0;
    write_all(STDERR_FILENO, question);
    if (read_into(STDIN_FILENO, &answer, TERMINAL_LINE_MAX + 1, 1) == 0 && answer.len > 0 &&
        answer.data[answer.len - 1] == '\n') {
        answer.data[answer.len - 1] = '\0';
        answered = 1;
        yes = strcasecmp(answer.data, "y") == 0 || strcasecmp(answer.data, "yes") == 0;
    }
    /* No answer, or one echoed before the question, ended no line after it:
     * the next message starts one. */
    if (!answered || typed_ahead > 0)
        write_all(STDERR_FILENO, "\n");
    free(answer.data);
    return yes;
}

/* ---- standard input ----------------------------------------------------- */

/* The first line of standard input; what follows it is left unread. */
static char *password_from_stdin(const char *operation, size_t *size) {
    struct buffer in = {NULL, 0, 0};
    int rc = read_into(STDIN_FILENO, &in, PASSWORD_INPUT_MAX, 1);
    size_t len;
    if (rc != 0 || in.len == 0) {
        forget(in.data, in.size);
        refused(operation, "%s",
                rc == -2   ? "the first line of standard input holds more than 1 MiB, far more "
                             "than one password"
                : rc != 0  ? "standard input cannot be read"
                           : "no password on standard input (one line expected)");
        return NULL;
    }
    len = in.data[in.len - 1] == '\n' ? in.len - 1 : in.len;
    /* A line ended as on DOS or in a network protocol: the "\r" is the
     * line's end, not the password's. */
    if (len > 0 && in.data[len - 1] == '\r')
        --len;
    if (memchr(in.data, '\0', len) != NULL) {
        forget(in.data, in.size);
        refused(operation, "the password holds a NUL byte");
        return NULL;
    }
    explicit_bzero(in.data + len, in.len - len);
    *size = in.size;
    return in.data;
}

char *password_read(const char *operation, int confirm, int allow_empty, size_t *size) {
    char *password = isatty(STDIN_FILENO) ? password_from_terminal(operation, confirm, size)
                                          : password_from_stdin(operation, size);
    if (password != NULL && password[0] == '\0' && !allow_empty) {
        forget(password, *size);
        refused(operation, "an empty password (--allow-empty accepts one)");
        return NULL;
    }
    return password;
}

char *input_read_all(const char *operation, size_t *len, size_t *size) {
    struct buffer in = {NULL, 0, 0};
    int rc = read_into(STDIN_FILENO, &in, LIST_INPUT_MAX, 0);
    if (rc != 0) {
        forget(in.data, in.size);
        refused(operation, "%s",
                rc == -2 ? "standard input holds more than 48 MiB, more than a list can carry"
                         : "standard input cannot be read");
        return NULL;
    }
    if (in.data == NULL && reserve(&in, 0) != 0) {
        refused(operation, "out of memory");
        return NULL;
    }
    in.data[in.len] = '\0';
    *len = in.len;
    *size = in.size;
    return in.data;
}
