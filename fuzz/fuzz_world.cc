// SPDX-License-Identifier: Apache-2.0
#include "fuzz_world.h"

#include "reader_lines.h"

#include <apr_md5.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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
    // An empty name would write an entry no login can name.
    if (user.empty())
        return false;
    if (ws)
        return base64(user).size() <= 255;
    // Apache skips leading white space and takes "#" after it for a
    // comment: such a name could never log in, and " bob" would be bob.
    if (is_space(user.front()) || user.front() == '#')
        return false;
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

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view apache_view(std::string_view line) {
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && is_space(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && is_space(line.back()))
        line.remove_suffix(1);
    return line;
}

std::optional<std::string_view> apache_entry_key(std::string_view line, std::string_view realm) {
    std::string_view v = apache_view(line);
    if (v.empty() || v.front() == '#')
        return std::nullopt;
    // ap_getword: a field up to the next colon, then past every colon
    // that follows it.
    std::string_view key = v.substr(0, v.find(':'));
    std::string_view rest = v.substr(key.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(':'), rest.size()));
    if (rest.substr(0, rest.find(':')) != realm)
        return std::nullopt;
    return key;
}

bool apache_matches(std::string_view line, std::string_view key, std::string_view realm) {
    return apache_entry_key(line, realm) == key;
}

namespace {

// The web server's line buffer, MAX_STRING_LEN.
constexpr std::size_t SERVER_BUFFER = 8192;

// apr_file_gets(buf, size): up to size - 1 bytes, up to and with a newline.
// The number of bytes read from content at *at.
std::size_t gets(std::string_view content, std::size_t *at, char *buf, std::size_t size) {
    std::size_t n = 0;
    while (n + 1 < size && *at < content.size()) {
        buf[n++] = content[(*at)++];
        if (buf[n - 1] == '\n')
            break;
    }
    buf[n] = '\0';
    return n;
}

}  // namespace

// ap_cfg_getline as it stands in httpd's server/util.c, over content: the
// pieces gets returns are checked for "\" before "\r\n" or "\n" with the
// C string functions, which stop at a NUL; a full buffer without newline
// fails the read (APR_ENOSPC) and mod_authn_file stops. The library reads
// on after such a line at the next newline.
std::vector<ApacheLine> apache_lines(std::string_view content, bool *open_at_end) {
    std::vector<ApacheLine> lines;
    bool open = false;
    std::size_t at = 0;
    std::vector<char> buf(SERVER_BUFFER + 1);
    while (at < content.size()) {
        const std::size_t start = at;
        std::size_t cbuf = 0;
        bool too_long = false;
        open = false;
        for (;;) {
            if (gets(content, &at, buf.data() + cbuf, SERVER_BUFFER - cbuf) == 0) {
                buf[cbuf] = '\0';  // the end of the file, in a joined line
                open = true;
                break;
            }
            std::size_t cp = cbuf + std::strlen(buf.data() + cbuf);
            if (cp > 0 && buf[cp - 1] == '\n') {
                --cp;
                if (cp > 0 && buf[cp - 1] == '\r')
                    --cp;
                if (cp > 0 && buf[cp - 1] == '\\') {
                    cbuf = cp - 1;
                    continue;
                }
            } else if (cp >= SERVER_BUFFER - 1) {
                too_long = true;
                while (at < content.size() && content[at++] != '\n') {
                }
            }
            break;
        }
        std::string text = too_long ? std::string() : std::string(buf.data());
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        lines.push_back({content.substr(start, at - start), text, too_long});
    }
    if (open_at_end != nullptr)
        *open_at_end = open;
    return lines;
}

namespace {

// Whether Apache reads entry as a line of its own at the end of content.
bool read_alone(const std::string &content, const std::string &entry) {
    const std::string whole = content + entry;
    std::vector<ApacheLine> lines = apache_lines(whole, nullptr);
    return !lines.empty() && lines.back().bytes == entry && !lines.back().too_long;
}

}  // namespace

