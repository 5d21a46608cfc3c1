// SPDX-License-Identifier: Apache-2.0
// The reader of the user file as the web server reads it: the old content
// a block at a time, handed out as the server's lines (joined ones as one),
// each with where it starts and ends in the block and whether it is an
// entry of the realm and whose; and what a line appended after the content
// needs before it so that the server reads it as a line of its own.
#ifndef AUTHFILE_READER_H
#define AUTHFILE_READER_H

#include "internal.h"

// The old file is read a block at a time.
constexpr apr_size_t READ_BLOCK = 64 * 1024;

// The web server's line buffer (MAX_STRING_LEN, 8192) holds this much of a
// line joined from several, besides its newline and terminator.
constexpr apr_size_t JOINED_MAX = 8190;

// Where the reading of the old content stands. The caller gives it in (the
// file, or nullptr when it fills buf itself), buf (READ_BLOCK bytes) and
// the pool for what the reader needs besides.
struct line_reader {
    apr_file_t *in = nullptr;
    apr_pool_t *pool = nullptr;
    char *buf = nullptr;
    apr_size_t len = 0;      // bytes in buf
    apr_size_t pos = 0;      // next byte to look at
    bool eof = false;        // the file has no more bytes than those in buf
    bool in_line = false;    // pos is inside a line handed out before
    char *joined = nullptr;  // JOINED_MAX bytes for a line joined from several, once met
};

// One line as the web server reads it, or the part of it that buf holds.
struct server_line {
    apr_size_t start = 0;  // its first byte in buf
    apr_size_t end = 0;    // after its last byte (its newline) in buf
    // The line began in an earlier block: these are more of its bytes, and
    // it is what it was then.
    bool rest = false;
    bool open = false;     // it may go on in the next block
    line_kind kind = LINE_OTHER;  // LINE_ENTRY or LINE_OTHER
    std::string_view key;  // of an entry
    // A line joined from several that runs to the end of the file: its
    // joined text (empty when a NUL ended it), and whether it was still
    // joining there. data() is nullptr for any other line.
    std::string_view last_joined;
    bool last_joined_open = false;
};

enum read_step {
    READ_LINE,  // *line is the next line, or more of the one before
    READ_MORE,  // the bytes before pos are handed out: refill
    READ_END,   // the whole file is handed out
};

// The next line of the old content in realm. After READ_MORE the caller
// writes out what it took from buf before pos, then calls reader_refill.
read_step reader_next(line_reader *r, std::string_view realm, server_line *line);

// Keeps the unread start of a line at the front of buf and reads on after
// it. There is always room: a line start that fills buf is decided without
// more. A read error is never taken for the end of the file.
apr_status_t reader_refill(line_reader *r);

// Clears what the reader kept of the old content.
void reader_wipe(line_reader *r);

// ---- the end of the new content ----------------------------------------------

// How the web server would go on after the last bytes written, when the
// last line has no newline yet: how often it would read on, and whether
// that line holds a NUL, which ends it for the server; or, for a last line
// joined from several, what reader_next said of it.
struct content_tail {
    bool ends_line = true;  // nothing written counts as a line's end
    std::size_t joins = 0;
    char last = '\n';       // the last byte written
    bool line_nul = false;
    std::string_view last_joined;
    bool last_joined_open = false;
};

// Follows n bytes written after the ones before.
void tail_note(content_tail *t, const char *data, apr_size_t n);

// How many empty lines must come before a line appended now, so that the
// web server reads it as a line of its own and does not join it to the
// content's last line. A newline is written first where that line has
// none (tail.ends_line false).
std::size_t tail_empty_lines_needed(const content_tail *t);

#endif
