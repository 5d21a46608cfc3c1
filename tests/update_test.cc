// SPDX-License-Identifier: Apache-2.0
#include "internal.h"
#include "reader_lines.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using sandbox::LogLine;

// Both tables below build their strings from these two at start-up. Namespace-scope objects of one
// file are initialised in the order they are defined, so R and W have to stay above them. They
// match the default brand "Acme" and serial "0042"; a case that changes either in its Options has
// to spell out its own realm.
const std::string R = sandbox::PLAIN_REALM;
const std::string W = sandbox::WS_REALM;

// Runs one update between taking and releasing the operation lock, the way the update expects to
// be called. A lock that cannot be taken gives -1, a value no case expects, so it shows up as a
// failure of its own and is not mistaken for a result of the update (0, 1 or an errno value).
int locked_update(update_mode mode, const char *user, const char *password, int ws) {
    if (digest_lock_acquire() != APR_SUCCESS)
        return -1;
    // The result is kept in rc so that the lock is released after a failed update too, and a
    // second call in the same sandbox can take it again.
    int rc = digest_file_update(mode, user, password, ws);
    digest_lock_release();
    return rc;
}

// A line lighttpd and http-auth read as an entry, where the web server
// joins it to a comment, blanked to a comment of its length for them.
std::string blanked(std::size_t n) { return "#" + std::string(n - 1, ' '); }
const std::string HIDDEN = "bob:" + R + ":1";
const std::string BLANKED = blanked(HIDDEN.size());
const std::string NUL(1, '\0');
std::string xs(std::size_t n) { return std::string(n, 'x'); }
using reader_lines::joins;
const std::string OLD_ENTRY = "bob:" + R + ":old\n";

// Lines where a search for "bob:" finds it after other bytes, and lines
// holding a backslash, many of each.
std::string look_alikes_and_backslashes() {
    std::string lines;
    for (int i = 0; i < 100; ++i)
        lines += "u" + std::to_string(i) + ":" + R + "bob:1\nv\\" + std::to_string(i) + "\n";
    return lines;
}

// In `after`, "@" stands for the entry the update writes.
struct Transformation {
    const char *name;
    // Becomes the user file's content through Options::user_file. An empty string therefore means
    // a file that is there but empty, not a missing one.
    std::string before;
    update_mode mode;
    std::string user;
    std::string password;
    // Non-zero selects the other kind of entry: the key is the base64 of the user, such as "Ym9i"
    // for "bob", and the realm is W instead of R.
    int ws;
    std::string after;
    // The new entry went before a line the web server cannot read.
    bool warned = false;
};

