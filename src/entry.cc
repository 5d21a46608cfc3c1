// SPDX-License-Identifier: Apache-2.0
// One entry of the user file, in the format of htdigest and the web server:
//
//   alice:Brand_1234:<md5 of "alice:Brand_1234:password" in lowercase hex>
//
// The key is the user name in the plain realm and its base64 form in the WS
// realm; the hash always covers the plain name. Which lines are entries is
// decided here, as the web server reads them.
#include "internal.h"

#include <apr_base64.h>
#include <apr_md5.h>
#include <apr_strings.h>

#include <cstring>

namespace {

// The longest name whose base64 form still fits in KEY_MAX bytes.
constexpr std::size_t WS_NAME_MAX = KEY_MAX / 4 * 3;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The longest text hashed in one call; longer ones go to APR in pieces.
constexpr std::size_t HASHED_TEXT_MAX = 512;

// isspace() in the C locale, in which the web server runs. The newline is
// left out: it ends a line before anything trims it.
constexpr bool is_line_space(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool digest_user_valid(const char *user, int ws) {
    std::string_view name(user);
    // An empty name writes an entry no login can name.
    if (name.empty())
        return false;
    if (ws)
        return name.size() <= WS_NAME_MAX;
    // A line break would let the caller add lines of his own to the file,
    // and a colon would write an entry that can never match again. White
    // space or "#" at the start would be trimmed or taken for a comment by
    // the web server: the entry would shadow another user's or never work.
    if (is_line_space(name.front()) || name.front() == '#')
        return false;
    // strcspn, not find_first_of, which looks for each byte in the set in
    // turn: every item of a list is checked.
    return name.size() <= KEY_MAX && std::strcspn(user, "\n\r:") == name.size();
}

const char *digest_user_key(apr_pool_t *pool, const char *user, int ws) {
    if (!ws)
        return apr_pstrdup(pool, user);
    int len = static_cast<int>(std::strlen(user));
    char *key = static_cast<char *>(apr_palloc(pool, apr_base64_encode_len(len)));
    apr_base64_encode(key, user, len);
    return key;
}

std::string_view digest_entry_format(apr_pool_t *pool, const char *user, const char *key,
                                     const char *password, const char *realm) {
    const std::size_t key_len = std::strlen(key);
    const std::size_t user_len = std::strlen(user);
    const std::size_t realm_len = std::strlen(realm);
    const std::size_t password_len = std::strlen(password);
    unsigned char digest[APR_MD5_DIGESTSIZE];
    // user ":" realm ":" password, hashed in one call where it fits the
    // buffer: each call of APR's update costs about a hundred instructions,
    // and a list hashes one entry per item.
    char text[HASHED_TEXT_MAX];
    const std::size_t text_len = user_len + 1 + realm_len + 1 + password_len;
    if (text_len <= sizeof text) {
        char *p = text;
        std::memcpy(p, user, user_len);
        p += user_len;
        *p++ = ':';
        std::memcpy(p, realm, realm_len);
        p += realm_len;
        *p++ = ':';
        std::memcpy(p, password, password_len);
        apr_md5(digest, text, text_len);
        secure_wipe(text, text_len);
    } else {
        apr_md5_ctx_t md5;
        apr_md5_init(&md5);
        apr_md5_update(&md5, user, user_len);
        apr_md5_update(&md5, ":", 1);
        apr_md5_update(&md5, realm, realm_len);
        apr_md5_update(&md5, ":", 1);
        apr_md5_update(&md5, password, password_len);
        apr_md5_final(digest, &md5);
        secure_wipe(&md5, sizeof md5);
    }

    // key ":" realm ":" hash "\n", written in place: a list formats one per
    // item.
    const std::size_t len = key_len + 1 + realm_len + 1 + 2 * APR_MD5_DIGESTSIZE + 1;
    char *line = static_cast<char *>(apr_palloc(pool, len));
    if (line != nullptr) {
        char *p = line;
        std::memcpy(p, key, key_len);
        p += key_len;
        *p++ = ':';
        std::memcpy(p, realm, realm_len);
        p += realm_len;
        *p++ = ':';
        for (unsigned char byte : digest) {
            *p++ = HEX_DIGITS[byte >> 4];
            *p++ = HEX_DIGITS[byte & 0x0f];
        }
        *p = '\n';
    }
    secure_wipe(digest, sizeof digest);
    return line != nullptr ? std::string_view(line, len) : std::string_view();
}

// The web server (mod_authn_file) reads the file a line at a time with
// ap_cfg_getline, which strips white space (isspace) from both ends of the
// line; it skips a line that is then empty or begins with "#", and on the
// others takes user = ap_getword(':') and realm = ap_getword(':'): the first
// line whose two fields equal the user and the realm (strcmp) is the user's
// entry, whatever follows. ap_getword passes over the whole run of colons
// after a field, so "bob::realm:hash" and "bob:realm::hash" are bob's entry,
// as are "  bob:realm:hash" and "bob:realm" with no hash at all;
// "bob :realm:hash", "bob:realm :hash" and ":bob:realm:hash" (the key field
// empty) are not. Its string functions end the line at a NUL byte.
line_kind digest_line_classify(std::string_view text, std::string_view realm,
                               std::string_view *key) {
    const char *nul = static_cast<const char *>(std::memchr(text.data(), '\0', text.size()));
    std::size_t n = nul != nullptr ? static_cast<std::size_t>(nul - text.data()) : text.size();
    std::size_t i = 0;
    while (i < n && is_line_space(text[i]))
        ++i;
    while (n > i && is_line_space(text[n - 1]))
        --n;
    if (i == n || text[i] == '#')
        return LINE_OTHER;  // empty, or a comment

    // No key is longer than KEY_MAX, so a longer key field is decided.
    const std::size_t key_start = i;
    while (i < n && text[i] != ':' && i - key_start <= KEY_MAX)
        ++i;
    // The realm is never empty, so a line without a colon names none.
    if (i - key_start > KEY_MAX || i == n)
        return LINE_OTHER;
    const std::string_view field(text.data() + key_start, i - key_start);
    while (i < n && text[i] == ':')
        ++i;

    // The realm field runs to the next colon or the trimmed line's end.
    const std::size_t realm_start = i;
    while (i < n && text[i] != ':' && i - realm_start <= realm.size())
        ++i;
    if (std::string_view(text.data() + realm_start, i - realm_start) != realm)
        return LINE_OTHER;
    *key = field;
    return LINE_ENTRY;
}

// ap_cfg_getline reads on after a line that ends in "\" before its "\n"
// or "\r\n", dropping those characters: the lines are one to the reader.
bool digest_line_continues(std::string_view text) {
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    return !text.empty() && text.back() == '\\';
}

std::string_view digest_line_joined(std::string_view text) {
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (!text.empty() && text.back() == '\\')
        text.remove_suffix(1);
    return text;
}
