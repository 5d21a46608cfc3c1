#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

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

void mount_tmpfs(const char *target, const std::string &opts) {
    check(mount("tmpfs", target, "tmpfs", MS_NOSUID, opts.c_str()), std::string("tmpfs on ") + target);
}

// ---- syslog capture -----------------------------------------------------------

std::mutex g_log_mutex;
std::vector<LogLine> g_logs;
int g_log_fd = -1;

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

// Only ever called with g_log_mutex held, so no message is in flight
// between the socket and g_logs while logs() looks.
void drain_locked() {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(g_log_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return;
        g_logs.push_back(parse_syslog({buf, static_cast<std::size_t>(n)}));
    }
}

// The kernel queues only a few datagrams per socket before the sender
// blocks, so a thread keeps the queue empty while the case runs.
void start_log_listener() {
    g_log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_log_fd < 0)
        die("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    check(bind(g_log_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), "bind /dev/log");
    chmod("/dev/log", 0666);
    closelog();  // forget any connection to the machine's own /dev/log
    std::thread([] {
        for (;;) {
            pollfd p{g_log_fd, POLLIN, 0};
            poll(&p, 1, 100);
            std::lock_guard<std::mutex> lock(g_log_mutex);
            drain_locked();
        }
    }).detach();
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
    mount_tmpfs("/etc/apache2", "mode=0755" + (o.apache_size.empty() ? "" : ",size=" + o.apache_size));
    if (o.user_file)
        write_file(USER_FILE, *o.user_file, 0640, 0, o.shadow_gid);
}

void fresh_lock_dirs() {
    mount_tmpfs("/run/lock", "mode=1777");
    struct stat st;
    if (lstat("/var/lock", &st) == 0 && S_ISDIR(st.st_mode))
        mount_tmpfs("/var/lock", "mode=1777");
}

// A /dev of its own: the few devices tests use, bound from the real ones,
// the pseudo-terminals, and the case's own /dev/log.
void fresh_dev() {
    check(mkdir("/tmp/.dev", 0755), "mkdir /tmp/.dev");
    check(mount("/dev", "/tmp/.dev", nullptr, MS_BIND | MS_REC, nullptr), "bind /dev");
    mount_tmpfs("/dev", "mode=0755");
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

void build_world(const Options &o) {
    check(unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)");
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
    mount_tmpfs("/tmp", "mode=1777");
    overlay_etc();
    populate_etc(o);
    fresh_lock_dirs();
    fresh_dev();
    start_log_listener();
}

bool wait_bounded(pid_t pid, unsigned timeout_s, int *status) {
    for (unsigned waited_ms = 0; waited_ms < timeout_s * 1000; waited_ms += 10) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

}  // namespace

void PrintTo(const LogLine &line, std::ostream *os) {
    *os << "{" << (line.priority == LOG_ERR ? "LOG_ERR" : line.priority == LOG_WARNING ? "LOG_WARNING" : std::to_string(line.priority))
        << ", \"" << line.text << "\"}";
}

std::vector<LogLine> logs() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    drain_locked();
    return g_logs;
}

std::vector<LogLine> take_logs() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    drain_locked();
    std::vector<LogLine> out;
    out.swap(g_logs);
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
        build_world(options);
        body();
        bool failed = false;
        for (int i = parts_before; i < result->total_part_count(); ++i)
            failed = failed || result->GetTestPartResult(i).failed();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    bool finished = wait_bounded(pid, timeout_s, &status);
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
    write_file(path, data, 0600);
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
