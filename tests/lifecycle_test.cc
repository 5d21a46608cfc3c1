// SPDX-License-Identifier: Apache-2.0
// The library inside a real daemon's life: threads cancelled in the middle
// of a call, fork while another thread is inside one, exit() while workers
// call, and a host that loads and unloads the library again and again.
// Whatever happens around a call, the next caller, in this process or
// another, gets through, and the user file is the old or the new one.
#include "internal.h"
#include "process.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using sandbox::entry_line;
const std::string R = sandbox::PLAIN_REALM;
const std::string ALICE = entry_line("alice", "alice", R, "old");

// ---- watching processes and threads --------------------------------------

// The /proc/locks lines of pid: those it waits on ("->"), or those it holds.
bool in_proc_locks(pid_t pid, bool waiting) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind;
        fields >> id >> kind;
        if ((kind == "->") != waiting)
            continue;
        if (waiting)
            fields >> kind;
        std::string mode, access, who;
        fields >> mode >> access >> who;
        if (who == std::to_string(pid))
            return true;
    }
    return false;
}

// Whether thread tid of process pid sleeps, or is gone.
bool sleeping_or_gone(pid_t pid, pid_t tid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string content;
    if (!std::getline(stat, content))
        return true;
    std::size_t paren = content.rfind(')');
    return paren != std::string::npos && content.size() > paren + 2 && content[paren + 2] == 'S';
}

void wait_for(const std::function<bool()> &condition) {
    while (!condition())
        usleep(1000);
}

// The exit status of pid, or -1 when it has not ended within limit_s (a
// hang, not a measure of speed: it is then killed).
int wait_bounded(pid_t pid, unsigned limit_s = 30) {
    int status = 0;
    for (unsigned waited_ms = 0; waited_ms < limit_s * 1000; waited_ms += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// ---- another process holding the operation lock ---------------------------

struct Holder {
    pid_t pid = -1;
    int go = -1;  // a byte written here lets it give the lock back
};

// Forked before any thread starts, so the child is a fresh process.
Holder hold_lock() {
    int ready[2], go[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(go), 0);
    Holder h;
    h.pid = fork();
    if (h.pid == 0) {
        char byte = 0;
        if (digest_lock_acquire() != APR_SUCCESS)
            _exit(2);
        if (write(ready[1], "L", 1) != 1 || read(go[0], &byte, 1) != 1)
            _exit(3);
        digest_lock_release();
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the holder could not take the lock";
    close(ready[0]);
    h.go = go[1];
    return h;
}

void release(Holder &h) {
    EXPECT_EQ(write(h.go, "G", 1), 1);
    close(h.go);
    EXPECT_EQ(wait_bounded(h.pid), 0);
}

// ---- a thread cancelled inside a call ---------------------------------------

struct Cancellable {
    std::function<int()> call;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> ran_on{false};  // past the first cancellation point after the call
    int rc = -1;
};

void *run_cancellable(void *arg) {
    auto *c = static_cast<Cancellable *>(arg);
    c->tid = gettid();
    c->rc = c->call();
    c->returned = true;
    pthread_testcancel();
    c->ran_on = true;
    return nullptr;
}

// Joins c's thread and checks that the call ran to its end and returned 0,
// and that the cancellation was acted on right after it.
void expect_completed_then_cancelled(pthread_t thread, Cancellable &c) {
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_TRUE(c.returned) << "the call was cancelled half-way";
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_FALSE(c.ran_on);
}

// After the cancelled call: another thread and another process get through.
void expect_others_get_through() {
    int from_thread = -1;
    std::thread other([&] { from_thread = digest_user_set("dave", "pw", 0); });
    other.join();
    EXPECT_EQ(from_thread, 0);
    pid_t pid = fork();
    if (pid == 0)
        _exit(digest_user_set("erin", "pw", 0));
    EXPECT_EQ(wait_bounded(pid), 0) << "another process could not get through";
}

struct CancelCase {
    const char *name;
    std::function<int()> call;
    std::string after;  // the user file once the call is done, before dave and erin
};

const std::string B = entry_line("bob", "bob", R, "pw");
const std::string C = entry_line("carol", "carol", R, "pw2");

const CancelCase CANCEL_CASES[] = {
    {"set", [] { return digest_user_set("bob", "pw", 0); }, ALICE + B},
    {"delete", [] { return digest_user_delete("alice", 0); }, ""},
    {"init", [] { return digest_user_init(); }, entry_line("root", "root", R, "first")},
    {"set list", [] { return digest_user_set_list(sandbox::base64("bob:pw carol:pw2").c_str(), 0); },
     ALICE + B + C},
    {"delete list", [] { return digest_user_delete_list(sandbox::base64("alice bob").c_str(), 0); },
     ""},
};

// A thread cancelled while its call waits for the lock another process
// holds: the call still runs to its end, wholly applied, and the thread is
// cancelled once it returns; the lock is free again for everyone.
TEST(Lifecycle, CancellingAThreadInsideAnOperationLetsItFinishFirst) {
    for (const CancelCase &k : CANCEL_CASES) {
        SCOPED_TRACE(k.name);
        sandbox::Options o;
        o.user_file = ALICE;
        sandbox::run(o, [&] {
            Holder h = hold_lock();
            Cancellable c;
            c.call = k.call;
            pthread_t thread;
            ASSERT_EQ(pthread_create(&thread, nullptr, run_cancellable, &c), 0);
            wait_for([] { return in_proc_locks(getpid(), true); });
            ASSERT_EQ(pthread_cancel(thread), 0);
            release(h);
            expect_completed_then_cancelled(thread, c);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), k.after);
            expect_others_get_through();
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                      k.after + entry_line("dave", "dave", R, "pw") +
                          entry_line("erin", "erin", R, "pw"));
        }, 60);
    }
}

