/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The guest's workload for the power-cut suite: a seeded loop of user-file
 * changes on the emulated device, run until the power goes.
 *
 *   workload WRITER SEED MARKER_DEVICE MARKER_SECTOR [SECONDS]
 *
 * WRITER is "library" (libauthfile's own functions) or one of the two
 * faulty writers the suite must catch: "nofsync" (rewrites the file but
 * never fsyncs anything) and "nosynctemp" (renames the temporary file over
 * the user file without fsyncing it first, then fsyncs the directory).
 *
 * Before each operation a marker sector "B <n> <operation>" and after it
 * returns a marker "A <n>" is written with O_DIRECT to the disk, past the
 * end of the file system, one sector each in order. The host finds them in
 * the disk image after a kill and in the block write log, where their
 * position tells which operations had been acknowledged at any moment.
 * The same lines go to the console. Markers never flush the disk cache, so
 * they make nothing durable that the writer did not. With MARKER_DEVICE "-"
 * the markers go to the console only: a guest that cuts its own power (the
 * flash file systems' emulated cuts) stays up to report them. With SECONDS
 * the loop stops after that long ("@@STOP"), for a cut that never came.
 */
#define _GNU_SOURCE
#include <authfile.h>

#include <apr_base64.h>
#include <apr_md5.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define USER_FILE "/etc/apache2/digest_auth_passwd"
#define TMP_FILE "/etc/apache2/.tmp_digest_auth_passwd"
#define DIR_PATH "/etc/apache2/"
#define ROOT_PASSWORD "lamp"
#define SECTOR 512
#define USERS 40
#define FILE_MAX (256 * 1024)

enum writer { LIBRARY, NOFSYNC, NOSYNCTEMP };

static enum writer g_writer;
static int g_marker_fd;
static long long g_marker_sector;
static char *g_marker_buf;
static uint32_t g_rng;

static uint32_t next_random(void) {
    /* xorshift32: small, seeded, good enough to pick operations */
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 17;
    g_rng ^= g_rng << 5;
    return g_rng;
}

static void die(const char *what) {
    printf("@@DIED %s: %s\n", what, strerror(errno));
    fflush(stdout);
    exit(1);
}

static void marker(const char *text) {
    if (g_marker_fd < 0) {
        printf("@@%s\n", text);
        fflush(stdout);
        return;
    }
    memset(g_marker_buf, 0, SECTOR);
    snprintf(g_marker_buf, SECTOR, "AFM1 %s\n", text);
    if (pwrite(g_marker_fd, g_marker_buf, SECTOR, g_marker_sector * SECTOR) != SECTOR)
        die("marker");
    g_marker_sector++;
    printf("@@%s\n", text);
    fflush(stdout);
}

/* ---- the faulty writers: the same file format, rewritten without care -- */

static char g_content[FILE_MAX];
static size_t g_length;

static void realm_of(int ws, char *realm, size_t len) {
    if (digest_realm_get(realm, len, ws) != 0)
        die("realm");
}

static void entry_line(const char *user, const char *password, int ws, char *out, size_t len) {
    char realm[256], key[512], prefix[768];
    realm_of(ws, realm, sizeof realm);
    if (ws)
        apr_base64_encode(key, user, (int)strlen(user));
    else
        snprintf(key, sizeof key, "%s", user);
    snprintf(prefix, sizeof prefix, "%s:%s:", user, realm);
    unsigned char digest[16];
    apr_md5_ctx_t md5;
    apr_md5_init(&md5);
    apr_md5_update(&md5, prefix, strlen(prefix));
    apr_md5_update(&md5, password, strlen(password));
    apr_md5_final(digest, &md5);
    int n = snprintf(out, len, "%s:%s:", key, realm);
    for (int i = 0; i < 16; i++)
        n += snprintf(out + n, len - (size_t)n, "%02x", digest[i]);
    snprintf(out + n, len - (size_t)n, "\n");
}

static void read_user_file(void) {
    int fd = open(USER_FILE, O_RDONLY);
    if (fd < 0)
        die("open user file");
    g_length = 0;
    for (;;) {
        ssize_t got = read(fd, g_content + g_length, sizeof g_content - 1 - g_length);
        if (got < 0)
            die("read user file");
        if (got == 0)
            break;
        g_length += (size_t)got;
    }
    close(fd);
    g_content[g_length] = '\0';
}

/* Does line (key:realm:...) belong to key in realm? */
static int line_matches(const char *line, const char *key, const char *realm) {
    size_t klen = strlen(key), rlen = strlen(realm);
    return line[0] != '#' && strncmp(line, key, klen) == 0 && line[klen] == ':' &&
           strncmp(line + klen + 1, realm, rlen) == 0 && line[klen + 1 + rlen] == ':';
}

/* Replaces (or drops, with no new line) the first entry of user, or appends. */
static void edit_content(const char *user, const char *new_line, int ws) {
    char realm[256], key[512];
    realm_of(ws, realm, sizeof realm);
    if (ws)
        apr_base64_encode(key, user, (int)strlen(user));
    else
        snprintf(key, sizeof key, "%s", user);
    static char out[FILE_MAX];
    size_t n = 0;
    int done = 0;
    for (char *line = g_content; *line;) {
        char *end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line + 1) : strlen(line);
        if (!done && line_matches(line, key, realm)) {
            done = 1;
            if (new_line) {
                memcpy(out + n, new_line, strlen(new_line));
                n += strlen(new_line);
            }
        } else {
            memcpy(out + n, line, len);
            n += len;
        }
        line += len;
    }
    if (!done && new_line) {
        memcpy(out + n, new_line, strlen(new_line));
        n += strlen(new_line);
    }
    memcpy(g_content, out, n);
    g_length = n;
    g_content[n] = '\0';
}

static void careless_rewrite(void) {
    int fd = open(TMP_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        die("create temporary file");
    if (write(fd, g_content, g_length) != (ssize_t)g_length)
        die("write temporary file");
    struct group *shadow = getgrnam("shadow");
    if (shadow == NULL || fchown(fd, 0, shadow->gr_gid) != 0 || fchmod(fd, 0640) != 0)
        die("rights");
    close(fd);
    if (rename(TMP_FILE, USER_FILE) != 0)
        die("rename");
    if (g_writer == NOSYNCTEMP) {
        int dir = open(DIR_PATH, O_RDONLY | O_DIRECTORY);
        if (dir < 0 || fsync(dir) != 0)
            die("directory fsync");
        close(dir);
    }
}

static int careless_set(const char *user, const char *password, int ws) {
    char line[1024];
    entry_line(user, password, ws, line, sizeof line);
    read_user_file();
    edit_content(user, line, ws);
    careless_rewrite();
    return 0;
}

static int careless_delete(const char *user) {
    read_user_file();
    edit_content(user, NULL, 0);
    careless_rewrite();
    return 0;
}

static int careless_init(void) {
    entry_line("root", ROOT_PASSWORD, 0, g_content, sizeof g_content);
    g_length = strlen(g_content);
    careless_rewrite();
    return 0;
}

/* ---- operations ----------------------------------------------------------- */

static const char *user_name(unsigned i) {
    static char names[USERS][16];
    snprintf(names[i], sizeof names[i], "user%02u", i);
    return names[i];
}

static void make_password(char *out, size_t len) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
    size_t n = 8 + next_random() % 9;
    if (n >= len)
        n = len - 1;
    for (size_t i = 0; i < n; i++)
        out[i] = alphabet[next_random() % (sizeof alphabet - 1)];
    out[n] = '\0';
}

static int set_one(const char *user, const char *password, int ws) {
    return g_writer == LIBRARY ? digest_user_set(user, password, ws) : careless_set(user, password, ws);
}

static int delete_one(const char *user) {
    return g_writer == LIBRARY ? digest_user_delete(user, 0) : careless_delete(user);
}

/* Runs the list "u:p u:p ..." (or "u u ..." to delete) item by item. */
static int run_list(const char *text, int set) {
    if (g_writer == LIBRARY) {
        char encoded[4096];
        apr_base64_encode(encoded, text, (int)strlen(text));
        return set ? digest_user_set_list(encoded, 0) : digest_user_delete_list(encoded, 0);
    }
    char copy[2048];
    snprintf(copy, sizeof copy, "%s", text);
    char *save = NULL;
    for (char *item = strtok_r(copy, " ", &save); item; item = strtok_r(NULL, " ", &save)) {
        char *colon = strchr(item, ':');
        int rc = set ? (colon ? (*colon = '\0', careless_set(item, colon + 1, 0)) : 1) : careless_delete(item);
        if (rc != 0)
            return rc;
    }
    return 0;
}

/* Picks one operation, announces it, runs it; returns the call's result. */
static int one_operation(unsigned n) {
    char text[400], password[32], marker_text[SECTOR - 8];
    unsigned pick = next_random() % 100;
    const char *user = user_name(next_random() % USERS);
    int rc;
    if (pick < 45) {
        make_password(password, sizeof password);
        snprintf(marker_text, sizeof marker_text, "B %u set %s %s", n, user, password);
        marker(marker_text);
        rc = set_one(user, password, 0);
    } else if (pick < 55) {
        make_password(password, sizeof password);
        snprintf(marker_text, sizeof marker_text, "B %u wsset %s %s", n, user, password);
        marker(marker_text);
        rc = set_one(user, password, 1);
    } else if (pick < 75) {
        snprintf(marker_text, sizeof marker_text, "B %u delete %s", n, user);
        marker(marker_text);
        rc = delete_one(user);
    } else if (pick < 90) {
        size_t len = 0;
        unsigned items = 2 + next_random() % 3;
        for (unsigned i = 0; i < items; i++) {
            make_password(password, sizeof password);
            len += (size_t)snprintf(text + len, sizeof text - len, "%s%s:%s", i ? " " : "",
                                    user_name(next_random() % USERS), password);
        }
        snprintf(marker_text, sizeof marker_text, "B %u setlist %s", n, text);
        marker(marker_text);
        rc = run_list(text, 1);
    } else if (pick < 97) {
        size_t len = 0;
        unsigned items = 2 + next_random() % 2;
        for (unsigned i = 0; i < items; i++)
            len += (size_t)snprintf(text + len, sizeof text - len, "%s%s", i ? " " : "",
                                    user_name(next_random() % USERS));
        snprintf(marker_text, sizeof marker_text, "B %u deletelist %s", n, text);
        marker(marker_text);
        rc = run_list(text, 0);
    } else {
        snprintf(marker_text, sizeof marker_text, "B %u init", n);
        marker(marker_text);
        rc = g_writer == LIBRARY ? digest_user_init() : careless_init();
    }
    return rc;
}

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: workload library|nofsync|nosynctemp SEED DEVICE|- SECTOR [SECONDS]\n");
        return 2;
    }
    if (strcmp(argv[1], "library") == 0)
        g_writer = LIBRARY;
    else if (strcmp(argv[1], "nofsync") == 0)
        g_writer = NOFSYNC;
    else if (strcmp(argv[1], "nosynctemp") == 0)
        g_writer = NOSYNCTEMP;
    else
        return 2;
    g_rng = (uint32_t)strtoul(argv[2], NULL, 10) | 1u;
    g_marker_fd = -1;
    if (strcmp(argv[3], "-") != 0 && (g_marker_fd = open(argv[3], O_WRONLY | O_DIRECT)) < 0)
        die("open marker device");
    time_t stop_at = argc == 6 ? time(NULL) + strtol(argv[5], NULL, 10) : 0;
    g_marker_sector = strtoll(argv[4], NULL, 10);
    if (posix_memalign((void **)&g_marker_buf, 4096, SECTOR) != 0)
        die("marker buffer");
    for (unsigned n = 1;; n++) {
        if (stop_at && time(NULL) >= stop_at) {
            printf("@@STOP %u\n", n - 1);
            fflush(stdout);
            return 0;
        }
        int rc = one_operation(n);
        if (rc != 0) {
            char text[64];
            snprintf(text, sizeof text, "F %u %d", n, rc);
            marker(text);
            return 1;
        }
        char text[32];
        snprintf(text, sizeof text, "A %u", n);
        marker(text);
    }
}
