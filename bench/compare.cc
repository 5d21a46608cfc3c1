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

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *USER_FILE = "/etc/apache2/digest_auth_passwd";
constexpr const char *FLOOR_FILE = "/etc/apache2/floor_copy";
constexpr const char *FLOOR_TMP = "/etc/apache2/.tmp_floor_copy";
constexpr const char *DIR = "/etc/apache2/";
constexpr const char *NEWCOMER = "newcomer";
constexpr const char *SAME_PASSWORD = "unchanged";
constexpr std::size_t LIST_USERS = 100;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "authfile_compare: %s\n", what.c_str());
    std::exit(1);
}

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

std::string g_realm;
gid_t g_shadow_gid = 0;

std::string user_name(std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%05zu", i);
    return name;
}

// The same file as authfile_bench's: n entries of 53 bytes or so, made-up hashes.
std::string user_file(std::size_t n) {
    std::string content;
    content.reserve(n * 54);
    unsigned long long x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < n; ++i) {
        content += user_name(i) + ":" + g_realm + ":";
        for (int d = 0; d < 32; ++d) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            content += "0123456789abcdef"[x >> 60];
        }
        content += "\n";
    }
    return content;
}

void install(const char *path, const std::string &content) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0)
        fail(std::string("open ") + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0)
            fail(std::string("write ") + path + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    if (fchown(fd, 0, g_shadow_gid) != 0 || fchmod(fd, 0640) != 0 || close(fd) != 0)
        fail(std::string("rights of ") + path + ": " + std::strerror(errno));
}

std::string read_whole(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string base64(const std::string &text) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                           static_cast<unsigned char>(text[i + 1]) << 8 | static_cast<unsigned char>(text[i + 2]);
        out += {digits[v >> 18], digits[v >> 12 & 63], digits[v >> 6 & 63], digits[v & 63]};
    }
    if (i < text.size()) {
        const unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                           (i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) << 8 : 0);
        out += {digits[v >> 18], digits[v >> 12 & 63], i + 1 < text.size() ? digits[v >> 6 & 63] : '=', '='};
    }
    return out;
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

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string duration(double s) {
    char out[32];
    if (s < 1e-3)
        std::snprintf(out, sizeof out, "%.1f us", s * 1e6);
    else if (s < 1)
        std::snprintf(out, sizeof out, "%.2f ms", s * 1e3);
    else
        std::snprintf(out, sizeof out, "%.2f s", s);
    return out;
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
    const std::string plain = user_file(n);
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

void marker(const char *what, const std::string &key) {
    std::string path = std::string("/authfile-bench/") + what + " " + key;
    (void)access(path.c_str(), F_OK);
}

// Each case of each build once between markers, after a first run that
// warms that build up; the files the builds write are compared.
void count_syscalls(const std::vector<Build> &builds, const std::vector<std::size_t> &sizes) {
    for (std::size_t n : sizes) {
        const std::string plain = user_file(n);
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

void require_sandbox() {
    const char *outer = std::getenv("AUTHFILE_BENCH_OUTER_NS");
    char own[64] = {0};
    if (outer == nullptr || *outer == '\0' || readlink("/proc/self/ns/mnt", own, sizeof own - 1) < 0 ||
        std::strcmp(own, outer) == 0)
        fail("not in a private mount namespace: run scripts/bench");
    struct statfs fs;
    if (statfs(DIR, &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        fail("/etc/apache2 is not a tmpfs of its own: run scripts/bench");
}

std::vector<std::size_t> parse_sizes(const std::string &list) {
    std::vector<std::size_t> sizes;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            sizes.push_back(std::stoul(item));
    if (sizes.empty() || std::count(sizes.begin(), sizes.end(), 0u) > 0)
        fail("--sizes takes entry counts above 0, e.g. --sizes=100,1000");
    return sizes;
}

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
            sizes = parse_sizes(arg.substr(8));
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
    g_realm = realm;
    struct group *shadow = getgrnam("shadow");
    if (shadow == nullptr)
        fail("no group shadow");
    g_shadow_gid = shadow->gr_gid;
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