constexpr const char *UNITINFO = "/etc/unitinfo";
constexpr const char *FACTORY_DATA = "BRAND=Acme\nSERNO=0042\n";

// Factory data that a reader waits for: an open of the FIFO blocks until
// release_factory_data answers it.
void factory_data_on_a_fifo() {
    ASSERT_EQ(unlink(UNITINFO), 0);
    ASSERT_EQ(mkfifo(UNITINFO, 0644), 0);
}

void factory_data_in_a_file() {
    ASSERT_EQ(unlink(UNITINFO), 0);
    sandbox::write_file(UNITINFO, FACTORY_DATA);
}

// Answers the reader waiting on the FIFO and puts a plain file in its place
// for every later reader.
void release_factory_data() {
    int fd = open(UNITINFO, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    factory_data_in_a_file();
    EXPECT_EQ(write(fd, FACTORY_DATA, std::strlen(FACTORY_DATA)),
              static_cast<ssize_t>(std::strlen(FACTORY_DATA)));
    close(fd);
}

// The realm query takes no lock, but the factory-data library it calls may
// hold locks of its own: it is not cancelled half-way either.
TEST(Lifecycle, CancellingAThreadInsideTheRealmQueryLetsItFinishFirst) {
    sandbox::run(sandbox::Options{}, [] {
        factory_data_on_a_fifo();
        char realm[64] = "";
        Cancellable c;
        c.call = [&] { return digest_realm_get(realm, sizeof realm, 0); };
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, run_cancellable, &c), 0);
        wait_for([&] { return c.tid != 0 && sleeping_or_gone(getpid(), c.tid); });
        ASSERT_EQ(pthread_cancel(thread), 0);
        release_factory_data();
        expect_completed_then_cancelled(thread, c);
        EXPECT_STREQ(realm, "Acme_0042");
        char again[64] = "";
        std::thread([&] { EXPECT_EQ(digest_realm_get(again, sizeof again, 0), 0); }).join();
        EXPECT_STREQ(again, "Acme_0042");
    }, 60);
}

