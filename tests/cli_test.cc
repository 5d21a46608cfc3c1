// SPDX-License-Identifier: Apache-2.0
// The authfile command as a user or a script runs it: the real binary, in
// the sandbox, with its exit status, its messages and the resulting file.
#include "process.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sandbox::read_file;
using sandbox::USER_FILE;

// The two realms the cases expect. Nearly all expected entries and messages below are built from
// them, and strings at namespace scope are initialised in the order they stand, so constants made
// from R or W, such as A_FILE and ADDED_ALICE, must stay below these two lines.
const std::string R = sandbox::PLAIN_REALM;
const std::string W = sandbox::WS_REALM;
// One entry of user a in the plain realm whose last field is "1", which is no MD5 digest. No
// password can match it, so a set for a on this file is a change whatever the input. Cases that
// need the stored password to match start from plain("a", "1") instead, where "1" is hashed.
const std::string A_FILE = "a:" + R + ":1\n";

// Every password in these cases holds this, and no output may.
const std::string SECRET = "s3cr";

// A literal with NUL bytes in it, whole.
template <std::size_t N> std::string bytes(const char (&text)[N]) { return std::string(text, N - 1); }

// The entry line expected for a user of the plain realm, newline included, so lines can be joined
// with + to give the whole file. The name is passed twice because the line's key is the name
// itself; ws below passes its base64 form for the key and the bare name second.
std::string plain(const std::string &user, const std::string &password) {
    return sandbox::entry_line(user, user, R, password);
}

// The same for the WS realm. Because the key is base64 here, a name with ':' or a line break still
// makes a single well-formed line, which the cases for such names rely on.
std::string ws(const std::string &user, const std::string &password) {
    return sandbox::entry_line(sandbox::base64(user), user, W, password);
}

// Runs the tool with input on its standard input and returns status, output and error. On the way
// it checks that SECRET shows in neither stream, so a password typed into a case should contain
// it; short ones such as "1" pass through unchecked. The check is an EXPECT, so the caller still
// gets the result and goes on. Without input the tool meets the end of its standard input at once.
process::Result authfile(const std::vector<std::string> &args, const std::string &input = "") {
    std::vector<std::string> argv = {AUTHFILE_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Result r = process::run(argv, input);
    EXPECT_EQ((r.out + r.err).find(SECRET), std::string::npos) << r.out << r.err;
    return r;
}

// std::nullopt means there is no user file at all, while "" makes an empty one. The tool tells
// these apart (exit status 3 for the first, a normal change for the second), so choose
// deliberately.
sandbox::Options with_user_file(std::optional<std::string> content) {
    sandbox::Options o;
    o.user_file = std::move(content);
    return o;
}

// Standard error holds what the library logged, as syslog got it, then the
// tool's own lines.
std::string shown_logs() {
    // Builds the text the tool should have put before its own lines. Tests either compare it as
    // the first part of r.err or cut it off with r.err.substr(shown_logs().size()). That cut
    // throws std::out_of_range when more was logged than standard error holds, and lands in the
    // wrong place if the log still has lines of an earlier run, hence take_logs between two
    // failing runs.
    std::string shown;
    for (const sandbox::LogLine &line : sandbox::logs())
        shown += "authfile: " + line.text + "\n";
    return shown;
}

// ---- usage -------------------------------------------------------------------------

struct Usage {
    std::vector<std::string> args;
    // Just the part that differs: the test puts "authfile: " before it and " (try 'authfile
    // --help')" after it.
    std::string hint;
};

TEST(Cli, UsageErrorsExitTwoWithAOneLineHint) {
    // An option may stand before or after the command, and an unknown one is blamed on the command
    // when there is one: {"--force", "set", "alice"} gives "set: unknown option", {"--force"}
    // alone gives no command's name. A short option is reported by its long form, so -y with
    // delete is named '--yes'. A known option without a command, as in {"--ws"}, is still "no
    // command given".
    const std::vector<Usage> cases = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"set"}, "set takes one USER"},
        {{"set", "alice", "bob"}, "set takes one USER"},
        {{"set", "--force", "alice"}, "set: unknown option '--force'"},
        {{"delete", "--ws"}, "delete takes one USER"},
        {{"init", "--ws"}, "init: unknown option '--ws'"},
        {{"init", "root"}, "init takes no USER"},
        {{"realm", "x"}, "realm takes no USER"},
        {{"set-list", "alice"}, "set-list takes no USER"},
        {{"delete-list"}, "delete-list takes at least one USER"},
        {{"delete-list", "--ws"}, "delete-list takes at least one USER"},
        {{"--ws"}, "no command given"},
        {{"--force", "set", "alice"}, "set: unknown option '--force'"},
        {{"--force"}, "unknown option '--force'"},
        {{"--ws", "init"}, "init: unknown option '--ws'"},
        {{"alice", "set"}, "unknown command 'alice'"},
        {{"check"}, "check takes one USER"},
        {{"check", "a", "b"}, "check takes one USER"},
        {{"list", "a"}, "list takes no USER"},
        {{"--porcelain", "set", "--frob", "a"}, "set: unknown option '--frob'"},
        {{"delete", "-y", "a"}, "delete: unknown option '--yes'"},
    };
    // One sandbox serves all the cases, since a usage error may leave no trace. The user file is
    // compared once, after the last of them, so a failure there does not say which case changed
    // it; the exit status checks do.
    sandbox::run(with_user_file(A_FILE), [&] {
        for (const Usage &c : cases) {
            SCOPED_TRACE(c.hint);
            // A password is offered although no case should get as far as reading it, so
            // authfile's search for SECRET also covers the usage messages.
            process::Result r = authfile(c.args, "pw-s3cr\n");
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "authfile: " + c.hint + " (try 'authfile --help')\n");
        }
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
        // The library's update functions take the lock before they touch the user file, so an
        // absent lock file shows that no call got that far. Other tests use the same sign.
        EXPECT_FALSE(sandbox::exists(sandbox::LOCK_FILE)) << "the library was never called";
    });
}

