// SPDX-License-Identifier: Apache-2.0
#include "sandbox.h"

#include <unitinfo.h>

#include <gtest/gtest.h>

#include <cerrno>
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