const Transformation TRANSFORMATIONS[] = {
    {"set replaces in place", "a:" + R + ":1\nbob:" + R + ":2\nc:" + R + ":3\n", UPDATE_SET,
     "bob", "pw", 0, "a:" + R + ":1\n@c:" + R + ":3\n"},
    {"set replaces the first match and drops the others",
     "bob:" + R + ":1\na:" + R + ":2\nbob:" + R + ":3\n", UPDATE_SET, "bob", "pw", 0,
     "@a:" + R + ":2\n"},
    {"delete drops every match", "bob:" + R + ":1\na:" + R + ":2\nbob:" + R + ":3\n",
     UPDATE_DELETE, "bob", "", 0, "a:" + R + ":2\n"},
    {"set appends when absent", "a:" + R + ":1\n", UPDATE_SET, "bob", "pw", 0,
     "a:" + R + ":1\n@"},
    {"set into an empty file", "", UPDATE_SET, "bob", "pw", 0, "@"},
    {"delete of an absent user keeps the content", "a:" + R + ":1\n", UPDATE_DELETE, "bob", "",
     0, "a:" + R + ":1\n"},
    {"the other realm never matches", "bob:" + W + ":1\n", UPDATE_SET, "bob", "pw", 0,
     "bob:" + W + ":1\n@"},
    {"ws keys are base64", "Ym9i:" + R + ":1\nYm9i:" + W + ":2\n", UPDATE_SET, "bob", "pw", 1,
     "Ym9i:" + R + ":1\n@"},
    {"ws delete", "Ym9i:" + W + ":2\nbob:" + W + ":3\n", UPDATE_DELETE, "bob", "", 1,
     "bob:" + W + ":3\n"},
    {"comments and empty lines stay where they are",
     "\n#bob:" + R + ":0\n\nbob:" + R + ":1\n\n# end\n", UPDATE_SET, "bob", "pw", 0,
     "\n#bob:" + R + ":0\n\n@\n# end\n"},
    {"CRLF lines are matched and kept", "a:" + R + ":1\r\nbob:" + R + ":2\r\nc:" + R + ":3\r\n",
     UPDATE_SET, "bob", "pw", 0, "a:" + R + ":1\r\n@c:" + R + ":3\r\n"},
    {"NUL bytes are copied through", std::string("a\0b:", 4) + R + std::string(":1\n\0\n", 5) + "bob:" + R + ":2\n",
     UPDATE_SET, "bob", "pw", 0, std::string("a\0b:", 4) + R + std::string(":1\n\0\n@", 6)},
    {"a last line without newline can match", "a:" + R + ":1\nbob:" + R + ":2", UPDATE_SET, "bob",
     "pw", 0, "a:" + R + ":1\n@"},
    {"an entry appended after a last line without newline starts its own line", "a:" + R + ":1",
     UPDATE_SET, "bob", "pw", 0, "a:" + R + ":1\n@"},
    {"a last line without newline stays as it was", "bob:" + R + ":1\na:" + R + ":2",
     UPDATE_DELETE, "bob", "", 0, "a:" + R + ":2"},
    {"two fields match", "bob:" + R + "\na\n", UPDATE_SET, "bob", "pw", 0, "@a\n"},
    {"two fields match at the very end of the file", "bob:" + R, UPDATE_SET, "bob", "pw", 0, "@"},
    {"two fields and trailing white space match", "bob:" + R + " \t\r\n", UPDATE_DELETE, "bob",
     "", 0, ""},
    // The web server trims white space from both ends of a line first.
    {"an indented entry is replaced where it stands",
     "a:" + R + ":1\n  \tbob:" + R + ":2\nc:" + R + ":3\n", UPDATE_SET, "bob", "pw", 0,
     "a:" + R + ":1\n@c:" + R + ":3\n"},
    {"an indented entry is deleted", "\vbob:" + R + ":2\na:" + R + ":1\n", UPDATE_DELETE, "bob",
     "", 0, "a:" + R + ":1\n"},
    {"an indented comment is kept", "  #bob:" + R + ":0\n", UPDATE_SET, "bob", "pw", 0,
     "  #bob:" + R + ":0\n@"},
    {"an indented duplicate is dropped after the first", "bob:" + R + ":1\n bob:" + R + ":2\n",
     UPDATE_SET, "bob", "pw", 0, "@"},
    {"a white-space line is kept", " \t\nbob:" + R + ":1\n", UPDATE_DELETE, "bob", "", 0,
     " \t\n"},
    {"white space before a field separator belongs to the field",
     "bob :" + R + ":1\nbob:" + R + " :2\n", UPDATE_SET, "bob", "pw", 0,
     "bob :" + R + ":1\nbob:" + R + " :2\n@"},
    {"a NUL ends the line for the web server", std::string("bob:", 4) + R + std::string("\0:x\n", 4),
     UPDATE_DELETE, "bob", "", 0, ""},
    {"duplicates in both realms", "bob:" + W + ":1\nbob:" + R + ":2\nbob:" + W + ":3\nbob:" + R + ":4\n",
     UPDATE_DELETE, "bob", "", 0, "bob:" + W + ":1\nbob:" + W + ":3\n"},
    // The web server joins a line ending in "\\" to the next one.
    {"a comment joined to the next line hides it", "# note \\\n" + HIDDEN + "\n", UPDATE_SET,
     "bob", "pw", 0, "# note \\\n" + BLANKED + "\n@"},
    {"an entry joined from two lines is replaced whole", "bob:" + R + ":\\\nhash\nc\n",
     UPDATE_SET, "bob", "pw", 0, "@c\n"},
    {"a key split by a join", "bo\\\nb:" + R + ":1\nc\n", UPDATE_DELETE, "bob", "", 0, "c\n"},
    {"a join before CRLF", "bob:" + R + ":1\\\r\nx\r\nc\n", UPDATE_DELETE, "bob", "", 0, "c\n"},
    {"a joined line of three", "#\\\n\\\n" + HIDDEN + "\nbob:" + R + ":2\n", UPDATE_SET, "bob",
     "pw", 0, "#\\\n\\\n" + BLANKED + "\n@"},
    {"lines after a joined one are read", "a:" + R + ":1\\\nx\nbob:" + R + ":2\n", UPDATE_SET,
     "bob", "pw", 0, "a:" + R + ":1\\\nx\n@"},
    {"joined to the end of the file", "a\nbob:" + R + ":1\\\n", UPDATE_DELETE, "bob", "", 0,
     "a\n"},
    {"an entry appended after a joining last line follows an empty line", "a:" + R + ":1\\\n",
     UPDATE_SET, "bob", "pw", 0, "a:" + R + ":1\\\n\n@"},
    {"likewise after a last backslash without newline", "a:" + R + ":1\\", UPDATE_SET, "bob", "pw",
     0, "a:" + R + ":1\\\n\n@"},
    // It tests what it has gathered: each backslash left at the end takes
    // one more line, and a line of backslashes alone carries the count on.
    {"two backslashes take two empty lines", "#end \\\\\n", UPDATE_SET, "bob", "pw", 0,
     "#end \\\\\n\n\n@"},
    {"a carriage return between them", "#end \\\r\\\n", UPDATE_SET, "bob", "pw", 0,
     "#end \\\r\\\n\n\n@"},
    {"a NUL in the last line ends the joining", std::string("x\\\\\n\0", 5), UPDATE_SET, "bob",
     "pw", 0, std::string("x\\\\\n\0\n@", 7)},
    {"a NUL early in a long last line ends the joining too",
     std::string("x\0", 2) + std::string(100, 'c') + "\\", UPDATE_SET, "bob", "pw", 0,
     std::string("x\0", 2) + std::string(100, 'c') + "\\\n@"},
    {"a comment across the read buffer's border still hides the next line",
     std::string(65520, '#') + "\n# note " + std::string(20, 'x') + " \\\n" + HIDDEN + "\n",
     UPDATE_DELETE, "bob", "", 0,
     std::string(65520, '#') + "\n# note " + std::string(20, 'x') + " \\\n" + BLANKED + "\n"},
    {"backslashes carried on from the line before", "#end \\\\\n\\", UPDATE_SET, "bob", "pw",
     0, "#end \\\\\n\\\n\n\n@"},
    {"a NUL before the backslash: no join", std::string("x\0\\\nbob:", 8) + R + ":1\n",
     UPDATE_SET, "bob", "pw", 0, std::string("x\0\\\n@", 5)},
    {"a line joined past 8 KiB is never read by the server",
     "bob:" + R + ":\\\n" + std::string(9000, 'x') + "\n", UPDATE_DELETE, "bob", "", 0,
     "bob:" + R + ":\\\n" + std::string(9000, 'x') + "\n"},
    {"a long white-space start is read through",
     std::string(8000, ' ') + "bob:" + R + ":1\nc\n", UPDATE_SET, "bob", "pw", 0, "@c\n"},
    // Lines the peers read where the web server joins them to a comment:
    // blanked for the call's users, the joins kept as they were.
    {"a hidden entry keeps the backslash and carriage return that join",
     "# c \\\n" + HIDDEN + "\\\r\nx\nc:" + R + ":1\n", UPDATE_DELETE, "bob", "", 0,
     "# c \\\n" + BLANKED + "\\\r\nx\nc:" + R + ":1\n"},
    {"the peers take off a carriage return", "#\\\nbob:" + R + "\r\n", UPDATE_DELETE, "bob",
     "", 0, "#\\\n" + blanked(4 + R.size()) + "\r\n"},
    {"the peers' reading: key and realm, then a colon or the line's end",
     "#\\\nbob:" + R + ":\\\nbob:" + R + "x:1\\\n bob:" + R + ":1\\\nbob::" + R +
         ":1\\\nbob\\\n:" + R + ":1\n",
     UPDATE_DELETE, "bob", "", 0,
     "#\\\n" + blanked(5 + R.size()) + "\\\nbob:" + R + "x:1\\\n bob:" + R + ":1\\\nbob::" + R +
         ":1\\\nbob\\\n:" + R + ":1\n"},
    {"other users' hidden entries are kept", "# c \\\na:" + R + ":1\\\n" + HIDDEN + "\n",
     UPDATE_SET, "a", "pw", 0, "# c \\\n" + blanked(4 + R.size()) + "\\\n" + HIDDEN + "\n@"},
    {"so are those of the other realm", "# c \\\nbob:" + W + ":1\n", UPDATE_DELETE, "bob", "", 0,
     "# c \\\nbob:" + W + ":1\n"},
    {"and hidden lines holding a NUL", "# c \\\n" + HIDDEN + NUL + "\n", UPDATE_DELETE, "bob", "",
     0, "# c \\\n" + HIDDEN + NUL + "\n"},
    {"a line joined to one that is no comment is kept", "a:" + R + ":1\\\n" + HIDDEN + "\n",
     UPDATE_DELETE, "bob", "", 0, "a:" + R + ":1\\\n" + HIDDEN + "\n"},
    {"a line joined to one the server cannot read is blanked too",
     "# c \\\n" + HIDDEN + "\\\n" + xs(9000) + "\n", UPDATE_DELETE, "bob", "", 0,
     "# c \\\n" + BLANKED + "\\\n" + xs(9000) + "\n"},
    {"hidden entries of a comment longer than the read buffer",
     "# c \\\n" + joins(20000) + HIDDEN + "\\\n" + joins(20000) + HIDDEN + "\n" + HIDDEN + "\n",
     UPDATE_SET, "bob", "pw", 0,
     "# c \\\n" + joins(20000) + BLANKED + "\\\n" + joins(20000) + BLANKED + "\n@"},
    {"a delete that only blanks, past the read buffer",
     "a:" + R + ":1\n# c \\\n" + joins(40000) + HIDDEN + "\n", UPDATE_DELETE, "bob", "", 0,
     "a:" + R + ":1\n# c \\\n" + joins(40000) + BLANKED + "\n"},
    {"a hidden line as long as the server reads alone is blanked",
     "# c \\\n" + HIDDEN + ":" + xs(8190 - HIDDEN.size() - 1) + "\n", UPDATE_DELETE, "bob", "", 0,
     "# c \\\n" + blanked(8190) + "\n"},
    {"one a byte longer is left as it stands",
     "# c \\\n" + HIDDEN + ":" + xs(8191 - HIDDEN.size() - 1) + "\n", UPDATE_DELETE, "bob", "", 0,
     "# c \\\n" + HIDDEN + ":" + xs(8191 - HIDDEN.size() - 1) + "\n"},
    // Kept lines the server joins past the 64 KiB read block, behind a
    // change or with the new entry due after them.
    {"a kept line past the read block, after a change, is copied whole",
     OLD_ENTRY + joins(40000) + "c\n", UPDATE_SET, "bob", "pw", 0, "@" + joins(40000) + "c\n"},
    {"and one over three blocks", OLD_ENTRY + joins(70000) + "c\n", UPDATE_DELETE, "bob", "", 0,
     joins(70000) + "c\n"},
    {"a last line joined past the read block, the entry added after it",
     "a:" + R + ":1\n" + joins(40000), UPDATE_SET, "bob", "pw", 0,
     "a:" + R + ":1\n" + joins(40000) + "\n@"},
    {"a last comment joined over three blocks, the entry added after it",
     "a:" + R + ":1\n# c \\\n" + joins(70000), UPDATE_SET, "bob", "pw", 0,
     "a:" + R + ":1\n# c \\\n" + joins(70000) + "\n@"},
    {"an entry after many look-alikes and backslashes is found",
     look_alikes_and_backslashes() + " " + OLD_ENTRY + OLD_ENTRY, UPDATE_SET, "bob", "pw", 0,
     look_alikes_and_backslashes() + "@"},
    // The web server's ap_getword passes over a whole run of colons.
    {"a run of colons after the key", "a\nbob::" + R + ":1\nc\n", UPDATE_SET, "bob", "pw", 0,
     "a\n@c\n"},
    {"a run of colons after the realm", "bob:" + R + "::1\n", UPDATE_DELETE, "bob", "", 0, ""},
    {"runs of colons everywhere, indented: the first line is the entry",
     " bob:::" + R + ":::1:\nbob:" + R + ":2\n", UPDATE_SET, "bob", "pw", 0, "@"},
    {"a colon before the key makes it the realm field", ":bob:" + R + ":1\n", UPDATE_SET, "bob",
     "pw", 0, ":bob:" + R + ":1\n@"},
    {"a run of colons before another realm", "bob::" + W + ":1\n", UPDATE_DELETE, "bob", "", 0,
     "bob::" + W + ":1\n"},
    {"case matters", "Bob:" + R + ":1\n", UPDATE_SET, "bob", "pw", 0, "Bob:" + R + ":1\n@"},
    {"an empty password", "", UPDATE_SET, "bob", "", 0, "@"},
    {"a password of any bytes", "", UPDATE_SET, "bob", "p:w \t#", 0, "@"},
    {"init replaces everything", "a:" + R + ":1\n# c\nb:" + W + ":2\n", UPDATE_INIT, "root",
     "first", 0, "@"},
};

