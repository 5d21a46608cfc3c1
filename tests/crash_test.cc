// SPDX-License-Identifier: Apache-2.0
// Updates killed at random moments. A child cycles through single and list
// calls whose every resulting state is known; the parent kills it with
// SIGKILL after a random delay, a few hundred times. After each kill the
// user file must be one of those states, as complete lines, and the next
// update, in a fresh process, must succeed and clear any temporary file.
// A list is one rewrite: a kill never leaves some of its items applied.
#include "internal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string R = sandbox::PLAIN_REALM;
const std::string W = sandbox::WS_REALM;
constexpr gid_t SHADOW_GID = 4242;
constexpr int KILLS = 300;
constexpr int MAX_DELAY_US = 6000;

const std::string INITIAL = "# kept\nkeep:" + R + ":0123456789abcdef0123456789abcdef\n" +
                            sandbox::base64("keep") + ":" + W + ":0123456789abcdef0123456789abcdef\n";

// One change of the user file, as the model applies it.
struct Step {
    bool set;
    std::string user;
    std::string password;
    int ws;
};

// One call of the child: a single step or a list of them. Over one cycle
// every user added is removed again, so the cycle ends where it began.
struct Call {
    std::vector<Step> steps;
    bool list;
};

std::vector<Call> cycle() {
    return {
        {{{true, "u0", "a", 0}}, false},
        {{{true, "u1", "a", 0}, {true, "u2", "a", 0}, {true, "u1", "b", 0}}, true},
        {{{true, "u0", "b", 0}}, false},
        {{{true, "u0", "b", 0}}, false},  // changes nothing: writes nothing
        {{{true, "w0", "a", 1}, {true, "w1", "a", 1}}, true},
        {{{false, "u1", "", 0}}, false},
        {{{true, "u3", "a", 0}, {true, "u1", "b", 0}, {true, "u0", "c", 0}}, true},
        {{{false, "w1", "", 1}, {false, "w0", "", 1}}, true},
        {{{false, "u0", "", 0}, {false, "u2", "", 0}, {false, "u3", "", 0}, {false, "u2", "", 0}},
         true},
        {{{false, "u1", "", 0}}, false},
    };
}

int run_call(const Call &c) {
    if (!c.list) {
        const Step &s = c.steps[0];
        return s.set ? digest_user_set(s.user.c_str(), s.password.c_str(), s.ws)
                     : digest_user_delete(s.user.c_str(), s.ws);
    }
    std::string text;
    for (const Step &s : c.steps)
        text += s.set ? s.user + ":" + s.password + " " : s.user + " ";
    std::string params = sandbox::base64(text);
    return c.steps[0].set ? digest_user_set_list(params.c_str(), c.steps[0].ws)
                          : digest_user_delete_list(params.c_str(), c.steps[0].ws);
}

// The file as a list of lines; set and delete act on the first line whose
// key and realm are the step's.
struct Model {
    std::vector<std::string> lines;

    static std::string prefix(const Step &s) {
        std::string key = s.ws ? sandbox::base64(s.user) : s.user;
        return key + ":" + (s.ws ? W : R) + ":";
    }
    void apply(const Step &s) {
        auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.rfind(prefix(s), 0) == 0;
        });
        std::string entry =
            s.set ? sandbox::entry_line(s.ws ? sandbox::base64(s.user) : s.user, s.user,
                                        s.ws ? W : R, s.password)
                  : "";
        if (!s.set) {
            if (it != lines.end())
                lines.erase(it);
        } else if (it != lines.end()) {
            *it = entry;
        } else {
            lines.push_back(entry);
        }
    }
    std::string text() const {
        std::string out;
        for (const std::string &l : lines)
            out += l;
        return out;
    }
};

Model parse(const std::string &content) {
    Model m;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size() - 1;
        m.lines.push_back(content.substr(start, end + 1 - start));
        start = end + 1;
    }
    return m;
}

