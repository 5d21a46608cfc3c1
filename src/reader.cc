// SPDX-License-Identifier: Apache-2.0
// The user file read as the web server reads it (mod_authn_file with
// ap_cfg_getline): logical lines over the block buffer, with the joins of
// lines ending in "\", the NUL that ends a line, the server's 8 KiB line
// buffer, and what a line appended after the content needs before it.
// Only the start of each line is looked at; what becomes of it is the
// caller's to decide.
#include "reader.h"

#include <cstring>

namespace {

// Moves pos past the newline at nl, or to the end of buf, where the line
// may go on in the next block.
void finish(line_reader *r, server_line *line, const char *nl) {
    r->pos = nl != nullptr ? static_cast<apr_size_t>(nl - r->buf) + 1 : r->len;
    r->in_line = nl == nullptr;
    line->end = r->pos;
    line->open = r->in_line;
}

// The web server joins a line ending in "\" to the next (ap_cfg_getline),
// so such a line and the ones it continues onto are one line to it, of at
// most its 8 KiB buffer: decided on the joined text (in r->joined), kept,
// dropped or replaced as a whole. *end is the joined line's last newline,
// or NULL when it runs to the end of the file. Undecided when the joined
// line is not all in buf yet.
line_kind classify_joined(line_reader *r, std::string_view realm, server_line *line,
                          const char **end) {
    if (r->joined == nullptr)
        r->joined = static_cast<char *>(apr_palloc(r->pool, JOINED_MAX));
    if (r->joined == nullptr)
        return LINE_OTHER;
    const char *first = r->buf + r->pos;
    const char *limit = r->buf + r->len;
    apr_size_t n = 0;
    for (const char *p = first;;) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', limit - p));
        if (nl == nullptr && !r->eof)
            return LINE_UNDECIDED;
        std::string_view piece(p, nl != nullptr ? static_cast<apr_size_t>(nl - p) : limit - p);
        std::size_t nul = piece.find('\0');
        piece = sv_head(piece, nul);
        if (n + piece.size() > JOINED_MAX) {
            // Longer than the web server reads: it stops reading there.
            *end = static_cast<const char *>(std::memchr(first, '\n', limit - first));
            return LINE_OTHER;
        }
        std::memcpy(r->joined + n, piece.data(), piece.size());
        n += piece.size();
        std::string_view text(r->joined, n);
        bool joins = nl != nullptr && nul == std::string_view::npos && digest_line_continues(text);
        if (joins) {
            text = digest_line_joined(text);
            n = text.size();
        }
        if (!joins || nl + 1 == limit) {
            // A line joined to the end of the file ends there.
            if (joins && !r->eof)
                return LINE_UNDECIDED;
            *end = nl;
            if (r->eof && (nl == nullptr || nl + 1 == limit)) {
                // After a NUL the server joins nothing more to the line.
                line->last_joined =
                    nul == std::string_view::npos ? text : std::string_view(r->joined, 0);
                line->last_joined_open = joins;
            }
            return digest_line_classify(text, true, realm, &line->key);
        }
        p = nl + 1;
    }
}

// Whether the line at r->pos, whose newline is at nl, goes on at the next.
// The server's line ends at a NUL, which is looked for only when the line
// ends as a joining one.
bool continues(const line_reader *r, const char *nl) {
    if (nl == nullptr)
        return false;
    std::string_view text(r->buf + r->pos, static_cast<apr_size_t>(nl - (r->buf + r->pos)));
    return digest_line_continues(text) && text.find('\0') == std::string_view::npos;
}

// How often the web server goes on reading after text, at the end of the
// gathered line: each time it ends in "\" (or "\" and "\r") it drops them
// and reads on, and it tests what it has gathered, not the line just read.
std::size_t joins_after(std::string_view text) {
    std::size_t n = 0;
    for (; digest_line_continues(text); ++n)
        text = digest_line_joined(text);
    return n;
}

}  // namespace

read_step reader_next(line_reader *r, std::string_view realm, server_line *line) {
    *line = server_line{};
    if (r->pos == r->len)
        return r->eof ? READ_END : READ_MORE;
    const char *start = r->buf + r->pos;
    apr_size_t avail = r->len - r->pos;
    const char *nl = static_cast<const char *>(std::memchr(start, '\n', avail));
    line->start = r->pos;
    if (r->in_line) {
        line->rest = true;
        finish(r, line, nl);
        return READ_LINE;
    }
    const char *end = nl;
    // Until its end is seen, a line may still be joined to the next.
    line_kind kind =
        nl == nullptr && !r->eof ? LINE_UNDECIDED
        : continues(r, nl)      ? classify_joined(r, realm, line, &end)
                                : digest_line_classify(
                                 std::string_view(start, nl != nullptr
                                                             ? static_cast<apr_size_t>(nl - start)
                                                             : avail),
                                 true, realm, &line->key);
    if (kind == LINE_UNDECIDED) {
        if (r->pos > 0 || r->len < READ_BLOCK)
            return READ_MORE;
        // 64 KiB of a line without its end: the web server reads lines of
        // 8 KiB at most and joins nothing to this one; its start decides.
        kind = nl == nullptr ? digest_line_classify({start, avail}, false, realm, &line->key)
                             : LINE_UNDECIDED;
        if (kind == LINE_UNDECIDED)
            kind = LINE_OTHER;
        end = nl;
    }
    line->kind = kind;
    finish(r, line, end);
    return READ_LINE;
}

apr_status_t reader_refill(line_reader *r) {
    r->len -= r->pos;
    std::memmove(r->buf, r->buf + r->pos, r->len);
    r->pos = 0;
    if (r->in == nullptr) {
        r->eof = true;
        return APR_SUCCESS;
    }
    apr_size_t n = READ_BLOCK - r->len;
    apr_status_t rv = apr_file_read(r->in, r->buf + r->len, &n);
    if (APR_STATUS_IS_EOF(rv)) {
        r->eof = true;
        return APR_SUCCESS;
    }
    if (rv != APR_SUCCESS)
        return rv;
    r->len += n;
    return APR_SUCCESS;
}

void reader_wipe(line_reader *r) { secure_wipe(r->joined, JOINED_MAX); }

// Searched from the end, a piece is looked at little further back than its
// last line.
void tail_note(content_tail *t, const char *data, apr_size_t n) {
    if (n == 0)
        return;
    const char *end = data + n;
    const char *nl = static_cast<const char *>(memrchr(data, '\n', n));
    const char *line = nl != nullptr ? nl + 1 : data;
    bool nul = std::memchr(line, '\0', static_cast<apr_size_t>(end - line)) != nullptr;
    t->line_nul = nul || (nl == nullptr && t->line_nul);
    t->ends_line = end[-1] == '\n';
    // Only the run of "\" and "\r" at the end counts; it may go on from
    // the pieces before.
    const char *run = end;
    while (run > data && (run[-1] == '\\' || run[-1] == '\r'))
        --run;
    if (run > data) {
        t->joins = 0;
        t->last = run[-1];
    }
    for (; run < end; ++run) {
        // "\" adds a join; "\r" keeps the count only right after a "\".
        if (*run == '\\')
            ++t->joins;
        else if (t->last != '\\')
            t->joins = 0;
        t->last = *run;
    }
}

std::size_t tail_empty_lines_needed(const content_tail *t) {
    if (t->last_joined.data() != nullptr)
        return (t->last_joined_open ? 1 : 0) + joins_after(t->last_joined);
    if (t->ends_line)
        return 0;  // a line ending in "\" went through the joined reading
    return t->line_nul ? 0 : t->joins;
}
