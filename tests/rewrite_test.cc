// SPDX-License-Identifier: Apache-2.0
// The rewrite's own steps around the content: the temporary file, which an
// update that died left behind, and the group the new file is given, as
// the files that name it change between updates.
#include "coarse_fs.h"
#include "internal.h"
#include "process.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sandbox::LogLine;

const std::string A_FILE = "a:" + std::string(sandbox::PLAIN_REALM) + ":1\n";

std::string read_all(const char *path) { return sandbox::read_file(path).value_or(""); }

// /etc/group with the group shadow's id replaced by gid, in place: the same
// file and, for ids of as many digits, the same size.
void set_shadow_gid_in_place(gid_t gid) {
    std::istringstream in(read_all("/etc/group"));
    std::string line, out;
    while (std::getline(in, line))
        out += (line.rfind("shadow:", 0) == 0 ? "shadow:x:" + std::to_string(gid) + ":" : line) + "\n";
    std::ofstream("/etc/group", std::ios::in | std::ios::out) << out;
}

// The same, as the account tools do it: a new file renamed over the old.
void set_shadow_gid_by_rename(gid_t gid) {
    std::string old_content = read_all("/etc/group");
    set_shadow_gid_in_place(gid);
    std::string content = read_all("/etc/group");
    sandbox::write_file("/etc/group", old_content);
    sandbox::write_file("/etc/group+", content);
    ASSERT_EQ(rename("/etc/group+", "/etc/group"), 0);
}

int locked_update(update_mode mode, const char *user, const char *password) {
    if (digest_lock_acquire() != APR_SUCCESS)
        return -1;
    int rc = digest_file_update(mode, user, password, 0);
    digest_lock_release();
    return rc;
}

// ---- the temporary file ---------------------------------------------------------

// A stray is looked for only when the new file cannot be created because
// one is there; every mode still clears it, whatever it is, and goes on.
TEST(Rewrite, EveryModeClearsAStrayTemporaryFile) {
    const struct {
        const char *name;
        std::function<void()> leave;
    } strays[] = {
        {"half written", [] { sandbox::write_file(sandbox::TMP_FILE, "bob:half", 0600); }},
        {"read-only, another owner", [] { sandbox::write_file(sandbox::TMP_FILE, "x", 0400, 1000, 1000); }},
        {"a dangling symbolic link", [] { ASSERT_EQ(symlink("/nowhere", sandbox::TMP_FILE), 0); }},
        {"a link to the user file", [] { ASSERT_EQ(symlink(sandbox::USER_FILE, sandbox::TMP_FILE), 0); }},
    };
    for (const auto &stray : strays) {
        for (update_mode mode : {UPDATE_INIT, UPDATE_SET, UPDATE_DELETE}) {
            SCOPED_TRACE(std::string(stray.name) + ", mode " + std::to_string(mode));
            sandbox::Options o;
            o.user_file = A_FILE;
            sandbox::run(o, [&] {
                stray.leave();
                ASSERT_EQ(locked_update(mode, "a", "pw"), 0);
                EXPECT_EQ(sandbox::logs(),
                          (std::vector<LogLine>{{LOG_WARNING, "Deleted stray temporary file"}}));
                EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
                struct stat st;
                EXPECT_EQ(lstat(sandbox::TMP_FILE, &st), -1);
                const std::string entry = sandbox::entry_line("a", "a", sandbox::PLAIN_REALM, "pw");
                EXPECT_EQ(read_all(sandbox::USER_FILE), mode == UPDATE_DELETE ? "" : entry);
                // The next update finds none and says nothing.
                sandbox::take_logs();
                ASSERT_EQ(locked_update(UPDATE_SET, "a", "pw"), 0);
                EXPECT_EQ(sandbox::logs(), std::vector<LogLine>{});
            });
        }
    }
}

// ---- the group --------------------------------------------------------------------

// Sets a user and gives the group of the file it leaves, or nullopt when
// the set failed.
std::optional<gid_t> group_after_set() {
    if (digest_user_set("bob", "pw", 0) != 0)
        return std::nullopt;
    auto st = sandbox::user_file_state();
    return st ? std::optional<gid_t>(st->gid) : std::nullopt;
}

