// SPDX-License-Identifier: Apache-2.0
// The secrets a call handles (passwords, the decoded list text, the
// configured root password, root's shadow hash, the hashes of the old and
// the new entries) are wiped before their memory goes back: the library's
// allocator keeps freed memory and hands it to the next call's pool, and
// what it gives back to the system the host's next malloc may get; the
// stack below the caller's frame is the next function's. After each kind
// of call this test takes that memory as a next call would, and reads the
// whole stack the call ran on, and looks for each secret.
//
// The secrets exist only in this file's string literals, in the user file
// and in the library's memory: the test never copies them to the heap or
// the stack, where a copy of its own could be found in place of the
// library's.
#include "internal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <apr_allocator.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view OLD_BOB_HASH = "5e1d0c0ffee5e1d0c0ffee5e1d0c0ffe";
constexpr std::string_view OLD_FILE =
    "# users\n"
    "alice:Acme_0042:0a11ce0a11ce0a11ce0a11ce0a11ce0a\n"
    "bob:Acme_0042:5e1d0c0ffee5e1d0c0ffee5e1d0c0ffe\n";
constexpr std::string_view CONF = "initial_root_password=Init-Secret-9f3b\n";
constexpr std::string_view SHADOW = "root:$6$Shadow-Secret-77c1$x:19000:0:99999:7:::\n";
// Locked: the hash stays after the "!", and init returns at once.
constexpr std::string_view LOCKED_SHADOW = "root:!$6$Shadow-Secret-77c1$x:19000:0:99999:7:::\n";
// Lines that go through the reader's copy of a line, the web server's
// buffer: a last line without a newline, and a line joined from two.
constexpr std::string_view OLD_FILE_NO_NEWLINE =
    "# users\n"
    "alice:Acme_0042:0a11ce0a11ce0a11ce0a11ce0a11ce0a\n"
    "bob:Acme_0042:5e1d0c0ffee5e1d0c0ffee5e1d0c0ffe";
constexpr std::string_view OLD_FILE_JOINED =
    "# users\n"
    "bob:Acme_0042:\\\n"
    "5e1d0c0ffee5e1d0c0ffee5e1d0c0ffe\n"
    "alice:Acme_0042:0a11ce0a11ce0a11ce0a11ce0a11ce0a\n";
constexpr std::string_view ROOT_SHADOW_HASH = "$6$Shadow-Secret-77c1$x";
constexpr std::string_view INIT_PASSWORD = "Init-Secret-9f3b";
constexpr std::string_view SET_PASSWORD = "Set-Secret-51c7";
constexpr std::string_view LIST_PASSWORD = "List-Secret-d20e";

// The hash the user file holds for user in the plain realm, read into
// static memory; empty when there is none.
std::string_view hash_in_file(std::string_view user) {
    static char text[4096];
    int fd = open(sandbox::USER_FILE, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text) : -1;
    if (fd >= 0)
        close(fd);
    std::string_view all(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        std::string_view line = all.substr(at, end == std::string_view::npos ? end : end - at);
        std::size_t realm_end = line.find(':', line.find(':') + 1);
        if (line.substr(0, line.find(':')) == user && realm_end != std::string_view::npos)
            return line.substr(realm_end + 1);
        at = end == std::string_view::npos ? all.size() : end + 1;
    }
    return {};
}

// Takes every node the library's allocator keeps, and fresh ones besides,
// far more than it ever keeps: small requests are served from the buckets
// of small nodes and then by malloc, requests past the largest bucket from
// the list of big nodes. Whether any secret is in them.
std::vector<std::string_view> found_in_reused_memory(const std::vector<std::string_view> &secrets) {
    apr_allocator_t *allocator = apr_pool_allocator_get(g_pool);
    constexpr apr_size_t TAKE = 4u << 20;
    constexpr apr_size_t BIG = 20 * 4096;  // the first size kept with the big nodes
    std::vector<apr_memnode_t *> nodes;
    std::vector<std::string_view> found;
    for (apr_size_t size : {apr_size_t{1}, BIG}) {
        for (apr_size_t taken = 0; taken < TAKE;) {
            apr_memnode_t *node = apr_allocator_alloc(allocator, size);
            if (node == nullptr)
                break;
            nodes.push_back(node);
            taken += static_cast<apr_size_t>(node->endp - reinterpret_cast<char *>(node));
            for (std::string_view s : secrets)
                if (memmem(node->first_avail, static_cast<std::size_t>(node->endp - node->first_avail),
                           s.data(), s.size()) != nullptr &&
                    std::find(found.begin(), found.end(), s) == found.end())
                    found.push_back(s);
        }
    }
    for (apr_memnode_t *node : nodes) {
        node->next = nullptr;
        apr_allocator_free(allocator, node);
    }
    return found;
}

