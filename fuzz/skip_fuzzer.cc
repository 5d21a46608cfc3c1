// SPDX-License-Identifier: Apache-2.0
// Fuzzes the fast test that lets most lines of the user file go through
// unread against the full reading: whatever the keys of a call and the
// text of a line, plan_may_name never rules out a line that plan_names
// (the line classified as the web server reads it, its key looked up)
// takes for the entry of one of the keys; and a single call's search of
// the whole block for its key passes no line but those. Input: a flags
// byte (bit 0 the WS realm's keys, bit 1 a delete, bits 2-4 the number of users less one),
// the realm, a NUL, the users, each ended by a NUL, then the lines' texts,
// each ended by a newline.
#include "internal.h"
#include "plan.h"
#include "reader.h"
#include "reader_lines.h"

#include <apr_general.h>
#include <apr_pools.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

apr_pool_t *g_fuzz_pool = nullptr;

// The next field of rest up to end, or all that is left.
std::string_view take(std::string_view *rest, char end) {
    std::size_t at = rest->find(end);
    std::string_view field = rest->substr(0, at);
    rest->remove_prefix(at == std::string_view::npos ? rest->size() : at + 1);
    return field;
}

// A single call's search over the whole block passes, from a line start,
// only lines the reader hands out whole, of one piece, none of them an
// entry of the key as the full reading has it (for a list it passes none).
void check_block_pass(const plan *p, const std::string &content, std::size_t from, bool portable) {
    const std::string unsound = reader_lines::unsound_pass(p, content, from, portable);
    if (!unsound.empty()) {
        std::fprintf(stderr, "the block search %s\n", unsound.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (apr_initialize() != APR_SUCCESS || apr_pool_create(&g_fuzz_pool, nullptr) != APR_SUCCESS)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return -1;
    const int ws = data[0] & 1;
    const update_mode mode = data[0] & 2 ? UPDATE_DELETE : UPDATE_SET;
    const std::size_t wanted = (data[0] >> 2 & 7) + 1;
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string realm(take(&rest, '\0'));
    // Only names a call accepts reach a plan.
    std::vector<std::string> users;
    while (users.size() < wanted && !rest.empty())
        users.emplace_back(take(&rest, '\0'));
    std::vector<update_item> items;
    for (const std::string &u : users)
        if (digest_user_valid(u.c_str(), ws))
            items.push_back({u.c_str(), "pw"});
    apr_pool_t *pool = nullptr;
    if (items.empty() || apr_pool_create(&pool, g_fuzz_pool) != APR_SUCCESS)
        return 0;
    plan *p = make_plan(pool, mode, items.data(), items.size(), ws, realm.c_str());
    if (p == nullptr)
        std::abort();
    const std::string content(rest);
    while (!rest.empty()) {
        const std::string_view text = take(&rest, '\n');
        if (plan_names(p, text) && !plan_may_name(p, text)) {
            std::fprintf(stderr, "the fast test ruled out an entry of the plan: [%.*s]\n",
                         static_cast<int>(text.size()), text.data());
            std::abort();
        }
    }
    for (std::size_t from = 0; from <= content.size();) {
        for (bool portable : {false, true})
            check_block_pass(p, content, from, portable);
        const std::size_t nl = content.find('\n', from);
        if (nl == std::string::npos)
            break;
        from = nl + 1;
    }
    plan_wipe(p);
    apr_pool_destroy(pool);
    return 0;
}
