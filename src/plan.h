// SPDX-License-Identifier: Apache-2.0
// The plan of what one call does to each user key it names, and the new
// content it makes of the old: every line of the old file kept, replaced
// or dropped as the plan says, then the entries that found no line.
#ifndef AUTHFILE_PLAN_H
#define AUTHFILE_PLAN_H

#include "internal.h"

struct plan;

// The plan for the items (all valid), with their entries in realm, from
// pool; nullptr (nothing logged) when memory runs out.
plan *make_plan(apr_pool_t *pool, update_mode mode, const update_item *items, std::size_t count,
                int ws, const char *realm);

// Where the new content goes: file, or, when that is nullptr, a file
// created by rewrite_create_output only at the first byte in which the new
// content differs from the old (at once when always is set), so a call
// that changes nothing creates none; file stays nullptr then. result: what
// the call returns when creating it failed (logged there), else 0.
// read_to: how far the old content was read, once it is. group: the one
// the rewrite gives the file, looked up once per reading (NO_GROUP when
// there is none). size: the old content's size when it was opened (-1 when
// not known), which tells when the block read holds its end.
constexpr gid_t NO_GROUP = static_cast<gid_t>(-1);
struct plan_output {
    apr_file_t *file;
    bool always;
    int result;
    apr_off_t read_to;
    gid_t group;
    apr_off_t size;
};

// Creates out->file for the new content (the rewrite's, in update.cc).
apr_status_t rewrite_create_output(plan_output *out);

// The new content into out: the old one from in (nullptr for none) as the
// plan changes it, then the entries that found no line of their own. A
// read error is never taken for the end of the file: that would replace
// the user file by a truncated copy.
apr_status_t plan_write_content(plan *p, apr_file_t *in, plan_output *out);

// Forgets what a plan_write_content did to the keys, for another reading
// of the old content.
void plan_reset(plan *p);

// Clears the entries and the copy of the old content, which held secrets,
// before their memory goes back.
void plan_wipe(plan *p);

// The fast test: false when the text of a line cannot be the entry of a
// key of the plan, from its first bytes (a key's length, bytes and hash),
// so that most lines are never classified. It never says false where
// plan_names, the full reading, says true.
bool plan_may_name(const plan *p, std::string_view text);
bool plan_names(const plan *p, std::string_view text);

// Where the lines from pos on (a line start in the len bytes of buf) that
// a single call passes at once, its key searched for over the whole block,
// end: every line before is of one piece, whole in buf, and not the entry
// of the key. With portable set, by the search every machine has (the one
// armhf uses), else by this machine's own. For the tests and the fuzzer.
std::size_t plan_pass_lines(const plan *p, const char *buf, std::size_t pos, std::size_t len,
                            bool portable);

// The bit of the fast test's filter a key of a list sets, of
// PLAN_FILTER_BITS: its tests look for keys that set every one.
constexpr std::size_t PLAN_FILTER_BITS = std::size_t{1} << 16;
std::size_t plan_filter_bit(std::string_view key);

// What becomes of a line of the old content.
enum line_action { KEEP_LINE, DROP_LINE, REPLACE_LINE };

// What becomes of an entry line of key in the plan's realm; for
// REPLACE_LINE, *entry is the line written in its place.
line_action plan_line(plan *p, std::string_view key, std::string_view *entry);

#endif
