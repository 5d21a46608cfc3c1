// SPDX-License-Identifier: Apache-2.0
// The user file read as the web server reads it: logical lines over the
// block buffer, exactly as mod_authn_file gets them from ap_cfg_getline,
// which reads pieces with apr_file_gets into its 8 KiB buffer:
//
//   - a piece ends after a newline, or once it fills what is left of the
//     buffer (8,191 bytes for a line's first piece), or at the end of the
//     file;
//   - a piece that ends in a newline, with "\" (or "\" and "\r") before it
//     in the text gathered so far, has those dropped and the next piece
//     read after them: the lines are one;
//   - its string functions end the text at a NUL, so a piece holding one
//     joins nothing and is never too long: the line ends there, and what
//     the piece did not hold (the rest of a longer physical line) is read
//     as the next line;
//   - a piece without NUL that fills the buffer without its newline makes
//     the read fail: the server stops reading the file at that line.
//
// Reading on after such a line is the library's own convention, so that a
// change still finds every line of its users: the line the server gave up
// on runs to the next newline.
#include "reader.h"

#include <cstring>

namespace {

// How often the web server goes on reading after text, at the end of the
// gathered line: each time it ends in "\" (or "\" and "\r") it drops them
// and reads on, and it tests what it has gathered, not the line just read.
std::size_t joins_after(std::string_view text) {
    std::size_t n = 0;
    for (; digest_line_continues(text); ++n)
        text = digest_line_joined(text);
    return n;
}

void begin_line(line_reader *r) {
    r->started = true;
    r->start = r->base + static_cast<apr_off_t>(r->pos);
    r->cbuf = 0;
    r->piece = 0;
    r->nul_seen = false;
    r->too_long = false;
}

read_step end_line(line_reader *r, server_line *line, std::string_view text, line_end how,
                   std::size_t newlines) {
    r->started = false;
    line->began_before = r->start < r->base;
    line->begin = line->began_before ? 0 : static_cast<apr_size_t>(r->start - r->base);
    line->start = r->start;
    line->end = r->pos;
    line->text = text;
    line->how = how;
    line->newlines_before_next = newlines;
    return READ_LINE;
}

// The file ended in the line: the server takes what it has, which has no
// newline or is still joining. The newline written first ends its piece;
// the server then joins as often as the text gathered says.
read_step end_at_eof(line_reader *r, server_line *line) {
    if (r->piece > 0 && r->nul_seen)
        return end_line(r, line, {r->text, r->nul}, LINE_AT_EOF, 1);
    std::string_view text(r->text, r->cbuf + r->piece);
    return end_line(r, line, text, LINE_AT_EOF, 1 + joins_after(text));
}

// A piece ended with its newline: the line ends, or goes on at the next.
// false when it goes on.
bool piece_ended(line_reader *r) {
    if (r->nul_seen)
        return true;
    apr_size_t cp = r->cbuf + r->piece - 1;  // the newline
    if (cp > 0 && r->text[cp - 1] == '\r')
        --cp;
    if (cp > 0 && r->text[cp - 1] == '\\') {
        r->cbuf = cp - 1;
        r->piece = 0;
        return false;
    }
    return true;
}

// Reads pieces of the line begun into the server's buffer until it ends
// or the bytes at hand do.
read_step read_on(line_reader *r, server_line *line) {
    for (;;) {
        const char *at = r->buf + r->pos;
        apr_size_t avail = r->len - r->pos;
        if (r->too_long) {
            const char *nl = static_cast<const char *>(std::memchr(at, '\n', avail));
            r->pos = nl != nullptr ? static_cast<apr_size_t>(nl - r->buf) + 1 : r->len;
            if (nl != nullptr || r->eof)
                return end_line(r, line, {}, LINE_TOO_LONG, nl != nullptr ? 0 : 1);
            return READ_MORE;
        }
        if (avail == 0)
            return r->eof ? end_at_eof(r, line) : READ_MORE;
        const apr_size_t room = SERVER_LINE_MAX - r->cbuf - r->piece;
        apr_size_t take = avail < room ? avail : room;
        const char *nl = static_cast<const char *>(std::memchr(at, '\n', take));
        if (nl != nullptr)
            take = static_cast<apr_size_t>(nl - at) + 1;
        char *to = r->text + r->cbuf + r->piece;
        std::memcpy(to, at, take);
        if (!r->nul_seen) {
            const char *nul = static_cast<const char *>(std::memchr(to, '\0', take));
            r->nul_seen = nul != nullptr;
            r->nul = r->nul_seen ? static_cast<apr_size_t>(nul - r->text) : 0;
        }
        r->piece += take;
        r->pos += take;
        if (r->cbuf + r->piece > r->text_used)
            r->text_used = r->cbuf + r->piece;
        if (nl != nullptr) {
            if (!piece_ended(r))
                continue;
            apr_size_t n = r->nul_seen ? r->nul : r->cbuf + r->piece - 1;
            return end_line(r, line, {r->text, n}, LINE_READ, 0);
        }
        if (take == room) {
            // The buffer is full without a newline.
            if (r->nul_seen)
                return end_line(r, line, {r->text, r->nul}, LINE_READ, 1);
            r->too_long = true;
        }
    }
}

}  // namespace

read_step reader_next_in_pieces(line_reader *r, server_line *line) {
    if (!r->started) {
        if (r->pos == r->len)
            return r->eof ? READ_END : READ_MORE;
        begin_line(r);
    }
    if (r->text == nullptr) {
        r->text = static_cast<char *>(apr_palloc(r->pool, SERVER_LINE_MAX));
        if (r->text == nullptr)
            return READ_NOMEM;
    }
    return read_on(r, line);
}

apr_size_t reader_unsettled(const line_reader *r) {
    if (!r->started)
        return r->len;
    return r->start > r->base ? static_cast<apr_size_t>(r->start - r->base) : 0;
}

apr_status_t reader_refill(line_reader *r) {
    // A line that began in buf is kept there where it leaves room to read
    // more of it; one that fills buf is dropped, bytes and all.
    apr_size_t keep_from = reader_unsettled(r);
    if (r->started && keep_from == 0 && r->start == r->base && r->len == READ_BLOCK)
        keep_from = r->len;
    if (r->started && r->start < r->base)
        keep_from = r->len;
    r->len -= keep_from;
    std::memmove(r->buf, r->buf + keep_from, r->len);
    r->base += static_cast<apr_off_t>(keep_from);
    r->pos = r->len;
    apr_size_t n = READ_BLOCK - r->len;
    apr_status_t rv = apr_file_read(r->in, r->buf + r->len, &n);
    if (APR_STATUS_IS_EOF(rv)) {
        r->eof = true;
        return APR_SUCCESS;
    }
    if (rv != APR_SUCCESS)
        return rv;
    r->len += n;
    if (r->len > r->used)
        r->used = r->len;
    return APR_SUCCESS;
}

void reader_wipe(line_reader *r) { secure_wipe(r->text, r->text_used); }
