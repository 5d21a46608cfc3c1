// SPDX-License-Identifier: Apache-2.0
// What one change of the user file costs, side by side: the library's
// operations, the same single update done by htdigest on a copy of the same
// file, and the floor, the least work any atomic rewrite of that file does.
// Every change rewrites the whole file under a lock all other callers wait
// on, so this is the library's performance.
//
// It must run in a private mount namespace whose /etc/apache2 is a tmpfs
// (scripts/bench builds one): it writes the user file there, and it refuses
// to start anywhere else.
//
//   authfile_bench [--sizes=10,1000,10000] [--iterations=N] [--syscalls=FILE]
//                  [--benchmark_...]    times every case, then prints the table
//   authfile_bench --count-syscalls [--sizes=...]
//                  runs every case once between two marker calls, for strace
//                  (see scripts/bench), and checks that htdigest and the
//                  library wrote the same file
//   authfile_bench --memory [--sizes=...]
//                  the memory a list of 1,000 and a set with a 40 MB password
//                  leave resident and the peak they reach, each in a fresh
//                  process, on a file of the largest size
#include "floor.h"
#include "world.h"

#include <authfile.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace bench;

namespace {

constexpr const char *HTDIGEST_FILE = "/etc/apache2/htdigest_copy";
constexpr const char *PASSWORD = "secret";
constexpr std::size_t LONG_LIST_USERS = 1000;

// ---- the cases ----------------------------------------------------------------

enum Op { SET_MIDDLE, SET_APPEND, DELETE_MIDDLE, SET_LIST, DELETE_LIST, SET_LIST_LONG };
constexpr Op ALL_OPS[] = {SET_MIDDLE, SET_APPEND, DELETE_MIDDLE, SET_LIST, DELETE_LIST, SET_LIST_LONG};
enum Impl { LIBRARY, HTDIGEST, FLOOR };

const char *op_name(Op op) {
    switch (op) {
    case SET_MIDDLE: return "set_middle";
    case SET_APPEND: return "set_append";
    case DELETE_MIDDLE: return "delete_middle";
    case SET_LIST: return "set_list_100";
    case DELETE_LIST: return "delete_list_100";
    case SET_LIST_LONG: return "set_list_1000";
    }
    return "?";
}

const char *op_title(Op op) {
    switch (op) {
    case SET_MIDDLE: return "set, replace in the middle";
    case SET_APPEND: return "set, append";
    case DELETE_MIDDLE: return "delete in the middle";
    case SET_LIST: return "set_list of 100";
    case DELETE_LIST: return "delete_list of 100";
    case SET_LIST_LONG: return "set_list of 1,000";
    }
    return "?";
}

const char *impl_name(Impl impl) {
    switch (impl) {
    case LIBRARY: return "library";
    case HTDIGEST: return "htdigest";
    case FLOOR: return "floor";
    }
    return "?";
}

bool is_list(Op op) { return op == SET_LIST || op == DELETE_LIST || op == SET_LIST_LONG; }

// htdigest can only add or change one user. The floor is the same rewrite
// for every operation, a list's included, measured once. A list of 1,000
// distinct users needs a file of as many.
bool applies(Op op, Impl impl, std::size_t entries) {
    if (op == SET_LIST_LONG && entries < LONG_LIST_USERS)
        return false;
    switch (impl) {
    case LIBRARY: return true;
    case HTDIGEST: return op == SET_MIDDLE || op == SET_APPEND;
    case FLOOR: return op == SET_MIDDLE;
    }
    return false;
}

std::string case_key(Op op, Impl impl, std::size_t entries) {
    std::string what = impl != FLOOR ? op_name(op) : "rewrite";
    return what + "/" + impl_name(impl) + "/" + std::to_string(entries);
}

// ---- the files ----------------------------------------------------------------

// The file of n entries, made once for every case that starts from it.
const std::string &user_file(std::size_t n) {
    static std::map<std::size_t, std::string> made;
    std::string &content = made[n];
    if (content.empty())
        content = make_user_file(n);
    return content;
}

const char *file_of(Impl impl) {
    return impl == LIBRARY ? USER_FILE : impl == HTDIGEST ? HTDIGEST_FILE : FLOOR_FILE;
}

// The list argument: users spread over the file, in a set list each set to
// the same password. A file of fewer entries than items gets its users
// several times over: every set item replaces an entry and the file keeps
// its size, as a single replacement does; a delete list then deletes every
// entry and names each again.
const std::string &list_param(std::size_t n, std::size_t items, bool set) {
    static std::map<std::string, std::string> made;
    std::string &param = made[std::to_string(n) + "/" + std::to_string(items) + "/" + (set ? "s" : "d")];
    if (param.empty()) {
        std::string text;
        for (std::size_t k = 0; k < items; ++k) {
            std::size_t i = n >= items ? k * n / items : k % n;
            text += (k ? " " : "") + user_name(i) + (set ? std::string(":") + PASSWORD : "");
        }
        param = base64(text);
    }
    return param;
}

// ---- htdigest on a pseudo-terminal -----------------------------------------------

// Runs htdigest FILE REALM USER, typing the password after each of its two
// prompts as a person would (it flushes its terminal's input before asking).
bool htdigest(const char *file, const std::string &user) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return false;
    if (pid == 0) {
        execlp("htdigest", "htdigest", file, g_realm.c_str(), user.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    static const char *const prompts[] = {"New password: ", "Re-type new password: "};
    const std::string typed = std::string(PASSWORD) + "\n";
    std::string shown;
    std::size_t turn = 0, seen = 0;
    bool hung = false;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        int ready = poll(&p, 1, 300 * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            hung = true;  // silent for 5 minutes
            break;
        }
        char buf[1024];
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // EIO: htdigest has closed the terminal
        shown.append(buf, static_cast<std::size_t>(n));
        while (turn < 2) {
            std::size_t at = shown.find(prompts[turn], seen);
            if (at == std::string::npos)
                break;
            if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
                break;
            seen = at + std::strlen(prompts[turn]);
            ++turn;
        }
    }
    close(master);
    if (hung)
        kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return !hung && turn == 2 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- one operation ----------------------------------------------------------------

bool run_op(Op op, Impl impl, std::size_t n) {
    const std::string middle = user_name(n / 2);
    switch (impl) {
    case LIBRARY:
        switch (op) {
        case SET_MIDDLE: return digest_user_set(middle.c_str(), PASSWORD, 0) == 0;
        case SET_APPEND: return digest_user_set(NEWCOMER, PASSWORD, 0) == 0;
        case DELETE_MIDDLE: return digest_user_delete(middle.c_str(), 0) == 0;
        case SET_LIST: return digest_user_set_list(list_param(n, LIST_USERS, true).c_str(), 0) == 0;
        case DELETE_LIST:
            return digest_user_delete_list(list_param(n, LIST_USERS, false).c_str(), 0) == 0;
        case SET_LIST_LONG:
            return digest_user_set_list(list_param(n, LONG_LIST_USERS, true).c_str(), 0) == 0;
        }
        break;
    case HTDIGEST:
        return htdigest(HTDIGEST_FILE, op == SET_APPEND ? NEWCOMER : middle);
    case FLOOR:
        return floor_rewrite(FLOOR_FILE, FLOOR_TMP, DIR) == 0;
    }
    return false;
}

// Puts back the file of n entries after every operation: one that changed
// its size, and a set too, which, finding its entries as it would write
// them, would change nothing and write nothing.
void restore(Impl impl, std::size_t n) { install(file_of(impl), user_file(n)); }

void prepare(Impl impl, std::size_t n) {
    unlink(FLOOR_TMP);
    install(file_of(impl), user_file(n));
}

// ---- timing ------------------------------------------------------------------------

// Every single operation's time, by case, for the medians.
std::map<std::string, std::vector<double>> g_samples;
// Whether an operation failed while timed: the run then fails too.
bool g_failed = false;

void time_case(benchmark::State &state, Op op, Impl impl, std::size_t n) {
    prepare(impl, n);
    std::vector<double> &samples = g_samples[case_key(op, impl, n)];
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool ok = run_op(op, impl, n);
        auto end = std::chrono::steady_clock::now();
        if (!ok) {
            g_failed = true;
            state.SkipWithError("the operation failed");
            break;
        }
        double s = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(s);
        samples.push_back(s);
        restore(impl, n);
    }
    state.counters["bytes"] = static_cast<double>(user_file(n).size());
}

// ---- system calls --------------------------------------------------------------------

// Runs each case between markers, the library's and the floor's after a
// first run that warms up (htdigest is a new process each time, and under
// strace a slow one: it copies its file back one byte per call). Also checks
// that the library and htdigest, given the same file, wrote the same file.
void count_syscalls(const std::vector<std::size_t> &sizes) {
    for (std::size_t n : sizes) {
        for (Op op : ALL_OPS) {
            std::map<Impl, std::string> written;
            for (Impl impl : {LIBRARY, HTDIGEST, FLOOR}) {
                if (!applies(op, impl, n))
                    continue;
                const std::string key = case_key(op, impl, n);
                prepare(impl, n);
                if (impl != HTDIGEST && !run_op(op, impl, n))
                    fail(key + " failed");
                restore(impl, n);
                marker("begin", key);
                bool ok = run_op(op, impl, n);
                marker("end", key);
                if (!ok)
                    fail(key + " failed");
                written[impl] = read_whole(file_of(impl));
                restore(impl, n);
            }
            if (written.count(HTDIGEST) && written[HTDIGEST] != written[LIBRARY])
                fail(std::string(op_name(op)) + "/" + std::to_string(n) +
                     ": htdigest and the library wrote different files");
        }
    }
    std::printf("htdigest and the library wrote byte-identical files for every single update\n");
}

struct Calls {
    long all = -1;
    long fsyncs = -1;  // fsync and fdatasync
};

// Lines "key calls fsyncs", as scripts/bench writes them from the trace.
std::map<std::string, Calls> read_syscalls(const std::string &path) {
    std::map<std::string, Calls> counts;
    std::ifstream in(path);
    std::string key;
    Calls c;
    while (in >> key >> c.all >> c.fsyncs)
        counts[key] = c;
    return counts;
}

// ---- memory -------------------------------------------------------------------------------

const char *const MEMORY_CASES[] = {"set_list_1000", "set_40mb_password", "set_list_40mb_password"};
constexpr std::size_t BIG_PASSWORD = 40u << 20;

// A figure of /proc/self/status, in kB; -1 when missing.
long status_kb(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

// One memory case, in the fresh process that runs it: everything the caller
// holds is made first, then one single set warms the library up (its
// one-off state: the factory data, the group lookup's modules, syslog), the
// peak is reset to the present, and the call is measured. Prints
// "rc before_kb after_kb peak_kb".
void memory_case(const std::string &which, std::size_t n) {
    prepare(LIBRARY, n);
    std::string param, password;
    if (which == "set_list_1000") {
        param = list_param(n, LONG_LIST_USERS, true);
    } else if (which == "set_40mb_password") {
        password.assign(BIG_PASSWORD, 'p');
    } else if (which == "set_list_40mb_password") {
        param = base64(user_name(n / 2) + ":" + std::string(BIG_PASSWORD, 'p'));
    } else {
        fail("unknown memory case " + which);
    }
    if (digest_user_set(user_name(0).c_str(), PASSWORD, 0) != 0)
        fail("the warm-up set failed");
    std::ofstream("/proc/self/clear_refs") << "5\n";  // VmHWM := VmRSS
    const long before = status_kb("VmRSS");
    int rc = which == "set_40mb_password"
                 ? digest_user_set(user_name(n / 2).c_str(), password.c_str(), 0)
                 : digest_user_set_list(param.c_str(), 0);
    const long after = status_kb("VmRSS"), peak = status_kb("VmHWM");
    std::printf("%d %ld %ld %ld\n", rc, before, after, peak);
}

// Runs each memory case in a process of its own, started afresh from this
// program, so that no other case's memory is in its figures.
void report_memory(std::size_t n) {
    std::printf("\nMemory: each case in a fresh process on a file of %zu entries; resident memory "
                "(VmRSS) before and after the call, and its peak (VmHWM, reset just before).\n",
                n);
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
        fail("cannot find this program");
    for (const char *which : MEMORY_CASES) {
        std::string cmd = "'" + std::string(self) + "' --memory-case=" + which +
                          " --sizes=" + std::to_string(n);
        FILE *child = popen(cmd.c_str(), "r");
        int rc = -1;
        long before = -1, after = -1, peak = -1;
        if (child == nullptr || std::fscanf(child, "%d %ld %ld %ld", &rc, &before, &after, &peak) != 4)
            fail(std::string("memory case ") + which + " gave no figures");
        if (pclose(child) != 0)
            fail(std::string("memory case ") + which + " failed");
        const double kept = (after - before) / 1024.0, high = (peak - before) / 1024.0;
        std::printf("  %-24s result %d: kept %+.2f MB (%.2f -> %.2f MB), peak %+.2f MB", which, rc,
                    kept, before / 1024.0, after / 1024.0, high);
        if (std::strcmp(which, "set_list_1000") == 0)
            std::printf(" (goals: kept <= 1 MB: %s; peak <= 4 MB: %s)", kept <= 1 ? "met" : "MISSED",
                        high <= 4 ? "met" : "MISSED");
        else
            std::printf(" (goal: kept <= 1 MB: %s)", kept <= 1 ? "met" : "MISSED");
        std::printf("\n");
    }
}

// ---- the table -------------------------------------------------------------------------

std::string ratio(double a, double b) {
    char out[32];
    if (a <= 0 || b <= 0)
        return "-";
    std::snprintf(out, sizeof out, a / b < 0.1 ? "%.3f" : "%.2f", a / b);
    return out;
}

std::string count_text(long n) { return n < 0 ? "-" : std::to_string(n); }

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    return "unknown CPU";
}

// The floor is the same rewrite for every operation.
double med(Op op, Impl impl, std::size_t n) {
    auto it = g_samples.find(case_key(impl == FLOOR ? SET_MIDDLE : op, impl, n));
    return it == g_samples.end() ? 0 : median(it->second);
}

Calls calls_of(const std::map<std::string, Calls> &counts, Op op, Impl impl, std::size_t n) {
    if (!applies(op, impl, n) && impl != FLOOR)
        return {};
    auto it = counts.find(case_key(impl == FLOOR ? SET_MIDDLE : op, impl, n));
    return it == counts.end() ? Calls{} : it->second;
}

void print_table(const std::vector<std::size_t> &sizes, const std::map<std::string, Calls> &counts) {
    std::printf("\nOne change of the user file: median time of one operation; %ld CPUs (%s).\n",
                sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str());
    std::printf("Times run on tmpfs (/etc/apache2 and htdigest's TMPDIR in a private mount namespace),\n"
                "so fsync costs nothing and the table compares the code, not the disk.\n"
                "floor: read the file, write a copy, fsync, rename over, fsync the directory; one\n"
                "rewrite, for a list too. set_list of 100 replaces 100 entries in one call, delete_list\n"
                "of 100 deletes 100 (at 10 entries: the 10, each named ten times).\n"
                "syscalls: per operation, counted by strace -f; htdigest's are its own process's.\n\n");
    std::printf("%-27s %7s %10s %10s %10s %9s %9s %9s %9s %7s %6s\n", "operation", "entries", "library",
                "htdigest", "floor", "lib/htd", "lib/floor", "sys lib", "sys htd", "sys flr", "fsyncs");
    for (Op op : ALL_OPS) {
        for (std::size_t n : sizes) {
            if (!applies(op, LIBRARY, n))
                continue;
            double lib = med(op, LIBRARY, n), htd = med(op, HTDIGEST, n), flr = med(op, FLOOR, n);
            std::printf("%-27s %7zu %10s %10s %10s %9s %9s %9s %9s %7s %6s\n", op_title(op), n,
                        duration(lib).c_str(), duration(htd).c_str(), duration(flr).c_str(),
                        ratio(lib, htd).c_str(), ratio(lib, flr).c_str(),
                        count_text(calls_of(counts, op, LIBRARY, n).all).c_str(),
                        count_text(calls_of(counts, op, HTDIGEST, n).all).c_str(),
                        count_text(calls_of(counts, op, FLOOR, n).all).c_str(),
                        count_text(calls_of(counts, op, LIBRARY, n).fsyncs).c_str());
        }
    }
}

// The most a single set may cost against the floor: the fixed part of an
// update (lock, realm, rights, directory) weighs less the larger the file.
double floor_goal(std::size_t n) { return n >= 10000 ? 1.25 : 1.5; }

// The most a list of 100 may cost in single sets: its items add parsing,
// hashing and an entry each, which weigh less the larger the file.
double list_goal(std::size_t n) { return n >= 10000 ? 1.2 : 1.5; }

// The goals the table is read against, each with its figures. Nothing is
// asserted: times depend on the machine.
void print_goals(const std::vector<std::size_t> &sizes, const std::map<std::string, Calls> &counts) {
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("\nGoals:\n");
    for (std::size_t n : sizes) {
        if (n < 1000)
            continue;
        for (Op op : {SET_MIDDLE, SET_APPEND}) {
            double lib = med(op, LIBRARY, n), htd = med(op, HTDIGEST, n), flr = med(op, FLOOR, n);
            if (lib <= 0)
                continue;
            const double most = floor_goal(n);
            std::printf("  %-27s %6zu entries: %.1fx faster than htdigest (>= 30: %s), %.2fx the floor (<= %.2f: %s)\n",
                        op_title(op), n, htd / lib, verdict(htd / lib >= 30), lib / flr, most,
                        verdict(lib / flr <= most));
        }
    }
    if (sizes.size() >= 2) {
        std::size_t small = sizes.front(), big = sizes.back();
        long a = calls_of(counts, SET_MIDDLE, LIBRARY, small).all;
        long b = calls_of(counts, SET_MIDDLE, LIBRARY, big).all;
        double blocks = (static_cast<double>(user_file(big).size()) - user_file(small).size()) / 65536.0;
        if (a >= 0 && b >= 0)
            std::printf("  syscalls of one set from %zu to %zu entries: %ld -> %ld, +%.2f per 64 KiB of file "
                        "(%zu -> %zu bytes; about 2 is one read and one write per 64 KiB block: %s)\n",
                        small, big, a, b, (b - a) / blocks, user_file(small).size(),
                        user_file(big).size(), verdict((b - a) / blocks <= 2.5));
    }
    // A list is one rewrite: it should cost about one single update, its
    // items adding parsing and hashing only, and no system calls but the
    // odd allocation.
    for (std::size_t n : sizes) {
        const double single = med(SET_MIDDLE, LIBRARY, n);
        const long single_calls = calls_of(counts, SET_MIDDLE, LIBRARY, n).all;
        for (Op op : {SET_LIST, DELETE_LIST}) {
            double list = med(op, LIBRARY, n);
            long list_calls = calls_of(counts, op, LIBRARY, n).all;
            if (list <= 0 || single <= 0)
                continue;
            const double most = list_goal(n);
            std::printf("  %-18s at %6zu entries: %.2f single sets in time (<= %.1f: %s)", op_title(op), n,
                        list / single, most, verdict(list <= most * single));
            if (list_calls >= 0 && single_calls >= 0)
                std::printf(", %ld syscalls against %ld (at most 10 more: %s)", list_calls, single_calls,
                            verdict(list_calls <= single_calls + 10));
            std::printf("\n");
        }
        const Calls hundred = calls_of(counts, SET_LIST, LIBRARY, n);
        const Calls thousand = calls_of(counts, SET_LIST_LONG, LIBRARY, n);
        if (thousand.all >= 0 && hundred.all >= 0)
            std::printf("  set_list of 1,000 against 100 at %6zu entries: %ld syscalls against %ld "
                        "(not growing with the items, at most 10 more: %s); %ld fsyncs (2: %s)\n",
                        n, thousand.all, hundred.all, verdict(thousand.all <= hundred.all + 10),
                        thousand.fsyncs, verdict(thousand.fsyncs == 2));
    }
}

// ---- setting up ----------------------------------------------------------------------------

void set_up() {
    require_sandbox();
    char realm[256];
    if (digest_realm_get(realm, sizeof realm, 0) != 0)
        fail("no realm");
    settle(realm);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::size_t> sizes = {10, 1000, 10000};
    std::string syscalls_file, memory_case_name;
    long iterations = 0;
    bool count_only = false, memory = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--sizes=", 0) == 0)
            sizes = parse_sizes(arg.substr(8), "10,1000,10000");
        else if (arg.rfind("--syscalls=", 0) == 0)
            syscalls_file = arg.substr(11);
        else if (arg.rfind("--iterations=", 0) == 0)
            iterations = std::stol(arg.substr(13));
        else if (arg == "--count-syscalls")
            count_only = true;
        else if (arg == "--memory")
            memory = true;
        else if (arg.rfind("--memory-case=", 0) == 0)
            memory_case_name = arg.substr(14);
        else
            fail("unknown argument " + arg);
    }
    set_up();
    const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
    if (!memory_case_name.empty()) {
        memory_case(memory_case_name, largest);
        return 0;
    }
    if (memory) {
        report_memory(largest);
        return 0;
    }
    if (count_only) {
        count_syscalls(sizes);
        return 0;
    }
    for (std::size_t n : sizes)
        for (Op op : ALL_OPS)
            for (Impl impl : {LIBRARY, HTDIGEST, FLOOR}) {
                if (!applies(op, impl, n))
                    continue;
                benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(
                    case_key(op, impl, n).c_str(),
                    [op, impl, n](benchmark::State &state) { time_case(state, op, impl, n); });
                b->UseManualTime()->Unit(benchmark::kMicrosecond);
                if (iterations > 0)
                    b->Iterations(iterations);
                else if (impl == HTDIGEST || is_list(op))
                    b->MinTime(3.0);  // a second or so each at 10,000 entries: several samples
            }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::map<std::string, Calls> counts;
    if (!syscalls_file.empty())
        counts = read_syscalls(syscalls_file);
    print_table(sizes, counts);
    print_goals(sizes, counts);
    if (g_failed)
        fail("an operation failed (see above)");
    return 0;
}