// Past its 8 KiB line buffer the web server reads a line in pieces of at
// most 8,191 bytes. A piece that holds a NUL ends the line there, and what
// the piece did not hold is read as the next line; a piece without NUL
// that fills the buffer makes the server stop reading the whole file. A
// change reaches every line the server reads for its user, and a new
// entry goes where the server reads it: before the first line it cannot.
const std::string OLD = "bob:" + R + ":old\n";
const std::string TOO_LONG = "# " + xs(9000) + "\n";

const Transformation PAST_THE_BUFFER[] = {
    // A NUL early in a physical line longer than a piece.
    {"an entry read from byte 8,191 of a line with a NUL is deleted",
     "#" + NUL + xs(8189) + OLD + "c\n", UPDATE_DELETE, "bob", "", 0,
     "#" + NUL + xs(8189) + "c\n"},
    {"and replaced in place, on a physical line of its own for the other servers",
     "#" + NUL + xs(8189) + OLD + "c\n", UPDATE_SET, "bob", "pw", 0,
     "#" + NUL + xs(8189) + "\n@c\n"},
    {"the same entry there already gets a physical line of its own",
     "#" + NUL + xs(8189) + sandbox::entry_line("bob", "bob", R, "pw"), UPDATE_SET, "bob", "pw", 0,
     "#" + NUL + xs(8189) + "\n@"},
    {"a piece that starts one byte later holds no entry", "#" + NUL + xs(8188) + OLD,
     UPDATE_SET, "bob", "pw", 0, "#" + NUL + xs(8188) + OLD + "@"},
    {"the entry that holds the NUL is replaced up to the piece's end",
     "bob:" + R + ":old" + NUL + xs(8191 - 9 - R.size()) + "c:" + R + ":1\n", UPDATE_SET,
     "bob", "pw", 0, "@c:" + R + ":1\n"},
    {"the piece after a NUL joins the line after it, as the server reads it",
     "#" + NUL + xs(8189) + "a\\", UPDATE_SET, "bob", "pw", 0,
     "#" + NUL + xs(8189) + "a\\\n\n@"},
    // Lines the server cannot read.
    {"a line of 8,190 bytes and its newline is read", xs(8190) + "\n" + OLD, UPDATE_SET, "bob",
     "pw", 0, xs(8190) + "\n@"},
    {"one of 8,191 is not: the entry goes before it", xs(8191) + "\n" + OLD, UPDATE_SET, "bob",
     "pw", 0, "@" + xs(8191) + "\n", true},
    {"a new entry goes before a long comment", "a:" + R + ":1\n" + TOO_LONG + "c\n", UPDATE_SET,
     "bob", "pw", 0, "a:" + R + ":1\n@" + TOO_LONG + "c\n", true},
    {"an entry before it is replaced where it stands, the ones after dropped",
     OLD + TOO_LONG + OLD, UPDATE_SET, "bob", "pw", 0, "@" + TOO_LONG},
    {"entries after it are deleted too", "a\n" + TOO_LONG + OLD, UPDATE_DELETE, "bob", "", 0,
     "a\n" + TOO_LONG},
    {"a long line that starts like the entry is no entry", "bob:" + R + ":" + xs(9000) + "\n",
     UPDATE_SET, "bob", "pw", 0, "@bob:" + R + ":" + xs(9000) + "\n", true},
    // Joined, "bob:Acme_0042:" and the next line's 8,177 bytes fill it.
    {"nor is one the server joins past its buffer", "bob:" + R + ":\\\n" + xs(8177) + "\nc\n",
     UPDATE_SET, "bob", "pw", 0, "@bob:" + R + ":\\\n" + xs(8177) + "\nc\n", true},
    {"joined up to the buffer, it is read", "bob:" + R + ":\\\n" + xs(8176) + "\nc\n",
     UPDATE_SET, "bob", "pw", 0, "@c\n"},
    {"a long last line without newline", "a\n" + xs(9000), UPDATE_SET, "bob", "pw", 0,
     "a\n@" + xs(9000), true},
    {"a long white-space start is read through", std::string(8000, ' ') + OLD + "c\n",
     UPDATE_SET, "bob", "pw", 0, "@c\n"},
    {"white space past the buffer is not", std::string(100000, ' ') + OLD + "c\n", UPDATE_SET,
     "bob", "pw", 0, "@" + std::string(100000, ' ') + OLD + "c\n", true},
};

