// SPDX-License-Identifier: Apache-2.0
#include "internal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using sandbox::LogLine;

// Most expected files below are put together from these two realms. A_FILE is one plain-realm
// entry for the user "a" with the made-up value "1"; no helper could produce that line, so finding
// it again after a call shows that the call left the entry alone instead of rewriting it.
const std::string R = sandbox::PLAIN_REALM;
const std::string W = sandbox::WS_REALM;
const std::string A_FILE = "a:" + R + ":1\n";

// The name goes in twice because a plain entry is filed under the name itself. The result includes
// the closing newline, so entries can be joined to form a whole file.
std::string plain(const std::string &user, const std::string &password) {
    return sandbox::entry_line(user, user, R, password);
}

// Here the key written to the file is the base64 form of the name, while the plain name is still
// handed over as the second argument. One user can therefore have a plain and a ws entry side by
// side without the two being taken for duplicates.
std::string ws(const std::string &user, const std::string &password) {
    return sandbox::entry_line(sandbox::base64(user), user, W, password);
}

// nullopt means that no user file exists, which is a different start from an empty string, an
// existing file of no bytes. The other options keep their defaults, and the init tests count on
// those for a usable root password and the configured value "first".
sandbox::Options with_user_file(std::optional<std::string> content) {
    sandbox::Options o;
    o.user_file = std::move(content);
    return o;
}

// Trying the mutex returns at once where a plain lock would hang if an operation had left it held.
// The unlock then gives back what the try took, so the check itself changes nothing for the next
// call.
void expect_idle() {
    EXPECT_EQ(g_request_pool, nullptr);
    EXPECT_EQ(g_lock_file, nullptr);
    EXPECT_EQ(apr_thread_mutex_trylock(g_pool_mutex), APR_SUCCESS);
    apr_thread_mutex_unlock(g_pool_mutex);
}

// A rewrite that swaps in a new file changes the inode even when the bytes stay the same, so
// comparing this number before and after tells "not rewritten" from "rewritten identically". 0
// stands for a file that is missing.
ino_t user_file_inode() {
    struct stat st;
    return stat(sandbox::USER_FILE, &st) == 0 ? st.st_ino : 0;
}

// ---- single-user operations ---------------------------------------------------

struct Call {
    const char *name;
    // nullopt starts the case without a user file.
    std::optional<std::string> before;
    std::function<int()> call;
    int result;
    // Compared as a whole and in order, so an empty list demands that the call logs nothing.
    std::vector<LogLine> logs;
    std::optional<std::string> after;  // nullopt: unchanged
};

// In the last field "@" stands for the finished plain entry of bob with password "pw". Adding bob
// to A_FILE gives A_FILE + "@", and changing the line "bob:...:old" gives "@" alone. Refused
// arguments return 1, whereas a missing file returns the errno value itself, ENOENT, whose number
// 2 also ends the log text. Deleting a user who has no entry counts as success.
const Call CALLS[] = {
    {"set adds", A_FILE, [] { return digest_user_set("bob", "pw", 0); }, 0, {}, A_FILE + "@"},
    {"set changes", "bob:" + R + ":old\n", [] { return digest_user_set("bob", "pw", 0); }, 0, {},
     "@"},
    {"set before the file exists passes ENOENT on", std::nullopt,
     [] { return digest_user_set("bob", "pw", 0); }, ENOENT,
     {{LOG_ERR, "Failed to open digest user file 2"}}, std::nullopt},
    {"set with a null user", A_FILE, [] { return digest_user_set(nullptr, "pw", 0); }, 1,
     {{LOG_ERR, "User is null"}}, std::nullopt},
    {"set with a null password", A_FILE, [] { return digest_user_set("bob", nullptr, 0); }, 1,
     {{LOG_ERR, "For this action you must supply a password"}}, std::nullopt},
    {"set with a refused name", A_FILE, [] { return digest_user_set("b\nob", "pw", 0); }, 1,
     {{LOG_ERR, "Invalid user name"}}, std::nullopt},
    {"delete removes", A_FILE + "bob:" + R + ":1\n", [] { return digest_user_delete("bob", 0); },
     0, {}, A_FILE},
    {"delete of a user without an entry", A_FILE, [] { return digest_user_delete("bob", 0); }, 0,
     {}, A_FILE},
    {"delete with a null user", A_FILE, [] { return digest_user_delete(nullptr, 0); }, 1,
     {{LOG_ERR, "User is null"}}, std::nullopt},
    {"delete before the file exists", std::nullopt, [] { return digest_user_delete("bob", 0); },
     ENOENT, {{LOG_ERR, "Failed to open digest user file 2"}}, std::nullopt},
};

