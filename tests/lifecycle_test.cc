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
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sched.h>
#include <setjmp.h>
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

// The same for the second lock file, beside the user file, held with
// flock as another program would; its pid is -1 when it could not take it.
Holder hold_dir_lock() {
    int ready[2], go[2];
    Holder h;
    if (pipe(ready) != 0 || pipe(go) != 0)
        return h;
    h.pid = fork();
    if (h.pid == 0) {
        int fd = open(DIGEST_DIR_LOCK_FILE, O_RDONLY | O_CLOEXEC);
        char byte = 0;
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "L", 1) != 1 || read(go[0], &byte, 1) != 1)
            _exit(2);
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    const bool held = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    h.go = go[1];
    if (!held) {
        close(h.go);
        (void)process::wait_bounded(h.pid);
        h = Holder{};
    }
    return h;
}

void release(Holder &h) {
    EXPECT_EQ(write(h.go, "G", 1), 1);
    close(h.go);
    EXPECT_EQ(process::wait_bounded(h.pid), 0);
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
    EXPECT_EQ(process::wait_bounded(pid), 0) << "another process could not get through";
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
        EXPECT_EQ(process::wait_bounded(child), 0)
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
        EXPECT_EQ(process::wait_bounded(next), 0) << "-1: a forked child kept the lock";
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), entry_line("q", "q", R, "pw"));
    }, 60);
}

// ---- fork from a signal handler inside a call -------------------------------------

// fork is async-signal-safe, and crash reporters fork from their handlers:
// a fault's handler is the only one of the host's that runs inside a call,
// sent here with pthread_kill. In the child, stop_child stops it inside the
// handler, before it goes back into the interrupted call.
std::atomic<pid_t> g_forked_by_handler{0};
std::atomic<bool> g_stop_child{false};

void fork_in_handler(int) {
    pid_t pid = fork();
    if (pid != 0)
        g_forked_by_handler = pid;  // in the parent; -1 if the fork failed
    else if (g_stop_child)
        raise(SIGSTOP);
}

void fork_on_sigbus() {
    struct sigaction action {};
    action.sa_handler = fork_in_handler;
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGBUS, &action, nullptr), 0);
}

// The calling thread's mask is mine: SIGUSR2 held off, nothing else.
sigset_t only_sigusr2() {
    sigset_t mine;
    sigemptyset(&mine);
    sigaddset(&mine, SIGUSR2);
    return mine;
}

bool mask_is(const sigset_t &expected) {
    sigset_t now;
    if (pthread_sigmask(SIG_SETMASK, nullptr, &now) != 0)
        return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&now, sig) != sigismember(&expected, sig))
            return false;
    return true;
}

// A handler that forks interrupts a call waiting for the lock on its own
// thread: the fork returns at once and the interrupted call then completes.
// In the child, back from the handler, the interrupted call and every
// later one fail, saying why, give the caller's signal mask back, and never
// give the parent's lock back or write anything: the user file is the
// parent's change alone.
TEST(Lifecycle, AForkFromASignalHandlerInsideACallReturnsAndTheCallCompletes) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer holds a signal back until the thread leaves the lock call, "
                    "and its fork is not async-signal-safe";