// ---- fork while another thread is inside a call ------------------------------

bool has_line(const std::string &line) {
    std::optional<std::string> content = sandbox::read_file(sandbox::USER_FILE);
    return content && content->find(line) != std::string::npos;
}

// The fork waits until the call in progress has ended (the child sees its
// change), and the child can use the library at once.
TEST(Lifecycle, ForkWaitsForTheCallInProgressAndTheChildCanCallAtOnce) {
    sandbox::Options o;
    o.user_file = "";
    sandbox::run(o, [] {
        Holder h = hold_lock();
        int worker_rc = -1;
        std::thread worker([&] { worker_rc = digest_user_set("w", "pw", 0); });
        wait_for([] { return in_proc_locks(getpid(), true); });

        std::atomic<pid_t> forker_tid{0};
        pid_t child = -1;
        std::thread forker([&] {
            forker_tid = gettid();
            child = fork();
            if (child == 0) {
                bool saw_worker = has_line(entry_line("w", "w", R, "pw"));
                int rc = digest_user_set("c", "pw", 0);
                _exit(rc == 0 && saw_worker ? 0 : rc == 0 ? 10 : rc);
            }
        });
        // Inside fork, waiting for the worker's call (or, were fork not
        // held back, already done with it).
        wait_for([&] { return forker_tid != 0 && sleeping_or_gone(getpid(), forker_tid); });
        release(h);
        worker.join();
        forker.join();
        EXPECT_EQ(worker_rc, 0);
        ASSERT_GT(child, 0);
        EXPECT_EQ(wait_bounded(child), 0)
            << "10: the child was forked before the worker's call ended; -1: its call hung";
        EXPECT_TRUE(has_line(entry_line("c", "c", R, "pw")));
    }, 60);
}

// A child that never execs and outlives its parent holds no lock it got by
// being forked: here the parent dies while its worker holds the lock
// (stuck reading factory data) and a second thread forks.
TEST(Lifecycle, AForkedChildNeverHoldsTheLockAfterItsParentDies) {
    sandbox::Options o;
    o.user_file = "";
    sandbox::run(o, [] {
        factory_data_on_a_fifo();
        int tids[2];
        ASSERT_EQ(pipe(tids), 0);
        pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            std::thread worker([] { (void)digest_user_set("w", "pw", 0); });
            while (!in_proc_locks(getpid(), false))
                usleep(1000);
            std::thread forker([&] {
                pid_t tid = gettid();
                if (write(tids[1], &tid, sizeof tid) != sizeof tid)
                    _exit(2);
                if (fork() == 0) {
                    for (;;)
                        pause();  // lives on, never execs
                }
                for (;;)
                    pause();
            });
            for (;;)
                pause();
        }
        pid_t forker_tid = 0;
        ASSERT_EQ(read(tids[0], &forker_tid, sizeof forker_tid),
                  static_cast<ssize_t>(sizeof forker_tid));
        wait_for([&] { return sleeping_or_gone(parent, forker_tid); });
        ASSERT_EQ(kill(parent, SIGKILL), 0);
        ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
        factory_data_in_a_file();

        pid_t next = fork();
        if (next == 0)
            _exit(digest_user_set("q", "pw", 0));
        EXPECT_EQ(wait_bounded(next), 0) << "-1: a forked child kept the lock";
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), entry_line("q", "q", R, "pw"));
    }, 60);
}

// ---- fork from a signal handler inside a call -------------------------------------

// fork is async-signal-safe, and crash reporters fork from their handlers.
std::atomic<pid_t> g_forked_by_handler{0};

void fork_in_handler(int) {
    pid_t pid = fork();
    if (pid != 0)
        g_forked_by_handler = pid;  // in the parent; -1 if the fork failed
}

// A handler that forks interrupts a call waiting for the lock on its own
// thread: the fork returns at once and the interrupted call then completes.
// In the child, back from the handler, the interrupted call and every
// later one fail, saying why, and it never gives the parent's lock back or
// writes anything: the user file is the parent's change alone.
TEST(Lifecycle, AForkFromASignalHandlerInsideACallReturnsAndTheCallCompletes) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer holds a signal back until the thread leaves the lock call, "
                    "and its fork is not async-signal-safe";
