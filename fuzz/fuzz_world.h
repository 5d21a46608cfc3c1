// SPDX-License-Identifier: Apache-2.0
// The world both fuzzers run in: the tests' sandbox, entered once per
// process, in which the library finds its files as on the device while the
// machine's own /etc, /run/lock and /dev stay untouched; and the rules a
// rewritten file must follow, written apart from the library.
#ifndef AUTHFILE_FUZZ_WORLD_H
#define AUTHFILE_FUZZ_WORLD_H

#include "sandbox.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_world {

using sandbox::base64;
using sandbox::exists;
using sandbox::PLAIN_REALM;
using sandbox::TMP_FILE;
using sandbox::USER_FILE;
using sandbox::WS_REALM;

constexpr const char *ROOT_PASSWORD = "first";

// Enters the sandbox; exits the process on failure.
void build();

void write_user_file(std::string_view content);
void remove_user_file();
std::optional<std::string> read_user_file();
// Whether the user file is root's, group shadow, mode 0640.
bool user_file_rights_right();

// ---- the rules a rewritten file must follow, independent of the library ----
//
// The file is read as Apache's mod_authn_file reads it (ap_cfg_getline
// over apr_file_gets into an 8 KiB buffer): lines end at "\n" and are cut
// at a NUL; a line whose text so far ends in a backslash (before an
// optional "\r") goes on at the next line, without that backslash; a piece
// of 8,191 bytes (less what a joined line already holds) without a newline
// ends the line where it holds a NUL, the rest being the next line, and
// otherwise stops Apache's reading of the file; the joined line is trimmed
// of white space at both ends; a line then empty or starting with "#" is
// skipped; the first line whose first two ":" fields are user key and
// realm is the one used, a run of colons after a field counting as one.

bool is_space(char c);
// A line as the text (without its newline) Apache compares.
std::string_view apache_view(std::string_view line);
// Whether Apache could use this line's text for key in realm.
bool apache_matches(std::string_view line, std::string_view key, std::string_view realm);
// The key Apache could use this line's text for in realm, if any.
std::optional<std::string_view> apache_entry_key(std::string_view line, std::string_view realm);

// The file's lines as Apache reads them: the bytes of each (the physical
// lines it joins, newlines included), its joined text, and whether Apache
// stops reading at it (the line then runs to the next newline, where the
// library reads on). *open_at_end says that the last one was still joining
// when the file ended.
struct ApacheLine {
    std::string_view bytes;
    std::string text;
    bool too_long;
};
std::vector<ApacheLine> apache_lines(std::string_view content, bool *open_at_end);

// Whether user may become a key: not empty; in the plain realm no line
// break or colon, no white space or "#" first, and at most 255 bytes; in
// the WS realm a base64 key of at most 255 bytes.
bool user_valid(std::string_view user, bool ws);
// key:realm:<md5 of user:realm:password>\n
std::string entry(std::string_view user, std::string_view password, bool ws);

// The expected content after a set (password given) or a delete (nullopt)
// of user on content. Every line Apache could use for the user is dropped
// (all the lines it joins), also after a line that stops its reading,
// except that a set writes its entry in place of the first; a set without
// such a line before the first line that stops Apache adds it there, or
// else at the end, on a line of its own that Apache reads as one. Every
// other line stays, byte for byte and in order, but the physical lines
// that lighttpd and http-auth take for the user's entry where Apache joins
// them to a comment, or to a line it cannot read: these become comments
// of their length to them, Apache's reading the same.
std::string apply(std::string_view content, std::string_view user,
                  std::optional<std::string_view> password, bool ws);

// Reads content with the library's reader and fails unless it hands out
// the lines apache_lines gives, byte for byte, each taken for the entry of
// the key apache_entry_key gives in realm, or for none.
void check_reader(std::string_view content, std::string_view realm);

[[noreturn]] void fail(const char *what, std::string_view detail = {});

}  // namespace fuzz_world

#endif
