#include "internal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct MatchCase {
    const char *name;
    std::string prefix;  // the line's first bytes, without its newline
    bool file_ends;
    bool matches;
};

const std::string KEY = "bob";
const std::string REALM = "Acme_0042";

const MatchCase MATCH_CASES[] = {
    {"entry", "bob:Acme_0042:0123", false, true},
    {"entry cut at the decisive prefix", "bob:Acme_0042:", false, true},
    {"other key", "alice:Acme_0042:0123", false, false},
    {"key is a prefix of the field", "bobby:Acme_0042:0123", false, false},
    {"field is a prefix of the key", "bo:Acme_0042:0123", false, false},
    {"case matters", "Bob:Acme_0042:0123", false, false},
    {"other realm", "bob:Acme_WS_0042:0123", false, false},
    {"realm is a prefix of the field", "bob:Acme_00421:0123", false, false},
    {"two fields: the realm field holds the newline", "bob:Acme_0042", false, false},
    {"two fields at the end of the file", "bob:Acme_0042", true, true},
    {"no colon at all", "bob", true, false},
    {"empty line", "", false, false},
    {"comment that looks like the entry", "#bob:Acme_0042:0123", false, false},
    {"carriage return ends the hash field only", "bob:Acme_0042:0123\r", false, true},
    {"carriage return inside the realm field", "bob:Acme_0042\r", false, false},
    {"NUL in the key field", std::string("bob\0:Acme_0042:0123", 19), false, false},
};

TEST(Entry, MatchesOnWholeKeyAndRealmFields) {
    for (const MatchCase &c : MATCH_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digest_entry_matches(c.prefix, c.file_ends, KEY, REALM), c.matches);
    }
}

struct NameCase {
    const char *name;
    std::string user;
    int ws;
    bool valid;
};

const NameCase NAME_CASES[] = {
    {"plain name", "alice", 0, true},
    {"newline", "ali\nce", 0, false},
    {"carriage return", "alice\r", 0, false},
    {"field separator", "ali:ce", 0, false},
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
        ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
        const std::string long_password(2000, 'p');
        struct {
            const char *user;
            int ws;
            std::string password;
        } cases[] = {{"alice", 0, "secret"}, {"admin", 1, "secret"}, {"bob", 0, ""},
                     {"carol", 0, long_password}};
        for (const auto &c : cases) {
            const char *realm = c.ws ? sandbox::WS_REALM : sandbox::PLAIN_REALM;
            const char *key = digest_user_key(pool, c.user, c.ws);
            std::string expected_key = c.ws ? sandbox::base64(c.user) : c.user;
            EXPECT_EQ(std::string(key), expected_key);
            EXPECT_EQ(std::string(digest_entry_format(pool, c.user, key, c.password.c_str(), realm)),
                      sandbox::entry_line(expected_key, c.user, realm, c.password));
        }
        EXPECT_STREQ(digest_user_key(pool, "admin", 1), "YWRtaW4=");
        apr_pool_destroy(pool);
    });
}

}  // namespace
