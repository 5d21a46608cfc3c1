// SPDX-License-Identifier: Apache-2.0
// What one call does to each user key, and the new content that follows
// from it: the old lines, as the reader hands them out, are kept, replaced
// or dropped, and written through in runs, byte for byte, however long
// they are and whatever bytes they hold; then the entries that found no
// line of their own. Runs and entries are gathered and written together,
// so the system calls grow with the file's blocks, not with the items.
#include "plan.h"

#include "reader.h"

#include <apr_hash.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <apr_tables.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Applied one by one, set and delete leave at most one line per key: a
// set writes its entry in place of the key's first line and drops the
// others, or appends it when there is none; a delete drops every line. A
// list is all sets or all deletes, so the end of each key is known before
// the file is read: deleted, or the last set's entry, in place of the
// first line or, without one, at the end in the order the keys first
// appear in the list.
struct key_plan {
    std::string_view key;    // the hash's key
    const char *user;        // of the last set
    const char *password;    // of the last set
    std::string_view entry;  // the last set's line
    bool set;                // set, or deleted
    bool written;            // the entry is in the new content
};

// A key and ":", to be searched for.
struct needle_search {
    std::string_view needle;
};

bool make_needle_search(apr_pool_t *pool, std::string_view key, needle_search *s) {
    char *needle = apr_pstrcat(pool, key.data(), ":", nullptr);
    if (needle == nullptr)
        return false;
    s->needle = needle;
    return true;
}

}  // namespace

// Bits of the filter that rules out, for a list, most lines of keys it
// does not name before their key is looked up.
constexpr std::size_t FILTER_BITS = PLAN_FILTER_BITS;

struct plan {
    apr_hash_t *keys;             // key -> key_plan
    apr_array_header_t *appends;  // key_plan * of the sets, in list order
    key_plan *only;               // the one key of a single call, compared without hashing
    needle_search search;         // for its key and ":" over whole blocks
    std::string_view realm;
    apr_pool_t *pool;
    char *buf;                    // READ_BLOCK bytes for the old content, when there is one
    apr_size_t buf_used;          // of which this many held any
    // For more than one key: the lengths of the keys, a bit each, and a
    // filter of their hashes (key_hash).
    std::uint32_t lengths[(KEY_MAX + 1 + 31) / 32];
    std::uint32_t *filter;        // FILTER_BITS bits
};

