// SPDX-License-Identifier: Apache-2.0
#include "internal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sandbox::LogLine;

// Brand and serial as the factory data holds them; nullopt for a key the
// unit does not have.
struct RealmCase {
    const char *name;
    std::optional<std::string> brand;
    std::optional<std::string> serial;
    std::size_t len;
    int ws;
    int result;
    // With result 0, nullptr stands for brand, "_" and serial put together, so such a case must
    // set both and have ws 0.
    const char *realm;  // expected buffer content when result is 0
    std::vector<LogLine> logs;
};

const std::string B255(255 - 2, 'B');  // with "_" and "1" a realm of 255 characters

// A realm needs len to hold its characters and a NUL: "B_123" fits in 6, "B_1234" does not and
// gives way to "_". The refusals are lengths too small even for that fallback, which takes 2 bytes
// plain and 5 with ws. A missing brand becomes MORV with a warning, while an empty one stays empty
// without any.
const RealmCase CASES[] = {
    {"plain", "B", "123", 256, 0, 0, "B_123", {}},
    {"ws", "B", "123", 256, 1, 0, "B_WS_123", {}},
    {"no serial, plain", "B", std::nullopt, 256, 0, 0, "B_",
     {{LOG_WARNING, "Unable to read serial number: No such file or directory"}}},
    {"no serial, ws", "B", std::nullopt, 256, 1, 0, "B_WS_",
     {{LOG_WARNING, "Unable to read serial number: No such file or directory"}}},
    {"no brand", std::nullopt, "7", 256, 0, 0, "MORV_7",
     {{LOG_WARNING, "Unable to read brand: No such file or directory"}}},
    {"no factory data at all", std::nullopt, std::nullopt, 256, 1, 0, "MORV_WS_",
     {{LOG_WARNING, "Unable to read serial number: No such file or directory"},
      {LOG_WARNING, "Unable to read brand: No such file or directory"}}},
    {"len 1 plain refused", "B", "1", 1, 0, 1, nullptr, {}},
    {"len 0 refused", "B", "1", 0, 0, 1, nullptr, {}},
    {"len 2 plain falls back", "B", "1", 2, 0, 0, "_",
     {{LOG_WARNING, "Buffer too small. Using default realm '_'"}}},
    {"len 4 ws refused", "B", "1", 4, 1, 1, nullptr, {}},
    {"len 5 ws falls back", "B", "1", 5, 1, 0, "_WS_",
     {{LOG_WARNING, "Buffer too small. Using default realm '_'"}}},
    {"exactly len - 1 fits", "B", "123", 6, 0, 0, "B_123", {}},
    {"one more falls back", "B", "1234", 6, 0, 0, "_",
     {{LOG_WARNING, "Buffer too small. Using default realm '_'"}}},
    {"255 characters fit the update's buffer", B255, "1", 256, 0, 0, nullptr, {}},
    {"256 characters do not", B255 + "B", "1", 256, 0, 0, "_",
     {{LOG_WARNING, "Buffer too small. Using default realm '_'"}}},
    {"empty brand and serial", "", "", 256, 0, 0, "_", {}},
};

TEST(Realm, Table) {
    for (const RealmCase &c : CASES) {
        SCOPED_TRACE(c.name);
        sandbox::Options o;
        o.brand = c.brand;
        o.serial = c.serial;
        sandbox::run(o, [&] {
            char buf[512];
            // The filler makes a write by a refused call visible.
            std::memset(buf, 'x', sizeof buf);
            ASSERT_LE(c.len, sizeof buf);
            EXPECT_EQ(digest_realm_get(buf, c.len, c.ws), c.result);
            if (c.result != 0) {
                EXPECT_EQ(buf[0], 'x') << "a refused call writes nothing";
            } else {
                std::string expected = c.realm ? c.realm : *c.brand + "_" + *c.serial;
                EXPECT_EQ(std::string(buf), expected);
            }
            // The whole list is compared in order, so an extra message fails the case too. Each
            // case has a log store of its own, with nothing in it from the case before.
            EXPECT_EQ(sandbox::logs(), c.logs);
        });
    }
}

