// SPDX-License-Identifier: Apache-2.0
// Every system call that an operation makes, failed in turn. The preloaded
// fault library counts the calls of one clean run, then each run fails the
// n-th call of one function with one errno. After every run: a non-zero
// result exactly when the file is not the new one (or, the directory's sync
// failing, not known to be saved), the file byte for byte the old or the
// new content, its rights intact, no descriptor left open,
// and the next update working and clearing any temporary file left behind.
// A list is one rewrite however many items it has: after a failure its
// file is the old one, never one with some of its items applied. An
// interrupted call (EINTR) must be retried: the operation then succeeds as
// if nothing happened and logs no error.
#include "coarse_fs.h"
#include "faultinject.h"
#include "internal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string R = sandbox::PLAIN_REALM;
const std::string W = sandbox::WS_REALM;
constexpr gid_t SHADOW_GID = 4242;

// The control functions of the preloaded library, found at run time.
struct Injector {
    decltype(&faultinject_start) start;
    decltype(&faultinject_stop) stop;
    decltype(&faultinject_fail) fail;
    decltype(&faultinject_count) count;
    decltype(&faultinject_fired) fired;
    decltype(&faultinject_functions) functions;
    decltype(&faultinject_trace) trace;
    decltype(&faultinject_rewrite_at) rewrite_at;
    decltype(&faultinject_rewrites) rewrites;
};

const Injector *injector() {
    static Injector in{
        reinterpret_cast<decltype(&faultinject_start)>(dlsym(RTLD_DEFAULT, "faultinject_start")),
        reinterpret_cast<decltype(&faultinject_stop)>(dlsym(RTLD_DEFAULT, "faultinject_stop")),
        reinterpret_cast<decltype(&faultinject_fail)>(dlsym(RTLD_DEFAULT, "faultinject_fail")),
        reinterpret_cast<decltype(&faultinject_count)>(dlsym(RTLD_DEFAULT, "faultinject_count")),
        reinterpret_cast<decltype(&faultinject_fired)>(dlsym(RTLD_DEFAULT, "faultinject_fired")),
        reinterpret_cast<decltype(&faultinject_functions)>(
            dlsym(RTLD_DEFAULT, "faultinject_functions")),
        reinterpret_cast<decltype(&faultinject_trace)>(dlsym(RTLD_DEFAULT, "faultinject_trace")),
        reinterpret_cast<decltype(&faultinject_rewrite_at)>(dlsym(RTLD_DEFAULT, "faultinject_rewrite_at")),
        reinterpret_cast<decltype(&faultinject_rewrites)>(dlsym(RTLD_DEFAULT, "faultinject_rewrites"))};
    bool complete = in.start && in.stop && in.fail && in.count && in.fired && in.functions &&
                    in.trace && in.rewrite_at && in.rewrites;
    return complete ? &in : nullptr;
}

std::string plain(const std::string &user, const std::string &password) {
    return sandbox::entry_line(user, user, R, password);
}

// Large enough that the buffered copy reads and writes several times.
std::string initial_file() {
    std::string s = "# users of the web interface\n";
    for (int i = 0; i < 120; ++i) {
        s += "user" + std::to_string(i) + ":" + R + ":0123456789abcdef0123456789abcdef\n";
        if (i == 60)
            s += "bob:" + R + ":fedcba9876543210fedcba9876543210\n";
    }
    s += sandbox::base64("bob") + ":" + W + ":00000000000000000000000000000000\n";
    return s;
}

const std::string &initial_file_text() {
    static const std::string text = initial_file();
    return text;
}

std::string replace_once(std::string s, const std::string &from, const std::string &to) {
    std::size_t at = s.find(from);
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

struct Operation {
    const char *name;
    std::function<int()> call;
    // The content after success; after a failure it is the content before.
    std::function<std::string(const std::string &before)> after;
};

const std::string BOB_LINE = "bob:" + R + ":fedcba9876543210fedcba9876543210\n";

std::string user_line(int i) {
    return "\nuser" + std::to_string(i) + ":" + R + ":0123456789abcdef0123456789abcdef\n";
}

int set_list(const char *text) { return digest_user_set_list(sandbox::base64(text).c_str(), 0); }
int delete_list(const char *text) { return digest_user_delete_list(sandbox::base64(text).c_str(), 0); }

std::vector<Operation> operations() {
    return {
        {"set", [] { return digest_user_set("bob", "new", 0); },
         [](const std::string &b) { return replace_once(b, BOB_LINE, plain("bob", "new")); }},
        {"delete", [] { return digest_user_delete("bob", 0); },
         [](const std::string &b) { return replace_once(b, BOB_LINE, ""); }},
        {"init", [] { return digest_user_init(); },
         [](const std::string &) { return plain("root", "first"); }},
        // A new user named twice, two entries replaced where they stand.
        {"set_list", [] { return set_list("carol:pw1 bob:pw2 user5:pw3 carol:pw4"); },
         [](const std::string &b) {
             std::string s = replace_once(b, BOB_LINE, plain("bob", "pw2"));
             s = replace_once(s, user_line(5), "\n" + plain("user5", "pw3"));
             return s + plain("carol", "pw4");
         }},
        // Two entries dropped, one named twice, and a user who has none.
        {"delete_list", [] { return delete_list("bob user7 nobody user7"); },
         [](const std::string &b) {
             return replace_once(replace_once(b, BOB_LINE, ""), user_line(7), "\n");
         }},
    };
}

// The errnos each function is failed with: a medium error always, a full
// disk where space is allocated, and a signal where the call can wait (the
// preloaded library skips calls that cannot).
std::vector<int> errnos_for(const std::string &fn) {
    auto is = [&](std::initializer_list<const char *> names) {
        for (const char *n : names)
            if (fn == n)
                return true;
        return false;
    };
    if (is({"open", "open64", "openat", "openat64"}))
        return {EIO, ENOSPC, EINTR};
    if (is({"write", "writev", "fsync", "fdatasync"}))
        return {EIO, ENOSPC, EINTR};
    if (is({"read", "readv"}))
        return {EIO, EINTR};
    if (is({"close", "rename", "renameat", "renameat2"}))
        return {EIO, ENOSPC};
    if (is({"fcntl", "fcntl64", "__fcntl_time64", "flock"}))
        return {EIO, ENOLCK, EINTR};
    return {EIO};
}

// Open descriptors, less the lock files' the library keeps between calls.
int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        char target[256] = {0};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        std::string_view name(target, std::max<ssize_t>(0, readlink(link.c_str(), target, 255)));
        if (name.find("digest_auth_passwd.lock") == std::string_view::npos &&
            name.find(".lock_digest_auth_passwd") == std::string_view::npos)
            ++n;
    }
    if (d != nullptr)
        closedir(d);
    return n;
}

