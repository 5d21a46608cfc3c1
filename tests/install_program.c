/* SPDX-License-Identifier: Apache-2.0 */
/* A device program as an integrator writes it: the public header only,
 * linked through `pkg-config authfile` or find_package(authfile).
 *   install_program set USER PASSWORD | delete USER | realm | version */
#include <authfile.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "set") == 0)
        return digest_user_set(argv[2], argv[3], 0);
    if (argc == 3 && strcmp(argv[1], "delete") == 0)
        return digest_user_delete(argv[2], 0);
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
