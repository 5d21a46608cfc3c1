// SPDX-License-Identifier: Apache-2.0
#include "world.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

// Supplies the benchmarks with a reproducible starting state and small formatting helpers. A run
// first checks its sandbox, then settles the realm and the shadow group id, both kept in globals:
// make_user_file builds its text from the realm, and install gives files to the group, so settle
// must come before either. Sandbox, lookup and file-writing errors go through fail, which ends the
// process, so callers get no error codes to check.
std::string g_realm;

namespace {
gid_t g_shadow_gid = 0;
}  // namespace

void fail(const std::string &what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

// Only ever in a mount namespace other than the one scripts/bench started
// in (it passes that one's id), on a tmpfs of its own.
void require_sandbox() {
    const char *outer = std::getenv("AUTHFILE_BENCH_OUTER_NS");
    // readlink adds no terminator; the zeroed buffer and the size less one keep the result a valid
    // string for strcmp.
    char own[64] = {0};
    if (outer == nullptr || *outer == '\0' || readlink("/proc/self/ns/mnt", own, sizeof own - 1) < 0 ||
        std::strcmp(own, outer) == 0)
        fail("not in a private mount namespace: run scripts/bench");
    struct statfs fs;
    if (statfs(DIR, &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        fail("/etc/apache2 is not a tmpfs of its own: run scripts/bench");
}

void settle(const char *realm) {
    g_realm = realm;
    struct group *shadow = getgrnam("shadow");
    if (shadow == nullptr)
        fail("no group shadow");
    g_shadow_gid = shadow->gr_gid;
}

std::string user_name(std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%05zu", i);
    return name;
}

std::string make_user_file(std::size_t n) {
    std::string content;
    // An entry takes 44 bytes besides the realm (9 name, 2 colons, 32 digits, 1 newline), which
    // leaves 10 for the realm; a longer one only costs reallocation.
    content.reserve(n * 54);
    unsigned long long x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < n; ++i) {
        content += user_name(i) + ":" + g_realm + ":";
        for (int d = 0; d < 32; ++d) {
            // The unsigned product wraps modulo 2^64, and the top four bits pick the digit. The
            // seed is fixed, so equal n and realm give identical files.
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
    // The mode given to open is subject to the umask and ignored for an existing file, so fchmod
    // sets it exactly.
    if (fchown(fd, 0, g_shadow_gid) != 0 || fchmod(fd, 0640) != 0 || close(fd) != 0)
        fail(std::string("rights of ") + path + ": " + std::strerror(errno));
}

std::string read_whole(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened yields an empty string, not an error.
    out << in.rdbuf();
    return out.str();
}

std::string base64(const std::string &text) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((text.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes: "abc" is 0x616263, giving 24, 22,
        // 9, 35, hence "YWJj".
        const unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                           static_cast<unsigned char>(text[i + 1]) << 8 | static_cast<unsigned char>(text[i + 2]);
        out += {digits[v >> 18], digits[v >> 12 & 63], digits[v >> 6 & 63], digits[v & 63]};
    }
    if (i < text.size()) {
        // One or two bytes remain, with zeros for the missing ones: "a" becomes "YQ==" and "ab"
        // becomes "YWI=".
        const unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                           (i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) << 8 : 0);
        out += {digits[v >> 18], digits[v >> 12 & 63], i + 1 < text.size() ? digits[v >> 6 & 63] : '=', '='};
    }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    // Sorts the by-value copy, so the caller's order survives; an even count averages the middle
    // two, {4, 1, 3, 2} giving 2.5.
    std::sort(v.begin(), v.end());
    std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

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

void marker(const char *what, const std::string &key) {
    std::string path = std::string("/authfile-bench/") + what + " " + key;
    (void)access(path.c_str(), F_OK);
}

std::vector<std::size_t> parse_sizes(const std::string &list, const char *example) {
    std::vector<std::size_t> sizes;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            sizes.push_back(std::stoul(item));
    // Empty items were skipped above, so "10,,100" gives 10 and 100, while "," leaves no sizes and
    // is refused here.
    if (sizes.empty() || std::count(sizes.begin(), sizes.end(), 0u) > 0)
        fail(std::string("--sizes takes entry counts above 0, e.g. --sizes=") + example);
    return sizes;
}

}  // namespace bench