#endif
    sandbox::Options o;
    o.user_file = ALICE;
    sandbox::run(o, [] {
        Holder h = hold_lock();
        struct sigaction action {};
        action.sa_handler = fork_in_handler;
        action.sa_flags = SA_RESTART;
        ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
        const pid_t parent = getpid();
        int parent_rc = -1;
        std::thread worker([&] {
            int rc = digest_user_set("bob", "pw", 0);
            if (getpid() != parent) {
                int next = digest_user_set("carol", "pw", 0);
                _exit(rc == 1 && next == 1 ? 0 : 10 + rc);
            }
            parent_rc = rc;
        });
        wait_for([] { return in_proc_locks(getpid(), true); });
        ASSERT_EQ(pthread_kill(worker.native_handle(), SIGUSR1), 0);
        // A hang, waited for boundedly: it would hold the lock for ever.
        for (int waited_ms = 0; waited_ms < 10000 && g_forked_by_handler == 0; ++waited_ms)
            usleep(1000);
        if (g_forked_by_handler <= 0) {
            ADD_FAILURE() << "the fork from the handler did not return";
            _exit(1);
        }
        release(h);
        worker.join();
        EXPECT_EQ(parent_rc, 0);
        EXPECT_EQ(wait_bounded(g_forked_by_handler), 0)
            << "10 + rc: the interrupted call in the child returned rc; -1: it hung";
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE + entry_line("bob", "bob", R, "pw"));
        const sandbox::LogLine refused{LOG_ERR, "Library not usable in a process forked inside a call"};
        EXPECT_EQ(sandbox::logs(), (std::vector<sandbox::LogLine>{refused, refused}));
        // The lock is free for everyone again.
        pid_t next = fork();
        if (next == 0)
            _exit(digest_user_set("dave", "pw", 0));
        EXPECT_EQ(wait_bounded(next), 0);
    }, 60);
}

// ---- a call stalled while it holds the lock ------------------------------------
//
// The factory data on a FIFO stalls a change inside the lock, where the
// realm is read, as a hung file system or name service would: that is
// where the signal mask and both lock files are held.

// A child whose set stalls inside the lock, once prepare has run in it
// (handlers, a mask); it exits with the set's result. Returns once the
// child holds both lock files and sleeps.
pid_t stalled_set(const std::function<void()> &prepare = {}) {
    factory_data_on_a_fifo();
    pid_t pid = fork();
    if (pid == 0) {
        if (prepare)
            prepare();
        _exit(digest_user_set("bob", "pw", 0));
    }
    wait_for([&] {
        return sandbox::lock_held(DIGEST_DIR_LOCK_FILE) && sleeping_or_gone(pid, pid);
    });
    return pid;
}

// A pipe a signal handler reports to, with the signal's number.
int g_report = -1;

void report_signal(int sig) {
    unsigned char byte = static_cast<unsigned char>(sig);
    (void)!write(g_report, &byte, 1);
}

// The signal number reported within limit_ms, or 0.
int reported(int fd, int limit_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    unsigned char byte = 0;
    if (poll(&p, 1, limit_ms) != 1 || read(fd, &byte, 1) != 1)
        return 0;
    return byte;
}

// Both lock files stay held through the rewrite, to its end: a change
// that gave either back early would let another in beside it.
TEST(Lifecycle, BothLockFilesAreHeldUntilTheChangeEnds) {
    sandbox::Options o;
    o.user_file = ALICE;
    sandbox::run(o, [] {
        pid_t pid = stalled_set();
        EXPECT_TRUE(sandbox::lock_held(sandbox::LOCK_FILE));
        EXPECT_TRUE(sandbox::lock_held(DIGEST_DIR_LOCK_FILE));
        release_factory_data();
        EXPECT_EQ(wait_bounded(pid), 0);
        EXPECT_FALSE(sandbox::lock_held(sandbox::LOCK_FILE));
        EXPECT_FALSE(sandbox::lock_held(DIGEST_DIR_LOCK_FILE));
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE + B);
    }, 60);
}