// A comment or key:realm:32 lowercase hex digits, with its newline.
bool complete_line(const std::string &l) {
    if (l.empty() || l.back() != '\n')
        return false;
    if (l[0] == '#')
        return true;
    std::size_t a = l.find(':');
    std::size_t b = a == std::string::npos ? a : l.find(':', a + 1);
    if (b == std::string::npos || l.size() != b + 1 + 32 + 1)
        return false;
    return std::all_of(l.begin() + b + 1, l.end() - 1,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// How long one cycle takes in a fresh process, in microseconds. The kills
// spread over at least that long: a fixed span would never reach past the
// first update on a slower machine or under emulation (the armhf suite).
int cycle_us(const std::vector<Call> &calls) {
    const auto start = std::chrono::steady_clock::now();
    int status = sandbox::in_child([&] {
        for (const Call &c : calls)
            if (run_call(c) != 0)
                return 3;
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a cycle failed, status " << status;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
}

[[noreturn]] void update_forever(const std::vector<Call> &calls) {
    for (;;)
        for (const Call &c : calls)
            if (run_call(c) != 0)
                _exit(3);  // an update failed without being killed
}

TEST(Crash, AKilledUpdateLeavesAKnownCompleteFile) {
    sandbox::Options o;
    o.shadow_gid = SHADOW_GID;
    o.user_file = INITIAL;
    sandbox::run(o, [] {
        const std::vector<Call> calls = cycle();
        std::vector<std::string> states;
        Model m = parse(INITIAL);
        states.push_back(m.text());
        for (const Call &c : calls) {
            for (const Step &s : c.steps)
                m.apply(s);
            states.push_back(m.text());
        }
        ASSERT_EQ(states.back(), INITIAL) << "the cycle must end where it began";
        const Step probe{true, "probe", "pw", 0};

        std::mt19937 rng(12345);
        std::uniform_int_distribution<int> delay(0, std::max(MAX_DELAY_US, cycle_us(calls)));
        int strays = 0, killed_mid_cycle = 0;
        std::set<std::size_t> seen;
        for (int round = 0; round < KILLS; ++round) {
            unlink(sandbox::TMP_FILE);
            sandbox::write_file(sandbox::USER_FILE, INITIAL, 0640, 0, SHADOW_GID);
            std::fflush(stdout);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0)
                update_forever(calls);
            usleep(delay(rng));
            kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": an update failed, status "
                                             << status;

            std::optional<sandbox::FileState> st = sandbox::user_file_state();
            ASSERT_TRUE(st) << "round " << round << ": the user file is gone";
            Model now = parse(st->content);
            for (const std::string &l : now.lines)
                ASSERT_TRUE(complete_line(l)) << "round " << round << ": line " << l;
            auto at = std::find(states.begin(), states.end(), st->content);
            ASSERT_NE(at, states.end()) << "round " << round << ": a state no update made:\n"
                                        << st->content;
            seen.insert(static_cast<std::size_t>(at - states.begin()));
            killed_mid_cycle += at != states.begin() && at != states.end() - 1;
            EXPECT_EQ(st->uid, 0u);
            EXPECT_EQ(st->gid, SHADOW_GID);
            EXPECT_EQ(st->mode, 0640u);

            const bool stray = sandbox::exists(sandbox::TMP_FILE);
            strays += stray;
            sandbox::take_logs();
            int next = sandbox::in_child([] { return digest_user_set("probe", "pw", 0); });
            ASSERT_TRUE(WIFEXITED(next) && WEXITSTATUS(next) == 0)
                << "round " << round << ": the next update failed";
            EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE)) << "round " << round;
            if (stray) {
                EXPECT_TRUE(sandbox::logged(LOG_WARNING, "Deleted stray temporary file"))
                    << "round " << round;
            }
            now.apply(probe);
            EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE).value_or(""), now.text())
                << "round " << round;
        }
        std::printf("%d kills: %zu of %zu states seen, %d mid-cycle, %d left a temporary file\n",
                    KILLS, seen.size(), states.size() - 1, killed_mid_cycle, strays);
        // Kills that never land inside an update would prove nothing.
        EXPECT_GT(strays, 0);
        EXPECT_GT(seen.size(), states.size() / 2);
    }, 300);
}

}  // namespace
