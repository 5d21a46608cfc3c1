/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A device daemon in miniature, for the exit tests: worker threads keep
 * changing users while the main thread calls exit(), as a daemon does on
 * SIGTERM. Its exit status must be 0 whatever the workers were doing.
 *
 *   exit_host THREADS            exits once every worker's user is in the file
 *   exit_host THREADS blocked    exits once a worker waits for the lock
 *                                (which another process holds)
 *
 * Worker i sets user "u<i>" with password "a<i>" or "b<i>", in turn.
 */
#include <authfile.h>

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int g_started; /* workers whose user is in the file */

static void *work(void *arg) {
    long i = (long)arg;
    char user[32], password[32];
    snprintf(user, sizeof user, "u%ld", i);
    int counted = 0;
    for (unsigned round = 0;; ++round) {
        snprintf(password, sizeof password, "%c%ld", round % 2 ? 'b' : 'a', i);
        if (digest_user_set(user, password, 0) == 0 && !counted) {
            counted = 1;
            atomic_fetch_add(&g_started, 1);
        }
    }
    return NULL;
}

/* Whether this process waits for a file lock ("->" in /proc/locks). */
static int waiting_for_lock(void) {
    FILE *locks = fopen("/proc/locks", "re");
    char line[256], pid[32];
    int waiting = 0;
    snprintf(pid, sizeof pid, " %d ", (int)getpid());
    while (locks != NULL && !waiting && fgets(line, sizeof line, locks) != NULL)
        waiting = strstr(line, "->") != NULL && strstr(line, pid) != NULL;
    if (locks != NULL)
        fclose(locks);
    return waiting;
}

int main(int argc, char **argv) {
    int threads = argc > 1 ? atoi(argv[1]) : 4;
    for (long i = 0; i < threads; ++i) {
        pthread_t t;
        if (pthread_create(&t, NULL, work, (void *)i) != 0)
            return 3;
        pthread_detach(t);
    }
    if (argc > 2 && strcmp(argv[2], "blocked") == 0) {
        while (!waiting_for_lock())
            usleep(500);
        exit(0);
    }
    /* Every worker is in its loop, most of them inside a call. */
    while (atomic_load(&g_started) < threads)
        usleep(500);
    exit(0);
}
