// SPDX-License-Identifier: Apache-2.0
// Times past 2038: every file the library and the tool look at dated just
// before and after 2038-01-19 03:14:07 (the last second a 32-bit time_t
// holds) and around 2106-02-07 06:28:15 (an unsigned one's), then the
// process's own clock past 2038, for the library's public calls, the tool
// (its changes, its reading commands and its dry runs) and device programs,
// built with and without 64-bit time. On a 32-bit target a stat of such a
// file fails with EOVERFLOW unless the caller was built with 64-bit time.
//
// The times are set and read with system calls that take 64-bit seconds
// whatever this program's own time_t is.
#include "process.h"
#include "sandbox.h"

#include <authfile.h>

#include <apr.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The library keeps the user file's offsets in apr_off_t. Debian 12's armhf
// APR makes it off64_t, Debian 13's off_t, which is 32 bits to a caller
// built without 64-bit offsets: the library is built with them.
static_assert(sizeof(apr_off_t) == 8, "apr_off_t of 64 bits");

namespace {

using sandbox::read_file;
using sandbox::USER_FILE;

const std::string R = sandbox::PLAIN_REALM;
const std::string W = sandbox::WS_REALM;
constexpr const char *DIR_LOCK_FILE = "/etc/apache2/.lock_digest_auth_passwd";

std::string plain(const std::string &user, const std::string &password) {
    return sandbox::entry_line(user, user, R, password);
}

std::string ws(const std::string &user, const std::string &password) {
    return sandbox::entry_line(sandbox::base64(user), user, W, password);
}

// ---- times -------------------------------------------------------------------------

struct When {
    const char *name;
    std::int64_t seconds;
};

constexpr std::int64_t INT32_END = 2147483647;   // 2038-01-19 03:14:07 UTC
constexpr std::int64_t UINT32_END = 4294967295;  // 2106-02-07 06:28:15 UTC
constexpr std::int64_t Y2040 = 2208988800;       // 2040-01-01 00:00:00 UTC

const When TIMES[] = {
    {"Before2038", INT32_END},
    {"After2038", INT32_END + 1},
    {"Before2106", UINT32_END},
    {"After2106", UINT32_END + 1},
};

// The kernel's 64-bit timespec, as utimensat_time64 (32-bit targets) and
// utimensat (64-bit ones) take it.
struct kernel_timespec {
    std::int64_t tv_sec;
    std::int64_t tv_nsec;
};

void date(const char *path, std::int64_t seconds) {
    const kernel_timespec times[2] = {{seconds, 0}, {seconds, 0}};
#ifdef SYS_utimensat_time64
    long rc = syscall(SYS_utimensat_time64, AT_FDCWD, path, times, 0);
#else
    long rc = syscall(SYS_utimensat, AT_FDCWD, path, times, 0);
#endif
    ASSERT_EQ(rc, 0) << "dating " << path << ": " << std::strerror(errno);
}

std::int64_t modified(const char *path) {
    struct statx st;
    if (statx(AT_FDCWD, path, 0, STATX_MTIME, &st) != 0)
        return -1;
    return st.stx_mtime.tv_sec;
}

// The lock files exist from an earlier call, so they keep the date given.
void make_lock_files() {
    sandbox::write_file(sandbox::LOCK_FILE, "", 0600);
    sandbox::write_file(DIR_LOCK_FILE, "", 0600);
}

bool logged_error() {
    for (const sandbox::LogLine &l : sandbox::logs())
        if (l.priority <= LOG_ERR)
            return true;
    return false;
}

// ---- programs ----------------------------------------------------------------------

// argv started as this build starts a program of its own: under the
// emulator when cross-built.
std::vector<std::string> command(std::vector<std::string> argv) {
    std::istringstream emulator(TIME_EMULATOR);
    std::vector<std::string> words;
    for (std::string word; emulator >> word;)
        words.push_back(word);
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

// The environment that moves the program's real-time clock to seconds (the
// preloaded tests/lateclock), for the program alone: under the emulator,
// the preload is the emulated program's, not the emulator's.
std::vector<std::string> late_clock(std::int64_t seconds) {
    const std::string preload = std::string("LD_PRELOAD=") + LATECLOCK_LIBRARY;
    return {std::string(TIME_EMULATOR).empty() ? preload : "QEMU_SET_ENV=" + preload,
            "LATECLOCK_AT=" + std::to_string(seconds)};
}

process::Result run_tool(const char *program, const std::vector<std::string> &args,
                         const std::string &input = "", const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run(command(argv), input, env);
}

process::Result tool(const std::vector<std::string> &args, const std::string &input = "",
                     const std::vector<std::string> &env = {}) {
    return run_tool(AUTHFILE_CLI_BINARY, args, input, env);
}

// The tool as built here, and with its own C code built with the C
// library's default time_t and off_t: a dry run looks at what a change
// needs by itself, and must not see a failure the library would not meet.
const char *const TOOLS[] = {AUTHFILE_CLI_BINARY, TIME32_CLI_BINARY};

// What the tool does without a change: the commands that only read the
// file, and the dry runs, on the file AFTER_TOOL (their standard output).
struct Reading {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
};

const Reading READINGS[] = {
    {"list", {"list"}, "", "root\nbob\ndave\n"},
    {"check", {"check", "bob"}, "pw\n", ""},
    {"dry-run set", {"--porcelain", "--dry-run", "set", "erin"}, "pw\n", "added erin\n"},
    {"dry-run delete", {"--porcelain", "--dry-run", "delete", "bob"}, "", "removed bob\n"},
    {"dry-run set-list", {"--porcelain", "--dry-run", "set-list"}, "erin:pw\n", "added erin\n"},
    {"dry-run init", {"--porcelain", "--dry-run", "init"}, "", "changed\n"},
};

// ---- every file dated, one at a time ---------------------------------------------

const char *const FILES[] = {
    "/etc/apache2/digest_auth_passwd",
    "/etc/apache2",
    "/etc/apache2/.lock_digest_auth_passwd",
    "/var/lock/digest_auth_passwd.lock",
    "/etc/group",
    "/etc/nsswitch.conf",
    "/etc/authfile.conf",
    "/etc/shadow",
    "/etc/unitinfo",
};

struct Call {
    const char *name;
    std::function<int()> call;
};

// Every public call, in an order whose result is known: init's root entry,
// alice in the WS realm and bob in the plain one.
const std::vector<Call> &calls() {
    static const std::vector<Call> all = {
        {"realm",
         [] {
             char realm[AUTHFILE_REALM_SIZE];
             int rc = digest_realm_get(realm, sizeof realm, 0);
             return rc != 0 ? rc : R == realm ? 0 : -1;
         }},
        {"init", [] { return digest_user_init(); }},
        {"set", [] { return digest_user_set("alice", "pw", 0); }},
        {"set ws", [] { return digest_user_set("alice", "pw", 1); }},
        {"set list", [] { return digest_user_set_list(sandbox::base64("bob:pw carol:pw").c_str(), 0); }},
        {"delete", [] { return digest_user_delete("alice", 0); }},
        {"delete list", [] { return digest_user_delete_list(sandbox::base64("carol").c_str(), 0); }},
    };
    return all;
}

const std::string AFTER_CALLS = plain("root", "first") + ws("alice", "pw") + plain("bob", "pw");

struct Dated {
    const char *path;
    When when;
};

void PrintTo(const Dated &d, std::ostream *os) { *os << d.path << " " << d.when.name; }

std::vector<Dated> dated_cases() {
    std::vector<Dated> cases;
    for (const char *path : FILES)
        for (const When &when : TIMES)
            cases.push_back({path, when});
    return cases;
}

class DatedFile : public ::testing::TestWithParam<Dated> {};

// The file is dated again before each call, as a call may have replaced it
// (the user file) or changed it (its directory).
TEST_P(DatedFile, EveryCallAndTheToolSucceed) {
    const char *path = GetParam().path;
    const std::int64_t when = GetParam().when.seconds;
    sandbox::Options o;
    o.user_file = plain("old", "x");
    sandbox::run(o, [&] {
        make_lock_files();
        date(path, when);
        ASSERT_EQ(modified(path), when) << "the file system keeps the date";
        for (const Call &c : calls()) {
            date(path, when);
            EXPECT_EQ(c.call(), 0) << c.name << " with " << path << " dated " << when;
        }
        EXPECT_EQ(read_file(USER_FILE), AFTER_CALLS);

        date(path, when);
        process::Result r = tool({"set", "dave"}, "pw\n");
        EXPECT_EQ(r.status, 0) << r.err;
        date(path, when);
        r = tool({"delete", "--ws", "alice"});
        EXPECT_EQ(r.status, 0) << r.err;
        date(path, when);
        r = tool({"realm"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, R + "\n");
        const std::string after_tool = plain("root", "first") + plain("bob", "pw") + plain("dave", "pw");
        EXPECT_EQ(read_file(USER_FILE), after_tool);

        for (const char *program : TOOLS) {
            for (const Reading &c : READINGS) {
                SCOPED_TRACE(std::string(program) + " " + c.name);
                date(path, when);
                r = run_tool(program, c.args, c.input);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, c.out) << r.err;
            }
        }
        EXPECT_EQ(read_file(USER_FILE), after_tool);
        EXPECT_FALSE(logged_error()) << sandbox::logs().front().text;
    });
}

std::string case_name(const ::testing::TestParamInfo<Dated> &info) {
    std::string name;
    for (const char *p = info.param.path + 1; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name + "_" + info.param.when.name;
}

INSTANTIATE_TEST_SUITE_P(Time, DatedFile, ::testing::ValuesIn(dated_cases()), case_name);

// ---- the device in 2040 ------------------------------------------------------------

void date_every_file(std::int64_t seconds) {
    make_lock_files();
    if (!sandbox::exists(USER_FILE))
        sandbox::write_file(USER_FILE, plain("old", "x"), 0640, 0, 4242);
    for (const char *path : FILES)
        date(path, seconds);
}

struct Host {
    const char *name;
    const char *program;
};

// A device program built as this build is and one built with the C
// library's own time_t and off_t: the library's interface takes neither.
const Host HOSTS[] = {{"64-bit time", TIME64_HOST}, {"default time", TIME32_HOST}};

// The host's first line: "time_t BYTES off_t BYTES clock SECONDS".
struct HostView {
    int time_bytes = 0;
    int off_bytes = 0;
    long long clock = 0;
};

HostView host_view(const std::string &out) {
    HostView v;
    std::istringstream in(out);
    std::string word;
    in >> word >> v.time_bytes >> word >> v.off_bytes >> word >> v.clock;
    return v;
}

void expect_hosts_succeed(const std::vector<std::string> &env) {
    for (const Host &h : HOSTS) {
        SCOPED_TRACE(h.name);
        sandbox::write_file(USER_FILE, plain("old", "x"), 0640, 0, 4242);
        process::Result r = process::run(command({h.program}), "", env);
        EXPECT_EQ(r.status, 0) << "call " << r.status << " failed: " << r.out << r.err;
        EXPECT_EQ(read_file(USER_FILE), AFTER_CALLS);
        EXPECT_NE(r.out.find("\n" + R + "\n"), std::string::npos) << r.out;
    }
}

// Every file dated 2040 or near 2106, as on a device whose clock got there:
// every program, built either way, changes the file.
TEST(Time, EveryFileDatedPast2038) {
    for (std::int64_t when : {Y2040, UINT32_END + 1}) {
        SCOPED_TRACE(when);
        sandbox::run([&] {
            date_every_file(when);
            expect_hosts_succeed({});
            date_every_file(when);
            process::Result r = tool({"set", "dave"}, "pw\n");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(logged_error()) << sandbox::logs().front().text;
        });
    }
}

// The process's clock in 2040 and every file dated just before: the
// library, the tool and the programs. The program built with 64-bit time
// sees the clock; one built with a 32-bit time_t cannot, and the library
// still works for it.
TEST(Time, ClockPast2038) {
    const std::vector<std::string> env = late_clock(Y2040 + 3600);
    sandbox::run([&] {
        date_every_file(Y2040);
        process::Result r = process::run(command({TIME64_HOST}), "", env);
        HostView v = host_view(r.out);
        ASSERT_EQ(v.time_bytes, 8) << r.out;
        EXPECT_GE(v.clock, Y2040 + 3600) << "the clock was moved";
        EXPECT_LT(v.clock, Y2040 + 3600 + 600);
        r = process::run(command({TIME32_HOST}), "", env);
        v = host_view(r.out);
        if (v.time_bytes == 4)
            EXPECT_EQ(v.clock, -1) << "a 32-bit time() fails past 2038";
        else
            EXPECT_GE(v.clock, Y2040 + 3600);

        date_every_file(Y2040);
        expect_hosts_succeed(env);
        const std::vector<std::vector<std::string>> commands = {
            {"set", "dave"}, {"set", "--ws", "dave"}, {"delete", "bob"}, {"init"}};
        for (const std::vector<std::string> &args : commands) {
            date_every_file(Y2040);
            r = tool(args, "pw\n", env);
            EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        }
        EXPECT_EQ(read_file(USER_FILE), plain("root", "first"));
        r = tool({"realm"}, "", env);
        EXPECT_EQ(r.out, R + "\n") << r.err;
        EXPECT_FALSE(logged_error()) << sandbox::logs().front().text;
    });
}

// The build's idea of its own types: 64-bit time and offsets everywhere,
// and the program built without them keeps the C library's default.
TEST(Time, HostsHaveTheTypesTheyWereBuiltWith) {
    sandbox::run([] {
        process::Result r = process::run(command({TIME64_HOST}));
        HostView v = host_view(r.out);
        EXPECT_EQ(v.time_bytes, 8) << r.out;
        EXPECT_EQ(v.off_bytes, 8) << r.out;
        r = process::run(command({TIME32_HOST}));
        v = host_view(r.out);
        EXPECT_EQ(v.time_bytes, static_cast<int>(sizeof(long))) << r.out;
        EXPECT_EQ(v.off_bytes, static_cast<int>(sizeof(long))) << r.out;
    });
}

}  // namespace
