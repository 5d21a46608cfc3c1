// SPDX-License-Identifier: Apache-2.0
// The library as installed: `cmake --install` into a prefix of its own
// (natively) or staged with DESTDIR into a copy of the target's sysroot (a
// cross build), then device programs built against that tree as integrators
// build them, with find_package(authfile) and with make and pkg-config, and
// run in the sandbox.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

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
    if (status != 0)
        std::fprintf(stderr, "%s\n%s\n", command.c_str(), text.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string BUILD = AUTHFILE_BUILD_DIR;
const std::string SOURCE = AUTHFILE_SOURCE_DIR;
const std::string TOOLCHAIN = AUTHFILE_TOOLCHAIN;  // empty natively
const bool CROSS = !TOOLCHAIN.empty();

std::string absolute(const std::string &prefix, const std::string &dir) {
    return dir.rfind('/', 0) == 0 ? dir : prefix + "/" + dir;
}

// Where the tree lands: natively a prefix of its own given at install time
// (authfile.pc and the CMake package follow it); cross, the configured
// prefix under a staged root that also holds the target's APR.
struct Tree {
    std::string root;    // the DESTDIR, or "" natively
    std::string prefix;  // as the tree's files name it
    std::string libdir() const { return root + absolute(prefix, AUTHFILE_INSTALL_LIBDIR); }
};

// The plain install leaves the stand-in out (a device has the platform's
// libunitinfo.so.2); a development machine adds its runtime component.
Tree install_tree() {
    Tree t;
    std::vector<std::string> installs = {"cmake --install " + BUILD,
                                         "cmake --install " + BUILD + " --component standin"};
    if (CROSS) {
        t = {"/tmp/stage", AUTHFILE_INSTALL_PREFIX};
        EXPECT_EQ(shell("cp -a " AUTHFILE_SYSROOT "/. " + t.root), 0);
        for (const std::string &install : installs)
            EXPECT_EQ(shell("DESTDIR=" + t.root + " " + install + " >/dev/null"), 0);
    } else {
        t = {"", "/tmp/prefix"};
        for (const std::string &install : installs)
            EXPECT_EQ(shell(install + " --prefix " + t.prefix + " >/dev/null"), 0);
    }
    EXPECT_TRUE(sandbox::exists(t.libdir() + "/libauthfile.so.1")) << t.libdir();
    return t;
}

// The consumer's program is run as a program of the target: under the
// emulator in a cross build, finding libauthfile in the tree.
std::string run_prefix(const Tree &t) {
    return "LD_LIBRARY_PATH=" + t.libdir() + " " AUTHFILE_EMULATOR " ";
}

// What every consumer must be able to do: the realm, a set that adds, one
// that changes, a delete, the header's version.
void exercise(const std::string &program) {
    std::string out;
    ASSERT_EQ(shell(program + " realm", &out), 0) << out;
    EXPECT_EQ(out, std::string(sandbox::PLAIN_REALM) + "\n");
    ASSERT_EQ(shell(program + " version", &out), 0) << out;
    EXPECT_EQ(out, AUTHFILE_VERSION "\n");
    ASSERT_EQ(shell(program + " set alice one"), 0);
    EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
              "a:Acme_0042:1\n" + sandbox::entry_line("alice", "alice", "Acme_0042", "one"));
    ASSERT_EQ(shell(program + " set alice two"), 0);
    EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE),
              "a:Acme_0042:1\n" + sandbox::entry_line("alice", "alice", "Acme_0042", "two"));
    ASSERT_EQ(shell(program + " delete alice"), 0);
    EXPECT_EQ(sandbox::read_file(sandbox::USER_FILE), "a:Acme_0042:1\n");
}

sandbox::Options with_a_user() {
    sandbox::Options o;
    o.user_file = "a:Acme_0042:1\n";
    return o;
}

TEST(Install, AProgramBuiltWithFindPackageWorks) {
    sandbox::run(with_a_user(), [] {
        Tree t = install_tree();
        std::string configure = "cmake -S " + SOURCE + "/tests/consumer-cmake -B /tmp/consumer";
        if (CROSS)
            configure += " -DCMAKE_TOOLCHAIN_FILE=" + TOOLCHAIN + " -DAUTHFILE_ARMHF_SYSROOT=" +
                         t.root + " -DCMAKE_FIND_ROOT_PATH=" + t.root;
        else
            configure += " -DCMAKE_PREFIX_PATH=" + t.prefix;
        ASSERT_EQ(shell(configure + " >/dev/null"), 0);
        ASSERT_EQ(shell("cmake --build /tmp/consumer >/dev/null"), 0);
        // Strict POSIX, and the program's own _GNU_SOURCE: both with -Werror.
        exercise(run_prefix(t) + "/tmp/consumer/consumer");
        exercise(run_prefix(t) + "/tmp/consumer/consumer-gnu");
    }, 300);
}

TEST(Install, AProgramBuiltWithPkgConfigWorks) {
    sandbox::run(with_a_user(), [] {
        Tree t = install_tree();
        // pkg-config resolves authfile from the tree and gives its include
        // directory and -lauthfile alone; the linker is told where
        // libauthfile's own dependencies are, which it does not look for by
        // itself.
        std::string env = CROSS ? "PKG_CONFIG_LIBDIR=" + t.libdir() +
                                      "/pkgconfig PKG_CONFIG_SYSROOT_DIR=" + t.root
                                : "PKG_CONFIG_PATH=" + t.libdir() + "/pkgconfig";
        std::string flags;
        ASSERT_EQ(shell(env + " pkg-config --cflags --libs authfile", &flags), 0) << flags;
        std::istringstream words(flags);
        std::vector<std::string> libs, others;
        for (std::string w; words >> w;)
            (w.rfind("-L", 0) == 0 || w == "-lauthfile" ? libs : others).push_back(w);
        EXPECT_EQ(libs.size(), 2u) << flags;
        EXPECT_LE(others.size(), 1u) << flags;  // -I, unless it is a system directory
        for (const std::string &w : others)
            EXPECT_EQ(w.rfind("-I", 0), 0u) << flags;
        std::string make = env + " make -s -C /tmp -f " + SOURCE +
                           "/tests/consumer-pkgconfig/Makefile CC=" AUTHFILE_CC
                           " OUT=/tmp/consumer-pc LDFLAGS=-Wl,-rpath-link," + t.libdir();
        ASSERT_EQ(shell(make), 0);
        exercise(run_prefix(t) + "/tmp/consumer-pc");
        exercise(run_prefix(t) + "/tmp/consumer-pc-gnu");
    }, 300);
}

}  // namespace