// A case that starts without a file and expects no change ends up comparing against nullopt, so it
// also proves that the failed call did not create the file.
TEST(Users, SingleOperationsResults) {
    for (const Call &c : CALLS) {
        SCOPED_TRACE(c.name);
        sandbox::run(with_user_file(c.before), [&] {
            EXPECT_EQ(c.call(), c.result);
            EXPECT_EQ(sandbox::logs(), c.logs);
            std::string entry = plain("bob", "pw");
            std::optional<std::string> expected = c.before;
            if (c.after) {
                // Drops the starting content, and makes a string to append to when there was none.
                // The pattern is then copied character by character with "@" expanded, so a case
                // cannot ask for a literal "@".
                expected.emplace();
                for (char ch : *c.after)
                    *expected += ch == '@' ? entry : std::string(1, ch);
            }
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), expected);
            // The lock was taken and given back, also for refused arguments.
            expect_idle();
            // Giving the lock back does not remove its file. That it exists shows that even a call
            // with a null user got as far as locking.
            EXPECT_TRUE(sandbox::exists(sandbox::LOCK_FILE));
        });
    }
}

// The first ws set has to append next to bob's plain entry, the second has to replace the ws entry
// it finds, and the delete has to take away that one alone. A mix-up of realm or key would touch
// the plain line or leave two ws lines.
TEST(Users, WsOperationsUseTheirOwnRealmAndKeys) {
    sandbox::run(with_user_file(plain("bob", "plain")), [] {
        ASSERT_EQ(digest_user_set("bob", "one", 1), 0);
        ASSERT_EQ(digest_user_set("bob", "two", 1), 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), plain("bob", "plain") + ws("bob", "two"));
        ASSERT_EQ(digest_user_delete("bob", 1), 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), plain("bob", "plain"));
    });
}

// ---- init ---------------------------------------------------------------------------

struct InitCase {
    const char *name;
    std::string root_password;  // root's shadow field
    // nullopt leaves the configuration file out altogether, which init treats like a file without
    // the key.
    std::optional<std::string> conf;
    // Runs inside the sandbox after its files are in place and before init, so it can change the
    // owner, mode or size of the configuration.
    std::function<void()> arrange;
    int result;
    std::vector<LogLine> logs;
    // Holds the password in clear; the test turns it into root's entry, which must then be the
    // whole file.
    std::optional<std::string> root_entry_password;  // nullopt: file unchanged
};

// A plain entry, a comment and a ws entry: a successful reset must drop all three kinds of line,
// and a refused one must keep them byte for byte.
const std::string OLD_FILE = A_FILE + "# comment\nb:" + W + ":2\n";
// Counts as a usable password when it is the whole shadow field. The same text behind a "!" means
// a locked root.
const std::string HASH = "$6$saltsalt$hash";

void chown_conf(uid_t uid) { ASSERT_EQ(chown("/etc/authfile.conf", uid, 0), 0); }
void chmod_conf(mode_t mode) { ASSERT_EQ(chmod("/etc/authfile.conf", mode), 0); }
// The mode is passed as text because the message shows it as four octal digits with the leading
// zero, such as "0640". The advice at the end stays 0600 whatever the mode was.
std::string unsafe_mode(const std::string &mode) {
    return "Unsafe mode " + mode +
           " of /etc/authfile.conf: only root may have access (chmod 0600 /etc/authfile.conf)";
}

