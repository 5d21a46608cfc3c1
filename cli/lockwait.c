/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A wait for the operation lock, said out loud, and bounded when asked.
 * The library waits until the program holding a lock file lets go (or, for
 * a file at /var/lock that others may open, a bounded time); a child of the
 * tool watches meanwhile and, once one of the lock files has been held by
 * another process for a second while the tool needs it, names the file and
 * the process holding it, as far as the system tells. The library's own
 * reading of /proc (holder.h) says who holds a file and whether the tool
 * holds it already: a wait by trying the lock now and then, as the library
 * waits for a file others may open, is said as a blocking one is.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "tool.h"

#include "holder.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define WATCH_TICK_MS 100
#define WAIT_BEFORE_SAYING_S 1.0

static const char *const LOCK_PATHS[] = {LOCK_FILE, DIR_LOCK_FILE};

/* What the tool needs of a file: statx, so that a lock file dated past 2038
 * is looked at in any build. 0, or -1 with errno set. */
struct file_id {
    unsigned long long dev, ino;
    unsigned mode, uid;
};

static int file_id_of(int dir, const char *path, int flags, struct file_id *id) {
    struct statx st;
    if (statx(dir, path, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO, &st) != 0)
        return -1;
    id->dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    id->ino = st.stx_ino;
    id->mode = st.stx_mode;
    id->uid = st.stx_uid;
    return 0;
}

static int same_id(const struct file_id *a, const struct file_id *b) {
    return a->dev == b->dev && a->ino == b->ino;
}

struct waited {
    const char *path;
    long pid;
    int known; /* pid has the file open: the holder itself, not a stale number */
};

/* The lock file the tool needs that another process holds: 1 with *w set.
 * One the tool holds already, through any descriptor of its own (its
 * --wait, or one a script's flock(1) gave it), is not waited for. */
static int find_waited(pid_t tool, struct waited *w) {
    size_t i;
    for (i = 0; i < sizeof LOCK_PATHS / sizeof LOCK_PATHS[0]; ++i) {
        struct file_id id;
        if (file_id_of(AT_FDCWD, LOCK_PATHS[i], AT_SYMLINK_NOFOLLOW, &id) != 0 ||
            !S_ISREG(id.mode) || lock_held_through(tool, id.dev, id.ino, -1) != HELD_NONE)
            continue;
        if (lock_holder_find(id.dev, id.ino, &w->pid, &w->known)) {
            w->path = LOCK_PATHS[i];
            /* A number reused by the tool itself names no holder. */
            w->known = w->known && w->pid != (long)tool;
            return 1;
        }
    }
    return 0;
}

/* A process names itself (prctl, the file it ran): on the terminal, every
 * byte but printable ASCII shows as '?', as ps(1) shows it, so a holder's
 * name cannot drive the terminal of the one who waits. */
static void show_printable(char *name) {
    for (; *name != '\0'; ++name)
        if ((unsigned char)*name < 0x20 || (unsigned char)*name >= 0x7f)
            *name = '?';
}

static void say_holder(const struct waited *w) {
    char path[64], name[64] = "";
    ssize_t n = 0;
    int fd;
    snprintf(path, sizeof path, "/proc/%ld/comm", w->pid);
    fd = w->known ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        n = read(fd, name, sizeof name - 1);
        close(fd);
    }
    if (n > 0 && name[n - 1] == '\n')
        --n;
    name[n > 0 ? n : 0] = '\0';
    show_printable(name);
    if (name[0] != '\0')
        fprintf(stderr, "authfile: waiting for %s, which process %ld (%s) holds\n", w->path,
                w->pid, name);
    else
        fprintf(stderr, "authfile: waiting for %s, which process %ld holds (or a child it "
                        "started with the lock)\n",
                w->path, w->pid);
    fflush(stderr);
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Says, once the tool has needed a lock file another process holds for a
 * second, the same file and the same holder all along, what it waits for. */
static void watch(pid_t tool) {
    const struct timespec tick = {0, WATCH_TICK_MS * 1000000L};
    struct waited w, before = {NULL, 0, 0};
    double waiting_since = 0;
    for (;;) {
        nanosleep(&tick, NULL);
        if (getppid() != tool)
            return;
        if (!find_waited(tool, &w))
            waiting_since = 0;
        else if (waiting_since == 0 || w.path != before.path || w.pid != before.pid)
            waiting_since = now_s();
        else if (now_s() - waiting_since >= WAIT_BEFORE_SAYING_S) {
            say_holder(&w);
            return;
        }
        before = w;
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

/* --wait: the lock at /var/lock taken by the tool itself before the call,
 * as flock(1) -w takes it around a command, so that giving up leaves
 * nothing half done; the library then goes on under this hold (a lock its
 * process holds already stands for its own). Only a file of root's is
 * waited for here: a user's the library replaces at once, a missing one it
 * makes. The second lock, root's own in /etc/apache2, is held only by a
 * change in progress, and not bounded. */
int g_wait_s = -1;

int lock_wait_bounded(const char *operation, int *held_fd) {
    const int wait_s = g_wait_s;
    double give_up_at = now_s() + wait_s;
    const struct timespec pause = {0, 20 * 1000000L};
    int tries;
    *held_fd = -1;
    if (wait_s < 0)
        return 0;
    for (tries = 0; tries < 8; ++tries) {
        struct file_id st, at_path;
        int fd = open(LOCK_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return 0;
        /* A file others may open the library waits for a shorter time
         * itself, and then goes on. */
        if (file_id_of(fd, "", AT_EMPTY_PATH, &st) != 0 || !S_ISREG(st.mode) || st.uid != 0 ||
            ((st.mode & 077) != 0 && wait_s >= FOREIGN_WAIT_S)) {
            close(fd);
            return 0;
        }
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                lock_held_through(getpid(), st.dev, st.ino, fd) != HELD_NONE) {
                close(fd);
                return 0;
            }
            if (now_s() >= give_up_at) {
                close(fd);
                return refused(operation, "%s stayed locked for %d s (--wait)",
                               LOCK_FILE, wait_s);
            }
            nanosleep(&pause, NULL);
        }
        if (file_id_of(AT_FDCWD, LOCK_FILE, AT_SYMLINK_NOFOLLOW, &at_path) == 0 &&
            same_id(&at_path, &st)) {
            *held_fd = fd;
            return 0;
        }
        close(fd);
    }
    return 0;
}
