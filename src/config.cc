// SPDX-License-Identifier: Apache-2.0
// The device's one setting, initial_root_password, from /etc/authfile.conf:
//
//   # comment
//   initial_root_password=VALUE
//
// VALUE is the rest of the line after the first "=", exactly as it stands.
// The file holds root's password, so it is used only as ssh uses a private
// key: a regular file owned by root that no one else may read, write or
// execute (mode 0600 or tighter). Anything else is refused with a message
// that says what to change.
#include "internal.h"

#include <apr_portable.h>
#include <apr_strings.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr std::string_view ROOT_PASSWORD_KEY = "initial_root_password";
// The file holds one short setting. The limit keeps a huge file out of
// memory and its size within size_t, which has 32 bits on the device: a
// size past 4 GiB would wrap there and leave a wrong-sized buffer.
constexpr off_t CONF_SIZE_MAX = 64 * 1024;

// Whether the file may be used; logs what to change when not.
bool conf_trusted(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) {
        syslog(LOG_ERR, "Unsafe %s: not a regular file; make it a file owned by root, mode 0600",
               AUTHFILE_CONF);
        return false;
    }
    if (st.st_uid != 0) {
        syslog(LOG_ERR, "Unsafe owner of %s: it must belong to root (chown root %s)",
               AUTHFILE_CONF, AUTHFILE_CONF);
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        syslog(LOG_ERR, "Unsafe mode %04o of %s: only root may have access (chmod 0600 %s)",
               static_cast<unsigned>(st.st_mode & 07777), AUTHFILE_CONF, AUTHFILE_CONF);
        return false;
    }
    return true;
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
    // Read under the operation lock: a FIFO or a device planted there must
    // not block the open, and its type is checked through the descriptor.
    apr_os_file_t fd = open_retrying(AUTHFILE_CONF, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    apr_file_t *file = nullptr;
    if (fd < 0 || apr_os_file_put(&file, &fd, APR_FOPEN_READ, pool) != APR_SUCCESS) {
        if (fd >= 0)
            (void)close(fd);
        syslog(LOG_ERR, "No initial root password configured");
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        (void)apr_file_close(file);
        syslog(LOG_ERR, "No initial root password configured");
        return nullptr;
    }
    if (!conf_trusted(st)) {
        (void)apr_file_close(file);
        return nullptr;
    }
    if (st.st_size > CONF_SIZE_MAX) {
        (void)apr_file_close(file);
        syslog(LOG_ERR, "No initial root password configured");
        return nullptr;
    }
    std::size_t size = static_cast<std::size_t>(st.st_size);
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
