// SPDX-License-Identifier: Apache-2.0
// Running other programs from a test case, as a user or a script would:
// with a given standard input, or on a pseudo-terminal that answers their
// prompts. Every run is bounded in time; a program that overstays is killed.
#ifndef AUTHFILE_TESTS_PROCESS_H
#define AUTHFILE_TESTS_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace process {

struct Result {
    int status;       // the exit code; -1 when killed by a signal or the time limit
    std::string out;  // standard output (on a terminal: everything the terminal showed)
    std::string err;  // standard error (empty on a terminal)
};

// Runs argv[0] from PATH with argv, no shell in between, stdin_text on its
// standard input and the environment given by env ("NAME=value") added.
Result run(const std::vector<std::string> &argv, const std::string &stdin_text = "",
           const std::vector<std::string> &env = {}, unsigned timeout_s = 30);

// One turn of a terminal dialogue: once the program has shown prompt, the
// reply is typed, followed by the Enter key.
struct Turn {
    std::string prompt;
    std::string reply;
};

// Runs argv on a new pseudo-terminal, which becomes its controlling terminal
// and its standard input, output and error, and plays the dialogue in order.
// Input is typed only after its prompt has appeared, as a person would.
Result run_on_terminal(const std::vector<std::string> &argv, const std::vector<Turn> &dialogue,
                       unsigned timeout_s = 30);

// A program started with its standard input and output on pipes, left to
// run beside the test case, which talks to it line by line.
struct Started {
    pid_t pid = -1;  // -1 when it could not be started
    int in = -1;     // written to its standard input
    int out = -1;    // read from its standard output
};

// Starts argv[0] from PATH with argv, no shell in between; the pipes' other
// ends are its alone.
Started start(const std::vector<std::string> &argv);

// A line read from fd, without its newline; what there is at the end.
std::string read_line(int fd);

// The exit status of pid, 128 + the signal that ended it, or -1 when it has
// not ended within limit_s (a hang, not a measure of speed: it is then
// killed).
int wait_bounded(pid_t pid, unsigned limit_s = 30);

}  // namespace process

#endif
