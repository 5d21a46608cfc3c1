#include "fuzz_world.h"

#include <apr_md5.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz_world {

void build() {
    sandbox::Options o;
    o.conf = std::string("initial_root_password=") + ROOT_PASSWORD + "\n";
    o.user_file = std::nullopt;
    o.apache_size = "64m";
    o.keep_logs = false;  // hours of fuzzing would fill /tmp with messages
    sandbox::enter(o);
}

void write_user_file(std::string_view content) {
    sandbox::write_file(USER_FILE, content, 0640, 0, sandbox::Options{}.shadow_gid);
}

void remove_user_file() { unlink(USER_FILE); }

std::optional<std::string> read_user_file() { return sandbox::read_file(USER_FILE); }

bool user_file_rights_right() {
    struct stat st;
    return stat(USER_FILE, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           st.st_gid == sandbox::Options{}.shadow_gid && (st.st_mode & 07777) == 0640;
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