#endif
    sandbox::Options o;
    o.user_file = ALICE;
    sandbox::run(o, [] {
        Holder h = hold_lock();
        fork_on_sigbus();
        const pid_t parent = getpid();
        int parent_rc = -1;
        std::thread worker([&] {
            const sigset_t mine = only_sigusr2();
            (void)pthread_sigmask(SIG_SETMASK, &mine, nullptr);
            int rc = digest_user_set("bob", "pw", 0);
            if (getpid() != parent) {
                bool given_back = mask_is(mine);
                int next = digest_user_set("carol", "pw", 0);
                given_back = given_back && mask_is(mine);
                _exit(!given_back ? 9 : rc == 1 && next == 1 ? 0 : 10 + rc);
            }
            parent_rc = rc;
        });
        wait_for([] { return in_proc_locks(getpid(), true); });
        ASSERT_EQ(pthread_kill(worker.native_handle(), SIGBUS), 0);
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
        EXPECT_EQ(process::wait_bounded(g_forked_by_handler), 0)
            << "10 + rc: the interrupted call in the child returned rc; 9: it left signals "
               "held off; -1: it hung";
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE + entry_line("bob", "bob", R, "pw"));
        const sandbox::LogLine refused{LOG_ERR, "Library not usable in a process forked inside a call"};
        EXPECT_EQ(sandbox::logs(), (std::vector<sandbox::LogLine>{refused, refused}));
        // The lock is free for everyone again.
        pid_t next = fork();
        if (next == 0)
            _exit(digest_user_set("dave", "pw", 0));
        EXPECT_EQ(process::wait_bounded(next), 0);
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
        EXPECT_EQ(process::wait_bounded(pid), 0);
        EXPECT_FALSE(sandbox::lock_held(sandbox::LOCK_FILE));
        EXPECT_FALSE(sandbox::lock_held(DIGEST_DIR_LOCK_FILE));
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE + B);
    }, 60);
}

// A call that stalls inside the lock ends on SIGTERM and on SIGINT with
// their default action, and on a fault's signal (SIGILL, which the
// sanitizers leave to the process, and no core dumped), with the old file
// whole, no temporary file, and the lock free again; held off, they would
// leave SIGKILL alone to end it.
TEST(Lifecycle, AStalledCallEndsOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT, SIGILL}) {
        SCOPED_TRACE(strsignal(sig));
        sandbox::Options o;
        o.user_file = ALICE;
        sandbox::run(o, [&] {
            pid_t pid = stalled_set([] { (void)prctl(PR_SET_DUMPABLE, 0); });
            ASSERT_EQ(kill(pid, sig), 0);
            const int status = process::wait_bounded(pid, 10);
            // qemu-user at times takes a fault's signal sent from outside
            // for a fault of its own and ends with SIGSEGV: ended either
            // way, the signal was not held off.
            const bool emulated_fault =
                sig == SIGILL && std::string(HOST_EMULATOR) != "" && status == 128 + SIGSEGV;
            EXPECT_EQ(status, emulated_fault ? status : 128 + sig) << "-1: the signal was held off";
            factory_data_in_a_file();
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE);
            EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
            expect_others_get_through();
        }, 60);
    }
}

// What the mask protects: the host's handlers never run inside the change
// (one that forks or jumps out would find it half done), SIGTERM's and
// SIGINT's included, and run once the call has returned. A fault's
// signal's handler runs at once, and the mask is the caller's again after
// the call. (SIGTERM and SIGINT with their default action end the call:
// AStalledCallEndsOnSigtermAndSigint.)
struct SignalCase {
    int sig;
    bool held;  // until the call returns
};