namespace {

// isspace() in the C locale but the newline: what the web server trims
// from the start of a line before its key (" ", "\t", "\v", "\f", "\r").
constexpr bool is_line_space(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= ' ' && (u == ' ' || (u >= '\t' && u <= '\r' && u != '\n'));
}

// A hash of a key from its length and its first and last four bytes,
// which tell apart most names a device has; others only cost a lookup.
std::uint32_t key_hash(const char *key, std::size_t n) {
    std::uint32_t head = 0, tail = 0;
    if (n >= 4) {
        std::memcpy(&head, key, 4);  // loads of a fixed size, never a call
        std::memcpy(&tail, key + n - 4, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            head = head << 8 | static_cast<unsigned char>(key[i]);
    }
    std::uint32_t h = head * 0x9e3779b1u ^ tail * 0x85ebca77u ^ static_cast<std::uint32_t>(n) * 0xc2b2ae3du;
    return h ^ h >> 15;
}

// In words of 32 bits, which a 32-bit device shifts in one instruction.
bool has_bit(const std::uint32_t *bits, std::size_t i) { return bits[i / 32] >> (i % 32) & 1; }
void set_bit(std::uint32_t *bits, std::size_t i) { bits[i / 32] |= std::uint32_t{1} << (i % 32); }

key_plan *find_key(const plan *p, std::string_view key) {
    if (p->only != nullptr)
        return p->only->key == key ? p->only : nullptr;
    return static_cast<key_plan *>(
        apr_hash_get(p->keys, key.data(), static_cast<apr_ssize_t>(key.size())));
}

// The fast test's filter for a plan of more than one key.
bool make_filter(apr_pool_t *pool, plan *p) {
    p->filter = static_cast<std::uint32_t *>(apr_pcalloc(pool, FILTER_BITS / 8));
    if (p->filter == nullptr)
        return false;
    for (apr_hash_index_t *i = apr_hash_first(pool, p->keys); i != nullptr; i = apr_hash_next(i)) {
        const key_plan *k = static_cast<const key_plan *>(apr_hash_this_val(i));
        set_bit(p->lengths, k->key.size());
        set_bit(p->filter, key_hash(k->key.data(), k->key.size()) % FILTER_BITS);
    }
    return true;
}

constexpr apr_size_t PIECES_MAX = 256;

// The new content as it is written: runs of the reader's block and
// entries, gathered, not yet written.
struct copy_state {
    apr_file_t *in;
    plan_output *output;
    apr_file_t *out = nullptr;      // output->file once the content differs
    struct iovec pieces[PIECES_MAX];
    apr_size_t npieces = 0;
    apr_size_t run = 0;             // first byte of the block not yet gathered or skipped
    // How many newlines an entry appended now needs before it, so that the
    // web server reads it as a line of its own.
    std::size_t newlines_before_next = 0;
    bool too_long_met = false;      // a line the web server cannot read has been met
    char *spill = nullptr;          // READ_BLOCK bytes to copy a line that outgrew the block
    apr_size_t spill_used = 0;      // the most bytes spill has held
};

// false when memory ran out for one.
bool format_entries(apr_pool_t *pool, plan *p, const char *realm) {
    for (int i = 0; i < p->appends->nelts; ++i) {
        key_plan *k = APR_ARRAY_IDX(p->appends, i, key_plan *);
        k->entry = digest_entry_format(pool, k->user, k->key.data(), k->password, realm);
        if (k->entry.data() == nullptr)
            return false;
    }
    return true;
}

// APR retries an interrupted write but not an interrupted writev, which
// has then written nothing. Before the output is created, what is gathered
// is old content, which begin_output copies from the file.
apr_status_t flush(copy_state *c) {
    apr_size_t n = c->npieces;
    c->npieces = 0;
    apr_status_t rv = APR_SUCCESS;
    if (n > 0 && c->out != nullptr) {
        do
            rv = apr_file_writev_full(c->out, c->pieces, n, nullptr);
        while (APR_STATUS_IS_EINTR(rv));
    }
    return rv;
}

apr_status_t gather(copy_state *c, const char *data, apr_size_t n) {
    if (n == 0)
        return APR_SUCCESS;
    c->pieces[c->npieces].iov_base = const_cast<char *>(data);
    c->pieces[c->npieces].iov_len = n;
    return ++c->npieces == PIECES_MAX ? flush(c) : APR_SUCCESS;
}

// The kept bytes of the block before upto.
apr_status_t write_run(copy_state *c, const line_reader *r, apr_size_t upto) {
    apr_size_t from = c->run;
    if (upto <= from)
        return APR_SUCCESS;
    c->run = upto;
    return gather(c, r->buf + from, upto - from);
}

apr_status_t write_newlines(copy_state *c, std::size_t n) {
    static constexpr char NEWLINES[] = "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
    apr_status_t rv = APR_SUCCESS;
    while (rv == APR_SUCCESS && n > 0) {
        apr_size_t k = n < sizeof NEWLINES - 1 ? n : sizeof NEWLINES - 1;
        rv = gather(c, NEWLINES, k);
        n -= k;
    }
    return rv;
}

// The entries that found no line of their own yet, each on a line of its own.
apr_status_t write_pending_entries(copy_state *c, plan *p) {
    for (int i = 0; i < p->appends->nelts; ++i) {
        key_plan *k = APR_ARRAY_IDX(p->appends, i, key_plan *);
        if (k->written)
            continue;
        apr_status_t rv = write_newlines(c, c->newlines_before_next);
        if (rv == APR_SUCCESS)
            rv = gather(c, k->entry.data(), k->entry.size());
        if (rv != APR_SUCCESS)
            return rv;
        c->newlines_before_next = 0;
        k->written = true;
    }
    return APR_SUCCESS;
}

bool entries_pending(const plan *p) {
    for (int i = 0; i < p->appends->nelts; ++i)
        if (!APR_ARRAY_IDX(p->appends, i, key_plan *)->written)
            return true;
    return false;
}

// lighttpd and Node's http-auth join no lines: they take a physical line
// for the entry of a key when it is that key, ":", the realm, then ":" or
// the line's end (before a "\r"). Lines holding a NUL are left to the
// server's reading.
bool peer_names(const plan *p, std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon > KEY_MAX ||
        line.find('\0') != std::string_view::npos)
        return false;
    const std::string_view rest(line.data() + colon + 1, line.size() - colon - 1);
    return sv_head(rest, rest.find(':')) == p->realm &&
           find_key(p, sv_head(line, colon)) != nullptr;
}

// Makes a physical line a comment of its own length to every reader. The
// web server's reading of the line it belongs to stays the same: its
// joins turn on "\\", "\r" and the newline alone, which stay where they
// are, and its pieces on the bytes' count.
void blank_line(char *bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (bytes[i] != '\\' && bytes[i] != '\r')
            bytes[i] = i == 0 ? '#' : ' ';
}

// Blanks the physical lines in bytes, but the first, that the peers take
// for the entry of a key of the plan, where each is short enough for the
// server to read alone; whether it blanked any. The first starts a
// physical line when first_starts_line says so; the last ends at n.
bool blank_peer_entries(const plan *p, char *bytes, std::size_t n, bool first_starts_line) {
    bool blanked = false;
    std::size_t at = 0;
    bool starts_line = first_starts_line;
    while (at < n) {
        const char *nl = static_cast<const char *>(std::memchr(bytes + at, '\n', n - at));
        const std::size_t end = nl != nullptr ? static_cast<std::size_t>(nl - bytes) : n;
        if (starts_line && end - at < SERVER_LINE_MAX && peer_names(p, {bytes + at, end - at})) {
            blank_line(bytes + at, end - at);
            blanked = true;
        }
        at = end + 1;
        starts_line = true;
    }
    return blanked;
}

// The old content's bytes from from up to upto, read again from the file
// and written out once there is an output. With blanking set, from starts
// a line of the server's and its physical lines after the first are
// blanked as blank_peer_entries does; *blanked says whether any was.
apr_status_t copy_old(copy_state *c, const line_reader *r, apr_off_t from, apr_off_t upto,
                      const plan *blanking = nullptr, bool *blanked = nullptr) {
    apr_status_t rv = flush(c);
    if (rv != APR_SUCCESS || from >= upto)
        return rv;
    apr_os_file_t fd;
    rv = apr_os_file_get(&fd, c->in);
    if (rv == APR_SUCCESS && c->spill == nullptr) {
        c->spill = static_cast<char *>(apr_palloc(r->pool, READ_BLOCK));
        if (c->spill == nullptr)
            rv = APR_ENOMEM;
    }
    bool starts_line = false;
    while (rv == APR_SUCCESS && from < upto) {
        apr_off_t left = upto - from;
        apr_size_t want = left < static_cast<apr_off_t>(READ_BLOCK) ? static_cast<apr_size_t>(left)
                                                                   : READ_BLOCK;
        ssize_t got = pread(fd, c->spill, want, from);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? errno : APR_EOF;  // the file shrank under us
        std::size_t n = static_cast<std::size_t>(got);
        if (n > c->spill_used)
            c->spill_used = n;
        if (blanking != nullptr) {
            // Whole physical lines only, unless one is longer than the block.
            const void *last_nl = memrchr(c->spill, '\n', n);
            if (from + got < upto && last_nl != nullptr)
                n = static_cast<std::size_t>(static_cast<const char *>(last_nl) - c->spill) + 1;
            if (blank_peer_entries(blanking, c->spill, n, starts_line) && blanked != nullptr)
                *blanked = true;
            starts_line = c->spill[n - 1] == '\n';
        }
        if (c->out != nullptr)
            rv = apr_file_write_full(c->out, c->spill, n, nullptr);
        from += static_cast<apr_off_t>(n);
    }
    return rv;
}

// The bytes of a kept line that left the block before it ended, from its
// start up to the block.
apr_status_t copy_spilled(copy_state *c, const line_reader *r, apr_off_t from) {
    return c->out != nullptr ? copy_old(c, r, from, r->base) : APR_SUCCESS;
}

// The new content differs from the old from the file's offset at on: the
// output is created, unless it was already, and given the old bytes before
// the block from the file; those of the block before at are the run, which
// the caller gathers from the block.
apr_status_t begin_output(copy_state *c, const line_reader *r, apr_off_t at) {
    if (c->out != nullptr)
        return APR_SUCCESS;
    apr_status_t rv = rewrite_create_output(c->output);
    if (rv != APR_SUCCESS)
        return rv;
    c->out = c->output->file;
    c->npieces = 0;
    c->run = 0;
    return copy_old(c, r, 0, at < r->base ? at : r->base);
}

// Where a line begins in the file.
apr_off_t line_offset(const line_reader *r, const server_line &line) {
    return line.began_before ? line.start : r->base + static_cast<apr_off_t>(line.begin);
}

// Where the bytes of the line not yet handed out begin in the file: a
// line begun in an earlier block began before the block.
apr_off_t unsettled_offset(const line_reader *r) {
    return r->started ? r->start : r->base + static_cast<apr_off_t>(r->len);
}

// Whether entry is the line's bytes exactly, its newline included.
bool is_line(const line_reader *r, const server_line &line, std::string_view entry) {
    return !line.began_before && line.end - line.begin == entry.size() &&
           std::memcmp(r->buf + line.begin, entry.data(), entry.size()) == 0;
}

// Whether the text (the server's, at most up to a NUL) is a comment.
bool is_comment(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_line_space(text[i]))
        ++i;
    return i < text.size() && text[i] == '#';
}

