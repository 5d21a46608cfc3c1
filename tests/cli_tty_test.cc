// SPDX-License-Identifier: Apache-2.0
// The authfile command at a real terminal: a pseudo-terminal whose other
// end the test holds, and a stand-in for a shell with job control that runs
// the tool in a process group of its own in the foreground, takes the
// terminal back when the tool stops (Ctrl-Z) and gives it back on "fg" with
// echo on, as a shell's line editor leaves it. The terminal's modes are
// read from the test's end (on Linux both ends share them).
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sandbox::read_file;
using sandbox::USER_FILE;
using Clock = std::chrono::steady_clock;

const std::string R = sandbox::PLAIN_REALM;
const std::string A_FILE = "a:" + R + ":1\n";

// The shell stand-in: the terminal's session leader. Tells the test the
// tool's pid, 'S' when it stops (then waits for a byte to continue it) and
// 'X' with the wait status when it ends.
[[noreturn]] void shell(const std::vector<std::string> &argv, const std::string &env, int events,
                        int commands) {
    signal(SIGTTOU, SIG_IGN);
    int go[2];
    if (pipe(go) != 0)
        _exit(120);
    const pid_t tool = fork();
    if (tool == 0) {
        setpgid(0, 0);
        char c;
        if (read(go[0], &c, 1) != 1)  // until the tool's group is in the foreground
            _exit(121);
        signal(SIGTTOU, SIG_DFL);
        // Only the tool's own protection keeps a core dump away.
        const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
        if (chdir("/tmp") != 0 || (!env.empty() && putenv(const_cast<char *>(env.c_str())) != 0))
            _exit(122);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(tool, tool);
    tcsetpgrp(STDIN_FILENO, tool);
    if (write(go[1], "g", 1) != 1 || write(events, &tool, sizeof tool) != sizeof tool)
        _exit(123);
    for (;;) {
        int status;
        if (waitpid(tool, &status, WUNTRACED) < 0)
            _exit(124);
        if (WIFSTOPPED(status)) {
            tcsetpgrp(STDIN_FILENO, getpgrp());
            char c;
            if (write(events, "S", 1) != 1 || read(commands, &c, 1) != 1)
                _exit(125);
            struct termios t;
            tcgetattr(STDIN_FILENO, &t);
            t.c_lflag |= ECHO;
            tcsetattr(STDIN_FILENO, TCSANOW, &t);
            tcsetpgrp(STDIN_FILENO, tool);
            kill(-tool, SIGCONT);
            continue;
        }
        if (write(events, "X", 1) != 1 || write(events, &status, sizeof status) != sizeof status)
            _exit(126);
        char c;
        (void)!read(commands, &c, 1);  // the terminal stays until the test has looked at it
        _exit(0);
    }
}

struct Session {
    int master = -1;
    int events = -1;
    int commands = -1;
    pid_t shell = -1;
    pid_t tool = -1;
    std::string shown;    // everything the terminal showed
    bool echo_at_end = false;  // the terminal's echo once the tool had ended
};

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// The tool with args; program, when given, the words that run it instead
// of the build's (with env, "NAME=value", added to its environment).
Session start(const std::vector<std::string> &args, const std::vector<std::string> &program = {},
              const std::string &env = "") {
    Session s;
    int events[2], commands[2];
    if (pipe(events) != 0 || pipe(commands) != 0)
        return s;
    std::vector<std::string> argv = program.empty() ? std::vector<std::string>{AUTHFILE_CLI} : program;
    argv.insert(argv.end(), args.begin(), args.end());
    std::fflush(stdout);
    std::fflush(stderr);
    s.shell = forkpty(&s.master, nullptr, nullptr, nullptr);
    if (s.shell == 0) {
        close(events[0]);
        close(commands[1]);
        shell(argv, env, events[1], commands[0]);
    }
    close(events[1]);
    close(commands[0]);
    s.events = events[0];
    s.commands = commands[1];
    if (!readable(s.events, 10000) || read(s.events, &s.tool, sizeof s.tool) != sizeof s.tool)
        s.tool = -1;
    return s;
}

// Reads what the terminal shows until text appears at or after from.
bool shows(Session &s, const std::string &text, std::size_t from = 0) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (s.shown.find(text, from) == std::string::npos) {
        if (Clock::now() >= deadline)
            return false;
        if (!readable(s.master, 50))
            continue;
        char buf[4096];
        ssize_t n = read(s.master, buf, sizeof buf);
        if (n <= 0)
            return false;
        s.shown.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool echoing(const Session &s) {
    struct termios t;
    return tcgetattr(s.master, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

void type(const Session &s, const std::string &keys) {
    ASSERT_EQ(write(s.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

char next_event(const Session &s) {
    char c = 0;
    if (!readable(s.events, 10000) || read(s.events, &c, 1) != 1)
        return 0;
    return c;
}


// The tool's wait status once it has ended (-1 if it did not), the rest of
// what the terminal showed, and its echo then.
int finish(Session &s) {
    int status = -1;
    if (next_event(s) != 'X' || read(s.events, &status, sizeof status) != sizeof status)
        status = -1;
    if (status == -1 && s.tool > 0)
        kill(s.tool, SIGKILL);
    s.echo_at_end = echoing(s);
    close(s.commands);
    while (readable(s.master, 100)) {
        char buf[4096];
        ssize_t n = read(s.master, buf, sizeof buf);
        if (n <= 0)
            break;
        s.shown.append(buf, static_cast<std::size_t>(n));
    }
    waitpid(s.shell, nullptr, 0);
    close(s.master);
    close(s.events);
    return status;
}

sandbox::Options with_a_file() {
    sandbox::Options o;
    o.user_file = A_FILE;
    return o;
}

std::string plain(const std::string &user, const std::string &password) {
    return sandbox::entry_line(user, user, R, password);
}

// Ctrl-Z at the prompt gives the shell the terminal with its echo; "fg"
// takes the echo away again and asks anew, and what is typed then is not
// shown.
TEST(CliTerminal, StoppedAndContinuedAtThePromptKeepsThePasswordHidden) {
    sandbox::run(with_a_file(), [] {
        Session s = start({"set", "alice"});
        ASSERT_GT(s.tool, 0);
        ASSERT_TRUE(shows(s, "New password: ")) << s.shown;
        EXPECT_FALSE(echoing(s));
        type(s, "\x1a");  // Ctrl-Z
        ASSERT_EQ(next_event(s), 'S') << s.shown;
        EXPECT_TRUE(echoing(s)) << "stopped, the tool left the terminal without echo";
        const std::size_t before = s.shown.size();
        ASSERT_EQ(write(s.commands, "c", 1), 1);  // fg
        ASSERT_TRUE(shows(s, "New password: ", before)) << s.shown;
        EXPECT_FALSE(echoing(s)) << "continued, the tool types with echo";
        type(s, "pw-s3cr\n");
        ASSERT_TRUE(shows(s, "Retype new password: ")) << s.shown;
        type(s, "pw-s3cr\n");
        const int status = finish(s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s.shown;
        EXPECT_EQ(s.shown.find("s3cr"), std::string::npos) << s.shown;
        EXPECT_EQ(read_file(USER_FILE), A_FILE + plain("alice", "pw-s3cr"));
    });
}

// Any signal that ends the tool at the prompt gives the echo back first,
// and the tool ends by that signal, as it would have.
TEST(CliTerminal, ASignalThatEndsTheToolAtThePromptRestoresTheEcho) {
    for (int sig : {SIGALRM, SIGUSR1, SIGUSR2, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGRTMIN + 3}) {
        SCOPED_TRACE(strsignal(sig));
        sandbox::run(with_a_file(), [&] {
            Session s = start({"set", "alice"});
            ASSERT_GT(s.tool, 0);
            ASSERT_TRUE(shows(s, "New password: ")) << s.shown;
            ASSERT_FALSE(echoing(s));
            kill(s.tool, sig);
            const int status = finish(s);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            EXPECT_TRUE(s.echo_at_end);
            EXPECT_EQ(read_file(USER_FILE), A_FILE);
        });
    }
}

// A core limit of 0 keeps no core from a core_pattern that pipes it to a
// program (systemd-coredump): only a process that is not dumpable is safe
// from every one. The kernel gives the /proc files of such a process to
// root (all but the directory itself), which an ordinary user's tool shows.
TEST(CliTerminal, TheToolIsNotDumpableAtThePrompt) {
    sandbox::run(with_a_file(), [] {
        const sandbox::Reachable cli =
            sandbox::reachable_copy(AUTHFILE_CLI_BINARY, AUTHFILE_LIBRARY_DIR, AUTHFILE_EMULATOR);
        std::vector<std::string> program = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
        program.insert(program.end(), cli.argv.begin(), cli.argv.end());
        Session s = start({"set", "alice"}, program, cli.env);
        ASSERT_GT(s.tool, 0);
        ASSERT_TRUE(shows(s, "New password: ")) << s.shown;
        struct stat st;
        ASSERT_EQ(stat(("/proc/" + std::to_string(s.tool) + "/environ").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "the tool, run by uid 65534, can be dumped";
        type(s, "\x03");  // Ctrl-C.
        finish(s);
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
    });
}

// Ctrl-\ at the prompt ends the tool by SIGQUIT, whose default dumps core:
// none is dumped, with the password in it, whatever the core size limit.
TEST(CliTerminal, QuitAtThePromptDumpsNoCore) {
    sandbox::run(with_a_file(), [] {
        Session s = start({"set", "alice"});
        ASSERT_GT(s.tool, 0);
        ASSERT_TRUE(shows(s, "New password: ")) << s.shown;
        const std::string limits = read_file("/proc/" + std::to_string(s.tool) + "/limits").value_or("");
        EXPECT_NE(limits.find("Max core file size        0"), std::string::npos) << limits;
        type(s, "half-s3cr\x1c");  // Ctrl-\ .
        const int status = finish(s);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
        EXPECT_FALSE(WCOREDUMP(status));
        EXPECT_FALSE(sandbox::exists("/tmp/core"));
        EXPECT_TRUE(s.echo_at_end);
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
    });
}

// A terminal line keeps 4,095 bytes before its newline and drops the rest:
// a password that long may have been cut, and both prompts would match the
// cut text. It is refused, with where to give it instead.
TEST(CliTerminal, APasswordAsLongAsATerminalLineIsRefused) {
    sandbox::run(with_a_file(), [] {
        Session s = start({"set", "alice"});
        ASSERT_GT(s.tool, 0);
        ASSERT_TRUE(shows(s, "New password: ")) << s.shown;
        type(s, std::string(5000, 'x') + "\n");
        const int status = finish(s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << s.shown;
        EXPECT_NE(s.shown.find("authfile: set: the password is as long as a terminal line can be "
                               "(4,095 bytes) and may have been cut; give it on standard input "
                               "instead; nothing changed\r\n"),
                  std::string::npos)
            << s.shown;
        EXPECT_EQ(s.shown.find("Retype"), std::string::npos);
        EXPECT_EQ(read_file(USER_FILE), A_FILE);
    });
    // One byte shorter is whole, and set.
    sandbox::run(with_a_file(), [] {
        const std::string longest(4094, 'y');
        Session s = start({"set", "alice"});
        ASSERT_TRUE(shows(s, "New password: ")) << s.shown;
        type(s, longest + "\n");
        ASSERT_TRUE(shows(s, "Retype new password: ")) << s.shown;
        type(s, longest + "\n");
        const int status = finish(s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s.shown;
        EXPECT_EQ(read_file(USER_FILE), A_FILE + plain("alice", longest));
    });
}

// check asks once, and says whether the password matches.
TEST(CliTerminal, CheckAsksOnce) {
    sandbox::Options o;
    o.user_file = plain("a", "1");
    sandbox::run(o, [] {
        for (const char *password : {"1", "2"}) {
            Session s = start({"check", "a"});
            ASSERT_TRUE(shows(s, "Password: ")) << s.shown;
            EXPECT_FALSE(echoing(s));
            type(s, std::string(password) + "\n");
            const int status = finish(s);
            const bool right = std::string(password) == "1";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (right ? 0 : 5)) << s.shown;
            EXPECT_NE(s.shown.find(right ? "matches" : "does not match"), std::string::npos)
                << s.shown;
            EXPECT_EQ(s.shown.find("Retype"), std::string::npos);
        }
        EXPECT_EQ(read_file(USER_FILE), plain("a", "1"));
    });
}

// init, the shell's foreground job, asks with the echo on before it
// replaces every user, and goes on only on a yes: one typed after the
// question, or before it (as `printf 'y\n' | script -qc 'authfile init'`
// types it, at once), as rm -i and apt-get take an answer.
TEST(CliTerminal, InitAsksBeforeItReplacesTheUsers) {
    sandbox::run(with_a_file(), [] {
        for (const bool ahead : {false, true}) {
            for (const std::string answer : {"n", "y"}) {
                SCOPED_TRACE(answer + (ahead ? ", typed ahead" : ""));
                sandbox::write_file(USER_FILE, A_FILE, 0640, 0, sandbox::Options{}.shadow_gid);
                Session s = start({"init"});
                ASSERT_GT(s.tool, 0);
                if (ahead)
                    type(s, answer + "\n");
                ASSERT_TRUE(shows(s, "authfile: init: replace the user file's 1 entry by root's alone? "
                                     "[y/N] "))
                    << s.shown;
                EXPECT_TRUE(echoing(s));
                if (!ahead)
                    type(s, answer + "\n");
                const int status = finish(s);
                const bool yes = answer == "y";
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (yes ? 0 : 1)) << s.shown;
                // On a line of its own, after an answer typed ahead too.
                EXPECT_NE(s.shown.find(yes ? "\r\nauthfile: init: 1 entry replaced by root's\r\n"
                                           : "\r\nauthfile: init: not confirmed; nothing changed\r\n"),
                          std::string::npos)
                    << s.shown;
                EXPECT_EQ(read_file(USER_FILE), yes ? plain("root", "first") : A_FILE);
            }
        }
    });
}

}  // namespace
