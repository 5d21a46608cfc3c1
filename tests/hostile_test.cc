// SPDX-License-Identifier: Apache-2.0
// Hostile caller input and a hostile file system, each with its one clear
// result: names that would break the line format, megabytes where a few
// bytes belong, text that is not base64, lists of a hundred thousand items,
// and a lock file or a user file that is not a regular file. Refused input
// leaves the user file byte for byte as it was; nothing outside
// /etc/apache2 and the lock file changes; no call hangs.
#include "internal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace {

const std::string R = sandbox::PLAIN_REALM;
constexpr gid_t SHADOW_GID = 4242;
const std::string BEFORE = "# users\nalice:" + R + ":0123456789abcdef0123456789abcdef\n";
const std::string MEGABYTE(1 << 20, 'x');
const std::string OUTSIDE = "/etc/outside-target";

std::string b64(const std::string &s) { return sandbox::base64(s); }

std::string items(int n, const char *suffix) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "u" + std::to_string(i) + suffix + " ";
    return text;
}

// Everything that a call could touch outside /etc/apache2 and the lock
// file: type, rights, size, times and inode of every entry.
using Snapshot = std::map<std::string, std::tuple<mode_t, uid_t, gid_t, off_t, long, long, ino_t>>;
Snapshot *g_snapshot = nullptr;

int record(const char *path, const struct stat *st, int, struct FTW *) {
    std::string p = path;
    // The sandbox's own log capture stands for /dev/log.
    if (p.rfind("/etc/apache2", 0) == 0 || p == sandbox::LOCK_FILE ||
        p == "/run/lock/digest_auth_passwd.lock" || p.rfind("/tmp/.sandbox-syslog", 0) == 0)
        return 0;
    // Creating the lock file changes its directory's size and times.
    if (p == "/run/lock" || p == "/var/lock") {
        (*g_snapshot)[p] = {st->st_mode, st->st_uid, st->st_gid, 0, 0, 0, st->st_ino};
        return 0;
    }
    (*g_snapshot)[p] = {st->st_mode, st->st_uid, st->st_gid, st->st_size, st->st_mtim.tv_nsec,
                        st->st_ctim.tv_nsec, st->st_ino};
    return 0;
}

Snapshot snapshot() {
    Snapshot s;
    g_snapshot = &s;
    for (const char *root : {"/etc", "/run/lock", "/var/lock", "/tmp", "/dev"})
        nftw(root, record, 64, FTW_PHYS | FTW_MOUNT);
    g_snapshot = nullptr;
    return s;
}

// The paths whose entry appeared, vanished or changed between a and b.
std::string changed(const Snapshot &a, const Snapshot &b) {
    std::string out;
    for (const auto &[path, st] : a) {
        auto it = b.find(path);
        if (it == b.end() || it->second != st)
            out += " " + path;
    }
    for (const auto &[path, st] : b)
        if (a.count(path) == 0)
            out += " +" + path;
    return out;
}

struct Case {
    const char *name;
    std::function<void()> plant;  // prepares the file system; may be empty
    std::function<int()> call;
    int result;
    const char *error;  // the LOG_ERR message, or nullptr for none
    // The user file afterwards, from what it was; empty: untouched.
    std::function<std::string(const std::string &)> after;
};

void lock_file_is(mode_t type) {
    if (type == S_IFLNK) {
        ASSERT_EQ(symlink(OUTSIDE.c_str(), sandbox::LOCK_FILE), 0);
    } else {
        ASSERT_EQ(mkfifo(sandbox::LOCK_FILE, 0600), 0);
    }
}

void user_file_is_a_fifo() {
    ASSERT_EQ(unlink(sandbox::USER_FILE), 0);
    ASSERT_EQ(mkfifo(sandbox::USER_FILE, 0640), 0);
}

