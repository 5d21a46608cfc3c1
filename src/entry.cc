// One entry of the user file, in the format of htdigest and the web server:
//
//   alice:Brand_1234:<md5 of "alice:Brand_1234:password" in lowercase hex>
//
// The key is the user name in the plain realm and its base64 form in the WS
// realm; the hash always covers the plain name.
#include "internal.h"

#include <apr_base64.h>
#include <apr_md5.h>
#include <apr_strings.h>

#include <cstring>

namespace {

// The longest name whose base64 form still fits in KEY_MAX bytes.
constexpr std::size_t WS_NAME_MAX = KEY_MAX / 4 * 3;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

bool digest_user_valid(const char *user, int ws) {
    std::string_view name(user);
    if (ws)
        return name.size() <= WS_NAME_MAX;
    // A line break would let the caller add lines of his own to the file,
    // and a colon would write an entry that can never match again.
    return name.size() <= KEY_MAX && name.find_first_of("\n\r:") == std::string_view::npos;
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
    apr_md5_ctx_t md5;
    unsigned char digest[APR_MD5_DIGESTSIZE];
    apr_md5_init(&md5);
    apr_md5_update(&md5, user, std::strlen(user));
    apr_md5_update(&md5, ":", 1);
    apr_md5_update(&md5, realm, std::strlen(realm));
    apr_md5_update(&md5, ":", 1);
    apr_md5_update(&md5, password, std::strlen(password));
    apr_md5_final(digest, &md5);

    char hex[2 * APR_MD5_DIGESTSIZE + 1];
    for (std::size_t i = 0; i < APR_MD5_DIGESTSIZE; ++i) {
        hex[2 * i] = HEX_DIGITS[digest[i] >> 4];
        hex[2 * i + 1] = HEX_DIGITS[digest[i] & 0x0f];
    }
    hex[2 * APR_MD5_DIGESTSIZE] = '\0';

    const char *line = apr_pstrcat(pool, key, ":", realm, ":", hex, "\n", nullptr);
    return std::string_view(line);
}

apr_status_t digest_entry_write(std::string_view entry, apr_file_t *file) {
    if (file == nullptr)
        return APR_EINVAL;
    return apr_file_write_full(file, entry.data(), entry.size(), nullptr);
}

bool digest_entry_matches(std::string_view prefix, bool file_ends, std::string_view key,
                          std::string_view realm) {
    if (!prefix.empty() && prefix.front() == '#')
        return false;
    std::size_t colon = prefix.find(':');
    if (colon == std::string_view::npos || sv_head(prefix, colon) != key)
        return false;
    std::string_view rest = prefix;
    rest.remove_prefix(colon + 1);
    std::size_t end = rest.find(':');
    // Without a second colon the realm field runs to the end of the line,
    // newline included, so it can only equal the realm when the file ends
    // right there, without a newline.
    if (end == std::string_view::npos)
        return file_ends && rest == realm;
    return sv_head(rest, end) == realm;
}