const SignalCase SIGNAL_CASES[] = {
    {SIGUSR1, true}, {SIGCHLD, true}, {SIGALRM, true}, {SIGHUP, true},
    {SIGTERM, true}, {SIGINT, true}, {SIGBUS, false}, {SIGSEGV, false},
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
            EXPECT_EQ(process::wait_bounded(pid), 0);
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

// exit() from a handler that interrupted a call on its own thread (a crash
// reporter's, the only kind that runs inside a call), waiting for the lock
// or stalled while it holds it: the exit waits for no call of that thread
// (which cannot end while the handler runs), so the process ends at once,
// not after the 5 s the exit gives other calls.
void exit_on_sigbus() {
    struct sigaction action {};
    action.sa_handler = [](int) { exit(0); };
    (void)sigaction(SIGBUS, &action, nullptr);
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
                pid = stalled_set(exit_on_sigbus);
            } else {
                h = hold_lock();
                pid = fork();
                if (pid == 0) {
                    exit_on_sigbus();
                    _exit(digest_user_set("bob", "pw", 0));
                }
                wait_for([&] { return in_proc_locks(pid, true); });
            }
            ASSERT_EQ(kill(pid, SIGBUS), 0);
            // Well under the exit's 5 s wait, which this must not take.
            EXPECT_EQ(process::wait_bounded(pid, 3), 0) << "-1: the exit waited for its own call";
            if (holding)
                factory_data_in_a_file();
            else
                release(h);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE);
            EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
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
        EXPECT_EQ(process::wait_bounded(child), 0);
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
        Holder dir_holder = hold_dir_lock();
        ASSERT_GT(dir_holder.pid, 0) << "the holder could not take the second lock";
        fork_on_sigbus();
        const pid_t parent = getpid();
        int parent_rc = -1;
        std::thread worker([&] {
            int rc = digest_user_set("bob", "pw", 0);
            if (getpid() != parent)
                _exit(rc == 1 ? 0 : 10 + rc);
            parent_rc = rc;
        });
        wait_for([] { return in_proc_locks(getpid(), true) && sandbox::lock_held(sandbox::LOCK_FILE); });
        ASSERT_EQ(pthread_kill(worker.native_handle(), SIGBUS), 0);
        wait_for([] { return g_forked_by_handler != 0; });
        ASSERT_GT(g_forked_by_handler, 0);
        factory_data_on_a_fifo();
        release(dir_holder);
        EXPECT_EQ(process::wait_bounded(g_forked_by_handler), 0) << "10 + rc: the child's call returned rc";
        // The parent's change stalls inside the lock, which must still be its own.
        EXPECT_TRUE(sandbox::lock_held(sandbox::LOCK_FILE)) << "the child gave the lock at /var/lock back";
        EXPECT_TRUE(sandbox::lock_held(DIGEST_DIR_LOCK_FILE)) << "the child gave the second lock back";
        release_factory_data();
        worker.join();
        EXPECT_EQ(parent_rc, 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE + C + B);
    }, 60);
}

// A child a handler forks while its call waits for the second lock file
// shares both lock files' open files with its parent. Stopped in the
// handler, it is still there when the parent's change ends: both locks are
// then free, so the parent gave both back before it closed its copies.
// Continued, the child is granted the second lock on the shared file, and
// closes its copies without giving anything back: both locks are free once
// it is gone only if the parent kept neither descriptor.
TEST(Lifecycle, AChildForkedInsideACallLeavesNoLockOnceBothAreDone) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer holds a signal back until the thread leaves the lock call, "
                    "and its fork is not async-signal-safe";
#endif
    sandbox::Options o;
    o.user_file = ALICE;
    sandbox::run(o, [] {
        ASSERT_EQ(digest_user_set("carol", "pw2", 0), 0);  // both lock files made
        Holder dir_holder = hold_dir_lock();
        ASSERT_GT(dir_holder.pid, 0) << "the holder could not take the second lock";
        fork_on_sigbus();
        g_stop_child = true;
        const pid_t parent = getpid();
        int parent_rc = -1;
        std::thread worker([&] {
            const sigset_t mine = only_sigusr2();
            (void)pthread_sigmask(SIG_SETMASK, &mine, nullptr);
            int rc = digest_user_set("bob", "pw", 0);
            if (getpid() != parent)
                _exit(!mask_is(mine) ? 9 : rc == 1 ? 0 : 10 + rc);
            parent_rc = rc;
        });
        wait_for([] { return in_proc_locks(getpid(), true) && sandbox::lock_held(sandbox::LOCK_FILE); });
        ASSERT_EQ(pthread_kill(worker.native_handle(), SIGBUS), 0);
        wait_for([] { return g_forked_by_handler != 0; });
        const pid_t child = g_forked_by_handler;
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(status));
        release(dir_holder);
        worker.join();
        EXPECT_EQ(parent_rc, 0);
        EXPECT_FALSE(sandbox::lock_held(sandbox::LOCK_FILE)) << "the parent kept the lock at /var/lock";
        EXPECT_FALSE(sandbox::lock_held(DIGEST_DIR_LOCK_FILE))
            << "the parent closed the second lock file without giving it back";
        ASSERT_EQ(kill(child, SIGCONT), 0);
        EXPECT_EQ(process::wait_bounded(child), 0)
            << "10 + rc: the child's call returned rc; 9: it left signals held off";
        EXPECT_FALSE(sandbox::lock_held(sandbox::LOCK_FILE));
        EXPECT_FALSE(sandbox::lock_held(DIGEST_DIR_LOCK_FILE))
            << "the child's lock stayed on a descriptor the parent kept";
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE + C + B);
        g_stop_child = false;
    }, 60);
}