void reset(const std::string &content) {
    unlink(sandbox::TMP_FILE);
    sandbox::write_file(sandbox::USER_FILE, content, 0640, 0, SHADOW_GID);
    sandbox::take_logs();
}

bool logged_error() {
    for (const sandbox::LogLine &l : sandbox::logs())
        if (l.priority == LOG_ERR)
            return true;
    return false;
}

// ---- the trace of one run ---------------------------------------------------

// One traced call: the function, the descriptor (open, close, sync, flock),
// the path (open, flock, rename's source; a directory's without its final
// "/"), the rename's target and the flock's operation. nth: the call's
// number among those of function.
struct TracedCall {
    std::string function;
    int fd = -1;
    std::string path, to, operation;
    long nth = 0;
    bool is(const char *kind) const { return function.rfind(kind, 0) == 0; }
    bool is_sync() const { return function == "fsync" || function == "fdatasync"; }
};

std::vector<TracedCall> parse_trace(const std::string &trace) {
    auto without_slash = [](std::string p) {
        return p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p;
    };
    std::map<std::string, long> counts;
    std::vector<TracedCall> calls;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        TracedCall c;
        words >> c.function;
        if (c.is("rename")) {
            words >> c.path >> c.to;
        } else if (c.is("flock")) {
            words >> c.fd >> c.operation >> c.path;
        } else {
            words >> c.fd >> c.path;
        }
        c.path = without_slash(c.path);
        c.nth = ++counts[c.function];
        calls.push_back(c);
    }
    return calls;
}

const std::string APACHE_DIR = "/etc/apache2";

// path with every symbolic link resolved, as /proc/self/fd shows a
// descriptor's file (/var/lock is one).
std::string real_path(const char *path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) != nullptr ? resolved : path;
}

// A sync of a descriptor opened under /etc/apache2 or a rename, "sync
// PATH" (PATH as the descriptor was opened) or "rename FROM TO", and the
// lock files held then: a file is held from a flock that locks it until a
// flock that gives it back or the close of that descriptor.
struct DurabilityStep {
    std::string step;
    std::set<std::string> locks_held;
};

std::vector<DurabilityStep> durability_steps_and_locks(const std::vector<TracedCall> &calls) {
    std::map<int, std::string> open_fds, held;
    std::vector<DurabilityStep> steps;
    auto add = [&](const std::string &step) {
        DurabilityStep s{step, {}};
        for (const auto &fd_path : held)
            s.locks_held.insert(fd_path.second);
        steps.push_back(s);
    };
    for (const TracedCall &c : calls) {
        if (c.is("open")) {
            open_fds[c.fd] = c.path;
        } else if (c.is("close")) {
            open_fds.erase(c.fd);
            held.erase(c.fd);
        } else if (c.is("flock")) {
            if (c.operation.rfind("un", 0) == 0)
                held.erase(c.fd);
            else
                held[c.fd] = c.path;
        } else if (c.is_sync() && open_fds[c.fd].rfind(APACHE_DIR, 0) == 0) {
            add("sync " + open_fds[c.fd]);
        } else if (c.is("rename")) {
            add("rename " + c.path + " " + c.to);
        }
    }
    return steps;
}

// The syncs of descriptors opened under /etc/apache2 and the renames, in
// order.
std::vector<std::string> durability_steps(const std::vector<TracedCall> &calls) {
    std::vector<std::string> steps;
    for (const DurabilityStep &s : durability_steps_and_locks(calls))
        steps.push_back(s.step);
    return steps;
}

// The sync of /etc/apache2 in calls, and the open of the descriptor it
// synced; nullopt when there is none.
std::optional<std::pair<TracedCall, TracedCall>> directory_open_and_sync(
    const std::vector<TracedCall> &calls) {
    std::map<int, TracedCall> open_fds;
    for (const TracedCall &c : calls) {
        if (c.is("open"))
            open_fds[c.fd] = c;
        else if (c.is("close"))
            open_fds.erase(c.fd);
        else if (c.is_sync() && open_fds.count(c.fd) > 0 && open_fds[c.fd].path == APACHE_DIR)
            return std::make_pair(open_fds[c.fd], c);
    }
    return std::nullopt;
}

struct Tally {
    int tried = 0;
    int passed = 0;
};

// Checks what must hold after one run whose operation returned rc. The
// next update, in the same process, must find the lock free and clear any
// temporary file the run left.
// new_allowed: the failed call came after the rename (the directory's
// sync), so a failure may leave the new content, not yet durable.
bool check_run(const Operation &op, const std::string &before, int rc, int err, int fds_before,
               const std::string &label, bool new_allowed) {
    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()
                                    ->result()->total_part_count();
    std::optional<sandbox::FileState> st = sandbox::user_file_state();
    EXPECT_TRUE(st.has_value()) << label << ": the user file is gone";
    if (st) {
        if (rc == 0) {
            EXPECT_EQ(st->content, op.after(before)) << label << ": succeeded without the change";
        } else if (new_allowed && st->content == op.after(before)) {
            // Renamed, but not known to be saved: the call failed, to be retried.
        } else {
            EXPECT_EQ(st->content, before) << label << ": failed (" << rc << ") but the file changed";
        }
        EXPECT_EQ(st->uid, 0u) << label;
        EXPECT_EQ(st->gid, SHADOW_GID) << label;
        EXPECT_EQ(st->mode, 0640u) << label;
    }
    if (err == EINTR) {
        EXPECT_EQ(rc, 0) << label << ": an interrupted call was reported, not retried";
        EXPECT_FALSE(logged_error()) << label << ": an interrupted call was logged as an error";
    }
    EXPECT_EQ(open_descriptors(), fds_before) << label << ": a descriptor was left open";
    EXPECT_EQ(g_request_pool, nullptr) << label;
    EXPECT_EQ(g_lock_file, nullptr) << label;

    const bool stray = sandbox::exists(sandbox::TMP_FILE);
    const std::string now = st ? st->content : "";
    sandbox::take_logs();
    EXPECT_EQ(digest_user_set("probe", "pw", 0), 0) << label << ": the next update failed";
    EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE)) << label << ": the next update left a temporary file";
    if (stray) {
        EXPECT_TRUE(sandbox::logged(LOG_WARNING, "Deleted stray temporary file")) << label;
    }
    EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE).value_or(""), now + plain("probe", "pw"))
        << label << ": the next update";

    const testing::TestResult *result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = failures_before; i < result->total_part_count(); ++i)
        if (result->GetTestPartResult(i).failed())
            return false;
    return true;
}

