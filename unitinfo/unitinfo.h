// SPDX-License-Identifier: Apache-2.0
/*
 * Factory data of the unit: a stand-in for the device platform's closed
 * libunitinfo.so.2, which replaces it unchanged on the device. Only
 * unitinfo_get() is part of the interface.
 */
#ifndef UNITINFO_H
#define UNITINFO_H

#ifdef __cplusplus
extern "C" {
#endif

/* The value of key ("SERNO", "BRAND"), NUL-terminated, or NULL with errno
 * set: ENOENT for a key the unit does not have, the open error when the
 * factory data cannot be read. The value stays valid until the same thread
 * asks for the same key again. */
const char *unitinfo_get(const char *key);

#ifdef __cplusplus
}
#endif

#endif
