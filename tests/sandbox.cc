// SPDX-License-Identifier: Apache-2.0
#include "sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace sandbox {
namespace {

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stderr);
    _exit(99);
}

void check(int rc, const std::string &what) {
    if (rc != 0)
        die(what);
}

// Every file system of the sandbox lives in memory and is bounded: a fault
// that copies a device (or a growing file) without end fills its tmpfs and
// fails its case, where an unbounded one (half the machine's memory by
// default, for each mount of each case running at once) would run the
// machine out of memory. The limits are far above what any case writes.
constexpr const char *APACHE_SIZE = "64m";  // the user file and its temporary copy
constexpr const char *TMP_SIZE = "256m";    // /etc's overlay, the captured logs, helpers' files
constexpr const char *LOCK_SIZE = "8m";
constexpr const char *DEV_SIZE = "8m";

void mount_tmpfs(const char *target, const std::string &opts) {
    check(mount("tmpfs", target, "tmpfs", MS_NOSUID, opts.c_str()), std::string("tmpfs on ") + target);
}

// ---- syslog capture -----------------------------------------------------------

// The kernel queues only a few datagrams per socket before the sender
// blocks, so a keeper keeps the queue empty while the case runs, moving each
// message into a store file. The keeper is a process, not a thread: the
// case may fork processes that start threads, and qemu-user (the armhf
// suite) cannot start a thread in a process forked from a multi-threaded
// one. The keeper and logs() move messages from the socket to the store only
// while holding the store's flock, so none is in flight between the two
// while logs() reads the store.
constexpr const char *LOG_STORE = "/tmp/.sandbox-syslog";

std::mutex g_log_mutex;  // flock does not exclude threads sharing a descriptor
int g_log_fd = -1;       // the case's /dev/log, bound in enter()
bool g_keep_logs = true; // false: messages are drained and dropped

// "<11>Dec 22 18:55:00 tag: text" as glibc's syslog sends it.
LogLine parse_syslog(std::string_view raw) {
    LogLine line{-1, std::string(raw)};
    if (raw.size() < 2 || raw[0] != '<')
        return line;
    std::size_t gt = raw.find('>');
    if (gt == std::string_view::npos)
        return line;
    line.priority = std::atoi(std::string(raw.substr(1, gt - 1)).c_str()) & LOG_PRIMASK;
    std::size_t sep = raw.find(": ", gt + 16);
    if (sep != std::string_view::npos)
        line.text = std::string(raw.substr(sep + 2));
    return line;
}

void write_all(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0)
            die("write " + std::string(LOG_STORE));
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Appends every queued message to the store as a length and its bytes.
// Only ever called with the store's flock held.
void drain_locked(int store) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(g_log_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return;
        if (!g_keep_logs)
            continue;
        std::uint32_t size = static_cast<std::uint32_t>(n);
        write_all(store, &size, sizeof size);
        write_all(store, buf, size);
    }
}

// Each caller opens the store itself: flock belongs to the open file, so
// descriptors inherited through fork would not exclude each other.
int lock_store() {
    int store = open(LOG_STORE, O_RDWR | O_APPEND | O_CLOEXEC);
    if (store < 0 || flock(store, LOCK_EX) != 0)
        die("lock " + std::string(LOG_STORE));
    return store;
}

std::vector<LogLine> read_store(int store) {
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = pread(store, buf, sizeof buf, static_cast<off_t>(all.size()))) > 0)
        all.append(buf, static_cast<std::size_t>(n));
    std::vector<LogLine> out;
    std::uint32_t size = 0;
    for (std::size_t at = 0; at + sizeof size <= all.size(); at += sizeof size + size) {
        std::memcpy(&size, all.data() + at, sizeof size);
        out.push_back(parse_syslog(std::string_view(all).substr(at + sizeof size, size)));
    }
    return out;
}

