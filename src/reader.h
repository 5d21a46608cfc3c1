// SPDX-License-Identifier: Apache-2.0
// The reader of the user file as the web server reads it: the old content
// a block at a time, handed out as the server's lines (joined ones as one),
// each with where it starts and ends in the file, the text the server
// compares, and what a line appended after it would need before it.
#ifndef AUTHFILE_READER_H
#define AUTHFILE_READER_H

#include "internal.h"

#include <cstring>

// The old file is read a block at a time.
constexpr apr_size_t READ_BLOCK = 64 * 1024;

// The web server's line buffer (MAX_STRING_LEN): a line it reads, joined
// from several or not, holds at most one byte less, its newline included.
constexpr apr_size_t SERVER_LINE_MAX = 8192 - 1;

// Where the reading of the old content stands. The caller sets in, pool
// (for what the reader needs besides) and buf (READ_BLOCK bytes); the rest
// is the reader's.
struct line_reader {
    apr_file_t *in = nullptr;
    apr_pool_t *pool = nullptr;
    char *buf = nullptr;
    apr_size_t len = 0;     // bytes in buf
    apr_size_t used = 0;    // the most bytes buf has held
    apr_size_t pos = 0;     // next byte to read in buf
    apr_off_t base = 0;     // the file's offset of buf[0]
    bool eof = false;       // the file has no bytes after those in buf
    // The line being read, when it did not end in the bytes at hand.
    bool started = false;
    apr_off_t start = 0;    // its first byte's offset
    char *text = nullptr;   // the server's buffer: the text joined so far, then the piece
    apr_size_t text_used = 0;  // the most bytes text has held
    apr_size_t cbuf = 0;    // where the piece being read begins in text
    apr_size_t piece = 0;   // its bytes so far
    apr_size_t nul = 0;     // where its first NUL is in text, when nul_seen
    bool nul_seen = false;
    bool too_long = false;  // the server gave up on it; read on to the next newline
};

enum line_end {
    LINE_READ,      // the server's next read begins right after it
    LINE_AT_EOF,    // the file ends in it: bytes appended would become part of it
    LINE_TOO_LONG,  // the server cannot read it and stops reading the file there
};

// One line as the web server reads it.
struct server_line {
    // Where it lies: its bytes in buf up to end, from begin or, when it
    // began in an earlier block (began_before), from the file's offset
    // start on.
    apr_size_t begin;
    apr_size_t end;
    bool began_before;
    apr_off_t start;  // only when began_before
    // The text the server compares: the line without its newline, the
    // lines it joins without the "\" (and "\r") that join them, up to a
    // NUL when one ends it (bytes after that NUL may follow in text);
    // empty for LINE_TOO_LONG.
    std::string_view text;
    line_end how;
    // How many newlines a line appended right after this one needs before
    // it so that the server reads it as a line of its own: 1 where this
    // one has no newline (the first ends it), more where the server would
    // join further lines to it.
    std::size_t newlines_before_next;
};

enum read_step {
    READ_LINE,   // *line is the next line
    READ_MORE,   // every byte of buf is read: refill
    READ_END,    // the whole file is handed out
    READ_NOMEM,  // no memory for the server's buffer
};

// reader_next for the lines that are not one piece all in buf.
read_step reader_next_in_pieces(line_reader *r, server_line *line);

// The next line when it is one piece all in buf, a newline within the
// server's buffer and no "\\" before it, as most lines are: false, with
// nothing read, for any other. Its text is *text; its bytes in buf run
// from text->data() up to r->pos, its newline included. Every line of the
// file comes through here, hence inline.
inline bool reader_next_whole(line_reader *r, std::string_view *text) {
    if (r->started || r->pos >= r->len)
        return false;
    const char *at = r->buf + r->pos;
    const apr_size_t avail = r->len - r->pos;
    const char *nl = static_cast<const char *>(
        std::memchr(at, '\n', avail < SERVER_LINE_MAX ? avail : SERVER_LINE_MAX));
    if (nl == nullptr)
        return false;
    const apr_size_t n = static_cast<apr_size_t>(nl - at);
    // "\\" and "\r" are the bytes c with (c | 0x51) == 0x5d; few others are.
    if (n > 0 && (nl[-1] | 0x51) == 0x5d &&
        (nl[-1] == '\\' || (nl[-1] == '\r' && n > 1 && nl[-2] == '\\')))
        return false;
    r->pos += n + 1;
    *text = {at, n};
    return true;
}

// The next line of the old content. Before reader_refill the caller takes
// what it needs of buf before reader_unsettled.


// The line reader_next_whole just handed out, as reader_next hands it out.
inline void reader_whole_line(const line_reader *r, std::string_view text, server_line *line) {
    line->begin = static_cast<apr_size_t>(text.data() - r->buf);
    line->end = r->pos;
    line->began_before = false;
    line->text = text;
    line->how = LINE_READ;
    line->newlines_before_next = 0;
}

inline read_step reader_next(line_reader *r, server_line *line) {
    std::string_view text;
    if (!reader_next_whole(r, &text))
        return reader_next_in_pieces(r, line);
    reader_whole_line(r, text, line);
    return READ_LINE;
}

// Where the bytes of the line not yet handed out begin in buf (r->len
// when none are there): the caller gets them with that line.
apr_size_t reader_unsettled(const line_reader *r);

// Keeps the line being read in buf where there is room, else drops its
// bytes (the caller reads them again from the file should it keep the
// line), and reads on. A read error is never taken for the end of the file.
apr_status_t reader_refill(line_reader *r);

// Clears what the reader kept of the old content besides buf: the bytes of
// the server's buffer that ever held any. Of buf, only the first r->used
// bytes ever held any.
void reader_wipe(line_reader *r);

#endif
