/* A device program as an integrator writes it: the public header only,
 * linked with `pkg-config --libs authfile`.
 *   install_program set USER PASSWORD | delete USER | realm */
#include <authfile.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "set") == 0)
        return digest_user_set(argv[2], argv[3], 0);
    if (argc == 3 && strcmp(argv[1], "delete") == 0)
        return digest_user_delete(argv[2], 0);
    if (argc == 2 && strcmp(argv[1], "realm") == 0) {
        char realm[256];
        if (digest_realm_get(realm, sizeof realm, 0) != 0)
            return 1;
        puts(realm);
        return 0;
    }
    return 2;
}