// Puts entry in place of every "@" of pattern. The entry brings its own newline, so "@c\n" becomes
// the entry's line followed by the line "c". No case can use a literal "@" in the content it
// expects.
std::string expand(const std::string &pattern, const std::string &entry) {
    std::string out;
    // Going through the string byte by byte carries NULs over, which the expected contents of
    // several cases contain.
    for (char c : pattern)
        out += c == '@' ? entry : std::string(1, c);
    return out;
}

// Both tables go through one loop, and each case gets a sandbox of its own, so no file or message
// of one case can reach the next.
TEST(Update, TransformsTheFileLineByLine) {
    std::vector<Transformation> all(std::begin(TRANSFORMATIONS), std::end(TRANSFORMATIONS));
    all.insert(all.end(), std::begin(PAST_THE_BUFFER), std::end(PAST_THE_BUFFER));
    for (const Transformation &t : all) {
        SCOPED_TRACE(t.name);
        sandbox::Options o;
        o.user_file = t.before;
        sandbox::run(o, [&] {
            // A failed ASSERT returns from the lambda and so ends this case alone; the loop still
            // runs the cases after it.
            ASSERT_EQ(locked_update(t.mode, t.user.c_str(), t.password.c_str(), t.ws), 0);
            // The key is what the line starts with, while entry_line also takes the plain name.
            // For a delete, the expected content has no "@" and the entry built here goes unused.
            std::string key = t.ws ? sandbox::base64(t.user) : t.user;
            std::string entry = sandbox::entry_line(key, t.user, t.ws ? W : R, t.password);
            // read_file gives an optional, so a user file that has vanished compares unequal to
            // any expected text, the empty one included.
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), expand(t.after, entry));
            EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
            // The whole log is compared, not searched: a warned case must log this message exactly
            // once and nothing beside it, and the others must log nothing.
            const std::vector<LogLine> warned = {
                {LOG_WARNING, "Line too long for the web server: new entries written before it"}};
            EXPECT_EQ(sandbox::logs(), t.warned ? warned : std::vector<LogLine>{});
        });
    }
}

