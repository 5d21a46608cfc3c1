// SPDX-License-Identifier: Apache-2.0
// The test programs' main: every case runs in a private mount namespace,
// which needs root and a kernel (or container) that allows one. Where that
// is not so, every case is reported skipped with the reason, rather than
// failed, so a run as an ordinary user says what it could not do.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Tries in a child what the sandbox does first: a mount namespace of its
// own with a tmpfs in it. The machine's mounts never change.
int namespace_error() {
    pid_t pid = fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID, "size=64k") != 0)
            _exit(errno & 0xff);
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return errno;
    return WIFEXITED(status) ? WEXITSTATUS(status) : EINVAL;
}

std::string why_not_here() {
    if (geteuid() != 0)
        return "not run as root: every case runs in a private mount namespace with its own "
               "/etc, /run/lock and /dev";
    if (int err = namespace_error())
        return std::string("no private mount namespace here (") + std::strerror(err) +
               "): every case runs in one";
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string reason = why_not_here();
    if (reason.empty() || ::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // In the form Google Test gives a skipped case, which ctest counts as
    // skipped rather than passed.
    std::printf("[  SKIPPED ] every case of %s: %s\n", argv[0], reason.c_str());
    return 0;
}
