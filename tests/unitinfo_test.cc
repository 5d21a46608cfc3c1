// SPDX-License-Identifier: Apache-2.0
#include "sandbox.h"

#include <unitinfo.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Unitinfo, AnswersItsTwoKeys) {
    sandbox::run([] {
        const char *brand = unitinfo_get("BRAND");
        ASSERT_NE(brand, nullptr);
        EXPECT_STREQ(brand, "Acme");
        const char *serial = unitinfo_get("SERNO");
        ASSERT_NE(serial, nullptr);
        EXPECT_STREQ(serial, "0042");
        errno = 0;
        EXPECT_EQ(unitinfo_get("COLOUR"), nullptr);
        EXPECT_EQ(errno, ENOENT);
    });
}

TEST(Unitinfo, ReportsTheOpenErrorWithoutData) {
    sandbox::Options o;
    o.brand = std::nullopt;
    o.serial = std::nullopt;
    sandbox::run(o, [] {
        errno = 0;
        EXPECT_EQ(unitinfo_get("SERNO"), nullptr);
        EXPECT_EQ(errno, ENOENT);
    });
}

// The file is read in blocks and scanned for the key at a line's start:
// the cases where a line or the key sits across a block, or the value ends
// with the file.
struct FileCase {
    const char *name;
    std::string content;
    std::optional<std::string> serial;  // nullopt: not found (ENOENT)
};

// Longer than a block; "SERNO=9" inside it starts where a reader of
// 1,023-byte pieces would take it for a line's start.
const std::string LONG_LINE = "NOTE=" + std::string(1018, 'x') + "SERNO=9" + std::string(4000, 'y') + "\n";

const FileCase FILE_CASES[] = {
    {"last line without a newline", "BRAND=Acme\nSERNO=0042", "0042"},
    {"an empty value", "SERNO=\nBRAND=Acme\n", ""},
    {"the first of two lines counts", "SERNO=1\nSERNO=2\n", "1"},
    {"only at the start of a line", "XSERNO=1\n SERNO=2\nSERNOX=3\nSERNO 4\n", std::nullopt},
    {"a longer key is another key", "SERNO_OLD=1\nSERNO=2\n", "2"},
    {"after a line longer than a block", LONG_LINE + "SERNO=77\n", "77"},
    {"across the border of two blocks", std::string(4090, '#') + "\nSERNO=0123456789\n", "0123456789"},
    {"a value longer than 255 bytes is cut there", "SERNO=" + std::string(300, '7') + "\n",
     std::string(255, '7')},
    {"carriage returns belong to the value", "SERNO=12\r\n", "12\r"},
    {"an empty file", "", std::nullopt},
};

TEST(Unitinfo, FindsTheKeyAtALineStartWhereverTheBlocksEnd) {
    for (const FileCase &c : FILE_CASES) {
        SCOPED_TRACE(c.name);
        sandbox::run([&] {
            sandbox::write_file("/etc/unitinfo", c.content);
            errno = 0;
            const char *serial = unitinfo_get("SERNO");
            if (!c.serial) {
                EXPECT_EQ(serial, nullptr);
                EXPECT_EQ(errno, ENOENT);
            } else {
                ASSERT_NE(serial, nullptr);
                EXPECT_EQ(std::string(serial), *c.serial);
            }
        });
    }
}

// A factory file that is there but cannot be read is not a missing key.
TEST(Unitinfo, ReportsAReadError) {
    sandbox::run([] {
        ASSERT_EQ(unlink("/etc/unitinfo"), 0);
        ASSERT_EQ(mkdir("/etc/unitinfo", 0755), 0);
        errno = 0;
        EXPECT_EQ(unitinfo_get("BRAND"), nullptr);
        EXPECT_EQ(errno, EISDIR);
    });
}

TEST(Unitinfo, ThreadsDoNotOverwriteEachOthersValues) {
    sandbox::run([] {
        std::vector<std::thread> threads;
        std::vector<int> mismatches(8, 0);
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t, &mismatches] {
                for (int i = 0; i < 500; ++i) {
                    const char *brand = unitinfo_get("BRAND");
                    const char *serial = unitinfo_get("SERNO");
                    if (brand == nullptr || serial == nullptr || std::string(brand) != "Acme" ||
                        std::string(serial) != "0042")
                        ++mismatches[t];
                }
            });
        for (std::thread &t : threads)
            t.join();
        for (int m : mismatches)
            EXPECT_EQ(m, 0);
    });
}

}  // namespace
