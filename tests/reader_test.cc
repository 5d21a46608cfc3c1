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

const Case CASES[] = {
    {"nothing", "", {}},
    {"an entry", E, {{E, "bob"}}},
    {"the last line without newline", "a\nbob:" + R + ":h", {{"a\n", NONE}, {"bob:" + R + ":h", "bob"}}},
    {"comments, empty lines and other realms",
     "#bob:" + R + ":h\n\n  \nbob:Other:h\n",
     {{"#bob:" + R + ":h\n", NONE}, {"\n", NONE}, {"  \n", NONE}, {"bob:Other:h\n", NONE}}},
    {"white space around the line is trimmed", " \tbob:" + R + " \r\n", {{" \tbob:" + R + " \r\n", "bob"}}},
    {"a NUL ends the line", std::string("bob:", 4) + R + std::string("\0:h\n", 4),
     {{std::string("bob:", 4) + R + std::string("\0:h\n", 4), "bob"}}},
    {"a line ending in a backslash is joined to the next",
     "bo\\\nb:" + R + ":h\nc\n", {{"bo\\\nb:" + R + ":h\n", "bob"}, {"c\n", NONE}}},
    {"a join before CRLF", "bob:" + R + ":1\\\r\nx\r\n", {{"bob:" + R + ":1\\\r\nx\r\n", "bob"}}},
    {"a comment joined to an entry hides it", "# \\\n" + E, {{"# \\\n" + E, NONE}}},
    {"a NUL before the backslash: no join", std::string("x\0\\\n", 4) + E,
     {{std::string("x\0\\\n", 4), NONE}, {E, "bob"}}},
    {"joined to the end of the file", "a\n" + E.substr(0, E.size() - 1) + "\\\n",
     {{"a\n", NONE}, {E.substr(0, E.size() - 1) + "\\\n", "bob"}}},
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
    for (const std::string &target : {E, joined}) {
        for (std::size_t at = READ_BLOCK - target.size() - 2; at <= READ_BLOCK + 2; ++at) {
            SCOPED_TRACE(testing::PrintToString(target) + " at " + std::to_string(at));
            const std::string filler = "#" + std::string(at - 2, 'x') + "\n";
            reader_lines::Reading got = reader_lines::read(filler + target + "c\n", R);
            EXPECT_EQ(got.lines, (std::vector<Line>{{filler, NONE}, {target, "bob"}, {"c\n", NONE}}));
        }
    }
}

}  // namespace
