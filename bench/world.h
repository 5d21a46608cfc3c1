// SPDX-License-Identifier: Apache-2.0
// What authfile_bench and authfile_compare share: the sandbox they insist
// on, the user file they start every case from, and the small helpers that
// put it in place, read it back and print their figures.
#ifndef AUTHFILE_BENCH_WORLD_H
#define AUTHFILE_BENCH_WORLD_H

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

constexpr const char *USER_FILE = "/etc/apache2/digest_auth_passwd";
constexpr const char *FLOOR_FILE = "/etc/apache2/floor_copy";
constexpr const char *FLOOR_TMP = "/etc/apache2/.tmp_floor_copy";
constexpr const char *DIR = "/etc/apache2/";
constexpr const char *NEWCOMER = "newcomer";
constexpr std::size_t LIST_USERS = 100;

// The realm every entry of the made-up file is in.
extern std::string g_realm;

// Prints "PROGRAM: what" and ends the run.
[[noreturn]] void fail(const std::string &what);

// Refuses to go on outside the private mount namespace, with its own tmpfs
// on /etc/apache2, that scripts/bench makes.
void require_sandbox();

// Takes the realm the files are written in and the group they belong to.
void settle(const char *realm);

std::string user_name(std::size_t i);

// A user file of n entries in the realm, as the library and htdigest write
// them. The hashes are made up: nothing here checks them.
std::string make_user_file(std::size_t n);

// Writes path afresh with content, root:shadow 0640, as the library keeps it.
void install(const char *path, const std::string &content);

std::string read_whole(const char *path);

std::string base64(const std::string &text);

double median(std::vector<double> v);

// A time in the unit that suits it; "-" for none.
std::string duration(double s);

// A call strace shows with its argument, and that changes nothing.
void marker(const char *what, const std::string &key);

// --sizes=N,N...: entry counts above 0; example is what the error shows.
std::vector<std::size_t> parse_sizes(const std::string &list, const char *example);

}  // namespace bench

#endif
