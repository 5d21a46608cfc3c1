// SPDX-License-Identifier: Apache-2.0
#include "internal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// How the web server reads a line: white space trimmed at both ends,
// empty lines and "#" lines skipped, then the first two ":" fields.
struct LineCase {
    // Passed to SCOPED_TRACE, so a failing row is reported by this label.
    const char *name;
    // A std::string rather than a C string, because some rows hold NUL bytes in the middle of the
    // text.
    std::string text;  // the line's text, without its newline
    line_kind kind;
    // Left empty in LINE_OTHER rows, where the test does not compare it.
    std::string key;   // for LINE_ENTRY
};

// The near-miss rows are built around this value: "Acme_00421" is one character longer, "Acme_004"
// one shorter and "acme_0042" differs only in case. Changing it means changing the rows too.
const std::string REALM = "Acme_0042";

// Rows with a NUL give the byte count explicitly, since building from the literal alone would stop
// at the NUL. "bob", the NUL, ":", "Acme_0042", ":" and "0123" make 3+1+1+9+1+4 = 19. An edited
// literal needs its count worked out again.
const LineCase LINE_CASES[] = {
    {"entry", "bob:Acme_0042:0123", LINE_ENTRY, "bob"},
    {"entry with an empty hash", "bob:Acme_0042:", LINE_ENTRY, "bob"},
    {"any key", "alice:Acme_0042:0123", LINE_ENTRY, "alice"},
    {"empty key field", ":Acme_0042:0123", LINE_ENTRY, ""},
    {"key field with inner space", "b b:Acme_0042:0123", LINE_ENTRY, "b b"},
    {"white space after the key is part of it", "bob :Acme_0042:0123", LINE_ENTRY, "bob "},
    {"other realm", "bob:Acme_WS_0042:0123", LINE_OTHER, ""},
    {"realm is a prefix of the field", "bob:Acme_00421:0123", LINE_OTHER, ""},
    {"field is a prefix of the realm", "bob:Acme_004:0123", LINE_OTHER, ""},
    {"case matters", "bob:acme_0042:0123", LINE_OTHER, ""},
    {"white space before the third field counts", "bob:Acme_0042 :0123", LINE_OTHER, ""},
    {"white space inside the realm field", "bob: Acme_0042:0123", LINE_OTHER, ""},
    {"indented by spaces", "   bob:Acme_0042:0123", LINE_ENTRY, "bob"},
    {"indented by tabs and the rest of isspace", "\t\v\f\r bob:Acme_0042:0123", LINE_ENTRY,
     "bob"},
    {"two fields", "bob:Acme_0042", LINE_ENTRY, "bob"},
    {"two fields and trailing white space", "bob:Acme_0042 \t\r", LINE_ENTRY, "bob"},
    {"two fields and trailing text", "bob:Acme_0042 x", LINE_OTHER, ""},
    {"carriage return ends the hash field only", "bob:Acme_0042:0123\r", LINE_ENTRY, "bob"},
    {"no colon at all", "bob", LINE_OTHER, ""},
    {"key field longer than any key", std::string(256, 'k'), LINE_OTHER, ""},
    {"key field of the longest key", std::string(255, 'k') + ":Acme_0042:", LINE_ENTRY,
     std::string(255, 'k')},
    {"realm field cut by the line's end", "bob:Acme", LINE_OTHER, ""},
    {"empty line", "", LINE_OTHER, ""},
    {"white space alone", " \t\r", LINE_OTHER, ""},
    {"comment that looks like the entry", "#bob:Acme_0042:0123", LINE_OTHER, ""},
    {"indented comment", "  # bob:Acme_0042:0123", LINE_OTHER, ""},
    {"NUL in the key field ends the line", std::string("bob\0:Acme_0042:0123", 19), LINE_OTHER,
     ""},
    {"NUL after the realm field ends the line",
     std::string("bob:Acme_0042\0:x", 16), LINE_ENTRY, "bob"},
    {"NUL at the start is an empty line", std::string("\0bob:Acme_0042:0", 16), LINE_OTHER,
     ""},
    // ap_getword passes over the whole run of colons after each field.
    {"a run of colons after the key", "bob::Acme_0042:0123", LINE_ENTRY, "bob"},
    {"a run of colons after the realm", "bob:Acme_0042::0123", LINE_ENTRY, "bob"},
    {"runs of colons after every field", "bob:::Acme_0042:::0123:", LINE_ENTRY, "bob"},
    {"a run of colons, then the realm to the line's end", "bob::Acme_0042 \t", LINE_ENTRY,
     "bob"},
    {"a colon first: the key field is empty", ":bob:Acme_0042:0123", LINE_OTHER, ""},
    {"colons first: an empty key, then the realm", "::Acme_0042:0123", LINE_ENTRY, ""},
    {"colons alone", ":::", LINE_OTHER, ""},
    {"a run of colons, then another realm", "bob::Acme_WS_0042:0123", LINE_OTHER, ""},
    {"white space ends no colon run", "bob: :Acme_0042:0123", LINE_OTHER, ""},
    {"a NUL in the colon run ends the line", std::string("bob:\0:Acme_0042:0", 17),
     LINE_OTHER, ""},
    {"the longest key and a run of colons", std::string(255, 'k') + "::Acme_0042", LINE_ENTRY,
     std::string(255, 'k')},
};

TEST(Entry, ReadsLinesAsTheWebServerDoes) {
    for (const LineCase &c : LINE_CASES) {
        SCOPED_TRACE(c.name);
        // Set afresh for each row, so a key left over from the row before cannot satisfy this one.
        // The value is not empty, so a row expecting an empty key also proves that the call wrote
        // to it.
        std::string_view key = "unset";
        EXPECT_EQ(digest_line_classify(c.text, REALM, &key), c.kind);
        if (c.kind == LINE_ENTRY) {
            EXPECT_EQ(std::string(key), c.key);
        }
    }
}