// A FIFO in place of a file the lock holder reads: opened blocking, it
// would hold every change off until someone writes to it.
void fifo_at(const char *path) {
    ASSERT_EQ(unlink(path) == 0 || errno == ENOENT, true);
    ASSERT_EQ(mkfifo(path, 0600), 0);
}

// A link to the real file elsewhere (on a persistent partition, say): the
// rename would replace the link, and the target would silently stop
// receiving changes, so it is refused like any other non-regular file.
const std::string LINK_TARGET = "/etc/persistent-digest_auth_passwd";

void user_file_links_to_a_file() {
    sandbox::write_file(LINK_TARGET, BEFORE, 0640, 0, SHADOW_GID);
    ASSERT_EQ(unlink(sandbox::USER_FILE), 0);
    ASSERT_EQ(symlink(LINK_TARGET.c_str(), sandbox::USER_FILE), 0);
}

// Copied, /dev/zero would fill the file system.
void user_file_links_to_a_device() {
    ASSERT_EQ(unlink(sandbox::USER_FILE), 0);
    ASSERT_EQ(symlink("/dev/zero", sandbox::USER_FILE), 0);
}

void user_file_is_a_directory() {
    ASSERT_EQ(unlink(sandbox::USER_FILE), 0);
    ASSERT_EQ(mkdir(sandbox::USER_FILE, 0750), 0);
    sandbox::write_file(std::string(sandbox::USER_FILE) + "/inside", "kept\n");
}

// Four million lines of a lone "\\": one line to the web server, bob's
// entry once joined with the line after them. Read in blocks, they cost a
// read per block; the copy that moved its block once per line took hours.
const std::string &joined_lines() {
    static const std::string lines = [] {
        std::string s;
        s.reserve(8u << 20);
        for (int i = 0; i < 4 << 20; ++i)
            s += "\\\n";
        return s;
    }();
    return lines;
}

const std::string OLD_BOB = "bob:" + R + ":0123456789abcdef0123456789abcdef\n";

void plant_joined_lines() { sandbox::write_file(sandbox::USER_FILE, BEFORE + joined_lines() + OLD_BOB, 0640, 0, SHADOW_GID); }

