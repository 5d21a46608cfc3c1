/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The commands. A change reads the user file before the library's call and
 * again after it, and says what became of each user it names; a dry run
 * makes the library's own plan of the change into an anonymous file
 * instead of calling it, and says the same of that. Reading is done with
 * the library's own reader (state.cc), so both read every line as a change
 * of the library and the web server do.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "tool.h"

#include "state.h"

#include <authfile.h>

#include <apr_general.h>
#include <apr_hash.h>
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

/* The library's limits on user names (see authfile.h): a key of at most
 * 255 bytes, which in the WS realm is the base64 form of the name. */
#define KEY_MAX 255
#define WS_NAME_MAX (KEY_MAX / 4 * 3)

static apr_pool_t *g_pool;

/* ---- names and list lines ----------------------------------------------- */

/* Why the library would refuse the name (its own rule, digest_user_valid,
 * decides), or NULL: told before anything is applied. */
static const char *name_problem(const char *user, int ws) {
    size_t len = strlen(user);
    if (user_name_valid(user, ws))
        return NULL;
    if (len == 0)
        return "an empty user name";
    if (len > (ws ? WS_NAME_MAX : KEY_MAX))
        return "a user name longer than the file can hold";
    if (strpbrk(user, "\n\r:") != NULL)
        return "a user name with a line break or ':'";
    return "a user name beginning with white space or '#'";
}

/* A name as the tool prints it, on standard output and in its messages:
 * printable ASCII as it stands, a backslash doubled, every other byte as
 * \xHH. So every line holds exactly one name, whatever bytes it has (a
 * line break, a form feed, U+2028), and no name sends a terminal an
 * escape sequence. */
static const char *shown(const char *name) {
    const unsigned char *p;
    size_t n = 0;
    char *out, *o;
    for (p = (const unsigned char *)name; *p != '\0'; ++p)
        n += *p == '\\' ? 2 : *p >= 0x20 && *p < 0x7f ? 1 : 4;
    if (n == strlen(name))
        return name;
    out = o = apr_palloc(g_pool, n + 1);
    for (p = (const unsigned char *)name; *p != '\0'; ++p) {
        if (*p == '\\') {
            *o++ = '\\';
            *o++ = '\\';
        } else if (*p >= 0x20 && *p < 0x7f) {
            *o++ = (char)*p;
        } else {
            o += sprintf(o, "\\x%02x", *p);
        }
    }
    *o = '\0';
    return out;
}

/* Whether the library's list format carries the item: items are split at
 * spaces, and a set item at its first colon (and a password ends at the
 * next), so a name or password with a space, a WS name or a password with
 * a ':' and an empty password go by a call of their own. */
static int carried(enum change mode, const struct change_item *item) {
    if (mode == CHANGE_DELETE)
        return strchr(item->user, ' ') == NULL;
    return strpbrk(item->user, " :") == NULL && item->password[0] != '\0' &&
           strpbrk(item->password, " :") == NULL;
}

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
        forget(t->data, t->size); /* never leave a copy of a password behind */
        t->data = grown;
        t->size = size;
    }
    memcpy(t->data + t->len, s, n);
    t->len += n;
    t->data[t->len] = '\0';
    return 0;
}

