// The library as installed: `cmake --install`, then a C program built with
// pkg-config against it, run in the sandbox.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string PREFIX = "/tmp/prefix";

// Runs a shell command; its exit code, and its output in *out.
int shell(const std::string &command, std::string *out = nullptr) {
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    if (out != nullptr)
        *out = text;
    else if (status != 0)
        std::fprintf(stderr, "%s\n%s\n", command.c_str(), text.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Install, AProgramBuiltWithPkgConfigSetsChangesAndDeletes) {
    sandbox::Options o;
    o.user_file = "a:Acme_0042:1\n";
    sandbox::run(o, [] {
        ASSERT_EQ(shell("cmake --install " AUTHFILE_BUILD_DIR " --prefix " + PREFIX + " >/dev/null"), 0);
        std::string flags;
        ASSERT_EQ(shell("PKG_CONFIG_PATH=$(dirname $(find " + PREFIX +
                            " -name authfile.pc)) pkg-config --cflags --libs authfile",
                        &flags),
                  0)
            << flags;
        flags.erase(flags.find_last_not_of(" \n") + 1);
        // The linker, like the loader, looks for libauthfile's own
        // dependencies on the library path when the prefix is not a system one.
        const std::string libdir = "LD_LIBRARY_PATH=$(dirname $(find " + PREFIX +
                                   " -name libauthfile.so.1)) ";
        ASSERT_EQ(shell(libdir + AUTHFILE_CC " -std=c99 -Wall -Werror -o /tmp/program " AUTHFILE_SOURCE_DIR
                        "/tests/install_program.c " + flags),
                  0);
        const std::string run = libdir + "/tmp/program ";

        std::string realm;
        ASSERT_EQ(shell(run + "realm", &realm), 0);
        EXPECT_EQ(realm, std::string(sandbox::PLAIN_REALM) + "\n");
        ASSERT_EQ(shell(run + "set alice one"), 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                  "a:Acme_0042:1\n" + sandbox::entry_line("alice", "alice", "Acme_0042", "one"));
        ASSERT_EQ(shell(run + "set alice two"), 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
                  "a:Acme_0042:1\n" + sandbox::entry_line("alice", "alice", "Acme_0042", "two"));
        ASSERT_EQ(shell(run + "delete alice"), 0);
        EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), "a:Acme_0042:1\n");
    });
}

}  // namespace
