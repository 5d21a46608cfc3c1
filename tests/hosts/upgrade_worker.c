/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A daemon during a package upgrade, for the upgrade test: it loads the
 * library from the path given and keeps the build it found there mapped,
 * whatever replaces the file afterwards, as a running daemon does. Then it
 * changes users of its own, round after round.
 *
 *   upgrade_worker LIBRARY PREFIX ROUNDS MILLISECONDS
 *
 * Prints "mapped DEV INODE", the library file it mapped as /proc/self/maps
 * tells (under qemu-user, the emulated program's own mappings; LIBRARY may
 * be a symbolic link to it, as the SONAME is), then waits
 * for a byte on standard input. Then it makes at least ROUNDS rounds and
 * goes on until MILLISECONDS have passed, up to 20 times ROUNDS, so that
 * two of them overlap for that long however fast each library is and
 * however the machine schedules them. Round r (from 0) sets PREFIXu<r> with
 * password p<r> and PREFIXc with c<r> in the plain realm, sets PREFIXw<r>a
 * and PREFIXw<r>b with q<r> in the WS realm in one list, and every third
 * round (r % 3 == 2) deletes PREFIXu<r-1> and, by a list, PREFIXw<r-1>a.
 * At the end it prints "calls N failed M rounds R START END", START and
 * END the monotonic clock in nanoseconds around the rounds. Exit status 0
 * when every call returned 0.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*set_fn)(const char *, const char *, int);
typedef int (*delete_fn)(const char *, int);
typedef int (*list_fn)(const char *, int);

static set_fn user_set;
static delete_fn user_delete;
static list_fn user_set_list, user_delete_list;
static int g_calls, g_failed;

static void count(int rc) {
    ++g_calls;
    if (rc != 0)
        ++g_failed;
}

static void base64(const char *in, char *out) {
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = strlen(in), i;
    for (i = 0; i + 2 < n; i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 |
                     (unsigned char)in[i + 2];
        *out++ = digits[v >> 18];
        *out++ = digits[v >> 12 & 63];
        *out++ = digits[v >> 6 & 63];
        *out++ = digits[v & 63];
    }
    if (i < n) {
        unsigned v = (unsigned char)in[i] << 16 | (i + 1 < n ? (unsigned char)in[i + 1] << 8 : 0);
        *out++ = digits[v >> 18];
        *out++ = digits[v >> 12 & 63];
        *out++ = i + 1 < n ? digits[v >> 6 & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
}

/* The device and inode of the executable mapping of path. */
static int mapped(const char *path, char *dev, size_t dev_size, unsigned long *inode) {
    FILE *maps = fopen("/proc/self/maps", "re");
    char line[4096];
    int found = 0;
    while (!found && maps != NULL && fgets(line, sizeof line, maps) != NULL) {
        char perms[8], device[32], file[4096];
        unsigned long offset, ino;
        line[strcspn(line, "\n")] = '\0';
        if (sscanf(line, "%*s %7s %lx %31s %lu %4095s", perms, &offset, device, &ino, file) == 5 &&
            perms[2] == 'x' && strcmp(file, path) == 0) {
            snprintf(dev, dev_size, "%s", device);
            *inode = ino;
            found = 1;
        }
    }
    if (maps != NULL)
        fclose(maps);
    return found;
}

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void round_of_changes(const char *prefix, int r) {
    char user[64], password[32], list[256], encoded[352];
    snprintf(user, sizeof user, "%su%d", prefix, r);
    snprintf(password, sizeof password, "p%d", r);
    count(user_set(user, password, 0));
    snprintf(user, sizeof user, "%sc", prefix);
    snprintf(password, sizeof password, "c%d", r);
    count(user_set(user, password, 0));
    snprintf(list, sizeof list, "%sw%da:q%d %sw%db:q%d", prefix, r, r, prefix, r, r);
    base64(list, encoded);
    count(user_set_list(encoded, 1));
    if (r % 3 == 2) {
        snprintf(user, sizeof user, "%su%d", prefix, r - 1);
        count(user_delete(user, 0));
        snprintf(list, sizeof list, "%sw%da", prefix, r - 1);
        base64(list, encoded);
        count(user_delete_list(encoded, 1));
    }
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: upgrade_worker LIBRARY PREFIX ROUNDS MILLISECONDS\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    user_set = (set_fn)dlsym(lib, "digest_user_set");
    user_delete = (delete_fn)dlsym(lib, "digest_user_delete");
    user_set_list = (list_fn)dlsym(lib, "digest_user_set_list");
    user_delete_list = (list_fn)dlsym(lib, "digest_user_delete_list");
    char dev[32], *file = realpath(argv[1], NULL);
    unsigned long inode = 0;
    if (user_set == NULL || user_delete == NULL || user_set_list == NULL ||
        user_delete_list == NULL || file == NULL || !mapped(file, dev, sizeof dev, &inode)) {
        fprintf(stderr, "%s: not the library, or not mapped from that path\n", argv[1]);
        return 1;
    }
    free(file);
    printf("mapped %s %lu\n", dev, inode);
    fflush(stdout);
    char go;
    if (read(0, &go, 1) != 1)
        return 1;
    int rounds = atoi(argv[3]), r = 0;
    long long start = now_ns(), until = start + atoll(argv[4]) * 1000000LL;
    while (r < rounds || (now_ns() < until && r < 20 * rounds))
        round_of_changes(argv[2], r++);
    long long end = now_ns();
    printf("calls %d failed %d rounds %d %lld %lld\n", g_calls, g_failed, r, start, end);
    return g_failed == 0 ? 0 : 1;
}