// A call that stalls inside the lock ends on SIGTERM and on SIGINT, with
// the old file whole, and the lock is free again; held off, they would
// leave SIGKILL alone to end it.
TEST(Lifecycle, AStalledCallEndsOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        sandbox::Options o;
        o.user_file = ALICE;
        sandbox::run(o, [&] {
            pid_t pid = stalled_set();
            ASSERT_EQ(kill(pid, sig), 0);
            EXPECT_EQ(wait_bounded(pid, 10), 128 + sig) << "-1: the signal was held off";
            factory_data_in_a_file();
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE);
            expect_others_get_through();
        }, 60);
    }
}

// What the mask protects: the host's handlers of other signals never run
// inside the change (one that forks or jumps out would find it half done),
// and run once the call has returned. A fault's signal and SIGTERM's or
// SIGINT's handler run at once, and the mask is the caller's again after
// the call.
struct SignalCase {
    int sig;
    bool held;  // until the call returns
};

const SignalCase SIGNAL_CASES[] = {
    {SIGUSR1, true}, {SIGCHLD, true}, {SIGALRM, true}, {SIGHUP, true},
    {SIGBUS, false}, {SIGSEGV, false}, {SIGTERM, false}, {SIGINT, false},
};

TEST(Lifecycle, OnlyTheSignalsThatMustEndACallReachItsHandlersInsideTheLock) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer holds a signal back until the thread leaves the blocking "
                    "call, and its handlers may not call exit or fork";
#endif
    for (const SignalCase &c : SIGNAL_CASES) {
        SCOPED_TRACE(strsignal(c.sig));
        sandbox::Options o;
        o.user_file = ALICE;
        sandbox::run(o, [&] {
            int reports[2];
            ASSERT_EQ(pipe(reports), 0);
            g_report = reports[1];
            pid_t pid = stalled_set([&] {
                struct sigaction action {};
                action.sa_handler = report_signal;
                action.sa_flags = SA_RESTART;
                (void)sigaction(c.sig, &action, nullptr);
            });
            ASSERT_EQ(kill(pid, c.sig), 0);
            if (c.held) {
                EXPECT_EQ(reported(reports[0], 200), 0) << "its handler ran inside the change";
                release_factory_data();
                EXPECT_EQ(reported(reports[0], 10000), c.sig) << "held off, and then lost";
            } else {
                EXPECT_EQ(reported(reports[0], 10000), c.sig) << "held off inside the change";
                release_factory_data();
            }
            EXPECT_EQ(wait_bounded(pid), 0);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE + B);
        }, 60);
    }
}

// Whatever a call ends with, the thread's mask is what it was before.
TEST(Lifecycle, EveryCallGivesTheCallersSignalMaskBack) {
    sandbox::Options o;
    o.user_file = ALICE;
    sandbox::run(o, [] {
        sigset_t mine, now;
        sigemptyset(&mine);
        sigaddset(&mine, SIGUSR2);
        sigaddset(&mine, SIGRTMIN + 3);
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mine, nullptr), 0);
        const struct {
            const char *name;
            std::function<int()> call;
            int result;
        } calls[] = {
            {"set", [] { return digest_user_set("bob", "pw", 0); }, 0},
            {"set without a password", [] { return digest_user_set("bob", nullptr, 0); }, 1},
            {"delete list not base64", [] { return digest_user_delete_list("!", 0); }, 1},
            {"delete without a user file",
             [] {
                 EXPECT_EQ(rename(sandbox::USER_FILE, "/etc/apache2/aside"), 0);
                 return digest_user_delete("bob", 0);
             },
             ENOENT},
            {"set with an unsafe second lock file",
             [] {
                 EXPECT_EQ(rename("/etc/apache2/aside", sandbox::USER_FILE), 0);
                 EXPECT_EQ(chmod(DIGEST_DIR_LOCK_FILE, 0644), 0);
                 return digest_user_set("carol", "pw", 0);
             },
             1},
        };
        for (const auto &call : calls) {
            SCOPED_TRACE(call.name);
            EXPECT_EQ(call.call(), call.result);
            ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
            for (int sig = 1; sig < NSIG; ++sig)
                EXPECT_EQ(sigismember(&now, sig), sigismember(&mine, sig)) << strsignal(sig);
        }
    }, 60);
}

