// SPDX-License-Identifier: Apache-2.0
// A file system of one-second timestamps, as the device's flash file
// systems have, for the cases where a change within one second must show in
// something else than the file's times.
#ifndef AUTHFILE_TESTS_COARSE_FS_H
#define AUTHFILE_TESTS_COARSE_FS_H

#include <string>

namespace coarse_fs {

// Mounts at dir (made when missing) a fresh ext4 of 128-byte inodes, whose
// times are whole seconds, on a loop device backed by image, inside the
// case's sandbox (its mount namespace and /dev); the loop device goes with
// the mount. Fails the case when it cannot.
void mount_at(const std::string &image, const std::string &dir);

// Sleeps until just past the start of the next second, so that what comes
// next has most of a second before the file system's clock ticks.
void wait_for_a_second_start();

// The same, only when fewer than ms milliseconds of this second are left.
void make_room_in_the_second(long ms);

// The second of the realtime clock now.
long second_now();

}  // namespace coarse_fs

#endif