// A length of 256 is ample, so the null pointer alone causes the refusal, with the same result as
// a length too small and no message.
TEST(Realm, NullBufferIsRefused) {
    sandbox::run([] {
        EXPECT_EQ(digest_realm_get(nullptr, 256, 0), 1);
        EXPECT_EQ(digest_realm_get(nullptr, 256, 1), 1);
        EXPECT_TRUE(sandbox::logs().empty());
    });
}

TEST(Realm, FactoryDataIsReadOnEveryCall) {
    sandbox::run([] {
        char buf[256];
        ASSERT_EQ(digest_realm_get(buf, sizeof buf, 0), 0);
        EXPECT_STREQ(buf, sandbox::PLAIN_REALM);
        // The file changes within one process, so a realm remembered from the first call would
        // show below as the old one.
        sandbox::write_file("/etc/unitinfo", "BRAND=Other\nSERNO=9\n");
        ASSERT_EQ(digest_realm_get(buf, sizeof buf, 0), 0);
        EXPECT_STREQ(buf, "Other_9");
    });
}

// The query falls back whatever the cause: only a change of the user file
// fails on factory data that is there but cannot be read.
TEST(Realm, QueryFallsBackWhenFactoryDataCannotBeRead) {
    sandbox::run([] {
        ASSERT_EQ(unlink("/etc/unitinfo"), 0);
        // A link to itself makes the open fail with ELOOP, an error other than a missing file.
        // Taking away read permission would not do, since the cases run as root.
        ASSERT_EQ(symlink("/etc/unitinfo", "/etc/unitinfo"), 0);
        char buf[256];
        ASSERT_EQ(digest_realm_get(buf, sizeof buf, 1), 0);
        EXPECT_STREQ(buf, "MORV_WS_");
        // This comes before the next call because logs() leaves the messages in the store, and the
        // update adds its own.
        EXPECT_EQ(sandbox::logs(),
                  (std::vector<LogLine>{
                      {LOG_WARNING, "Unable to read serial number: Too many levels of symbolic links"},
                      {LOG_WARNING, "Unable to read brand: Too many levels of symbolic links"}}));
        // The update returns the errno value instead of settling for a fallback realm. Its error
        // about the serial is the last message, so no complaint about the brand follows.
        EXPECT_EQ(digest_realm_for_update(buf, sizeof buf, 1), ELOOP);
        EXPECT_EQ(sandbox::logs().back(),
                  (LogLine{LOG_ERR, "Unable to read serial number: Too many levels of symbolic links"}));
    });
}

// The query answers what the factory data holds; a change refuses a realm
// the user file's fields cannot hold, leaving the file as it was.
TEST(Realm, ChangesRefuseARealmTheFileCannotHold) {
    for (const char *serial : {"00:42", ":", "0042:"}) {
        SCOPED_TRACE(serial);
        sandbox::Options o;
        o.serial = serial;
        o.user_file = "root:Acme_0042:0123456789abcdef0123456789abcdef\n";
        sandbox::run(o, [&] {
            char buf[256];
            ASSERT_EQ(digest_realm_get(buf, sizeof buf, 0), 0);
            EXPECT_EQ(std::string(buf), std::string("Acme_") + serial);
            EXPECT_EQ(digest_realm_for_update(buf, sizeof buf, 1), EINVAL);
            std::optional<std::string> before = sandbox::read_file(DIGEST_USER_FILE);
            EXPECT_NE(digest_user_set("alice", "pw", 0), 0);
            EXPECT_NE(digest_user_delete("root", 0), 0);
            EXPECT_EQ(sandbox::read_file(DIGEST_USER_FILE), before);
            EXPECT_EQ(sandbox::logs().back(),
                      (LogLine{LOG_ERR, "Realm holds a colon or a line break, which the user file cannot hold"}));
        });
    }
}

}  // namespace