// A kept line. The peers read the physical lines of a line the server
// joins to a comment, or cannot read at all, as lines of their own: those
// that they take for the entry of a key of the plan are blanked, so that
// the keys the call changes log in alike everywhere (the server reads
// such a line as before, and nothing after a line it cannot read).
apr_status_t keep_line(copy_state *c, const line_reader *r, const plan *p,
                       const server_line &line) {
    c->newlines_before_next = line.newlines_before_next;
    const bool hides = line.how == LINE_TOO_LONG || is_comment(line.text);
    if (!line.began_before) {
        if (hides && blank_peer_entries(p, r->buf + line.begin, line.end - line.begin, false))
            return begin_output(c, r, line_offset(r, line));
        return APR_SUCCESS;
    }
    if (!hides)
        return copy_spilled(c, r, line.start);
    // The whole line from the file, the part still in the block included.
    const apr_off_t to = r->base + static_cast<apr_off_t>(line.end);
    apr_status_t rv = APR_SUCCESS;
    if (c->out == nullptr) {
        bool blanked = false;
        rv = copy_old(c, r, line.start, to, p, &blanked);
        if (rv == APR_SUCCESS && blanked)
            rv = begin_output(c, r, line.start);
        if (rv != APR_SUCCESS || c->out == nullptr)
            return rv;
    }
    rv = copy_old(c, r, line.start, to, p);
    c->run = line.end;
    return rv;
}