[[noreturn]] void keep_logs(pid_t sandbox) {
    int store = open(LOG_STORE, O_RDWR | O_APPEND | O_CLOEXEC);
    if (store < 0)
        die("open " + std::string(LOG_STORE));
    // Dies with the sandbox: the case may end by any exit.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    while (getppid() == sandbox) {
        pollfd p{g_log_fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        check(flock(store, LOCK_EX), "lock " + std::string(LOG_STORE));
        drain_locked(store);
        flock(store, LOCK_UN);
    }
    _exit(0);
}

void start_log_listener(bool keep) {
    g_keep_logs = keep;
    g_log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_log_fd < 0)
        die("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    check(bind(g_log_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), "bind /dev/log");
    chmod("/dev/log", 0666);
    closelog();  // forget any connection to the machine's own /dev/log
    write_file(LOG_STORE, "", 0666);  // for the case's processes of any rights
    pid_t sandbox = getpid();
    pid_t keeper = fork();
    if (keeper < 0)
        die("fork the log keeper");
    if (keeper == 0)
        keep_logs(sandbox);
}

// ---- building the world --------------------------------------------------------

std::string group_file(const Options &o) {
    std::ifstream in("/etc/group");
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("shadow:", 0) != 0)
            out += line + "\n";
    if (o.shadow_group)
        out += "shadow:x:" + std::to_string(o.shadow_gid) + ":" + o.shadow_members + "\n";
    return out;
}

std::string factory_file(const Options &o) {
    std::string out;
    if (o.brand)
        out += "BRAND=" + *o.brand + "\n";
    if (o.serial)
        out += "SERNO=" + *o.serial + "\n";
    return out;
}

void overlay_etc() {
    check(mkdir("/tmp/.etc-upper", 0755) | mkdir("/tmp/.etc-work", 0755), "overlay dirs");
    check(mount("overlay", "/etc", "overlay", 0,
                "lowerdir=/etc,upperdir=/tmp/.etc-upper,workdir=/tmp/.etc-work"),
          "overlay on /etc");
}

void populate_etc(const Options &o) {
    write_file("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\n");
    write_file("/etc/shadow", "root:" + o.root_password + ":19000:0:99999:7:::\n", 0640);
    write_file("/etc/group", group_file(o));
    unlink("/etc/unitinfo");
    if (o.brand || o.serial)
        write_file("/etc/unitinfo", factory_file(o));
    unlink("/etc/authfile.conf");
    if (o.conf)
        write_file("/etc/authfile.conf", *o.conf, 0600);
    mkdir("/etc/apache2", 0755);
    mount_tmpfs("/etc/apache2",
                std::string("mode=0755,size=") + (o.apache_size.empty() ? APACHE_SIZE : o.apache_size));
    if (o.user_file)
        write_file(USER_FILE, *o.user_file, 0640, 0, o.shadow_gid);
}

void fresh_lock_dirs() {
    mount_tmpfs("/run/lock", std::string("mode=1777,size=") + LOCK_SIZE);
    struct stat st;
    if (lstat("/var/lock", &st) == 0 && S_ISDIR(st.st_mode))
        mount_tmpfs("/var/lock", std::string("mode=1777,size=") + LOCK_SIZE);
}

// A /dev of its own: the few devices tests use, bound from the real ones,
// the pseudo-terminals, and the case's own /dev/log.
void fresh_dev() {
    check(mkdir("/tmp/.dev", 0755), "mkdir /tmp/.dev");
    check(mount("/dev", "/tmp/.dev", nullptr, MS_BIND | MS_REC, nullptr), "bind /dev");
    mount_tmpfs("/dev", std::string("mode=0755,size=") + DEV_SIZE);
    for (const char *name : {"null", "zero", "full", "urandom", "random", "tty"}) {
        std::string target = std::string("/dev/") + name;
        write_file(target, "", 0666);
        check(mount((std::string("/tmp/.dev/") + name).c_str(), target.c_str(), nullptr, MS_BIND,
                    nullptr),
              "bind " + target);
    }
    check(mkdir("/dev/pts", 0755), "mkdir /dev/pts");
    check(mount("/tmp/.dev/pts", "/dev/pts", nullptr, MS_BIND, nullptr), "bind /dev/pts");
    check(symlink("pts/ptmx", "/dev/ptmx") | symlink("/proc/self/fd", "/dev/fd") |
              symlink("/proc/self/fd/0", "/dev/stdin") | symlink("/proc/self/fd/1", "/dev/stdout") |
              symlink("/proc/self/fd/2", "/dev/stderr"),
          "links in /dev");
    mkdir("/dev/shm", 01777);
    check(umount2("/tmp/.dev", MNT_DETACH), "umount /tmp/.dev");
    rmdir("/tmp/.dev");
}

