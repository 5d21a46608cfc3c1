// SPDX-License-Identifier: Apache-2.0
// The plan's fast test, which lets most lines of the user file go by
// unclassified: it never rules out a line that the full reading takes for
// the entry of a key of the call.
#include "internal.h"
#include "plan.h"
#include "sandbox.h"

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string R = sandbox::PLAIN_REALM;

struct Pool {
    apr_pool_t *pool = nullptr;
    Pool() {
        if (apr_initialize() == APR_SUCCESS)
            (void)apr_pool_create(&pool, nullptr);
    }
    ~Pool() {
        if (pool != nullptr)
            apr_pool_destroy(pool);
        apr_terminate();
    }
};

// Keys of every length a key may have, and of every bit of the filter.
std::vector<std::string> keys_of_every_length_and_bit() {
    std::vector<std::string> keys;
    for (std::size_t n = 1; n <= 255; ++n)
        keys.push_back(std::string(n - 1, 'k') + static_cast<char>('a' + n % 26));
    static constexpr char ALPHABET[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.";
    std::vector<bool> covered(PLAN_FILTER_BITS);
    std::size_t left = PLAN_FILTER_BITS;
    for (unsigned i = 0; left > 0 && i < 1u << 24; ++i) {
        std::string key = "u";
        for (unsigned v = i, d = 0; d < 4; ++d, v >>= 6)
            key += ALPHABET[v & 63];
        const std::size_t bit = plan_filter_bit(key);
        if (covered[bit])
            continue;
        covered[bit] = true;
        --left;
        keys.push_back(key);
    }
    EXPECT_EQ(left, 0u);
    return keys;
}

// A list that sets every bit of the filter and every length finds each of
// its keys' entries, at the start of a line and indented, in both modes;
// a single key, compared without the filter, likewise.
TEST(Plan, TheFastTestRulesOutNoEntryOfAListedKey) {
    Pool pool;
    ASSERT_NE(pool.pool, nullptr);
    const std::vector<std::string> keys = keys_of_every_length_and_bit();
    std::vector<update_item> items;
    for (const std::string &k : keys)
        items.push_back({k.c_str(), "pw"});
    for (update_mode mode : {UPDATE_SET, UPDATE_DELETE}) {
        plan *list = make_plan(pool.pool, mode, items.data(), items.size(), 0, R.c_str());
        ASSERT_NE(list, nullptr);
        std::size_t missed = 0;
        for (const std::string &k : keys) {
            for (const std::string &line : {k + ":" + R + ":h", " " + k + ":" + R + ":h"}) {
                ASSERT_TRUE(plan_names(list, line)) << line;
                missed += plan_may_name(list, line) ? 0 : 1;
            }
        }
        EXPECT_EQ(missed, 0u);
        plan_wipe(list);
        for (const std::string &k : {keys.front(), keys[254], keys.back()}) {
            update_item one{k.c_str(), "pw"};
            plan *single = make_plan(pool.pool, mode, &one, 1, 0, R.c_str());
            ASSERT_NE(single, nullptr);
            EXPECT_TRUE(plan_may_name(single, k + ":" + R + ":h")) << k;
            plan_wipe(single);
        }
    }
}

}  // namespace