// Decides a line of the old content and writes what it becomes.
// The fast test (plan_may_name) for the one key of a single call: its
// length, then its first and last byte, then the rest.
inline bool may_be_key(std::string_view text, std::string_view key) {
    const std::size_t n = key.size();
    if (text.size() <= n || text[n] != ':')
        return false;
    return n == 0 || (text[0] == key[0] && text[n - 1] == key[n - 1] &&
                      std::memcmp(text.data(), key.data(), n) == 0);
}

// And for a list: the key field's length, then its hash in the filter.
inline bool may_be_listed(const plan *p, std::string_view text) {
    const std::size_t limit = text.size() < KEY_MAX + 1 ? text.size() : KEY_MAX + 1;
    const char *colon = static_cast<const char *>(std::memchr(text.data(), ':', limit));
    if (colon == nullptr)
        return false;
    const std::size_t n = static_cast<std::size_t>(colon - text.data());
    return has_bit(p->lengths, n) && has_bit(p->filter, key_hash(text.data(), n) % FILTER_BITS);
}

// The fast test (plan_may_name), for every line of the file. A line whose
// key the server finds after white space goes to the full reading.
inline bool may_name_key(std::string_view text, std::string_view key) {
    return !text.empty() && (is_line_space(text[0]) || may_be_key(text, key));
}

