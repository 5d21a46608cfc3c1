// SPDX-License-Identifier: Apache-2.0
// Many callers at once: 8 processes of 4 threads each set, change and
// delete users of their own, through single and list calls, in both realms.
// Afterwards every entry a caller left must be in the file exactly once
// with the right hash, the lines that were there before untouched, nothing
// else, and no call may have failed.
#include "internal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string R = sandbox::PLAIN_REALM;
const std::string W = sandbox::WS_REALM;
constexpr int PROCESSES = 8, THREADS = 4, USERS = 6, ROUNDS = 12;
const std::string HEAD = "# before the load\nkeep:" + R + ":0123456789abcdef0123456789abcdef\n";

// One worker's users and their last password per realm; "" when deleted.
using Final = std::map<std::pair<std::string, int>, std::string>;

std::string b64(const std::string &s) { return sandbox::base64(s); }

// Each round: single sets in both realms, a set list, a change of one
// user, a single delete and a delete list. Returns the number of failed
// calls; counts the calls made.
int work(const std::string &prefix, int *calls) {
    int failures = 0;
    auto count = [&](int rc) {
        ++*calls;
        failures += rc != 0;
    };
    for (int r = 0; r < ROUNDS; ++r) {
        const std::string pw = "r" + std::to_string(r);
        for (int i = 0; i < USERS / 2; ++i) {
            std::string u = prefix + std::to_string(i);
            count(digest_user_set(u.c_str(), pw.c_str(), i % 2));
        }
        std::string list;
        for (int i = USERS / 2; i < USERS; ++i) {
            std::string u = prefix + std::to_string(i);
            list += u + ":" + pw + "x ";
        }
        count(digest_user_set_list(b64(list).c_str(), r % 2));
        std::string changed = prefix + "0";
        count(digest_user_set(changed.c_str(), (pw + "c").c_str(), 0));
        std::string gone = prefix + std::to_string(r % USERS);
        count(digest_user_delete(gone.c_str(), 1));
        if (r % 2 == 1) {
            std::string doomed = prefix + "4 " + prefix + "5";
            count(digest_user_delete_list(b64(doomed).c_str(), 0));
        }
    }
    return failures;
}

std::string prefix_of(int p, int t) { return "p" + std::to_string(p) + "t" + std::to_string(t) + "u"; }

TEST(Load, ProcessesAndThreadsLoseNothing) {
    sandbox::Options o;
    o.user_file = HEAD;
    sandbox::run(o, [] {
        // Each process reports its failed and total calls through a pipe.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < PROCESSES; ++p) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                std::vector<std::thread> threads;
                std::vector<int> failures(THREADS, 0), calls(THREADS, 0);
                for (int t = 0; t < THREADS; ++t)
                    threads.emplace_back([&, p, t] {
                        failures[t] = work(prefix_of(p, t), &calls[t]);
                    });
                int sums[2] = {0, 0};
                for (int t = 0; t < THREADS; ++t) {
                    threads[t].join();
                    sums[0] += failures[t];
                    sums[1] += calls[t];
                }
                bool written = write(fds[1], sums, sizeof sums) == sizeof sums;
                _exit(written ? 0 : 1);
            }
            children.push_back(pid);
        }
        close(fds[1]);
        int failed = 0, calls = 0;
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            int sums[2];
            ASSERT_EQ(read(fds[0], sums, sizeof sums), static_cast<ssize_t>(sizeof sums));
            failed += sums[0];
            calls += sums[1];
        }
        close(fds[0]);
        EXPECT_EQ(failed, 0) << "calls failed under load";

        // The same rounds, replayed on a model, give every worker's users.
        std::map<std::string, int> expected;
        for (int p = 0; p < PROCESSES; ++p)
            for (int t = 0; t < THREADS; ++t) {
                Final final;
                const std::string prefix = prefix_of(p, t);
                for (int r = 0; r < ROUNDS; ++r) {
                    const std::string pw = "r" + std::to_string(r);
                    for (int i = 0; i < USERS / 2; ++i)
                        final[{prefix + std::to_string(i), i % 2}] = pw;
                    for (int i = USERS / 2; i < USERS; ++i)
                        final[{prefix + std::to_string(i), r % 2}] = pw + "x";
                    final[{prefix + "0", 0}] = pw + "c";
                    final[{prefix + std::to_string(r % USERS), 1}] = "";
                    if (r % 2 == 1)
                        final[{prefix + "4", 0}] = final[{prefix + "5", 0}] = "";
                }
                for (const auto &[who, password] : final)
                    if (!password.empty()) {
                        const auto &[user, ws] = who;
                        ++expected[sandbox::entry_line(ws ? b64(user) : user, user, ws ? W : R,
                                                       password)];
                    }
            }

        std::string content = sandbox::read_file(sandbox::USER_FILE).value_or("");
        ASSERT_EQ(content.substr(0, HEAD.size()), HEAD) << "the lines from before moved";
        std::map<std::string, int> actual;
        for (std::size_t start = HEAD.size(); start < content.size();) {
            std::size_t end = content.find('\n', start);
            ASSERT_NE(end, std::string::npos) << "the file ends with a complete line";
            ++actual[content.substr(start, end + 1 - start)];
            start = end + 1;
        }
        EXPECT_EQ(actual, expected);
        std::printf("%d processes x %d threads: %d calls, %zu entries at the end\n", PROCESSES,
                    THREADS, calls, actual.size());
    }, 600);
}

}  // namespace
