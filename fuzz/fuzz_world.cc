// SPDX-License-Identifier: Apache-2.0
#include "fuzz_world.h"

#include "reader_lines.h"

#include <apr_md5.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
    if (ws)
        return base64(user).size() <= 255;
    // Apache skips leading white space and takes "#" after it for a
    // comment: such a name could never log in, and " bob" would be bob.
    if (!user.empty() && (is_space(user.front()) || user.front() == '#'))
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
    std::size_t c1 = v.find(':');
    if (c1 == std::string_view::npos)
        return std::nullopt;  // the realm field is empty, and no realm is
    std::string_view rest = v.substr(c1 + 1);
    if (rest.substr(0, rest.find(':')) != realm)
        return std::nullopt;
    return v.substr(0, c1);
}

bool apache_matches(std::string_view line, std::string_view key, std::string_view realm) {
    return apache_entry_key(line, realm) == key;
}

namespace {

// Whether the reader goes on at the next line: the text so far ends in a
// backslash, or in a backslash and a carriage return.
bool continues(std::string_view text) {
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    return !text.empty() && text.back() == '\\';
}

std::string_view without_continuation(std::string_view text) {
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    text.remove_suffix(1);
    return text;
}

}  // namespace

std::vector<ApacheLine> apache_lines(std::string_view content, bool *open_at_end) {
    std::vector<ApacheLine> lines;
    bool open = false;
    std::size_t at = 0;
    while (at < content.size()) {
        const std::size_t start = at;
        std::string text;
        for (;;) {
            std::size_t nl = content.find('\n', at);
            std::size_t end = nl == std::string_view::npos ? content.size() : nl;
            std::string_view piece = content.substr(at, end - at);
            const bool has_nul = piece.find('\0') != std::string_view::npos;
            text += piece.substr(0, piece.find('\0'));
            at = nl == std::string_view::npos ? content.size() : nl + 1;
            // The reader tests the whole text gathered so far: a line that
            // ends in two backslashes goes on twice, over an empty line.
            if (nl == std::string_view::npos || has_nul || !continues(text))
                break;
            text = std::string(without_continuation(text));
            if (at == content.size()) {
                open = true;  // joined to the end of the file
                break;
            }
        }
        lines.push_back({content.substr(start, at - start), text});
    }
    if (open_at_end != nullptr)
        *open_at_end = open;
    return lines;
}

std::string apply(std::string_view content, std::string_view user,
                  std::optional<std::string_view> password, bool ws) {
    const std::string key = ws ? base64(user) : std::string(user);
    const std::string_view realm = ws ? WS_REALM : PLAIN_REALM;
    std::string out;
    bool placed = false;
    for (const ApacheLine &line : apache_lines(content, nullptr)) {
        if (!apache_matches(line.text, key, realm)) {
            out += line.bytes;
        } else if (password && !placed) {
            out += entry(user, *password, ws);
            placed = true;
        }
    }
    if (password && !placed) {
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        // The entry must not be joined to the line before it.
        bool open = false;
        while (apache_lines(out, &open), open)
            out += '\n';
        out += entry(user, *password, ws);
    }
    return out;
}

void check_reader(std::string_view content, std::string_view realm) {
    std::vector<reader_lines::Line> expected;
    for (const ApacheLine &line : apache_lines(content, nullptr)) {
        std::optional<std::string_view> key = apache_entry_key(line.text, realm);
        if (key && key->size() > 255)
            key = std::nullopt;  // no user's key is that long
        expected.push_back({std::string(line.bytes),
                            key ? std::optional<std::string>(*key) : std::nullopt});
    }
    const reader_lines::Reading got = reader_lines::read(content, realm);
    if (!got.ok)
        fail("the reader failed");
    if (got.lines == expected)
        return;
    std::string detail;
    for (const auto &side : {std::pair{"reader", &got.lines}, std::pair{"model", &std::as_const(expected)}}) {
        detail += std::string(side.first) + ":\n";
        for (const reader_lines::Line &line : *side.second)
            detail += "  [" + line.bytes + "] " + (line.key ? "entry of " + *line.key : "-") + "\n";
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
