// SPDX-License-Identifier: Apache-2.0
// The device's one setting, initial_root_password, from /etc/authfile.conf:
//
//   # comment
//   initial_root_password=VALUE
//
// VALUE is the rest of the line after the first "=", exactly as it stands.
// The file decides root's password, so it is trusted only when it is a
// regular file owned by root that no one else may write.
#include "internal.h"

#include <apr_strings.h>

#include <syslog.h>

namespace {

constexpr std::string_view ROOT_PASSWORD_KEY = "initial_root_password";
// The file holds one short setting. The limit keeps a huge file out of
// memory and its size within size_t, which has 32 bits on the device: a
// size past 4 GiB would wrap there and leave a wrong-sized buffer.
constexpr apr_off_t CONF_SIZE_MAX = 64 * 1024;

bool conf_trusted(const apr_finfo_t &info) {
    return info.filetype == APR_REG && info.user == 0 &&
           (info.protection & (APR_FPROT_GWRITE | APR_FPROT_WWRITE)) == 0;
}

// The first value of key in text, or an empty view.
std::string_view find_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        std::string_view line = sv_head(text, text.find('\n'));
        text.remove_prefix(line.size() < text.size() ? line.size() + 1 : line.size());
        if (line.empty() || line.front() == '#')
            continue;
        std::size_t eq = line.find('=');
        if (eq != std::string_view::npos && sv_head(line, eq) == key) {
            line.remove_prefix(eq + 1);
            return line;
        }
    }
    return {};
}

}  // namespace

const char *config_initial_root_password(apr_pool_t *pool) {
    apr_file_t *file = nullptr;
    if (file_open_retrying(&file, AUTHFILE_CONF, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool) !=
        APR_SUCCESS) {
        syslog(LOG_ERR, "No initial root password configured");
        return nullptr;
    }
    apr_finfo_t info;
    if (apr_file_info_get(&info, APR_FINFO_TYPE | APR_FINFO_USER | APR_FINFO_PROT | APR_FINFO_SIZE,
                          file) != APR_SUCCESS ||
        !conf_trusted(info)) {
        (void)apr_file_close(file);
        syslog(LOG_ERR, "Unsafe owner or mode of /etc/authfile.conf");
        return nullptr;
    }
    if (info.size > CONF_SIZE_MAX) {
        (void)apr_file_close(file);
        syslog(LOG_ERR, "No initial root password configured");
        return nullptr;
    }
    std::size_t size = static_cast<std::size_t>(info.size);
    char *text = static_cast<char *>(apr_palloc(pool, size + 1));
    apr_size_t got = 0;
    apr_status_t rv = apr_file_read_full(file, text, size, &got);
    (void)apr_file_close(file);
    if (rv != APR_SUCCESS && !APR_STATUS_IS_EOF(rv)) {
        syslog(LOG_ERR, "No initial root password configured");
        return nullptr;
    }
    std::string_view value = find_value({text, got}, ROOT_PASSWORD_KEY);
    // The caller wipes the copy it gets; the file's text holds the password too.
    const char *password = value.empty() ? nullptr : apr_pstrmemdup(pool, value.data(), value.size());
    secure_wipe(text, got);
    if (password == nullptr)
        syslog(LOG_ERR, "No initial root password configured");
    return password;
}