// The 16 bytes of a hash in hex, in static memory.
std::string_view binary(std::string_view hex) {
    static unsigned char bytes[4][16];
    static int next;
    unsigned char *out = bytes[next++ % 4];
    for (std::size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return {reinterpret_cast<const char *>(out), 16};
}

// The stack a call runs on: a thread's, of memory this test maps, so that
// all of it can be read once the thread has ended.
constexpr std::size_t STACK_SIZE = 1u << 20;

struct OnStack {
    const std::function<int()> *call;
    int rc;
};

void *run_call(void *arg) {
    auto *on = static_cast<OnStack *>(arg);
    on->rc = (*on->call)();
    return nullptr;
}

// Runs call on a stack of its own; its result, and the stack in *stack.
int call_on_own_stack(const std::function<int()> &call, std::string_view *stack) {
    void *memory = mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    EXPECT_NE(memory, MAP_FAILED);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, memory, STACK_SIZE);
    OnStack on{&call, -1};
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attr, run_call, &on), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    *stack = {static_cast<const char *>(memory), STACK_SIZE};
    return on.rc;
}

std::vector<std::string_view> found_in(std::string_view memory,
                                       const std::vector<std::string_view> &secrets) {
    std::vector<std::string_view> found;
    for (std::string_view s : secrets)
        if (memmem(memory.data(), memory.size(), s.data(), s.size()) != nullptr)
            found.push_back(s);
    return found;
}

struct SecretCase {
    const char *name;
    std::function<int()> call;
    // What the call handled, looked up once it has returned.
    std::function<std::vector<std::string_view>()> secrets;
    std::string_view file = OLD_FILE;
    std::string_view shadow = SHADOW;
};

// The lists' parameters, made before the call so that no plain list text
// is on the stack but the library's.
const std::string SET_LIST = sandbox::base64("carol:List-Secret-d20e bob:x");
const std::string DELETE_LIST = sandbox::base64("bob nobody");

// What a set of bob leaves: the password, the old hash, the new one in
// hex and in bytes.
std::vector<std::string_view> set_secrets() {
    std::string_view hash = hash_in_file("bob");
    return {SET_PASSWORD, OLD_BOB_HASH, hash, binary(hash)};
}

const SecretCase CASES[] = {
    {"set", [] { return digest_user_set("bob", SET_PASSWORD.data(), 0); }, set_secrets},
    {"delete", [] { return digest_user_delete("bob", 0); },
     [] { return std::vector<std::string_view>{OLD_BOB_HASH}; }},
    {"init", [] { return digest_user_init(); },
     [] {
         std::string_view hash = hash_in_file("root");
         return std::vector<std::string_view>{INIT_PASSWORD, ROOT_SHADOW_HASH, hash, binary(hash)};
     }},
    {"init, root locked", [] { return digest_user_init(); },
     [] { return std::vector<std::string_view>{ROOT_SHADOW_HASH}; }, OLD_FILE, LOCKED_SHADOW},
    {"set list", [] { return digest_user_set_list(SET_LIST.c_str(), 0); },
     [] {
         std::string_view hash = hash_in_file("carol");
         return std::vector<std::string_view>{LIST_PASSWORD, OLD_BOB_HASH, hash, binary(hash)};
     }},
    {"delete list", [] { return digest_user_delete_list(DELETE_LIST.c_str(), 0); },
     [] { return std::vector<std::string_view>{OLD_BOB_HASH}; }},
    {"set, the old entry the last line, without a newline",
     [] { return digest_user_set("bob", SET_PASSWORD.data(), 0); }, set_secrets,
     OLD_FILE_NO_NEWLINE},
    {"delete list, the old entry joined from two lines",
     [] { return digest_user_delete_list(DELETE_LIST.c_str(), 0); },
     [] { return std::vector<std::string_view>{OLD_BOB_HASH}; }, OLD_FILE_JOINED},
};

TEST(Secrets, AreWipedBeforeTheirMemoryIsHandedOutAgain) {
    for (const SecretCase &c : CASES) {
        SCOPED_TRACE(c.name);
        sandbox::Options o;
        o.conf = std::nullopt;
        o.user_file = std::nullopt;
        sandbox::run(o, [&] {
            sandbox::write_file(sandbox::USER_FILE, c.file, 0640, 0, o.shadow_gid);
            sandbox::write_file("/etc/authfile.conf", CONF, 0600);
            sandbox::write_file("/etc/shadow", c.shadow, 0640);
            std::string_view stack;
            ASSERT_EQ(call_on_own_stack(c.call, &stack), 0);
            std::vector<std::string_view> secrets = c.secrets();
            for (std::string_view s : secrets)
                ASSERT_GE(s.size(), 15u) << "no such secret in the file";
            EXPECT_EQ(found_in_reused_memory(secrets), std::vector<std::string_view>{});
            EXPECT_EQ(found_in(stack, secrets), std::vector<std::string_view>{}) << "on the stack";
        });
    }
}

}  // namespace