// There are three outcomes. A usable or empty shadow field resets the file to root; a field of "*"
// or starting with "!" returns 0 and changes nothing, even without a configuration; a bad
// configuration returns 1 and changes nothing. The value runs from the first "=" to the end of the
// line, so " two words =x" keeps its leading space and its second "=". The size limit is
// inclusive: 65536 bytes pass and 65537 do not. The first line is 28 bytes long, which is what
// 2^32 + 28 leaves in 32 bits.
const InitCase INIT_CASES[] = {
    {"usable root password", HASH, "initial_root_password=first\n", [] {}, 0, {}, "first"},
    {"empty shadow field", "", "initial_root_password=first\n", [] {}, 0, {}, "first"},
    {"locked root", "!" + HASH, "initial_root_password=first\n", [] {}, 0, {}, std::nullopt},
    {"no password for root", "*", "initial_root_password=first\n", [] {}, 0, {}, std::nullopt},
    {"locked root needs no configuration", "!", std::nullopt, [] {}, 0, {}, std::nullopt},
    {"value taken as it stands", HASH,
     "# initial_root_password=commented\n\nother=1\ninitial_root_password= two words =x\n", [] {},
     0, {}, " two words =x"},
    {"last line without newline", HASH, "initial_root_password=last", [] {}, 0, {}, "last"},
    {"first setting wins", HASH, "initial_root_password=one\ninitial_root_password=two\n", [] {},
     0, {}, "one"},
    {"no configuration file", HASH, std::nullopt, [] {}, 1,
     {{LOG_ERR, "No initial root password configured"}}, std::nullopt},
    {"no key", HASH, "other=first\n#initial_root_password=x\n", [] {}, 1,
     {{LOG_ERR, "No initial root password configured"}}, std::nullopt},
    {"empty value", HASH, "initial_root_password=\n", [] {}, 1,
     {{LOG_ERR, "No initial root password configured"}}, std::nullopt},
    // Used only as ssh uses a private key: root's alone, with a message that
    // says what to change.
    {"configuration owned by another user", HASH, "initial_root_password=first\n",
     [] { chown_conf(1000); }, 1,
     {{LOG_ERR, "Unsafe owner of /etc/authfile.conf: it must belong to root "
                "(chown root /etc/authfile.conf)"}},
     std::nullopt},
    {"configuration readable by its group", HASH, "initial_root_password=first\n",
     [] { chmod_conf(0640); }, 1, {{LOG_ERR, unsafe_mode("0640")}}, std::nullopt},
    {"configuration readable by everyone", HASH, "initial_root_password=first\n",
     [] { chmod_conf(0644); }, 1, {{LOG_ERR, unsafe_mode("0644")}}, std::nullopt},
    {"configuration writable by its group", HASH, "initial_root_password=first\n",
     [] { chmod_conf(0620); }, 1, {{LOG_ERR, unsafe_mode("0620")}}, std::nullopt},
    {"configuration executable by everyone", HASH, "initial_root_password=first\n",
     [] { chmod_conf(0601); }, 1, {{LOG_ERR, unsafe_mode("0601")}}, std::nullopt},
    {"configuration that is a directory", HASH, std::nullopt,
     [] { ASSERT_EQ(mkdir("/etc/authfile.conf", 0700), 0); }, 1,
     {{LOG_ERR, "Unsafe /etc/authfile.conf: not a regular file; make it a file owned by root, "
                "mode 0600"}},
     std::nullopt},
    {"configuration readable by root only", HASH, "initial_root_password=first\n",
     [] { chmod_conf(0400); }, 0, {}, "first"},
    // Refused whatever it holds. Cut to the 32 bits of a size_t on the
    // device, this size would be that of the first line alone.
    {"configuration just past 4 GiB", HASH, "initial_root_password=first\n",
     [] { ASSERT_EQ(truncate("/etc/authfile.conf", (off_t{1} << 32) + 28), 0); }, 1,
     {{LOG_ERR, "No initial root password configured"}}, std::nullopt},
    {"configuration past 64 KiB", HASH, "initial_root_password=first\n",
     [] { ASSERT_EQ(truncate("/etc/authfile.conf", 64 * 1024 + 1), 0); }, 1,
     {{LOG_ERR, "No initial root password configured"}}, std::nullopt},
    {"configuration of 64 KiB", HASH, "initial_root_password=first\n",
     [] { ASSERT_EQ(truncate("/etc/authfile.conf", 64 * 1024), 0); }, 0, {}, "first"},
};

TEST(Users, InitResetsTheFileToRoot) {
    for (const InitCase &c : INIT_CASES) {
        SCOPED_TRACE(c.name);
        sandbox::Options o = with_user_file(OLD_FILE);
        o.root_password = c.root_password;
        o.conf = c.conf;
        sandbox::run(o, [&] {
            // Has to come before init, since it prepares the state that init judges.
            c.arrange();
            EXPECT_EQ(digest_user_init(), c.result);
            EXPECT_EQ(sandbox::logs(), c.logs);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                      c.root_entry_password ? plain("root", *c.root_entry_password) : OLD_FILE);
            expect_idle();
        });
    }
}

// A locked root is a success with nothing to do, decided before any lock is taken. This differs
// from the single-user calls, which leave a lock file behind even when they refuse their
// arguments.
TEST(Users, InitOnALockedRootLeavesAMissingFileMissing) {
    sandbox::Options o = with_user_file(std::nullopt);
    o.root_password = "!";
    sandbox::run(o, [] {
        EXPECT_EQ(digest_user_init(), 0);
        EXPECT_FALSE(sandbox::exists(sandbox::USER_FILE));
        EXPECT_FALSE(sandbox::exists(sandbox::LOCK_FILE)) << "no lock is taken";
    });
}

