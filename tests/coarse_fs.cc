// SPDX-License-Identifier: Apache-2.0
#include "coarse_fs.h"

#include "process.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace coarse_fs {

void mount_at(const std::string &image, const std::string &dir) {
    sandbox::write_file(image, "");
    // Sized before mkfs.ext4 runs, which takes the file system's size from the file: 8 << 20 is
    // 8,388,608 bytes, sparse until written.
    ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
    // Inodes of 128 bytes have no room for the extra fields in which ext4 keeps nanoseconds;
    // larger ones would bring back fine timestamps.
    process::Result made = process::run({"mkfs.ext4", "-q", "-F", "-I", "128", image});
    ASSERT_EQ(made.status, 0) << made.err;
    if (access("/dev/loop-control", F_OK) != 0) {
        ASSERT_EQ(mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)), 0);
    }
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    ASSERT_GE(control, 0) << std::strerror(errno);
    int n = ioctl(control, LOOP_CTL_GET_FREE);
    close(control);
    ASSERT_GE(n, 0) << std::strerror(errno);
    const std::string device = "/dev/loop" + std::to_string(n);
    if (access(device.c_str(), F_OK) != 0) {
        ASSERT_EQ(mknod(device.c_str(), S_IFBLK | 0600, makedev(7, n)), 0);
    }
    int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(loop, 0);
    ASSERT_GE(backing, 0);
    loop_config config{};
    config.fd = static_cast<unsigned>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;  // gone with its mount
    ASSERT_EQ(ioctl(loop, LOOP_CONFIGURE, &config), 0) << std::strerror(errno);
    ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(mount(device.c_str(), dir.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    // Closed only now: the mount keeps the loop device in use, while closing its last descriptor
    // before the mount would let autoclear detach the image.
    close(backing);
    close(loop);
}

void wait_for_a_second_start() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // In microseconds: at 0.3 s into the second this sleeps 1000000 - 300000 + 10000 = 710000,
    // waking about 10 ms into the next one.
    usleep(static_cast<useconds_t>(1000000 - now.tv_nsec / 1000 + 10000));
}

void make_room_in_the_second(long ms) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // With ms = 200 the limit is 800,000,000 ns: at 0.85 s it waits, at exactly 0.8 s it returns
    // at once.
    if (now.tv_nsec > 1000000000L - ms * 1000000L)
        wait_for_a_second_start();
}

long second_now() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long>(now.tv_sec);
}

}  // namespace coarse_fs
