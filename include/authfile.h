/* SPDX-License-Identifier: Apache-2.0 */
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
 *   process-wide mutex, then an exclusive lock on
 *   /var/lock/digest_auth_passwd.lock (the one other programs know) and one
 *   on /etc/apache2/.lock_digest_auth_passwd (which only root can hold or
 *   remove, so nothing done under /var/lock lets two changes run at once),
 *   and rewrites the whole user file atomically (temporary file, fsync,
 *   rename). The file always ends owned by root, group shadow, mode 0640.
 * - A call is never cancelled half-way: thread cancellation is held off
 *   for its length and acted on at the caller's next cancellation point.
 *   Signals other than a fault's are held off while the lock is held
 *   (the waits for the lock stay open to them).
 *   fork() waits for the calls in progress, so the child may call at once
 *   and never holds the lock. A fork() from a signal handler that
 *   interrupted a call on the same thread waits for nothing and the call
 *   then completes; in that child every call fails ("Library not usable in
 *   a process forked inside a call") and the parent's lock is never given
 *   back there.
 * - dlclose() never unloads the library (it is linked with -z nodelete):
 *   calls in progress go on, and a later dlopen() finds it as it was.
 *   exit() waits for the calls in progress (at most 5 s, after which the
 *   library is left in place for the process to end around it); later
 *   calls fail with "Library not initialized".
 * - Not async-signal-safe: a call made from a signal handler that
 *   interrupted a call in progress deadlocks, as POSIX allows.
 * - /var/lock is writable by everyone. Running as root, whatever else is
 *   found at the lock path (a link, FIFO, socket or directory, a file of
 *   another user or one others may open) is removed, a directory moved
 *   aside, with a LOG_WARNING, and a lock file of the library's own (mode
 *   0600) is made; links are never followed. A lock file of its own is
 *   waited out whatever its link count.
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

/* The version of this header, which is the library's: compare
 * AUTHFILE_VERSION_NUMBER (major * 10000 + minor * 100 + patch) to choose
 * at build time. The shared object's name changes with the major version. */
#define AUTHFILE_VERSION_MAJOR 1
#define AUTHFILE_VERSION_MINOR 0
#define AUTHFILE_VERSION_PATCH 0
#define AUTHFILE_VERSION_STRING "1.0.0"
#define AUTHFILE_VERSION_NUMBER \
    (AUTHFILE_VERSION_MAJOR * 10000 + AUTHFILE_VERSION_MINOR * 100 + AUTHFILE_VERSION_PATCH)

/* A buffer for digest_realm_get that always suffices: the size the library
 * itself uses when it writes the user file, so a realm read into it is the
 * one the file's entries carry. */
#define AUTHFILE_REALM_SIZE 256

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
 * in place; further lines the web server could take for the same entry
 * are dropped. The user file must already exist (see digest_user_init)
 * and be a regular file: anything else fails at once with the errno of
 * the failed open (EISDIR, EINVAL for a FIFO or device), nothing written.
 * In the plain realm a name holding "\n", "\r" or ":", or beginning with
 * white space or "#", is refused, and in both realms a name whose key
 * would exceed 255 bytes.
 * Lines are read as the web server reads them: a line ending in "\" is
 * joined to the next, white space at either end is ignored, lines then
 * empty or beginning with "#" are skipped, and a line is user's entry
 * when its first two ":" fields are the key and the realm. Every other
 * line is kept byte for byte.
 * Missing factory data falls back as for digest_realm_get, but factory
 * data that is there and cannot be read now fails every change (1,
 * logged), rather than write or drop an entry in a realm the web server
 * never asks for. */
AUTHFILE_EXPORT int digest_user_set(const char *user, const char *password, int ws);

/* Removes every line the web server could take for user's entry;
 * succeeds also when there is none. */
AUTHFILE_EXPORT int digest_user_delete(const char *user, int ws);

/* Resets the user file to a single plain-realm entry for root with the
 * initial_root_password of /etc/authfile.conf. Does nothing and returns 0
 * when root's shadow password is locked ("!" or "*"). */
AUTHFILE_EXPORT int digest_user_init(void);

/* params: base64 of "user:password user:password ...". The whole list is
 * one rewrite of the file, which ends as calling digest_user_set for each
 * item in order would leave it (a user named twice keeps the last
 * password; new users are appended in the order they first appear). An
 * item digest_user_set would refuse, or one without ":" and a password,
 * ends the list: the items before it are applied and the call returns 1.
 * Any other failure (the file cannot be read or written) applies nothing
 * and returns 1. Refused as a whole, before anything is applied: text
 * that is not plain base64 (the alphabet, then at most two "=") or is
 * longer than 64 MiB, decoded text holding a NUL byte, and lists of more
 * than 10,000 items (the list's memory grows with its items, about a
 * kilobyte each at most). */
AUTHFILE_EXPORT int digest_user_set_list(const char *params, int ws);

/* params: base64 of "user user ...", applied and refused like
 * digest_user_set_list, each item as digest_user_delete. */
AUTHFILE_EXPORT int digest_user_delete_list(const char *params, int ws);

#ifdef __cplusplus
}
#endif

#endif /* AUTHFILE_H */