// Runs body in a sandbox holding the initial user file, with the preloaded
// fault injector, which the programs the helpers start (md5sum) need not.
template <typename Body> void run_injected(Body body, unsigned timeout_s = 120) {
    sandbox::Options o;
    o.shadow_gid = SHADOW_GID;
    o.user_file = initial_file();
    sandbox::run(
        o,
        [&] {
            const Injector *fi = injector();
            ASSERT_NE(fi, nullptr) << "run with LD_PRELOAD=libfaultinject.so";
            unsetenv("LD_PRELOAD");
            body(fi);
        },
        timeout_s);
}

void fail_every_call(const Injector *fi, const Operation &op) {
    const std::string before = initial_file();

    // One clean run shows which calls the operation makes.
    // syslog keeps its socket open after the first message: open it first.
    syslog(LOG_INFO, "fault injection starts");
    reset(before);
    const int fds = open_descriptors();
    fi->start();
    int rc = op.call();
    fi->stop();
    ASSERT_EQ(rc, 0) << op.name << " without faults";
    ASSERT_EQ(sandbox::read_file(sandbox::USER_FILE).value_or(""), op.after(before));
    const auto directory = directory_open_and_sync(parse_trace(fi->trace()));
    std::vector<std::pair<std::string, long>> calls;
    for (const char *const *fn = fi->functions(); *fn != nullptr; ++fn)
        if (fi->count(*fn) > 0)
            calls.emplace_back(*fn, fi->count(*fn));

    Tally tally;
    std::string seen;
    for (const auto &[fn, count] : calls) {
        seen += " " + fn + "×" + std::to_string(count);
        for (long nth = 1; nth <= count; ++nth) {
            for (int err : errnos_for(fn)) {
                reset(before);
                fi->start();
                fi->fail(fn.c_str(), nth, err);
                rc = op.call();
                fi->stop();
                if (!fi->fired())
                    continue;  // EINTR on a call that cannot wait
                const std::string label = std::string(op.name) + ": " + fn + " #" +
                                          std::to_string(nth) + " failing with " +
                                          std::strerror(err);
                ++tally.tried;
                const bool after_rename = directory && fn == directory->second.function &&
                                          nth == directory->second.nth;
                tally.passed += check_run(op, before, rc, err, fds, label, after_rename) ? 1 : 0;
            }
        }
    }
    std::printf("%s: calls%s; %d failure points tried, %d passed\n", op.name, seen.c_str(),
                tally.tried, tally.passed);
    EXPECT_GT(tally.tried, 0);
}

class FailEveryCall : public ::testing::TestWithParam<int> {};

TEST_P(FailEveryCall, LeavesTheOldOrTheNewFile) {
    const Operation op = operations()[GetParam()];
    run_injected([&](const Injector *fi) { fail_every_call(fi, op); }, 600);
}

INSTANTIATE_TEST_SUITE_P(Operations, FailEveryCall, ::testing::Range(0, 5),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(operations()[info.param].name);
                         });

// ---- the durable order -------------------------------------------------------

// The new content reaches storage before it takes the user file's name,
// and the directory that holds the name after it: a rename before the
// temporary file's sync can leave an empty user file after a power cut,
// and a missing directory sync the old one, though the call said saved.
TEST(DurableOrder, SyncTheFileRenameItSyncTheDirectory) {
    run_injected([&](const Injector *fi) {
        const std::vector<std::string> expected = {
            std::string("sync ") + sandbox::TMP_FILE,
            std::string("rename ") + sandbox::TMP_FILE + " " + sandbox::USER_FILE,
            "sync /etc/apache2"};
        for (const Operation &op : operations()) {
            SCOPED_TRACE(op.name);
            reset(initial_file());
            fi->start();
            int rc = op.call();
            fi->stop();
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(durability_steps(parse_trace(fi->trace())), expected) << fi->trace();
            // Both lock files stay held until the change is saved: given
            // back before the rename or the directory's sync, they let
            // another program read or replace a file not yet the new one.
            const std::set<std::string> lock_files = {real_path(DIGEST_LOCK_FILE),
                                                      real_path(DIGEST_DIR_LOCK_FILE)};
            for (const DurabilityStep &s : durability_steps_and_locks(parse_trace(fi->trace())))
                EXPECT_EQ(s.locks_held, lock_files) << "at " << s.step << ":\n" << fi->trace();
        }
    });
}