// Longer than the time an unchanged file must have stood before its group
// is kept (file times are a clock tick, or a second, coarse).
void let_files_settle() { sleep(2); }

struct Change {
    const char *name;
    std::function<void()> change;
    std::optional<gid_t> group;  // nullopt: the set fails
};

void PrintTo(const Change &c, std::ostream *os) { *os << c.name; }

const Change CHANGES[] = {
    {"the id changed in place", [] { set_shadow_gid_in_place(4343); }, 4343},
    {"/etc/group replaced", [] { set_shadow_gid_by_rename(4444); }, 4444},
    {"the group removed",
     [] {
         std::istringstream in(read_all("/etc/group"));
         std::string line, out;
         while (std::getline(in, line))
             if (line.rfind("shadow:", 0) != 0)
                 out += line + "\n";
         sandbox::write_file("/etc/group", out);
     },
     std::nullopt},
    // Groups looked up in a source that has none: the files alone say nothing.
    {"nsswitch.conf changed",
     [] { sandbox::write_file("/etc/nsswitch.conf", "passwd: files\ngroup: dns\nshadow: files\n"); },
     std::nullopt},
    {"nsswitch.conf removed, then the id changed",
     [] {
         ASSERT_EQ(unlink("/etc/nsswitch.conf"), 0);
         set_shadow_gid_in_place(4545);
     },
     4545},
};

// The group's id is kept between updates while /etc/group and nsswitch.conf
// stay as they are; every change to either shows at the next update, and
// a failed lookup fails it as before. One case each, since each waits for
// its files to settle.
class GroupChange : public ::testing::TestWithParam<Change> {};