// A missing user file is no error for init, whereas digest_user_set passes ENOENT on in the same
// situation.
TEST(Users, InitCreatesTheFile) {
    sandbox::run(with_user_file(std::nullopt), [] {
        EXPECT_EQ(digest_user_init(), 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), plain("root", "first"));
    });
}

TEST(Users, InitWithoutAccessToTheShadowDatabase) {
    sandbox::run(with_user_file(OLD_FILE), [] {
        // Root rights cannot be regained once given up, so a child process drops them and the test
        // process keeps its own for the sandbox.
        int status = sandbox::in_child([] {
            // The group goes first, because after setuid the process may no longer change it. Exit
            // code 10 keeps a failed set-up apart from the 1 expected of init.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 10;
            return digest_user_init();
        });
        // The exit status has a meaning only if the child ended normally, so that is settled
        // first.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(sandbox::logs(),
                  (std::vector<LogLine>{{LOG_ERR, "Unable to init user root: Permission denied"}}));
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), OLD_FILE);
    });
}

TEST(Users, InitNeverLogsThePassword) {
    sandbox::Options o = with_user_file(OLD_FILE);
    o.conf = "initial_root_password=s3cr3t-value\n";
    o.shadow_group = false;  // make the update fail after the password was read
    sandbox::run(o, [] {
        EXPECT_EQ(digest_user_init(), 1);
        std::vector<LogLine> logs = sandbox::logs();
        // Without at least one message the loop below would have nothing to look at and would pass
        // without proving anything. The search is for part of the password, so a shortened copy in
        // a message is caught too.
        EXPECT_FALSE(logs.empty());
        for (const LogLine &l : logs)
            EXPECT_EQ(l.text.find("s3cr3t"), std::string::npos) << l.text;
    });
}

// ---- lists ------------------------------------------------------------------------

struct ListCase {
    const char *name;
    std::function<int()> call;
    int result;
    // The complete content expected afterwards, also for refused lists. Log messages are not
    // compared in these cases.
    std::string after;
};

std::string b64(const std::string &s) { return sandbox::base64(s); }

// The list functions take base64 text, so the cases can be written in clear. The encoded temporary
// lives until the call has returned, which keeps its c_str() valid. Cases about null, empty or
// badly encoded input bypass this helper.
int set_list(const std::string &text, int ws_flag = 0) {
    return digest_user_set_list(b64(text).c_str(), ws_flag);
}
int delete_list(const std::string &text, int ws_flag = 0) {
    return digest_user_delete_list(b64(text).c_str(), ws_flag);
}

// Spaces separate items and colons separate fields, and runs of either count as one: "::bob::pw"
// is bob with password "pw". The first bad item ends the list with 1, but the items before it stay
// applied, so "bob:1 carol dave:3" adds bob and never reaches dave. Delete items are whole names,
// which makes "a:x" a refused name and not the user a.
const ListCase LIST_CASES[] = {
    {"set list", [] { return set_list("bob:1 carol:2"); }, 0, A_FILE + plain("bob", "1") + plain("carol", "2")},
    {"runs of spaces, leading and trailing", [] { return set_list("  bob:1    carol:2  "); }, 0,
     A_FILE + plain("bob", "1") + plain("carol", "2")},
    {"a malformed second item stops after the first", [] { return set_list("bob:1 carol dave:3"); },
     1, A_FILE + plain("bob", "1")},
    {"the same user twice: the second password wins", [] { return set_list("bob:1 bob:2"); }, 0,
     A_FILE + plain("bob", "2")},
    {"a third field is ignored", [] { return set_list("bob:pw:extra"); }, 0, A_FILE + plain("bob", "pw")},
    {"colons before the name are skipped", [] { return set_list("::bob::pw"); }, 0,
     A_FILE + plain("bob", "pw")},
    {"colons after the password are ignored", [] { return set_list("bob:pw: carol:2::"); }, 0,
     A_FILE + plain("bob", "pw") + plain("carol", "2")},
    {"an item without a password stops the list", [] { return set_list("bob:1 carol:: dave:3"); },
     1, A_FILE + plain("bob", "1")},
    {"an item of colons alone stops the list", [] { return set_list("bob:1 ::: dave:3"); }, 1,
     A_FILE + plain("bob", "1")},
    {"a delete item is not split at colons", [] { return delete_list("a:x a"); }, 1, A_FILE},
    {"tabs and newlines belong to the password", [] { return set_list("bob:p\tw\n"); }, 0,
     A_FILE + plain("bob", "p\tw\n")},
    {"a refused name stops the list", [] { return set_list("bob:1 c\rarol:2 dave:3"); }, 1,
     A_FILE + plain("bob", "1")},
    {"ws set list", [] { return set_list("bob:1 a:2", 1); }, 0, A_FILE + ws("bob", "1") + ws("a", "2")},
    {"delete list", [] { return delete_list("a bob"); }, 0, ""},
    {"ws delete list leaves the plain entry", [] { return delete_list("a", 1); }, 0, A_FILE},
    {"empty decoded text", [] { return digest_user_set_list("", 0); }, 1, A_FILE},
    {"no base64 characters at all", [] { return digest_user_delete_list("!!!!", 0); }, 1, A_FILE},
    {"null set list", [] { return digest_user_set_list(nullptr, 0); }, 1, A_FILE},
    {"null delete list", [] { return digest_user_delete_list(nullptr, 1); }, 1, A_FILE},
};