inline bool may_name_listed(const plan *p, std::string_view text) {
    return !text.empty() && (is_line_space(text[0]) || may_be_listed(p, text));
}

inline bool may_name(const plan *p, std::string_view text) {
    return p->only != nullptr ? may_name_key(text, p->only->key) : may_name_listed(p, text);
}

// What becomes of a line: what the plan says for the entry of a key it
// names; any other line is kept. The fast test spares most lines the rest.
line_action decide(plan *p, const server_line &line, std::string_view *entry) {
    std::string_view key;
    if (line.how == LINE_TOO_LONG || !may_name(p, line.text) ||
        digest_line_classify(line.text, p->realm, &key) != LINE_ENTRY)
        return KEEP_LINE;
    return plan_line(p, key, entry);
}

apr_status_t take_line(copy_state *c, const line_reader *r, plan *p, const server_line &line) {
    const apr_size_t from = line.begin;
    if (line.how == LINE_TOO_LONG && !c->too_long_met) {
        // The web server reads nothing from here on: what is still to be
        // written goes before it.
        c->too_long_met = true;
        if (entries_pending(p)) {
            syslog(LOG_WARNING, "Line too long for the web server: new entries written before it");
            apr_status_t rv = begin_output(c, r, line_offset(r, line));
            if (rv == APR_SUCCESS)
                rv = write_run(c, r, from);
            if (rv == APR_SUCCESS)
                rv = write_pending_entries(c, p);
            if (rv != APR_SUCCESS)
                return rv;
        }
    }
    std::string_view entry;
    line_action action = decide(p, line, &entry);
    // The entry there already, byte for byte, is kept, unless it begins
    // inside a physical line (below).
    if (action == REPLACE_LINE && c->newlines_before_next == 0 && is_line(r, line, entry))
        action = KEEP_LINE;
    if (action == KEEP_LINE)
        return keep_line(c, r, p, line);
    apr_status_t rv = begin_output(c, r, line_offset(r, line));
    if (rv == APR_SUCCESS)
        rv = write_run(c, r, from);
    if (rv == APR_SUCCESS && action == REPLACE_LINE) {
        // After a line the server ended at a NUL inside its physical line,
        // the entry begins a physical line of its own, which the other
        // servers read as well; to the server the newline is an empty line.
        rv = write_newlines(c, c->newlines_before_next);
        if (rv == APR_SUCCESS)
            rv = gather(c, entry.data(), entry.size());
        c->newlines_before_next = 0;
    }
    c->run = line.end;
    return rv;
}

// ---- whole blocks at once, for the one key of a single call ------------------
//
// Most lines of a file are kept as they stand, and finding each one's end
// to test its first bytes is most of the work of a change. For one key the
// fast test can be had for a whole run of lines at once: where the web
// server reads physical lines one by one (no "\\" joins two, none is too
// long for its buffer), a line it may take for the key's entry holds the
// key and ":" after nothing but white space from its start, so a search of
// the block for the key and ":" passes every line before the first such
// line, or before the first "\\", or before the first long line.

// Where the block is known to be plain: from the first byte on, no "\\"
// before backslash_at, and every line before short_to (a line start) short
// enough for the server's buffer. Offsets in the block; what is known holds
// until the block is read on.
struct block_scan {
    bool known = false;           // short_to is
    apr_size_t short_to = 0;
    bool searched = false;        // backslash_at is
    apr_size_t checked_from = 0;
    apr_size_t backslash_at = 0;  // the first "\\" at or after checked_from, or len
    // Places where the search gains nothing: the key and ":" after other
    // bytes than white space, or a "\\" in the line it starts from.
    unsigned detours = 0;
};

