// SPDX-License-Identifier: Apache-2.0
#include "reader_lines.h"

#include "plan.h"
#include "reader.h"

#include <apr_general.h>
#include <apr_portable.h>

#include <sys/mman.h>
#include <unistd.h>

namespace reader_lines {

namespace {

// The lines of the file at fd, read with the reader from its start.
Reading read_fd(int fd, std::string_view content, std::string_view realm, apr_pool_t *pool) {
    Reading out;
    apr_os_file_t os_fd = fd;
    line_reader r;
    r.pool = pool;
    r.buf = static_cast<char *>(apr_palloc(pool, READ_BLOCK));
    if (apr_os_file_put(&r.in, &os_fd, APR_FOPEN_READ, pool) != APR_SUCCESS)
        return {{}, false};
    // Each turn handles one answer of reader_next. A READ_MORE turn adds no line, and since line
    // is new on every turn, the progress of an unfinished one can only be kept in r.
    for (;;) {
        server_line line;
        read_step step = reader_next(&r, &line);
        if (step == READ_END)
            break;
        if (step == READ_NOMEM)
            return {{}, false};
        if (step == READ_MORE) {
            ++out.refills;
            if (reader_refill(&r) != APR_SUCCESS)
                return {{}, false};
            continue;
        }
        std::string_view key;
        // The reader's bytes, those before buf from the content.
        const std::size_t start = line.began_before ? line.start : r.base + line.begin;
        // Empty unless began_before is set. With line.start 4090, r.base 4096 and line.begin 0,
        // the six bytes at 4090 to 4095 are taken from content.
        const std::string before = std::string(content.substr(start, r.base + line.begin - start));
        Line got{before + std::string(r.buf + line.begin, line.end - line.begin), std::nullopt,
                 line.how == LINE_TOO_LONG};
        if (!got.too_long && digest_line_classify(line.text, realm, &key) == LINE_ENTRY)
            got.key = std::string(key);
        out.lines.push_back(got);
    }
    reader_wipe(&r);
    return out;
}

}  // namespace

std::string comment_lines(std::size_t n) {
    std::string out;
    // The bound is 65, not 64, so that at least 2 bytes are left for the last line and n - 2
    // cannot wrap: 66 gives lines of 64 and 2 bytes, 65 a single line of 64 characters and its
    // newline.
    for (; n > 64 + 1; n -= 64)
        out += "#" + std::string(62, '-') + "\n";
    return out + "#" + std::string(n - 2, '-') + "\n";
}

std::string joins(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += "\\\n";
    return out;
}

Reading read(std::string_view content, std::string_view realm) {
    if (apr_initialize() != APR_SUCCESS)
        return {{}, false};
    Reading out{{}, false};
    apr_pool_t *pool = nullptr;
    int fd = memfd_create("user-file", MFD_CLOEXEC);
    // The write leaves the offset at the end, so without the seek the reader would find no
    // content. Unless every step here succeeds, out keeps its ok of false.
    if (fd >= 0 && apr_pool_create(&pool, nullptr) == APR_SUCCESS &&
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
        lseek(fd, 0, SEEK_SET) == 0)
        out = read_fd(fd, content, realm, pool);
    if (pool != nullptr)
        apr_pool_destroy(pool);
    if (fd >= 0)
        close(fd);
    apr_terminate();
    return out;
}

std::string unsound_pass(const plan *p, const std::string &content, std::size_t from, bool portable) {
    const std::size_t stop = plan_pass_lines(p, content.data(), from, content.size(), portable);
    line_reader r;
    r.buf = const_cast<char *>(content.data());
    r.len = content.size();
    r.pos = from;
    std::string_view text;
    while (r.pos < stop) {
        if (!reader_next_whole(&r, &text))
            return "passed a line not of one piece at " + std::to_string(r.pos);
        if (plan_names(p, text))
            return "passed the entry [" + std::string(text) + "]";
    }
    return r.pos == stop ? "" : "stopped inside a line at " + std::to_string(stop);
}

}  // namespace reader_lines