// A realm that ends in white space loses it when the line is trimmed, so
// only a line with a third field can carry it.
TEST(Entry, ARealmEndingInWhiteSpaceNeedsTheThirdField) {
    std::string_view key;
    // Trimming leaves "bob:Acme", whose second field "Acme" lacks the realm's final space.
    EXPECT_EQ(digest_line_classify("bob:Acme ", "Acme ", &key), LINE_OTHER);
    // Here the "h" ends the line, so the space before the colon is not at the edge and survives
    // the trim.
    EXPECT_EQ(digest_line_classify("bob:Acme :h", "Acme ", &key), LINE_ENTRY);
}

// ap_cfg_getline joins a line ending in "\\" (before "\n" or "\r\n") to
// the next, without those characters.
TEST(Entry, JoinsLinesAsTheWebServerDoes) {
    // The rows pin down the edges: a backslash followed by a space does not continue the line, two
    // backslashes lose only the last one, and a carriage return before the backslash stays in the
    // joined text.
    struct {
        std::string text;
        bool continues;
        std::string joined;
    } cases[] = {
        {"a\\", true, "a"},     {"a\\\r", true, "a"}, {"\\", true, ""},
        {"a\\\\", true, "a\\"}, {"a\r\\", true, "a\r"}, {"a", false, ""},
        {"a\\ ", false, ""},    {"a\r", false, ""},     {"", false, ""},
        {"\r", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(digest_line_continues(c.text), c.continues);
        // The joined text is asked for only when the line continues; the test sets no expectation
        // for other lines.
        if (c.continues) {
            EXPECT_EQ(std::string(digest_line_joined(c.text)), c.joined);
        }
    }
}

struct NameCase {
    const char *name;
    std::string user;
    // Nonzero when the name is stored base64 encoded, so the limits apply to the encoded form.
    int ws;
    bool valid;
};

// Base64 turns each started group of 3 bytes into 4 characters: 189 bytes are 63 groups, giving
// 252, while 190 need a 64th group, giving 256, one over the 255 that the plain rows show as the
// longest accepted.
const NameCase NAME_CASES[] = {
    {"plain name", "alice", 0, true},
    {"newline", "ali\nce", 0, false},
    {"carriage return", "alice\r", 0, false},
    {"field separator", "ali:ce", 0, false},
    {"leading space", " alice", 0, false},
    {"leading tab", "\talice", 0, false},
    {"leading vertical tab", "\valice", 0, false},
    {"leading hash", "#alice", 0, false},
    {"inner and trailing space and hash", "al ice# ", 0, true},
    {"ws: leading space and hash are encoded away", " #alice", 1, true},
    {"255 bytes", std::string(255, 'a'), 0, true},
    {"256 bytes", std::string(256, 'a'), 0, false},
    {"ws: newline and colon are encoded away", "a:\n\rb", 1, true},
    {"ws: 189 bytes encode to 252", std::string(189, 'a'), 1, true},
    {"ws: 190 bytes encode to 256", std::string(190, 'a'), 1, false},
};

TEST(Entry, RefusesNamesThatWouldBreakTheFile) {
    for (const NameCase &c : NAME_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digest_user_valid(c.user.c_str(), c.ws), c.valid);
    }
}

// The hash is checked against md5sum, and it covers the whole name, realm
// and password however long they are.
TEST(Entry, LineCarriesTheMd5OfUserRealmAndPassword) {
    sandbox::run([] {
        apr_pool_t *pool = nullptr;
        // ASSERT_EQ returns only from the lambda, which skips everything that would use the
        // missing pool.
        ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
        const std::string long_password(2000, 'p');
        // "dave:" realm ":" password of 512 bytes (hashed in one call) and one more.
        const std::size_t fits = 512 - std::strlen("dave::") - std::strlen(sandbox::PLAIN_REALM);
        // The two "dave" rows sit on either side of a boundary. The name and two colons take 6
        // bytes, so a password of 506 less the realm's length makes exactly 512 hashed bytes, and
        // the next row makes 513. Another user name in these rows would need the sum for fits
        // changed as well.
        struct {
            const char *user;
            int ws;
            std::string password;
        } cases[] = {{"alice", 0, "secret"}, {"admin", 1, "secret"}, {"bob", 0, ""},
                     {"carol", 0, long_password}, {"dave", 0, std::string(fits, 'q')},
                     {"dave", 0, std::string(fits + 1, 'q')}};
        for (const auto &c : cases) {
            const char *realm = c.ws ? sandbox::WS_REALM : sandbox::PLAIN_REALM;
            const char *key = digest_user_key(pool, c.user, c.ws);
            // Worked out by the test's own helper, so the library's encoding is not compared with
            // itself.
            std::string expected_key = c.ws ? sandbox::base64(c.user) : c.user;
            EXPECT_EQ(std::string(key), expected_key);
            // The key and the plain user name are passed separately, because they differ when ws
            // is set: the line starts with the key, while the hash covers the name.
            EXPECT_EQ(std::string(digest_entry_format(pool, c.user, key, c.password.c_str(), realm)),
                      sandbox::entry_line(expected_key, c.user, realm, c.password));
        }
        // A literal value that depends on neither encoder, so a mistake shared by the library and
        // the helper would still show.
        EXPECT_STREQ(digest_user_key(pool, "admin", 1), "YWRtaW4=");
        // Comes last, since the keys and lines made above were given this pool to allocate from.
        apr_pool_destroy(pool);
    });
}

}  // namespace