// Beyond this many detours in a block (a key that is also the end of
// every realm, say, or a "\\" on every line), its lines are tested one by
// one again, as fast as before.
constexpr unsigned DETOURS_MAX = 64;

// The start of the line holding buf[at], no earlier than from.
apr_size_t line_start(const char *buf, apr_size_t from, apr_size_t at) {
    const void *nl = memrchr(buf + from, '\n', at - from);
    return nl != nullptr ? static_cast<apr_size_t>(static_cast<const char *>(nl) - buf) + 1 : from;
}

// The first line start from `from` up to to (a line start) that begins a
// line longer than the server's buffer reads in one piece, or to: each
// window of SERVER_LINE_MAX bytes from a line start holds a newline, and
// the search goes back from the window's end, so it reads about a line's
// bytes per window.
apr_size_t first_long_line(const char *buf, apr_size_t from, apr_size_t to) {
    while (from < to) {
        const apr_size_t window = to - from < SERVER_LINE_MAX ? to - from : SERVER_LINE_MAX;
        const void *nl = memrchr(buf + from, '\n', window);
        if (nl == nullptr)
            return from;
        from = static_cast<apr_size_t>(static_cast<const char *>(nl) - buf) + 1;
    }
    return to;
}

// The first place of the needle (a key and ":") in [from, to), or nullptr.
// The portable form is the C library's search (on armhf, fewer
// instructions than a search by Horspool's table of single bytes, over
// the digits and names of a user file); with SSE2 at hand, 16 places are
// tested at once for the key's first and last byte and the ":" after it,
// and only those that pass are compared whole.
const char *find_needle_portable(const char *from, const char *to, const needle_search &s) {
    return static_cast<const char *>(memmem(from, static_cast<std::size_t>(to - from),
                                            s.needle.data(), s.needle.size()));
}

#if defined(__SSE2__)
const char *find_needle_vectors(const char *from, const char *to, const needle_search &s) {
    const std::string_view needle = s.needle;
    const std::size_t n = needle.size() - 1;  // the key's length, the ":" after it
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[n - 1]);
    const __m128i colon = _mm_set1_epi8(':');
    const char *p = from;
    for (; to - p >= static_cast<std::ptrdiff_t>(n + 16); p += 16) {
        const auto at = [p](std::size_t i) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        };
        unsigned found = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at(0), first), _mm_cmpeq_epi8(at(n - 1), last)),
                          _mm_cmpeq_epi8(at(n), colon))));
        for (; found != 0; found &= found - 1) {
            const char *q = p + __builtin_ctz(found);
            if (std::memcmp(q, needle.data(), n) == 0)
                return q;
        }
    }
    return find_needle_portable(p, to, s);
}
#endif

const char *find_needle(const char *from, const char *to, const needle_search &s) {
#if defined(__SSE2__)
    return find_needle_vectors(from, to, s);
#else
    return find_needle_portable(from, to, s);
#endif
}

bool all_line_space(const char *from, const char *to) {
    for (; from < to; ++from)
        if (!is_line_space(*from))
            return false;
    return true;
}