// A rename is saved only once the directory that holds the name is. The
// directory is opened before the rename, so that failing to open it
// changes nothing; a failed sync of it fails the call, since a power cut
// could still take the change away. Either way the call may be retried.
TEST(DirectorySync, FailingToOpenOrSyncTheDirectoryFailsTheCall) {
    run_injected([&](const Injector *fi) {
        const std::string before = initial_file();
        for (const Operation &op : operations()) {
            SCOPED_TRACE(op.name);
            // The traced call and the failing ones below must open the same
            // files in the same order: the first call of a process also
            // opens the lock files it keeps, so that one goes untraced.
            reset(before);
            ASSERT_EQ(op.call(), 0);
            reset(before);
            fi->start();
            ASSERT_EQ(op.call(), 0);
            fi->stop();
            const std::vector<TracedCall> calls = parse_trace(fi->trace());
            const auto directory = directory_open_and_sync(calls);
            ASSERT_TRUE(directory) << "no sync of /etc/apache2:\n" << fi->trace();
            const auto rename = std::find_if(calls.begin(), calls.end(),
                                             [](const TracedCall &c) { return c.is("rename"); });
            ASSERT_NE(rename, calls.end());
            const auto opened = std::find_if(calls.begin(), calls.end(), [&](const TracedCall &c) {
                return c.function == directory->first.function && c.nth == directory->first.nth;
            });
            EXPECT_LT(opened - calls.begin(), rename - calls.begin())
                << "/etc/apache2 opened after the rename:\n" << fi->trace();

            struct Fault {
                TracedCall call;
                const char *message;
                bool renamed;
            };
            for (const Fault &f : {Fault{directory->first, "Failed to open /etc/apache2/ for syncing.", false},
                                   Fault{directory->second, "Failed sync /etc/apache2/", true}}) {
                for (int err : {EIO, ENOSPC}) {
                    const std::string label = f.call.function + " #" + std::to_string(f.call.nth) +
                                              " failing with " + std::strerror(err);
                    reset(before);
                    fi->start();
                    fi->fail(f.call.function.c_str(), f.call.nth, err);
                    int rc = op.call();
                    fi->stop();
                    ASSERT_TRUE(fi->fired()) << label;
                    EXPECT_EQ(rc, 1) << label;
                    EXPECT_TRUE(sandbox::logged(LOG_ERR, f.message)) << label;
                    EXPECT_TRUE(sandbox::read_file(sandbox::USER_FILE) ==
                                (f.renamed ? op.after(before) : before))
                        << label << ": the file is not the " << (f.renamed ? "new" : "old") << " one";
                    EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE)) << label;
                    // Every operation is idempotent: the caller's retry is safe.
                    EXPECT_EQ(op.call(), 0) << label << ": the retry";
                    EXPECT_TRUE(sandbox::read_file(sandbox::USER_FILE) == op.after(before))
                        << label << ": the retry did not leave the new file";
                }
            }
        }
    });
}

// ---- the lock path swapped for a link at the moment of its open ----------------

// Another user replaces the lock file by a symbolic link between the
// library's check of the path and its open. The link is not followed: what
// it points at is never opened, and the path becomes a lock file of root's
// again, with the warning.
TEST(LockPath, ALinkSwappedInAtTheOpenIsNotFollowed) {
    sandbox::Options o;
    o.user_file = "";
    sandbox::run(o, [] {
        const Injector *fi = injector();
        auto swap = reinterpret_cast<decltype(&faultinject_symlink_at_open)>(
            dlsym(RTLD_DEFAULT, "faultinject_symlink_at_open"));
        ASSERT_TRUE(fi != nullptr && swap != nullptr) << "run with LD_PRELOAD=libfaultinject.so";
        unsetenv("LD_PRELOAD");
        constexpr const char *TARGET = "/etc/lock-target";
        sandbox::write_file(TARGET, "root's own", 0600);
        sandbox::write_file(sandbox::LOCK_FILE, "", 0600);
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, TARGET, IN_OPEN), 0);
        fi->start();
        swap(sandbox::LOCK_FILE, TARGET);
        int rc = digest_user_set("bob", "pw", 0);
        fi->stop();
        EXPECT_EQ(rc, 0);
        char event[256];
        EXPECT_LT(read(watch, event, sizeof event), 0) << "the link was followed to " << TARGET;
        close(watch);
        EXPECT_EQ(sandbox::read_file(TARGET), "root's own");
        struct stat st;
        ASSERT_EQ(lstat(sandbox::LOCK_FILE, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(sandbox::logs(),
                  (std::vector<sandbox::LogLine>{
                      {LOG_WARNING, "Removed a symbolic link found at "
                                    "/var/lock/digest_auth_passwd.lock and made a new lock file"}}));
    });
}

// ---- a lock that cannot be given back ---------------------------------------------

// An unlock that fails (an I/O error on the lock file's file system) must
// not leave that lock held for the rest of the process's life, holding
// every other program's change off: the descriptor is closed, which gives
// the lock back, and the next call opens the file afresh. For each lock
// file, its LOCK_UN failed once the descriptors are kept.
TEST(LockFiles, AnUnlockThatFailsClosesTheLock) {
    for (const char *path : {DIGEST_LOCK_FILE, DIGEST_DIR_LOCK_FILE}) {
        SCOPED_TRACE(path);
        run_injected([&](const Injector *fi) {
            ASSERT_EQ(digest_user_set("bob", "pw", 0), 0);  // the descriptors kept
            fi->start();
            ASSERT_EQ(digest_user_set("carol", "pw", 0), 0);
            fi->stop();
            long nth = 0;
            for (const TracedCall &c : parse_trace(fi->trace()))
                if (c.is("flock") && c.operation == "un" && c.path == real_path(path))
                    nth = c.nth;
            ASSERT_GT(nth, 0) << fi->trace();
            fi->start();
            fi->fail("flock", nth, EIO);
            EXPECT_EQ(digest_user_set("dave", "pw", 0), 0);
            fi->stop();
            ASSERT_TRUE(fi->fired());
            ASSERT_FALSE(sandbox::lock_held(path)) << "the lock stayed held";
            ASSERT_FALSE(sandbox::lock_held(DIGEST_LOCK_FILE));
            ASSERT_FALSE(sandbox::lock_held(DIGEST_DIR_LOCK_FILE));
            pid_t other = fork();
            if (other == 0)
                _exit(digest_user_set("erin", "pw", 0));
            int status = -1;
            ASSERT_EQ(waitpid(other, &status, 0), other);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_EQ(digest_user_set("frank", "pw", 0), 0);
        });
    }
}

// ---- the temporary file's rights --------------------------------------------------

// "rights FD MODE UID GID" lines of the trace for the descriptors opened at
// path, each as it was traced.
std::vector<std::string> rights_of(const std::string &trace, const std::string &path) {
    std::vector<std::string> out;
    std::set<int> fds;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string function, arg;
        int fd = -1;
        words >> function >> fd >> arg;
        if (function.rfind("open", 0) == 0 && arg == path)
            fds.insert(fd);
        else if (function == "close")
            fds.erase(fd);
        else if (function == "rights" && fds.count(fd) > 0)
            out.push_back(line);
    }
    return out;
}

