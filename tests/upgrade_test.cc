// SPDX-License-Identifier: Apache-2.0
// A package upgrade under running daemons: dpkg replaces the library's file
// while the daemons started before keep the build they mapped, so two
// builds of the library change the user file at once for as long as those
// daemons live. Here a daemon maps the library as an earlier commit of
// this tree built it (e335f80: each call opened and closed its lock files,
// and took no foreign lock file's holder into account), the file is
// replaced the way dpkg replaces it, and a daemon started afterwards maps
// this build's from the same path. Both then change users of their own at
// once, through the real lock files of the sandbox. Only if the two builds
// exclude each other does every change of both arrive: each entry once,
// the lines from before untouched, the file whole at every moment.
#include "process.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string R = sandbox::PLAIN_REALM;
const std::string W = sandbox::WS_REALM;
// Each daemon's rounds: at least ROUNDS, and as many more as fit in
// MILLISECONDS (tests/hosts/upgrade_worker.c).
constexpr int ROUNDS = 60;
constexpr int MILLISECONDS = 700;
constexpr const char *INSTALLED = "/tmp/lib/libauthfile.so.1";

// The lines that were there before the daemons, many of them so that
// every rewrite takes a while, and a realm of another device among them
// (their hashes only need the form: nobody logs in with them).
std::string lines_from_before() {
    std::string head = "# users from before the upgrade\n";
    for (int i = 0; i < 400; ++i) {
        char hash[33];
        std::snprintf(hash, sizeof hash, "%032x", i * 2654435761u);
        head += "before" + std::to_string(i) + ":" + (i % 5 == 0 ? "Other_0001" : R) + ":" +
                hash + "\n";
    }
    return head;
}

// The worker's rounds (tests/hosts/upgrade_worker.c) replayed on a model:
// the entries one worker leaves, "key:realm" to the hash its password
// gives. The hash is worked out (an MD5 apart from the library's, one
// process each) for the one user whose password changes every round and
// for every tenth round's users; the others are taken by their key alone,
// which a lost or a repeated change already moves.
using Entries = std::map<std::string, std::string>;  // "" for any hash

void expect_entries_of(const std::string &prefix, int rounds, Entries *entries) {
    std::map<std::pair<std::string, bool>, std::pair<std::string, int>> last;  // -> password, round
    for (int r = 0; r < rounds; ++r) {
        const std::string n = std::to_string(r);
        last[{prefix + "u" + n, false}] = {"p" + n, r};
        last[{prefix + "c", false}] = {"c" + n, 0};
        last[{prefix + "w" + n + "a", true}] = {"q" + n, r};
        last[{prefix + "w" + n + "b", true}] = {"q" + n, r};
        if (r % 3 == 2) {
            const std::string previous = std::to_string(r - 1);
            last[{prefix + "u" + previous, false}] = {"", 0};
            last[{prefix + "w" + previous + "a", true}] = {"", 0};
        }
    }
    for (const auto &[who, change] : last) {
        const auto &[user, ws] = who;
        const auto &[password, round] = change;
        if (password.empty())
            continue;
        const std::string key = (ws ? sandbox::base64(user) : user) + ":" + (ws ? W : R);
        std::string hash;
        if (round % 10 == 0) {
            std::string line = sandbox::entry_line(ws ? sandbox::base64(user) : user, user,
                                                   ws ? W : R, password);
            hash = line.substr(key.size() + 1, 32);
        }
        (*entries)[key] = hash;
    }
}