// Init is the one mode that may start without a user file; set and delete return ENOENT then, as
// the table of failures checks.
TEST(Update, InitCreatesTheFile) {
    sandbox::Options o;
    o.user_file = std::nullopt;
    sandbox::run(o, [] {
        ASSERT_EQ(locked_update(UPDATE_INIT, "root", "first", 0), 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                  sandbox::entry_line("root", "root", R, "first"));
    });
}

TEST(Update, FileEndsOwnedByRootAndShadowWithMode0640WhateverTheUmask) {
    // A mode that was merely passed to open would be cut by the umask: 0640 under 0077 leaves
    // 0600, and under 0777 nothing. Expecting 0640 for all three masks shows that the mode is set
    // regardless of them.
    for (mode_t mask : {0000, 0077, 0777}) {
        SCOPED_TRACE(mask);
        sandbox::Options o;
        o.user_file = "a:" + R + ":1\n";
        sandbox::run(o, [&] {
            // The file starts out with other rights, which must not survive.
            ASSERT_EQ(chmod(sandbox::USER_FILE, 0666), 0);
            ASSERT_EQ(chown(sandbox::USER_FILE, 1000, 1000), 0);
            // This changes the forked child alone, so the next mask starts from the test program's
            // own umask.
            umask(mask);
            // The three modes run one after the other on the same file: bob is added, then
            // dropped, then the whole content is replaced. Owner and mode are checked after each,
            // since each has to leave them right.
            for (update_mode mode : {UPDATE_SET, UPDATE_DELETE, UPDATE_INIT}) {
                ASSERT_EQ(locked_update(mode, "bob", "pw", 0), 0);
                auto st = sandbox::user_file_state();
                // Stops here when the file is missing, as the lines below dereference st.
                ASSERT_TRUE(st);
                EXPECT_EQ(st->uid, 0u);
                EXPECT_EQ(st->gid, o.shadow_gid);
                EXPECT_EQ(st->mode, 0640u);
            }
        });
    }
}

// Every way an update can fail: the result, the message, the user file
// byte for byte as before, and whether a temporary file may stay behind.
struct Failure {
    const char *name;
    // What the sandbox is built with. Conditions that Options cannot express are made by arrange,
    // which runs inside the finished sandbox.
    sandbox::Options options;
    std::function<void()> arrange;
    update_mode mode;
    const char *user;
    const char *password;
    int ws;
    // An errno value where opening or removing a file failed, such as ENOENT or EISDIR, and 1 for
    // the other failures.
    int result;
    // The complete log in order. A number at the end of a message is the errno value: 2 is ENOENT,
    // 21 EISDIR and 28 ENOSPC.
    std::vector<LogLine> logs;
    bool tmp_file_stays = false;
};

// An empty content still creates the file. Cases without a user file either remove it in arrange
// or set user_file to nullopt themselves.
sandbox::Options with_user_file(std::string content) {
    sandbox::Options o;
    o.user_file = std::move(content);
    return o;
}

// A temporary file left by an interrupted update holds hashes, some maybe
// of users deleted since: the next call removes it, also one that changes
// nothing else.
TEST(Update, RemovesAStrayTemporaryFileAndGoesOn) {
    const std::string A1 = "a:" + R + ":1\n";
    const std::string A_PW = sandbox::entry_line("a", "a", R, "pw");
    const struct {
        const char *name;
        std::string before;
        update_mode mode;
        const char *user;
        std::string after;
    } cases[] = {
        {"a set that adds", A1, UPDATE_SET, "bob", A1 + sandbox::entry_line("bob", "bob", R, "pw")},
        {"a set of the entry already there", A_PW, UPDATE_SET, "a", A_PW},
        {"a delete of no one", A1, UPDATE_DELETE, "zed", A1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::run(with_user_file(c.before), [&] {
            sandbox::write_file(sandbox::TMP_FILE, "half written", 0600);
            ASSERT_EQ(locked_update(c.mode, c.user, c.mode == UPDATE_SET ? "pw" : nullptr, 0), 0);
            EXPECT_EQ(sandbox::logs(), (std::vector<LogLine>{{LOG_WARNING, "Deleted stray temporary file"}}));
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), c.after);
            EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
        });
    }
}

