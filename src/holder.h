// SPDX-License-Identifier: Apache-2.0
// Who holds a lock file, as /proc tells.
#ifndef AUTHFILE_HOLDER_H
#define AUTHFILE_HOLDER_H

#include <apr_pools.h>

#include <sys/stat.h>

// Whether a root process holds a lock on file and has it open.
bool held_by_root(const struct stat &file, apr_pool_t *pool);

#endif
