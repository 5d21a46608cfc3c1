// SPDX-License-Identifier: Apache-2.0
// Fuzzes one update of the user file: arbitrary file bytes, operation,
// user name, password and realm. Input: a flags byte (bits 0-1 the
// operation: set, delete, init; bit 2 the WS realm; bit 3 no user file;
// bit 4 the file's bytes come after about 64 KiB of comment lines, the
// number of bytes before that border given by the next byte; bit 5 the
// file's bytes are expanded: 0x01 and two bytes n stand for n % 17000
// bytes "x", 0x02 and n for n % 5000 lines "\" alone), then the user
// name, a NUL, the password, a NUL, and the file's bytes.
//
// The library's reader, driven directly, must hand out the lines the
// model reads from the file's bytes. After each run the result must be
// the one the rules give, and the file must follow them: the file read as
// Apache reads it, every line Apache could use for the user is dropped or
// (the first, by a set) replaced, every other line survives byte for byte
// and in order, a set without such a line adds the entry where Apache
// reads it, and a refused call leaves the file as it was.
#include "fuzz_world.h"

#include <authfile.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unistd.h>

using namespace fuzz_world;

namespace {

enum Op { SET, DELETE, INIT };

// The library reads the file in blocks of this size: a line that starts
// before the border and ends after it is the hard case of its reading.
constexpr std::size_t READ_BLOCK = 64 * 1024;

// Comment lines of n bytes in all.
std::string filler(std::size_t n) {
    std::string out;
    while (n >= 64) {
        out += "#" + std::string(62, 'f') + "\n";
        n -= 64;
    }
    if (n > 0)
        out += std::string(n - 1, '#') + "\n";
    return out;
}

// Lines near and past the web server's 8 KiB buffer, and joins beyond the
// library's block, from the few bytes a fuzzer mutates well.
std::string expand(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if ((c != 1 && c != 2) || i + 2 >= bytes.size()) {
            out += bytes[i];
            continue;
        }
        const std::size_t n = static_cast<unsigned char>(bytes[i + 1]) * 256u +
                              static_cast<unsigned char>(bytes[i + 2]);
        i += 2;
        if (c == 1)
            out.append(n % 17000, 'x');
        for (std::size_t j = 0; c == 2 && j < n % 5000; ++j)
            out += "\\\n";
    }
    return out;
}

// The next NUL-terminated field of the input, or all that is left.
std::string take_field(std::string_view *rest) {
    std::size_t nul = rest->find('\0');
    std::string field(rest->substr(0, nul));
    rest->remove_prefix(nul == std::string_view::npos ? rest->size() : nul + 1);
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    build();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return -1;
    const unsigned flags = data[0];
    const Op op = static_cast<Op>((flags & 3) % 3);
    const bool ws = flags & 4;
    const bool no_file = flags & 8;
    const bool at_border = flags & 16;
    const bool expanded = flags & 32;
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string padding;
    if (at_border && !rest.empty()) {
        padding = filler(READ_BLOCK - static_cast<unsigned char>(rest.front()));
        rest.remove_prefix(1);
    }
    const std::string user = take_field(&rest);
    const std::string password = take_field(&rest);
    const std::string before = padding + (expanded ? expand(rest) : std::string(rest));

    check_reader(before, ws ? WS_REALM : PLAIN_REALM);

    unlink(TMP_FILE);
    if (no_file)
        remove_user_file();
    else
        write_user_file(before);

    int rc;
    int expected_rc = 0;
    std::optional<std::string> expected = no_file ? std::nullopt : std::optional(before);
    if (op == INIT) {
        rc = digest_user_init();
        expected = entry("root", ROOT_PASSWORD, false);
    } else {
        rc = op == SET ? digest_user_set(user.c_str(), password.c_str(), ws)
                       : digest_user_delete(user.c_str(), ws);
        // The name is checked before the file is opened.
        if (!user_valid(user, ws)) {
            expected_rc = 1;
        } else if (no_file) {
            expected_rc = ENOENT;
        } else {
            expected = apply(before, user,
                             op == SET ? std::optional<std::string_view>(password) : std::nullopt, ws);
        }
    }

    if (rc != expected_rc)
        fail("result", "got " + std::to_string(rc) + ", expected " + std::to_string(expected_rc));
    const std::optional<std::string> after = read_user_file();
    if (after != expected)
        fail("content", "got:\n" + after.value_or("(none)") + "\nexpected:\n" +
                            expected.value_or("(none)"));
    if (after && !user_file_rights_right())
        fail("owner, group or mode of the user file");
    if (exists(TMP_FILE))
        fail("a temporary file was left behind");
    return 0;
}
