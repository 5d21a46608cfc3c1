// SPDX-License-Identifier: Apache-2.0
// The library's reader driven over a content held in memory, for the
// reader's and the plan's tests and the fuzzers: the lines it hands out,
// whole, and what a single call's block search may pass over.
#ifndef AUTHFILE_READER_LINES_H
#define AUTHFILE_READER_LINES_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct plan;

namespace reader_lines {

struct Line {
    std::string bytes;  // the line's bytes in the file, all its blocks together
    std::optional<std::string> key;  // whose entry the server takes it for
    bool too_long = false;           // the server cannot read it and stops there
    bool operator==(const Line &o) const {
        return bytes == o.bytes && key == o.key && too_long == o.too_long;
    }
};

struct Reading {
    std::vector<Line> lines;
    bool ok = true;     // false when a system call or the reader failed
    std::size_t refills = 0;  // blocks read
};

// Comment lines of n bytes in all (n >= 2), none longer than 64: filler
// that moves a line to a given offset without a line the server cannot read.
std::string comment_lines(std::size_t n);

// n lines of a backslash alone, which the server joins into one.
std::string joins(std::size_t n);

// Reads content with the library's reader; an entry's key is the one
// digest_line_classify finds in the text in realm.
Reading read(std::string_view content, std::string_view realm);

// What a single call's search over a whole block passes, from a line
// start: the lines the reader would hand out one by one, each whole and of
// one piece, none the key's entry as the web server reads it. Empty when
// that holds; otherwise what the search passed that it must not have.
std::string unsound_pass(const plan *p, const std::string &content, std::size_t from, bool portable);

}  // namespace reader_lines

#endif