// ---- children made without the fork handlers -------------------------------------
//
// glibc's _Fork, clone(2) and the raw fork system call run no fork handler,
// so the child keeps copies of the lock files' descriptors, and a flock on
// a copy is the parent's own lock.

int call_when_told(void *go_fd) {
    char byte = 0;
    if (read(*static_cast<int *>(go_fd), &byte, 1) != 1)
        _exit(2);
    _exit(digest_user_set("bob", "pw", 0));
}

struct ChildMaker {
    const char *name;
    pid_t (*make)(int *go_fd);
};

pid_t by_fork_syscall(int *go_fd) {
#ifdef SYS_fork
    pid_t pid = static_cast<pid_t>(syscall(SYS_fork));
#else
    pid_t pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
    if (pid == 0)
        call_when_told(go_fd);
    return pid;
}

const ChildMaker CHILD_MAKERS[] = {
    {"_Fork",
     [](int *go_fd) {
         pid_t pid = _Fork();
         if (pid == 0)
             call_when_told(go_fd);
         return pid;
     }},
    {"clone",
     [](int *go_fd) {
         constexpr std::size_t STACK = 256 * 1024;
         static char *stack = static_cast<char *>(
             mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0));
         return static_cast<pid_t>(clone(call_when_told, stack + STACK, SIGCHLD, go_fd));
     }},
    {"syscall(SYS_fork)", by_fork_syscall},
};

// A child made between two calls of its parent calls while the parent holds
// the lock: its call waits for the parent's lock, and leaves it held, then
// goes through once the parent gives it back.
TEST(Lifecycle, AChildMadeWithoutTheForkHandlersNeverSharesItsParentsLock) {
    for (const ChildMaker &m : CHILD_MAKERS) {
        SCOPED_TRACE(m.name);
        sandbox::Options o;
        o.user_file = ALICE;
        sandbox::run(o, [&] {
            ASSERT_EQ(digest_user_set("carol", "pw2", 0), 0);  // the descriptors kept
            int go[2];
            ASSERT_EQ(pipe(go), 0);
            pid_t child = m.make(&go[0]);
            ASSERT_GT(child, 0);
            ASSERT_EQ(digest_lock_acquire(), APR_SUCCESS);
            ASSERT_EQ(write(go[1], "G", 1), 1);
            bool waited = false;
            for (int waited_ms = 0; waited_ms < 10000 && !waited; ++waited_ms) {
                waited = in_proc_locks(child, true);
                int status = 0;
                if (!waited && waitpid(child, &status, WNOHANG) == child) {
                    ADD_FAILURE() << "the child's call went through its parent's lock";
                    child = -1;
                    break;
                }
                usleep(1000);
            }
            EXPECT_TRUE(waited || child < 0) << "the child's call neither waited nor ended";
            EXPECT_TRUE(sandbox::lock_held(sandbox::LOCK_FILE)) << "the child gave its parent's lock back";
            EXPECT_TRUE(sandbox::lock_held(DIGEST_DIR_LOCK_FILE));
            digest_lock_release();
            if (child > 0) {
                EXPECT_EQ(process::wait_bounded(child), 0);
            }
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE + C + B);
        }, 60);
    }
}

// ---- a handler that jumps out --------------------------------------------------------
//
// A shell or a REPL whose SIGINT handler jumps back to its prompt: the
// handler runs once the call has given everything back, so the call's
// change is made, and the process's next call, and every other process,
// get through.

sigjmp_buf g_prompt;
volatile sig_atomic_t g_jumped = 0;

void jump_to_prompt(int) {
    g_jumped = 1;
    siglongjmp(g_prompt, 1);
}

