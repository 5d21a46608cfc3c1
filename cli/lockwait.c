/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A wait for the operation lock, said out loud. The library blocks until
 * the program holding the lock lets go; a child of the tool watches
 * /proc/locks meanwhile and, once the tool has been a waiter there for a
 * second, names the lock file and the process holding it, as far as the
 * system tells (a holder's pid is the process that took the lock).
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "tool.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define WATCH_TICK_MS 100
#define WAIT_BEFORE_SAYING_S 1.0

struct lock_line {
    long id;
    int waiting; /* "->": blocked behind lock id */
    long pid;
    unsigned major, minor;
    unsigned long inode;
};

/* One line of /proc/locks:
 *   "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"
 *   "1: -> FLOCK  ADVISORY  WRITE 1240 00:1a:5678 0 EOF" */
static int parse_lock_line(const char *line, struct lock_line *l) {
    char type[16], kind[16], mode[16];
    int used = 0;
    if (sscanf(line, "%ld: %n", &l->id, &used) != 1)
        return 0;
    line += used;
    l->waiting = strncmp(line, "-> ", 3) == 0;
    if (l->waiting)
        line += 3;
    return sscanf(line, "%15s %15s %15s %ld %x:%x:%lu", type, kind, mode, &l->pid, &l->major,
                  &l->minor, &l->inode) == 7;
}

/* /proc/locks whole, in one buffer: two passes over the file itself could
 * see two different states of the system's locks, whose line numbers move
 * as locks come and go. NULL when it cannot be read. */
static char *read_locks(void) {
    size_t size = 64 * 1024, used = 0;
    char *text = NULL;
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == NULL)
        return NULL;
    while ((text = malloc(size)) != NULL) {
        used = fread(text, 1, size - 1, locks);
        if (used < size - 1 || size >= 16 * 1024 * 1024)
            break;
        free(text);
        text = NULL;
        size *= 4;
        rewind(locks);
    }
    fclose(locks);
    if (text != NULL)
        text[used] = '\0';
    return text;
}

static int same_file(const struct lock_line *a, const struct lock_line *b) {
    return a->inode == b->inode && a->major == b->major && a->minor == b->minor;
}

/* The holder of the lock pid waits for: 1 with *holder set, 0 when pid
 * waits for none. Every file system numbers its own inodes, so a file is
 * its device and inode together. */
static int find_holder(pid_t pid, struct lock_line *holder) {
    struct lock_line l = {0}, waited = {0};
    int found = 0;
    char *text = read_locks(), *line, *next;
    if (text == NULL)
        return 0;
    for (line = text; !found && *line != '\0'; line = next) {
        next = line + strcspn(line, "\n");
        if (*next == '\n')
            *next++ = '\0';
        found = parse_lock_line(line, &waited) && waited.waiting && waited.pid == pid;
    }
    for (line = text; found && line < next; line += strlen(line) + 1) {
        if (parse_lock_line(line, &l) && !l.waiting && l.id == waited.id && same_file(&l, &waited)) {
            *holder = l;
            free(text);
            return 1;
        }
    }
    free(text);
    return 0;
}

static const char *lock_path(const struct lock_line *l) {
    static const char *const PATHS[] = {LOCK_FILE, DIR_LOCK_FILE};
    size_t i;
    for (i = 0; i < sizeof PATHS / sizeof PATHS[0]; ++i) {
        /* statx: a lock file dated past 2038 is named in any build. */
        struct statx st;
        if (statx(AT_FDCWD, PATHS[i], AT_SYMLINK_NOFOLLOW, STATX_INO, &st) == 0 &&
            st.stx_ino == l->inode && st.stx_dev_major == l->major && st.stx_dev_minor == l->minor)
            return PATHS[i];
    }
    return "the lock file";
}

static void say_holder(const struct lock_line *holder) {
    char path[64], name[64] = "";
    ssize_t n = 0;
    int fd;
    snprintf(path, sizeof path, "/proc/%ld/comm", holder->pid);
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        n = read(fd, name, sizeof name - 1);
        close(fd);
    }
    if (n > 0 && name[n - 1] == '\n')
        --n;
    name[n > 0 ? n : 0] = '\0';
    if (name[0] != '\0')
        fprintf(stderr, "authfile: waiting for %s, which process %ld (%s) holds\n",
                lock_path(holder), holder->pid, name);
    else
        fprintf(stderr, "authfile: waiting for %s, which process %ld holds (or a child it "
                        "started with the lock)\n",
                lock_path(holder), holder->pid);
    fflush(stderr);
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void watch(pid_t tool) {
    const struct timespec tick = {0, WATCH_TICK_MS * 1000000L};
    struct lock_line holder;
    double waiting_since = 0;
    for (;;) {
        nanosleep(&tick, NULL);
        if (getppid() != tool)
            return;
        if (!find_holder(tool, &holder))
            waiting_since = 0;
        else if (waiting_since == 0)
            waiting_since = now_s();
        else if (now_s() - waiting_since >= WAIT_BEFORE_SAYING_S) {
            say_holder(&holder);
            return;
        }
    }
}

int lock_watch_start(void) {
    pid_t tool = getpid(), watcher;
    if (g_quiet)
        return -1;
    fflush(stderr);
    watcher = fork();
    if (watcher != 0)
        return watcher;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    watch(tool);
    _exit(0);
}

void lock_watch_stop(int watcher) {
    if (watcher <= 0)
        return;
    kill(watcher, SIGKILL);
    while (waitpid(watcher, NULL, 0) < 0 && errno == EINTR) {
    }
}
