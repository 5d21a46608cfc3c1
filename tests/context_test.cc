// SPDX-License-Identifier: Apache-2.0
#include "internal.h"
#include "process.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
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
// "Failed to open lock file." is logged, the user file stays as it was, and
// the lock is idle again.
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
    {"planted object in a read-only lock directory",
     [] {
         ASSERT_EQ(mkfifo(sandbox::LOCK_FILE, 0666), 0);
         ASSERT_EQ(mount(nullptr, "/run/lock", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
     }},
};

TEST(Context, RefusesAnUnusableLockFile) {
    for (const LockFailure &f : LOCK_FAILURES) {
        SCOPED_TRACE(f.name);
        sandbox::Options o;
        o.user_file = "a:Acme_0042:1\n";
        sandbox::run(o, [&] {
            f.arrange();
            EXPECT_EQ(digest_user_set("bob", "pw", 0), 1);
            EXPECT_EQ(sandbox::logs(), (std::vector<LogLine>{{LOG_ERR, "Failed to open lock file."}}));
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), "a:Acme_0042:1\n");
            expect_idle();
        });
    }
}

// ---- the lock path planted by another user ------------------------------------
//
// /var/lock is writable by everyone, and anything may wait at the lock path
// before the first change after boot. Root puts it out of the way, without
// opening, following or writing it, says so, and goes on with a lock file
// of its own.

constexpr uid_t OTHER_USER = 65534;
const char *const PLANTED_TARGET = "/etc/planted";

void plant_socket() {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sandbox::LOCK_FILE);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(s);
}

struct Planted {
    const char *name;
    std::function<void()> plant;
    const char *warning;  // the LOG_WARNING, "%s" standing for the directory's new name
    std::function<void()> check_after;  // what was planted and what it pointed at
};

// Where the library moved a directory found at the lock path.
std::string moved_directory() {
    std::string found;
    DIR *d = opendir("/var/lock");
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "digest_auth_passwd.lock.", 24) == 0)
            found = std::string("/var/lock/") + e->d_name;
    closedir(d);
    return found;
}

