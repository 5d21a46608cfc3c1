#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (geteuid() != 0) {
        std::fprintf(stderr,
                     "These tests need root: every case runs in a private mount namespace "
                     "with its own /etc, /run/lock and /dev.\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
