// Fuzzes the list text of the batch calls. Input: a flags byte (bit 0 a
// delete list, bit 1 the WS realm, bit 2 the bytes are passed as they are
// instead of base64-encoded first), then the list text.
//
// The expected outcome comes from a model of the list rules: items apart
// by runs of spaces, a set item's user and password apart by runs of
// colons, items applied in order until the first that fails, text that is
// not base64 or decodes to nothing refused whole.
#include "fuzz_world.h"

#include <apr_base64.h>
#include <authfile.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace fuzz_world;

namespace {

// Some entries of both realms, a comment, and a last line without newline.
const std::string BEFORE = "# list fuzzing\n" + entry("alice", "a", false) + entry("bob", "b", false) +
                           entry("alice", "a", true) + "\n" + entry("u", "u", false) + "carol:" +
                           PLAIN_REALM;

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

// Applies the decoded text to *content; the call's expected result.
int model(const std::string &text, bool del, bool ws, std::string *content) {
    std::vector<std::string> items = split(text, ' ');
    if (items.size() > 1000)
        return 1;
    for (const std::string &item : items) {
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
    if (size == 0)
        return -1;
    const bool del = data[0] & 1;
    const bool ws = data[0] & 2;
    const bool raw = data[0] & 4;
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    // A C string ends at its first NUL, whatever the caller meant.
    const std::string params = raw ? std::string(bytes.c_str()) : base64(bytes);

    unlink(TMP_FILE);
    write_user_file(BEFORE);
    int rc = del ? digest_user_delete_list(params.c_str(), ws)
                 : digest_user_set_list(params.c_str(), ws);

    std::string expected = BEFORE;
    int expected_rc = 1;
    if (well_formed_base64(params)) {
        std::string decoded(apr_base64_decode_len(params.c_str()), '\0');
        int n = apr_base64_decode(&decoded[0], params.c_str());
        // The items end at the first NUL of the decoded text.
        if (n > 0)
            expected_rc = model(std::string(decoded.c_str()), del, ws, &expected);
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
