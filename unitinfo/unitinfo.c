/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Stand-in for the platform's factory-data library. The values live in a
 * small key=value file, one pair per line, read anew on every call:
 *
 *   BRAND=Acme
 *   SERNO=00123
 */
#include "unitinfo.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#define UNITINFO_FILE "/etc/unitinfo"
#define UNITINFO_VALUE_MAX 256

/* Each thread gets its own copy of each value, so concurrent callers never
 * see each other's reads. */
static __thread char serno_value[UNITINFO_VALUE_MAX];
static __thread char brand_value[UNITINFO_VALUE_MAX];

static char *slot_for(const char *key) {
    if (strcmp(key, "SERNO") == 0)
        return serno_value;
    if (strcmp(key, "BRAND") == 0)
        return brand_value;
    return NULL;
}

/* Looks key up in the file; 0 and the value in slot, or an errno value. */
static int read_value(const char *key, char *slot) {
    FILE *file = fopen(UNITINFO_FILE, "re");
    if (file == NULL)
        return errno;
    size_t key_len = strlen(key);
    char line[4 * UNITINFO_VALUE_MAX];
    int err = ENOENT;
    while (fgets(line, sizeof line, file) != NULL) {
        if (strncmp(line, key, key_len) != 0 || line[key_len] != '=')
            continue;
        const char *value = line + key_len + 1;
        size_t len = strcspn(value, "\n");
        if (len >= UNITINFO_VALUE_MAX)
            len = UNITINFO_VALUE_MAX - 1;
        memcpy(slot, value, len);
        slot[len] = '\0';
        err = 0;
        break;
    }
    fclose(file);
    return err;
}

__attribute__((visibility("default"))) const char *unitinfo_get(const char *key) {
    char *slot = key != NULL ? slot_for(key) : NULL;
    if (slot == NULL) {
        errno = ENOENT;
        return NULL;
    }
    int err = read_value(key, slot);
    if (err != 0) {
        errno = err;
        return NULL;
    }
    return slot;
}