const Planted PLANTED[] = {
    {"symbolic link to a missing file",
     [] { ASSERT_EQ(symlink(PLANTED_TARGET, sandbox::LOCK_FILE), 0); },
     "Removed a symbolic link found at /var/lock/digest_auth_passwd.lock and made a new lock file",
     [] { EXPECT_FALSE(sandbox::exists(PLANTED_TARGET)) << "the link was followed"; }},
    {"symbolic link to an existing file",
     [] {
         sandbox::write_file(PLANTED_TARGET, "precious", 0644);
         ASSERT_EQ(symlink(PLANTED_TARGET, sandbox::LOCK_FILE), 0);
     },
     "Removed a symbolic link found at /var/lock/digest_auth_passwd.lock and made a new lock file",
     [] {
         EXPECT_EQ(sandbox::read_file(PLANTED_TARGET), "precious");
         struct stat st;
         ASSERT_EQ(stat(PLANTED_TARGET, &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0644u);
         EXPECT_EQ(st.st_nlink, 1u);
     }},
    {"FIFO",
     [] {
         ASSERT_EQ(mkfifo(sandbox::LOCK_FILE, 0666), 0);
         ASSERT_EQ(chown(sandbox::LOCK_FILE, OTHER_USER, OTHER_USER), 0);
     },
     "Removed a FIFO found at /var/lock/digest_auth_passwd.lock and made a new lock file", {}},
    {"socket", plant_socket,
     "Removed a socket found at /var/lock/digest_auth_passwd.lock and made a new lock file", {}},
    {"file of another user",
     [] { sandbox::write_file(sandbox::LOCK_FILE, "mine", 0600, OTHER_USER, OTHER_USER); },
     "Removed a file of another user found at /var/lock/digest_auth_passwd.lock and made a new "
     "lock file",
     {}},
    {"lock file that others may open and lock",
     [] { sandbox::write_file(sandbox::LOCK_FILE, "", 0644); },
     "Removed a file others may open found at /var/lock/digest_auth_passwd.lock and made a new "
     "lock file",
     {}},
    {"directory holding a file",
     [] {
         ASSERT_EQ(mkdir(sandbox::LOCK_FILE, 0777), 0);
         sandbox::write_file(std::string(sandbox::LOCK_FILE) + "/inside", "kept", 0644,
                             OTHER_USER, OTHER_USER);
     },
     "Moved a directory found at /var/lock/digest_auth_passwd.lock to %s and made a new lock file",
     [] {
         std::string moved = moved_directory();
         ASSERT_NE(moved, "");
         EXPECT_EQ(sandbox::read_file(moved + "/inside"), "kept");
     }},
};

void expect_own_lock_file() {
    struct stat st;
    ASSERT_EQ(lstat(sandbox::LOCK_FILE, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
}

TEST(Context, RootReclaimsALockPathPlantedByAnotherUser) {
    for (const Planted &p : PLANTED) {
        SCOPED_TRACE(p.name);
        sandbox::Options o;
        o.user_file = "a:Acme_0042:1\n";
        sandbox::run(o, [&] {
            p.plant();
            EXPECT_EQ(digest_user_set("bob", "pw", 0), 0);
            std::string warning = p.warning;
            std::size_t at = warning.find("%s");
            if (at != std::string::npos)
                warning.replace(at, 2, moved_directory());
            EXPECT_EQ(sandbox::logs(), (std::vector<LogLine>{{LOG_WARNING, warning}}));
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                      "a:Acme_0042:1\n" + sandbox::entry_line("bob", "bob", "Acme_0042", "pw"));
            expect_own_lock_file();
            if (p.check_after)
                p.check_after();
            // The next call uses the new lock file as it is.
            sandbox::take_logs();
            EXPECT_EQ(digest_user_delete("bob", 0), 0);
            EXPECT_EQ(sandbox::logs(), std::vector<LogLine>{});
            expect_idle();
        });
    }
}

// /var/lock's room is everyone's: a user who takes every inode of its
// tmpfs, with a file of his own at the lock path or nothing there, leaves
// root no room for a lock file. A change goes on all the same, under the
// lock beside the user file, with a warning; once there is room again the
// next call makes its lock file.
TEST(Context, NoRoomAtVarLockHoldsNoChangeOff) {
    for (bool planted : {true, false}) {
        SCOPED_TRACE(planted ? "a file of another user at the path" : "nothing at the path");
        sandbox::Options o;
        o.user_file = "a:Acme_0042:1\n";
        sandbox::run(o, [&] {
            char dir[PATH_MAX];
            ASSERT_NE(realpath("/var/lock", dir), nullptr);
            ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, "mode=1777,nr_inodes=16"), 0);
            if (planted)
                sandbox::write_file(sandbox::LOCK_FILE, "", 0644, OTHER_USER, OTHER_USER);
            std::vector<std::string> fillers;
            for (;;) {
                std::string filler = std::string(dir) + "/filler" + std::to_string(fillers.size());
                int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) {
                    ASSERT_EQ(errno, ENOSPC);
                    break;
                }
                close(fd);
                fillers.push_back(filler);
            }
            ASSERT_FALSE(fillers.empty());
            EXPECT_EQ(digest_user_set("bob", "pw", 0), 0);
            EXPECT_EQ(sandbox::logs(),
                      (std::vector<LogLine>{
                          {LOG_WARNING, "No room for a lock file at /var/lock/digest_auth_passwd.lock "
                                        "(No space left on device): the change goes on under "
                                        "/etc/apache2/.lock_digest_auth_passwd alone"}}));
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                      "a:Acme_0042:1\n" + sandbox::entry_line("bob", "bob", "Acme_0042", "pw"));
            expect_idle();
            sandbox::take_logs();
            ASSERT_EQ(unlink(fillers.back().c_str()), 0);
            EXPECT_EQ(digest_user_delete("bob", 0), 0);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), "a:Acme_0042:1\n");
            expect_own_lock_file();
            expect_idle();
        });
    }
}