// The top folders under /tmp that hold this test program or its working
// directory: a checkout under /tmp must stay visible in the fresh /tmp.
std::vector<std::string> trees_under_tmp() {
    std::vector<std::string> trees;
    char exe[4096] = {0}, cwd[4096] = {0};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0 || getcwd(cwd, sizeof cwd) == nullptr)
        die("where am I");
    for (std::string_view path : {std::string_view(exe), std::string_view(cwd)}) {
        if (path.rfind("/tmp/", 0) != 0)
            continue;
        std::string tree(path.substr(0, path.find('/', 5)));
        if (std::find(trees.begin(), trees.end(), tree) == trees.end())
            trees.push_back(tree);
    }
    return trees;
}

// A /tmp of the case's own, with the trees it runs from bound back in
// through descriptors opened before the old /tmp was covered.
void fresh_tmp() {
    std::vector<std::pair<std::string, int>> keep;
    for (const std::string &tree : trees_under_tmp()) {
        int fd = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            die("open " + tree);
        keep.emplace_back(tree, fd);
    }
    mount_tmpfs("/tmp", std::string("mode=1777,size=") + TMP_SIZE);
    for (const auto &[tree, fd] : keep) {
        check(mkdir(tree.c_str(), 0755), "mkdir " + tree);
        check(mount(("/proc/self/fd/" + std::to_string(fd)).c_str(), tree.c_str(), nullptr,
                    MS_BIND | MS_REC, nullptr),
              "bind " + tree);
        close(fd);
    }
}

bool wait_bounded(pid_t pid, unsigned timeout_s, int *status) {
    for (unsigned waited_ms = 0; waited_ms < timeout_s * 1000; waited_ms += 10) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

}  // namespace

void enter(const Options &o) {
    check(unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)");
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
    fresh_tmp();
    overlay_etc();
    populate_etc(o);
    fresh_lock_dirs();
    fresh_dev();
    start_log_listener(o.keep_logs);
}

void PrintTo(const LogLine &line, std::ostream *os) {
    *os << "{" << (line.priority == LOG_ERR ? "LOG_ERR" : line.priority == LOG_WARNING ? "LOG_WARNING" : std::to_string(line.priority))
        << ", \"" << line.text << "\"}";
}

std::vector<LogLine> logs() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    int store = lock_store();
    drain_locked(store);
    std::vector<LogLine> out = read_store(store);
    close(store);
    return out;
}

std::vector<LogLine> take_logs() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    int store = lock_store();
    drain_locked(store);
    std::vector<LogLine> out = read_store(store);
    check(ftruncate(store, 0), "truncate " + std::string(LOG_STORE));
    close(store);
    return out;
}

bool logged(int priority, std::string_view text) {
    for (const LogLine &l : logs())
        if (l.priority == priority && l.text == text)
            return true;
    return false;
}

void run(const Options &options, const std::function<void()> &body, unsigned timeout_s) {
    ASSERT_EQ(geteuid(), 0u) << "the tests need root: each case runs in a private mount namespace";
    std::fflush(stdout);
    std::fflush(stderr);
    // The child inherits the test's earlier results: only its own count.
    const testing::TestResult *result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts_before = result->total_part_count();
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        setpgid(0, 0);  // one group with everything the case starts
        enter(options);
        body();
        bool failed = false;
        for (int i = parts_before; i < result->total_part_count(); ++i)
            failed = failed || result->GetTestPartResult(i).failed();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(failed ? 1 : 0);
    }
    setpgid(pid, pid);
    int status = 0;
    bool finished = wait_bounded(pid, timeout_s, &status);
    kill(-pid, SIGKILL);  // whatever the case left running dies with it
    EXPECT_TRUE(finished) << "the case did not finish within " << timeout_s << " s";
    if (!finished)
        return;
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the case died of signal " << WTERMSIG(status);
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed inside its sandbox (see above)";
    }
}