// Where the lines from pos on (a line start in buf, len bytes) that the
// fast test rules out for the plan's one key end: at the first line that
// it may not rule out, that is not of one piece, or that is not whole in
// buf. Every line before it is one reader_next_whole hands out and
// may_name_key rules out.
template <const char *(*find)(const char *, const char *, const needle_search &) = find_needle>
apr_size_t pass_plain_lines(const char *buf, apr_size_t pos, apr_size_t len,
                            const needle_search &needle, block_scan *scan) {
    if (scan->detours > DETOURS_MAX || pos >= len)
        return pos;
    if (!scan->known) {
        scan->known = true;
        const void *nl = memrchr(buf, '\n', len);
        const apr_size_t whole_to =
            nl != nullptr ? static_cast<apr_size_t>(static_cast<const char *>(nl) - buf) + 1 : 0;
        scan->short_to = first_long_line(buf, pos, whole_to);
    }
    if (pos >= scan->short_to)
        return pos;
    if (!scan->searched || scan->checked_from > pos || scan->backslash_at < pos) {
        const void *bs = std::memchr(buf + pos, '\\', len - pos);
        scan->searched = true;
        scan->checked_from = pos;
        scan->backslash_at = bs != nullptr ? static_cast<apr_size_t>(static_cast<const char *>(bs) - buf) : len;
    }
    apr_size_t to = scan->short_to;
    if (scan->backslash_at < to)
        to = line_start(buf, pos, scan->backslash_at);
    if (to == pos) {
        ++scan->detours;
        return pos;
    }
    const char *from = buf + pos;
    while (from < buf + to) {
        const char *q = find(from, buf + to, needle);
        if (q == nullptr)
            break;
        const apr_size_t start = line_start(buf, pos, static_cast<apr_size_t>(q - buf));
        if (all_line_space(buf + start, q))
            return start;
        if (++scan->detours > DETOURS_MAX)
            return start;
        from = q + 1;
    }
    return to;
}

// Passes over the lines of one piece that the fast test rules out; true
// with *text the first one it does not rule out, false at a line that is
// not of one piece. Called once per run of such lines, and kept out of
// line so that its loop has the registers to itself.
__attribute__((noinline)) bool pass_kept_lines(line_reader *r, const plan *p, block_scan *scan,
                                               std::string_view *text) {
    if (p->only == nullptr) {
        while (reader_next_whole(r, text))
            if (may_name_listed(p, *text))
                return true;
        return false;
    }
    const std::string_view key = p->only->key;  // kept at hand, not read again per line
    for (;;) {
        if (!r->started && !key.empty())
            r->pos = pass_plain_lines(r->buf, r->pos, r->len, p->search, scan);
        if (!reader_next_whole(r, text))
            return false;
        if (may_name_key(*text, key))
            return true;
    }
}

// Copies the old content to out as the plan says.
apr_status_t copy_lines(copy_state *c, line_reader *r, plan *p) {
    server_line line;
    block_scan scan;
    for (;;) {
        apr_status_t rv = APR_SUCCESS;
        // Most lines are one piece, ruled out by the fast test: kept as
        // they stand, part of the run being gathered.
        const apr_size_t from = r->pos;
        std::string_view text;
        const bool whole = pass_kept_lines(r, p, &scan, &text);
        const apr_size_t kept_to = whole ? static_cast<apr_size_t>(text.data() - r->buf) : r->pos;
        if (kept_to != from)
            c->newlines_before_next = 0;  // the last line kept ended in a newline
        read_step step = READ_LINE;
        if (whole)
            reader_whole_line(r, text, &line);
        else
            step = reader_next_in_pieces(r, &line);
        switch (step) {
        case READ_LINE:
            rv = take_line(c, r, p, line);
            break;
        case READ_MORE:
            // The block holds the old content's end, and entries are still
            // to be added: the new content differs at the end, so the
            // block goes out now rather than being read again then.
            if (c->out == nullptr && entries_pending(p) &&
                r->base + static_cast<apr_off_t>(r->len) == c->output->size)
                rv = begin_output(c, r, unsettled_offset(r));
            if (rv == APR_SUCCESS)
                rv = write_run(c, r, reader_unsettled(r));
            if (rv == APR_SUCCESS)
                rv = flush(c);  // the runs point into the block
            if (rv == APR_SUCCESS)
                rv = reader_refill(r);
            c->run = 0;
            scan = block_scan();
            break;
        case READ_END:
            return write_run(c, r, r->len);
        case READ_NOMEM:
            return APR_ENOMEM;
        }
        if (rv != APR_SUCCESS)
            return rv;
    }
}

}  // namespace