sandbox::Options without_shadow_group() {
    sandbox::Options o = with_user_file("a:" + R + ":1\n");
    o.shadow_group = false;
    return o;
}

sandbox::Options small_apache_fs() {
    // Three pages: the old file takes two, its new copy does not fit.
    sandbox::Options o = with_user_file(std::string(6000, '#') + "\n");
    // The old content is 6,001 bytes, two pages of 4 KiB. The copy needs two more, which makes
    // four where 12 KiB hold three, so writing it runs out of space although creating it works.
    o.apache_size = "12k";
    return o;
}

void make_tmp_file_a_directory() {
    ASSERT_EQ(mkdir(sandbox::TMP_FILE, 0700), 0);
    // With a file inside, the directory can be removed neither by unlink, which refuses
    // directories, nor by rmdir, which needs an empty one.
    sandbox::write_file(std::string(sandbox::TMP_FILE) + "/keep", "x");
}

// No inode left for a new file, while removing a missing one still says ENOENT:
// the directory, the user file and the operation's lock file beside it take
// the three there are.
void use_up_apache_inodes() {
    // Creating the lock file before the limit is lowered means that taking the lock needs no new
    // inode, and the temporary file is the one that fails, with ENOSPC.
    int fd = open(DIGEST_DIR_LOCK_FILE, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // A remount changes the limit of the mounted tmpfs and keeps its files. The source and the
    // type are ignored for it, hence the null pointers.
    ASSERT_EQ(mount(nullptr, "/etc/apache2", nullptr, MS_REMOUNT, "nr_inodes=3"), 0);
}

void make_user_file_a_directory() {
    ASSERT_EQ(unlink(sandbox::USER_FILE), 0);
    ASSERT_EQ(mkdir(sandbox::USER_FILE, 0755), 0);
}

// The factory data is there, but opening it fails with ELOOP, as a busy
// daemon's lookup fails with EMFILE: a cause other than a missing key.
void make_factory_data_unreadable() {
    ASSERT_EQ(unlink("/etc/unitinfo"), 0);
    // A link that points to itself never resolves, so opening it gives ELOOP. A link to a missing
    // path would give ENOENT, which counts as absent data and lets the update go on with a
    // fallback.
    ASSERT_EQ(symlink("/etc/unitinfo", "/etc/unitinfo"), 0);
}

// Holds one entry that is not bob's, so a lost or changed line of another user shows in the
// comparison. It stands above FAILURES because that table copies it at start-up.
const std::string A_FILE = "a:" + R + ":1\n";

// The refused names are those that would not read back as one entry of that user.
// "x\nadmin:Acme_0042:0123", for instance, would add a second line with an entry for admin, and
// "#a" would turn the line into a comment.
const Failure FAILURES[] = {
    {"set without a user file", with_user_file(""), [] { unlink(sandbox::USER_FILE); },
     UPDATE_SET, "bob", "pw", 0, ENOENT, {{LOG_ERR, "Failed to open digest user file 2"}}},
    {"delete without a user file", with_user_file(""), [] { unlink(sandbox::USER_FILE); },
     UPDATE_DELETE, "bob", nullptr, 0, ENOENT, {{LOG_ERR, "Failed to open digest user file 2"}}},
    {"stray temporary file that cannot be removed", with_user_file(A_FILE),
     make_tmp_file_a_directory, UPDATE_SET, "bob", "pw", 0, EISDIR,
     {{LOG_ERR, "Failed to clean up old temporary digest file 21"}}, true},
    {"temporary file cannot be created", with_user_file(A_FILE), use_up_apache_inodes,
     UPDATE_SET, "bob", "pw", 0, ENOSPC,
     {{LOG_ERR, "Failed to open temporary digest user file 28"}}},
    {"no group shadow", without_shadow_group(), [] {}, UPDATE_SET, "bob", "pw", 0, 1,
     {{LOG_ERR, "Unable set rights to file"}}},
    {"full file system", small_apache_fs(), [] {}, UPDATE_SET, "bob", "pw", 0, 1,
     {{LOG_ERR, "Unable to copy temp file"}}},
    // Only a regular file is old content, and nothing is written for any other.
    {"user file a directory", with_user_file(A_FILE), make_user_file_a_directory, UPDATE_SET, "bob",
     "pw", 0, EISDIR, {{LOG_ERR, "Failed to open digest user file 21"}}},
    // Factory data that is there but cannot be read now fails the update;
    // a fallback realm would write or drop entries the web server never uses.
    {"factory data unreadable", with_user_file(A_FILE), make_factory_data_unreadable, UPDATE_SET,
     "bob", "pw", 0, 1, {{LOG_ERR, "Unable to read serial number: Too many levels of symbolic links"}}},
    {"factory data unreadable for delete", with_user_file(A_FILE), make_factory_data_unreadable,
     UPDATE_DELETE, "a", nullptr, 0, 1,
     {{LOG_ERR, "Unable to read serial number: Too many levels of symbolic links"}}},
    {"factory data unreadable for init", with_user_file(A_FILE), make_factory_data_unreadable,
     UPDATE_INIT, "root", "first", 0, 1,
     {{LOG_ERR, "Unable to read serial number: Too many levels of symbolic links"}}},
    {"plain name with leading white space", with_user_file(A_FILE), [] {}, UPDATE_SET, " a", "pw",
     0, 1, {{LOG_ERR, "Invalid user name"}}},
    {"plain name with a leading hash", with_user_file(A_FILE), [] {}, UPDATE_DELETE, "#a", nullptr,
     0, 1, {{LOG_ERR, "Invalid user name"}}},
    {"null user", with_user_file(A_FILE), [] {}, UPDATE_SET, nullptr, "pw", 0, 1,
     {{LOG_ERR, "User is null"}}},
    {"null password", with_user_file(A_FILE), [] {}, UPDATE_SET, "bob", nullptr, 0, 1,
     {{LOG_ERR, "For this action you must supply a password"}}},
    {"null password for init", with_user_file(A_FILE), [] {}, UPDATE_INIT, "root", nullptr, 0, 1,
     {{LOG_ERR, "For this action you must supply a password"}}},
    {"newline in a plain name", with_user_file(A_FILE), [] {}, UPDATE_SET,
     "x\nadmin:Acme_0042:0123", "pw", 0, 1, {{LOG_ERR, "Invalid user name"}}},
    {"carriage return in a plain name", with_user_file(A_FILE), [] {}, UPDATE_SET, "bob\r", "pw",
     0, 1, {{LOG_ERR, "Invalid user name"}}},
    {"colon in a plain name", with_user_file(A_FILE), [] {}, UPDATE_DELETE, "a:Acme", nullptr, 0,
     1, {{LOG_ERR, "Invalid user name"}}},
};

const std::string NAME_256(256, 'n');
// Base64 writes 4 bytes for every 3 begun: 190 bytes give 64 groups, a key of 256 bytes, while 189
// give 63 groups and 252 bytes. So 190 is the shortest name whose key goes past 255.
const std::string WS_NAME_190(190, 'n');

TEST(Update, FailuresLeaveTheUserFileAsItWas) {
    for (const Failure &f : FAILURES) {
        SCOPED_TRACE(f.name);
        sandbox::run(f.options, [&] {
            f.arrange();
            // Read after arrange, which may itself remove or replace the user file. If there is
            // none, both reads give nullopt and compare equal, so the update must not have created
            // one either.
            std::optional<std::string> before = sandbox::read_file(sandbox::USER_FILE);
            EXPECT_EQ(locked_update(f.mode, f.user, f.password, f.ws), f.result);
            EXPECT_EQ(sandbox::logs(), f.logs);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), before);
            if (!f.tmp_file_stays) {
                EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
            }
        });
    }
}

