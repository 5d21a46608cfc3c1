/* SPDX-License-Identifier: Apache-2.0 */
/* The instructions one set costs, for counters that see a whole process
 * (callgrind natively, a qemu-user plugin for armhf): the same program is
 * run once with no measured sets and once with some, and the difference,
 * divided by their number, is one set. Both runs make the user file of the
 * given size and do one warm-up set first (the group lookup's modules, the
 * factory data, syslog), so only the measured sets differ.
 *
 *   authfile_count ENTRIES SETS [ITEMS]
 *   AUTHFILE_COUNT_MAPS=FILE authfile_count ...   also writes its memory map
 *
 * With ITEMS, each set is a set_list of ITEMS users spread over the file
 * (as the timed benchmark's lists), for the instructions an item adds.
 *
 * Writes /etc/apache2/digest_auth_passwd: run it only where scripts/bench
 * runs it, in a private mount namespace with its own /etc/apache2. */
#include <authfile.h>

#include <apr_base64.h>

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

/* With AUTHFILE_COUNT_MAPS=FILE, this process's memory map goes there at
 * the end, so that a profile of its addresses can name the objects and
 * functions they belong to (under qemu-user: the emulated program's). */
static int copy_maps(void) {
    const char *path = getenv("AUTHFILE_COUNT_MAPS");
    if (path == NULL)
        return 0;
    FILE *in = fopen("/proc/self/maps", "re");
    FILE *out = fopen(path, "we");
    int c;
    while (in != NULL && out != NULL && (c = fgetc(in)) != EOF)
        fputc(c, out);
    int ok = in != NULL && out != NULL;
    if (in != NULL)
        fclose(in);
    if (out != NULL && fclose(out) != 0)
        ok = 0;
    return ok ? 0 : 1;
}

/* The base64 list of items users spread over a file of entries, each set
 * to password; NULL when it cannot be made. */
static char *list_param(unsigned long entries, unsigned long items, const char *password) {
    char *text = malloc(items * 24 + 1);
    if (text == NULL)
        return NULL;
    size_t len = 0;
    for (unsigned long k = 0; k < items; ++k) {
        unsigned long i = entries >= items ? k * entries / items : k % entries;
        len += (size_t)sprintf(text + len, "%suser%05lu:%s", k ? " " : "", i, password);
    }
    char *param = malloc((size_t)apr_base64_encode_len((int)len));
    if (param != NULL)
        apr_base64_encode(param, text, (int)len);
    free(text);
    return param;
}

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: authfile_count ENTRIES SETS [ITEMS]\n");
        return 2;
    }
    unsigned long entries = strtoul(argv[1], NULL, 10);
    unsigned long sets = strtoul(argv[2], NULL, 10);
    unsigned long items = argc == 4 ? strtoul(argv[3], NULL, 10) : 0;
    char realm[256];
    if (entries == 0 || digest_realm_get(realm, sizeof realm, 0) != 0 ||
        write_user_file(entries, realm) != 0) {
        fprintf(stderr, "authfile_count: cannot make the user file\n");
        return 1;
    }
    char middle[32];
    snprintf(middle, sizeof middle, "user%05lu", entries / 2);
    /* Two passwords of one length, taken in turn: a set that finds its
     * entries as it would write them changes nothing and writes nothing. */
    static const char *const PASSWORDS[2] = {"secret", "terces"};
    char *params[2] = {NULL, NULL};
    for (int k = 0; k < 2 && items > 0; ++k)
        params[k] = list_param(entries, items, PASSWORDS[k]);
    if (items > 0 && (params[0] == NULL || params[1] == NULL)) {
        fprintf(stderr, "authfile_count: cannot make the list\n");
        return 1;
    }
    /* The warm-up, then the measured sets: each replaces entries, so the
     * file keeps its size. */
    for (unsigned long i = 0; i <= sets; ++i) {
        int rc = items > 0 ? digest_user_set_list(params[i % 2], 0)
                           : digest_user_set(middle, PASSWORDS[i % 2], 0);
        if (rc != 0) {
            fprintf(stderr, "authfile_count: the set failed\n");
            return 1;
        }
    }
    free(params[0]);
    free(params[1]);
    return copy_maps();
}
