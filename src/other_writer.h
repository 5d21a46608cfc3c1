// SPDX-License-Identifier: Apache-2.0
// Whether the old content a call read may replace the user file (or, the
// call changing nothing, be left as it is): another program that takes no
// lock, as htdigest, which truncates the file and copies its new content
// in, may have changed it while it was read, or be writing it still, and a
// copy of what was read would then lose users.
#ifndef AUTHFILE_OTHER_WRITER_H
#define AUTHFILE_OTHER_WRITER_H

#include "internal.h"

#include <sys/stat.h>

// Whether the file at the user file's path is still the one opened, as
// fstat gave it then (opened), as far as its inode, size and modification
// time tell.
bool user_file_unchanged_since(const struct stat &opened);

enum writer_check {
    NO_OTHER_WRITER,  // the content read is the file's, and nobody writes it
    OTHER_WRITER,     // it changed, or another program has it open for writing
    WRITER_UNSEEN,    // no lease to be had: a writer could not be seen (logged)
};

// The check, as late as can be before the rename: file is the old
// content's descriptor, opened its fstat at the open, read_to how far it
// was read. Only the thread holding the operation lock calls it.
writer_check user_file_writer_check(apr_file_t *file, const struct stat &opened, apr_off_t read_to);

#endif