// exit() from a SIGTERM handler that interrupted a call on its own thread,
// waiting for the lock or stalled while it holds it: the exit waits for no
// call of that thread (which cannot end while the handler runs), so the
// process ends at once, not after the 5 s the exit gives other calls.
void exit_on_sigterm() {
    struct sigaction action {};
    action.sa_handler = [](int) { exit(0); };
    (void)sigaction(SIGTERM, &action, nullptr);
}

TEST(Lifecycle, ExitFromAHandlerInsideACallEndsAtOnce) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer holds a signal back until the thread leaves the blocking "
                    "call, and its handlers may not call exit or fork";
#endif
    for (bool holding : {false, true}) {
        SCOPED_TRACE(holding ? "stalled holding the lock" : "waiting for the lock");
        sandbox::Options o;
        o.user_file = ALICE;
        sandbox::run(o, [&] {
            Holder h;
            pid_t pid;
            if (holding) {
                pid = stalled_set(exit_on_sigterm);
            } else {
                h = hold_lock();
                pid = fork();
                if (pid == 0) {
                    exit_on_sigterm();
                    _exit(digest_user_set("bob", "pw", 0));
                }
                wait_for([&] { return in_proc_locks(pid, true); });
            }
            ASSERT_EQ(kill(pid, SIGTERM), 0);
            // Well under the exit's 5 s wait, which this must not take.
            EXPECT_EQ(wait_bounded(pid, 3), 0) << "-1: the exit waited for its own call";
            if (holding)
                factory_data_in_a_file();
            else
                release(h);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE);
            expect_others_get_through();
        }, 60);
    }
}

// The lock files' descriptors are kept between calls; a child forked
// between two calls must not share them, or its lock would be its
// parent's: here the child stalls holding the lock, and the parent's
// next call waits for it.
TEST(Lifecycle, AChildForkedBetweenCallsDoesNotShareItsParentsLock) {
    sandbox::Options o;
    o.user_file = ALICE;
    sandbox::run(o, [] {
        ASSERT_EQ(digest_user_set("carol", "pw2", 0), 0);
        pid_t child = stalled_set();
        std::atomic<int> rc{-1};
        std::thread parent_call([&] { rc = digest_user_set("dave", "pw", 0); });
        for (int waited_ms = 0; !in_proc_locks(getpid(), true); ++waited_ms) {
            ASSERT_LT(waited_ms, 5000) << "the parent's call did not wait for its child's lock";
            usleep(1000);
        }
        release_factory_data();
        EXPECT_EQ(wait_bounded(child), 0);
        parent_call.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                  ALICE + C + B + entry_line("dave", "dave", R, "pw"));
    }, 60);
}

// The child a handler forks while its call, holding the lock at /var/lock,
// waits for the one beside the user file shares both with its parent, and
// is granted the second with it. It gives nothing back: the parent, which
// then stalls inside the lock, holds both until its change ends.
TEST(Lifecycle, AChildForkedInsideACallNeverGivesItsParentsLockBack) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer holds a signal back until the thread leaves the lock call, "
                    "and its fork is not async-signal-safe";