// A root daemon started with another group (www-data, say) creates files
// with that group. Until the temporary file's group is shadow, none of that
// group may open it, or one could read every new hash through a descriptor
// opened then: at its creation and before every change of its rights or
// content, its mode gives group and others nothing, or its group is shadow.
TEST(TemporaryFile, NobodyButRootCanOpenItBeforeItHasItsGroup) {
    run_injected([&](const Injector *fi) {
        constexpr gid_t DAEMON_GID = 33;
        for (const Operation &op : operations()) {
            SCOPED_TRACE(op.name);
            reset(initial_file());
            ASSERT_EQ(setegid(DAEMON_GID), 0);
            fi->start();
            int rc = op.call();
            fi->stop();
            ASSERT_EQ(setegid(0), 0);
            ASSERT_EQ(rc, 0);
            const std::vector<std::string> rights = rights_of(fi->trace(), sandbox::TMP_FILE);
            EXPECT_GE(rights.size(), 3u) << "created, its group, its mode, its content:\n" << fi->trace();
            for (const std::string &line : rights) {
                std::istringstream words(line);
                std::string function;
                int fd;
                unsigned mode, uid, gid;
                words >> function >> fd >> std::oct >> mode >> std::dec >> uid >> gid;
                EXPECT_EQ(uid, 0u) << line;
                EXPECT_TRUE((mode & 0007) == 0 && ((mode & 0070) == 0 || gid == SHADOW_GID)) << line;
            }
            EXPECT_EQ(sandbox::user_file_state()->gid, SHADOW_GID);
        }
    });
}

// ---- a line longer than the read block ---------------------------------------------

// A kept line that leaves the read block before it ends has its bytes read
// again with pread: a failure there fails the call with the old file, and
// an interrupted one is retried.
TEST(LongLine, FailingTheReadOfItsBytesAgainFailsTheCall) {
    run_injected([&](const Injector *fi) {
        const std::string LONG = "# " + std::string(70000, 'x') + "\n";
        const std::string before = BOB_LINE + LONG + "a:" + R + ":1\n";
        const std::string after = plain("bob", "new") + LONG + "a:" + R + ":1\n";
        reset(before);
        fi->start();
        ASSERT_EQ(digest_user_set("bob", "new", 0), 0);
        fi->stop();
        ASSERT_EQ(sandbox::read_file(sandbox::USER_FILE), after);
        const char *fn = fi->count("pread64") > 0 ? "pread64" : "pread";
        const long calls = fi->count(fn);
        ASSERT_GT(calls, 0) << "no pread seen";
        for (long nth = 1; nth <= calls; ++nth) {
            for (int err : {EIO, EINTR}) {
                const std::string label = std::string(fn) + " #" + std::to_string(nth) +
                                          " failing with " + std::strerror(err);
                reset(before);
                fi->start();
                fi->fail(fn, nth, err);
                int rc = digest_user_set("bob", "new", 0);
                fi->stop();
                ASSERT_TRUE(fi->fired()) << label;
                EXPECT_EQ(rc, err == EINTR ? 0 : 1) << label;
                EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), err == EINTR ? after : before)
                    << label;
                EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE)) << label;
            }
        }
    });
}

// ---- another writer, which takes no lock ---------------------------------------------

// htdigest rewrites the file in place, without a lock: it truncates it and
// copies its new content in. A call must never publish a copy of content
// that changed while it read it (users would be lost): it reads again, and
// fails, clearly, when the file keeps changing.
TEST(AnotherWriter, ACallNeverPublishesContentThatChangedWhileItWasRead) {
    run_injected([&](const Injector *fi) {
        // Past one read block, so that a rewrite can come between two reads.
        std::string big = initial_file();
        for (int i = 0; big.size() < 100000; ++i)
            big += "filler" + std::to_string(i) + ":" + R + ":0123456789abcdef0123456789abcdef\n";
        // What the other writer leaves: fewer users than before and one
        // more, "newcomer", whom a delete must then find.
        const std::string theirs =
            initial_file() + "newcomer:" + R + ":00000000000000000000000000000000\n";
        std::vector<Operation> ops = operations();
        ops.erase(ops.begin() + 2);  // init reads nothing and replaces whatever is there
        ops.push_back({"delete of the user the other writer adds",
                       [] { return digest_user_delete("newcomer", 0); },
                       [](const std::string &b) {
                           return replace_once(b, "newcomer:" + R + ":00000000000000000000000000000000\n", "");
                       }});
        const struct {
            const char *name;
            const char *function;
            const char *fd_path;
            long nth, times;
            bool fails;
        } writers[] = {
            // The temporary file's sync, which a call that changes nothing
            // does not make.
            {"between the reading and the rename", "fsync", sandbox::TMP_FILE, 1, 1, false},
            {"in the middle of the reading", "read", sandbox::USER_FILE, 2, 1, false},
            {"at the reading that finds the end", "read", sandbox::USER_FILE, 3, 1, false},
            {"at every reading", "read", sandbox::USER_FILE, 1, 4, true},
        };
        for (const auto &w : writers) {
            for (const Operation &op : ops) {
                if (w.function == std::string("fsync") && op.name == ops.back().name)
                    continue;
                SCOPED_TRACE(std::string(w.name) + ", " + op.name);
                reset(big);
                fi->start();
                fi->rewrite_at(w.function, w.fd_path, w.nth, w.times, sandbox::USER_FILE,
                               theirs.data(), theirs.size());
                int rc = op.call();
                fi->stop();
                const long rewrites = fi->rewrites();
                if (rewrites == 0 && w.fails) {
                    ADD_FAILURE() << "the other writer never ran";
                    continue;
                }
                const std::string left = theirs + std::string(static_cast<std::size_t>(rewrites), '\n');
                if (w.fails) {
                    EXPECT_EQ(rc, 1);
                    EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), left);
                    EXPECT_TRUE(sandbox::logged(LOG_ERR, "Digest user file kept changing while it was read"));
                } else {
                    EXPECT_EQ(rewrites, 1);
                    EXPECT_EQ(rc, 0);
                    EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), op.after(left));
                    EXPECT_TRUE(sandbox::logged(LOG_WARNING,
                                                "Digest user file changed, or is open for writing, in another program: reading it again"));
                }
                EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
                EXPECT_EQ(sandbox::user_file_state()->mode, 0640u);
            }
        }
    });
}