// There is no sandbox around these runs, so a command added here must not be one that changes
// files. "set alice --help" is fine because the option has to win over the command: the test
// requires the output to be the plain help text.
TEST(Cli, HelpAndVersion) {
    process::Result help = authfile({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match at the very start and nowhere else, so this asks whether the
    // text begins with the usage line. The same idiom is used for other prefixes below.
    EXPECT_EQ(help.out.rfind("Usage: authfile [--ws] COMMAND", 0), 0u) << help.out;
    for (const char *command : {"set [--ws] USER", "delete [--ws] USER", "init", "realm [--ws]",
                                "set-list [--ws]", "delete-list [--ws] USER...", "list [--ws]",
                                "check [--ws] USER", "--dry-run", "--porcelain", "--quiet",
                                "--allow-empty", "--yes"})
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    EXPECT_EQ(help.err, "");
    process::Result version = authfile({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "authfile " AUTHFILE_VERSION "\n");
    // Anywhere on the line, as with other tools.
    EXPECT_EQ(authfile({"set", "alice", "--help"}).out, help.out);
    EXPECT_EQ(authfile({"realm", "--version"}).out, version.out);
}

// ---- single operations -----------------------------------------------------------

TEST(Cli, RealmIsPrinted) {
    // The realm goes to standard output alone, and --ws selects the other realm on either side of
    // the command word.
    sandbox::run([] {
        EXPECT_EQ(authfile({"realm"}).out, R + "\n");
        EXPECT_EQ(authfile({"realm", "--ws"}).out, W + "\n");
        EXPECT_EQ(authfile({"--ws", "realm"}).out, W + "\n");
    });
}

// A successful change: what is typed, and all that may be seen of it afterwards. Both texts are
// compared whole, so an additional log line or a stray byte in the file fails the case.
struct SetCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string after;
    std::string said;  // standard error: the feedback
    // Last, and with a default, so that rows which start from A_FILE can leave it out. A row that
    // names it usually needs an entry whose password really matches.
    std::string before = A_FILE;
};

const std::string ADDED_ALICE = "authfile: added user alice in realm " + R + "\n";
const std::string ADDED_WS_ALICE = "authfile: added user alice in realm " + W + "\n";

TEST(Cli, SetAndDeleteChangeTheFile) {
    // A new user is appended and a known one is replaced where it stood. The password is the first
    // line without its "\n" or "\r\n" and nothing else is trimmed: " a s3cr:x " keeps its spaces
    // and colon, and "a\rs3cr" keeps its "\r" because no "\n" follows it directly. Setting "1" on
    // plain("a", "1") finds the same entry and reports "unchanged".
    const std::vector<SetCase> cases = {
        {"one line", {"set", "alice"}, "pw-s3cr\n", A_FILE + plain("alice", "pw-s3cr"), ADDED_ALICE},
        {"no newline at the end", {"set", "alice"}, "pw-s3cr", A_FILE + plain("alice", "pw-s3cr"),
         ADDED_ALICE},
        {"a line ended by \\r\\n", {"set", "alice"}, "pw-s3cr\r\n",
         A_FILE + plain("alice", "pw-s3cr"), ADDED_ALICE},
        {"only the first line counts, the rest is left unread", {"set", "alice"},
         "pw-s3cr\nmore\n\n", A_FILE + plain("alice", "pw-s3cr"), ADDED_ALICE},
        {"spaces and colons kept", {"set", "alice"}, " a s3cr:x \n",
         A_FILE + plain("alice", " a s3cr:x "), ADDED_ALICE},
        {"a \\r inside kept", {"set", "alice"}, "a\rs3cr\n", A_FILE + plain("alice", "a\rs3cr"),
         ADDED_ALICE},
        {"empty line, empty password when asked for", {"set", "--allow-empty", "alice"}, "\n",
         A_FILE + plain("alice", ""), ADDED_ALICE},
        {"changed in place", {"set", "a"}, "pw-s3cr\n", plain("a", "pw-s3cr"),
         "authfile: changed the password of user a in realm " + R + "\n"},
        {"the same password again", {"set", "a"}, "1\n", plain("a", "1"),
         "authfile: user a in realm " + R + " unchanged\n", plain("a", "1")},
        {"ws realm", {"set", "--ws", "alice"}, "pw-s3cr\n", A_FILE + ws("alice", "pw-s3cr"),
         ADDED_WS_ALICE},
        {"option after the user", {"set", "alice", "--ws"}, "pw-s3cr\n",
         A_FILE + ws("alice", "pw-s3cr"), ADDED_WS_ALICE},
        {"option before the command", {"--ws", "set", "alice"}, "pw-s3cr\n",
         A_FILE + ws("alice", "pw-s3cr"), ADDED_WS_ALICE},
        {"a name beginning with a dash", {"set", "--", "-alice"}, "pw-s3cr\n",
         A_FILE + plain("-alice", "pw-s3cr"), "authfile: added user -alice in realm " + R + "\n"},
        {"quiet", {"set", "-q", "alice"}, "pw-s3cr\n", A_FILE + plain("alice", "pw-s3cr"), ""},
        {"delete", {"delete", "a"}, "", "", "authfile: removed user a from realm " + R + "\n"},
        {"delete of an unknown user", {"delete", "zed"}, "", A_FILE,
         "authfile: user zed was not in realm " + R + "\n"},
        {"delete in the ws realm leaves the plain entry", {"delete", "--ws", "a"}, "", A_FILE,
         "authfile: user a was not in realm " + W + "\n"},
        {"delete, quietly", {"--quiet", "delete", "a"}, "", "", ""},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new sandbox for each row, so that no entry or lock file of one case reaches the next.
        sandbox::run(with_user_file(c.before), [&] {
            process::Result r = authfile(c.args, c.input);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.said);
            EXPECT_EQ(read_file(USER_FILE), c.after);
            // The mode is checked even where nothing was changed or the last entry was deleted.
            // The ASSERT below has to come before st is dereferenced, and it leaves the lambda,
            // not the loop: the remaining cases still run.
            std::optional<sandbox::FileState> st = sandbox::user_file_state();
            ASSERT_TRUE(st);
            EXPECT_EQ(st->mode, 0640u);
        });
    }
}

// Runs argv with input written into a pipe whose other end stays open
// until the program has ended, as a coprocess or an expect-like driver
// keeps it; killed, with status -1, when it has not ended in 30 seconds.
process::Result with_the_pipe_kept_open(const std::vector<std::string> &argv,
                                        const std::string &input) {
    // mkstemp overwrites the X's, so these must be writable arrays. Output goes to files and not
    // to pipes because nobody reads it while the program runs: a full pipe would stop the program,
    // and the wait below would take that for a hang.
    char out_path[] = "/tmp/cli-out-XXXXXX", err_path[] = "/tmp/cli-err-XXXXXX";
    const int out = mkstemp(out_path), err = mkstemp(err_path);
    int in[2];
    if (out < 0 || err < 0 || pipe(in) != 0)
        return {-1, "", "no pipe or file"};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leads a process group of its own, so that kill(-pid) further down reaches the
        // shell and whatever the shell has started, and not the test itself.
        setpgid(0, 0);
        // 126 here and 127 after execvp are the codes a shell gives for a command it cannot run or
        // cannot find. They come back as r.status, so a broken setup is not mistaken for a result
        // of the tool, whose codes in these tests are far smaller or 130.
        if (dup2(in[0], 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        close(in[1]);  // only the test holds the writing end
        std::vector<char *> args;
        // execvp takes pointers to non-const characters but does not write through them. They
        // point into the child's copy of argv, which lives until the exec, and the null pointer
        // added below marks the end of the list.
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // The status stays -1 unless the program is seen to exit normally, so a failed write, a
    // timeout and a death by signal all look the same to the caller.
    process::Result r{-1, "", ""};
    // The input is written in one go before anyone waits for the program. It must therefore fit
    // into the pipe's buffer or be read meanwhile, as the 27 bytes used here do; a much longer
    // text could block the test in this write.
    if (write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size())) {
        int status = 0;
        pid_t ended = 0;
        // 3000 ticks of 10 ms make the 30 seconds. waitpid with WNOHANG returns 0 while the
        // program runs; its pid or an error ends the loop at once, so a quick program costs one
        // tick at most beyond its own time.
        for (int tick = 0; tick < 3000 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++tick)
            usleep(10 * 1000);
        if (ended == pid && WIFEXITED(status))
            r.status = WEXITSTATUS(status);
    }
    // Sent in any case: after a timeout it ends the program, and after a normal exit it ends
    // children the shell may have left behind. The waitpid below then reaps a killed shell, or has
    // nothing to wait for when the loop has already done so.
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The writing end is given up only here, after the program is gone. Closing it any earlier
    // would let a tool that reads to the end of its input pass the test.
    close(in[1]);
    r.out = read_file(out_path).value_or("");
    r.err = read_file(err_path).value_or("");
    close(out);
    close(err);
    unlink(out_path);
    unlink(err_path);
    return r;
}

// A password is its line and no more: the tool reads up to the line's end
// and not past it, so it answers a caller that keeps the pipe open, and
// whatever follows is left to the next reader, from a pipe as from a file.
TEST(Cli, APasswordIsReadUpToItsLineAndNotPast) {
    // Four readers share one standard input. With sh -c the first word after the script becomes
    // $0, here the path of the tool. The && stops at the first command that fails, and its status
    // is then the status of the whole.
    const std::string script =
        "\"$0\" set alice && \"$0\" set bob && \"$0\" check alice && head -n 1";
    // Who gets what: "a-s3cr\r\n" goes to set alice, "b-s3cr\n" to set bob, "a-s3cr\n" to check
    // alice, and "rest\n" is left for head. A tool that read a block ahead would take the lines of
    // its successors, and set bob would find no password.
    const std::string input = "a-s3cr\r\nb-s3cr\na-s3cr\nrest\n";
    for (const bool kept_open : {true, false}) {
        SCOPED_TRACE(kept_open ? "a pipe kept open" : "a file");
        sandbox::run(with_user_file(A_FILE), [&] {
            const std::vector<std::string> argv = {"sh", "-c", script, AUTHFILE_CLI};
            process::Result r =
                kept_open ? with_the_pipe_kept_open(argv, input) : process::run(argv, input);
            EXPECT_EQ(r.status, 0) << r.err;
            // The tool prints nothing on standard output without --porcelain, so all that is there
            // comes from head.
            EXPECT_EQ(r.out, "rest\n");
            EXPECT_EQ(r.err, ADDED_ALICE + "authfile: added user bob in realm " + R + "\n" +
                                 "authfile: the password of user alice in realm " + R +
                                 " matches\n");
            EXPECT_EQ(read_file(USER_FILE),
                      A_FILE + plain("alice", "a-s3cr") + plain("bob", "b-s3cr"));
        });
    }
}

TEST(Cli, InitResetsTheFileToRoot) {
    // The file does not exist at first, so the first init has to create it; the second must drop
    // alice again. "first" is the initial root password that the sandbox's configuration gives,
    // the same one that failing() below spells out.
    sandbox::run(with_user_file(std::nullopt), [] {
        process::Result r = authfile({"init"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(USER_FILE), plain("root", "first"));
        ASSERT_EQ(authfile({"set", "alice"}, "pw-s3cr\n").status, 0);
        ASSERT_EQ(authfile({"init"}).status, 0);
        EXPECT_EQ(read_file(USER_FILE), plain("root", "first"));
    });
}

// The example configuration sets nothing: a device that ships it as it is
// gets no known root password, and init says why it refuses.
TEST(Cli, InitWithTheExampleConfigurationRefuses) {
    sandbox::Options o = with_user_file(A_FILE);
    o.conf = read_file(AUTHFILE_EXAMPLE_CONF);
    // Without this check an unreadable example would leave o.conf empty, which means no
    // configuration file at all, and the test would fail over a different message ("does not
    // exist") without showing the reason.
    ASSERT_TRUE(o.conf);
    sandbox::run(o, [] {
        process::Result r = authfile({"init"});
        EXPECT_EQ(r.status, 1);
        // Two voices in one stream: the first line is what the library logged, the second is the
        // tool's own explanation with the remedy.
        EXPECT_EQ(r.err, "authfile: No initial root password configured\n"
                         "authfile: init failed: /etc/authfile.conf sets no "
                         "initial_root_password; add the line initial_root_password=VALUE, see "
                         "authfile.conf(5)\n");
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
    });
}

// The library leaves the file alone for a locked root and succeeds; the
// tool says so and exits 4, which a provisioning script can tell from a
// reset, and the set that follows does not send the administrator back to
// an init that cannot help.
const std::string LOCKED = "authfile: init: root's password is locked in the shadow database, ";
// The command the tool recommends, quoted whole in several expected messages. The tests carry it
// out with write_file, using an empty text, mode 0640, owner 0 and the group id of shadow, and
// then check that the advice works.
const std::string CREATE_EMPTY =
    "install -o root -g shadow -m 0640 /dev/null /etc/apache2/digest_auth_passwd";

TEST(Cli, InitOnALockedRootExitsFourAndSaysWhatToDo) {
    // The first character alone decides. "!" and "*" stand by themselves, and "!$6$saltsalt$hash"
    // is a password locked with its hash kept behind the "!"; the hash after it must not make the
    // account count as usable.
    for (const char *locked : {"!", "*", "!$6$saltsalt$hash"}) {
        for (std::optional<std::string> file : {std::optional<std::string>(A_FILE),
                                                std::optional<std::string>()}) {
            SCOPED_TRACE(std::string(locked) + (file ? " with a file" : " without a file"));
            sandbox::Options o = with_user_file(file);
            o.root_password = locked;
            sandbox::run(o, [&] {
                process::Result r = authfile({"init"});
                EXPECT_EQ(r.status, 4);
                // Compared whole and without shown_logs: digest_user_init returns 0 for a locked
                // root and logs nothing, so the text is the tool's alone. Its ending depends on
                // whether there is a file to leave as it was.
                EXPECT_EQ(r.err, LOCKED + (file ? "so the user file was left as it was; give root "
                                                  "a password (passwd root) and run init again "
                                                  "to reset it\n"
                                                : "so no user file was made; give root a password "
                                                  "(passwd root) and run init again, or create "
                                                  "an empty one (" + CREATE_EMPTY +
                                                      ") and add users with 'authfile set'\n"));
                // Both sides are optional, so this covers both cases: the same text as before, or
                // still no file.
                EXPECT_EQ(read_file(USER_FILE), file);
                if (file)
                    return;
                // Reached without a user file only; the return above ends this round and not the
                // loops. It checks that set does not recommend init, as it otherwise does for an
                // absent file, since init would make none here.
                r = authfile({"set", "alice"}, "pw-s3cr\n");
                EXPECT_EQ(r.status, 3);
                EXPECT_EQ(r.err.substr(shown_logs().size()),
                          "authfile: set alice failed: there is no user file yet, and 'authfile "
                          "init' cannot create it while root's password is locked; create an "
                          "empty one (" + CREATE_EMPTY + ") and try again\n");
                // Done as told, the set works.
                sandbox::write_file(USER_FILE, "", 0640, 0, sandbox::Options{}.shadow_gid);
                EXPECT_EQ(authfile({"set", "alice"}, "pw-s3cr\n").status, 0);
                EXPECT_EQ(read_file(USER_FILE), plain("alice", "pw-s3cr"));
            });
        }
    }
}

// No /etc/apache2 at all: the case's tmpfs gone, and the directory below it,
// which the overlay on /etc only hides from this case.
void remove_user_dir() {
    // Call this inside sandbox::run and nowhere else, as it deletes a directory under /etc.
    // MNT_DETACH takes the mount away at once even if something still uses it. The function
    // returns void because ASSERT needs that, and a failed ASSERT ends just this function, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(umount2("/etc/apache2", MNT_DETACH), 0);
    std::error_code error;
    std::filesystem::remove_all("/etc/apache2", error);
    ASSERT_FALSE(error) << error.message();
}

// init creates the file, so a missing directory is a failure like any
// other, not the "no user file yet" that sends set back to init; set is
// told to create the directory first.
TEST(Cli, WithoutTheDirectoryTheToolSaysToCreateIt) {
    sandbox::run(with_user_file(std::nullopt), [] {
        ASSERT_NO_FATAL_FAILURE(remove_user_dir());
        process::Result r = authfile({"init"});
        // Status 1 for init but 3 for the set below: 3 says that there is no user file to change
        // yet, which cannot be the complaint of the command that creates the file.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(shown_logs().size()),
                  "authfile: init failed: the directory /etc/apache2 does not exist; create it "
                  "(mkdir -m 0755 /etc/apache2) and run 'authfile init' again\n");
        // Drops what init logged, so that shown_logs covers the next command alone and the cut
        // further down falls where the tool's own line begins.
        sandbox::take_logs();
        r = authfile({"set", "alice"}, "pw-s3cr\n");
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err.substr(shown_logs().size()),
                  "authfile: set alice failed: the directory /etc/apache2 does not exist; create "
                  "it (mkdir -m 0755 /etc/apache2), then 'authfile init' creates the user file\n");
        // Done as told, init and set work.
        ASSERT_EQ(mkdir("/etc/apache2", 0755), 0);
        // The directory was made by hand just above. The order is the one the message gave,
        // directory first and then init, and the set at the end shows that the file init made can
        // be used.
        EXPECT_EQ(authfile({"init"}).status, 0);
        EXPECT_EQ(authfile({"set", "alice"}, "pw-s3cr\n").status, 0);
        EXPECT_EQ(read_file(USER_FILE), plain("root", "first") + plain("alice", "pw-s3cr"));
    });
}

// ---- failures -------------------------------------------------------------------

// What stands at the user file's path instead of a regular file.
enum class Planted { nothing, directory, symlink, fifo, group_fifo, full_disk };

// One failing command. The options build the sandbox, planted puts an obstacle into it, and then
// the command runs. A row with neither log nor planted claims that the tool refused by itself and
// the library was not called.
struct Failure {
    const char *name;
    // options.user_file is also the content expected afterwards: a failed command must leave the
    // file as it was, or still absent.
    sandbox::Options options;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string message;  // the tool's own lines, at the end of standard error
    // Empty for the rows with a directory or a link at the user file's path too. There it means
    // merely that the library's line is not pinned; the test still requires that something was
    // logged.
    std::optional<sandbox::LogLine> log;  // what the library logged, if it was called
    Planted planted = Planted::nothing;
};

// The rest of /etc/apache2 taken by another file, as on a full flash.
void fill_user_dir() {
    // Use it with options from full(), whose small size for /etc/apache2 makes the loop end soon.
    int fd = open("/etc/apache2/filler", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Writes whole blocks until one fails. The errno check after the loop makes sure that it
    // stopped for want of space and not for another reason, so nothing that could change errno may
    // come between the two.
    while (write(fd, block.data(), block.size()) > 0)
        ;
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

sandbox::Options full(std::string user_file) {
    sandbox::Options o = with_user_file(std::move(user_file));
    o.apache_size = "64k";
    return o;
}

// With the defaults nothing is wrong: each argument takes away one thing a change or an init
// needs, namely the user file, the group shadow or the configuration. std::nullopt for conf means
// no configuration file, which the tool words differently from a file without the setting.
sandbox::Options failing(std::optional<std::string> user_file, bool shadow_group = true,
                         std::optional<std::string> conf = "initial_root_password=first\n") {
    sandbox::Options o = with_user_file(std::move(user_file));
    o.shadow_group = shadow_group;
    o.conf = std::move(conf);
    return o;
}

// Shared by the real failures and the dry runs further down, so that a dry run is held to the same
// words as the change it stands for.
const std::string NO_FILE = "there is no user file yet; 'authfile init' creates it\n";
const std::string NO_GROUP = "there is no group 'shadow', which the user file is given to for "
                             "the web server's worker; create it (groupadd --system shadow) and "
                             "try again\n";
// The "0 bytes" is literal: it holds because fill_user_dir leaves nothing free. A case with some
// room left would print another number.
const std::string NO_ROOM = "No space left on device: /etc/apache2 has 0 bytes free, less than "
                            "the user file takes, and a change writes the whole file anew beside "
                            "the old one; make room there and try again\n";
// The cause is known: the library refused no item, so none was applied.
const std::string LIST_AFTER = ": none of the items was applied\n";

sandbox::Options with_conf(std::optional<std::string> conf) {
    return failing(A_FILE, true, std::move(conf));
}

TEST(Cli, FailuresSayWhatWasMissingAndWhatToDo) {
    // Some numbers in these rows matter. The configuration of 65 KiB is just above the 64 KiB the
    // message names. std::string("s3cr\0x\n", 7) gives its length because a plain literal would
    // end at the NUL. A WS name of 190 bytes becomes 256 base64 characters, the length at which
    // the list test below has a plain name refused. In the logged "user file 2" the 2 is ENOENT.
    const std::vector<Failure> cases = {
        {"set before the file exists", failing(std::nullopt), {"set", "alice"}, "pw-s3cr\n", 3,
         "authfile: set alice failed: " + NO_FILE,
         sandbox::LogLine{LOG_ERR, "Failed to open digest user file 2"}},
        {"delete before the file exists", failing(std::nullopt), {"delete", "alice"}, "", 3,
         "authfile: delete alice failed: " + NO_FILE,
         sandbox::LogLine{LOG_ERR, "Failed to open digest user file 2"}},
        {"a set list before the file exists", failing(std::nullopt), {"set-list"}, "bob:b-s3cr\n",
         3, "authfile: set-list failed: " + NO_FILE + "authfile: set-list" + LIST_AFTER,
         sandbox::LogLine{LOG_ERR, "Failed to open digest user file 2"}},
        {"a delete list before the file exists", failing(std::nullopt), {"delete-list", "a"}, "",
         3, "authfile: delete-list failed: " + NO_FILE + "authfile: delete-list" + LIST_AFTER,
         sandbox::LogLine{LOG_ERR, "Failed to open digest user file 2"}},
        {"set without a group shadow", failing(A_FILE, false), {"set", "alice"}, "pw-s3cr\n", 1,
         "authfile: set alice failed: " + NO_GROUP,
         sandbox::LogLine{LOG_ERR, "Unable set rights to file"}},
        {"init without a group shadow", failing(A_FILE, false), {"init"}, "", 1,
         "authfile: init failed: " + NO_GROUP,
         sandbox::LogLine{LOG_ERR, "Unable set rights to file"}},
        {"a list the library fails", failing(A_FILE, false), {"set-list"}, "bob:b-s3cr\n", 1,
         "authfile: set-list failed: " + NO_GROUP + "authfile: set-list" + LIST_AFTER,
         sandbox::LogLine{LOG_ERR, "Unable set rights to file"}},
        {"a delete list the library fails", failing(A_FILE, false), {"delete-list", "a"}, "", 1,
         "authfile: delete-list failed: " + NO_GROUP + "authfile: delete-list" + LIST_AFTER,
         sandbox::LogLine{LOG_ERR, "Unable set rights to file"}},
        {"init without a configuration file", with_conf(std::nullopt), {"init"}, "", 1,
         "authfile: init failed: /etc/authfile.conf does not exist; create it (root:root, mode "
         "0600) with the line initial_root_password=VALUE, see authfile.conf(5) and the example " +
             std::string(AUTHFILE_INSTALLED_EXAMPLE) + "\n",
         sandbox::LogLine{LOG_ERR, "No initial root password configured"}},
        {"init with an empty password", with_conf("# set\ninitial_root_password=\n"), {"init"}, "",
         1,
         "authfile: init failed: /etc/authfile.conf sets no initial_root_password; add the line "
         "initial_root_password=VALUE, see authfile.conf(5)\n",
         sandbox::LogLine{LOG_ERR, "No initial root password configured"}},
        {"init with a huge configuration", with_conf(std::string(65 * 1024, '#')), {"init"}, "", 1,
         "authfile: init failed: /etc/authfile.conf is larger than 64 KiB, more than its one "
         "setting needs; keep the line initial_root_password=VALUE\n",
         sandbox::LogLine{LOG_ERR, "No initial root password configured"}},
        {"a user file that is a directory", failing(std::nullopt), {"set", "alice"}, "pw-s3cr\n",
         1,
         "authfile: set alice failed: /etc/apache2/digest_auth_passwd is not a regular file; "
         "move it away, then run 'authfile init'\n",
         std::nullopt, Planted::directory},
        {"a user file that is a symbolic link", failing(std::nullopt), {"delete", "a"}, "", 1,
         "authfile: delete a failed: /etc/apache2/digest_auth_passwd is a symbolic link, which is "
         "not followed; put the file itself in its place\n",
         std::nullopt, Planted::symlink},
        // The C library opens /etc/group blocking: the tool must not hang
        // in its own lookup after the library refused.
        {"a FIFO in place of /etc/group", failing(A_FILE), {"set", "alice"}, "pw-s3cr\n", 1,
         "authfile: set alice failed: /etc/group is not a regular file; put the group file itself "
         "in its place\n",
         sandbox::LogLine{LOG_ERR, "Unable set rights to file"}, Planted::group_fifo},
        // The library says only which step failed; the tool names the cause.
        {"a set list on a full disk", full(A_FILE), {"set-list"}, "bob:b-s3cr\n", 1,
         "authfile: set-list failed: " + NO_ROOM + "authfile: set-list" + LIST_AFTER,
         sandbox::LogLine{LOG_ERR, "Unable to copy temp file"}, Planted::full_disk},
        {"a set on a full disk", full(A_FILE), {"set", "bob"}, "b-s3cr\n", 1,
         "authfile: set bob failed: " + NO_ROOM,
         sandbox::LogLine{LOG_ERR, "Unable to copy temp file"}, Planted::full_disk},
        {"no password on standard input", failing(A_FILE), {"set", "alice"}, "", 1,
         "authfile: set: no password on standard input (one line expected); nothing changed\n",
         std::nullopt},
        {"a password with a NUL byte", failing(A_FILE), {"set", "alice"},
         std::string("s3cr\0x\n", 7), 1,
         "authfile: set: the password holds a NUL byte; nothing changed\n", std::nullopt},
        {"a name the library refuses", failing(A_FILE), {"set", "al:ice"}, "pw-s3cr\n", 1,
         "authfile: set: a user name with a line break or ':'; nothing changed\n", std::nullopt},
        {"a name the web server reads as a comment", failing(A_FILE), {"set", "#dave"},
         "pw-s3cr\n", 1,
         "authfile: set: a user name beginning with white space or '#'; nothing changed\n",
         std::nullopt},
        {"an empty name", failing(A_FILE), {"set", ""}, "pw-s3cr\n", 1,
         "authfile: set: an empty user name; nothing changed\n", std::nullopt},
        {"a ws name too long for its key", failing(A_FILE), {"set", "--ws", std::string(190, 'u')},
         "pw-s3cr\n", 1,
         "authfile: set: a user name longer than the file can hold; nothing changed\n",
         std::nullopt},
    };
    for (const Failure &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::run(c.options, [&] {
            const bool planted = c.planted != Planted::nothing;
            if (c.planted == Planted::directory) {
                ASSERT_EQ(mkdir(USER_FILE, 0755), 0);
            } else if (c.planted == Planted::symlink) {
                // The link's target is a valid user file with an entry for a. If the tool or the
                // library followed the link, "delete a" would succeed and empty this file, which
                // the comparison at the end would show.
                sandbox::write_file("/tmp/elsewhere", A_FILE, 0640);
                ASSERT_EQ(symlink("/tmp/elsewhere", USER_FILE), 0);
            } else if (c.planted == Planted::group_fifo) {
                // The FIFO has to replace the group file, not stand beside it. Opening a FIFO for
                // reading blocks until a writer comes, and none does here, so any plain lookup of
                // a group would hang.
                ASSERT_EQ(unlink("/etc/group"), 0);
                ASSERT_EQ(mkfifo("/etc/group", 0644), 0);
            } else if (c.planted == Planted::full_disk) {
                fill_user_dir();
            }
            process::Result r = authfile(c.args, c.input);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, "");
            // With a directory or a link planted at the user file's path there is no regular file
            // to compare with the options. The case of the FIFO at /etc/group skips this check as
            // well, though its user file is an ordinary one.
            if (!planted || c.planted == Planted::full_disk) {
                EXPECT_EQ(read_file(USER_FILE), c.options.user_file);
            }
            if (c.log) {
                EXPECT_TRUE(sandbox::logged(c.log->priority, c.log->text));
            }
            // If the library was called, its log lines come first and the tool's message last,
            // with nothing between or after. Otherwise the message must be alone and the lock file
            // absent.
            if (c.log || planted) {
                EXPECT_NE(shown_logs(), "") << "the library's cause is shown";
                EXPECT_EQ(r.err, shown_logs() + c.message);
                if (c.planted == Planted::symlink) {
                    EXPECT_EQ(read_file("/tmp/elsewhere"), A_FILE) << "the link was followed";
                }
            } else {
                EXPECT_EQ(r.err, c.message);
                EXPECT_FALSE(sandbox::exists(sandbox::LOCK_FILE)) << "the library was called";
            }
        });
    }
}

// A list that fails part of the way names only the users its applied calls
// changed: the disk holds one free page, so the passphrase's own rewrite
// (the file still within a page) fits and the list's after it (two pages)
// does not.
TEST(Cli, AListThatFailsPartOfTheWayReportsOnlyWhatItApplied) {
    std::string file;
    // Numbers from 1000 on keep four digits, so the entries are equally long and the file grows
    // evenly to 3950 bytes or a little more. The assertion below checks that one more entry still
    // stays under 4096, the size of a page; if the realm's length changes, these figures need
    // another look.
    for (int i = 0; file.size() < 3950; ++i)
        file += plain("user" + std::to_string(1000 + i), "0");
    ASSERT_LT(file.size() + plain("pp", "0").size(), 4096u);
    sandbox::run(full(file), [&] {
        fill_user_dir();
        int fd = open("/etc/apache2/filler", O_WRONLY);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        // The filler first takes everything, then gives back exactly one page. Filling completely
        // first makes the result independent of what else lies in the directory.
        ASSERT_EQ(ftruncate(fd, st.st_size - 4096), 0);
        close(fd);
        // "a b c" holds spaces, which the list format cannot carry, so pp goes first in a call of
        // its own. That rewrite needs one page, which is free, and gives the old file's page back.
        // c0 and c1 follow together in a list whose new file needs two pages, and that fails.
        process::Result r = authfile({"-z", "--porcelain", "set-list"},
                                     bytes("pp\0" "a b c\0" "c0\0" "c-s3cr\0" "c1\0" "c-s3cr\0"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "added pp\n");
        EXPECT_NE(r.err.find("set-list: the first item was applied (by a call of its own or a list)"),
                  std::string::npos)
            << r.err;
        // The same three claims on each channel: pp is reported, c0 is not, and the file holds the
        // old entries plus pp.
        EXPECT_NE(r.err.find("added user pp in realm"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("added user c0"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(USER_FILE), file + plain("pp", "a b c"));
    });
}

// A cause the tool does not look for itself (here factory data that cannot
// be read): its line points at the library's message.
TEST(Cli, OtherCausesPointAtTheLibrarysMessage) {
    sandbox::Options o = with_user_file(A_FILE);
    // Missing values alone would not do: a later test shows that the tool then warns and still
    // succeeds. The directory made below stands where the data is read, so that reading fails in a
    // way other than "not found", and the change is refused.
    o.brand = std::nullopt;
    o.serial = std::nullopt;
    sandbox::run(o, [] {
        ASSERT_EQ(mkdir("/etc/unitinfo", 0755), 0);
        process::Result r = authfile({"set", "alice"}, "pw-s3cr\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(shown_logs(), "") << "the library's cause is shown";
        EXPECT_EQ(r.err, shown_logs() + "authfile: set alice failed: the message above (also in "
                                         "the system log) says why\n");
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
    });
}

// A configuration the library does not trust: the tool says how to make it
// so, and init works once that is done.
TEST(Cli, AnUntrustedConfigurationIsExplained) {
    struct Untrusted {
        const char *name;
        mode_t mode;
        uid_t uid;
    };
    // Each row departs from root's 0600 in one respect, one more permission bit or another owner,
    // so that a check left out by mistake shows up as the one row that fails.
    const std::vector<Untrusted> cases = {
        {"readable by the group", 0640, 0}, {"readable by others", 0604, 0},
        {"writable by the group", 0620, 0}, {"owned by another user", 0600, 65534}};
    for (const Untrusted &c : cases) {
        SCOPED_TRACE(c.name);
        // The sandbox starts without a configuration so that the case can write its own with the
        // mode and owner in question. The content is good, which makes the rights the sole reason
        // for a refusal.
        sandbox::run(with_conf(std::nullopt), [&] {
            sandbox::write_file("/etc/authfile.conf", "initial_root_password=first\n", c.mode,
                                c.uid);
            process::Result r = authfile({"init"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.substr(shown_logs().size()),
                      "authfile: init failed: /etc/authfile.conf must be a regular file of root "
                      "that no one else may access; chown root:root /etc/authfile.conf && chmod "
                      "0600 /etc/authfile.conf\n");
            // The two commands the message recommends, in its order. The init after them proves
            // that they suffice.
            ASSERT_EQ(chown("/etc/authfile.conf", 0, 0), 0);
            ASSERT_EQ(chmod("/etc/authfile.conf", 0600), 0);
            EXPECT_EQ(authfile({"init"}).status, 0);
            EXPECT_EQ(read_file(USER_FILE), plain("root", "first"));
        });
    }
}

// Without /var/lock (a tmpfs on /run that lacks it, /var/lock being the
// link to /run/lock it is on Debian) the lock cannot be taken.
TEST(Cli, WithoutTheLockDirectoryTheToolSaysToCreateIt) {
    sandbox::run(with_user_file(A_FILE), [] {
        // The case needs /var/lock to be a link. On a machine where it is a directory, hiding /run
        // would take nothing away from it, so the test is skipped rather than failed.
        struct stat st;
        if (lstat("/var/lock", &st) != 0 || !S_ISLNK(st.st_mode))
            GTEST_SKIP() << "/var/lock is no link to /run/lock here";
        // An empty tmpfs over /run hides /run/lock, so the link /var/lock leads nowhere. The
        // message has to name the target, since that is the directory to create.
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
        process::Result r = authfile({"delete", "a"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(sandbox::logged(LOG_ERR, "Failed to open lock file."));
        EXPECT_EQ(r.err.substr(shown_logs().size()),
                  "authfile: delete a failed: the lock directory /var/lock is a link to "
                  "/run/lock, which does not exist; create it (mkdir -m 1777 /run/lock) and try "
                  "again\n");
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
        // Done as told, the change works.
        ASSERT_EQ(mkdir("/run/lock", 01777), 0);
        // /run/lock was made again just above, as the message says, and the same command that
        // failed now works.
        EXPECT_EQ(authfile({"delete", "a"}).status, 0);
        EXPECT_EQ(read_file(USER_FILE), "");
    });
}

// Run by an ordinary user, a change fails with the library's cause and the
// tool's word that changes need root; the file stays as it was.
TEST(Cli, AChangeByAnOrdinaryUserSaysItNeedsRoot) {
    sandbox::run(with_user_file(A_FILE), [] {
        // A copy the user can reach, wherever the build directory lies.
        const sandbox::Reachable cli =
            sandbox::reachable_copy(AUTHFILE_CLI_BINARY, AUTHFILE_LIBRARY_DIR, AUTHFILE_EMULATOR);
        // --clear-groups matters as much as the ids: without it the process would keep the
        // supplementary groups of the test, which might open files to it that an ordinary user
        // cannot reach.
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), cli.argv.begin(), cli.argv.end());
        argv.insert(argv.end(), {"delete", "a"});
        // Goes to process::run directly because the tool is started through setpriv and with the
        // environment of the copy, neither of which authfile can pass. Its search for SECRET is
        // not made here; no password is involved.
        process::Result r = process::run(argv, "", {cli.env});
        EXPECT_EQ(r.status, 1);
        const std::string shown = shown_logs();
        EXPECT_NE(shown, "") << "the library's cause is shown";
        EXPECT_EQ(r.err.substr(0, shown.size()), shown);
        EXPECT_EQ(r.err.substr(shown.size()),
                  "authfile: delete a failed: only root may change the user file; run authfile "
                  "as root\n");
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
    });
}

// ---- lists --------------------------------------------------------------------------

TEST(Cli, SetListAppliesEveryLine) {
    // The first list shows four rules at once: the empty line is skipped, "\r\n" ends a line as
    // "\n" does, the last line needs no newline, and a user named twice gets the later password
    // but keeps the earlier place, so bob stands before carol with "b2-s3cr".
    sandbox::run(with_user_file(A_FILE), [] {
        // carol's line ends as on DOS: the "\r" is no part of her password.
        process::Result r = authfile({"set-list"}, "bob:b-s3cr\n\ncarol:c-s3cr\r\nbob:b2-s3cr");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(USER_FILE), A_FILE + plain("bob", "b2-s3cr") + plain("carol", "c-s3cr"));

        r = authfile({"set-list", "--ws"}, "bob:w-s3cr\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(USER_FILE), A_FILE + plain("bob", "b2-s3cr") + plain("carol", "c-s3cr") +
                                            ws("bob", "w-s3cr"));

        // bob has an entry in each realm by now. This removes the WS one alone; the next list
        // removes the plain one, and zed, who is in no entry, does not make it fail.
        r = authfile({"delete-list", "--ws", "bob"});
        EXPECT_EQ(r.status, 0) << r.err;
        r = authfile({"delete-list", "bob", "zed", "carol"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(USER_FILE), A_FILE);

        r = authfile({"set-list"}, "");
        EXPECT_EQ(r.status, 0) << "an empty list changes nothing";
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
    });
}

struct Refused {
    std::string input;
    std::string problem;
};

TEST(Cli, ListItemsASetWouldRefuseAreRefusedBeforeAnything) {
    const std::string good = "bob:b-s3cr\n\n";  // line 1, then an empty line 2
    // The NUL case gives its length, 13, because the constructor would otherwise stop at the NUL
    // and the test would send "carol:c". As everywhere, a problem is the middle part of the
    // message, without the command before it and "nothing changed" behind it.
    const std::vector<Refused> cases = {
        {"carol s3cr\n", "line 3: no ':' between user and password"},
        {":c-s3cr\n", "line 3: an empty user name"},
        {"carol:\n", "line 3: an empty password (--allow-empty accepts one)"},
        {std::string("carol:c\0s3cr\n", 13), "line 3: a NUL byte"},
        {"car\rol:c-s3cr\n", "line 3: a user name with a line break or ':'"},
        {"#carol:c-s3cr\n", "line 3: a user name beginning with white space or '#'"},
        {"\tcarol:c-s3cr\n", "line 3: a user name beginning with white space or '#'"},
        {"\vcarol:c-s3cr\n", "line 3: a user name beginning with white space or '#'"},
        {std::string(256, 'u') + ":c-s3cr\n", "line 3: a user name longer than the file can hold"},
    };
    sandbox::run(with_user_file(A_FILE), [&] {
        for (const Refused &c : cases) {
            SCOPED_TRACE(c.problem);
            // Valid items stand before and after the bad one, so a tool that applied items as it
            // read them would add bob and one that skipped the bad item would add dave. Either
            // would show in the file at the end.
            process::Result r = authfile({"set-list"}, good + c.input + "dave:d-s3cr\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "authfile: set-list: " + c.problem + "; nothing changed\n");
        }
        // With -z a name and its password are two fields ended by NULs, and problems are counted
        // in pairs: carol is the third field but item 2. The last field needs no NUL after it to
        // be read.
        process::Result r = authfile({"-z", "set-list"}, bytes("bob\0b-s3cr\0carol"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "authfile: set-list: item 2: a user without a password; nothing changed\n");
        r = authfile({"-z", "set-list"}, bytes("bob\0b-s3cr\0a\nb\0c-s3cr\0"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "authfile: set-list: item 2: a user name with a line break or ':'; "
                         "nothing changed\n");
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
        EXPECT_FALSE(sandbox::exists(sandbox::LOCK_FILE)) << "the library was never called";

        r = authfile({"delete-list", "a", "b:c"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "authfile: delete-list: user 2: a user name with a line break or ':'; "
                         "nothing changed\n");
        // bytes keeps both NULs, so there are two names, "a" and an empty one. The empty one is
        // refused as user 2 and not dropped as the end of the input.
        r = authfile({"-z", "delete-list"}, bytes("a\0\0"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "authfile: delete-list: user 2: an empty user name; nothing changed\n");
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
    });
}

// How many times the command replaced the user file (renames onto it). The
// renames away from the temporary file are watched too: the kernel folds an
// event into the one before it when they are alike.
int rewrites_by(const std::vector<std::string> &args, const std::string &input) {
    // IN_NONBLOCK lets the reading loop below end when the queue is empty instead of waiting for
    // another event. That loses nothing: the renames happen before the tool exits, so their events
    // are queued by the time authfile returns.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    // The directory is watched and not the file, because a rename puts a new file at the path and
    // a watch on the old one would not follow. The watch must exist before the command runs.
    EXPECT_GE(inotify_add_watch(fd, "/etc/apache2", IN_MOVED_FROM | IN_MOVED_TO), 0);
    process::Result r = authfile(args, input);
    EXPECT_EQ(r.status, 0) << r.err;
    int renames = 0;
    alignas(struct inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        for (char *p = buf; p < buf + n;) {
            // One read can return several events. Each is a header followed by e->len bytes of
            // padded name, so the step to the next is the sum of both; the buffer is aligned
            // because the headers are read in place. Of the two kinds watched, just the renames
            // onto the user file are counted.
            const auto *e = reinterpret_cast<const struct inotify_event *>(p);
            renames += (e->mask & IN_MOVED_TO) != 0 &&
                       std::strcmp(e->name, "digest_auth_passwd") == 0;
            p += sizeof *e + e->len;
        }
    close(fd);
    return renames;
}

struct Rewrites {
    std::vector<std::string> args;
    std::string input;
    int rewrites;
};

// A list is one rewrite wherever the library's list format carries its
// items; an item it cannot carry is a rewrite of its own between them.
TEST(Cli, AListIsOneRewriteWhereTheListFormatCarriesItsItems) {
    // A run of items the list format can carry is one rewrite, and an item it cannot carry splits
    // the run. For a, "john smith", b, c that makes 1 + 1 + 1 = 3. In "a:1 s3cr", "b:2:s3cr",
    // "c:3-s3cr" the space and the second colon make two single calls, and c is a list by itself.
    // Literals such as "a\0" "1-s3cr" are split because "\01" would be a single octal escape.
    const std::vector<Rewrites> cases = {
        {{"set-list"}, "a:1-s3cr\nb:2-s3cr\nc:3-s3cr\nd:4-s3cr\n", 1},
        {{"-z", "set-list"}, bytes("a\0" "1-s3cr\0b\0" "2-s3cr\0"), 1},
        {{"set-list"}, "a:1-s3cr\njohn smith:j-s3cr\nb:2-s3cr\nc:3-s3cr\n", 3},
        {{"set-list"}, "a:1 s3cr\nb:2:s3cr\nc:3-s3cr\n", 3},
        {{"delete-list", "a", "b", "c"}, "", 1},
        {{"delete-list", "a", "john smith", "b", "c"}, "", 3},
        {{"-z", "delete-list"}, bytes("a\0john smith\0"), 2},
    };
    for (const Rewrites &c : cases) {
        SCOPED_TRACE(c.args.back() + ": " + c.input);
        // The users exist with a password other than the new one, so that each set and each delete
        // really changes something. Items that change nothing would cause no rewrite and spoil the
        // count.
        const std::string file = plain("a", "0") + plain("b", "0") + plain("c", "0") +
                                 plain("john smith", "0");
        sandbox::run(with_user_file(file),
                     [&] { EXPECT_EQ(rewrites_by(c.args, c.input), c.rewrites); });
    }
}

// Every name the library takes, as the machine-readable lines print it: a
// line of its own whatever it holds, and nothing a terminal would act on.
TEST(Cli, ListAndPorcelainPrintEveryNameOnALineOfItsOwn) {
    // Control bytes and the bytes of the UTF-8 line breaks become \x and two digits, byte by byte,
    // and a backslash is doubled. The doubling keeps the output unambiguous: the name with a real
    // vertical tab prints as a\x0bb, the name that spells those characters prints as a\\x0bb. A
    // space stays. "e\x1c" "f" is split since the escape would otherwise swallow the f.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"a\vb", "a\\x0bb"},          {"c\fd", "c\\x0cd"},           {"e\x1c" "f", "e\\x1cf"},
        {"g\x1dh", "g\\x1dh"},        {"i\x1ej", "i\\x1ej"},         {"k\xc2\x85l", "k\\xc2\\x85l"},
        {"m\xe2\x80\xa8n", "m\\xe2\\x80\\xa8n"}, {"o\xe2\x80\xa9p", "o\\xe2\\x80\\xa9p"},
        {"q\x1b]0;x\x07r", "q\\x1b]0;x\\x07r"}, {"back\\slash", "back\\\\slash"},
        {"john smith", "john smith"}, {"a\\x0bb", "a\\\\x0bb"},
    };
    std::string file, listed, porcelain, input;
    // One pass builds the file, both expected outputs and the NUL-separated input from the same
    // table, so that they agree in order. The NUL is added as a string of length 1 because adding
    // "\0" would add nothing.
    for (const auto &[name, printed] : names) {
        file += plain(name, "s");
        listed += printed + "\n";
        porcelain += "removed " + printed + "\n";
        input += name + std::string(1, '\0');
    }
    sandbox::run(with_user_file(file), [&] {
        process::Result r = authfile({"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, listed);
        r = authfile({"--porcelain", "-z", "delete-list"}, input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, porcelain);
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "the feedback shows names as list does";
        EXPECT_EQ(read_file(USER_FILE), "");
    });
    // The WS realm's names may hold a line break and ':' too.
    sandbox::run(with_user_file(ws("x\ny", "s") + ws("u:v", "s")), [] {
        // The key is base64 here, so these names fit into the file. Printed, the line break
        // becomes \x0a to keep one name on one line, while the colon stays, as it can mislead
        // nobody who reads by lines.
        process::Result r = authfile({"--ws", "list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "x\\x0ay\nu:v\n");
    });
}

// ---- what a change did, and what it would do ---------------------------------------

struct Change {
    // A change that succeeds, seen three times: as a dry run, for real, and once more when nothing
    // is left to do. The fields after the input are what each of these must print or leave behind.
    const char *name;
    std::string before;
    std::vector<std::string> args;
    std::string input;
    std::string porcelain;  // standard output with --porcelain, of a dry run and the real run
    std::string said;       // the real run's feedback on standard error
    std::string after;
};

// Tells whether the file was replaced. A rewrite creates a new file beside the old one and renames
// it, so while both exist their numbers differ; the same number afterwards means that nothing was
// written, which equal content alone would not show. 0 stands for no file.
ino_t inode_of(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

// Puts the options in front of the command. The first argument is taken by value and returned, so
// the row's own args stay as they are for the next run.
std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string> &args) {
    options.insert(options.end(), args.begin(), args.end());
    return options;
}

// What a second run of the same change reports: nothing left to do.
std::string settled(const std::string &porcelain) {
    std::string out;
    std::size_t from = 0;
    // Goes line by line and swaps the first word: "added bob\nremoved a\n" becomes "unchanged
    // bob\nabsent a\n". The rest, from the space on, is kept. A line without a space, such as the
    // bare "changed" of init, would make substr throw, which is one reason why the test returns
    // before this for init.
    for (std::size_t nl; (nl = porcelain.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::string line = porcelain.substr(from, nl + 1 - from);
        const std::size_t space = line.find(' ');
        const std::string state = line.substr(0, space);
        out += (state == "added" || state == "changed" ? "unchanged"
                : state == "removed"                  ? "absent"
                                                      : state) +
               line.substr(space);
    }
    return out;
}

// A comment line of n bytes, its newline included.
std::string comment(std::size_t n) { return "#" + std::string(n - 2, 'c') + "\n"; }

// Lines the server reads, up to 10 bytes before the reader's first block
// of 64 KiB ends; and a line longer than the server's 8 KiB buffer.
const std::string BLOCK_BORDER = [] {
    // Eight lines of 8000 bytes are 64000; the last has 65536 - 10 - 64000 = 1526, so the text
    // ends at 65526. An entry appended to it has its first 10 bytes in one block and the rest in
    // the next. The lines stay below 8192 bytes, or the server would stop reading at the first of
    // them.
    std::string lines;
    for (int i = 0; i < 8; ++i)
        lines += comment(8000);
    return lines + comment(64 * 1024 - 10 - 64000);
}();
// 9000 bytes, longer than 8 KiB (8192), so what follows it is not read by the server.
const std::string TOO_LONG = comment(9000);

TEST(Cli, EachUserIsReportedAndADryRunPredictsTheRealRun) {
    // Holds the real digest for password "1", unlike A_FILE, so that "set a" with "1" can come out
    // as unchanged.
    const std::string A1 = plain("a", "1");
    const std::string in_r = " in realm " + R + "\n";
    // "changed" speaks of the entry, not merely of the password. Setting "1" again still counts as
    // a change where a second line of the user is dropped, an indented line is written plainly,
    // two joined lines become one, or an entry the server cannot reach is moved ahead. Users are
    // reported in the order of the input and once each, with the final result: bob, given twice,
    // is a single "added bob".
    const std::vector<Change> cases = {
        {"set adds", A1, {"set", "bob"}, "b-s3cr\n", "added bob\n",
         "authfile: added user bob" + in_r, A1 + plain("bob", "b-s3cr")},
        {"set of the same password", A1, {"set", "a"}, "1\n", "unchanged a\n",
         "authfile: user a in realm " + R + " unchanged\n", A1},
        {"set of another password", A1, {"set", "a"}, "2-s3cr\n", "changed a\n",
         "authfile: changed the password of user a" + in_r, plain("a", "2-s3cr")},
        {"set drops a second line of the user", A1 + A1, {"set", "a"}, "1\n", "changed a\n",
         "authfile: changed the password of user a" + in_r, A1},
        {"set rewrites an indented entry", "  " + A1, {"set", "a"}, "1\n", "changed a\n",
         "authfile: changed the password of user a" + in_r, A1},
        {"delete removes every line", A1 + "# x\n" + A1, {"delete", "a"}, "", "removed a\n",
         "authfile: removed user a from realm " + R + "\n", "# x\n"},
        {"delete of no one", A1, {"delete", "zed"}, "", "absent zed\n",
         "authfile: user zed was not" + in_r, A1},
        {"set-list: input order, each user once", A1, {"set-list"},
         "bob:b-s3cr\r\na:1\nbob:b2-s3cr\n\ncarol:c-s3cr\n", "added bob\nunchanged a\nadded carol\n",
         "authfile: added user bob" + in_r + "authfile: user a in realm " + R + " unchanged\n" +
             "authfile: added user carol" + in_r,
         A1 + plain("bob", "b2-s3cr") + plain("carol", "c-s3cr")},
        {"delete-list", A1 + plain("bob", "b-s3cr"), {"delete-list", "zed", "bob", "a", "bob"}, "",
         "absent zed\nremoved bob\nremoved a\n",
         "authfile: user zed was not" + in_r + "authfile: removed user bob from realm " + R +
             "\nauthfile: removed user a from realm " + R + "\n",
         ""},
        // The list format cannot carry a space in a name or password, nor a
        // ':' in a password: those items go by calls of their own.
        {"set-list: passphrases, colons and names with a space", A1, {"set-list"},
         "bob:correct horse battery s3cr\ncarol:pa:s3cr\njohn smith:j-s3cr\ndave:d-s3cr\n"
         "erin:e-s3cr\n",
         "added bob\nadded carol\nadded john smith\nadded dave\nadded erin\n",
         "authfile: added user bob" + in_r + "authfile: added user carol" + in_r +
             "authfile: added user john smith" + in_r + "authfile: added user dave" + in_r +
             "authfile: added user erin" + in_r,
         A1 + plain("bob", "correct horse battery s3cr") + plain("carol", "pa:s3cr") +
             plain("john smith", "j-s3cr") + plain("dave", "d-s3cr") + plain("erin", "e-s3cr")},
        {"set-list -z: any name and password", A1, {"-z", "set-list"},
         bytes("f\vg\0f s3cr\0a\0a:\\s3cr\0h\x1b[2Ji\0h\0"),
         "added f\\x0bg\nchanged a\nadded h\\x1b[2Ji\n",
         "authfile: added user f\\x0bg" + in_r + "authfile: changed the password of user a" +
             in_r + "authfile: added user h\\x1b[2Ji" + in_r,
         plain("a", "a:\\s3cr") + plain("f\vg", "f s3cr") + plain("h\x1b[2Ji", "h")},
        {"set-list -z: WS names with ':' and a line break", A1, {"--ws", "-z", "set-list"},
         bytes("u:v\0u-s3cr\0x\ny\0x-s3cr\0"), "added u:v\nadded x\\x0ay\n",
         "authfile: added user u:v in realm " + W + "\nauthfile: added user x\\x0ay in realm " +
             W + "\n",
         A1 + ws("u:v", "u-s3cr") + ws("x\ny", "x-s3cr")},
        {"delete-list of names with a space", A1 + plain("john smith", "j") + plain("bob", "b"),
         {"delete-list", "john smith", "zed", "bob"}, "",
         "removed john smith\nabsent zed\nremoved bob\n",
         "authfile: removed user john smith from realm " + R + "\nauthfile: user zed was not" +
             in_r + "authfile: removed user bob from realm " + R + "\n",
         A1},
        {"ws set beside the plain entry", A1, {"set", "--ws", "a"}, "w-s3cr\n", "added a\n",
         "authfile: added user a in realm " + W + "\n", A1 + ws("a", "w-s3cr")},
        {"an entry across the reader's block border, the same", BLOCK_BORDER + A1, {"set", "a"},
         "1\n", "unchanged a\n", "authfile: user a in realm " + R + " unchanged\n",
         BLOCK_BORDER + A1},
        {"an entry across the reader's block border, another", BLOCK_BORDER + A1, {"set", "a"},
         "2-s3cr\n", "changed a\n", "authfile: changed the password of user a" + in_r,
         BLOCK_BORDER + plain("a", "2-s3cr")},
        // The server stops reading at a line longer than its buffer: an
        // entry behind it lets no one in, and the set moves it before.
        {"an entry behind a line the server cannot read", TOO_LONG + A1, {"set", "a"}, "1\n",
         "changed a\n",
         "authfile: Line too long for the web server: new entries written before it\n"
         "authfile: changed the password of user a" + in_r,
         A1 + TOO_LONG},
        {"a delete behind a line the server cannot read", TOO_LONG + A1, {"delete", "a"}, "",
         "removed a\n", "authfile: removed user a from realm " + R + "\n", TOO_LONG},
        {"an entry the server joins from two lines", "a:" + R + ":\\\n" + A1.substr(A1.rfind(':') + 1),
         {"set", "a"}, "1\n", "changed a\n", "authfile: changed the password of user a" + in_r, A1},
        {"init replaces every entry", A1 + plain("bob", "b-s3cr") + ws("a", "w-s3cr") + "# x\n",
         {"init"}, "", "changed\n", "authfile: init: 3 entries replaced by root's\n",
         plain("root", "first")},
    };
    for (const Change &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::run(with_user_file(c.before), [&] {
            const ino_t before = inode_of(USER_FILE);
            // The dry run goes first, on the untouched file, and has to leave it so complete that
            // even the inode is the same. Its output is then used as the expectation for the real
            // run.
            process::Result dry = authfile(with({"--porcelain", "--dry-run"}, c.args), c.input);
            EXPECT_EQ(dry.status, 0) << dry.err;
            EXPECT_EQ(dry.out, c.porcelain);
            EXPECT_NE(dry.err.find("a dry run; nothing changed\n"), std::string::npos) << dry.err;
            EXPECT_EQ(read_file(USER_FILE), c.before);
            EXPECT_EQ(inode_of(USER_FILE), before);
            EXPECT_FALSE(sandbox::exists(sandbox::LOCK_FILE)) << "the library was called";

            process::Result real = authfile(with({"--porcelain"}, c.args), c.input);
            EXPECT_EQ(real.status, 0) << real.err;
            // Compared with what the dry run printed and not with the table, because the agreement
            // of the two is the promise being tested.
            EXPECT_EQ(real.out, dry.out) << "the dry run predicted otherwise";
            EXPECT_EQ(real.err, c.said);
            EXPECT_EQ(read_file(USER_FILE), c.after);
            if (c.args[0] == "init")
                return;  // a second init replaces root's entry by itself: see below

            // Nothing left to do: nothing is written.
            const ino_t done = inode_of(USER_FILE);
            // Runs the change a second time. bob's two items in the list case would by themselves
            // change him to "b-s3cr" and back; the net effect counts, so he is reported as
            // unchanged and the file is not replaced. -q drops the feedback but leaves the
            // porcelain lines alone.
            process::Result again = authfile(with({"--porcelain", "-q"}, c.args), c.input);
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(again.out, settled(c.porcelain));
            EXPECT_EQ(again.err, "");
            EXPECT_EQ(read_file(USER_FILE), c.after);
            EXPECT_EQ(inode_of(USER_FILE), done);
        });
    }
}

// The library rewrites a file whose owner, group or mode are not the ones it
// gives, though no user changes: the lines say the file changed all the same.
TEST(Cli, ARewriteThatOnlyMendsTheRightsIsReported) {
    const std::string A1 = plain("a", "1");
    // Neither command has anything to do for its user: a has this password already and zed has no
    // entry. What is left is the file's mode.
    const std::vector<std::pair<std::vector<std::string>, std::string>> changes = {
        {{"set", "a"}, "unchanged a\n"}, {{"delete", "zed"}, "absent zed\n"}};
    for (const auto &[args, user_line] : changes) {
        SCOPED_TRACE(args[0]);
        sandbox::run(with_user_file(A1), [&] {
            // 0644 instead of the 0640 the library gives. This is the single defect, so the
            // rewrite reported below has no other cause.
            ASSERT_EQ(chmod(USER_FILE, 0644), 0);
            const ino_t before = inode_of(USER_FILE);
            // The line "1" is a's password; delete gets it as well and has no use for it.
            process::Result dry = authfile(with({"--porcelain", "--dry-run"}, args), "1\n");
            EXPECT_EQ(dry.status, 0) << dry.err;
            EXPECT_EQ(dry.out, user_line + "file rewritten\n");
            EXPECT_EQ(inode_of(USER_FILE), before);

            process::Result real = authfile(with({"--porcelain"}, args), "1\n");
            EXPECT_EQ(real.status, 0) << real.err;
            EXPECT_EQ(real.out, dry.out);
            EXPECT_NE(real.err.find("rewritten with the owner, group and mode it should have"),
                      std::string::npos)
                << real.err;
            struct stat st;
            // Four signs of a rewrite that mends and changes nothing else: the mode is 0640 again,
            // the inode is new, the text is the same, and a further run no longer prints "file
            // rewritten". The mask 07777 strips the file type from st_mode.
            ASSERT_EQ(stat(USER_FILE, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_NE(st.st_ino, before);
            EXPECT_EQ(read_file(USER_FILE), A1);

            EXPECT_EQ(authfile(with({"--porcelain"}, args), "1\n").out, user_line);
        });
    }
}

// Without --porcelain standard output stays empty, and -q leaves only what
// went wrong on standard error.
TEST(Cli, FeedbackGoesToStandardErrorAndQuietDropsIt) {
    sandbox::run(with_user_file(A_FILE), [] {
        // A dry run words its feedback with "would", so that nobody takes it for the report of a
        // change, and ends with a line that says so.
        process::Result r = authfile({"-n", "set", "bob"}, "b-s3cr\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "authfile: would add user bob in realm " + R +
                             "\nauthfile: set: a dry run; nothing changed\n");
        // Both quiet and dry: the status is all that is left, which is enough for a script that
        // merely asks whether the change could work.
        r = authfile({"-n", "-q", "delete-list", "a", "zed"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        r = authfile({"--dry-run", "init"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "authfile: init: 1 entry would be replaced by root's\n"
                         "authfile: init: a dry run; nothing changed\n");
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
        // An empty line is an empty password, refused unless --allow-empty is given. This is an
        // error and not feedback, so -q does not hide it.
        r = authfile({"-q", "set", "bob"}, "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "authfile: set: an empty password (--allow-empty accepts one); nothing "
                         "changed\n");
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
    });
}

TEST(Cli, InitSaysWhatItDid) {
    sandbox::run(with_user_file(std::nullopt), [] {
        // Starts without a user file, where init has nothing to replace and says "create" instead
        // of giving a number of entries. The dry run must not make the file.
        process::Result r = authfile({"--porcelain", "--dry-run", "init"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "changed\n");
        EXPECT_EQ(r.err, "authfile: init: would create the user file with root's entry\n"
                         "authfile: init: a dry run; nothing changed\n");
        EXPECT_FALSE(sandbox::exists(USER_FILE));
        r = authfile({"--porcelain", "init"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "changed\n");
        EXPECT_EQ(r.err, "authfile: init: created the user file with root's entry\n");
        // root's entry alone, as init leaves it: a reset writes it anew
        // all the same, and the dry run says so.
        const ino_t first = inode_of(USER_FILE);
        r = authfile({"--porcelain", "--dry-run", "init"});
        EXPECT_EQ(r.out, "changed\n");
        EXPECT_EQ(r.err, "authfile: init: 1 entry would be replaced by root's\n"
                         "authfile: init: a dry run; nothing changed\n");
        EXPECT_EQ(inode_of(USER_FILE), first);
        r = authfile({"--porcelain", "init"});
        EXPECT_EQ(r.out, "changed\n");
        // The new file has the same text as the old, so the changed inode is the only sign that
        // init wrote it again. The porcelain line says "changed" for the same reason.
        EXPECT_NE(inode_of(USER_FILE), first);
        EXPECT_EQ(read_file(USER_FILE), plain("root", "first"));
    });
    // A locked root: the file stays, and the dry run says so as the real run does.
    sandbox::Options o = with_user_file(A_FILE);
    o.root_password = "!";
    sandbox::run(o, [] {
        // The second round passes --porcelain twice, which is no different from once, and so makes
        // it the real run; the first is the dry run. Both must give status 4, "unchanged" and the
        // same explanation.
        for (const char *dry : {"--dry-run", "--porcelain"}) {
            process::Result r = authfile({"--porcelain", dry, "init"});
            EXPECT_EQ(r.status, 4);
            EXPECT_EQ(r.out, "unchanged\n");
            EXPECT_EQ(r.err.rfind(LOCKED, 0), 0u) << r.err;
        }
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
    });
}

// A dry run needs what the change needs, and fails where it would.
TEST(Cli, ADryRunFailsWhereTheChangeWould) {
    struct DryFailure {
        const char *name;
        sandbox::Options options;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // The causes are the same as for the real commands, with "would fail" for "failed". No log
    // lines come first, because a dry run looks for the cause itself without calling the library.
    const std::vector<DryFailure> cases = {
        {"no user file", failing(std::nullopt), {"set", "alice"}, 3,
         "authfile: set alice would fail: " + NO_FILE},
        {"no user file for a list", failing(std::nullopt), {"delete-list", "a"}, 3,
         "authfile: delete-list would fail: " + NO_FILE},
        {"no group shadow", failing(A_FILE, false), {"delete", "a"}, 1,
         "authfile: delete a would fail: " + NO_GROUP},
        {"init without a configuration", with_conf(std::nullopt), {"init"}, 1,
         "authfile: init would fail: /etc/authfile.conf does not exist; create it (root:root, "
         "mode 0600) with the line initial_root_password=VALUE, see authfile.conf(5) and the "
         "example " + std::string(AUTHFILE_INSTALLED_EXAMPLE) + "\n"},
    };
    for (const DryFailure &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::run(c.options, [&] {
            // A line of input is given to each command, so that set gets past its reading of the
            // password and fails over the cause in question.
            process::Result r = authfile(with({"--dry-run", "--porcelain"}, c.args), "pw-s3cr\n");
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message);
            EXPECT_EQ(read_file(USER_FILE), c.options.user_file);
            EXPECT_FALSE(sandbox::exists(sandbox::LOCK_FILE)) << "the library was called";
        });
    }
    sandbox::run(with_user_file(A_FILE), [] {
        const sandbox::Reachable cli =
            sandbox::reachable_copy(AUTHFILE_CLI_BINARY, AUTHFILE_LIBRARY_DIR, AUTHFILE_EMULATOR);
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), cli.argv.begin(), cli.argv.end());
        argv.insert(argv.end(), {"--dry-run", "delete", "a"});
        process::Result r = process::run(argv, "", {cli.env});
        // Root is needed for the dry run too: it is meant to fail wherever the change would, even
        // though it writes nothing itself.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "authfile: delete a would fail: only root may change the user file; run "
                         "authfile as root\n");
    });
}

// ---- list and check ----------------------------------------------------------------

// What the web server reads: entries of the realm (indented ones too), a
// user's first line, up to a line too long for its buffer.
const std::string SERVED = plain("a", "1") + "  " + plain("bob", "b") + "# c\n" + plain("a", "2") +
                           "carol:Other_0001:x\n" + ws("dave", "d") + "ZZZ:" + W + ":x\n" +
                           ws("a", "w") + std::string(9000, 'x') + "\n" + plain("erin", "e") +
                           ws("fay", "f");

// In SERVED the plain realm yields a and bob. The second line of a is hidden by the first, carol
// is in another realm, and erin stands behind the line of 9000 bytes, where reading stops. The WS
// realm yields dave and a; fay is behind the long line, and "ZZZ" has three characters, while
// padded base64 comes in fours.
TEST(Cli, ListPrintsTheUsersAsTheServerReadsThem) {
    sandbox::run(with_user_file(SERVED), [] {
        process::Result r = authfile({"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "a\nbob\n");
        EXPECT_EQ(r.err, "");
        r = authfile({"--ws", "list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "dave\na\n") << "a key that is no name's base64 form is left out";
        EXPECT_EQ(read_file(USER_FILE), SERVED);
        // Listing takes no lock and changes nothing, so it can run while another program holds the
        // lock.
        EXPECT_FALSE(sandbox::exists(sandbox::LOCK_FILE));
    });
    sandbox::run(with_user_file(""), [] {
        // An empty file is a normal state with no users, status 0; an absent one is status 3
        // below, as with the commands that change the file.
        process::Result r = authfile({"list"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
    });
    sandbox::run(with_user_file(std::nullopt), [] {
        process::Result r = authfile({"list"});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "authfile: list: there is no user file yet; 'authfile init' creates it\n");
    });
}

// What stands at the user file's path instead of a file is named, as a
// change's failure names it, not left to the system's bare message.
TEST(Cli, ListAndCheckNameWhatStandsInPlaceOfTheFile) {
    const std::string link = "/etc/apache2/digest_auth_passwd is a symbolic link, which is not "
                             "followed; put the file itself in its place\n";
    const std::string other = "/etc/apache2/digest_auth_passwd is not a regular file; move it "
                              "away, then run 'authfile init'\n";
    const std::vector<std::pair<Planted, std::string>> cases = {
        {Planted::symlink, link}, {Planted::directory, other}, {Planted::fifo, other}};
    for (const auto &[planted, said] : cases) {
        sandbox::run(with_user_file(std::nullopt), [&] {
            // Written for each case though just the link uses it: the target is a good user file,
            // so a tool that followed the link would list a and exit 0.
            sandbox::write_file("/tmp/elsewhere", A_FILE, 0640);
            if (planted == Planted::symlink)
                ASSERT_EQ(symlink("/tmp/elsewhere", USER_FILE), 0);
            else if (planted == Planted::directory)
                ASSERT_EQ(mkdir(USER_FILE, 0755), 0);
            else
                ASSERT_EQ(mkfifo(USER_FILE, 0640), 0);
            // Both commands have to look at what stands there before they open it. With the FIFO a
            // plain open for reading would wait for a writer that never comes.
            for (const std::vector<std::string> &args : {std::vector<std::string>{"list"},
                                                         std::vector<std::string>{"check", "a"}}) {
                SCOPED_TRACE(args[0] + ": " + said);
                process::Result r = authfile(args, "1\n");
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, "authfile: " + args[0] + " failed: " + said);
            }
        });
    }
}

struct Check {
    std::vector<std::string> args;
    std::string password;
    int status;
    std::string said;
};

TEST(Cli, CheckComparesThePasswordAsTheServerWould) {
    // The statuses tell the answers apart: 0 for a match, 5 for another password, 6 for no entry,
    // and 1 where no comparison was made. a matches "1" and not "2", since the first of its lines
    // counts; erin has an entry but behind the long line, so for the server she has none. An empty
    // password with --allow-empty is compared like any other and gives 5.
    const std::vector<Check> cases = {
        {{"check", "a"}, "1\n", 0, "the password of user a in realm " + R + " matches"},
        {{"check", "a"}, "2\n", 5, "the password of user a in realm " + R + " does not match"},
        {{"check", "bob"}, "b\r\n", 0, "the password of user bob in realm " + R + " matches"},
        {{"check", "bob"}, "B\n", 5, "the password of user bob in realm " + R + " does not match"},
        {{"check", "zed"}, "1\n", 6, "user zed has no entry in realm " + R},
        {{"check", "erin"}, "e\n", 6, "user erin has no entry in realm " + R},
        {{"check", "--ws", "a"}, "w\n", 0, "the password of user a in realm " + W + " matches"},
        {{"check", "--ws", "a"}, "1\n", 5, "the password of user a in realm " + W + " does not match"},
        {{"check", "--ws", "bob"}, "b\n", 6, "user bob has no entry in realm " + W},
        {{"check", "a"}, "\n", 1, "check: an empty password (--allow-empty accepts one); nothing changed"},
        {{"check", "--allow-empty", "a"}, "\n", 5, "the password of user a in realm " + R + " does not match"},
    };
    sandbox::run(with_user_file(SERVED), [&] {
        for (const Check &c : cases) {
            SCOPED_TRACE(c.args.back() + " " + c.password);
            process::Result r = authfile(c.args, c.password);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "authfile: " + c.said + "\n");
            // The second round, with -q, must give the same status. The answers 0, 5 and 6 then
            // have no text, while the error of status 1 keeps its message.
            r = authfile(with({"-q"}, c.args), c.password);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.status == 1 ? "authfile: " + c.said + "\n" : "");
        }
        EXPECT_EQ(read_file(USER_FILE), SERVED);
        EXPECT_FALSE(sandbox::exists(sandbox::LOCK_FILE));
    });
    // Colons run together as ap_getword takes them: "carl::realm:::hash".
    const std::string carl = plain("carl", "c");
    // The part after the last ':' is carl's digest with its newline. It is put behind doubled and
    // tripled colons, so the line differs from an ordinary entry in its separators alone.
    const std::string runs = "carl::" + R + ":::" + carl.substr(carl.rfind(':') + 1);
    sandbox::run(with_user_file(runs), [] {
        EXPECT_EQ(authfile({"check", "carl"}, "c\n").status, 0);
        EXPECT_EQ(authfile({"check", "carl"}, "d\n").status, 5);
        EXPECT_EQ(authfile({"list"}).out, "carl\n");
    });
    sandbox::run(with_user_file(std::nullopt), [] {
        process::Result r = authfile({"check", "a"}, "1\n");
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "authfile: check: there is no user file yet; 'authfile init' creates it\n");
    });
}

// ---- what the tool says besides ----------------------------------------------------

// The library logs the two values it lacks apart; standard error says it
// once, and the system log keeps both.
TEST(Cli, WithoutFactoryDataOneLineSaysSo) {
    // An empty user file and neither brand nor serial: the realm is then "MORV_" and nothing more,
    // which is why the messages here spell it out instead of using R.
    sandbox::Options o = with_user_file("");
    o.brand = std::nullopt;
    o.serial = std::nullopt;
    sandbox::run(o, [] {
        const std::string once =
            "authfile: Unable to read serial number and brand: No such file or directory\n";
        process::Result r = authfile({"set", "alice"}, "pw-s3cr\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, once + "authfile: added user alice in realm MORV_\n");
        // The system log is read once, after a single run, and must hold the two separate warnings
        // in this order. The runs after it check the joined line on standard error for commands
        // that only read, too.
        EXPECT_EQ(sandbox::take_logs(),
                  (std::vector<sandbox::LogLine>{
                      {LOG_WARNING, "Unable to read serial number: No such file or directory"},
                      {LOG_WARNING, "Unable to read brand: No such file or directory"}}));
        r = authfile({"realm"});
        EXPECT_EQ(r.out, "MORV_\n");
        EXPECT_EQ(r.err, once);
        r = authfile({"list"});
        EXPECT_EQ(r.out, "alice\n");
        EXPECT_EQ(r.err, once);
    });
}

// A look the tool cannot explain is reported as what it failed with and
// where, never as a missing file: here every stat of a file dated past
// 2038 fails with EOVERFLOW, as in a 32-bit build without 64-bit time.
TEST(Cli, ALookThatFailsOtherwiseIsNotTakenForAMissingFile) {
    // An empty path means that this build has no preload library for the tool to start with.
    if (std::string(AUTHFILE_TIME32_PRELOAD).empty())
        GTEST_SKIP() << "the preload runs natively only";
    struct Dated {
        const char *name;
        std::vector<const char *> paths;
        std::string message;
    };
    const std::string overflow = "Value too large for defined data type";
    // The directory is examined before the file. With both dated the message names /etc/apache2;
    // with the file alone dated the directory passes and the file is named.
    const std::vector<Dated> cases = {
        {"every file", {"/etc/apache2", USER_FILE},
         "authfile: set alice failed: cannot examine /etc/apache2: " + overflow + "\n"},
        {"the user file", {USER_FILE},
         "authfile: set alice failed: cannot examine /etc/apache2/digest_auth_passwd: " + overflow +
             "\n"},
    };
    for (const Dated &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::run(with_user_file(A_FILE), [&] {
            // The two elements are the access and the modification time. The value is the start of
            // 2040, beyond 2147483647, the largest second that fits into a signed 32-bit number.
            const struct timespec in_2040[2] = {{2208988800, 0}, {2208988800, 0}};
            for (const char *path : c.paths)
                ASSERT_EQ(utimensat(AT_FDCWD, path, in_2040, 0), 0) << path;
            // Calls process::run itself because authfile passes no environment. LD_PRELOAD puts
            // the failing stat in place, and the ASAN option lets a binary built with
            // AddressSanitizer start although another library is loaded ahead of its runtime.
            process::Result r = process::run(
                {AUTHFILE_CLI, "set", "alice"}, "pw-s3cr\n",
                {"LD_PRELOAD=" AUTHFILE_TIME32_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0"});
            EXPECT_EQ(r.status, 1);
            // 75 is EOVERFLOW on Linux. The library logs just the number, so the tool's line is
            // the one that puts it into words.
            EXPECT_TRUE(sandbox::logged(LOG_ERR, "Failed to open digest user file 75"));
            EXPECT_EQ(r.err, shown_logs() + c.message);
            EXPECT_EQ(read_file(USER_FILE), A_FILE);
        });
    }
}

// Built with 64-bit time, the tool (and the library) work on files dated
// past 2038, as a device whose clock has passed it dates every file.
TEST(Cli, FilesDatedPast2038AreLookedAtAsAnyOther) {
    // The second date lies just below 2^32 seconds: it still fits into 32 bits without a sign, but
    // would be negative with one. The two dates together catch both ways of cutting the time down.
    for (const time_t when : {time_t{2208988800} /* 2040 */, time_t{4291747200} /* 2106 */}) {
        SCOPED_TRACE(when);
        sandbox::run(with_user_file(A_FILE), [&] {
            ASSERT_EQ(authfile({"set", "bob"}, "b-s3cr\n").status, 0);  // makes the lock files
            // AT_SYMLINK_NOFOLLOW below dates the named path itself. The list takes in the
            // directories and lock files besides the user file and the configuration, as the tool
            // may look at any of them on the way.
            const struct timespec dated[2] = {{when, 0}, {when, 0}};
            for (const char *path : {"/etc/apache2", USER_FILE, "/etc/apache2/.lock_digest_auth_passwd",
                                     "/run/lock", sandbox::LOCK_FILE, "/etc/authfile.conf"})
                ASSERT_EQ(utimensat(AT_FDCWD, path, dated, AT_SYMLINK_NOFOLLOW), 0) << path;
            // From here on each kind of command is used once on the dated files: a set, a dry run,
            // list, check and init, so that both the tool's own looks and the library's are
            // covered.
            process::Result r = authfile({"--porcelain", "set", "alice"}, "pw-s3cr\n");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "added alice\n");
            EXPECT_EQ(authfile({"--porcelain", "-n", "delete", "bob"}).out, "removed bob\n");
            EXPECT_EQ(authfile({"list"}).out, "a\nbob\nalice\n");
            EXPECT_EQ(authfile({"check", "alice"}, "pw-s3cr\n").status, 0);
            EXPECT_EQ(read_file(USER_FILE), A_FILE + plain("bob", "b-s3cr") + plain("alice", "pw-s3cr"));
            r = authfile({"init"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(USER_FILE), plain("root", "first"));
        });
    }
}

// With neither /etc/apache2 nor a usable root password, init cannot help:
// both the directory and an empty user file are to be made.
TEST(Cli, WithoutTheDirectoryAndALockedRootBothAreToBeMade) {
    sandbox::Options o = with_user_file(std::nullopt);
    o.root_password = "!";
    sandbox::run(o, [] {
        ASSERT_NO_FATAL_FAILURE(remove_user_dir());
        process::Result r = authfile({"init"});
        EXPECT_EQ(r.status, 4);
        // Joined with && in the order that works: the empty file cannot be made before its
        // directory. Both messages below quote this one string.
        const std::string both = "mkdir -m 0755 /etc/apache2 && " + CREATE_EMPTY;
        // As with a locked root elsewhere, status 4 and no log line. The text names the directory
        // in addition, since following the usual advice alone would fail.
        EXPECT_EQ(r.err, LOCKED + "so no user file was made; give root a password (passwd root) "
                                  "and run init again, or create the directory and an empty user "
                                  "file (" + both + ") and add users with 'authfile set'\n");
        r = authfile({"set", "alice"}, "pw-s3cr\n");
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err.substr(shown_logs().size()),
                  "authfile: set alice failed: the directory /etc/apache2 does not exist, and "
                  "'authfile init' cannot create the user file while root's password is locked; "
                  "create both (" + both + ") and try again\n");
        // Done as told, the set works.
        ASSERT_EQ(mkdir("/etc/apache2", 0755), 0);
        // The directory exists again, and this is the second half of the advice. init is not run,
        // since with root's password locked it would not make the file.
        sandbox::write_file(USER_FILE, "", 0640, 0, sandbox::Options{}.shadow_gid);
        EXPECT_EQ(authfile({"set", "alice"}, "pw-s3cr\n").status, 0);
        EXPECT_EQ(read_file(USER_FILE), plain("alice", "pw-s3cr"));
    });
}

// Whether a process other than this one has the file dev:ino open.
bool open_elsewhere(const struct stat &file) {
    const std::string self = std::to_string(getpid());
    std::error_code ec;
    for (const auto &proc : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename();
        // /proc also holds entries that are no processes, so any name that is not all digits is
        // left out. The caller is left out because it is the lock's holder and has the file open
        // itself.
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The error code keeps a process that has just ended, or whose descriptors may not be
        // read, from throwing here; its list is then simply empty.
        for (const auto &fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
            struct stat st;
            // stat follows the link in /proc to the open file itself. Comparing device and inode
            // finds the right file even when the path has been removed or replaced meanwhile, as
            // happens to the lock file with mode 0644.
            if (stat(fd.path().c_str(), &st) == 0 && st.st_dev == file.st_dev &&
                st.st_ino == file.st_ino)
                return true;
        }
    }
    return false;
}

// Another program holds a lock file: after a second the tool says which,
// and whose, whether the library blocks on it or, for a file at /var/lock
// that others may open, tries it now and then; with --wait it gives up
// after that many seconds, having changed nothing.
struct HeldLock {
    const char *name;
    const char *path;
    mode_t mode;
    std::vector<std::string> options;
    int status;
    std::string after;  // the tool's last line
};

// The mode decides how the tool behaves at /var/lock: 0600 is the library's own kind of file, 0644
// is one that is replaced by a new lock file in the end. The rows with a wait of 2 seconds expect
// failure and an unchanged file, and those without expect the delete to go through once the holder
// lets go.
const HeldLock HELD_LOCKS[] = {
    {"the library's own file at /var/lock", "/var/lock/digest_auth_passwd.lock", 0600, {}, 0,
     "authfile: removed user a from realm " + R + "\n"},
    {"a file of root's that others may open", "/var/lock/digest_auth_passwd.lock", 0644, {}, 0,
     "authfile: Removed a file others may open found at /var/lock/digest_auth_passwd.lock and "
     "made a new lock file\nauthfile: removed user a from realm " + R + "\n"},
    {"root's own lock beside the user file", "/etc/apache2/.lock_digest_auth_passwd", 0600, {}, 0,
     "authfile: removed user a from realm " + R + "\n"},
    {"the library's own file, for longer than --wait", "/var/lock/digest_auth_passwd.lock", 0600,
     {"--wait=2"}, 1,
     "authfile: delete: /var/lock/digest_auth_passwd.lock stayed locked for 2 s (--wait); "
     "nothing changed\n"},
    {"a file others may open, for longer than -w", "/var/lock/digest_auth_passwd.lock", 0644,
     {"-w", "2"}, 1,
     "authfile: delete: /var/lock/digest_auth_passwd.lock stayed locked for 2 s (--wait); "
     "nothing changed\n"},
};

TEST(Cli, AWaitForTheLockSaysWhoHoldsIt) {
    for (const HeldLock &c : HELD_LOCKS) {
        SCOPED_TRACE(c.name);
        sandbox::run(with_user_file(A_FILE), [&] {
            // ready tells the test that the lock is taken. done works the other way without any
            // byte: the holder sees the end of the pipe when the test closes its writing end.
            int ready[2], done[2];
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(done), 0);
            sandbox::write_file(c.path, "", c.mode);
            const pid_t holder = fork();
            if (holder == 0) {
                // The lock as any version of the library takes it: flock and
                // a record lock on the file.
                close(done[1]);
                // Opened for writing because a write lock by fcntl needs that. The zeroed record
                // below starts at 0 with length 0, which means the whole file.
                int fd = open(c.path, O_WRONLY);
                struct flock record = {};
                record.l_type = F_WRLCK;
                if (fd < 0 || flock(fd, LOCK_EX) != 0 || fcntl(fd, F_SETLK, &record) != 0)
                    _exit(1);
                (void)!write(ready[1], "x", 1);
                // Held until the tool has had the file open (waiting for it)
                // three seconds, however loaded the machine, and twenty at
                // most; or until the tool is done.
                struct stat st;
                fstat(fd, &st);
                // Makes read return -1 at once while the pipe is open and empty. It returns 0 when
                // the test has closed its end, and that ends the loop below.
                fcntl(done[0], F_SETFL, O_NONBLOCK);
                char byte;
                int waited = 0;
                // 200 ticks of 100 ms are the twenty seconds, and 30 in a row the three. Three is
                // more than the one second after which the tool speaks and more than the two of
                // --wait, so on one hand the message appears and on the other the tool gives up
                // before the lock is free.
                for (int tick = 0; tick < 200 && waited < 30 && read(done[0], &byte, 1) < 0;
                     ++tick) {
                    usleep(100 * 1000);
                    // Counts ticks in a row: if the tool closes the file, the count starts again
                    // from 0. The wait is thereby measured from when the tool really waits and not
                    // from when it was started.
                    waited = open_elsewhere(st) ? waited + 1 : 0;
                }
                _exit(0);
            }
            close(done[0]);
            char c1;
            // Blocks until the holder has both locks, so the tool cannot slip in before them.
            ASSERT_EQ(read(ready[0], &c1, 1), 1);
            // This program's name, or the emulator's that runs it.
            std::string holder_name =
                read_file("/proc/" + std::to_string(holder) + "/comm").value_or("");
            // The file in /proc ends in a newline, which the tool's message does not have.
            holder_name = holder_name.substr(0, holder_name.find('\n'));
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"delete", "a"});
            process::Result r = authfile(args);
            // Lets the holder go at once when the tool has finished early, as in the cases with
            // --wait, so that the waitpid below does not last until its limit.
            close(done[1]);
            int status;
            waitpid(holder, &status, 0);
            EXPECT_EQ(r.status, c.status) << r.err;
            // The whole text, with the holder's number and name, followed by the row's last line.
            // Nothing may be repeated however long the wait was.
            EXPECT_EQ(r.err, std::string("authfile: waiting for ") + c.path + ", which process " +
                                 std::to_string(holder) + " (" + holder_name + ") holds\n" +
                                 c.after);
            EXPECT_EQ(read_file(USER_FILE), c.status == 0 ? "" : A_FILE);
            (void)sandbox::logs();  // shown above, as the tool shows them
        });
    }
    // Quiet, the wait is silent.
    sandbox::run(with_user_file(A_FILE), [] {
        sandbox::write_file(sandbox::LOCK_FILE, "", 0600);
        const pid_t holder = fork();
        if (holder == 0) {
            // Opening for reading is enough for flock, which does not depend on the mode of the
            // open.
            int fd = open(sandbox::LOCK_FILE, O_RDONLY);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                _exit(1);
            // One and a half seconds is longer than the second after which the tool would
            // otherwise say that it waits.
            usleep(1500 * 1000);
            _exit(0);
        }
        // There is no pipe here: the test asks whether the lock is held and starts the tool when
        // it is. Started sooner, the tool might find the file free and prove nothing about a
        // silent wait.
        while (!sandbox::lock_held(sandbox::LOCK_FILE))
            usleep(1000);
        process::Result r = authfile({"-q", "delete", "a"});
        waitpid(holder, nullptr, 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    });
}

// A holder's name is whatever its program chose (prctl, the file it ran),
// so a process that holds the lock cannot send the waiting administrator's
// terminal an escape sequence through the "waiting for" line.
TEST(Cli, AHoldersNameReachesTheTerminalOnlyAsPrintableText) {
    sandbox::run(with_user_file(A_FILE), [] {
        sandbox::write_file(sandbox::LOCK_FILE, "", 0600);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            (void)prctl(PR_SET_NAME, "\x1b]0;x\x07\x1b[2J");
            // The name set just before has ten bytes, within the 15 that the kernel keeps, so the
            // whole sequence is there for the tool to read.
            int fd = open(sandbox::LOCK_FILE, O_RDONLY);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                _exit(1);
            (void)!write(ready[1], "x", 1);
            // Longer than the second after which the tool names the holder, and counted from when
            // the lock was taken.
            usleep(2500 * 1000);
            _exit(0);
        }
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        process::Result r = authfile({"delete", "a"});
        waitpid(holder, nullptr, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("which process " + std::to_string(holder) + " (?]0;x??[2J) holds\n"),
                  std::string::npos)
            << r.err;
    });
}

// A script that wraps the tool in flock(1) on the documented lock path
// gives it the lock it needs: the change goes on under that hold, instead
// of waiting for itself, whether flock(1) made the file or the library did.
TEST(Cli, AChangeInsideFlockOnTheLockPathGoesOn) {
    // With true the file is there beforehand with the library's mode 0600; with false flock(1)
    // creates it with a mode of its own, which the tool must not take for a foreign file to wait
    // on or replace.
    for (bool made_by_library : {false, true}) {
        SCOPED_TRACE(made_by_library ? "the library's own file" : "a file flock(1) made");
        sandbox::run(with_user_file(A_FILE), [&] {
            if (made_by_library)
                sandbox::write_file(sandbox::LOCK_FILE, "", 0600);
            process::Result r =
                process::run({"flock", sandbox::LOCK_FILE, AUTHFILE_CLI, "delete", "a"}, "", {}, 20);
            EXPECT_EQ(r.status, 0) << "-1: it waited for itself";
            EXPECT_EQ(r.err, "authfile: removed user a from realm " + R + "\n");
            EXPECT_EQ(read_file(USER_FILE), "");
        });
    }
}

// ---- the terminal ----------------------------------------------------------------

process::Result on_terminal(const std::vector<std::string> &args,
                            const std::vector<process::Turn> &dialogue) {
    // Like authfile, but with a terminal and a list of prompts and answers. It makes no search for
    // SECRET; the tests compare the terminal's text instead, where an echoed password would show.
    std::vector<std::string> argv = {AUTHFILE_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run_on_terminal(argv, dialogue);
}

TEST(Cli, OnATerminalThePasswordIsAskedTwiceWithoutEcho) {
    sandbox::run(with_user_file(A_FILE), [] {
        process::Result r = on_terminal(
            {"set", "alice"}, {{"New password: ", "pw-s3cr"}, {"Retype new password: ", "pw-s3cr"}});
        EXPECT_EQ(r.status, 0) << r.out;
        // The terminal shows standard output and error in one text and turns each "\n" into
        // "\r\n". Nothing stands between a prompt and its line end, which is the proof that the
        // typed password was not echoed.
        EXPECT_EQ(r.out, "New password: \r\nRetype new password: \r\n"
                         "authfile: added user alice in realm " + R + "\r\n");
        EXPECT_EQ(read_file(USER_FILE), A_FILE + plain("alice", "pw-s3cr"));

        r = on_terminal({"set", "alice"},
                        {{"New password: ", "one-s3cr"}, {"Retype new password: ", "two-s3cr"}});
        // The two entries differ, and the file still has the password from the first dialogue, so
        // neither of the two was used.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "New password: \r\nRetype new password: \r\n"
                         "authfile: set: the passwords differ; nothing changed\r\n");
        EXPECT_EQ(read_file(USER_FILE), A_FILE + plain("alice", "pw-s3cr"));

        // A list typed on a terminal would show its passwords.
        r = on_terminal({"set-list"}, {});
        // Status 2, as for a usage error: the command is refused before anything is read, so the
        // dialogue is empty.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(USER_FILE), A_FILE + plain("alice", "pw-s3cr"));
    });
}

// init replaces every user: a person at the terminal is asked first, and
// only a yes goes on. Nobody is asked where nothing would be lost, nor
// where no person answers: --yes, standard input or error no terminal, a
// terminal that is not the tool's own (as /dev/console is to a boot
// script, never a controlling terminal).
TEST(Cli, InitAsksAPersonAtTheTerminalFirst) {
    struct Asked {
        const char *name;
        std::vector<std::string> argv;      // AUTHFILE stands for the tool
        std::optional<std::string> answer;  // typed after the question; none when not asked
        int status;
        std::string shown;  // what the terminal shows last
        // Whether the file ends as root's entry alone; otherwise it must still equal before.
        bool reset;
        // Two entries, one in each realm, which is where the "2 entries" in the question and in
        // the reports come from.
        std::optional<std::string> before = plain("a", "1") + ws("bob", "b-s3cr");
        std::string root = "$6$saltsalt$hash";
    };
    const std::string question =
        "authfile: init: replace the user file's 2 entries by root's alone? [y/N] ";
    const std::string declined = "authfile: init: not confirmed; nothing changed\r\n";
    const std::string replaced = "authfile: init: 2 entries replaced by root's\r\n";
    // A declined question has status 1. Just a full yes or y in either case counts, so "yesterday"
    // is a no, and "\x04" is Ctrl-D, the end of input. Where shown begins with the answer, that is
    // the terminal's echo: unlike a password, this answer is visible. In the last row setsid
    // starts the tool in a new session, for which the terminal is not the controlling one.
    const std::vector<Asked> cases = {
        {"no", {"AUTHFILE", "init"}, "n", 1, "n\r\n" + declined, false},
        {"nothing", {"AUTHFILE", "init"}, "", 1, "\r\n" + declined, false},
        {"the end of input", {"AUTHFILE", "init"}, "\x04", 1, declined, false},
        {"a word beginning with y", {"AUTHFILE", "init"}, "yesterday", 1, declined, false},
        {"yes", {"AUTHFILE", "init"}, "yes", 0, "yes\r\n" + replaced, true},
        {"Y, quietly", {"AUTHFILE", "-q", "init"}, "Y", 0, "Y\r\n", true},
        {"--yes", {"AUTHFILE", "init", "--yes"}, std::nullopt, 0, replaced, true},
        {"-y", {"AUTHFILE", "-y", "--porcelain", "init"}, std::nullopt, 0, "changed\r\n" + replaced,
         true},
        {"a dry run", {"AUTHFILE", "-n", "init"}, std::nullopt, 0,
         "authfile: init: 2 entries would be replaced by root's\r\nauthfile: init: a dry run; "
         "nothing changed\r\n",
         false},
        {"no user file", {"AUTHFILE", "init"}, std::nullopt, 0,
         "authfile: init: created the user file with root's entry\r\n", true, std::nullopt},
        {"root's password locked", {"AUTHFILE", "-q", "init"}, std::nullopt, 4, "", false,
         plain("a", "1"), "!"},
        {"standard error no terminal", {"sh", "-c", "\"$0\" init 2>/dev/null", "AUTHFILE"},
         std::nullopt, 0, "", true},
        {"standard input no terminal", {"sh", "-c", "\"$0\" init </dev/null", "AUTHFILE"},
         std::nullopt, 0, replaced, true},
        {"a terminal not the tool's own", {"setsid", "-w", "AUTHFILE", "init"}, std::nullopt, 0,
         replaced, true},
    };
    for (const Asked &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Options o = with_user_file(c.before);
        o.root_password = c.root;
        sandbox::run(o, [&] {
            std::vector<std::string> argv = c.argv;
            // The tool's path is put in place of the word wherever it stands, since some rows
            // start it through sh or setsid. In the sh rows it becomes $0 of the script.
            for (std::string &word : argv)
                word = word == "AUTHFILE" ? AUTHFILE_CLI : word;
            std::vector<process::Turn> dialogue;
            if (c.answer)
                dialogue.push_back({question, *c.answer});
            process::Result r = process::run_on_terminal(argv, dialogue);
            EXPECT_EQ(r.status, c.status) << r.out;
            // An answer in the row means that the question must come first of all; no answer means
            // that it may not appear anywhere. In the second case the dialogue is empty, so an
            // unexpected question would get no reply.
            if (c.answer) {
                EXPECT_EQ(r.out.rfind(question, 0), 0u) << r.out;
            } else {
                EXPECT_EQ(r.out.find("[y/N]"), std::string::npos) << r.out;
            }
            EXPECT_GE(r.out.size(), c.shown.size());
            // Compares the end of the terminal's text. The min keeps the position from wrapping
            // below zero when the text is shorter than expected; the check above it then reports
            // that as well.
            EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), c.shown.size())), c.shown)
                << r.out;
            EXPECT_EQ(read_file(USER_FILE), c.reset ? plain("root", "first") : c.before);
        });
    }
}

// Interrupted at the prompt, the terminal gets its echo back.
TEST(Cli, AnInterruptedPromptRestoresTheEcho) {
    sandbox::run(with_user_file(A_FILE), [] {
        // "\x03" is Ctrl-C, which the terminal turns into SIGINT for the tool and the shell alike.
        // The trap makes the shell ignore it, so that it lives on to print the status and the
        // terminal's settings. Ignoring is inherited by the programs it starts, so the tool has to
        // react to the interrupt in spite of that.
        process::Result r = process::run_on_terminal(
            {"sh", "-c",
             "trap '' INT; " AUTHFILE_CLI " set alice; echo status=$?; stty -a | grep -o -- '-\\?echo ' | head -1"},
            {{"New password: ", "\x03"}});
        // 130 is 128 + 2, the shell's way of reporting an end by SIGINT.
        EXPECT_NE(r.out.find("status=130"), std::string::npos) << r.out;
        // grep prints either "echo " or "-echo " from the terminal's settings. With the line break
        // directly before the word, the text matches only if there is no minus, that is, if the
        // echo is on again.
        EXPECT_NE(r.out.find("\r\necho "), std::string::npos) << r.out;
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
    });
}

}  // namespace
