// SPDX-License-Identifier: Apache-2.0
// The reader of the user file, driven directly: the lines the web server
// reads from a content, their bytes, and which of them it takes for whose
// entry.
#include "reader.h"
#include "reader_lines.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string R = sandbox::PLAIN_REALM;

using reader_lines::Line;
constexpr std::nullopt_t NONE = std::nullopt;

struct Case {
    const char *name;
    std::string content;
    std::vector<Line> lines;
};

const std::string E = "bob:" + R + ":h\n";
const std::string NUL(1, '\0');
std::string xs(std::size_t n) { return std::string(n, 'x'); }
using reader_lines::joins;

const Case CASES[] = {
    {"nothing", "", {}},
    {"an entry", E, {{E, "bob"}}},
    {"the last line without newline", "a\nbob:" + R + ":h", {{"a\n", NONE}, {"bob:" + R + ":h", "bob"}}},
    {"comments, empty lines and other realms",
     "#bob:" + R + ":h\n\n  \nbob:Other:h\n",
     {{"#bob:" + R + ":h\n", NONE}, {"\n", NONE}, {"  \n", NONE}, {"bob:Other:h\n", NONE}}},
    {"white space around the line is trimmed", " \tbob:" + R + " \r\n", {{" \tbob:" + R + " \r\n", "bob"}}},
    {"runs of colons apart the fields", "bob:::" + R + "::h\n", {{"bob:::" + R + "::h\n", "bob"}}},
    {"a NUL ends the line", "bob:" + R + NUL + ":h\n", {{"bob:" + R + NUL + ":h\n", "bob"}}},
    {"a line ending in a backslash is joined to the next",
     "bo\\\nb:" + R + ":h\nc\n", {{"bo\\\nb:" + R + ":h\n", "bob"}, {"c\n", NONE}}},
    {"a join before CRLF", "bob:" + R + ":1\\\r\nx\r\n", {{"bob:" + R + ":1\\\r\nx\r\n", "bob"}}},
    {"the text gathered is tested: two backslashes join over an empty line",
     "bob:" + R + "\\\\\n\n:h\n", {{"bob:" + R + "\\\\\n\n:h\n", "bob"}}},
    {"a comment joined to an entry hides it", "# \\\n" + E, {{"# \\\n" + E, NONE}}},
    {"a NUL before the backslash: no join", "x" + NUL + "\\\n" + E,
     {{"x" + NUL + "\\\n", NONE}, {E, "bob"}}},
    {"joined to the end of the file", "a\n" + E.substr(0, E.size() - 1) + "\\\n",
     {{"a\n", NONE}, {E.substr(0, E.size() - 1) + "\\\n", "bob"}}},
    // The server's buffer holds 8,191 bytes of a line, its newline included.
    {"a line of 8,190 bytes and its newline", xs(8190) + "\n" + E, {{xs(8190) + "\n", NONE}, {E, "bob"}}},
    {"one of 8,191 stops the server", xs(8191) + "\n" + E,
     {{xs(8191) + "\n", NONE, true}, {E, "bob"}}},
    {"a long last line without newline", E + xs(8191), {{E, "bob"}, {xs(8191), NONE, true}}},
    {"8,190 bytes at the end of the file are read", xs(8190), {{xs(8190), NONE}}},
    {"a NUL in the first 8,191 bytes: the rest is the next line", "#" + NUL + xs(8189) + E,
     {{"#" + NUL + xs(8189), NONE}, {E, "bob"}}},
    {"a byte later, the next line starts inside the entry", "#" + NUL + xs(8190) + E,
     {{"#" + NUL + xs(8189), NONE}, {"x" + E, "xbob"}}},
    {"a NUL past the first 8,191 bytes comes too late", "#" + xs(8190) + NUL + "\n" + E,
     {{"#" + xs(8190) + NUL + "\n", NONE, true}, {E, "bob"}}},
    {"the entry with the NUL ends at the piece's end", "bob:" + R + NUL + xs(8190) + "\n",
     {{"bob:" + R + NUL + xs(8191 - 5 - R.size()), "bob"}, {xs(4 + R.size()) + "\n", NONE}}},
    // Joined, the pieces share the buffer: what the first leaves of it.
    {"joined up to the buffer", "a\\\n" + xs(8189) + "\n" + E, {{"a\\\n" + xs(8189) + "\n", NONE}, {E, "bob"}}},
    {"joined past it", "a\\\n" + xs(8190) + "\n" + E, {{"a\\\n" + xs(8190) + "\n", NONE, true}, {E, "bob"}}},
    {"a NUL in a joined piece", "a\\\n" + NUL + xs(8189) + E,
     {{"a\\\n" + NUL + xs(8189), NONE}, {E, "bob"}}},
    {"joins that add nothing never fill it", joins(20000) + E, {{joins(20000) + E, "bob"}}},
};

TEST(Reader, HandsOutTheLinesTheServerReads) {
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        reader_lines::Reading got = reader_lines::read(c.content, R);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.lines, c.lines);
    }
}

// A line whose start or end falls on either side of a block's border is
// read like any other.
TEST(Reader, LinesAcrossTheBlockBorder) {
    const std::string joined = "  bo\\\nb:" + R + "\\\r\n:old\n";
    const std::string split = "#" + NUL + xs(8189) + E;
    for (const std::string &target : {E, joined, split}) {
        for (std::size_t at = READ_BLOCK - target.size() - 2; at <= READ_BLOCK + 2; ++at) {
            SCOPED_TRACE(testing::PrintToString(target.substr(0, 40)) + " at " + std::to_string(at));
            const std::string filler = reader_lines::comment_lines(at);
            reader_lines::Reading got = reader_lines::read(filler + target + "c\n", R);
            std::vector<Line> last = {{target == split ? E : target, "bob"}, {"c\n", NONE}};
            if (target == split)
                last.insert(last.begin(), {target.substr(0, 8191), NONE});
            ASSERT_GT(got.lines.size(), last.size());
            const std::vector<Line> tail(got.lines.end() - last.size(), got.lines.end());
            EXPECT_EQ(tail, last);
            std::string before;
            for (auto l = got.lines.begin(); l != got.lines.end() - last.size(); ++l)
                before += l->bytes;
            EXPECT_EQ(before, filler);
        }
    }
}

// However many lines are joined into one, each block is read once and
// nothing is read or moved per line: a file of a million joins, which
// moved the block once per line, takes a block's reads.
TEST(Reader, AJoinedLineOfAnyLengthReadsEachBlockOnce) {
    const std::string content = joins(1000000) + E;
    reader_lines::Reading got = reader_lines::read(content, R);
    EXPECT_EQ(got.lines, (std::vector<Line>{{content, "bob"}}));
    EXPECT_LE(got.refills, content.size() / READ_BLOCK + 2);
}

}  // namespace
