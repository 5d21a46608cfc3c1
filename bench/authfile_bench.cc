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
#include "floor.h"

#include <authfile.h>

#include <apr_base64.h>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

namespace {

constexpr const char *USER_FILE = "/etc/apache2/digest_auth_passwd";
constexpr const char *HTDIGEST_FILE = "/etc/apache2/htdigest_copy";
constexpr const char *FLOOR_FILE = "/etc/apache2/floor_copy";
constexpr const char *FLOOR_TMP = "/etc/apache2/.tmp_floor_copy";
constexpr const char *DIR = "/etc/apache2/";
constexpr const char *PASSWORD = "secret";
constexpr const char *NEWCOMER = "newcomer";
constexpr std::size_t LIST_USERS = 100;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "authfile_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---- the cases ----------------------------------------------------------------

enum Op { SET_MIDDLE, SET_APPEND, DELETE_MIDDLE, SET_LIST };
enum Impl { LIBRARY, HTDIGEST, FLOOR };

const char *op_name(Op op) {
    switch (op) {
    case SET_MIDDLE: return "set_middle";
    case SET_APPEND: return "set_append";
    case DELETE_MIDDLE: return "delete_middle";
    case SET_LIST: return "set_list_100";
    }
    return "?";
}

const char *op_title(Op op) {
    switch (op) {
    case SET_MIDDLE: return "set, replace in the middle";
    case SET_APPEND: return "set, append";
    case DELETE_MIDDLE: return "delete in the middle";
    case SET_LIST: return "set_list of 100";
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

// htdigest can only add or change one user. The floor is the same rewrite
// for every single operation, measured once; a list's floor is 100 of them.
bool applies(Op op, Impl impl) {
    switch (impl) {
    case LIBRARY: return true;
    case HTDIGEST: return op == SET_MIDDLE || op == SET_APPEND;
    case FLOOR: return op == SET_MIDDLE || op == SET_LIST;
    }
    return false;
}

std::string case_key(Op op, Impl impl, std::size_t entries) {
    std::string what = impl != FLOOR ? op_name(op) : op == SET_LIST ? "rewrite_x100" : "rewrite";
    return what + "/" + impl_name(impl) + "/" + std::to_string(entries);
}

// ---- the files ----------------------------------------------------------------

std::string g_realm;
gid_t g_shadow_gid = 0;

std::string user_name(std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%05zu", i);
    return name;
}

// A user file of n entries in the plain realm, as the library and htdigest
// write them. The hashes are made up: nothing here checks them.
const std::string &user_file(std::size_t n) {
    static std::map<std::size_t, std::string> made;
    std::string &content = made[n];
    if (content.empty() && n > 0) {
        unsigned long long x = 0x9e3779b97f4a7c15ull;
        for (std::size_t i = 0; i < n; ++i) {
            content += user_name(i) + ":" + g_realm + ":";
            for (int d = 0; d < 32; ++d) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                content += "0123456789abcdef"[x >> 60];
            }
            content += "\n";
        }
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

const char *file_of(Impl impl) {
    return impl == LIBRARY ? USER_FILE : impl == HTDIGEST ? HTDIGEST_FILE : FLOOR_FILE;
}

// The list argument: 100 users spread over the file, each set to the same
// password; a file of fewer entries gets its users several times over, so
// every item replaces an entry and the file keeps its size, as a single
// replacement does.
const std::string &list_param(std::size_t n) {
    static std::map<std::size_t, std::string> made;
    std::string &param = made[n];
    if (param.empty()) {
        std::string text;
        for (std::size_t k = 0; k < LIST_USERS; ++k) {
            std::size_t i = n >= LIST_USERS ? k * n / LIST_USERS : k % n;
            text += (k ? " " : "") + user_name(i) + ":" + PASSWORD;
        }
        param.resize(static_cast<std::size_t>(apr_base64_encode_len(static_cast<int>(text.size()))));
        apr_base64_encode(&param[0], text.data(), static_cast<int>(text.size()));
        param.resize(std::strlen(param.c_str()));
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
        case SET_LIST: return digest_user_set_list(list_param(n).c_str(), 0) == 0;
        }
        break;
    case HTDIGEST:
        return htdigest(HTDIGEST_FILE, op == SET_APPEND ? NEWCOMER : middle);
    case FLOOR:
        for (std::size_t k = 0; k < (op == SET_LIST ? LIST_USERS : 1); ++k)
            if (floor_rewrite(FLOOR_FILE, FLOOR_TMP, DIR) != 0)
                return false;
        return true;
    }
    return false;
}

// Puts back the file of n entries where an operation changed its size.
void restore(Op op, Impl impl, std::size_t n) {
    if (op == SET_APPEND || op == DELETE_MIDDLE)
        install(file_of(impl), user_file(n));
}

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
        restore(op, impl, n);
    }
    state.counters["bytes"] = static_cast<double>(user_file(n).size());
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// ---- system calls --------------------------------------------------------------------

// A call strace shows with its argument, and that changes nothing.
void marker(const char *what, const std::string &key) {
    std::string path = std::string("/authfile-bench/") + what + " " + key;
    (void)access(path.c_str(), F_OK);
}

// Runs each case between markers, the library's and the floor's after a
// first run that warms up (htdigest is a new process each time, and under
// strace a slow one: it copies its file back one byte per call). Also checks
// that the library and htdigest, given the same file, wrote the same file.
void count_syscalls(const std::vector<std::size_t> &sizes) {
    for (std::size_t n : sizes) {
        for (Op op : {SET_MIDDLE, SET_APPEND, DELETE_MIDDLE, SET_LIST}) {
            std::map<Impl, std::string> written;
            for (Impl impl : {LIBRARY, HTDIGEST, FLOOR}) {
                if (!applies(op, impl))
                    continue;
                const std::string key = case_key(op, impl, n);
                prepare(impl, n);
                if (impl != HTDIGEST && !run_op(op, impl, n))
                    fail(key + " failed");
                restore(op, impl, n);
                marker("begin", key);
                bool ok = run_op(op, impl, n);
                marker("end", key);
                if (!ok)
                    fail(key + " failed");
                written[impl] = read_whole(file_of(impl));
                restore(op, impl, n);
            }
            if (written.count(HTDIGEST) && written[HTDIGEST] != written[LIBRARY])
                fail(std::string(op_name(op)) + "/" + std::to_string(n) +
                     ": htdigest and the library wrote different files");
        }
    }
    std::printf("htdigest and the library wrote byte-identical files for every single update\n");
}

std::map<std::string, long> read_syscalls(const std::string &path) {
    std::map<std::string, long> counts;
    std::ifstream in(path);
    std::string key;
    long count;
    while (in >> key >> count)
        counts[key] = count;
    return counts;
}

// ---- the table -------------------------------------------------------------------------

std::string duration(double s) {
    char out[32];
    if (s <= 0)
        return "-";
    if (s < 1e-3)
        std::snprintf(out, sizeof out, "%.1f us", s * 1e6);
    else if (s < 1)
        std::snprintf(out, sizeof out, "%.2f ms", s * 1e3);
    else
        std::snprintf(out, sizeof out, "%.2f s", s);
    return out;
}

std::string ratio(double a, double b) {
    char out[32];
    if (a <= 0 || b <= 0)
        return "-";
    std::snprintf(out, sizeof out, a / b < 0.1 ? "%.3f" : "%.2f", a / b);
    return out;
}

std::string count_text(const std::map<std::string, long> &counts, const std::string &key) {
    auto it = counts.find(key);
    return it == counts.end() ? "-" : std::to_string(it->second);
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    return "unknown CPU";
}

double med(Op op, Impl impl, std::size_t n) {
    auto it = g_samples.find(case_key(op, impl, n));
    return it == g_samples.end() ? 0 : median(it->second);
}

long syscalls(const std::map<std::string, long> &counts, Op op, Impl impl, std::size_t n) {
    auto it = counts.find(case_key(op, impl, n));
    return it == counts.end() ? -1 : it->second;
}

void print_table(const std::vector<std::size_t> &sizes, const std::map<std::string, long> &counts) {
    std::printf("\nOne change of the user file: median time of one operation; %ld CPUs (%s).\n",
                sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str());
    std::printf("Times run on tmpfs (/etc/apache2 and htdigest's TMPDIR in a private mount namespace),\n"
                "so fsync costs nothing and the table compares the code, not the disk.\n"
                "floor: read the file, write a copy, fsync, rename over, fsync the directory.\n"
                "set_list of 100 replaces 100 entries in one call; its floor is 100 floors.\n"
                "syscalls: per operation, counted by strace -f; htdigest's are its own process's.\n\n");
    std::printf("%-27s %7s %10s %10s %10s %9s %9s %9s %9s %7s\n", "operation", "entries", "library",
                "htdigest", "floor", "lib/htd", "lib/floor", "sys lib", "sys htd", "sys flr");
    for (Op op : {SET_MIDDLE, SET_APPEND, DELETE_MIDDLE, SET_LIST}) {
        for (std::size_t n : sizes) {
            double lib = med(op, LIBRARY, n), htd = med(op, HTDIGEST, n), flr = med(op, FLOOR, n);
            std::printf("%-27s %7zu %10s %10s %10s %9s %9s %9s %9s %7s\n", op_title(op), n,
                        duration(lib).c_str(), duration(htd).c_str(), duration(flr).c_str(),
                        ratio(lib, htd).c_str(), ratio(lib, flr).c_str(),
                        count_text(counts, case_key(op, LIBRARY, n)).c_str(),
                        count_text(counts, case_key(op, HTDIGEST, n)).c_str(),
                        count_text(counts, case_key(op, FLOOR, n)).c_str());
        }
    }
}

// The goals the table is read against, each with its figures. Nothing is
// asserted: times depend on the machine.
void print_goals(const std::vector<std::size_t> &sizes, const std::map<std::string, long> &counts) {
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("\nGoals:\n");
    for (std::size_t n : sizes) {
        if (n < 1000)
            continue;
        for (Op op : {SET_MIDDLE, SET_APPEND}) {
            double lib = med(op, LIBRARY, n), htd = med(op, HTDIGEST, n), flr = med(op, FLOOR, n);
            if (lib <= 0)
                continue;
            std::printf("  %-27s %6zu entries: %.1fx faster than htdigest (>= 30: %s), %.2fx the floor (<= 3: %s)\n",
                        op_title(op), n, htd / lib, verdict(htd / lib >= 30), lib / flr,
                        verdict(lib / flr <= 3));
        }
    }
    if (sizes.size() >= 2) {
        std::size_t small = sizes.front(), big = sizes.back();
        long a = syscalls(counts, SET_MIDDLE, LIBRARY, small), b = syscalls(counts, SET_MIDDLE, LIBRARY, big);
        double blocks = (static_cast<double>(user_file(big).size()) - user_file(small).size()) / 65536.0;
        if (a >= 0 && b >= 0)
            std::printf("  syscalls of one set from %zu to %zu entries: %ld -> %ld, +%.2f per 64 KiB of file "
                        "(%zu -> %zu bytes; about 2 is one read and one write per 64 KiB block: %s)\n",
                        small, big, a, b, (b - a) / blocks, user_file(small).size(),
                        user_file(big).size(), verdict((b - a) / blocks <= 2.5));
    }
    for (std::size_t n : sizes) {
        double list = med(SET_LIST, LIBRARY, n), single = med(SET_MIDDLE, LIBRARY, n);
        long ls = syscalls(counts, SET_LIST, LIBRARY, n), ss = syscalls(counts, SET_MIDDLE, LIBRARY, n);
        if (list <= 0 || single <= 0)
            continue;
        std::printf("  set_list of 100 at %6zu entries: %.2f of 100 single sets in time", n,
                    list / (100 * single));
        if (ls >= 0 && ss > 0)
            std::printf(", %.2f in syscalls", static_cast<double>(ls) / (100.0 * ss));
        // The list does the same 100 rewrites as 100 single calls and saves
        // only their locking: in time, equal is what to expect, and two
        // medians differ by noise of a few per cent either way.
        std::printf(" (<= 1, in time within 5 %% noise: %s)\n",
                    verdict(list <= 1.05 * 100 * single && (ls < 0 || ls <= 100 * ss)));
    }
}

// ---- setting up ----------------------------------------------------------------------------

// The benchmark rewrites /etc/apache2/digest_auth_passwd: only ever in a
// mount namespace other than the one scripts/bench started in (it passes
// that one's id), on a tmpfs of its own.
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

void set_up() {
    require_sandbox();
    char realm[256];
    if (digest_realm_get(realm, sizeof realm, 0) != 0)
        fail("no realm");
    g_realm = realm;
    struct group *shadow = getgrnam("shadow");
    if (shadow == nullptr)
        fail("no group shadow");
    g_shadow_gid = shadow->gr_gid;
}

std::vector<std::size_t> parse_sizes(const std::string &list) {
    std::vector<std::size_t> sizes;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            sizes.push_back(std::stoul(item));
    if (sizes.empty() || std::count(sizes.begin(), sizes.end(), 0u) > 0)
        fail("--sizes takes entry counts above 0, e.g. --sizes=10,1000,10000");
    return sizes;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::size_t> sizes = {10, 1000, 10000};
    std::string syscalls_file;
    long iterations = 0;
    bool count_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--sizes=", 0) == 0)
            sizes = parse_sizes(arg.substr(8));
        else if (arg.rfind("--syscalls=", 0) == 0)
            syscalls_file = arg.substr(11);
        else if (arg.rfind("--iterations=", 0) == 0)
            iterations = std::stol(arg.substr(13));
        else if (arg == "--count-syscalls")
            count_only = true;
        else
            fail("unknown argument " + arg);
    }
    set_up();
    if (count_only) {
        count_syscalls(sizes);
        return 0;
    }
    for (std::size_t n : sizes)
        for (Op op : {SET_MIDDLE, SET_APPEND, DELETE_MIDDLE, SET_LIST})
            for (Impl impl : {LIBRARY, HTDIGEST, FLOOR}) {
                if (!applies(op, impl))
                    continue;
                benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(
                    case_key(op, impl, n).c_str(),
                    [op, impl, n](benchmark::State &state) { time_case(state, op, impl, n); });
                b->UseManualTime()->Unit(benchmark::kMicrosecond);
                if (iterations > 0)
                    b->Iterations(iterations);
                else if (impl == HTDIGEST || op == SET_LIST)
                    b->MinTime(3.0);  // a second or so each at 10,000 entries: several samples
            }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::map<std::string, long> counts;
    if (!syscalls_file.empty())
        counts = read_syscalls(syscalls_file);
    print_table(sizes, counts);
    print_goals(sizes, counts);
    if (g_failed)
        fail("an operation failed (see above)");
    return 0;
}
