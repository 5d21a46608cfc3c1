/* SPDX-License-Identifier: Apache-2.0 */
/* The least work any correct atomic rewrite of a file does: read it, write
 * the copy to a temporary file beside it, flush that, rename it over the
 * original and flush the directory. Plain C, nothing more, so the benchmark
 * can say how far an update is from the floor. */
#include "floor.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static int read_all(int fd, char *buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buf + done, size - done);
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

static int write_all(int fd, const char *buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, buf + done, size - done);
        if (n < 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

static int sync_dir(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

int floor_rewrite(const char *path, const char *tmp, const char *dir) {
    int in = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        if (in >= 0)
            close(in);
        return -1;
    }
    size_t size = (size_t)st.st_size;
    char *buf = malloc(size > 0 ? size : 1);
    int rc = buf != NULL ? read_all(in, buf, size) : -1;
    close(in);
    int out = rc == 0 ? open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640) : -1;
    if (out >= 0) {
        rc = write_all(out, buf, size);
        rc |= fsync(out);
        rc |= close(out);
        rc = rc == 0 ? rename(tmp, path) : (unlink(tmp), -1);
    } else {
        rc = -1;
    }
    free(buf);
    return rc == 0 ? sync_dir(dir) : -1;
}
