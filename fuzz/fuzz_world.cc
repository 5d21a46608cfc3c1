#include "fuzz_world.h"

#include <apr_md5.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace fuzz_world {
namespace {

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz world: %s: %s\n", what, std::strerror(errno));
        std::_Exit(97);
    }
}

void put(const std::string &path, std::string_view content, mode_t mode, gid_t gid = 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    must(fd >= 0, path.c_str());
    must(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
         path.c_str());
    must(fchmod(fd, mode) == 0 && fchown(fd, 0, gid) == 0, path.c_str());
    close(fd);
}

void tmpfs(const char *target, const char *opts) {
    must(mount("tmpfs", target, "tmpfs", MS_NOSUID, opts) == 0, target);
}

std::string group_file() {
    std::ifstream in("/etc/group");
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("shadow:", 0) != 0)
            out += line + "\n";
    return out + "shadow:x:" + std::to_string(SHADOW_GID) + ":\n";
}

// A /dev of its own, with the few devices a process needs and a /dev/log
// that a thread keeps empty, so syslog never blocks and never reaches the
// machine's logger.
void own_dev() {
    must(mkdir("/tmp/.dev", 0755) == 0, "mkdir /tmp/.dev");
    must(mount("/dev", "/tmp/.dev", nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /dev");
    tmpfs("/dev", "mode=0755");
    for (const char *name : {"null", "zero", "urandom", "random"}) {
        std::string target = std::string("/dev/") + name;
        put(target, "", 0666);
        must(mount((std::string("/tmp/.dev/") + name).c_str(), target.c_str(), nullptr, MS_BIND,
                   nullptr) == 0,
             target.c_str());
    }
    must(umount2("/tmp/.dev", MNT_DETACH) == 0, "umount /tmp/.dev");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    must(fd >= 0, "socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    must(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "bind /dev/log");
    std::thread([fd] {
        char buf[4096];
        for (;;)
            (void)recv(fd, buf, sizeof buf, 0);
    }).detach();
}

}  // namespace

void build() {
    must(geteuid() == 0, "the fuzzers need root for their mount namespace");
    must(unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)");
    must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    tmpfs("/tmp", "mode=1777");
    must(mkdir("/tmp/.etc-upper", 0755) == 0 && mkdir("/tmp/.etc-work", 0755) == 0, "overlay dirs");
    must(mount("overlay", "/etc", "overlay", 0,
               "lowerdir=/etc,upperdir=/tmp/.etc-upper,workdir=/tmp/.etc-work") == 0,
         "overlay on /etc");
    put("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n", 0644);
    put("/etc/shadow", "root:$6$salt$hash:19000:0:99999:7:::\n", 0640);
    put("/etc/group", group_file(), 0644);
    put("/etc/unitinfo", "BRAND=Acme\nSERNO=0042\n", 0644);
    put("/etc/authfile.conf", std::string("initial_root_password=") + ROOT_PASSWORD + "\n", 0600);
    mkdir("/etc/apache2", 0755);
    tmpfs("/etc/apache2", "mode=0755,size=64m");
    tmpfs("/run/lock", "mode=1777");
    struct stat st;
    if (lstat("/var/lock", &st) == 0 && S_ISDIR(st.st_mode))
        tmpfs("/var/lock", "mode=1777");
    own_dev();
}

void write_user_file(std::string_view content) { put(USER_FILE, content, 0640, SHADOW_GID); }

void remove_user_file() { unlink(USER_FILE); }

std::optional<std::string> read_user_file() {
    std::ifstream in(USER_FILE, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool user_file_rights_right() {
    struct stat st;
    return stat(USER_FILE, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           st.st_gid == SHADOW_GID && (st.st_mode & 07777) == 0640;
}

bool exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

std::string base64(std::string_view data) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == data.size()) {
        unsigned v = byte(i) << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

bool user_valid(std::string_view user, bool ws) {
    if (ws)
        return base64(user).size() <= 255;
    return user.size() <= 255 && user.find_first_of("\n\r:") == std::string_view::npos;
}

std::string entry(std::string_view user, std::string_view password, bool ws) {
    const std::string realm = ws ? WS_REALM : PLAIN_REALM;
    const std::string hashed = std::string(user) + ":" + realm + ":" + std::string(password);
    unsigned char digest[APR_MD5_DIGESTSIZE];
    apr_md5(digest, hashed.data(), hashed.size());
    std::string hex;
    for (unsigned char b : digest) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return (ws ? base64(user) : std::string(user)) + ":" + realm + ":" + hex + "\n";
}

namespace {

// Whether one line (newline excluded) has key and realm as its first two
// fields. Without a second colon the realm field runs to the end of the
// line, newline included: it can equal the realm only on a last line
// without a newline.
bool line_matches(std::string_view line, bool has_newline, std::string_view key,
                  std::string_view realm) {
    if (!line.empty() && line[0] == '#')
        return false;
    std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos || line.substr(0, c1) != key)
        return false;
    std::string_view rest = line.substr(c1 + 1);
    std::size_t c2 = rest.find(':');
    if (c2 == std::string_view::npos)
        return !has_newline && rest == realm;
    return rest.substr(0, c2) == realm;
}

}  // namespace

std::string apply(std::string_view content, std::string_view user,
                  std::optional<std::string_view> password, bool ws) {
    const std::string key = ws ? base64(user) : std::string(user);
    const std::string_view realm = ws ? WS_REALM : PLAIN_REALM;
    std::string out;
    bool done = false;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t nl = content.find('\n', start);
        bool has_newline = nl != std::string_view::npos;
        std::size_t end = has_newline ? nl + 1 : content.size();
        std::string_view line = content.substr(start, end - start);
        std::string_view bare = has_newline ? line.substr(0, line.size() - 1) : line;
        if (!done && line_matches(bare, has_newline, key, realm)) {
            done = true;
            if (password)
                out += entry(user, *password, ws);
        } else {
            out += line;
        }
        start = end;
    }
    if (password && !done) {
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        out += entry(user, *password, ws);
    }
    return out;
}

void fail(const char *what, std::string_view detail) {
    std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

}  // namespace fuzz_world
