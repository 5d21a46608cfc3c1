// SPDX-License-Identifier: Apache-2.0
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

// Runs in the forked child and never returns. putenv keeps the pointer rather than a copy, so the
// strings in env must stay alive until execvp. argv needs at least the program name, which execvp
// looks up in PATH.
[[noreturn]] void exec(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    for (const std::string &e : env)
        putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    // _exit skips the exit handlers and stdio buffers inherited from the parent; stderr is
    // unbuffered, so the message is already out.
    _exit(127);
}

// Waits for pid until deadline, then kills it; the exit code or -1.
int wait_until(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie is left.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
    // Death by a signal gives -1, the same as a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// mkstemp fills in the X's in place, so path ends up as the real name. The caller must remove the
// file.
std::string temp_file(const std::string &content) {
    char path[] = "/tmp/process-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, content.data(), content.size()) != (ssize_t)content.size()) {
        std::perror("temporary file");
        std::abort();
    }
    close(fd);
    return path;
}

// Reads the whole file and deletes it, so it works once per path. An empty file gives an empty
// string.
std::string take_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    unlink(path.c_str());
    return text.str();
}

// For the child only: a failure ends the process with 126, apart from the 127 of exec.
void redirect(const std::string &path, int flags, int target) {
    int fd = open(path.c_str(), flags);
    if (fd < 0 || dup2(fd, target) < 0)
        _exit(126);
    close(fd);
}

}  // namespace

Result run(const std::vector<std::string> &argv, const std::string &stdin_text,
           const std::vector<std::string> &env, unsigned timeout_s) {
    // Files rather than pipes: nothing can block on a full pipe.
    const std::string in = temp_file(stdin_text), out = temp_file(""), err = temp_file("");
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        redirect(in, O_RDONLY, 0);
        redirect(out, O_WRONLY, 1);
        redirect(err, O_WRONLY, 2);
        exec(argv, env);
    }
    // Braces evaluate left to right, so the child has ended before its output files are read.
    Result r{pid < 0 ? -1 : wait_until(pid, deadline), take_file(out), take_file(err)};
    unlink(in.c_str());
    return r;
}

Result run_on_terminal(const std::vector<std::string> &argv, const std::vector<Turn> &dialogue,
                       unsigned timeout_s) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
    std::fflush(stdout);
    std::fflush(stderr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return {-1, "forkpty failed", ""};
    if (pid == 0)
        exec(argv, {});

    Result r{-1, "", ""};
    std::size_t turn = 0, seen = 0;  // seen: output up to here answered a prompt already
    while (Clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        // The 50 ms limit brings a silent program back to the deadline check.
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO: the program and all it started have closed the terminal
        r.out.append(buf, static_cast<std::size_t>(n));
        // Searches the collected output, so a prompt split over two reads is still found, and one
        // read can answer several turns.
        while (turn < dialogue.size()) {
            std::size_t at = r.out.find(dialogue[turn].prompt, seen);
            if (at == std::string::npos)
                break;
            const std::string typed = dialogue[turn].reply + "\n";
            if (write(master, typed.data(), typed.size()) != (ssize_t)typed.size())
                break;
            // A 6-character prompt found at 10 sets seen to 16, so an identical next prompt must
            // appear anew.
            seen = at + dialogue[turn].prompt.size();
            ++turn;
        }
    }
    close(master);
    // After a timeout the deadline has already passed, so a program still running is killed at
    // once.
    r.status = wait_until(pid, deadline);
    return r;
}

Started start(const std::vector<std::string> &argv) {
    int in[2], out[2];
    Started s;
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return s;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        exec(argv, {});
    }
    close(in[0]);
    close(out[1]);
    s.in = in[1];
    s.out = out[0];
    return s;
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

int wait_bounded(pid_t pid, unsigned limit_s) {
    int status = 0;
    for (unsigned waited_ms = 0; waited_ms < limit_s * 1000; waited_ms += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

}  // namespace process