// The old file is read in blocks: a line whose decisive start, or whose
// end, falls on either side of a block boundary is handled like any other.
TEST(Update, LinesAcrossBlockBoundaries) {
    constexpr std::size_t BLOCK = 64 * 1024;
    // The second target is one the web server joins from three lines.
    const std::string targets[] = {"bob:" + R + ":old\n", "  bo\\\nb:" + R + "\\\r\n:old\n"};
    // One sandbox serves all positions, which saves a fork for each; in return the user file has
    // to be written anew before every update.
    sandbox::run(with_user_file(""), [&] {
        const std::string entry = sandbox::entry_line("bob", "bob", R, "pw");
        for (const std::string &target : targets) {
            // Moves the target one byte at a time, from ending two bytes before the boundary to
            // starting two bytes after it. The first target has 18 bytes, so it starts at 65,516
            // up to 65,538, and every byte of it comes to lie on either side of the boundary once.
            for (std::size_t at = BLOCK - target.size() - 2; at <= BLOCK + 2; ++at) {
                SCOPED_TRACE(target + " at " + std::to_string(at));
                // For the target to start at byte at, the filler must be exactly that long. Its
                // lines must also fit the server's buffer, or a new entry would go before them
                // instead of in the target's place.
                const std::string filler = reader_lines::comment_lines(at);
                for (update_mode mode : {UPDATE_SET, UPDATE_DELETE}) {
                    sandbox::write_file(sandbox::USER_FILE, filler + target + "c\n", 0640);
                    ASSERT_EQ(locked_update(mode, "bob", "pw", 0), 0);
                    EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                              filler + (mode == UPDATE_SET ? entry : "") + "c\n");
                }
                // The file ends near the boundary without a newline: the
                // entry is appended on a line of its own.
                sandbox::write_file(sandbox::USER_FILE, filler + "a:" + R + ":1", 0640);
                // The last line has 13 bytes, so over the loop the end of the file also passes the
                // boundary. The missing newline has to be added before the entry in each position.
                ASSERT_EQ(locked_update(UPDATE_SET, "bob", "pw", 0), 0);
                EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), filler + "a:" + R + ":1\n" + entry);
            }
        }
    });
}

TEST(Update, RefusesKeysLongerThan255Bytes) {
    sandbox::run(with_user_file(A_FILE), [] {
        // The longest names that are accepted: a plain key of exactly 255 bytes, and a name whose
        // base64 key has 252.
        const std::string plain_255(255, 'n'), ws_189(189, 'n');
        EXPECT_EQ(locked_update(UPDATE_SET, NAME_256.c_str(), "pw", 0), 1);
        EXPECT_EQ(locked_update(UPDATE_SET, WS_NAME_190.c_str(), "pw", 1), 1);
        EXPECT_EQ(sandbox::take_logs(),
                  (std::vector<LogLine>{{LOG_ERR, "Invalid user name"}, {LOG_ERR, "Invalid user name"}}));
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), A_FILE);
        EXPECT_EQ(locked_update(UPDATE_SET, plain_255.c_str(), "pw", 0), 0);
        EXPECT_EQ(locked_update(UPDATE_SET, ws_189.c_str(), "pw", 1), 0);
        // New entries are appended in the order of the calls, and the two refused names have left
        // nothing between them.
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                  A_FILE + sandbox::entry_line(plain_255, plain_255, R, "pw") +
                      sandbox::entry_line(sandbox::base64(ws_189), ws_189, W, "pw"));
    });
}