// In a child: the handler, then bob's set (interrupted, wherever SIGINT
// lands), then carol's. 0 when the handler jumped and carol's set went
// through.
[[noreturn]] void set_jumped_out_of() {
    struct sigaction action {};
    action.sa_handler = jump_to_prompt;
    (void)sigaction(SIGINT, &action, nullptr);
    if (sigsetjmp(g_prompt, 1) == 0) {
        (void)digest_user_set("bob", "pw", 0);
        for (int waited_ms = 0; waited_ms < 10000; ++waited_ms)
            usleep(1000);  // SIGINT comes after the call, at the latest
    }
    int next = digest_user_set("carol", "pw2", 0);
    _exit(!g_jumped ? 20 : next == 0 ? 0 : 10 + next);
}

TEST(Lifecycle, AHandlerThatJumpsOutOfACallLeavesNothingHeld) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer takes what runs after a jump out of a handler for the "
                    "handler itself";
#endif
    for (bool holding : {false, true}) {
        SCOPED_TRACE(holding ? "stalled holding the lock" : "waiting for the lock");
        sandbox::Options o;
        o.user_file = ALICE;
        sandbox::run(o, [&] {
            Holder h;
            pid_t pid;
            if (holding) {
                factory_data_on_a_fifo();
                pid = fork();
                if (pid == 0)
                    set_jumped_out_of();
                wait_for([&] {
                    return sandbox::lock_held(DIGEST_DIR_LOCK_FILE) && sleeping_or_gone(pid, pid);
                });
            } else {
                h = hold_lock();
                pid = fork();
                if (pid == 0)
                    set_jumped_out_of();
                wait_for([&] { return in_proc_locks(pid, true); });
            }
            ASSERT_EQ(kill(pid, SIGINT), 0);
            usleep(200 * 1000);
            if (holding)
                release_factory_data();
            else
                release(h);
            EXPECT_EQ(process::wait_bounded(pid), 0)
                << "-1: its next call hung on what the jump left held; 20: no jump";
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), ALICE + B + C);
            EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
            expect_others_get_through();
        }, 60);
    }
}

// ---- a host that closes descriptors it did not open ------------------------------

// The descriptors of this process open at path.
std::vector<int> descriptors_at(const char *path) {
    std::vector<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path)
            fds.push_back(fd);
    }
    return fds;
}

// A daemon starting up closes every descriptor it did not open (closefrom)
// and opens files of its own, of root's and open to nobody else, as the
// library's lock files are, which get the lock files' numbers. The
// library's next call neither locks nor closes them, and takes its own
// lock files again.
TEST(Lifecycle, AHostThatReusesTheLockFilesNumbersKeepsItsFiles) {
    sandbox::Options o;
    o.user_file = ALICE;
    sandbox::run(o, [] {
        ASSERT_EQ(digest_user_set("carol", "pw2", 0), 0);
        std::vector<int> numbers = descriptors_at("/run/lock/digest_auth_passwd.lock");
        std::vector<int> dir_numbers = descriptors_at(DIGEST_DIR_LOCK_FILE);
        if (numbers.empty())
            numbers = descriptors_at(sandbox::LOCK_FILE);
        numbers.insert(numbers.end(), dir_numbers.begin(), dir_numbers.end());
        ASSERT_EQ(numbers.size(), 2u) << "the lock files' descriptors are not kept";
        std::vector<std::string> mine;
        std::vector<struct stat> identities;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            std::string path = "/etc/apache2/host-file-" + std::to_string(i);
            sandbox::write_file(path, "the host's", 0600);
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(dup2(fd, numbers[i]), numbers[i]);  // closes the library's
            close(fd);
            struct stat st;
            ASSERT_EQ(fstat(numbers[i], &st), 0);
            mine.push_back(path);
            identities.push_back(st);
        }
        EXPECT_EQ(digest_user_set("dave", "pw", 0), 0);
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            SCOPED_TRACE(mine[i]);
            struct stat st;
            ASSERT_EQ(fstat(numbers[i], &st), 0) << "the library closed the host's descriptor";
            EXPECT_TRUE(st.st_dev == identities[i].st_dev && st.st_ino == identities[i].st_ino)
                << "the host's descriptor was closed and its number given to another file";
            EXPECT_FALSE(sandbox::lock_held(mine[i])) << "the library locked the host's file";
        }
        EXPECT_FALSE(sandbox::lock_held(sandbox::LOCK_FILE));
        expect_others_get_through();
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                  ALICE + C + entry_line("dave", "dave", R, "pw") + entry_line("erin", "erin", R, "pw"));
    }, 60);
}