std::vector<std::string> emulated(std::vector<std::string> argv) {
    std::istringstream emulator(UPGRADE_EMULATOR);
    std::vector<std::string> command;
    for (std::string word; emulator >> word;)
        command.push_back(word);
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// The inode of the library a worker reports it mapped; 0 when it did not say.
unsigned long mapped_inode(const std::string &line) {
    char dev[32];
    unsigned long inode = 0;
    return std::sscanf(line.c_str(), "mapped %31s %lu", dev, &inode) == 2 ? inode : 0;
}

// Puts a copy of from at to_final the way dpkg installs a package's file:
// unpacked beside the old one first, then renamed over it.
void install_as_dpkg_does(const std::string &from, const std::string &to_final) {
    std::optional<std::string> content = sandbox::read_file(from);
    ASSERT_TRUE(content) << from;
    const std::string unpacked = to_final + ".dpkg-new";
    sandbox::write_file(unpacked, *content, 0644);
    ASSERT_EQ(rename(unpacked.c_str(), to_final.c_str()), 0) << std::strerror(errno);
}

bool running(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

unsigned long inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What each check of the file during the run found wrong, if anything: the
// lines from before moved, a line cut short, a user twice in a realm.
std::string whole_file_fault(const std::string &head) {
    std::optional<std::string> content = sandbox::read_file(sandbox::USER_FILE);
    if (!content)
        return "no user file";
    if (content->compare(0, head.size(), head) != 0)
        return "the lines from before changed";
    if (!content->empty() && content->back() != '\n')
        return "the file ends in a cut line";
    std::map<std::string, int> keys;
    std::istringstream lines(content->substr(head.size()));
    for (std::string line; std::getline(lines, line);) {
        std::size_t hash = line.rfind(':');
        if (hash == std::string::npos || line.size() - hash - 1 != 32)
            return "a cut line: " + line;
        if (++keys[line.substr(0, hash)] > 1)
            return "twice: " + line.substr(0, hash);
    }
    return "";
}

// The entries missing from the file, those there that should not be or
// are there more than once, and those with another hash than their
// password gives; at most a few of each are named.
std::string differences(const Entries &expected, const std::string &lines) {
    std::map<std::string, std::vector<std::string>> actual;  // "key:realm" -> hashes
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        std::size_t colon = line.rfind(':');
        std::string hash = colon == std::string::npos ? "" : line.substr(colon + 1);
        actual[line.substr(0, colon)].push_back(hash);
    }
    std::string missing, extra, wrong;
    int n_missing = 0, n_extra = 0, n_wrong = 0;
    auto name = [](std::string *list, int *n, const std::string &what) {
        if (++*n <= 5)
            *list += "  " + what + "\n";
    };
    for (const auto &[key, hash] : expected) {
        auto found = actual.find(key);
        if (found == actual.end())
            name(&missing, &n_missing, key);
        else if (!hash.empty() && found->second.front() != hash)
            name(&wrong, &n_wrong, key + ":" + found->second.front() + ", not " + hash);
    }
    for (const auto &[key, hashes] : actual) {
        const std::size_t times = hashes.size();
        if (expected.count(key) == 0 || times > 1)
            name(&extra, &n_extra,
                 key + (times > 1 ? " (" + std::to_string(times) + " times)" : ""));
    }
    if (n_missing + n_extra + n_wrong == 0)
        return "";
    return std::to_string(n_missing) + " entries lost:\n" + missing + std::to_string(n_extra) +
           " entries that should not be there, or more than once:\n" + extra +
           std::to_string(n_wrong) + " with another hash:\n" + wrong;
}

struct Outcome {
    int status = -1;
    std::string report;  // "calls N failed M rounds R START END"
};

Outcome finish(const process::Started &worker) {
    Outcome o;
    o.report = process::read_line(worker.out);
    int status = 0;
    if (waitpid(worker.pid, &status, 0) == worker.pid && WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    close(worker.in);
    close(worker.out);
    return o;
}

TEST(Upgrade, TheEarlierAndTheNewLibraryAtOnceExcludeEachOtherAndLoseNothing) {
    if (!sandbox::exists(EARLIER_LIBRARY))
        GTEST_SKIP() << "the library of " << EARLIER_COMMIT << " was not built ("
                     << EARLIER_LIBRARY << "): see the test upgrade_build_" << EARLIER_COMMIT;
    const std::string head = lines_from_before();
    sandbox::Options o;
    o.user_file = head;
    sandbox::run(o, [&] {
        std::optional<std::string> earlier = sandbox::read_file(EARLIER_LIBRARY);
        std::optional<std::string> current = sandbox::read_file(CURRENT_LIBRARY);
        ASSERT_TRUE(earlier && current);
        ASSERT_NE(*earlier, *current) << "the two builds are one: the test would show nothing";
        ASSERT_EQ(mkdir("/tmp/lib", 0755), 0);

        // The daemon from before the upgrade, then the upgrade, then a
        // daemon started after it: the same path, two builds mapped.
        install_as_dpkg_does(EARLIER_LIBRARY, INSTALLED);
        const unsigned long earlier_inode = inode_of(INSTALLED);
        process::Started before = process::start(
            emulated({UPGRADE_WORKER, INSTALLED, "old", std::to_string(ROUNDS), std::to_string(MILLISECONDS)}));
        ASSERT_GT(before.pid, 0);
        EXPECT_EQ(mapped_inode(process::read_line(before.out)), earlier_inode)
            << "the first daemon did not map " << EARLIER_COMMIT << "'s library";
        install_as_dpkg_does(CURRENT_LIBRARY, INSTALLED);
        const unsigned long current_inode = inode_of(INSTALLED);
        ASSERT_NE(current_inode, earlier_inode);
        process::Started after = process::start(
            emulated({UPGRADE_WORKER, INSTALLED, "new", std::to_string(ROUNDS), std::to_string(MILLISECONDS)}));
        ASSERT_GT(after.pid, 0);
        EXPECT_EQ(mapped_inode(process::read_line(after.out)), current_inode)
            << "the second daemon did not map this build's library";

        ASSERT_EQ(write(before.in, "g", 1), 1);
        ASSERT_EQ(write(after.in, "g", 1), 1);
        // Whole at every moment the web server could read it.
        int checks = 0;
        std::string fault;
        while (fault.empty() && (running(before.pid) || running(after.pid))) {
            fault = whole_file_fault(head);
            ++checks;
        }
        EXPECT_EQ(fault, "") << "after " << checks << " checks of the file during the run";
        Outcome old_side = finish(before), new_side = finish(after);
        EXPECT_EQ(old_side.status, 0) << EARLIER_COMMIT << "'s daemon: " << old_side.report;
        EXPECT_EQ(new_side.status, 0) << "this build's daemon: " << new_side.report;

        // The two ran at once, not one after the other.
        long long old_start = 0, old_end = 0, new_start = 0, new_end = 0;
        int old_calls = 0, new_calls = 0, old_rounds = 0, new_rounds = 0, failed = 0;
        ASSERT_EQ(std::sscanf(old_side.report.c_str(), "calls %d failed %d rounds %d %lld %lld",
                              &old_calls, &failed, &old_rounds, &old_start, &old_end),
                  5)
            << old_side.report;
        ASSERT_EQ(std::sscanf(new_side.report.c_str(), "calls %d failed %d rounds %d %lld %lld",
                              &new_calls, &failed, &new_rounds, &new_start, &new_end),
                  5)
            << new_side.report;
        EXPECT_TRUE(old_start < new_end && new_start < old_end)
            << "the daemons' rounds did not overlap in time";

        Entries expected;
        expect_entries_of("old", old_rounds, &expected);
        expect_entries_of("new", new_rounds, &expected);
        EXPECT_EQ(whole_file_fault(head), "") << "at the end";
        std::string content = sandbox::read_file(sandbox::USER_FILE).value_or("");
        ASSERT_EQ(content.compare(0, head.size(), head), 0) << "the lines from before changed";
        EXPECT_EQ(differences(expected, content.substr(head.size())), "");
        std::optional<sandbox::FileState> state = sandbox::user_file_state();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->uid, 0u);
        EXPECT_EQ(state->gid, o.shadow_gid);
        EXPECT_EQ(state->mode, 0640u);
        EXPECT_FALSE(sandbox::exists(sandbox::TMP_FILE));
        std::printf("%s's and this build's daemons at once: %d and %d calls (%d and %d rounds) "
                    "in %lld and %lld ms, %zu entries made, the file checked whole %d times\n",
                    EARLIER_COMMIT, old_calls, new_calls, old_rounds, new_rounds,
                    (old_end - old_start) / 1000000, (new_end - new_start) / 1000000,
                    expected.size(), checks);
    }, 300);
}

}  // namespace
