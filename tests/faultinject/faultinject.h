// SPDX-License-Identifier: Apache-2.0
// Control of the fault-injection preload library (tests only). A test
// process runs with LD_PRELOAD=libfaultinject.so and finds these functions
// with dlsym(RTLD_DEFAULT, ...), so nothing links against the library and
// the product never sees it.
//
// Counting and failing apply only to calls made by the thread that called
// faultinject_start, so a log listener or another helper thread of the test
// never shifts the numbers.
#ifndef AUTHFILE_TESTS_FAULTINJECT_H
#define AUTHFILE_TESTS_FAULTINJECT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Forgets every count and armed fault, and watches the calling thread.
void faultinject_start(void);
// Stops counting and failing; the counts stay readable.
void faultinject_stop(void);
// Arms one fault: the nth call (1-based, counted from faultinject_start) of
// function fails with errno err. With err EINTR only a call that can block
// fails (a read, a write, a waiting lock, an open without O_NONBLOCK, a
// sync); any other call with that number runs normally.
void faultinject_fail(const char *function, long nth, int err);
// Calls of function seen since faultinject_start.
long faultinject_count(const char *function);
// Whether the armed fault has been injected.
int faultinject_fired(void);
// The names of the interposed functions, NULL-terminated.
const char *const *faultinject_functions(void);
// What the watched thread did to files since faultinject_start, one call a
// line, in order, for the calls that decide durability, each line beginning
// with the function's name:
//   "open FD PATH" (open64, openat, openat64; FD -1 when it failed),
//   "close FD", "fsync FD" (fdatasync), "rename FROM TO" (renameat, renameat2);
// each lock granted or given back, "flock FD OPERATION PATH" (OPERATION
// "ex", "sh" or "un", "|nb" added for a lock that does not wait; PATH the
// descriptor's file as /proc/self/fd shows it; a refused lock untraced);
// and who may open a regular file, "rights FD MODE UID GID" (MODE in octal),
// after an open with O_CREAT and before each write, writev, fchmod and
// fchown on it. A call failed by the armed fault is not traced. The text
// stays readable after faultinject_stop.
const char *faultinject_trace(void);
// The next open (open, open64) of exactly path by the watched thread first
// replaces whatever is at path by a symbolic link to target, as another
// user racing the caller would between its check and its open. One shot;
// path and target are copied.
void faultinject_symlink_at_open(const char *path, const char *target);
// Another writer that takes no lock: before the nth call of function (read,
// pread, pread64, fsync or close) on each of the first times descriptors
// the watched thread opens at exactly fd_path from this call on, path is
// rewritten in place, as htdigest rewrites its file: opened with O_TRUNC,
// then len bytes of content written, and as many newlines as rewrites so
// far (each rewrite one byte longer, which any file system shows). The
// arguments are copied.
void faultinject_rewrite_at(const char *function, const char *fd_path, long nth, long times,
                            const char *path, const char *content, size_t len);
// How many rewrites faultinject_rewrite_at has made.
long faultinject_rewrites(void);
// Once the watched thread is next granted a read lease (F_SETLEASE,
// F_RDLCK), a child process opens path for writing, as another writer
// starting its copy at that moment would: the kernel signals the lease's
// holder and the child waits until the lease is given back. One shot.
void faultinject_open_during_lease(const char *path);
// Leases turned off, as on a file system without them (NFS, 9p) or with
// /proc/sys/fs/leases-enable 0: every F_SETLEASE of the watched thread that
// asks for a lease fails with EINVAL, until faultinject_start.
void faultinject_no_leases(void);
// How faultinject_other_writer_at's writer changes path, each time leaving
// it the modification time it had when the writer was armed, as a program
// that keeps a file's times would (cp -p, tar, rsync -t):
//   FAULTINJECT_IN_PLACE: opened with O_TRUNC and content written;
//   FAULTINJECT_RENAMED_OVER: content written to a new file beside it, with
//   path's owner and mode, which is renamed over it;
//   FAULTINJECT_RELINKED: linked to a second name that is removed again,
//   which changes only its change time (content unused), as a user may do
//   to a file he cannot read where fs.protected_hardlinks is 0.
enum { FAULTINJECT_IN_PLACE, FAULTINJECT_RENAMED_OVER, FAULTINJECT_RELINKED };
// Another writer that takes no lock: before the nth call of function (read,
// pread, pread64, fsync or close) on each of the first times descriptors the
// watched thread opens at exactly fd_path from this call on, path is changed
// as how says. Two may be armed at once (a third replaces the second), each
// counting its own calls; faultinject_start disarms them. The arguments are
// copied.
void faultinject_other_writer_at(const char *function, const char *fd_path, long nth, long times,
                                 const char *path, const char *content, size_t len, int how);
// How many changes faultinject_other_writer_at's writers have made.
long faultinject_other_writes(void);

#ifdef __cplusplus
}
#endif

#endif