static int append_item(struct text *t, const struct change_item *item) {
    return (t->len > 0 && append(t, " ", 1) != 0) || append(t, item->user, strlen(item->user)) != 0 ||
                   (item->password != NULL &&
                    (append(t, ":", 1) != 0 || append(t, item->password, strlen(item->password)) != 0))
               ? -1
               : 0;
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

/* ---- the realm and the library's calls ----------------------------------- */

/* The realm. A change logs its own lookup of it, so the tool's is kept
 * out of the log then (quietly): the log says it once. */
static int realm_of(char *buf, int ws, int quietly) {
    int mask = quietly ? setlogmask(LOG_MASK(LOG_EMERG)) : 0;
    int rc;
    library_output_hold();
    rc = digest_realm_get(buf, AUTHFILE_REALM_SIZE, ws);
    library_output_show();
    if (quietly)
        setlogmask(mask);
    return rc;
}

/* What one command changes, and how the library is asked to. */
struct request {
    const char *operation;
    const char *user; /* named in messages (as shown): a single set or delete */
    enum change mode;
    struct change_item *items;
    size_t count;
    int list; /* set-list or delete-list: the library's list calls where they carry the items */
};

/* One list call of the library for the items, in its base64 text. */
static int call_list(enum change mode, const struct change_item *items, size_t count, int ws) {
    struct text t = {NULL, 0, 0};
    char *params = NULL;
    size_t i;
    int rc = 1;
    for (i = 0; i < count && append_item(&t, &items[i]) == 0; ++i)
        ;
    if (i == count)
        params = base64(&t);
    forget(t.data, t.size);
    if (params == NULL) {
        fputs("authfile: out of memory\n", stderr);
        return 1;
    }
    rc = mode == CHANGE_SET ? digest_user_set_list(params, ws) : digest_user_delete_list(params, ws);
    forget(params, strlen(params));
    return rc;
}

/* The library's calls for r, in the order of its items: each run of items
 * the list format carries in one list call (one rewrite, under one hold of
 * the lock), each other item in a call of its own. 0, or the failing
 * call's result, with *applied the items before that call. */
static int call_library(const struct request *r, int ws, size_t *applied) {
    int rc = 0;
    size_t i = 0, end;
    *applied = 0;
    while (rc == 0 && i < r->count) {
        for (end = i; r->list && end < r->count && carried(r->mode, &r->items[end]); ++end)
            ;
        library_output_hold();
        if (end > i)
            rc = call_list(r->mode, r->items + i, end - i, ws);
        else if (r->mode == CHANGE_SET)
            rc = digest_user_set(r->items[i].user, r->items[i].password, ws);
        else
            rc = digest_user_delete(r->items[i].user, ws);
        library_output_show();
        i = end > i ? end : i + 1;
        if (rc == 0)
            *applied = i;
    }
    return rc;
}

static unsigned shadow_gid(void) {
    const struct group *g = shadow_group();
    return g != NULL ? (unsigned)g->gr_gid : 0;
}

/* ---- saying what became of the users ------------------------------------ */

static const char *const STATE_WORDS[] = {"added", "changed", "unchanged", "removed", "absent"};
static const char *const DONE[] = {
    "added user %s in realm %s", "changed the password of user %s in realm %s",
    "user %s in realm %s unchanged", "removed user %s from realm %s",
    "user %s was not in realm %s"};
static const char *const WOULD[] = {
    "would add user %s in realm %s", "would change the password of user %s in realm %s",
    "user %s in realm %s would stay unchanged", "would remove user %s from realm %s",
    "user %s is not in realm %s"};

static int writes(enum outcome o) {
    return o == OUTCOME_ADDED || o == OUTCOME_CHANGED || o == OUTCOME_REMOVED;
}

/* One line per user, at the place it is first named (none for a user a
 * failed change never reached); and, where the file
 * was rewritten though no user's line says so (the owner, group or mode it
 * had were mended), a last line saying that, so that a program can tell
 * from the lines alone whether the file changed. */
static int report(const struct args *a, const struct request *r, const char *realm,
                  const enum outcome *outcomes, int rewritten) {
    apr_hash_t *seen = apr_hash_make(g_pool);
    size_t i;
    for (i = 0; i < r->count; ++i) {
        const char *user = r->items[i].user;
        if (outcomes[i] == OUTCOME_NOT_APPLIED || apr_hash_get(seen, user, APR_HASH_KEY_STRING) != NULL)
            continue;
        apr_hash_set(seen, user, APR_HASH_KEY_STRING, "");
        if (a->porcelain)
            printf("%s %s\n", STATE_WORDS[outcomes[i]], shown(user));
        feedback((a->dry_run ? WOULD : DONE)[outcomes[i]], shown(user), realm);
        rewritten = rewritten && !writes(outcomes[i]);
    }
    if (rewritten) {
        if (a->porcelain)
            printf("file rewritten\n");
        feedback(a->dry_run ? "%s: the user file would be rewritten with the owner, group and "
                              "mode it should have"
                            : "%s: the user file was rewritten with the owner, group and mode it "
                              "should have",
                 r->operation);
    }
    if (a->dry_run)
        feedback("%s: a dry run; nothing changed", r->operation);
    return fflush(stdout) == 0 ? 0 : EXIT_FAILED;
}

/* After a failed change: what became of the users when the file changed
 * all the same (the calls before the failing one, or a rename whose
 * directory sync failed), so that a program reading the lines knows. */
static void report_partial(const struct args *a, const struct request *r, const char *realm,
                           const struct user_file *before) {
    struct user_file after = NO_USER_FILE;
    enum outcome *outcomes = apr_palloc(g_pool, r->count * sizeof *outcomes);
    if (user_file_open(&after) == 0 && !user_file_same(before, &after) &&
        user_file_outcomes(g_pool, before, &after, r->mode, r->items, r->count, a->ws, realm,
                           outcomes) == 0)
        report(a, r, realm, outcomes, 1);
    user_file_close(&after);
}

static int change_users(const struct args *a, const struct request *r) {
    char realm[AUTHFILE_REALM_SIZE];
    struct user_file before = NO_USER_FILE, after = NO_USER_FILE;
    enum outcome *outcomes;
    size_t applied;
    int rc, err;
    if (r->count == 0)
        return 0; /* an empty list changes nothing */
    if (realm_of(realm, a->ws, !a->dry_run) != 0)
        return failed(r->operation, r->user, 1);
    err = user_file_open(&before);
    if (a->dry_run) {
        rc = cannot(r->operation, r->user, err);
        if (rc == 0 && (err = user_file_predict(g_pool, &before, r->mode, r->items, r->count, a->ws,
                                                realm, shadow_gid(), &after)) != 0)
            rc = cannot(r->operation, r->user, err);
    } else {
        int held, watcher = lock_watch_start();
        int waited = lock_wait_bounded(r->operation, &held);
        rc = waited == 0 ? call_library(r, a->ws, &applied) : 0;
        if (held >= 0)
            close(held);
        lock_watch_stop(watcher);
        if (waited != 0) {
            user_file_close(&before);
            return waited;
        }
        if (rc != 0) {
            rc = failed(r->operation, r->user, rc);
            if (r->list)
                list_failed_note(r->operation, applied);
            report_partial(a, r, realm, &before);
        } else if ((err = user_file_open(&after)) != 0) {
            warning("%s: done, but the user file cannot be read again to say how: %s",
                    r->operation, strerror(err));
            rc = -1;
        }
    }
    outcomes = apr_palloc(g_pool, r->count * sizeof *outcomes);
    if (rc == 0 && (err = user_file_outcomes(g_pool, &before, &after, r->mode, r->items, r->count,
                                             a->ws, realm, outcomes)) != 0) {
        warning("%s: %s, but the user file cannot be read to say how: %s", r->operation,
                a->dry_run ? "the change is possible" : "done", strerror(err));
        rc = -1;
    }
    if (rc == 0)
        rc = report(a, r, realm, outcomes, !user_file_same(&before, &after));
    user_file_close(&before);
    user_file_close(&after);
    return rc < 0 ? 0 : rc;
}

/* ---- the commands ---------------------------------------------------------- */

static int cmd_set(const struct args *a) {
    const char *problem = name_problem(a->item[0], a->ws);
    struct change_item item = {a->item[0], NULL};
    struct request r = {"set", shown(a->item[0]), CHANGE_SET, &item, 1, 0};
    size_t size = 0;
    char *password;
    int rc;
    if (problem != NULL)
        return refused("set", "%s", problem);
    password = password_read("set", 1, a->allow_empty, &size);
    if (password == NULL)
        return EXIT_FAILED;
    item.password = password;
    rc = change_users(a, &r);
    forget(password, size);
    return rc;
}

static int cmd_delete(const struct args *a) {
    struct change_item item = {a->item[0], NULL};
    struct request r = {"delete", shown(a->item[0]), CHANGE_DELETE, &item, 1, 0};
    return change_users(a, &r);
}

/* The next field of the input (NUL-terminated at len) from *at: up to the
 * next separator (a newline, or a NUL with -z) or the end, *n bytes; NULL
 * when none is left. *at moves past it and its separator, which becomes
 * the field's end. */
static char *next_field(char *input, size_t len, size_t *at, char separator, size_t *n) {
    char *field = input + *at, *end;
    if (*at >= len)
        return NULL;
    end = memchr(field, separator, len - *at);
    end = end != NULL ? end : input + len;
    *end = '\0';
    *n = (size_t)(end - field);
    *at = (size_t)(end - input) + 1;
    return field;
}

/* Why the user and password of an item cannot be set, or NULL: what a
 * single set refuses. */
static const char *set_item_problem(const char *user, const char *password, int ws,
                                    int allow_empty) {
    const char *problem = name_problem(user, ws);
    if (problem == NULL && password[0] == '\0' && !allow_empty)
        problem = "an empty password (--allow-empty accepts one)";
    return problem;
}

/* USER:PASSWORD lines: the name ends at the first ':', the password at the
 * line's end (a "\r" before the newline ends the line, as on DOS); empty
 * lines are skipped. Fills r->items; the problem of the first line that
 * cannot be set, with *number its line. */
static const char *take_lines(char *input, size_t len, const struct args *a, struct request *r,
                              unsigned *number) {
    const char *problem = NULL;
    size_t at = 0, n;
    char *line, *colon;
    while (problem == NULL && (line = next_field(input, len, &at, '\n', &n)) != NULL) {
        ++*number;
        if (memchr(line, '\0', n) != NULL)
            return "a NUL byte";
        if (n > 0 && line[n - 1] == '\r')
            line[--n] = '\0';
        if (n == 0)
            continue;
        colon = strchr(line, ':');
        if (colon == NULL)
            return "no ':' between user and password";
        *colon = '\0';
        problem = set_item_problem(line, colon + 1, a->ws, a->allow_empty);
        r->items[r->count].user = line;
        r->items[r->count++].password = colon + 1;
    }
    return problem;
}

/* With -z: USER and PASSWORD fields, each ended by a NUL, so that any name
 * and password the library takes can be given. */
static const char *take_null_fields(char *input, size_t len, const struct args *a,
                                    struct request *r, unsigned *number) {
    const char *problem = NULL;
    size_t at = 0, n;
    char *user, *password;
    while (problem == NULL && (user = next_field(input, len, &at, '\0', &n)) != NULL) {
        ++*number;
        password = next_field(input, len, &at, '\0', &n);
        if (password == NULL)
            return "a user without a password";
        problem = set_item_problem(user, password, a->ws, a->allow_empty);
        r->items[r->count].user = user;
        r->items[r->count++].password = password;
    }
    return problem;
}

static int cmd_set_list(const struct args *a) {
    struct request r = {"set-list", NULL, CHANGE_SET, NULL, 0, 1};
    const char *problem;
    size_t len, size, i, fields = 1;
    unsigned number = 0;
    char *input;
    int rc;
    if (isatty(STDIN_FILENO))
        return usage_error("set-list reads USER:PASSWORD lines from a pipe or a file, "
                           "not from a terminal, which would show them");
    input = input_read_all("set-list", &len, &size);
    if (input == NULL)
        return EXIT_FAILED;
    for (i = 0; i < len; ++i)
        fields += input[i] == '\n' || input[i] == '\0';
    r.items = malloc(fields * sizeof *r.items);
    if (r.items == NULL) {
        forget(input, size);
        return refused("set-list", "out of memory");
    }
    problem = a->null ? take_null_fields(input, len, a, &r, &number)
                      : take_lines(input, len, a, &r, &number);
    if (problem != NULL)
        rc = refused("set-list", "%s %u: %s", a->null ? "item" : "line", number, problem);
    else
        rc = change_users(a, &r);
    free(r.items);
    forget(input, size);
    return rc;
}

/* The names of a delete-list: its operands, or with -z and none, the
 * NUL-ended names of standard input. */
static int cmd_delete_list(const struct args *a) {
    struct request r = {"delete-list", NULL, CHANGE_DELETE, NULL, 0, 1};
    size_t len = 0, size = 0, at = 0, n, i, count = (size_t)a->count;
    char *input = NULL, *name;
    int rc;
    if (a->count == 0 && !a->null)
        return usage_error("delete-list takes at least one USER");
    if (a->count == 0) {
        if ((input = input_read_all("delete-list", &len, &size)) == NULL)
            return EXIT_FAILED;
        for (i = 0, count = 1; i < len; ++i)
            count += input[i] == '\0';
    }
    r.items = calloc(count, sizeof *r.items);
    if (r.items == NULL) {
        forget(input, size);
        return refused("delete-list", "out of memory");
    }
    for (i = 0; i < count; ++i) {
        const char *problem;
        name = input == NULL ? a->item[i] : next_field(input, len, &at, '\0', &n);
        if (name == NULL)
            break;
        problem = name_problem(name, a->ws);
        if (problem != NULL) {
            free(r.items);
            forget(input, size);
            return refused("delete-list", "user %zu: %s", i + 1, problem);
        }
        r.items[r.count++].user = name;
    }
    rc = change_users(a, &r);
    free(r.items);
    forget(input, size);
    return rc;
}

static void init_locked_message(int dir_missing, int file_missing) {
    if (dir_missing)
        fputs("authfile: init: root's password is locked in the shadow database, so no user "
              "file was made; give root a password (passwd root) and run init again, or create "
              "the directory and an empty user file (" CREATE_DIR " && " CREATE_EMPTY
              ") and add users with 'authfile set'\n",
              stderr);
    else if (file_missing)
        fputs("authfile: init: root's password is locked in the shadow database, so no user "
              "file was made; give root a password (passwd root) and run init again, or create "
              "an empty one (" CREATE_EMPTY ") and add users with 'authfile set'\n",
              stderr);
    else
        fputs("authfile: init: root's password is locked in the shadow database, so the user "
              "file was left as it was; give root a password (passwd root) and run init again "
              "to reset it\n",
              stderr);
}

/* The entries of both realms in f, which init replaces: 0, or -1 when
 * they cannot be counted. */
static int entries_of_both_realms(const struct user_file *f, const char *realm, size_t *entries) {
    char ws_realm[AUTHFILE_REALM_SIZE];
    size_t plain = 0, ws = 0;
    if (f->fd < 0 || realm_of(ws_realm, 1, 1) != 0 ||
        user_file_count_entries(g_pool, f, realm, &plain) != 0 ||
        user_file_count_entries(g_pool, f, ws_realm, &ws) != 0)
        return -1;
    *entries = plain + ws;
    return 0;
}

/* What init did or would do, once it is known that root is not locked. */
static int init_report(const struct args *a, const struct user_file *before,
                       const struct user_file *after, const char *realm) {
    size_t entries;
    int changed = !user_file_same(before, after);
    if (a->porcelain)
        printf("%s\n", changed ? "changed" : "unchanged");
    if (!changed)
        feedback("init: the user file holds root's entry alone already; %s",
                 a->dry_run ? "it would stay unchanged" : "unchanged");
    else if (before->fd < 0)
        feedback("init: %s the user file with root's entry", a->dry_run ? "would create" : "created");
    else if (entries_of_both_realms(before, realm, &entries) == 0)
        feedback("init: %zu entr%s %s by root's", entries, entries == 1 ? "y" : "ies",
                 a->dry_run ? "would be replaced" : "replaced");
    if (a->dry_run)
        feedback("init: a dry run; nothing changed");
    return fflush(stdout) == 0 ? 0 : EXIT_FAILED;
}

/* init replaces every user there is: a person at a terminal is asked
 * first, unless --yes answers. A script (standard input or error no
 * terminal, or a terminal that is not the tool's own, as /dev/console at
 * boot) is not asked, as before, lest it wait for an answer nobody gives.
 * Nothing is lost, and nothing asked, where there is no user file or
 * where root's locked password keeps it. */
static int init_confirmed(const struct args *a, const struct user_file *before, int err,
                          const char *realm) {
    char question[160];
    size_t entries;
    if (a->yes || (before->fd < 0 && err == ENOENT) || !person_at_terminal() || root_is_locked())
        return 1;
    if (entries_of_both_realms(before, realm, &entries) == 0 && entries > 0)
        snprintf(question, sizeof question,
                 "authfile: init: replace the user file's %zu entr%s by root's alone? [y/N] ",
                 entries, entries == 1 ? "y" : "ies");
    else
        snprintf(question, sizeof question,
                 "authfile: init: replace the user file by root's entry alone? [y/N] ");
    return person_agrees(question);
}

/* The library leaves the file as it was, and succeeds, when root's shadow
 * password is locked; a provisioning script must notice, so the tool says
 * so and exits with a status of its own. */
static int cmd_init(const struct args *a) {
    char realm[AUTHFILE_REALM_SIZE];
    struct user_file before = NO_USER_FILE, after = NO_USER_FILE;
    int rc = 0, err;
    if (realm_of(realm, 0, !a->dry_run) != 0)
        return failed("init", NULL, 1);
    err = user_file_open(&before);
    if (!a->dry_run && !init_confirmed(a, &before, err, realm)) {
        rc = refused("init", "not confirmed");
        user_file_close(&before);
        return rc;
    }
    if (!a->dry_run) {
        int held, watcher = lock_watch_start();
        rc = lock_wait_bounded("init", &held);
        if (rc != 0) {
            lock_watch_stop(watcher);
            user_file_close(&before);
            return rc;
        }
        library_output_hold();
        rc = digest_user_init();
        library_output_show();
        if (held >= 0)
            close(held);
        lock_watch_stop(watcher);
        if (rc != 0)
            rc = failed("init", NULL, rc);
    } else if (!root_is_locked()) {
        const char *password;
        struct change_item root = {"root", NULL};
        rc = cannot("init", NULL, err == ENOENT ? 0 : err);
        if (rc == 0 && (password = configured_root_password(g_pool)) == NULL) {
            fputs("authfile: init would fail: the message above (also in the system log) says "
                  "why\n",
                  stderr);
            rc = EXIT_FAILED;
        } else if (rc == 0) {
            root.password = password;
            err = user_file_predict(g_pool, &before, CHANGE_INIT, &root, 1, 0, realm, shadow_gid(),
                                    &after);
            explicit_bzero((char *)password, strlen(password));
            rc = err != 0 ? cannot("init", NULL, err) : 0;
        }
    }
    if (rc == 0 && root_is_locked()) {
        init_locked_message(access(USER_DIR, F_OK) != 0 && errno == ENOENT,
                            access(USER_FILE, F_OK) != 0 && errno == ENOENT);
        if (a->porcelain)
            printf("unchanged\n");
        rc = fflush(stdout) == 0 ? EXIT_ROOT_LOCKED : EXIT_FAILED;
    } else if (rc == 0) {
        if (!a->dry_run && (err = user_file_open(&after)) != 0)
            warning("init: done, but the user file cannot be read again to say how: %s",
                    strerror(err));
        else
            rc = init_report(a, &before, &after, realm);
    }
    user_file_close(&before);
    user_file_close(&after);
    return rc;
}

static int cmd_realm(const struct args *a) {
    char realm[AUTHFILE_REALM_SIZE];
    if (realm_of(realm, a->ws, 0) != 0)
        return failed("realm", NULL, 1);
    printf("%s\n", realm);
    return fflush(stdout) == 0 ? 0 : 1;
}

/* The user file for list and check, which only read it. */
static int open_to_read(const char *operation, struct user_file *f) {
    int err = user_file_open(f);
    if (err == ENOENT) {
        fprintf(stderr, "authfile: %s: there is no user file yet; 'authfile init' creates it\n",
                operation);
        return EXIT_NO_USER_FILE;
    }
    return err != 0 ? unreadable(operation, err) : 0;
}

static int cmd_list(const struct args *a) {
    char realm[AUTHFILE_REALM_SIZE];
    struct user_file f = NO_USER_FILE;
    const char **names;
    size_t count, i;
    int rc, err;
    if (realm_of(realm, a->ws, 0) != 0)
        return failed("list", NULL, 1);
    if ((rc = open_to_read("list", &f)) != 0)
        return rc;
    err = user_file_users(g_pool, &f, realm, a->ws, &names, &count);
    user_file_close(&f);
    if (err != 0) {
        fprintf(stderr, "authfile: list failed: cannot read %s: %s\n", USER_FILE, strerror(err));
        return EXIT_FAILED;
    }
    for (i = 0; i < count; ++i)
        printf("%s\n", shown(names[i]));
    return fflush(stdout) == 0 ? 0 : EXIT_FAILED;
}

static int cmd_check(const struct args *a) {
    char realm[AUTHFILE_REALM_SIZE];
    struct user_file f = NO_USER_FILE;
    const char *user = a->item[0];
    const char *problem = name_problem(user, a->ws);
    size_t size = 0;
    char *password;
    int rc, err = 0;
    if (problem != NULL)
        return refused("check", "%s", problem);
    password = password_read("check", 0, a->allow_empty, &size);
    if (password == NULL)
        return EXIT_FAILED;
    rc = realm_of(realm, a->ws, 0) != 0 ? failed("check", NULL, 1) : open_to_read("check", &f);
    if (rc == 0)
        rc = user_file_check(g_pool, &f, user, password, realm, a->ws, &err);
    forget(password, size);
    user_file_close(&f);
    if (rc < 0) {
        fprintf(stderr, "authfile: check failed: cannot read %s: %s\n", USER_FILE, strerror(err));
        return EXIT_FAILED;
    }
    if (rc == 0)
        feedback("the password of user %s in realm %s matches", shown(user), realm);
    else if (rc == EXIT_MISMATCH)
        feedback("the password of user %s in realm %s does not match", shown(user), realm);
    else if (rc == EXIT_NO_ENTRY)
        feedback("user %s has no entry in realm %s", shown(user), realm);
    return rc;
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

static int dispatch(const struct args *a) {
    const char *command = a->command;
    if (strcmp(command, "set") == 0)
        return one_user(command, a) ? EXIT_USAGE : cmd_set(a);
    if (strcmp(command, "delete") == 0)
        return one_user(command, a) ? EXIT_USAGE : cmd_delete(a);
    if (strcmp(command, "check") == 0)
        return one_user(command, a) ? EXIT_USAGE : cmd_check(a);
    if (strcmp(command, "init") == 0)
        return no_operands(command, a) ? EXIT_USAGE : cmd_init(a);
    if (strcmp(command, "realm") == 0)
        return no_operands(command, a) ? EXIT_USAGE : cmd_realm(a);
    if (strcmp(command, "list") == 0)
        return no_operands(command, a) ? EXIT_USAGE : cmd_list(a);
    if (strcmp(command, "set-list") == 0)
        return no_operands(command, a) ? EXIT_USAGE : cmd_set_list(a);
    return cmd_delete_list(a);
}

int run_command(const struct args *a) {
    int rc;
    if (apr_initialize() != APR_SUCCESS || apr_pool_create(&g_pool, NULL) != APR_SUCCESS) {
        fputs("authfile: out of memory\n", stderr);
        return EXIT_FAILED;
    }
    rc = dispatch(a);
    apr_pool_destroy(g_pool);
    apr_terminate();
    return rc;
}
