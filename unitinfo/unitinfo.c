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
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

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

/* Finds "key=" at the start of a line, fed a block of the file at a time,
 * and copies the value after it (to the line's end, at most
 * UNITINFO_VALUE_MAX - 1 bytes) into slot. */
struct search {
    const char *key;
    size_t key_len;
    char *slot;
    long matched;   /* key bytes matched on this line; -1: this line is not it */
    int in_value;   /* copying the value */
    size_t len;     /* value bytes copied */
};

/* Feeds n bytes; 1 once the value is complete. */
static int search_feed(struct search *s, const char *data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (s->in_value) {
            if (c == '\n')
                return 1;
            if (s->len < UNITINFO_VALUE_MAX - 1)
                s->slot[s->len++] = c;
        } else if (c == '\n') {
            s->matched = 0;
        } else if (s->matched < 0) {
            continue;
        } else if ((size_t)s->matched < s->key_len) {
            s->matched = c == s->key[s->matched] ? s->matched + 1 : -1;
        } else if (c == '=') {
            s->in_value = 1;
            s->len = 0;
        } else {
            s->matched = -1;
        }
    }
    return 0;
}

/* Looks key up in the file; 0 and the value in slot, or an errno value.
 * Plain open, read and close, no stdio: a realm takes two lookups on every
 * change of the user file, and a file of a few lines is found in one read
 * (fopen also allocates and asks fstat for a buffer size). */
static int read_value(const char *key, char *slot) {
    int fd;
    do
        fd = open(UNITINFO_FILE, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    struct search s = {key, strlen(key), slot, 0, 0, 0};
    char block[4096];
    int err = ENOENT;
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        /* A value on the last line ends with the file. */
        if (search_feed(&s, block, (size_t)n) || (n == 0 && s.in_value)) {
            slot[s.len] = '\0';
            err = 0;
            break;
        }
        if (n == 0)
            break;
    }
    close(fd);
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
