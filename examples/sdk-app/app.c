/* SPDX-License-Identifier: Apache-2.0 */
/* A device program using libauthfile, the one docs/packaging.md builds
 * against the SDK: prints the device's two realms, the plain one and the
 * WS one, as the web server's configuration names them. */
#include <authfile.h>

#include <stdio.h>

int main(void) {
    char realm[AUTHFILE_REALM_SIZE];
    for (int ws = 0; ws <= 1; ws++) {
        if (digest_realm_get(realm, sizeof realm, ws) != 0) {
            fputs("app: no realm\n", stderr);
            return 1;
        }
        puts(realm);
    }
    return 0;
}