// Without root the planted object cannot be removed (the directory is
// sticky): the operation is refused as before, and the object stays.
TEST(Context, WithoutRootAPlantedLockPathIsRefused) {
    sandbox::run([] {
        sandbox::write_file(sandbox::LOCK_FILE, "mine", 0600, OTHER_USER, OTHER_USER);
        int status = sandbox::in_child([] {
            if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0)
                return 2;
            return digest_lock_acquire() != APR_SUCCESS ? 0 : 3;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(sandbox::logs(), (std::vector<LogLine>{{LOG_ERR, "Failed to open lock file."}}));
        EXPECT_EQ(sandbox::read_file(sandbox::LOCK_FILE), "mine");
    });
}

// Processes of ours that find the planted object at once all get through,
// one at a time: none removes the lock file another has just made.
TEST(Context, ProcessesReclaimingAtOnceStillExcludeEachOther) {
    constexpr int PROCESSES = 8;
    constexpr int ROUNDS = 20;
    sandbox::Options o;
    o.user_file = "";
    o.keep_logs = false;
    sandbox::run(o, [] {
        for (int round = 0; round < ROUNDS; ++round) {
            ASSERT_EQ(unlink(sandbox::LOCK_FILE) == 0 || errno == ENOENT, true);
            ASSERT_EQ(mkfifo(sandbox::LOCK_FILE, 0666), 0);
            int start[2];
            ASSERT_EQ(pipe(start), 0);
            std::vector<pid_t> children;
            for (int i = 0; i < PROCESSES; ++i) {
                pid_t pid = fork();
                if (pid == 0) {
                    close(start[1]);
                    char byte;
                    if (read(start[0], &byte, 1) != 0)
                        _exit(2);
                    std::string user = "r" + std::to_string(round) + "p" + std::to_string(i);
                    _exit(digest_user_set(user.c_str(), "pw", 0));
                }
                children.push_back(pid);
            }
            close(start[0]);
            close(start[1]);  // every child starts now
            for (pid_t pid : children) {
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
        }
        std::optional<std::string> content = sandbox::read_file(sandbox::USER_FILE);
        ASSERT_TRUE(content);
        for (int round = 0; round < ROUNDS; ++round)
            for (int i = 0; i < PROCESSES; ++i) {
                std::string user = "r" + std::to_string(round) + "p" + std::to_string(i);
                EXPECT_NE(content->find(sandbox::entry_line(user, user, "Acme_0042", "pw")),
                          std::string::npos)
                    << user << "'s update was lost";
            }
        expect_own_lock_file();
    }, 300);
}

// ---- exclusion, whatever happens at /var/lock ----------------------------------------

// A child that stands for another process of the device: it forgets the
// operation lock this process holds, as a program of its own would not
// have it, and changes a user.
pid_t other_process_sets(const char *user) {
    pid_t pid = fork();
    if (pid == 0) {
        g_request_pool = nullptr;
        g_lock_file = nullptr;
        apr_thread_mutex_unlock(g_pool_mutex);
        _exit(digest_user_set(user, "pw", 0));
    }
    return pid;
}

// Whatever is done at /var/lock while this process holds the operation lock
// (a cleanup script's rm, a rename, a new file made there, a hard link to
// the held file), no other process gets in before it gives the lock back:
// neither one that waited before nor one that comes afterwards. Then both
// get through, one after the other, and neither update is lost.
struct Tampering {
    const char *name;
    std::function<void()> act;
};

const Tampering TAMPERINGS[] = {
    {"lock file removed", [] { ASSERT_EQ(unlink(sandbox::LOCK_FILE), 0); }},
    {"lock file renamed away",
     [] { ASSERT_EQ(rename(sandbox::LOCK_FILE, "/var/lock/elsewhere"), 0); }},
    {"lock file replaced by a new one of root's",
     [] {
         ASSERT_EQ(unlink(sandbox::LOCK_FILE), 0);
         sandbox::write_file(sandbox::LOCK_FILE, "", 0600);
     }},
    {"second link to the held lock file",
     [] { ASSERT_EQ(link(sandbox::LOCK_FILE, "/var/lock/second"), 0); }},
};

TEST(Context, NothingDoneAtVarLockLetsAnotherUpdateIn) {
    for (const Tampering &t : TAMPERINGS) {
        SCOPED_TRACE(t.name);
        sandbox::Options o;
        o.user_file = "";
        o.keep_logs = false;
        sandbox::run(o, [&] {
            ASSERT_EQ(digest_lock_acquire(), APR_SUCCESS);
            pid_t waiter = other_process_sets("waiter");
            while (!waiting_for_lock(waiter))
                usleep(1000);
            t.act();
            pid_t newcomer = other_process_sets("newcomer");
            int status = 0;
            while (!waiting_for_lock(newcomer)) {
                ASSERT_EQ(waitpid(newcomer, &status, WNOHANG), 0)
                    << "the newcomer ran beside the holder";
                usleep(1000);
            }
            ASSERT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the waiter ran beside the holder";
            digest_lock_release();
            for (pid_t pid : {waiter, newcomer}) {
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
            std::optional<std::string> content = sandbox::read_file(sandbox::USER_FILE);
            ASSERT_TRUE(content);
            for (const char *user : {"waiter", "newcomer"})
                EXPECT_NE(content->find(sandbox::entry_line(user, user, "Acme_0042", "pw")),
                          std::string::npos)
                    << user << "'s update was lost";
        });
    }
}

// ---- other programs that take the lock at /var/lock --------------------------------
//
// flock(1), as a script runs it, holding path until stopped: "flock -o
// path sleep 600" in a process group of its own, as root or as another
// user, with its umask for a file it creates. A holder still running when
// it goes out of scope (the case ended early, on a failed ASSERT) is
// stopped then: left holding the case's output, it would keep the test
// program's reader waiting for the whole of its sleep.
struct FlockHolder {
    pid_t pid = -1;
    FlockHolder() = default;
    FlockHolder(const FlockHolder &) = delete;
    FlockHolder &operator=(const FlockHolder &) = delete;
    FlockHolder(FlockHolder &&other) noexcept : pid(other.pid) { other.pid = -1; }
    ~FlockHolder() {
        if (pid > 0 && kill(-pid, SIGKILL) == 0)
            (void)waitpid(pid, nullptr, 0);
    }
};

FlockHolder flock_holds(const char *path, uid_t uid = 0, mode_t mask = 022) {
    FlockHolder h;
    h.pid = fork();
    if (h.pid == 0) {
        setpgid(0, 0);
        umask(mask);
        if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(126);
        execlp("flock", "flock", "-o", path, "sleep", "600", static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(h.pid, h.pid);  // before the destructor may signal the group
    while (!sandbox::lock_held(path)) {
        int status = 0;
        if (waitpid(h.pid, &status, WNOHANG) == h.pid) {
            ADD_FAILURE() << "flock(1) ended (status " << status << ") before it held " << path;
            h.pid = -1;
            break;
        }
        usleep(1000);
    }
    return h;
}

void stop(FlockHolder &h) {
    EXPECT_EQ(kill(-h.pid, SIGKILL), 0);
    EXPECT_EQ(waitpid(h.pid, nullptr, 0), h.pid);
    h.pid = -1;
}

// A set in a process of its own, forked between calls as another program
// of the device would start.
pid_t set_in_child(const char *user) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(digest_user_set(user, "pw", 0));
    return pid;
}

int exit_code(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool has_entry(const char *user) {
    std::optional<std::string> content = sandbox::read_file(sandbox::USER_FILE);
    return content && content->find(sandbox::entry_line(user, user, "Acme_0042", "pw")) !=
                          std::string::npos;
}

// Waits until pid waits for a lock, failing when it ends first.
void expect_waits(pid_t pid, const char *why) {
    while (!waiting_for_lock(pid)) {
        ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << why;
        usleep(1000);
    }
}

// A program that knows only the lock at /var/lock (a script with flock(1))
// holds every change off while it holds the file, even after the file it
// holds was removed and another one made in its place and held in turn.
TEST(Context, AProgramHoldingTheVarLockFileHoldsChangesOff) {
    sandbox::Options o;
    o.user_file = "";
    sandbox::run(o, [] {
        ASSERT_EQ(digest_user_set("first", "pw", 0), 0);  // the lock file made, kept open
        FlockHolder script = flock_holds(sandbox::LOCK_FILE);
        ASSERT_GT(script.pid, 0);
        pid_t setter = set_in_child("bob");
        ASSERT_NO_FATAL_FAILURE(expect_waits(setter, "the change ran beside a program holding the lock"));
        ASSERT_EQ(unlink(sandbox::LOCK_FILE), 0);
        FlockHolder next_script = flock_holds(sandbox::LOCK_FILE, 0, 077);
        ASSERT_GT(next_script.pid, 0);
        stop(script);
        // Granted the removed file, the change must see that the path now
        // names another, held, one.
        usleep(20000);
        ASSERT_NO_FATAL_FAILURE(
            expect_waits(setter, "the change went ahead on a lock file no longer at the path"));
        EXPECT_FALSE(has_entry("bob"));
        stop(next_script);
        EXPECT_EQ(exit_code(setter), 0);
        EXPECT_TRUE(has_entry("bob"));
        // And this process, whose descriptor is kept, is held off alike.
        FlockHolder again = flock_holds(sandbox::LOCK_FILE);
        ASSERT_GT(again.pid, 0);
        std::atomic<bool> done{false};
        std::thread caller([&] {
            EXPECT_EQ(digest_user_set("carol", "pw", 0), 0);
            done = true;
        });
        while (!done && !waiting_for_lock(getpid()))
            usleep(1000);
        EXPECT_FALSE(done) << "this process's change ran beside the program holding the lock";
        stop(again);
        caller.join();
        EXPECT_TRUE(has_entry("carol"));
    });
}

// A user's program that keeps a lock it took on the file at path while it
// runs as root: a user who opens the file, flocks it and starts a setuid
// program such as su, which inherits the descriptor and waits at its
// prompt (here: real user the user, effective user root, as su runs).
FlockHolder setuid_program_holds(const char *path) {
    FlockHolder h;
    h.pid = fork();
    if (h.pid == 0) {
        setpgid(0, 0);
        if (setresgid(OTHER_USER, OTHER_USER, 0) != 0 || setresuid(OTHER_USER, OTHER_USER, 0) != 0)
            _exit(126);
        int fd = open(path, O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || setresuid(-1, 0, -1) != 0)
            _exit(125);
        execlp("sleep", "sleep", "600", static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(h.pid, h.pid);
    while (!sandbox::lock_held(path) && waitpid(h.pid, nullptr, WNOHANG) == 0)
        usleep(1000);
    return h;
}

// How long a set in a child may take before it is taken for a hang.
constexpr unsigned SET_LIMIT_S = 40;

// A lock file at /var/lock that is not the library's own. One of root's
// that others may open (mode 0644, as flock(1) or an earlier version of
// this library make it with the usual umask) may be a root program's lock:
// it is waited for while held, but at most ten seconds, as anyone can open
// and hold it (and keep it held in a program running as root), and then
// replaced all the same. One of a user's is never a root program's lock,
// and is replaced at once, whoever holds it.
enum Wait {
    WAITED_OUT,          // until the holder ends
    WAITED_TEN_SECONDS,  // for the bound, then replaced
    NOT_WAITED,          // replaced at once
    WAITED_UNTIL_GONE,   // until the path no longer names it (its holder's rm)
};

struct ForeignHolder {
    const char *name;
    uid_t file_owner;                     // the lock file's owner, mode 0644
    std::function<FlockHolder()> holds;  // the holder, holding once returned
    Wait wait;
    std::vector<std::string> warnings;
};

const std::string OTHERS_MAY_OPEN = std::string("Removed a file others may open found at ") +
                                    sandbox::LOCK_FILE + " and made a new lock file";

const ForeignHolder FOREIGN_HOLDERS[] = {
    {"root program on root's file", 0, [] { return flock_holds(sandbox::LOCK_FILE); },
     WAITED_OUT, {OTHERS_MAY_OPEN}},
    {"user's setuid-root program on root's file", 0,
     [] { return setuid_program_holds(sandbox::LOCK_FILE); }, WAITED_TEN_SECONDS,
     {std::string("Lock file ") + sandbox::LOCK_FILE +
          ", which others may open, still held after 10 seconds: replaced by a new lock file",
      OTHERS_MAY_OPEN}},
    {"root program on a file of a user's", OTHER_USER,
     [] { return flock_holds(sandbox::LOCK_FILE); }, NOT_WAITED,
     {std::string("Removed a file of another user found at ") + sandbox::LOCK_FILE +
      " and made a new lock file"}},
    {"user on a file of his own", OTHER_USER,
     [] { return flock_holds(sandbox::LOCK_FILE, OTHER_USER); }, NOT_WAITED,
     {std::string("Removed a file of another user found at ") + sandbox::LOCK_FILE +
      " and made a new lock file"}},
    // Seen gone once the change looks again: it goes on with a new file of
    // its own, without waiting for the bound.
    {"root program that removes its file while holding it", 0,
     [] { return flock_holds(sandbox::LOCK_FILE); }, WAITED_UNTIL_GONE, {}},
};

TEST(Context, AForeignLockFileHoldsChangesOffOnlyWhileARootProgramMayHoldIt) {
    for (const ForeignHolder &f : FOREIGN_HOLDERS) {
        SCOPED_TRACE(f.name);
        sandbox::Options o;
        o.user_file = "";
        sandbox::run(o, [&] {
            sandbox::write_file(sandbox::LOCK_FILE, "", 0644, f.file_owner, f.file_owner);
            FlockHolder h = f.holds();
            ASSERT_GT(h.pid, 0);
            pid_t setter = set_in_child("bob");
            if (f.wait != NOT_WAITED) {
                // Long enough for a change that does not wait to be done.
                usleep(300000);
                EXPECT_EQ(waitpid(setter, nullptr, WNOHANG), 0)
                    << "the change went ahead beside the holder";
                EXPECT_FALSE(has_entry("bob"));
            }
            if (f.wait == WAITED_OUT)
                stop(h);
            if (f.wait == WAITED_UNTIL_GONE) {
                EXPECT_EQ(unlink(sandbox::LOCK_FILE), 0);
            }
            EXPECT_EQ(process::wait_bounded(setter, SET_LIMIT_S), 0)
                << "the change waited for the holder unbounded";
            EXPECT_TRUE(has_entry("bob"));
            if (h.pid > 0)
                stop(h);
            expect_own_lock_file();
            std::vector<LogLine> expected;
            for (const std::string &w : f.warnings)
                expected.push_back({LOG_WARNING, w});
            EXPECT_EQ(sandbox::logs(), expected);
        }, 90);
    }
}

// The file of root's that a change took the path from is held to the end
// of the change: a root program that waited for it (or opens it only now,
// by a descriptor it had) stays out until then, as it would have, had the
// path not changed.
TEST(Context, AReplacedLockFileStaysHeldToTheEndOfTheChange) {
    sandbox::Options o;
    o.user_file = "";
    sandbox::run(o, [] {
        sandbox::write_file(sandbox::LOCK_FILE, "", 0644);
        int old_file = open(sandbox::LOCK_FILE, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(old_file, 0);
        // The change stalls inside the lock, reading factory data from a FIFO.
        ASSERT_EQ(unlink("/etc/unitinfo"), 0);
        ASSERT_EQ(mkfifo("/etc/unitinfo", 0644), 0);
        pid_t setter = set_in_child("bob");
        while (!sandbox::lock_held(DIGEST_DIR_LOCK_FILE) && waitpid(setter, nullptr, WNOHANG) == 0)
            usleep(1000);
        expect_own_lock_file();
        EXPECT_NE(flock(old_file, LOCK_EX | LOCK_NB), 0)
            << "the old file was let go while the change runs";
        int fifo = open("/etc/unitinfo", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        const char data[] = "BRAND=Acme\nSERNO=0042\n";
        ASSERT_EQ(unlink("/etc/unitinfo"), 0);  // a file for every later reading
        sandbox::write_file("/etc/unitinfo", data);
        EXPECT_EQ(write(fifo, data, sizeof data - 1), static_cast<ssize_t>(sizeof data - 1));
        close(fifo);
        EXPECT_EQ(process::wait_bounded(setter, SET_LIMIT_S), 0);
        EXPECT_TRUE(has_entry("bob"));
        EXPECT_EQ(flock(old_file, LOCK_EX | LOCK_NB), 0) << "the old file still held after the change";
        close(old_file);
        EXPECT_EQ(sandbox::logs(), (std::vector<LogLine>{{LOG_WARNING, OTHERS_MAY_OPEN}}));
    });
}

// A script that wraps a change in flock(1) on the lock path holds the lock
// the change needs, through the descriptor the change's process inherits:
// the change goes on under that hold, leaving the path alone, instead of
// waiting for itself. One it cannot go on under (a shared lock there, or a
// hold of root's own lock beside the user file, which orders every process
// of the library) fails at once, saying why. A lock on some other file is
// no hold of the lock: another program's hold of that still holds the
// change off.
struct HeldHere {
    const char *name;
    const char *path;
    int operation;
    mode_t mode;  // of a lock file there before, 0: none (flock(1) makes it)
    int result;
    bool held_by_another = false;  // the lock at /var/lock, by flock(1)
};

const HeldHere HELD_HERE[] = {
    {"exclusive, on the library's own file", DIGEST_LOCK_FILE, LOCK_EX, 0600, 0},
    {"exclusive, on a file flock(1) made", DIGEST_LOCK_FILE, LOCK_EX, 0, 0},
    {"shared", DIGEST_LOCK_FILE, LOCK_SH, 0600, 1},
    {"the lock beside the user file", DIGEST_DIR_LOCK_FILE, LOCK_EX, 0600, 1},
    {"another file, the lock by another program", "/var/lock/other.lock", LOCK_EX, 0600, 0, true},
};

TEST(Context, ALockThisProcessHoldsAlreadyIsNeverWaitedFor) {
    for (const HeldHere &c : HELD_HERE) {
        SCOPED_TRACE(c.name);
        sandbox::Options o;
        o.user_file = "";
        sandbox::run(o, [&] {
            if (c.mode != 0)
                sandbox::write_file(c.path, "", c.mode);
            if (c.held_by_another)
                sandbox::write_file(sandbox::LOCK_FILE, "", 0600);
            FlockHolder script = c.held_by_another ? flock_holds(sandbox::LOCK_FILE) : FlockHolder();
            ASSERT_TRUE(!c.held_by_another || script.pid > 0);
            struct stat before;
            pid_t pid = fork();
            if (pid == 0) {
                umask(022);
                int fd = open(c.path, O_RDONLY | O_CREAT, 0666);  // as flock(1) opens it
                if (fd < 0 || flock(fd, c.operation) != 0)
                    _exit(100);
                _exit(digest_user_set("bob", "pw", 0));
            }
            if (c.held_by_another) {
                ASSERT_NO_FATAL_FAILURE(expect_waits(pid, "the change ran beside the lock's holder"));
                stop(script);
            }
            EXPECT_EQ(process::wait_bounded(pid, SET_LIMIT_S), c.result)
                << "-1: the change waited for itself";
            EXPECT_EQ(has_entry("bob"), c.result == 0);
            ASSERT_EQ(lstat(c.path, &before), 0);
            std::vector<LogLine> expected;
            if (c.result != 0)
                expected.push_back({LOG_ERR, std::string("Lock file ") + c.path +
                                                 " held by this process through a descriptor "
                                                 "the library did not open: the change would "
                                                 "wait for itself"});
            else  // the hold's file left at the path, whatever its mode
                EXPECT_EQ(before.st_mode & 0777, c.mode != 0 ? c.mode : 0644u);
            EXPECT_EQ(sandbox::logs(), expected);
        }, 90);
    }
}

// The lock file beside the user file is root's alone: whoever else might
// open it could hold every update off for ever. One that others may open
// is refused, with what to do.
TEST(Context, RefusesASecondLockFileOthersMayOpen) {
    sandbox::Options o;
    o.user_file = "a:Acme_0042:1\n";
    sandbox::run(o, [] {
        sandbox::write_file(DIGEST_DIR_LOCK_FILE, "", 0644);
        EXPECT_EQ(digest_user_set("bob", "pw", 0), 1);
        EXPECT_EQ(sandbox::logs(),
                  (std::vector<LogLine>{{LOG_ERR, std::string("Unsafe lock file ") +
                                                      DIGEST_DIR_LOCK_FILE +
                                                      ": make it a regular file of root's, "
                                                      "mode 0600"}}));
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), "a:Acme_0042:1\n");
        expect_idle();
    });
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