// The control functions of the preloaded library for other writers.
template <typename F> F *injected(const char *name) {
    return reinterpret_cast<F *>(dlsym(RTLD_DEFAULT, name));
}

// A file past one read block, so that a writer can come between two reads.
std::string big_file() {
    std::string big = initial_file();
    for (int i = 0; big.size() < 100000; ++i)
        big += "filler" + std::to_string(i) + ":" + R + ":0123456789abcdef0123456789abcdef\n";
    return big;
}

// The operations that change the file (init reads nothing, so none of
// this concerns it).
std::vector<Operation> changes() {
    std::vector<Operation> ops = operations();
    ops.erase(ops.begin() + 2);
    return ops;
}

const char *const READING_AGAIN =
    "Digest user file changed, or is open for writing, in another program: reading it again";
// As logged where a lease is refused with EINVAL.
std::string no_lease() {
    return std::string("Digest user file takes no read lease (") + std::strerror(EINVAL) +
           "): another program writing it could not be seen, so nothing is replaced";
}

// A call that changes nothing, which publishes the content it read as well.
const Operation NOTHING_CHANGED = {"delete of a user who has none, which changes nothing",
                                   [] { return digest_user_delete("nobody", 0); },
                                   [](const std::string &b) { return b; }};

// A writer that keeps the file's modification time (cp -p, tar, rsync -t),
// or any writer within one second on a file system of one-second times, as
// the device's, shows only in what else changed: the inode, the size, and
// how far the call read. Each case changes one of them alone, and the call
// must read again and apply its change to the other writer's content; on
// one-second times each case runs within one second (its change time
// unchanged too), tried again when the second ran out.
TEST(AnotherWriter, OneThatKeepsTheModificationTimeIsSeen) {
    run_injected([&](const Injector *fi) {
        auto other_writer_at = injected<decltype(faultinject_other_writer_at)>("faultinject_other_writer_at");
        auto other_writes = injected<decltype(faultinject_other_writes)>("faultinject_other_writes");
        ASSERT_NE(other_writer_at, nullptr);
        ASSERT_NE(other_writes, nullptr);
        const std::string big = big_file();
        // Theirs, as long as the old content, and one user longer.
        const std::string same_size = replace_once(big, "filler1:" + R + ":0123", "filler1:" + R + ":9999");
        const std::string longer = big + "newcomer:" + R + ":00000000000000000000000000000000\n";
        struct Change {
            const char *function;
            const char *fd_path;
            long nth;
            const std::string *content;
            int how;
        };
        const struct {
            const char *name;  // what alone shows the change
            std::vector<Change> writers;
            const std::string *theirs;
        } cases[] = {
            {"the inode: a file of the same size renamed over it after the reading",
             {{"fsync", sandbox::TMP_FILE, 1, &same_size, FAULTINJECT_RENAMED_OVER}}, &same_size},
            {"the size: rewritten in place after the reading",
             {{"fsync", sandbox::TMP_FILE, 1, &longer, FAULTINJECT_IN_PLACE}}, &longer},
            {"how far it was read: cut short during the reading, its old size back after it",
             {{"read", sandbox::USER_FILE, 2, &initial_file_text(), FAULTINJECT_IN_PLACE},
              {"fsync", sandbox::TMP_FILE, 1, &same_size, FAULTINJECT_IN_PLACE}},
             &same_size},
        };
        for (bool coarse : {false, true}) {
            if (coarse) {
                coarse_fs::mount_at("/tmp/coarse.img", "/etc/apache2");
                if (HasFatalFailure())
                    return;
            }
            for (const auto &c : cases) {
                for (const Operation &op : changes()) {
                    SCOPED_TRACE(std::string(coarse ? "one-second times, " : "nanosecond times, ") +
                                 c.name + ", " + op.name);
                    for (int attempt = 0; attempt < 5; ++attempt) {
                        if (coarse)
                            coarse_fs::make_room_in_the_second(300);
                        const long second = coarse_fs::second_now();
                        reset(big);
                        fi->start();
                        for (const Change &w : c.writers)
                            other_writer_at(w.function, w.fd_path, w.nth, 1, sandbox::USER_FILE,
                                            w.content->data(), w.content->size(), w.how);
                        int rc = op.call();
                        fi->stop();
                        if (coarse && coarse_fs::second_now() != second)
                            continue;
                        ASSERT_EQ(other_writes(), static_cast<long>(c.writers.size()));
                        EXPECT_EQ(rc, 0);
                        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), op.after(*c.theirs));
                        EXPECT_TRUE(sandbox::logged(LOG_WARNING, READING_AGAIN));
                        EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
                        break;
                    }
                }
            }
        }
    });
}

// The change time is not the content's: anyone may change it where
// fs.protected_hardlinks is 0 and a directory he may write shares the file
// system, by linking the file to a name of his and removing that again, in
// a loop for as long as he likes. A call must go through all the same,
// reading once.
TEST(AnotherWriter, AUserRelinkingTheFileHoldsNoCallOff) {
    run_injected([&](const Injector *fi) {
        auto other_writer_at = injected<decltype(faultinject_other_writer_at)>("faultinject_other_writer_at");
        ASSERT_NE(other_writer_at, nullptr);
        const std::string big = big_file();
        std::vector<Operation> ops = operations();
        ops.push_back(NOTHING_CHANGED);
        for (const Operation &op : ops) {
            SCOPED_TRACE(op.name);
            reset(big);
            const std::string before = big;
            fi->start();
            // Between every reading's first block and its check.
            other_writer_at("read", sandbox::USER_FILE, 1, 100, sandbox::USER_FILE, "", 0,
                            FAULTINJECT_RELINKED);
            int rc = op.call();
            fi->stop();
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), op.after(before));
            EXPECT_EQ(sandbox::take_logs(), std::vector<sandbox::LogLine>{});
        }
    });
}