TEST(Users, Lists) {
    for (const ListCase &c : LIST_CASES) {
        SCOPED_TRACE(c.name);
        sandbox::run(with_user_file(A_FILE), [&] {
            EXPECT_EQ(c.call(), c.result);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), c.after);
            expect_idle();
        });
    }
}

// A list is one rewrite that leaves the file as one call per item would:
// an entry replaced where it stands and its duplicates dropped, new users
// appended in the order they first appear, the last password of a user
// named twice, every line of a deleted user gone, as the web server reads
// the lines (indented entries count, comments do not). "@name=password"
// in `after` stands for the plain-realm entry.
struct OnePassCase {
    const char *name;
    // Unlike in the single-user cases the file is there from the start.
    std::string before;
    std::function<int()> call;
    int result;
    std::string after;
    std::vector<LogLine> logs;
};

// Text outside the "@" items is copied unchanged. "@a=x   bob:" becomes the entry of a with
// password "x", followed by "  bob:", since one of the three spaces ends the item and the other
// two are bob's indentation.
std::string expand_entries(const std::string &pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '@') {
            out += pattern[i++];
            continue;
        }
        // An item needs its "=", and its password runs to the next space or newline or to the end
        // of the pattern, so it can hold neither of those characters.
        std::size_t eq = pattern.find('=', i), end = pattern.find_first_of(" \n", eq);
        end = end == std::string::npos ? pattern.size() : end;
        out += plain(pattern.substr(i + 1, eq - i - 1), pattern.substr(eq + 1, end - eq - 1));
        // The closing space is swallowed because the entry brings its own newline. A newline in
        // its place would be kept and show up as an empty line.
        i = end + (end < pattern.size() && pattern[end] == ' ');
    }
    return out;
}

// Each line tests a different rule: bob is indented once and has a second entry further down, c
// exists under the ws realm alone, so plain operations must pass it by, and carol stands in a
// comment, so setting her appends a new entry.
const std::string FILE_OF_FOUR = "# users\na:" + R + ":1\n  bob:" + R + ":2\nc:" + W +
                                 ":3\n#carol:" + R + ":4\nbob:" + R + ":5\ndave:" + R + ":6\n";