int in_child(const std::function<int()> &body) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int rc = body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// ---- programs run as another user ---------------------------------------------------

namespace {

constexpr const char *REACHABLE_DIR = "/tmp/.reachable";

// Copies a file, or a symbolic link as a link (libfoo.so.1 -> libfoo.so.1.2).
void copy_entry(const std::string &from, const std::string &to) {
    char target[4096];
    ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
    unlink(to.c_str());
    if (n >= 0) {
        target[n] = 0;
        check(symlink(target, to.c_str()), "link " + to);
        return;
    }
    std::optional<std::string> content = read_file(from);
    if (!content)
        die("read " + from);
    write_file(to, *content, 0755);
}

}  // namespace

Reachable reachable_copy(const std::string &program, const std::string &library_dir,
                         const std::string &emulator) {
    const std::string bin = std::string(REACHABLE_DIR) + "/bin", lib = std::string(REACHABLE_DIR) + "/lib";
    for (const std::string &d : {std::string(REACHABLE_DIR), bin, lib})
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
            die("mkdir " + d);
    DIR *dir = opendir(library_dir.c_str());
    if (dir == nullptr)
        die("open " + library_dir);
    // readdir64: under qemu-user a 32-bit readdir fails with EOVERFLOW on
    // ext4, whose directory offsets the 64-bit host kernel gives in full.
    for (;;) {
        errno = 0;
        const dirent64 *e = readdir64(dir);
        if (e == nullptr)
            break;
        const std::string name = e->d_name;
        if (name.find(".so") != std::string::npos)
            copy_entry(library_dir + "/" + name, lib + "/" + name);
    }
    if (errno != 0)
        die("list " + library_dir);
    closedir(dir);
    const std::string copy = bin + "/" + program.substr(program.rfind('/') + 1);
    copy_entry(program, copy);
    Reachable r;
    std::istringstream words(emulator);
    for (std::string w; words >> w;)
        r.argv.push_back(w);
    r.argv.push_back(copy);
    r.env = "LD_LIBRARY_PATH=" + lib;
    return r;
}

// ---- files ------------------------------------------------------------------------

void write_file(const std::string &path, std::string_view content, mode_t mode, uid_t uid,
                gid_t gid) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        die("open " + path);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0)
            die("write " + path);
        done += static_cast<std::size_t>(n);
    }
    check(fchmod(fd, mode) | fchown(fd, uid, gid), "rights of " + path);
    close(fd);
}

std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool lock_held(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::optional<FileState> user_file_state() {
    struct stat st;
    std::optional<std::string> content = read_file(USER_FILE);
    if (!content || stat(USER_FILE, &st) != 0)
        return std::nullopt;
    return FileState{*content, st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::string md5_hex(std::string_view data) {
    char path[] = "/tmp/md5-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        die("mkstemp");
    close(fd);
    // Test programs compute expected lines before main, also when run by an
    // ordinary user, who only lists or skips the cases.
    write_file(path, data, 0600, geteuid(), getegid());
    std::string cmd = std::string("md5sum < ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    char out[64] = {0};
    if (p == nullptr || std::fgets(out, sizeof out, p) == nullptr)
        die("md5sum");
    pclose(p);
    unlink(path);
    return std::string(out, 32);
}

std::string entry_line(std::string_view key, std::string_view user, std::string_view realm,
                       std::string_view password) {
    std::string hashed = std::string(user) + ":" + std::string(realm) + ":" + std::string(password);
    return std::string(key) + ":" + std::string(realm) + ":" + md5_hex(hashed) + "\n";
}

std::string base64(std::string_view data) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 |
                     (unsigned char)data[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace sandbox
