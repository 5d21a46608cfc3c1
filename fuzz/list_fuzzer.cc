// SPDX-License-Identifier: Apache-2.0
// Fuzzes the list calls. Input: a flags byte (bit 0 a delete list, bit 1
// the WS realm, bit 2 the list bytes are passed as they are instead of
// base64-encoded first), a length byte n, n bytes of lines added to the
// user file, then the list text.
//
// The expected outcome comes from a model that applies the items one by
// one, each as a single call would, and shares nothing with the library:
// items apart by runs of spaces, a set item's user and password apart by
// runs of colons, items applied in order until the first that a single
// call refuses (the ones before it stay applied, the result is 1), text
// that is not base64, decodes to nothing or holds a NUL refused whole.
// The library does the whole list in one rewrite, so this checks the one
// pass against the calls it stands for.
#include "fuzz_world.h"

#include <apr_base64.h>
#include <authfile.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace fuzz_world;

namespace {

// An entry line with white space around it, as a hand edit leaves it.
std::string padded(const std::string &lead, std::string line, const std::string &trail) {
    line.pop_back();
    return lead + line + trail + "\n";
}

// Both realms; a comment; an entry indented by a hand edit and one with
// trailing blanks; a commented entry; users on two lines (a set must keep
// the first place, a delete drop them all); an entry without its hash; an
// entry whose fields are apart by runs of colons; and a last line without
// newline, after the lines the input adds.
const std::string BASE =
    "# list fuzzing\n" + entry("alice", "a", false) + padded("  ", entry("bob", "b", false), "") +
    entry("alice", "a", true) + "\n" + padded("\t# ", entry("carol", "c", false), "") +
    entry("u", "u", false) + padded("\t", entry("bob", "b2", false), "") + "dave:" + PLAIN_REALM +
    "\r\n" + padded(" ", entry("u", "u2", false), " \t") + entry("dave", "d", true) + "erin::" +
    PLAIN_REALM + "::0123\n";
const std::string LAST = std::string("carol:") + PLAIN_REALM;

bool well_formed_base64(const std::string &text) {
    std::size_t n = text.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    if (n == std::string::npos)
        return true;
    std::size_t pad = text.find_first_not_of('=', n);
    return pad == std::string::npos && text.size() - n <= 2;
}

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = text.find_first_not_of(sep);
    while (start != std::string::npos) {
        std::size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(sep, end);
    }
    return parts;
}

// Applies the decoded text to *content one item at a time; the call's
// expected result. (The fuzzer's inputs stay far below the list's item
// limit.)
int model(const std::string &text, bool del, bool ws, std::string *content) {
    if (text.find('\0') != std::string::npos)
        return 1;
    for (const std::string &item : split(text, ' ')) {
        std::string user = item;
        std::optional<std::string> password;
        if (!del) {
            std::vector<std::string> fields = split(item, ':');
            if (fields.size() < 2)
                return 1;
            user = fields[0];
            password = fields[1];
        }
        if (!user_valid(user, ws))
            return 1;
        *content = apply(*content, user, password, ws);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    build();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return -1;
    const bool del = data[0] & 1;
    const bool ws = data[0] & 2;
    const bool raw = data[0] & 4;
    const std::size_t extra = std::min<std::size_t>(data[1], size - 2);
    const std::string before =
        BASE + std::string(reinterpret_cast<const char *>(data) + 2, extra) + LAST;
    const std::string bytes(reinterpret_cast<const char *>(data) + 2 + extra, size - 2 - extra);
    // A C string ends at its first NUL, whatever the caller meant.
    const std::string params = raw ? std::string(bytes.c_str()) : base64(bytes);

    unlink(TMP_FILE);
    write_user_file(before);
    int rc = del ? digest_user_delete_list(params.c_str(), ws)
                 : digest_user_set_list(params.c_str(), ws);

    std::string expected = before;
    int expected_rc = 1;
    if (well_formed_base64(params)) {
        std::string decoded(apr_base64_decode_len(params.c_str()), '\0');
        int n = apr_base64_decode(&decoded[0], params.c_str());
        if (n > 0)
            expected_rc = model(decoded.substr(0, static_cast<std::size_t>(n)), del, ws, &expected);
    }

    if (rc != expected_rc)
        fail("result", "got " + std::to_string(rc) + ", expected " + std::to_string(expected_rc));
    const std::optional<std::string> after = read_user_file();
    if (after != expected)
        fail("content", "got:\n" + after.value_or("(none)") + "\nexpected:\n" + expected);
    if (!user_file_rights_right())
        fail("owner, group or mode of the user file");
    if (exists(TMP_FILE))
        fail("a temporary file was left behind");
    return 0;
}