// Where no lease is to be had (leases turned off, NFS, CIFS, 9p), nothing
// tells a writer that truncated the file and paused in its copy (htdigest
// preempted, slow storage, SIGSTOP) from none: its size and times stay
// still. The call must never publish what it read, half of the file:
// nothing is replaced, and it fails, saying why, with or without a writer.
TEST(AnotherWriter, WhereNoLeaseCanBeHadNothingIsReplaced) {
    run_injected([&](const Injector *fi) {
        auto no_leases = injected<decltype(faultinject_no_leases)>("faultinject_no_leases");
        ASSERT_NE(no_leases, nullptr);
        const std::string full = big_file();
        const std::string half = full.substr(0, full.size() / 2);
        std::vector<Operation> ops = changes();
        ops.push_back(NOTHING_CHANGED);
        for (bool writer_paused : {true, false}) {
            for (const Operation &op : ops) {
                SCOPED_TRACE(std::string(writer_paused ? "a writer paused half way, " : "no writer, ") +
                             op.name);
                reset(full);
                int writer = -1;
                if (writer_paused) {
                    writer = open(sandbox::USER_FILE, O_WRONLY | O_TRUNC | O_CLOEXEC);
                    ASSERT_GE(writer, 0);
                    ASSERT_EQ(write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
                }
                const std::string before = *sandbox::read_file(sandbox::USER_FILE);
                fi->start();
                no_leases();
                int rc = op.call();
                fi->stop();
                if (writer >= 0)
                    close(writer);
                EXPECT_EQ(rc, 1);
                EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), before);
                EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
                EXPECT_EQ(sandbox::take_logs(), (std::vector<sandbox::LogLine>{{LOG_ERR, no_lease()}}));
            }
        }
        // Init reads nothing, and so needs no lease.
        reset(full);
        fi->start();
        no_leases();
        EXPECT_EQ(digest_user_init(), 0);
        fi->stop();
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), plain("root", "first"));
    });
}

// A writer that opens the file while the check holds its read lease breaks
// it, and the kernel signals the lease's owner: SIGIO by default, which
// would end the host, and by default the whole process, so that another of
// its threads, or the calling one once the call gives its signals back,
// would get it, with a descriptor the library has closed. The host sees
// no signal it did not ask for; its own still reach it, once each; the
// writer is taken for one (the call reads again, and goes through).
struct SignalsSeen {
    int sigio = 0, sigwinch = 0;
};
SignalsSeen g_seen;

void count_signal(int sig, siginfo_t *, void *) {
    if (sig == SIGIO)
        ++g_seen.sigio;
    if (sig == SIGWINCH)
        ++g_seen.sigwinch;
}

// Counts sig in g_seen from now on; false when it cannot.
bool start_counting(int sig) {
    struct sigaction sa {};
    sa.sa_sigaction = count_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0;
}

void *wait_for_signals(void *) {
    for (;;)
        pause();
    return nullptr;
}

TEST(AnotherWriter, ALeaseBreakSignalsNoThreadOfTheHost) {
    run_injected([&](const Injector *fi) {
        auto open_during_lease = injected<decltype(faultinject_open_during_lease)>("faultinject_open_during_lease");
        ASSERT_NE(open_during_lease, nullptr);
        ASSERT_TRUE(start_counting(SIGIO));
        ASSERT_TRUE(start_counting(SIGWINCH));
        sigset_t winch;
        sigemptyset(&winch);
        sigaddset(&winch, SIGWINCH);
        const std::string after = replace_once(initial_file(), BOB_LINE, plain("bob", "new"));
        enum hosts_own { NONE, TO_THE_PROCESS, TO_THIS_THREAD };
        const struct {
            const char *name;
            bool other_thread;
            hosts_own own;  // a SIGWINCH of the host's, held while the call runs
            bool writer;    // a writer that opens the file during the lease
        } cases[] = {
            {"the calling thread alone, after the call", false, NONE, true},
            {"another thread of the host, during the call", true, NONE, true},
            {"the host's own SIGWINCH to the process held meanwhile", false, TO_THE_PROCESS, true},
            {"the host's own SIGWINCH to the process, no writer", false, TO_THE_PROCESS, false},
            {"the host's own SIGWINCH to the calling thread, no writer", false, TO_THIS_THREAD, false},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            pthread_t other{};
            if (c.other_thread) {
                ASSERT_EQ(pthread_create(&other, nullptr, wait_for_signals, nullptr), 0);
            }
            if (c.own != NONE) {
                ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &winch, nullptr), 0);
                ASSERT_EQ(c.own == TO_THE_PROCESS ? kill(getpid(), SIGWINCH)
                                                  : pthread_kill(pthread_self(), SIGWINCH),
                          0);
            }
            g_seen = {};
            reset(initial_file());
            fi->start();
            if (c.writer)
                open_during_lease(sandbox::USER_FILE);
            EXPECT_EQ(digest_user_set("bob", "new", 0), 0);
            fi->stop();
            if (c.own != NONE) {
                ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &winch, nullptr), 0);
            }
            usleep(100 * 1000);  // for a signal to another thread to arrive
            if (c.other_thread) {
                pthread_cancel(other);
                pthread_join(other, nullptr);
            }
            EXPECT_EQ(g_seen.sigio, 0);
            EXPECT_EQ(g_seen.sigwinch, c.own != NONE ? 1 : 0);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), after);
            EXPECT_EQ(sandbox::logged(LOG_WARNING, READING_AGAIN), c.writer) << "a lease broken";
        }
    });
}