// In "zed:1 dave:2 zed:3 dave:4 yan:5" dave already has a line and gets "4" there, while zed and
// yan are appended in the order of their first mention, zed with his later password "3". Lists
// that hold a NUL are built with an explicit length, 13 for "bob:1", NUL and "carol:2", since a
// string made from the bare literal would end at the NUL.
const OnePassCase ONE_PASS_CASES[] = {
    {"replace in place, append in list order", FILE_OF_FOUR,
     [] { return set_list("zed:z carol:c a:x yan:y"); }, 0,
     "# users\n@a=x   bob:" + R + ":2\nc:" + W + ":3\n#carol:" + R + ":4\nbob:" + R +
         ":5\ndave:" + R + ":6\n@zed=z @carol=c @yan=y ",
     {}},
    {"an indented entry is replaced and its duplicate dropped", FILE_OF_FOUR,
     [] { return set_list("bob:new"); }, 0,
     "# users\na:" + R + ":1\n@bob=new c:" + W + ":3\n#carol:" + R + ":4\ndave:" + R + ":6\n",
     {}},
    {"a user named twice ends with the last password, at the first place", FILE_OF_FOUR,
     [] { return set_list("zed:1 dave:2 zed:3 dave:4 yan:5"); }, 0,
     "# users\na:" + R + ":1\n  bob:" + R + ":2\nc:" + W + ":3\n#carol:" + R + ":4\nbob:" + R +
         ":5\n@dave=4 @zed=3 @yan=5 ",
     {}},
    {"a delete list drops every line of each user", FILE_OF_FOUR,
     [] { return delete_list("bob c dave bob"); }, 0,
     "# users\na:" + R + ":1\nc:" + W + ":3\n#carol:" + R + ":4\n", {}},
    {"a malformed item in the middle: the items before it are applied", FILE_OF_FOUR,
     [] { return set_list("dave:new zed:1 yan a:2"); }, 1,
     "# users\na:" + R + ":1\n  bob:" + R + ":2\nc:" + W + ":3\n#carol:" + R + ":4\nbob:" + R +
         ":5\n@dave=new @zed=1 ",
     {}},
    {"a refused name in the middle: logged, the items before it applied", FILE_OF_FOUR,
     [] { return delete_list("dave #carol a"); }, 1,
     "# users\na:" + R + ":1\n  bob:" + R + ":2\nc:" + W + ":3\n#carol:" + R + ":4\nbob:" + R +
         ":5\n",
     {{LOG_ERR, "Invalid user name"}}},
    {"a refused first item rewrites nothing", FILE_OF_FOUR, [] { return set_list("\tbob:1 a:2"); },
     1, FILE_OF_FOUR, {{LOG_ERR, "Invalid user name"}}},
    {"a last line without newline: appended entries start a line of their own", "a:" + R + ":1",
     [] { return set_list("bob:1 carol:2"); }, 0, "a:" + R + ":1\n@bob=1 @carol=2 ", {}},
    {"the stray file and the realm's warning are logged once", A_FILE,
     [] {
         // Leaves a temporary file as an interrupted update might. Three items must produce a
         // single warning about it.
         sandbox::write_file(sandbox::TMP_FILE, "half", 0600);
         // Changes the realm to "Acme_", so the expected entries are spelled out with entry_line;
         // plain() would put in the usual realm.
         sandbox::write_file("/etc/unitinfo", "BRAND=Acme\n");
         return set_list("bob:1 carol:2 dave:3");
     },
     0,
     A_FILE + sandbox::entry_line("bob", "bob", "Acme_", "1") +
         sandbox::entry_line("carol", "carol", "Acme_", "2") +
         sandbox::entry_line("dave", "dave", "Acme_", "3"),
     {{LOG_WARNING, "Unable to read serial number: No such file or directory"},
      {LOG_WARNING, "Deleted stray temporary file"}}},
    // Decoded text with a NUL would be applied up to the NUL alone.
    {"a NUL in the decoded list refuses it whole", A_FILE,
     [] { return set_list(std::string("bob:1\0carol:2", 13)); }, 1, A_FILE,
     {{LOG_ERR, "Invalid list encoding"}}},
    {"a NUL at the end of a delete list", A_FILE,
     [] { return delete_list(std::string("a\0", 2)); }, 1, A_FILE,
     {{LOG_ERR, "Invalid list encoding"}}},
    // Base64 pads with at most two "=": "YQ===" is not "a" ("YQ==") but
    // refused, and nothing is deleted.
    {"three \"=\" of padding refuse the list", FILE_OF_FOUR,
     [] { return digest_user_delete_list("YQ===", 0); }, 1, FILE_OF_FOUR,
     {{LOG_ERR, "Invalid list encoding"}}},
    // Factory data that cannot be read now: the realm is read once, before
    // anything is written, and nothing is applied.
    {"unreadable factory data fails the list", A_FILE,
     [] {
         // A link that points to itself makes opening fail with ELOOP even for root, whom file
         // permissions would not stop. The -1 marks a failed set-up, which no case expects as a
         // result.
         if (unlink("/etc/unitinfo") != 0 || symlink("/etc/unitinfo", "/etc/unitinfo") != 0)
             return -1;
         return delete_list("a bob");
     },
     1, A_FILE, {{LOG_ERR, "Unable to read serial number: Too many levels of symbolic links"}}},
};

TEST(Users, AListIsOneRewriteAsOneCallPerItemWouldLeaveIt) {
    for (const OnePassCase &c : ONE_PASS_CASES) {
        SCOPED_TRACE(c.name);
        sandbox::run(with_user_file(c.before), [&] {
            EXPECT_EQ(c.call(), c.result);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), expand_entries(c.after));
            EXPECT_EQ(sandbox::logs(), c.logs);
            // Holds for refused lists as well as applied ones: no call may leave its temporary
            // copy behind.
            EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
            expect_idle();
        });
    }
}

