/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A device program calling every function of the library once, for the
 * time tests. Built twice: time64_host as everything here is built, and
 * time32_host without 64-bit time and offsets, with the C library's own
 * time_t and off_t (32 bits on a 32-bit target), as a caller built without
 * the flags is. The library's interface takes neither type, so both work
 * with files and a clock past 2038.
 *
 * Prints "time_t BYTES off_t BYTES clock SECONDS", then the realm. Exits
 * with the number of the first call that failed, 0 when none did.
 */
#include <authfile.h>

#include <stdio.h>
#include <sys/types.h>
#include <time.h>

int main(void) {
    char realm[AUTHFILE_REALM_SIZE];
    printf("time_t %zu off_t %zu clock %lld\n", sizeof(time_t), sizeof(off_t),
           (long long)time(NULL));
    if (digest_realm_get(realm, sizeof realm, 0) != 0)
        return 1;
    puts(realm);
    if (digest_user_init() != 0)
        return 2;
    if (digest_user_set("alice", "pw", 0) != 0)
        return 3;
    if (digest_user_set("alice", "pw", 1) != 0)
        return 4;
    if (digest_user_set_list("Ym9iOnB3IGNhcm9sOnB3", 0) != 0) /* "bob:pw carol:pw" */
        return 5;
    if (digest_user_delete("alice", 0) != 0)
        return 6;
    if (digest_user_delete_list("Y2Fyb2w=", 0) != 0) /* "carol" */
        return 7;
    return 0;
}