// A list reads the file with the fast test of many keys (their lengths
// and hashes): the longest keys, 255 bytes plain and 252 in base64, are
// found like any other.
TEST(Update, ListsReachTheEntriesOfTheLongestKeys) {
    const std::string n255(255, 'n'), w189(189, 'w');
    auto plain_entry = [](const std::string &user, const char *password) {
        return sandbox::entry_line(user, user, R, password);
    };
    const std::string ws_old = sandbox::entry_line(sandbox::base64(w189), w189, W, "old");
    const std::string before = plain_entry(n255, "old") + A_FILE + ws_old;
    auto locked_list = [](update_mode mode, const std::vector<update_item> &items, int ws) {
        if (digest_lock_acquire() != APR_SUCCESS)
            return -1;
        int rc = digest_file_update_list(mode, items.data(), items.size(), ws);
        digest_lock_release();
        return rc;
    };
    sandbox::run(with_user_file(before), [&] {
        ASSERT_EQ(locked_list(UPDATE_SET, {{n255.c_str(), "new"}, {"b", "b"}}, 0), 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                  plain_entry(n255, "new") + A_FILE + ws_old + plain_entry("b", "b"));
        ASSERT_EQ(locked_list(UPDATE_SET, {{w189.c_str(), "new"}, {"b", "b"}}, 1), 0);
        const std::string ws_new = sandbox::entry_line(sandbox::base64(w189), w189, W, "new");
        const std::string ws_b = sandbox::entry_line(sandbox::base64("b"), "b", W, "b");
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                  plain_entry(n255, "new") + A_FILE + ws_new + plain_entry("b", "b") + ws_b);
        ASSERT_EQ(locked_list(UPDATE_DELETE, {{n255.c_str(), nullptr}, {"b", nullptr}}, 0), 0);
        ASSERT_EQ(locked_list(UPDATE_DELETE, {{w189.c_str(), nullptr}, {"b", nullptr}}, 1), 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), A_FILE);
    });
}

TEST(Update, NeedsTheOperationLock) {
    sandbox::run(with_user_file(A_FILE), [] {
        // Calls the update directly, not through locked_update. With no digest_lock_acquire before
        // it there is no pool to work with, so it returns 1 before the user file is touched.
        EXPECT_EQ(digest_file_update(UPDATE_SET, "bob", "pw", 0), 1);
        EXPECT_EQ(sandbox::logs(), (std::vector<LogLine>{{LOG_ERR, "No pool created"}}));
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), A_FILE);
    });
}

// A realm too long for the update's buffer falls back to the separator.
TEST(Update, UsesTheFallbackRealmWhenTheRealmIsTooLong) {
    sandbox::Options o = with_user_file("");
    // The realm would be the brand, "_" and "0042", 260 bytes in all.
    o.brand = std::string(255, 'B');
    sandbox::run(o, [] {
        ASSERT_EQ(locked_update(UPDATE_SET, "bob", "pw", 0), 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), sandbox::entry_line("bob", "bob", "_", "pw"));
        EXPECT_TRUE(sandbox::logged(LOG_WARNING, "Buffer too small. Using default realm '_'"));
    });
}

// A key the unit does not have keeps its fallback, with a warning; so does
// factory data that is not there at all (a link to nothing).
TEST(Update, FallsBackWhenFactoryDataIsAbsent) {
    struct {
        const char *name;
        std::optional<std::string> brand, serial;
        std::function<void()> arrange;
        // Brand and serial are joined by "_", and each missing part is replaced by itself: without
        // a serial "Acme_" remains, without a brand "MORV" takes its place, and without both the
        // realm is "MORV_".
        std::string realm;
        // Compared in order: when both keys are missing, the warning for the serial number comes
        // before the one for the brand.
        std::vector<LogLine> logs;
    } cases[] = {
        {"no serial number", "Acme", std::nullopt, [] {}, "Acme_",
         {{LOG_WARNING, "Unable to read serial number: No such file or directory"}}},
        {"no brand", std::nullopt, "0042", [] {}, "MORV_0042",
         {{LOG_WARNING, "Unable to read brand: No such file or directory"}}},
        {"factory data a link to nothing", "Acme", "0042",
         [] {
             // symlink fails on a path that exists, so the factory file the sandbox wrote has to
             // go first.
             ASSERT_EQ(unlink("/etc/unitinfo"), 0);
             ASSERT_EQ(symlink("/nowhere", "/etc/unitinfo"), 0);
         },
         "MORV_",
         {{LOG_WARNING, "Unable to read serial number: No such file or directory"},
          {LOG_WARNING, "Unable to read brand: No such file or directory"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Options o = with_user_file(A_FILE);
        o.brand = c.brand;
        o.serial = c.serial;
        sandbox::run(o, [&] {
            c.arrange();
            ASSERT_EQ(locked_update(UPDATE_SET, "bob", "pw", 0), 0);
            // The entry of a stays although its realm is not the one in use now; bob's goes after
            // it under the fallback realm.
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                      A_FILE + sandbox::entry_line("bob", "bob", c.realm, "pw"));
            EXPECT_EQ(sandbox::logs(), c.logs);
        });
    }
}

}  // namespace