// An I/O failure applies nothing, not the items before it: the copy of a
// list that grows the file does not fit the file system.
TEST(Users, AListThatFailsToWriteLeavesTheOldFileWhole) {
    // The old file is a single comment line of 4000 bytes that the copy has to carry over. Both
    // must fit into the 12k at the same time, and a hundred new entries on top are too much.
    sandbox::Options o = with_user_file(std::string(3999, '#') + "\n");
    o.apache_size = "12k";
    sandbox::run(o, [&] {
        std::string list;
        // Every item is well formed, so the 1 returned below can come from the failed write alone.
        for (int i = 0; i < 100; ++i)
            list += "user" + std::to_string(i) + ":pw ";
        EXPECT_EQ(set_list(list), 1);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), *o.user_file);
        EXPECT_EQ(sandbox::logs(), (std::vector<LogLine>{{LOG_ERR, "Unable to copy temp file"}}));
        EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
        expect_idle();
    });
}

// The same lists applied by one call and by one call per item leave the
// same file: many small lists over few names, so that repeats, duplicates
// in the file and refused items meet.
TEST(Users, AListLeavesWhatOneCallPerItemLeaves) {
    // Spaces separate items and colons fields: neither is in a name here.
    const char *names[] = {"a", "bob", "carol", "dave", "\tbob", "#a", "dave\t", "Bob"};
    // The start mixes an indented entry, duplicates, both realms, a commented entry and two lines
    // that lack their last field, the final one without a newline as well.
    const std::string start = "# c\n a:" + R + ":1\nbob:" + R + ":2\na:" + R + ":3\n" +
                              "bob:" + W + ":4\n#a:" + R + ":5\ndave:" + R + "\n" + "carol:" + R;
    sandbox::run(with_user_file(start), [&] {
        // The fixed seed gives the same lists on every run, so a failing round can be repeated.
        // The numbers come from the upper bits, because the low bits of such a generator repeat
        // after a short cycle.
        unsigned seed = 7;
        auto next = [&seed](unsigned n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        for (int round = 0; round < 60; ++round) {
            SCOPED_TRACE(round);
            // Even rounds set and odd rounds delete. The ws flag is on in rounds 4, 9, 14 and so
            // on, which alternate between even and odd, so both operations are tried in both
            // realms.
            const bool set = round % 2 == 0;
            const int ws_flag = round % 5 == 4;
            std::vector<std::string> items;
            // One to six items, drawn from eight names and three passwords so that repeats are
            // common. About one set item in ten has no password and is malformed.
            for (unsigned n = 1 + next(6); n > 0; --n) {
                std::string item = names[next(8)];
                if (set)
                    item += next(10) == 0 ? "" : ":pw" + std::to_string(next(3));
                items.push_back(item);
            }
            std::string text;
            for (const std::string &item : items)
                text += item + " ";
            // Both ways must begin with the same bytes, so the file is put back here and again
            // before the list call.
            sandbox::write_file(sandbox::USER_FILE, start, 0640);
            int one_by_one = 0;
            for (const std::string &item : items) {
                // Without a colon find returns npos, and substr then yields the whole item, which
                // is what a delete needs.
                std::string user = item.substr(0, item.find(':'));
                // A set item without a colon counts as failed without a call, as the list function
                // refuses it while splitting.
                int rc = !set ? digest_user_delete(user.c_str(), ws_flag)
                         : item.find(':') == std::string::npos
                             ? 1
                             : digest_user_set(user.c_str(), item.substr(item.find(':') + 1).c_str(),
                                               ws_flag);
                // Stops at the first failure just as a list does. Any nonzero result becomes 1,
                // the value the list call is compared with.
                if (rc != 0) {
                    one_by_one = 1;
                    break;
                }
            }
            // Read now, before the file is put back for the second way.
            std::optional<std::string> expected = sandbox::read_file(sandbox::USER_FILE);
            sandbox::write_file(sandbox::USER_FILE, start, 0640);
            EXPECT_EQ(set ? set_list(text, ws_flag) : delete_list(text, ws_flag), one_by_one) << text;
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), expected) << text;
        }
    });
}

