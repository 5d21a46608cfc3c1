#include "internal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using sandbox::LogLine;

// The operation lock is idle: no request pool, no lock file handle, and the
// mutex can be taken.
void expect_idle() {
    EXPECT_EQ(g_request_pool, nullptr);
    EXPECT_EQ(g_lock_file, nullptr);
    ASSERT_NE(g_pool_mutex, nullptr);
    EXPECT_EQ(apr_thread_mutex_trylock(g_pool_mutex), APR_SUCCESS);
    apr_thread_mutex_unlock(g_pool_mutex);
}

// Whether the kernel shows pid waiting for a POSIX lock ("->" in /proc/locks).
bool waiting_for_lock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos &&
            line.find(" " + std::to_string(pid) + " ") != std::string::npos)
            return true;
    return false;
}

// Whether thread tid of this process sleeps (blocked on the mutex) or is gone.
bool sleeping_or_gone(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string content;
    if (!std::getline(stat, content))
        return true;
    std::size_t paren = content.rfind(')');
    return paren != std::string::npos && content.size() > paren + 2 && content[paren + 2] == 'S';
}

TEST(Context, AcquireAndReleaseLeaveNothingBehind) {
    sandbox::run([] {
        ASSERT_EQ(digest_lock_acquire(), APR_SUCCESS);
        EXPECT_NE(g_request_pool, nullptr);
        EXPECT_NE(g_lock_file, nullptr);
        EXPECT_EQ(apr_thread_mutex_trylock(g_pool_mutex), APR_EBUSY);
        digest_lock_release();
        expect_idle();
        struct stat st;
        ASSERT_EQ(lstat(sandbox::LOCK_FILE, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    });
}

TEST(Context, ReusesALockFileFromAnEarlierRunUntouched) {
    sandbox::run([] {
        sandbox::write_file(sandbox::LOCK_FILE, "left by an earlier run", 0600);
        struct stat before, after;
        ASSERT_EQ(stat(sandbox::LOCK_FILE, &before), 0);
        ASSERT_EQ(digest_lock_acquire(), APR_SUCCESS);
        digest_lock_release();
        ASSERT_EQ(stat(sandbox::LOCK_FILE, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(sandbox::read_file(sandbox::LOCK_FILE), "left by an earlier run");
    });
}

// Only the lock file's owner and type matter, not what was written to it.
// On 32-bit Arm, fstat without large-file support fails with EOVERFLOW for
// a file past 2 GiB, which would refuse such a lock file there alone.
static_assert(sizeof(off_t) == 8, "the library and its tests are built with large-file support");

TEST(Context, AcceptsALockFileOfAnySize) {
    sandbox::run([] {
        sandbox::write_file(sandbox::LOCK_FILE, "", 0600);
        ASSERT_EQ(truncate(sandbox::LOCK_FILE, off_t{3} << 30), 0) << std::strerror(errno);
        ASSERT_EQ(digest_lock_acquire(), APR_SUCCESS);
        digest_lock_release();
        EXPECT_EQ(sandbox::logs(), std::vector<LogLine>{});
    });
}

// Every way the lock file can be unusable: the operation fails with 1,
// "Failed to open lock file." is logged, the user file and whatever the
// lock path pointed at stay as they were, and the lock is idle again.
struct LockFailure {
    const char *name;
    std::function<void()> arrange;
};

const LockFailure LOCK_FAILURES[] = {
    {"missing lock directory",
     [] {
         ASSERT_EQ(umount2("/run/lock", MNT_DETACH), 0);
         ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
     }},
    {"read-only lock directory",
     [] { ASSERT_EQ(mount(nullptr, "/run/lock", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0); }},
    {"planted symbolic link to a missing file",
     [] { ASSERT_EQ(symlink("/etc/planted", sandbox::LOCK_FILE), 0); }},
    {"planted symbolic link to an existing file",
     [] {
         sandbox::write_file("/etc/planted", "precious", 0644);
         ASSERT_EQ(symlink("/etc/planted", sandbox::LOCK_FILE), 0);
     }},
    {"lock file owned by another user",
     [] { sandbox::write_file(sandbox::LOCK_FILE, "", 0600, 65534, 65534); }},
};

TEST(Context, RefusesAnUnusableLockFile) {
    for (const LockFailure &f : LOCK_FAILURES) {
        SCOPED_TRACE(f.name);
        sandbox::Options o;
        o.user_file = "a:Acme_0042:1\n";
        sandbox::run(o, [&] {
            f.arrange();
            std::optional<std::string> planted = sandbox::read_file("/etc/planted");
            EXPECT_EQ(digest_user_set("bob", "pw", 0), 1);
            EXPECT_EQ(sandbox::logs(), (std::vector<LogLine>{{LOG_ERR, "Failed to open lock file."}}));
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), "a:Acme_0042:1\n");
            EXPECT_EQ(sandbox::read_file("/etc/planted"), planted);
            expect_idle();
        });
    }
}

TEST(Context, SerialisesTwoProcesses) {
    sandbox::run([] {
        ASSERT_EQ(digest_lock_acquire(), APR_SUCCESS);
        int events[2];
        ASSERT_EQ(pipe(events), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A fresh process, as another program on the device would be.
            g_request_pool = nullptr;
            g_lock_file = nullptr;
            apr_thread_mutex_unlock(g_pool_mutex);
            if (digest_lock_acquire() != APR_SUCCESS)
                _exit(2);
            ssize_t n = write(events[1], "C", 1);
            digest_lock_release();
            _exit(n == 1 ? 0 : 3);
        }
        // The child is blocked on the file lock, as the kernel shows (or,
        // were the lock broken, has run through already) ...
        int status = 0;
        pid_t done = 0;
        while (!waiting_for_lock(child) && (done = waitpid(child, &status, WNOHANG)) == 0)
            usleep(1000);
        // ... and gets it only once this process gives it back.
        ASSERT_EQ(write(events[1], "P", 1), 1);
        digest_lock_release();
        if (done == 0) {
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        char order[3] = {0};
        ASSERT_EQ(read(events[0], order, 2), 2);
        EXPECT_STREQ(order, "PC");
    });
}

TEST(Context, SerialisesTwoThreads) {
    sandbox::run([] {
        std::mutex m;
        std::vector<std::string> order;
        auto note = [&](const char *what) {
            std::lock_guard<std::mutex> g(m);
            order.push_back(what);
        };
        ASSERT_EQ(digest_lock_acquire(), APR_SUCCESS);
        std::atomic<pid_t> tid{0};
        std::thread second([&] {
            tid = gettid();
            if (digest_lock_acquire() != APR_SUCCESS)
                return note("second failed");
            note("second holds");
            digest_lock_release();
        });
        while (tid == 0)
            usleep(100);
        // Wait until the second thread sleeps on the mutex (or, were the
        // lock broken, has run through already).
        while (!sleeping_or_gone(tid))
            usleep(100);
        note("first releases");
        digest_lock_release();
        second.join();
        EXPECT_EQ(order, (std::vector<std::string>{"first releases", "second holds"}));
        expect_idle();
    });
}

TEST(Context, OperationsFailWhenTheLibraryDidNotInitialise) {
    sandbox::Options o;
    o.user_file = "a:Acme_0042:1\n";
    sandbox::run(o, [] {
        apr_thread_mutex_t *mutex = g_pool_mutex;
        g_pool_mutex = nullptr;
        EXPECT_EQ(digest_user_set("bob", "pw", 0), 1);
        EXPECT_EQ(digest_user_delete("a", 0), 1);
        EXPECT_EQ(digest_user_init(), 1);
        EXPECT_EQ(digest_user_set_list("Ym9iOnB3", 0), 1);
        EXPECT_EQ(digest_user_delete_list("YQ==", 0), 1);
        g_pool_mutex = mutex;
        apr_pool_t *pool = g_pool;
        g_pool = nullptr;
        EXPECT_EQ(digest_user_set("bob", "pw", 0), 1);
        EXPECT_EQ(digest_user_init(), 1);
        g_pool = pool;
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), "a:Acme_0042:1\n");
        EXPECT_FALSE(sandbox::exists(sandbox::LOCK_FILE));
        expect_idle();
    });
}

}  // namespace
