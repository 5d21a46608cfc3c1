// SPDX-License-Identifier: Apache-2.0
// Builds of the library side by side in one process, against the floor:
// each build is loaded into a link-map namespace of its own (dlmopen), so
// two revisions, with the same names, keep apart their code, their C
// library state and their APR. Every round runs every variant once on the
// same file, in an order shuffled afresh each round, so that what drifts
// with the machine (caches, frequency, the other programs) falls on all
// alike; and every set gives its user a password it has never had, so
// that each round writes, as a change does (a password given twice times
// the path that changes nothing, which is a case of its own here).
//
// Like authfile_bench it writes /etc/apache2 and runs only in the private
// mount namespace scripts/bench makes (scripts/bench --against DIR).
//
//   authfile_compare [--sizes=100,1000,...] [--rounds=N] NAME=LIB.so ...
//       times every case, then prints each variant's median and its ratio
//       to the floor and to the first build
//   authfile_compare --count-syscalls [--sizes=...] NAME=LIB.so ...
//       runs every case of every build once between two marker calls, for
//       strace (see scripts/bench)
#include "floor.h"
#include "world.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace bench;

namespace {

constexpr const char *SAME_PASSWORD = "unchanged";

// ---- the builds ---------------------------------------------------------------------

struct Build {
    std::string name;
    int (*set)(const char *, const char *, int);
    int (*del)(const char *, int);
    int (*set_list)(const char *, int);
    int (*delete_list)(const char *, int);
    int (*realm_get)(char *, std::size_t, int);
};

template <typename F> F symbol(void *lib, const char *name, const std::string &path) {
    void *f = dlsym(lib, name);
    if (f == nullptr)
        fail(path + " has no " + name);
    return reinterpret_cast<F>(f);
}

Build load(const std::string &arg) {
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0)
        fail("a build is NAME=PATH-TO-libauthfile.so, not " + arg);
    const std::string path = arg.substr(eq + 1);
    void *lib = dlmopen(LM_ID_NEWLM, path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        fail(std::string("cannot load ") + dlerror());
    Build b;
    b.name = arg.substr(0, eq);
    b.set = symbol<int (*)(const char *, const char *, int)>(lib, "digest_user_set", path);
    b.del = symbol<int (*)(const char *, int)>(lib, "digest_user_delete", path);
    b.set_list = symbol<int (*)(const char *, int)>(lib, "digest_user_set_list", path);
    b.delete_list = symbol<int (*)(const char *, int)>(lib, "digest_user_delete_list", path);
    b.realm_get = symbol<int (*)(char *, std::size_t, int)>(lib, "digest_realm_get", path);
    return b;
}

// ---- the cases ----------------------------------------------------------------------

enum Op { SET_MIDDLE, SET_APPEND, SET_UNCHANGED, DELETE_MIDDLE, SET_LIST, DELETE_LIST };
constexpr Op ALL_OPS[] = {SET_MIDDLE, SET_APPEND, SET_UNCHANGED, DELETE_MIDDLE, SET_LIST, DELETE_LIST};

const char *op_name(Op op) {
    switch (op) {
    case SET_MIDDLE: return "set_middle";
    case SET_APPEND: return "set_append";
    case SET_UNCHANGED: return "set_unchanged";
    case DELETE_MIDDLE: return "delete_middle";
    case SET_LIST: return "set_list_100";
    case DELETE_LIST: return "delete_list_100";
    }
    return "?";
}

const char *op_title(Op op) {
    switch (op) {
    case SET_MIDDLE: return "set, replace in the middle";
    case SET_APPEND: return "set, append";
    case SET_UNCHANGED: return "set, same password (no write)";
    case DELETE_MIDDLE: return "delete in the middle";
    case SET_LIST: return "set_list of 100";
    case DELETE_LIST: return "delete_list of 100";
    }
    return "?";
}

// A list of users spread over the file, in a set list each with password.
std::string list_param(std::size_t n, bool set, const std::string &password) {
    std::string text;
    for (std::size_t k = 0; k < LIST_USERS; ++k) {
        std::size_t i = n >= LIST_USERS ? k * n / LIST_USERS : k % n;
        text += (k ? " " : "") + user_name(i) + (set ? ":" + password : "");
    }
    return base64(text);
}

// One operation of a build, with a password its user has never had (but
// for SET_UNCHANGED, whose file already holds the entry it writes).
bool run_op(const Build &b, Op op, std::size_t n, const std::string &password) {
    const std::string middle = user_name(n / 2);
    switch (op) {
    case SET_MIDDLE: return b.set(middle.c_str(), password.c_str(), 0) == 0;
    case SET_APPEND: return b.set(NEWCOMER, password.c_str(), 0) == 0;
    case SET_UNCHANGED: return b.set(middle.c_str(), SAME_PASSWORD, 0) == 0;
    case DELETE_MIDDLE: return b.del(middle.c_str(), 0) == 0;
    case SET_LIST: return b.set_list(list_param(n, true, password).c_str(), 0) == 0;
    case DELETE_LIST: return b.delete_list(list_param(n, false, "").c_str(), 0) == 0;
    }
    return false;
}

// The file each case starts from: the n entries, and for SET_UNCHANGED
// the middle user's entry already with the password the set gives it
// (written by the first build, which every build must write alike).
std::string starting_file(const Build &first, Op op, std::size_t n, const std::string &plain) {
    if (op != SET_UNCHANGED)
        return plain;
    install(USER_FILE, plain);
    if (first.set(user_name(n / 2).c_str(), SAME_PASSWORD, 0) == 0)
        return read_whole(USER_FILE);
    fail("the set that makes the unchanged case's file failed");
}

// ---- timing -------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Rounds at n entries: enough for a steady median, fewer where one
// operation takes long.
std::size_t rounds_for(std::size_t n, std::size_t asked) {
    if (asked > 0)
        return asked;
    return n <= 10000 ? 300 : n <= 100000 ? 60 : 15;
}

// Every round: the variants (each build, and the floor) in a new order,
// each on the starting file put back just before it, not timed.
void time_size(const std::vector<Build> &builds, std::size_t n, std::size_t asked, std::mt19937 *rng) {
    const std::string plain = make_user_file(n);
    const std::size_t rounds = rounds_for(n, asked);
    const std::size_t floor = builds.size();
    std::vector<double> floor_times;
    std::map<Op, std::vector<std::vector<double>>> times;
    for (Op op : ALL_OPS) {
        const std::string start = starting_file(builds.front(), op, n, plain);
        std::vector<std::vector<double>> &t = times[op];
        t.assign(builds.size(), {});
        std::vector<std::size_t> order(builds.size() + (op == SET_MIDDLE ? 1 : 0));
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        for (std::size_t round = 0; round < rounds; ++round) {
            std::shuffle(order.begin(), order.end(), *rng);
            for (std::size_t v : order) {
                const std::string password = "pw-" + std::to_string(round) + "-" + std::to_string(v);
                if (v == floor) {
                    unlink(FLOOR_TMP);
                    install(FLOOR_FILE, plain);
                    const Clock::time_point a = Clock::now();
                    const bool ok = floor_rewrite(FLOOR_FILE, FLOOR_TMP, DIR) == 0;
                    floor_times.push_back(seconds(a, Clock::now()));
                    if (!ok)
                        fail("the floor failed");
                    continue;
                }
                install(USER_FILE, start);
                const Clock::time_point a = Clock::now();
                const bool ok = run_op(builds[v], op, n, password);
                t[v].push_back(seconds(a, Clock::now()));
                if (!ok)
                    fail(builds[v].name + " " + op_name(op) + " failed at " + std::to_string(n));
            }
        }
    }
    const double flr = median(floor_times);
    for (Op op : ALL_OPS) {
        const double first = median(times[op][0]);
        for (std::size_t v = 0; v < builds.size(); ++v) {
            const double m = median(times[op][v]);
            std::printf("%-31s %8zu %-12s %10s %9.2f %9.2f %6zu\n", op_title(op), n, builds[v].name.c_str(),
                        duration(m).c_str(), m / flr, m / first, rounds);
        }
    }
    std::printf("%-31s %8zu %-12s %10s %9.2f %9s %6zu\n", "floor", n, "floor", duration(flr).c_str(), 1.0,
                "-", rounds);
    // The goals against the floor, for the first build: a set at most 1.5
    // times it at 1,000 entries and 1.25 at 10,000; a list of 100 at most
    // 1.5 single sets.
    if (n == 1000 || n == 10000) {
        const double most = n == 1000 ? 1.5 : 1.25;
        const double set = median(times[SET_MIDDLE][0]) / flr;
        const double list = median(times[SET_LIST][0]) / median(times[SET_MIDDLE][0]);
        std::printf("  goals at %zu entries, %s: a set %.2f times the floor (<= %.2f: %s), a set list of 100 "
                    "%.2f single sets (<= 1.5: %s)\n",
                    n, builds[0].name.c_str(), set, most, set <= most ? "met" : "MISSED", list,
                    list <= 1.5 ? "met" : "MISSED");
    }
    std::fflush(stdout);
}

// ---- system calls -------------------------------------------------------------------

// Each case of each build once between markers, after a first run that
// warms that build up; the files the builds write are compared.
void count_syscalls(const std::vector<Build> &builds, const std::vector<std::size_t> &sizes) {
    for (std::size_t n : sizes) {
        const std::string plain = make_user_file(n);
        for (Op op : ALL_OPS) {
            const std::string start = starting_file(builds.front(), op, n, plain);
            std::string first_written;
            for (std::size_t v = 0; v < builds.size(); ++v) {
                const std::string key = std::string(op_name(op)) + "/" + builds[v].name + "/" + std::to_string(n);
                install(USER_FILE, start);
                if (!run_op(builds[v], op, n, "warm-up"))
                    fail(key + " failed");
                install(USER_FILE, start);
                marker("begin", key);
                const bool ok = run_op(builds[v], op, n, "counted");
                marker("end", key);
                if (!ok)
                    fail(key + " failed");
                const std::string written = read_whole(USER_FILE);
                if (v == 0)
                    first_written = written;
                else if (written != first_written)
                    fail(key + ": the builds wrote different files");
            }
        }
        unlink(FLOOR_TMP);
        install(FLOOR_FILE, plain);
        marker("begin", "rewrite/floor/" + std::to_string(n));
        (void)floor_rewrite(FLOOR_FILE, FLOOR_TMP, DIR);
        marker("end", "rewrite/floor/" + std::to_string(n));
    }
    std::printf("every build wrote byte-identical files in every case\n");
}

// ---- setting up ---------------------------------------------------------------------

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::size_t> sizes = {100, 1000, 10000, 100000, 1000000};
    std::size_t rounds = 0;
    bool count_only = false;
    std::vector<Build> builds;
    require_sandbox();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--sizes=", 0) == 0)
            sizes = parse_sizes(arg.substr(8), "100,1000");
        else if (arg.rfind("--rounds=", 0) == 0)
            rounds = std::stoul(arg.substr(9));
        else if (arg == "--count-syscalls")
            count_only = true;
        else if (arg.rfind("--", 0) == 0)
            fail("unknown argument " + arg);
        else
            builds.push_back(load(arg));
    }
    if (builds.empty())
        fail("no build to run (NAME=PATH-TO-libauthfile.so ...)");
    char realm[256];
    if (builds.front().realm_get(realm, sizeof realm, 0) != 0)
        fail("no realm");
    settle(realm);
    if (count_only) {
        count_syscalls(builds, sizes);
        return 0;
    }
    std::printf("Builds side by side in one process, each round in a new order, every set with a fresh\n"
                "password; medians of single operations; %ld CPUs. ratio: to the floor of the same run,\n"
                "and to the first build (%s).\n\n",
                sysconf(_SC_NPROCESSORS_ONLN), builds.front().name.c_str());
    std::printf("%-31s %8s %-12s %10s %9s %9s %6s\n", "operation", "entries", "build", "median", "/floor",
                "/first", "rounds");
    std::mt19937 rng(20270103);
    for (std::size_t n : sizes)
        time_size(builds, n, rounds, &rng);
    return 0;
}
