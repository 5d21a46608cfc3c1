// SPDX-License-Identifier: Apache-2.0
// The world every test case that reaches the file system runs in: a forked
// child in a private mount namespace where /etc is a copy-on-write overlay
// and /etc/apache2, /run/lock, /tmp and /dev are fresh tmpfs mounts. The case
// chooses root's shadow field, the group "shadow", the factory data and
// /etc/authfile.conf; syslog messages land on the case's own /dev/log.
// Nothing of the machine's real /etc, /run/lock or /dev changes.
#ifndef AUTHFILE_TESTS_SANDBOX_H
#define AUTHFILE_TESTS_SANDBOX_H

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct Options {
    // root's encrypted password field in /etc/shadow.
    std::string root_password = "$6$saltsalt$hash";
    // Whether /etc/group has a group "shadow", and its id.
    bool shadow_group = true;
    gid_t shadow_gid = 4242;
    // Members of the group shadow, comma-separated (for the web server's worker).
    std::string shadow_members;
    // Factory data; nullopt leaves the key out, and no factory file at all
    // when both are nullopt.
    std::optional<std::string> brand = "Acme";
    std::optional<std::string> serial = "0042";
    // Content of /etc/authfile.conf (root-owned, mode 0600); nullopt for none.
    std::optional<std::string> conf = "initial_root_password=first\n";
    // Size of the tmpfs at /etc/apache2, such as "64k"; empty for the
    // default of 64 MiB. Every tmpfs of the sandbox has a bound.
    std::string apache_size;
    // Content of the user file to start with; nullopt for no user file.
    std::optional<std::string> user_file;
    // Whether syslog messages are kept for logs(); a long-running program
    // such as a fuzzer only has them drained, so they never fill /tmp.
    bool keep_logs = true;
};

struct LogLine {
    int priority;  // LOG_ERR, LOG_WARNING, ...
    std::string text;
    bool operator==(const LogLine &o) const { return priority == o.priority && text == o.text; }
};
void PrintTo(const LogLine &line, std::ostream *os);

// Every syslog message received so far, in order; take() also forgets them.
std::vector<LogLine> logs();
std::vector<LogLine> take_logs();
// Whether a message with exactly this priority and text was received.
bool logged(int priority, std::string_view text);

// Runs body in a forked child inside a fresh sandbox built from options.
// A failed expectation, a crash or a hang (timeout_s) fails the calling test.
void run(const Options &options, const std::function<void()> &body, unsigned timeout_s = 120);
inline void run(const std::function<void()> &body) { run(Options{}, body); }

// Builds the sandbox in this very process, for programs that are not test
// cases (the fuzzers); exits the process when it cannot.
void enter(const Options &options);

// Forks a process inside the current sandbox and returns its exit status
// as waitpid reports it; body's return value is the exit code.
int in_child(const std::function<int()> &body);

// ---- programs run as another user ----------------------------------------------

// A program of the build tree as another user can start it. The build
// directory may lie below one that only its owner can enter (/root, any
// folder made by mktemp -d), where that user could neither start the program
// nor load its libraries: the program and the shared libraries in
// library_dir are copied to a folder of the case's /tmp that everyone can
// enter. emulator (words split at spaces, empty natively) starts the copy.
struct Reachable {
    std::vector<std::string> argv;  // the emulator's words, then the copy
    std::string env;                // "LD_LIBRARY_PATH=" the copied libraries
};
Reachable reachable_copy(const std::string &program, const std::string &library_dir,
                         const std::string &emulator = "");

// ---- files ------------------------------------------------------------------

constexpr const char *USER_FILE = "/etc/apache2/digest_auth_passwd";
constexpr const char *TMP_FILE = "/etc/apache2/.tmp_digest_auth_passwd";
constexpr const char *LOCK_FILE = "/var/lock/digest_auth_passwd.lock";

void write_file(const std::string &path, std::string_view content, mode_t mode = 0644,
                uid_t uid = 0, gid_t gid = 0);
std::optional<std::string> read_file(const std::string &path);
bool exists(const std::string &path);
// Whether anyone holds a flock lock on the file now at path (a lock file).
bool lock_held(const std::string &path);

// The user file's content, owner, group and mode in one, for comparisons.
struct FileState {
    std::string content;
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
std::optional<FileState> user_file_state();

// MD5 in lowercase hex, by an implementation independent of the library's.
std::string md5_hex(std::string_view data);
// The line the library must write for user in realm with password.
std::string entry_line(std::string_view key, std::string_view user, std::string_view realm,
                       std::string_view password);
std::string base64(std::string_view data);

// The realms of the default factory data.
constexpr const char *PLAIN_REALM = "Acme_0042";
constexpr const char *WS_REALM = "Acme_WS_0042";

}  // namespace sandbox

#endif
