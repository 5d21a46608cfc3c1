/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The few clock and file calls the device's own scripts need, built with
 * 64-bit time (and file offsets) so they keep working past 2038 on a
 * userland whose tools have 32-bit time (Debian 12's armhf busybox: its
 * date cannot set a clock past 2038, its date +%s gives -1 there, and its
 * stat and ls fail with EOVERFLOW on a file written then):
 *
 *   t64 settime SECONDS   sets the system clock (the RTC's time the kernel
 *                         refused at boot, CONFIG_RTC_HCTOSYS_TIME32_LIMIT)
 *   t64 now               the clock in seconds since the epoch
 *   t64 stat PATH         "UID GID MODE" (octal) of PATH, or "missing"
 *   t64 ls DIR            DIR's entries but . and .., one a line
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#if defined(__arm__) && !defined(__USE_TIME_BITS64)
#error "t64 must be built with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
#endif

static int fail(const char *what, const char *arg) {
    fprintf(stderr, "t64: %s %s: %s\n", what, arg, strerror(errno));
    return 1;
}

static int set_time(const char *seconds) {
    struct timespec ts = {.tv_sec = (time_t)strtoll(seconds, NULL, 10), .tv_nsec = 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
        return fail("settime", seconds);
    return 0;
}

static int show_rights(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            return fail("stat", path);
        puts("missing");
        return 0;
    }
    printf("%u %u %o\n", (unsigned)st.st_uid, (unsigned)st.st_gid, (unsigned)(st.st_mode & 07777));
    return 0;
}

static int list_dir(const char *path) {
    DIR *dir = opendir(path);
    if (dir == NULL)
        return fail("ls", path);
    struct dirent *e;
    while ((e = readdir(dir)) != NULL)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            puts(e->d_name);
    closedir(dir);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "now") == 0) {
        printf("%lld\n", (long long)time(NULL));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "settime") == 0)
        return set_time(argv[2]);
    if (argc == 3 && strcmp(argv[1], "stat") == 0)
        return show_rights(argv[2]);
    if (argc == 3 && strcmp(argv[1], "ls") == 0)
        return list_dir(argv[2]);
    fprintf(stderr, "usage: t64 settime SECONDS | now | stat PATH | ls DIR\n");
    return 2;
}
