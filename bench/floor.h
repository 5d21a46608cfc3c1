// SPDX-License-Identifier: Apache-2.0
#ifndef AUTHFILE_BENCH_FLOOR_H
#define AUTHFILE_BENCH_FLOOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Rewrites path atomically with its own content through tmp, a name in
 * directory dir. 0 on success, -1 on any failure. */
int floor_rewrite(const char *path, const char *tmp, const char *dir);

#ifdef __cplusplus
}
#endif

#endif
