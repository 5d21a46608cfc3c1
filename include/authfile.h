/*
 * libauthfile: the device's HTTP Digest user file, /etc/apache2/digest_auth_passwd.
 *
 * Conventions every function keeps:
 * - The result is an int: 0 on success, non-zero on failure. Single-user
 *   operations return 1 or, for some file failures, the errno value of the
 *   failed call (ENOENT when the user file does not exist yet); list
 *   operations return 1 for every failure. The cause is logged to syslog
 *   under the calling program's identity; nothing secret is ever logged.
 * - Safe to call from any thread of any process: every change takes a
 *   process-wide mutex and then an exclusive lock on
 *   /var/lock/digest_auth_passwd.lock, and rewrites the whole user file
 *   atomically (temporary file, fsync, rename). The file always ends owned
 *   by root, group shadow, mode 0640.
 * - Not async-signal-safe: a call made from a signal handler that
 *   interrupted a call in progress deadlocks, as POSIX allows.
 * - /var/lock is writable by everyone. Running as root, whatever else is
 *   found at the lock path (a link, FIFO, socket or directory, a file of
 *   another user or one others may open) is removed, a directory moved
 *   aside, with a LOG_WARNING, and a lock file of the library's own (mode
 *   0600) is made; links are never followed.
 * - The caller's strings are borrowed for the length of the call only.
 * - The operations that change the user file need root privilege;
 *   digest_user_init also reads the shadow database.
 * - ws selects the realm: zero for the plain realm "BRAND_SERIAL", non-zero
 *   for the WS realm "BRAND_WS_SERIAL", whose entries are keyed by the
 *   base64 form of the user name.
 */
#ifndef AUTHFILE_H
#define AUTHFILE_H

#include <stddef.h>

#if defined(__GNUC__)
#define AUTHFILE_EXPORT __attribute__((visibility("default")))
#else
#define AUTHFILE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the realm, NUL-terminated, into buf of len bytes. Missing factory
 * data falls back to brand "MORV" or an empty serial number; a realm that
 * does not fit falls back to the separator alone ("_" or "_WS_"). Returns 1
 * only for a NULL buf or one too small for that fallback (len < 2, or < 5
 * with ws). Needs no privilege and takes no lock. */
AUTHFILE_EXPORT int digest_realm_get(char *buf, size_t len, int ws);

/* Adds user with password, or replaces the password of an existing entry
 * in place. The user file must already exist (see digest_user_init).
 * In the plain realm a name holding "\n", "\r" or ":" is refused, and in
 * both realms a name whose key would exceed 255 bytes. */
AUTHFILE_EXPORT int digest_user_set(const char *user, const char *password, int ws);

/* Removes user's entry; succeeds also when there is none. */
AUTHFILE_EXPORT int digest_user_delete(const char *user, int ws);

/* Resets the user file to a single plain-realm entry for root with the
 * initial_root_password of /etc/authfile.conf. Does nothing and returns 0
 * when root's shadow password is locked ("!" or "*"). */
AUTHFILE_EXPORT int digest_user_init(void);

/* params: base64 of "user:password user:password ...". Every item is
 * applied in order under one hold of the lock; on the first failing item
 * the call stops and returns 1, and the items before it stay applied.
 * Refused as a whole, before anything is applied: text that is not plain
 * base64 (the alphabet, then at most two "=") and lists of more than 1000
 * items, each of which would rewrite the whole file. */
AUTHFILE_EXPORT int digest_user_set_list(const char *params, int ws);

/* params: base64 of "user user ...", applied and refused like
 * digest_user_set_list. */
AUTHFILE_EXPORT int digest_user_delete_list(const char *params, int ws);

#ifdef __cplusplus
}
#endif

#endif /* AUTHFILE_H */
