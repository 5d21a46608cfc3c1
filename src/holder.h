// SPDX-License-Identifier: Apache-2.0
/* Who holds a lock file, as /proc tells: the library asks whether this
 * process holds it already, through a descriptor of its own; the tool asks
 * whom it waits for. Plain C declarations, as the tool is written in C and
 * links this file too. Nothing here decides whether a lock is waited for:
 * a pid can be reused and /proc can be made to say much, so what /proc
 * tells is only ever about a process's own descriptors, or shown. */
#ifndef AUTHFILE_HOLDER_H
#define AUTHFILE_HOLDER_H

#ifdef __cplusplus
extern "C" {
#endif

/* The longest a change waits for a lock file of root's at /var/lock that
 * others may open (and so may hold), before it replaces the file all the
 * same. */
#define FOREIGN_WAIT_S 10

/* The kind of flock lock held through a process's descriptors. */
enum held_lock { HELD_NONE = 0, HELD_SHARED = 1, HELD_EXCLUSIVE = 2 };

/* The strongest flock lock process pid holds on the file dev:ino through a
 * descriptor of its own other than skip_fd (-1: none skipped), as the
 * descriptors' entries in /proc/PID/fdinfo list; HELD_NONE when it holds
 * none, or /proc cannot tell. */
int lock_held_through(long pid, unsigned long long dev, unsigned long long ino, int skip_fd);

/* A holder of a lock on the file dev:ino, from /proc/locks, read line by
 * line whatever its length: 1 with *pid the process that took the lock and
 * *has_open whether that process has the file open still (0 when it ended,
 * its lock kept by a child it gave the descriptor to, and its number maybe
 * another process's now, the one asking included); 0 when no lock line
 * names the file. A holder that has the file open is preferred. */
int lock_holder_find(unsigned long long dev, unsigned long long ino, long *pid, int *has_open);

#ifdef __cplusplus
}
#endif

#endif
