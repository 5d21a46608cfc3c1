// SPDX-License-Identifier: Apache-2.0
// The check that the old content a call read is still the user file and
// that no other program is writing it, made before the rename that
// replaces the file, and before a call that changes nothing returns.
#include "other_writer.h"

#include <apr_portable.h>

#include <csignal>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The signal a break of the check's lease sends, which a process ignores
// unless it asks for it (SIGIO, the kernel's own, would end it).
constexpr int BREAK_SIGNAL = SIGWINCH;

sigset_t break_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, BREAK_SIGNAL);
    return set;
}

// The calling thread's id and the process it was asked in, once per
// thread (initial-exec, as context.cc's stack bounds). Good while that
// process is the one that took the operation lock in this call: the child
// of a fork, whose thread has another id, or of _Fork, which runs no fork
// handler, between calls takes the lock under its own pid and asks again,
// and one made while the call waited for the lock is refused before it
// gets here.
__attribute__((tls_model("initial-exec"))) __thread pid_t t_tid = 0;
__attribute__((tls_model("initial-exec"))) __thread pid_t t_tid_pid = 0;

pid_t this_thread_id() {
    const pid_t holder = digest_lock_holder_pid();
    if (t_tid == 0 || t_tid_pid != holder) {
        t_tid = gettid();
        t_tid_pid = holder;
    }
    return t_tid;
}

// A lease's owner, whom its break signals, is the process that takes it,
// unless its descriptor has one already: then any thread of the host
// would get the signal, or this one once the call gives its signals back.
// Made this thread alone, which holds the signal meanwhile.
bool breaks_signal_this_thread(int fd) {
    const f_owner_ex owner{F_OWNER_TID, this_thread_id()};
    return fcntl(fd, F_SETOWN_EX, &owner) == 0 && fcntl(fd, F_SETSIG, BREAK_SIGNAL) == 0;
}

// Takes the break signal this thread holds: true when it is a lease's
// break (si_code POLL_MSG, which no other process can send; si_fd is not
// looked at, as qemu's user-mode emulation does not pass it on for this
// signal). The thread's own signals are taken before the process's, so
// one of the host's own (a terminal's SIGWINCH while every thread holds
// it, say) is taken only where the lease sent none, and it is given back
// to the process (the kernel does not tell one sent to this thread alone
// from one sent to the process).
bool took_break_signal() {
    const sigset_t set = break_signal();
    const struct timespec now {};
    siginfo_t info;
    int sig;
    while ((sig = sigtimedwait(&set, &info, &now)) < 0 && errno == EINTR) {
    }
    if (sig != BREAK_SIGNAL)
        return false;
    if (info.si_code == POLL_MSG)
        return true;
    (void)kill(getpid(), BREAK_SIGNAL);
    return false;
}

// Whether another program has the user file open for writing now, as
// htdigest has all through its copy, even paused in it for longer than the
// whole call (when size and times stay still): a read lease is granted
// only on a file nobody has open for writing (and, to root, on anyone's
// file). It is given back at once. A writer that opens the file meanwhile
// waits until then, and breaks it: that is a writer too. Where no lease is
// to be had (EINVAL: leases turned off, NFS, 9p; any other failure) a writer
// cannot be told from none, and nothing may be replaced.
// The signal is held meanwhile: by the call's own mask, which holds it
// from the call's start to its end, or else here.
writer_check lease_check(int fd) {
    const bool held_by_call = call_holds_signal(BREAK_SIGNAL);
    const sigset_t held = break_signal();
    sigset_t before;
    if (!held_by_call) {
        if (const int rc = pthread_sigmask(SIG_BLOCK, &held, &before); rc != 0) {
            errno = rc;
            return WRITER_UNSEEN;
        }
    }
    writer_check seen = NO_OTHER_WRITER;
    int why = 0;  // the failure that left a writer unseen, for the log
    if (!breaks_signal_this_thread(fd)) {
        why = errno;
    } else if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        why = errno;
        if (why == EAGAIN || why == EWOULDBLOCK)
            seen = OTHER_WRITER;
    } else {
        if (fcntl(fd, F_SETLEASE, F_UNLCK) != 0) {
            why = errno;
            (void)fcntl(fd, F_SETOWN, 0);  // its breaks signal nobody until it is closed
        }
        if (took_break_signal() && why == 0)
            seen = OTHER_WRITER;
    }
    if (seen == NO_OTHER_WRITER && why != 0)
        seen = WRITER_UNSEEN;
    if (!held_by_call && !sigismember(&before, BREAK_SIGNAL))
        (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = why;
    return seen;
}

}  // namespace

// The same file, as long as it was, and not written to since it was opened
// (a truncation or a write sets the modification time). Its change time is
// left out: anyone may change it where fs.protected_hardlinks is 0 and a
// directory he may write shares the file system (a link to the file made
// and removed, in a loop), and a check that waited for it to stand still
// could be held off for ever. A rewrite of the same size within one tick of
// a file system's clock (a second, on some), or one that sets the old
// modification time back, shows in none of these; htdigest's copy, which
// starts from an empty file, always shows in the size, or in the lease
// while it writes. Nothing stops a writer between this check and the
// rename that follows it.
bool user_file_unchanged_since(const struct stat &opened) {
    struct stat now;
    return lstat(DIGEST_USER_FILE, &now) == 0 && now.st_dev == opened.st_dev &&
           now.st_ino == opened.st_ino && now.st_size == opened.st_size &&
           same_time(now.st_mtim, opened.st_mtim);
}

writer_check user_file_writer_check(apr_file_t *file, const struct stat &opened, apr_off_t read_to) {
    if (read_to != opened.st_size || !user_file_unchanged_since(opened))
        return OTHER_WRITER;
    apr_os_file_t fd;
    const writer_check seen = apr_os_file_get(&fd, file) == APR_SUCCESS ? lease_check(fd) : WRITER_UNSEEN;
    if (seen == WRITER_UNSEEN)
        syslog(LOG_ERR, "Digest user file takes no read lease (%m): another program writing it could not be seen, so nothing is replaced");
    return seen;
}
