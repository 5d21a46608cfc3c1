// SPDX-License-Identifier: Apache-2.0
// Preloaded into the tool by a test: the stat family as a 32-bit build
// without 64-bit time has it, failing with EOVERFLOW for a file whose
// times lie past 2038-01-19. The tool's explanation of a look that fails
// for another reason than absence is tried so on any machine. The tool
// looks by statx, which never fails so (its times are 64 bits in any
// build); it is failed here alike, as the one look the tool makes.
// Plain C calls only: nothing here needs the C++ runtime.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace {

template <typename St>
int checked(int rc, const St *st) {
    if (rc == 0 && (st->st_atime > INT32_MAX || st->st_mtime > INT32_MAX || st->st_ctime > INT32_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    return rc;
}

template <typename F>
F next(F *cache, const char *name) {
    if (*cache == nullptr)
        *cache = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return *cache;
}

using statx_fn = int (*)(int, const char *, int, unsigned, struct statx *);
using stat_fn = int (*)(const char *, struct stat *);
using stat64_fn = int (*)(const char *, struct stat64 *);
using fstat_fn = int (*)(int, struct stat *);
using fstat64_fn = int (*)(int, struct stat64 *);
using fstatat_fn = int (*)(int, const char *, struct stat *, int);
using fstatat64_fn = int (*)(int, const char *, struct stat64 *, int);

statx_fn g_statx;
stat_fn g_stat, g_lstat;
stat64_fn g_stat64, g_lstat64;
fstat_fn g_fstat;
fstat64_fn g_fstat64;
fstatat_fn g_fstatat;
fstatat64_fn g_fstatat64;

}  // namespace

extern "C" {

int stat(const char *path, struct stat *st) { return checked(next(&g_stat, "stat")(path, st), st); }
int lstat(const char *path, struct stat *st) { return checked(next(&g_lstat, "lstat")(path, st), st); }
int fstat(int fd, struct stat *st) { return checked(next(&g_fstat, "fstat")(fd, st), st); }
int fstatat(int dir, const char *path, struct stat *st, int flags) {
    return checked(next(&g_fstatat, "fstatat")(dir, path, st, flags), st);
}
int stat64(const char *path, struct stat64 *st) {
    return checked(next(&g_stat64, "stat64")(path, st), st);
}
int lstat64(const char *path, struct stat64 *st) {
    return checked(next(&g_lstat64, "lstat64")(path, st), st);
}
int fstat64(int fd, struct stat64 *st) { return checked(next(&g_fstat64, "fstat64")(fd, st), st); }
int fstatat64(int dir, const char *path, struct stat64 *st, int flags) {
    return checked(next(&g_fstatat64, "fstatat64")(dir, path, st, flags), st);
}

int statx(int dir, const char *path, int flags, unsigned mask, struct statx *st) {
    int rc = next(&g_statx, "statx")(dir, path, flags, mask, st);
    if (rc == 0 && (st->stx_atime.tv_sec > INT32_MAX || st->stx_mtime.tv_sec > INT32_MAX ||
                    st->stx_ctime.tv_sec > INT32_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    return rc;
}

}  // extern "C"
