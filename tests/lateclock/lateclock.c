/* SPDX-License-Identifier: Apache-2.0 */
// The process's real-time clock moved past 2038, for the tests: preloaded
// into a program (LD_PRELOAD), it makes CLOCK_REALTIME read LATECLOCK_AT
// (seconds since the epoch) at the program's first look and run on from
// there. Nothing else moves: not the machine's clock, not the times the
// kernel gives files, not the monotonic clocks (a time namespace moves only
// those, which is why this exists). Never linked into anything.
//
// On a 32-bit target a program built with 64-bit time calls
// __clock_gettime64 and __time64; one built without calls clock_gettime and
// time, which fail with EOVERFLOW on a time past 2038, as the C library's own
// do. Only calls through the dynamic symbol table pass here.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

// The C library's 64-bit timespec on every target: on a 32-bit one the
// nanoseconds are a long, padded to 8 bytes.
struct timespec64 {
    int64_t tv_sec;
    long tv_nsec;
#if __TIMESIZE == 32
    int32_t pad;
#endif
};

#if __TIMESIZE == 32
#define CLOCK_GETTIME64 "__clock_gettime64"
#else
#define CLOCK_GETTIME64 "clock_gettime"
#endif

typedef int clock_fn(clockid_t, struct timespec64 *);

static int64_t g_offset;
static int g_offset_set;

static int late_clock(clockid_t clock, struct timespec64 *ts) {
    static clock_fn *real;
    if (real == NULL)
        real = (clock_fn *)dlsym(RTLD_NEXT, CLOCK_GETTIME64);
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    int rc = real(clock, ts);
    if (rc != 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE))
        return rc;
    if (!__atomic_load_n(&g_offset_set, __ATOMIC_ACQUIRE)) {
        const char *at = getenv("LATECLOCK_AT");
        __atomic_store_n(&g_offset, at != NULL ? strtoll(at, NULL, 10) - ts->tv_sec : 0,
                         __ATOMIC_RELAXED);
        __atomic_store_n(&g_offset_set, 1, __ATOMIC_RELEASE);
    }
    ts->tv_sec += __atomic_load_n(&g_offset, __ATOMIC_RELAXED);
    return 0;
}

static int64_t late_time(void) {
    struct timespec64 ts;
    return late_clock(CLOCK_REALTIME, &ts) == 0 ? ts.tv_sec : -1;
}

#if __TIMESIZE == 32
int __clock_gettime64(clockid_t clock, struct timespec64 *ts);
int64_t __time64(int64_t *t);

int __clock_gettime64(clockid_t clock, struct timespec64 *ts) { return late_clock(clock, ts); }

int64_t __time64(int64_t *t) {
    int64_t now = late_time();
    if (t != NULL)
        *t = now;
    return now;
}

int clock_gettime(clockid_t clock, struct timespec *ts) {
    struct timespec64 ts64;
    if (late_clock(clock, &ts64) != 0)
        return -1;
    if (ts64.tv_sec != (time_t)ts64.tv_sec) {
        errno = EOVERFLOW;
        return -1;
    }
    ts->tv_sec = (time_t)ts64.tv_sec;
    ts->tv_nsec = ts64.tv_nsec;
    return 0;
}

time_t time(time_t *t) {
    int64_t now = late_time();
    if (now != (time_t)now) {
        errno = EOVERFLOW;
        now = -1;
    }
    if (t != NULL)
        *t = (time_t)now;
    return (time_t)now;
}
#else
int clock_gettime(clockid_t clock, struct timespec *ts) {
    return late_clock(clock, (struct timespec64 *)ts);
}

time_t time(time_t *t) {
    time_t now = (time_t)late_time();
    if (t != NULL)
        *t = now;
    return now;
}
#endif