// ---- a small thread stack -----------------------------------------------------------

struct StackCall {
    std::function<int()> call;
    int rc = -1;
};

void *call_on_this_thread(void *arg) {
    StackCall *c = static_cast<StackCall *>(arg);
    c->rc = c->call();
    return nullptr;
}

// Every exported function, as CANCEL_CASES calls them, and the realm query.
std::vector<CancelCase> every_exported_call() {
    std::vector<CancelCase> calls(std::begin(CANCEL_CASES), std::end(CANCEL_CASES));
    calls.push_back({"realm", [] {
                         char realm[AUTHFILE_REALM_SIZE];
                         return digest_realm_get(realm, sizeof realm, 0) == 0 && realm == R ? 0 : 1;
                     },
                     ALICE});
    return calls;
}

// Each exported call on a thread of the smallest stack there is
// (PTHREAD_STACK_MIN), its first in the process, runs to its end: the
// clearing of the stack it used stops at the lowest byte the thread owns.
// On a stack of the host's own, the memory right below it, which no guard
// page separates, is left as it was.
TEST(Lifecycle, ACallOnTheSmallestThreadStackStaysInsideIt) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' interceptors need far more stack than a thread of "
                    "PTHREAD_STACK_MIN has";
#endif
    for (const CancelCase &k : every_exported_call()) {
        for (bool own_stack : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (own_stack ? ", a stack of the host's, memory of its own below"
                                                          : ", a stack of PTHREAD_STACK_MIN bytes"));
            sandbox::Options o;
            o.user_file = ALICE;
            sandbox::run(o, [&] {
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                constexpr std::size_t BELOW = 64 * 1024;
                const std::size_t size = PTHREAD_STACK_MIN + (own_stack ? 4096 : 0);
                char *memory = nullptr;
                if (own_stack) {
                    memory = static_cast<char *>(mmap(nullptr, BELOW + size, PROT_READ | PROT_WRITE,
                                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0));
                    ASSERT_NE(memory, MAP_FAILED);
                    std::memset(memory, 0xa5, BELOW);
                    ASSERT_EQ(pthread_attr_setstack(&attr, memory + BELOW, size), 0);
                } else {
                    ASSERT_EQ(pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN), 0);
                }
                StackCall call;
                call.call = k.call;
                pthread_t thread;
                ASSERT_EQ(pthread_create(&thread, &attr, call_on_this_thread, &call), 0);
                ASSERT_EQ(pthread_join(thread, nullptr), 0);
                pthread_attr_destroy(&attr);
                EXPECT_EQ(call.rc, 0);
                if (own_stack) {
                    std::size_t touched = 0;
                    for (std::size_t i = 0; i < BELOW; ++i)
                        touched += memory[i] != static_cast<char>(0xa5) ? 1 : 0;
                    EXPECT_EQ(touched, 0u) << "bytes below the thread's stack changed";
                }
                EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), k.after);
            }, 60);
        }
    }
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

// A host closes the library while one of its threads waits for the lock
// that another process holds, longer than exit would wait: dlclose returns,
// the library stays loaded, and the call completes once the lock comes,
// with its change made.
TEST(Lifecycle, DlcloseWhileACallWaitsForTheLockLeavesTheLibraryInPlace) {
    sandbox::Options o;
    o.user_file = ALICE;
    sandbox::run(o, [] {
        Holder h = hold_lock();
        process::Started host = process::start(host_command({DLOPEN_HOST, AUTHFILE_LIBRARY, "closing"}));
        ASSERT_GT(host.pid, 0);
        wait_for([&] { return in_proc_locks(host.pid, true); });
        ASSERT_EQ(write(host.in, "c", 1), 1);
        EXPECT_EQ(process::read_line(host.out), "closed");
        release(h);
        EXPECT_EQ(process::read_line(host.out), "0") << "the call did not return its result";
        EXPECT_EQ(process::wait_bounded(host.pid), 0) << "-1: hung; above 128: killed by that signal";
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