TEST_P(GroupChange, ShowsAtTheNextUpdate) {
    const Change &c = GetParam();
    sandbox::Options o;
    o.user_file = A_FILE;
    sandbox::run(o, [&] {
        let_files_settle();
        ASSERT_EQ(group_after_set(), std::optional<gid_t>(o.shadow_gid));
        ASSERT_EQ(group_after_set(), std::optional<gid_t>(o.shadow_gid));
        sandbox::take_logs();
        c.change();
        const std::string before = read_all(sandbox::USER_FILE);
        EXPECT_EQ(group_after_set(), c.group);
        if (!c.group) {
            EXPECT_EQ(sandbox::logs(), (std::vector<LogLine>{{LOG_ERR, "Unable set rights to file"}}));
            EXPECT_EQ(read_all(sandbox::USER_FILE), before);
            EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Rewrite, GroupChange, ::testing::ValuesIn(CHANGES),
                         [](const ::testing::TestParamInfo<Change> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

// A file changed in place twice within one tick of the file system's clock
// keeps its size and times: the id must not be kept from the first change.
// (Kernels since 6.13 give a file that was looked at since its last change
// finer times at the next, so there only a file system of second
// timestamps shows the difference.)
TEST(Rewrite, AGroupChangeRightAfterAnotherIsSeen) {
    sandbox::Options o;
    o.user_file = A_FILE;
    sandbox::run(o, [] {
        for (gid_t gid : {4343u, 4444u, 4545u, 4242u}) {
            set_shadow_gid_in_place(gid);
            EXPECT_EQ(group_after_set(), std::optional<gid_t>(gid));
        }
    });
}

// ---- another writer -----------------------------------------------------------------

// htdigest rewrites the file in place: it truncates it, copies its new
// content in, then closes it. One that pauses half way, for longer than the
// whole call, leaves a file that looks whole but has lost its second half:
// while another program has the file open for writing, a call publishes
// nothing, and fails once it has read it four times; after the writer is
// done, the call goes through with all of it.
TEST(Rewrite, AWriterThatPausesInItsCopyIsWaitedFor) {
    std::string full;
    for (int i = 0; i < 400; ++i)
        full += "user" + std::to_string(i) + ":" + sandbox::PLAIN_REALM + ":0123456789abcdef0123456789abcdef\n";
    const std::string half = full.substr(0, full.size() / 2);
    sandbox::Options o;
    o.user_file = full;
    sandbox::run(o, [&] {
        int writer = open(sandbox::USER_FILE, O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        for (update_mode mode : {UPDATE_SET, UPDATE_DELETE}) {
            SCOPED_TRACE(mode);
            sandbox::take_logs();
            EXPECT_EQ(locked_update(mode, "bob", "pw"), 1);
            EXPECT_EQ(read_all(sandbox::USER_FILE), half);
            EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
            const LogLine again{LOG_WARNING, "Digest user file changed, or is open for writing, in "
                                             "another program: reading it again"};
            EXPECT_EQ(sandbox::logs(), (std::vector<LogLine>{again, again, again,
                                                             {LOG_ERR, "Digest user file kept changing while it was read"}}));
        }
        const std::string rest = full.substr(half.size());
        ASSERT_EQ(write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        ASSERT_EQ(close(writer), 0);
        sandbox::take_logs();
        EXPECT_EQ(locked_update(UPDATE_SET, "bob", "pw"), 0);
        EXPECT_EQ(read_all(sandbox::USER_FILE),
                  full + sandbox::entry_line("bob", "bob", sandbox::PLAIN_REALM, "pw"));
        EXPECT_EQ(sandbox::logs(), std::vector<LogLine>{});
    });
}

// A group /etc/group does not name comes from the next source nsswitch.conf
// gives (here libnss-extrausers' /var/lib/extrausers/group, as sss or ldap
// would answer), whose answer changes while both files stay as they are:
// its id is looked up anew for every update.
TEST(Rewrite, AGroupFromTheNextSourceIsLookedUpEveryTime) {
    if (dlopen("libnss_extrausers.so.2", RTLD_NOW) == nullptr)
        GTEST_SKIP() << "no libnss-extrausers for this architecture";
    sandbox::Options o;
    o.user_file = A_FILE;
    o.shadow_group = false;
    sandbox::run(o, [] {
        ASSERT_EQ(mount("tmpfs", "/var/lib/extrausers", "tmpfs", 0, "mode=0755,size=64k"), 0);
        sandbox::write_file("/var/lib/extrausers/group", "shadow:x:4343:\n");
        sandbox::write_file("/etc/nsswitch.conf",
                            "passwd: files\ngroup: files extrausers\nshadow: files\n");
        let_files_settle();
        for (gid_t gid : {4343u, 4444u, 4545u}) {
            sandbox::write_file("/var/lib/extrausers/group",
                                "shadow:x:" + std::to_string(gid) + ":\n");
            EXPECT_EQ(group_after_set(), std::optional<gid_t>(gid));
        }
    });
}

// A file system of one-second timestamps (ext4 with 128-byte inodes, on a
// loop device) holding /etc/group and nsswitch.conf, bound in place.
void group_files_on_coarse_timestamps() {
    const std::string top = "/tmp/coarse";
    coarse_fs::mount_at("/tmp/coarse.img", top);
    for (const char *name : {"group", "nsswitch.conf"}) {
        const std::string etc = std::string("/etc/") + name, copy = top + "/" + name;
        sandbox::write_file(copy, read_all(etc.c_str()));
        ASSERT_EQ(mount(copy.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    struct stat st;
    ASSERT_EQ(stat("/etc/group", &st), 0);
    ASSERT_EQ(st.st_mtim.tv_nsec, 0) << "not one-second timestamps";
}

// On one-second timestamps a file changed in place twice within a second
// keeps its size and times: the id the first change gave must not be kept.
TEST(Rewrite, AGroupChangedTwiceInOneSecondOnCoarseTimestampsIsSeen) {
    sandbox::Options o;
    o.user_file = A_FILE;
    sandbox::run(o, [] {
        group_files_on_coarse_timestamps();
        // Both changes and both updates within one second, tried again
        // when the second ran out meanwhile.
        for (int attempt = 0; attempt < 5; ++attempt) {
            coarse_fs::wait_for_a_second_start();
            const long start = coarse_fs::second_now();
            set_shadow_gid_in_place(4343);
            std::optional<gid_t> first = group_after_set();
            set_shadow_gid_in_place(4444);
            std::optional<gid_t> second = group_after_set();
            if (coarse_fs::second_now() != start)
                continue;
            EXPECT_EQ(first, std::optional<gid_t>(4343));
            EXPECT_EQ(second, std::optional<gid_t>(4444));
            return;
        }
        ADD_FAILURE() << "no two updates within one second";
    });
}

}  // namespace