// A child's thread has an id of its own, whether the child was made with
// the fork handlers or without them: after its parent's calls, a break of
// its lease signals it, not the thread of its parent's that it was forked
// from.
TEST(AnotherWriter, ALeaseBreakInAChildSignalsTheChild) {
    run_injected([&](const Injector *fi) {
        auto open_during_lease = injected<decltype(faultinject_open_during_lease)>("faultinject_open_during_lease");
        ASSERT_NE(open_during_lease, nullptr);
        ASSERT_TRUE(start_counting(SIGWINCH));
        const std::string after = replace_once(initial_file(), BOB_LINE, plain("bob", "new"));
        const struct {
            const char *name;
            pid_t (*make)();
        } makers[] = {
            {"fork", [] { return fork(); }},
            {"_Fork", [] { return _Fork(); }},
        };
        for (const auto &m : makers) {
            SCOPED_TRACE(m.name);
            reset(initial_file());
            ASSERT_EQ(digest_user_set("carol", "first", 0), 0);  // the parent's thread called
            reset(initial_file());
            sandbox::take_logs();
            g_seen = {};
            const pid_t child = m.make();
            ASSERT_GE(child, 0);
            if (child == 0) {
                fi->start();
                open_during_lease(sandbox::USER_FILE);
                const int rc = digest_user_set("bob", "new", 0);
                fi->stop();
                usleep(100 * 1000);
                _exit(rc != 0 ? 10 + rc : g_seen.sigwinch != 0 ? 9 : 0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            usleep(100 * 1000);  // for a signal sent to the parent to arrive
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << " (10 + rc: the set returned rc; 9: the child saw the signal)";
            EXPECT_EQ(g_seen.sigwinch, 0) << "the break signalled the parent";
            EXPECT_TRUE(sandbox::logged(LOG_WARNING, READING_AGAIN)) << "the child saw no break";
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), after);
        }
    });
}

// ---- a call that changes nothing ---------------------------------------------------

// The access time too: reading a file written since it was last read is a
// write of its inode (relatime).
struct FileTimes {
    ino_t ino;
    struct timespec atime, mtime, ctime;
    bool operator==(const FileTimes &o) const {
        auto same = [](const timespec &a, const timespec &b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return ino == o.ino && same(atime, o.atime) && same(mtime, o.mtime) && same(ctime, o.ctime);
    }
};

FileTimes user_file_times() {
    struct stat st {};
    EXPECT_EQ(stat(sandbox::USER_FILE, &st), 0);
    return {st.st_ino, st.st_atim, st.st_mtim, st.st_ctim};
}

// A call that would leave the file as it is (done already, or nothing to
// do) writes nothing: no temporary file, no rename, no write at all, the
// file's inode and times as they were; it returns 0. It syncs the
// directory, which writes nothing unless a change is still pending.
TEST(Unchanged, ACallThatChangesNothingWritesNothing) {
    run_injected([&](const Injector *fi) {
        const struct {
            const char *name;
            std::function<int()> call;
        } calls[] = {
            {"set to the same password", [] { return digest_user_set("bob", "pw", 0); }},
            {"set in the WS realm", [] { return digest_user_set("bob", "pw", 1); }},
            {"delete of a user who has none", [] { return digest_user_delete("nobody", 0); }},
            {"set list of entries there already", [] { return set_list("bob:pw user5:pw5 bob:pw"); }},
            {"delete list of users who have none", [] { return delete_list("nobody carol nobody"); }},
        };
        for (const auto &c : calls) {
            SCOPED_TRACE(c.name);
            reset(initial_file());
            ASSERT_EQ(c.call(), 0) << "the first time";
            const std::string before = sandbox::read_file(sandbox::USER_FILE).value_or("");
            // An access time before the last change, which a read updates.
            const struct timespec long_ago[2] = {{1, 0}, {0, UTIME_OMIT}};
            ASSERT_EQ(utimensat(AT_FDCWD, sandbox::USER_FILE, long_ago, 0), 0);
            const FileTimes times = user_file_times();
            sandbox::take_logs();
            fi->start();
            EXPECT_EQ(c.call(), 0);
            fi->stop();
            EXPECT_TRUE(user_file_times() == times) << "the file was replaced or touched";
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), before);
            const std::string trace = fi->trace();
            EXPECT_EQ(trace.find(sandbox::TMP_FILE), std::string::npos) << trace;
            EXPECT_EQ(fi->count("write") + fi->count("writev") + fi->count("rename") +
                          fi->count("renameat") + fi->count("renameat2"), 0) << trace;
            EXPECT_EQ(durability_steps(parse_trace(trace)), std::vector<std::string>{"sync /etc/apache2"});
            EXPECT_EQ(sandbox::logs(), std::vector<sandbox::LogLine>{});
        }
        // Content that stays but rights that do not are a change.
        reset(initial_file());
        ASSERT_EQ(chmod(sandbox::USER_FILE, 0644), 0);
        const FileTimes times = user_file_times();
        EXPECT_EQ(digest_user_delete("nobody", 0), 0);
        EXPECT_FALSE(user_file_times() == times);
        EXPECT_EQ(sandbox::user_file_state()->mode, 0640u);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), initial_file());
    });
}

// A call repeated after one whose directory sync failed finds its change in
// place, so it changes nothing; it must still leave that change saved: it
// syncs the directory, and fails when that sync fails again.
TEST(Unchanged, ARetryAfterAFailedDirectorySyncSyncsTheDirectory) {
    run_injected([&](const Injector *fi) {
        const std::string before = initial_file();
        const std::string after = replace_once(before, BOB_LINE, plain("bob", "new"));
        reset(before);
        fi->start();
        ASSERT_EQ(digest_user_set("bob", "new", 0), 0);
        fi->stop();
        const auto directory = directory_open_and_sync(parse_trace(fi->trace()));
        ASSERT_TRUE(directory);

        reset(before);
        fi->start();
        fi->fail(directory->second.function.c_str(), directory->second.nth, EIO);
        EXPECT_EQ(digest_user_set("bob", "new", 0), 1);
        fi->stop();
        ASSERT_EQ(sandbox::read_file(sandbox::USER_FILE), after) << "renamed, not saved";

        // The retry, its own directory sync failing: not saved yet.
        fi->start();
        fi->fail("fsync", 1, EIO);
        EXPECT_EQ(digest_user_set("bob", "new", 0), 1);
        fi->stop();
        EXPECT_TRUE(fi->fired());
        EXPECT_TRUE(sandbox::logged(LOG_ERR, "Failed sync /etc/apache2/"));

        fi->start();
        EXPECT_EQ(digest_user_set("bob", "new", 0), 0);
        fi->stop();
        EXPECT_EQ(durability_steps(parse_trace(fi->trace())), std::vector<std::string>{"sync /etc/apache2"});
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), after);
    });
}

}  // namespace