const Case CASES[] = {
    // Names that would break the line format of the plain realm.
    {"newline in a name", {}, [] { return digest_user_set("eve\nmallory:x:y", "pw", 0); }, 1,
     "Invalid user name", {}},
    {"carriage return in a name", {}, [] { return digest_user_set("eve\r", "pw", 0); }, 1,
     "Invalid user name", {}},
    {"colon in a plain name", {}, [] { return digest_user_set("al:ice", "pw", 0); }, 1,
     "Invalid user name", {}},
    {"colon in a plain name to delete", {}, [] { return digest_user_delete("alice:Acme_0042", 0); }, 1,
     "Invalid user name", {}},
    {"newline in a listed name", {}, [] { return digest_user_set_list(b64("eve\nx:pw").c_str(), 0); },
     1, "Invalid user name", {}},
    {"megabyte name", {}, [] { return digest_user_set(MEGABYTE.c_str(), "pw", 0); }, 1,
     "Invalid user name", {}},
    {"megabyte name in the WS realm", {}, [] { return digest_user_set(MEGABYTE.c_str(), "pw", 1); },
     1, "Invalid user name", {}},
    {"megabyte name to delete", {}, [] { return digest_user_delete(MEGABYTE.c_str(), 0); }, 1,
     "Invalid user name", {}},
    // A long password is hashed like any other: one line of normal length.
    {"megabyte password", {}, [] { return digest_user_set("bob", MEGABYTE.c_str(), 0); }, 0,
     nullptr, [](const std::string &b) { return b + sandbox::entry_line("bob", "bob", R, MEGABYTE); }},
    {"null user", {}, [] { return digest_user_set(nullptr, "pw", 0); }, 1, "User is null", {}},
    {"null password", {}, [] { return digest_user_set("bob", nullptr, 0); }, 1,
     "For this action you must supply a password", {}},
    {"set list item of colons alone", {}, [] { return digest_user_set_list(b64("::").c_str(), 0); },
     1, nullptr, {}},
    {"null list", {}, [] { return digest_user_delete_list(nullptr, 0); }, 1, nullptr, {}},
    // List text that is not base64, whole or in part, is refused as a whole:
    // decoding only up to the first stray character would apply a prefix.
    {"no base64 at all", {}, [] { return digest_user_set_list("!!!!", 0); }, 1,
     "Invalid list encoding", {}},
    {"base64 with trailing garbage", {},
     [] { return digest_user_set_list((b64("bob:pw") + "*&^").c_str(), 0); }, 1,
     "Invalid list encoding", {}},
    {"base64 broken by a line break", {},
     [] {
         std::string p = b64("bob:pw carol:pw dave:pw");
         return digest_user_set_list((p.substr(0, 8) + "\n" + p.substr(8)).c_str(), 0);
     },
     1, "Invalid list encoding", {}},
    {"padding in the middle", {}, [] { return digest_user_delete_list("YWxp=Y2U=", 0); }, 1,
     "Invalid list encoding", {}},
    // A list is one rewrite, but its memory grows with its items.
    {"set list of 100000 items", {}, [] { return digest_user_set_list(b64(items(100000, ":pw")).c_str(), 0); },
     1, "Too many items in list", {}},
    {"delete list of 100000 items", {}, [] { return digest_user_delete_list(b64(items(100000, "")).c_str(), 0); },
     1, "Too many items in list", {}},
    {"delete list of 10000 items, the most there may be", {},
     [] { return digest_user_delete_list(b64(items(10000, "")).c_str(), 0); }, 0, nullptr,
     [](const std::string &b) { return b; }},
    {"set list of 10001 items", {},
     [] { return digest_user_set_list(b64(items(10001, ":pw")).c_str(), 0); }, 1,
     "Too many items in list", {}},
    // Ten users named a thousand times each: the last password counts.
    {"set list of 10000 items, the most there may be", {},
     [] {
         std::string text;
         for (int i = 0; i < 10000; ++i)
             text += "u" + std::to_string(i % 10) + ":pw" + std::to_string(i / 10) + " ";
         return digest_user_set_list(b64(text).c_str(), 0);
     },
     0, nullptr,
     [](const std::string &b) {
         std::string after = b;
         for (int i = 0; i < 10; ++i)
             after += sandbox::entry_line("u" + std::to_string(i), "u" + std::to_string(i), R, "pw999");
         return after;
     }},
    {"millions of joined lines, the entry after them deleted", plant_joined_lines,
     [] { return digest_user_delete("bob", 0); }, 0, nullptr, [](const std::string &b) { return b; }},
    {"millions of joined lines kept", plant_joined_lines,
     [] { return digest_user_set("carol", "pw", 0); }, 0, nullptr,
     [](const std::string &b) {
         return b + joined_lines() + OLD_BOB + sandbox::entry_line("carol", "carol", R, "pw");
     }},
    // Far past any list of allowed length; APR sizes the decoding in an int.
    {"list text past 64 MiB", {},
     [] { return digest_user_set_list(std::string((64u << 20) + 4, 'Q').c_str(), 0); }, 1,
     "Invalid list encoding", {}},
    // Decoded, the text would end early at the NUL.
    {"NUL inside a decoded list", {},
     [] { return digest_user_set_list(b64(std::string("bob:pw\0carol:pw", 15)).c_str(), 0); }, 1,
     "Invalid list encoding", {}},
    {"set list with a megabyte password", {},
     [] { return digest_user_set_list(b64("bob:" + MEGABYTE).c_str(), 0); }, 0, nullptr,
     [](const std::string &b) { return b + sandbox::entry_line("bob", "bob", R, MEGABYTE); }},
    // The lock file is in a directory anyone may write to: root replaces
    // what another user left there (the directory case is in the context
    // tests, as it is moved aside) and never follows a link.
    {"lock file a symbolic link", [] { lock_file_is(S_IFLNK); },
     [] { return digest_user_set("bob", "pw", 0); }, 0, nullptr,
     [](const std::string &b) { return b + sandbox::entry_line("bob", "bob", R, "pw"); }},
    {"lock file a FIFO", [] { lock_file_is(S_IFIFO); }, [] { return digest_user_set("bob", "pw", 0); },
     0, nullptr, [](const std::string &b) { return b + sandbox::entry_line("bob", "bob", R, "pw"); }},
    {"lock file owned by another user",
     [] { sandbox::write_file(sandbox::LOCK_FILE, "", 0600, 1000, 1000); },
     [] { return digest_user_set("bob", "pw", 0); }, 0, nullptr,
     [](const std::string &b) { return b + sandbox::entry_line("bob", "bob", R, "pw"); }},
    // Files read under the lock that are not files: refused, never waited on.
    {"configuration a FIFO", [] { fifo_at("/etc/authfile.conf"); },
     [] { return digest_user_init(); }, 1,
     "Unsafe /etc/authfile.conf: not a regular file; make it a file owned by root, mode 0600", {}},
    {"nsswitch.conf a FIFO", [] { fifo_at("/etc/nsswitch.conf"); },
     [] { return digest_user_set("bob", "pw", 0); }, 1, "Unable set rights to file", {}},
    {"group file a FIFO", [] { fifo_at("/etc/group"); },
     [] { return digest_user_set("bob", "pw", 0); }, 1, "Unable set rights to file", {}},
    // A user file that is not a file.
    // Only a regular file is old content: anything else fails at once,
    // without blocking, and nothing is written.
    {"set on a directory", user_file_is_a_directory, [] { return digest_user_set("bob", "pw", 0); },
     EISDIR, "Failed to open digest user file 21", {}},
    {"delete on a directory", user_file_is_a_directory, [] { return digest_user_delete("alice", 0); },
     EISDIR, "Failed to open digest user file 21", {}},
    {"set on a FIFO", user_file_is_a_fifo, [] { return digest_user_set("bob", "pw", 0); }, EINVAL,
     "Failed to open digest user file 22", {}},
    {"set list on a FIFO", user_file_is_a_fifo,
     [] { return digest_user_set_list(b64("bob:pw").c_str(), 0); }, 1,
     "Failed to open digest user file 22", {}},
    {"delete on a link to a device", user_file_links_to_a_device,
     [] { return digest_user_delete("alice", 0); }, ELOOP, "Failed to open digest user file 40", {}},
    {"delete list on a link to a device", user_file_links_to_a_device,
     [] { return digest_user_delete_list(b64("alice").c_str(), 0); }, 1,
     "Failed to open digest user file 40", {}},
    // A symbolic link is never followed nor replaced, init's included.
    {"set on a link to a file", user_file_links_to_a_file,
     [] { return digest_user_set("bob", "pw", 0); }, ELOOP, "Failed to open digest user file 40", {}},
    {"delete on a link to a file", user_file_links_to_a_file,
     [] { return digest_user_delete("alice", 0); }, ELOOP, "Failed to open digest user file 40", {}},
    {"set list on a link to a file", user_file_links_to_a_file,
     [] { return digest_user_set_list(b64("bob:pw").c_str(), 0); }, 1,
     "Failed to open digest user file 40", {}},
    {"init on a link to a file", user_file_links_to_a_file, [] { return digest_user_init(); }, ELOOP,
     "Failed to open digest user file 40", {}},
    {"init on a directory", user_file_is_a_directory, [] { return digest_user_init(); }, 1,
     "Unable to copy temp file", {}},
    // A stray temporary file planted as a link is removed, never followed.
    {"stray temporary file a link outside",
     [] { ASSERT_EQ(symlink(OUTSIDE.c_str(), sandbox::TMP_FILE), 0); },
     [] { return digest_user_set("bob", "pw", 0); }, 0, nullptr,
     [](const std::string &b) { return b + sandbox::entry_line("bob", "bob", R, "pw"); }},
    {"stray temporary file a directory", [] { ASSERT_EQ(mkdir(sandbox::TMP_FILE, 0700), 0); },
     [] { return digest_user_set("bob", "pw", 0); }, EISDIR,
     "Failed to clean up old temporary digest file 21", {}},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Hostile : public ::testing::TestWithParam<Case> {};

TEST_P(Hostile, HasItsClearResultAndTouchesNothingElse) {
    const Case &c = GetParam();
    sandbox::Options o;
    o.shadow_gid = SHADOW_GID;
    o.user_file = BEFORE;
    sandbox::run(o, [&] {
        sandbox::write_file(OUTSIDE, "outside\n", 0600);
        if (c.plant)
            c.plant();
        const std::string expected = c.after ? c.after(BEFORE) : "";
        struct stat before_st;
        ASSERT_EQ(lstat(sandbox::USER_FILE, &before_st), 0);
        // Reading a FIFO or a device would block or never end.
        const std::optional<sandbox::FileState> before =
            S_ISREG(before_st.st_mode) ? sandbox::user_file_state() : std::nullopt;
        const Snapshot outside = snapshot();
        sandbox::take_logs();

        EXPECT_EQ(c.call(), c.result);
        // The lock is given back, whatever failed.
        EXPECT_EQ(g_lock_file, nullptr);
        EXPECT_EQ(g_request_pool, nullptr);
        EXPECT_EQ(apr_thread_mutex_trylock(g_pool_mutex), APR_SUCCESS);
        apr_thread_mutex_unlock(g_pool_mutex);

        if (c.error != nullptr) {
            EXPECT_TRUE(sandbox::logged(LOG_ERR, c.error)) << "expected the error " << c.error;
        } else {
            for (const sandbox::LogLine &l : sandbox::logs())
                EXPECT_NE(l.priority, LOG_ERR) << l.text;
        }
        struct stat after_st;
        ASSERT_EQ(lstat(sandbox::USER_FILE, &after_st), 0);
        if (c.after) {
            std::optional<sandbox::FileState> st = sandbox::user_file_state();
            ASSERT_TRUE(st);
            EXPECT_EQ(st->content.size(), expected.size());
            EXPECT_TRUE(st->content == expected) << "the file is not the expected one";
            EXPECT_EQ(st->mode, 0640u);
        } else if (S_ISDIR(before_st.st_mode)) {
            EXPECT_TRUE(S_ISDIR(after_st.st_mode));
            EXPECT_EQ(after_st.st_ino, before_st.st_ino);
            EXPECT_EQ(sandbox::read_file(std::string(sandbox::USER_FILE) + "/inside"), "kept\n");
        } else if (!S_ISREG(before_st.st_mode)) {
            EXPECT_EQ(after_st.st_mode, before_st.st_mode);
            EXPECT_EQ(after_st.st_ino, before_st.st_ino) << "the user file was replaced";
        } else {
            EXPECT_EQ(after_st.st_ino, before_st.st_ino) << "the user file was replaced";
            std::optional<sandbox::FileState> st = sandbox::user_file_state();
            ASSERT_TRUE(st && before);
            EXPECT_TRUE(st->content == before->content) << "the user file changed";
            EXPECT_EQ(st->mode, before->mode);
        }
        struct stat tmp;
        if (lstat(sandbox::TMP_FILE, &tmp) == 0) {
            EXPECT_TRUE(S_ISDIR(tmp.st_mode)) << "a temporary file was left behind";
        }
        EXPECT_EQ(changed(outside, snapshot()), "") << "changed outside /etc/apache2 and the lock file";
        EXPECT_EQ(sandbox::read_file(OUTSIDE), "outside\n");
    }, 60);
}

INSTANTIATE_TEST_SUITE_P(Input, Hostile, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
