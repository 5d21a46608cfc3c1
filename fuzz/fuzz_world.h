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

// Whether user may become a key: in the plain realm no line break or colon
// and at most 255 bytes; in the WS realm a base64 key of at most 255 bytes.
bool user_valid(std::string_view user, bool ws);
// key:realm:<md5 of user:realm:password>\n
std::string entry(std::string_view user, std::string_view password, bool ws);

// The expected content after a set (password given) or a delete (nullopt)
// of user on content: the first line whose key and realm fields match is
// replaced or dropped; a set without a match appends, on a line of its own.
std::string apply(std::string_view content, std::string_view user,
                  std::optional<std::string_view> password, bool ws);

[[noreturn]] void fail(const char *what, std::string_view detail = {});

}  // namespace fuzz_world

#endif
