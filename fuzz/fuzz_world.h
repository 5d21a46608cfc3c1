// The world both fuzzers run in: a private mount namespace, made once per
// process, in which the library finds its files as on the device while the
// machine's own /etc, /run/lock and /dev stay untouched.
#ifndef AUTHFILE_FUZZ_WORLD_H
#define AUTHFILE_FUZZ_WORLD_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace fuzz_world {

constexpr const char *USER_FILE = "/etc/apache2/digest_auth_passwd";
constexpr const char *TMP_FILE = "/etc/apache2/.tmp_digest_auth_passwd";
constexpr const char *PLAIN_REALM = "Acme_0042";
constexpr const char *WS_REALM = "Acme_WS_0042";
constexpr const char *ROOT_PASSWORD = "first";
constexpr gid_t SHADOW_GID = 4242;

// Enters the namespace and builds the files; exits the process on failure.
void build();

void write_user_file(std::string_view content);
void remove_user_file();
std::optional<std::string> read_user_file();
// Whether the user file is root's, group shadow, mode 0640.
bool user_file_rights_right();
bool exists(const char *path);

// ---- the rules a rewritten file must follow, independent of the library ----

std::string base64(std::string_view data);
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