namespace {

// Whether lighttpd and http-auth, which read physical lines as they stand,
// take line (without its newline) for key's entry in realm: key, ":",
// realm, then ":" or the end, a "\r" there taken off; none with a NUL.
bool peer_entry(std::string_view line, std::string_view key, std::string_view realm) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos || line.substr(0, line.find(':')) != key ||
        line.size() == key.size())
        return false;
    std::string_view rest = line.substr(key.size() + 1);
    return rest.substr(0, rest.find(':')) == realm;
}

// A line Apache reads as a comment, or cannot read at all, keeps every
// physical line but the first for Apache alone: those the peers take for
// key's entry become a comment of their length to them, "\\" and "\r"
// kept, where each is short enough for Apache to read by itself.
std::string blank_hidden(const ApacheLine &line, std::string_view key, std::string_view realm) {
    std::string out(line.bytes);
    const std::string_view view = apache_view(line.text);
    if (!line.too_long && (view.empty() || view.front() != '#'))
        return out;
    std::size_t at = out.find('\n');
    while (at != std::string::npos && at + 1 < out.size()) {
        const std::size_t start = at + 1;
        at = out.find('\n', start);
        const std::size_t end = at == std::string::npos ? out.size() : at;
        const std::string_view physical = std::string_view(out).substr(start, end - start);
        if (physical.size() > 8190 || !peer_entry(physical, key, realm))
            continue;
        for (std::size_t i = start; i < end; ++i)
            if (out[i] != '\\' && out[i] != '\r')
                out[i] = i == start ? '#' : ' ';
    }
    return out;
}

}  // namespace

std::string apply(std::string_view content, std::string_view user,
                  std::optional<std::string_view> password, bool ws) {
    const std::string key = ws ? base64(user) : std::string(user);
    const std::string_view realm = ws ? WS_REALM : PLAIN_REALM;
    const std::string e = password ? entry(user, *password, ws) : std::string();
    std::string out;
    bool placed = !password;
    // A new entry goes on a line of its own, after the newline the content
    // lacks and as many empty lines as the server would join to it.
    auto place = [&] {
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        while (!read_alone(out, e))
            out += '\n';
        out += e;
        placed = true;
    };
    for (const ApacheLine &line : apache_lines(content, nullptr)) {
        if (line.too_long && !placed)
            place();  // the server reads nothing after this line
        if (line.too_long || !apache_matches(line.text, key, realm)) {
            out += blank_hidden(line, key, realm);
        } else if (!placed) {
            // On a physical line of its own, also after a line that Apache
            // ended at a NUL inside its physical line.
            if (!out.empty() && out.back() != '\n')
                out += '\n';
            out += e;
            placed = true;
        }
    }
    if (!placed)
        place();
    return out;
}

void check_reader(std::string_view content, std::string_view realm) {
    std::vector<reader_lines::Line> expected;
    for (const ApacheLine &line : apache_lines(content, nullptr)) {
        std::optional<std::string_view> key =
            line.too_long ? std::nullopt : apache_entry_key(line.text, realm);
        if (key && key->size() > 255)
            key = std::nullopt;  // no user's key is that long
        expected.push_back({std::string(line.bytes),
                            key ? std::optional<std::string>(*key) : std::nullopt, line.too_long});
    }
    const reader_lines::Reading got = reader_lines::read(content, realm);
    if (!got.ok)
        fail("the reader failed");
    if (got.lines == expected)
        return;
    std::string detail;
    for (const auto &[name, lines] :
         {std::pair{"reader", &got.lines}, std::pair{"model", &std::as_const(expected)}}) {
        detail += std::string(name) + ":\n";
        for (const reader_lines::Line &line : *lines)
            detail += "  [" + line.bytes + "] " +
                      (line.too_long ? "too long" : line.key ? "entry of " + *line.key : "-") + "\n";
    }
    fail("the reader's lines", detail);
}

// Bytes a terminal would not show, such as NULs, written as \xNN.
std::string printable(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\n' || (c >= 0x20 && c < 0x7f && c != '\\')) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

void fail(const char *what, std::string_view detail) {
    const std::string shown = printable(detail);
    std::fprintf(stderr, "fuzz check failed: %s\n%s\n", what, shown.c_str());
    std::abort();
}

}  // namespace fuzz_world