#endif
    sandbox::Options o;
    o.user_file = ALICE;
    sandbox::run(o, [] {
        ASSERT_EQ(digest_user_set("carol", "pw2", 0), 0);  // both lock files made
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t dir_holder = fork();
        if (dir_holder == 0) {
            int fd = open(DIGEST_DIR_LOCK_FILE, O_RDONLY | O_CLOEXEC);
            char byte = 0;
            if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "L", 1) != 1 ||
                read(go[0], &byte, 1) != 1)
                _exit(2);
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        struct sigaction action {};
        action.sa_handler = fork_in_handler;
        action.sa_flags = SA_RESTART;
        ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
        const pid_t parent = getpid();
        int parent_rc = -1;
        std::thread worker([&] {
            int rc = digest_user_set("bob", "pw", 0);
            if (getpid() != parent)
                _exit(rc == 1 ? 0 : 10 + rc);
            parent_rc = rc;
        });
        wait_for([] { return in_proc_locks(getpid(), true) && sandbox::lock_held(sandbox::LOCK_FILE); });
        ASSERT_EQ(pthread_kill(worker.native_handle(), SIGUSR1), 0);
        wait_for([] { return g_forked_by_handler != 0; });
        ASSERT_GT(g_forked_by_handler, 0);
        factory_data_on_a_fifo();
        ASSERT_EQ(write(go[1], "G", 1), 1);
        EXPECT_EQ(wait_bounded(dir_holder), 0);
        EXPECT_EQ(wait_bounded(g_forked_by_handler), 0) << "10 + rc: the child's call returned rc";
        // The parent's change stalls inside the lock, which must still be its own.
        EXPECT_TRUE(sandbox::lock_held(sandbox::LOCK_FILE)) << "the child gave the lock at /var/lock back";
        EXPECT_TRUE(sandbox::lock_held(DIGEST_DIR_LOCK_FILE)) << "the child gave the second lock back";
        release_factory_data();
        worker.join();
        EXPECT_EQ(parent_rc, 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE + C + B);
    }, 60);
}

// ---- exit() while workers call -------------------------------------------------

std::vector<std::string> host_command(std::vector<std::string> argv) {
    std::istringstream emulator(HOST_EMULATOR);
    std::vector<std::string> command;
    for (std::string word; emulator >> word;)
        command.push_back(word);
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// A daemon that exits (as on SIGTERM) while its worker threads are inside
// the library ends normally, every time; the user file is whole, each
// worker's entry there once with one of its two passwords.
TEST(Lifecycle, ExitWhileWorkersAreInsideEndsNormally) {
    constexpr int THREADS = 4;
    constexpr int RUNS = 40;
    sandbox::Options o;
    o.user_file = "";
    o.keep_logs = false;  // the workers' calls after unload fail, and say so
    sandbox::run(o, [] {
        for (int run = 0; run < RUNS; ++run) {
            process::Result r =
                process::run(host_command({EXIT_HOST, std::to_string(THREADS)}), "", {}, 60);
            ASSERT_EQ(r.status, 0) << "run " << run << " ended abnormally: " << r.err;
        }
        std::optional<std::string> content = sandbox::read_file(sandbox::USER_FILE);
        ASSERT_TRUE(content);
        std::istringstream lines(*content);
        std::set<std::string> users;
        for (std::string line; std::getline(lines, line);) {
            std::string user = line.substr(0, line.find(':'));
            std::string i = user.substr(1);
            EXPECT_TRUE(line + "\n" == entry_line(user, user, R, "a" + i) ||
                        line + "\n" == entry_line(user, user, R, "b" + i))
                << line;
            EXPECT_TRUE(users.insert(user).second) << user << " twice";
        }
        EXPECT_EQ(users.size(), static_cast<std::size_t>(THREADS));
    }, 600);
}

// Under LeakSanitizer: the blocked thread's stack and registers are not
// searched for pointers, so what the context left in place at exit holds is
// found from the library's own variables or reported as lost, on every
// machine. A stale copy of a pointer left there by an earlier call, which
// depends on the processor's string functions and the timing, would
// otherwise decide the outcome.
std::string leak_check_without_stacks() {
    const char *given = std::getenv("LSAN_OPTIONS");
    std::string options = given != nullptr && *given != '\0' ? std::string(given) + ":" : "";
    return "LSAN_OPTIONS=" + options + "use_stacks=0:use_registers=0";
}

// A worker blocked on the lock that another process keeps does not hold
// the exit up for ever: the process ends normally, the worker's change not
// made, and the lock holder goes on undisturbed. The context is left in
// place for the worker, and that is no leak.
TEST(Lifecycle, ExitWhileAWorkerWaitsForTheLockEndsNormally) {
    sandbox::Options o;
    o.user_file = ALICE;
    o.keep_logs = false;
    sandbox::run(o, [] {
        Holder h = hold_lock();
        process::Result r = process::run(host_command({EXIT_HOST, "1", "blocked"}), "",
                                         {leak_check_without_stacks()}, 60);
        EXPECT_EQ(r.status, 0) << r.err;
        release(h);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE);
    }, 120);
}

