/* SPDX-License-Identifier: Apache-2.0 */
/* The instructions one set costs, for counters that see a whole process
 * (callgrind natively, a qemu-user plugin for armhf): the same program is
 * run once with no measured sets and once with some, and the difference,
 * divided by their number, is one set. Both runs make the user file of the
 * given size and do one warm-up set first (the group lookup's modules, the
 * factory data, syslog), so only the measured sets differ.
 *
 *   authfile_count ENTRIES SETS
 *
 * Writes /etc/apache2/digest_auth_passwd: run it only where scripts/bench
 * runs it, in a private mount namespace with its own /etc/apache2. */
#include <authfile.h>

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define USER_FILE "/etc/apache2/digest_auth_passwd"

static int write_user_file(unsigned long entries, const char *realm) {
    FILE *out = fopen(USER_FILE, "we");
    if (out == NULL)
        return -1;
    unsigned long long x = 0x9e3779b97f4a7c15ull;
    for (unsigned long i = 0; i < entries; ++i) {
        fprintf(out, "user%05lu:%s:", i, realm);
        for (int d = 0; d < 32; ++d) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            fputc("0123456789abcdef"[x >> 60], out);
        }
        fputc('\n', out);
    }
    struct group *shadow = getgrnam("shadow");
    if (shadow == NULL || fchown(fileno(out), 0, shadow->gr_gid) != 0 || fchmod(fileno(out), 0640) != 0) {
        fclose(out);
        return -1;
    }
    return fclose(out) == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: authfile_count ENTRIES SETS\n");
        return 2;
    }
    unsigned long entries = strtoul(argv[1], NULL, 10);
    unsigned long sets = strtoul(argv[2], NULL, 10);
    char realm[256];
    if (entries == 0 || digest_realm_get(realm, sizeof realm, 0) != 0 ||
        write_user_file(entries, realm) != 0) {
        fprintf(stderr, "authfile_count: cannot make the user file\n");
        return 1;
    }
    char middle[32];
    snprintf(middle, sizeof middle, "user%05lu", entries / 2);
    /* The warm-up, then the measured sets: each replaces the same entry,
     * so the file keeps its size. */
    for (unsigned long i = 0; i <= sets; ++i) {
        if (digest_user_set(middle, "secret", 0) != 0) {
            fprintf(stderr, "authfile_count: digest_user_set failed\n");
            return 1;
        }
    }
    return 0;
}