// No items at all is a success with nothing to write, unlike an empty decoded text, which returns
// 1. Equal content would not reveal a needless rewrite, so the inode is compared too.
TEST(Users, AListOfOnlySpacesDoesNotRewriteTheFile) {
    sandbox::run(with_user_file(A_FILE), [] {
        ino_t before = user_file_inode();
        EXPECT_EQ(set_list("    "), 0);
        EXPECT_EQ(delete_list(" "), 0);
        EXPECT_EQ(user_file_inode(), before);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), A_FILE);
    });
}

// ---- many callers at once -------------------------------------------------------

// Each worker owns its users: it sets them singly and by list, changes some,
// deletes some, and checks every result. What must remain is known exactly.
int run_worker(const std::string &prefix, int users) {
    int failures = 0;
    for (int i = 0; i < users; ++i) {
        std::string name = prefix + std::to_string(i);
        // Odd numbers go to the ws realm, even ones to the plain realm.
        failures += digest_user_set(name.c_str(), "first", i % 2) != 0;
    }
    std::string list;
    for (int i = 0; i < users; ++i)
        list += prefix + "l" + std::to_string(i) + ":listed ";
    failures += set_list(list) != 0;
    // The even users are in the plain realm already, so this replaces their entries and adds no
    // lines.
    for (int i = 0; i < users; i += 2) {
        std::string name = prefix + std::to_string(i);
        failures += digest_user_set(name.c_str(), "second", 0) != 0;
    }
    std::string doomed;
    for (int i = 0; i < users; i += 3)
        doomed += prefix + "l" + std::to_string(i) + " ";
    failures += delete_list(doomed) != 0;
    return failures;
}

// Lines are counted, not just collected, so that a duplicate shows up. With 12 users there are 6
// plain entries with "second", 6 ws entries with "first" and 8 listed users, as numbers 0, 3, 6
// and 9 were deleted: 20 lines per worker.
std::map<std::string, int> expected_lines(const std::string &prefix, int users) {
    std::map<std::string, int> lines;
    for (int i = 0; i < users; ++i) {
        std::string name = prefix + std::to_string(i);
        if (i % 2 == 0)
            ++lines[plain(name, "second")];
        else
            ++lines[ws(name, "first")];
        if (i % 3 != 0)
            ++lines[plain(prefix + "l" + std::to_string(i), "listed")];
    }
    return lines;
}

TEST(Users, ManyThreadsAndProcessesAtOnce) {
    constexpr int PROCESSES = 4, THREADS = 4, USERS = 12;
    sandbox::run(with_user_file(""), [&] {
        std::vector<pid_t> children;
        for (int p = 0; p < PROCESSES; ++p) {
            // The parent forks while it has started no threads of its own; each child then starts
            // its own. Calls thus compete both inside one process and between processes that share
            // nothing but the files.
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                std::vector<std::thread> threads;
                // Sized before the threads start, so each one writes to its own element without
                // the vector moving, and the total is read only after the join.
                std::vector<int> failures(THREADS, 0);
                for (int t = 0; t < THREADS; ++t)
                    threads.emplace_back([p, t, &failures] {
                        failures[t] = run_worker("p" + std::to_string(p) + "t" + std::to_string(t) + "u",
                                                 USERS);
                    });
                int total = 0;
                for (int t = 0; t < THREADS; ++t) {
                    threads[t].join();
                    total += failures[t];
                }
                // Ends the child on the spot. Returning would carry on with the parent's test and
                // clean up its sandbox while others still work in it.
                _exit(total == 0 ? 0 : 1);
            }
            children.push_back(pid);
        }
        // The file is read only after every child has ended, when no more changes can come.
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a call failed";
        }
        std::map<std::string, int> expected;
        for (int p = 0; p < PROCESSES; ++p)
            for (int t = 0; t < THREADS; ++t)
                for (auto &[line, n] : expected_lines("p" + std::to_string(p) + "t" + std::to_string(t) + "u", USERS))
                    expected[line] += n;
        std::map<std::string, int> actual;
        std::string content = sandbox::read_file(sandbox::USER_FILE).value_or("");
        std::size_t start = 0;
        while (start < content.size()) {
            // Pieces keep their newline to match the generated entries: "x\ny\n" gives "x\n" from
            // 0 and "y\n" from 2. A cut-off last line fails here.
            std::size_t end = content.find('\n', start);
            ASSERT_NE(end, std::string::npos) << "the file ends with a complete line";
            ++actual[content.substr(start, end + 1 - start)];
            start = end + 1;
        }
        // Lines from different workers may be interleaved in any order, so counts are compared,
        // not positions. A lost update, a duplicate or a garbled line makes the two maps differ;
        // 16 workers leave 320 lines.
        EXPECT_EQ(actual, expected);
    });
}

}  // namespace