plan *make_plan(apr_pool_t *pool, update_mode mode, const update_item *items, std::size_t count,
                int ws, const char *realm) {
    plan *p = static_cast<plan *>(apr_pcalloc(pool, sizeof *p));
    if (p == nullptr)
        return nullptr;
    p->keys = apr_hash_make(pool);
    p->appends = apr_array_make(pool, 16, sizeof(key_plan *));
    p->realm = realm;
    p->pool = pool;
    key_plan *k = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const char *key = digest_user_key(pool, items[i].user, ws);
        k = static_cast<key_plan *>(apr_hash_get(p->keys, key, APR_HASH_KEY_STRING));
        if (k == nullptr) {
            k = static_cast<key_plan *>(apr_pcalloc(pool, sizeof *k));
            k->key = key;
            k->set = mode != UPDATE_DELETE;
            apr_hash_set(p->keys, key, APR_HASH_KEY_STRING, k);
            if (k->set)
                APR_ARRAY_PUSH(p->appends, key_plan *) = k;
        }
        k->user = items[i].user;
        k->password = items[i].password;
    }
    if (apr_hash_count(p->keys) == 1) {
        p->only = k;
        if (!make_needle_search(pool, k->key, &p->search))
            return nullptr;
    } else if (count > 0 && !make_filter(pool, p))
        return nullptr;
    bool formatted = format_entries(pool, p, realm);
    if (formatted && mode != UPDATE_INIT)
        p->buf = static_cast<char *>(apr_palloc(pool, READ_BLOCK));
    if (!formatted || (mode != UPDATE_INIT && p->buf == nullptr)) {
        plan_wipe(p);
        return nullptr;
    }
    return p;
}

bool plan_may_name(const plan *p, std::string_view text) { return may_name(p, text); }

std::size_t plan_pass_lines(const plan *p, const char *buf, std::size_t pos, std::size_t len,
                            bool portable) {
    if (p->only == nullptr || p->only->key.empty())
        return pos;
    block_scan scan;
    return portable ? pass_plain_lines<find_needle_portable>(buf, pos, len, p->search, &scan)
                    : pass_plain_lines(buf, pos, len, p->search, &scan);
}

std::size_t plan_filter_bit(std::string_view key) {
    return key_hash(key.data(), key.size()) % FILTER_BITS;
}

bool plan_names(const plan *p, std::string_view text) {
    std::string_view key;
    return digest_line_classify(text, p->realm, &key) == LINE_ENTRY &&
           find_key(p, key) != nullptr;
}

line_action plan_line(plan *p, std::string_view key, std::string_view *entry) {
    key_plan *k = find_key(p, key);
    if (k == nullptr)
        return KEEP_LINE;
    if (!k->set || k->written)
        return DROP_LINE;
    k->written = true;
    *entry = k->entry;
    return REPLACE_LINE;
}

apr_status_t plan_write_content(plan *p, apr_file_t *in, plan_output *out) {
    copy_state c;
    c.in = in;
    c.output = out;
    c.out = out->file;
    line_reader r;
    r.in = in;
    r.pool = p->pool;
    r.buf = p->buf;
    apr_status_t rv = out->always ? begin_output(&c, &r, 0) : APR_SUCCESS;
    if (rv == APR_SUCCESS && in != nullptr)
        rv = copy_lines(&c, &r, p);
    out->read_to = r.base + static_cast<apr_off_t>(r.len);
    if (rv == APR_SUCCESS && entries_pending(p)) {
        rv = begin_output(&c, &r, r.base + static_cast<apr_off_t>(r.len));
        if (rv == APR_SUCCESS)
            rv = write_run(&c, &r, r.len);
    }
    if (rv == APR_SUCCESS)
        rv = write_pending_entries(&c, p);
    if (rv == APR_SUCCESS)
        rv = flush(&c);
    reader_wipe(&r);
    secure_wipe(c.spill, c.spill_used);
    p->buf_used = r.used;
    return rv;
}

void plan_reset(plan *p) {
    for (int i = 0; i < p->appends->nelts; ++i)
        APR_ARRAY_IDX(p->appends, i, key_plan *)->written = false;
}

void plan_wipe(plan *p) {
    for (int i = 0; i < p->appends->nelts; ++i) {
        key_plan *k = APR_ARRAY_IDX(p->appends, i, key_plan *);
        secure_wipe(const_cast<char *>(k->entry.data()), k->entry.size());
    }
    secure_wipe(p->buf, p->buf_used);
}
