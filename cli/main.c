/* SPDX-License-Identifier: Apache-2.0 */
/*
 * authfile: the device's HTTP Digest users from a shell, for first-boot,
 * factory-reset and provisioning scripts, configuration management and
 * administrators. A thin front end to libauthfile's public functions; the
 * library does the work and logs the causes of failures to syslog, which
 * this program also shows on standard error, so they are seen where there
 * is no syslog daemon.
 *
 * Passwords never come from the command line, where every local user can
 * read them in /proc, and nothing this program prints ever holds one.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "tool.h"

#include <authfile.h>

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

static const char USAGE[] =
    "Usage: authfile [--ws] COMMAND [ARGUMENTS]\n"
    "Manages the HTTP Digest users of /etc/apache2/digest_auth_passwd.\n"
    "\n"
    "  set [--ws] USER          set USER's password, read from standard input\n"
    "                           (its first line, nothing after it), or asked\n"
    "                           for twice on a terminal\n"
    "  delete [--ws] USER       remove USER\n"
    "  init [--yes]             reset the file to the single root entry (at a\n"
    "                           terminal, asks first)\n"
    "  realm [--ws]             print the realm\n"
    "  set-list [--ws]          set every USER:PASSWORD line of standard input,\n"
    "                           in one rewrite where the list format carries them\n"
    "  delete-list [--ws] USER...  remove every USER, in one rewrite likewise\n"
    "  list [--ws]              print the users of the realm, one a line\n"
    "  check [--ws] USER        compare a password (read as set reads it) with\n"
    "                           USER's entry; nothing changes\n"
    "\n"
    "  --ws                     the WS realm instead of the plain one\n"
    "  -n, --dry-run            change nothing; say what the change would do\n"
    "  --porcelain              print \"STATE USER\" lines on standard output\n"
    "                           (added, changed, unchanged, removed, absent)\n"
    "  -z, --null               set-list reads USER and PASSWORD fields each ended\n"
    "                           by a NUL; delete-list without USER reads such names\n"
    "  -q, --quiet              no feedback lines on standard error\n"
    "  -w, --wait=SECONDS       give up when the lock at /var/lock stays held\n"
    "                           that long (default: wait for a root program's\n"
    "                           lock, at most 10 s for one others may open)\n"
    "  --allow-empty            accept an empty password\n"
    "  -y, --yes                init: no question, reset at once\n"
    "  --help, --version\n"
    "Options may stand anywhere; \"--\" ends them, for a USER beginning with \"-\".\n"
    "Names are printed with a backslash doubled and every byte but printable\n"
    "ASCII as \\xHH.\n"
    "\n"
    "Exit status: 0 on success, 1 when the operation failed (the cause and what\n"
    "to do are on standard error), 2 for a usage error, 3 when the user file\n"
    "does not exist yet, 4 when init changed nothing because root's password\n"
    "is locked; check: 5 when the password does not match, 6 when USER has no\n"
    "entry.\n";

static const char *const COMMANDS[] = {"set",      "delete",      "init", "realm",
                                       "set-list", "delete-list", "list", "check"};

static int known_command(const char *name) {
    size_t i;
    for (i = 0; i < sizeof COMMANDS / sizeof COMMANDS[0]; ++i)
        if (strcmp(name, COMMANDS[i]) == 0)
            return 1;
    return 0;
}

/* Sets the flag an option names; 0 when it names none. */
static int take_option(const char *arg, struct args *out) {
    static const struct {
        const char *name, *short_name;
        size_t offset;
    } OPTIONS[] = {
        {"--ws", NULL, offsetof(struct args, ws)},
        {"--help", "-h", offsetof(struct args, help)},
        {"--version", NULL, offsetof(struct args, version)},
        {"--quiet", "-q", offsetof(struct args, quiet)},
        {"--dry-run", "-n", offsetof(struct args, dry_run)},
        {"--porcelain", NULL, offsetof(struct args, porcelain)},
        {"--allow-empty", NULL, offsetof(struct args, allow_empty)},
        {"--yes", "-y", offsetof(struct args, yes)},
        {"--null", "-z", offsetof(struct args, null)},
    };
    size_t i;
    for (i = 0; i < sizeof OPTIONS / sizeof OPTIONS[0]; ++i)
        if (strcmp(arg, OPTIONS[i].name) == 0 ||
            (OPTIONS[i].short_name != NULL && strcmp(arg, OPTIONS[i].short_name) == 0)) {
            *(int *)((char *)out + OPTIONS[i].offset) = 1;
            return 1;
        }
    return 0;
}

/* --wait=SECONDS, or -w (or --wait) and SECONDS as the next word: 1 when
 * argv[*i] is one, *i then past its value, and *bad set when that is not a
 * whole number of seconds (at most a day). */
static int take_wait(int argc, char **argv, int *i, struct args *out, const char **bad) {
    const char *value;
    char *end;
    long seconds;
    if (strncmp(argv[*i], "--wait=", 7) == 0)
        value = argv[*i] + 7;
    else if (strcmp(argv[*i], "-w") == 0 || strcmp(argv[*i], "--wait") == 0)
        value = *i + 1 < argc ? argv[++*i] : "";
    else
        return 0;
    errno = 0;
    seconds = strtol(value, &end, 10);
    if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || seconds > 86400)
        *bad = value;
    else
        out->wait_s = (int)seconds;
    return 1;
}

/* Options may stand anywhere on the line, before or after the command and
 * its arguments; "--" ends them, for user names beginning with "-". The
 * first other word is the command. */
static int parse(int argc, char **argv, struct args *out) {
    const char *unknown = NULL, *bad_wait = NULL;
    int i, options = 1;
    memset(out, 0, sizeof *out);
    out->wait_s = -1;
    out->item = calloc((size_t)argc + 1, sizeof *out->item);
    if (out->item == NULL)
        return refused("authfile", "out of memory");
    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (options && strcmp(arg, "--") == 0)
            options = 0;
        else if (options && take_option(arg, out))
            continue;
        else if (options && take_wait(argc, argv, &i, out, &bad_wait))
            continue;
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
    if (bad_wait != NULL)
        return usage_error("--wait takes a number of seconds, not '%s'", bad_wait);
    if (out->ws && strcmp(out->command, "init") == 0)
        return usage_error("init: unknown option '--ws'");
    if (out->yes && strcmp(out->command, "init") != 0)
        return usage_error("%s: unknown option '--yes'", out->command);
    return 0;
}

int main(int argc, char **argv) {
    struct args a;
    int rc;
    secrets_protect();
    /* The library logs without openlog, under its caller's identity: here
     * the tool's name, and on standard error as well. */
    openlog("authfile", LOG_PERROR, LOG_AUTHPRIV);
    rc = parse(argc, argv, &a);
    g_quiet = a.quiet;
    g_wait_s = a.wait_s;
    if (rc == 0 && a.help) {
        fputs(USAGE, stdout);
        rc = fflush(stdout) == 0 ? 0 : EXIT_FAILED;
    } else if (rc == 0 && a.version) {
        printf("authfile %s\n", AUTHFILE_VERSION_STRING);
        rc = fflush(stdout) == 0 ? 0 : EXIT_FAILED;
    } else if (rc == 0) {
        rc = run_command(&a);
    }
    free(a.item);
    return rc;
}