// ---- load and unload in a host that uses APR itself -----------------------------

// A program started with its standard input and output on pipes.
struct Started {
    pid_t pid = -1;
    int in = -1;   // written to its standard input
    int out = -1;  // read from its standard output
};

Started start(const std::vector<std::string> &argv) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    Started s;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    s.in = in[1];
    s.out = out[0];
    return s;
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// A host closes the library while one of its threads waits for the lock
// that another process holds, longer than exit would wait: dlclose returns,
// the library stays loaded, and the call completes once the lock comes,
// with its change made.
TEST(Lifecycle, DlcloseWhileACallWaitsForTheLockLeavesTheLibraryInPlace) {
    sandbox::Options o;
    o.user_file = ALICE;
    sandbox::run(o, [] {
        Holder h = hold_lock();
        Started host = start(host_command({DLOPEN_HOST, AUTHFILE_LIBRARY, "closing"}));
        wait_for([&] { return in_proc_locks(host.pid, true); });
        ASSERT_EQ(write(host.in, "c", 1), 1);
        EXPECT_EQ(read_line(host.out), "closed");
        release(h);
        EXPECT_EQ(read_line(host.out), "0") << "the call did not return its result";
        EXPECT_EQ(wait_bounded(host.pid), 0) << "-1: hung; above 128: killed by that signal";
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE + entry_line("bob", "bob", R, "pw"));
    }, 120);
}

// Thousands of dlopen/dlclose cycles leave the memory in use as it was, up
// to a bound independent of their number, the library stays loaded, and
// the host can fork afterwards.
TEST(Lifecycle, LoadingAndUnloadingKeepsMemoryFlat) {
    const bool slow = std::string(HOST_EMULATOR) != "" || AUTHFILE_SANITIZED;
    const int cycles = slow ? 400 : 3000;
    constexpr long BOUND = 256 * 1024;  // one leaked context a cycle would be ~6 KB
    sandbox::Options o;
    o.user_file = ALICE;
    o.keep_logs = false;
    sandbox::run(o, [&] {
        process::Result r = process::run(
            host_command({DLOPEN_HOST, AUTHFILE_LIBRARY, std::to_string(cycles)}), "", {}, 300);
        ASSERT_EQ(r.status, 0) << r.err;
        long before = 0, after = 0;
        char state[16] = "";
        ASSERT_EQ(std::sscanf(r.out.c_str(), "%ld %ld %15s", &before, &after, state), 3) << r.out;
        EXPECT_STREQ(state, "resident") << "dlclose unloaded the library";
        // A sanitizer's runtime keeps bookkeeping of its own for every module
        // ever loaded (about 2 KB a cycle for an empty one) and holds freed
        // memory back: there the cycles check only that nothing breaks.
        if (!AUTHFILE_SANITIZED) {
            EXPECT_LT(after - before, BOUND)
                << cycles << " cycles: " << before << " bytes in use before, " << after << " after";
        }
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE);
    }, 600);
}

}  // namespace
