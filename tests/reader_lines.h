// SPDX-License-Identifier: Apache-2.0
// The library's reader driven over a content held in memory, for the
// reader's tests and the update fuzzer: the lines it hands out, whole.
#ifndef AUTHFILE_READER_LINES_H
#define AUTHFILE_READER_LINES_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reader_lines {

struct Line {
    std::string bytes;  // the line's bytes in the file, all its blocks together
    std::optional<std::string> key;  // whose entry the reader takes it for
    bool operator==(const Line &o) const { return bytes == o.bytes && key == o.key; }
};

struct Reading {
    std::vector<Line> lines;
    bool ok = true;     // false when a system call or the reader failed
};

// Reads content with the library's reader, in realm.
Reading read(std::string_view content, std::string_view realm);

}  // namespace reader_lines

#endif
