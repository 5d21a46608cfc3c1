/* SPDX-License-Identifier: Apache-2.0 */
/* A device program as an integrator writes it: the public header only,
 * linked through `pkg-config authfile` or find_package(authfile), built
 * with strict standard flags and -Werror.
 *   install_program set USER PASSWORD | delete USER | realm | version
 * Built twice: as a POSIX program (-std=c99 -D_POSIX_C_SOURCE=200809L), and
 * with -DCONSUMER_GNU as one that defines _GNU_SOURCE itself. Either breaks
 * when the package's flags bring feature macros of their own: a
 * -D_GNU_SOURCE gives the POSIX build glibc's char * strerror_r, and the GNU
 * build a redefinition of its own macro. */
#ifdef CONSUMER_GNU
#define _GNU_SOURCE
#endif
#include <authfile.h>

#include <stdio.h>
#include <string.h>

/* The system's text for an errno value the library returned. */
static int report(const char *operation, int rc) {
    char text[128] = "";
    if (rc <= 1)
        return rc;
#ifdef CONSUMER_GNU
    fprintf(stderr, "%s: %s\n", operation, strerror_r(rc, text, sizeof text));
#else
    {
        int failed = strerror_r(rc, text, sizeof text);
        fprintf(stderr, "%s: %s\n", operation, failed != 0 ? "unknown error" : text);
    }
#endif
    return rc;
}

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "set") == 0)
        return report("set", digest_user_set(argv[2], argv[3], 0));
    if (argc == 3 && strcmp(argv[1], "delete") == 0)
        return report("delete", digest_user_delete(argv[2], 0));
    if (argc == 2 && strcmp(argv[1], "realm") == 0) {
        char realm[AUTHFILE_REALM_SIZE];
        if (digest_realm_get(realm, sizeof realm, 0) != 0)
            return 1;
        puts(realm);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "version") == 0) {
#if AUTHFILE_VERSION_NUMBER < 10000
#error "libauthfile 1 or later needed"
#endif
        puts(AUTHFILE_VERSION_STRING);
        return 0;
    }
    return 2;
}
