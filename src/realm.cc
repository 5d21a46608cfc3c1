// SPDX-License-Identifier: Apache-2.0
// The device's two realms, named after its factory data: "BRAND_SERIAL"
// (plain) and "BRAND_WS_SERIAL" (WS), with fallbacks when data is missing.
#include "internal.h"

#include <unitinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace {

constexpr const char *FALLBACK_SERIAL = "";
constexpr const char *FALLBACK_BRAND = "MORV";
constexpr const char *PLAIN_SEPARATOR = "_";
constexpr const char *WS_SEPARATOR = "_WS_";

// How a missing factory value is taken. The query falls back always; a
// change of the user file falls back only for a key the unit lacks
// (ENOENT) and fails on any other cause, which may be gone a moment later
// (EMFILE in a busy daemon), rather than write or drop an entry in a realm
// the web server never asks for.
enum lookup_rule { FALL_BACK_ALWAYS, FAIL_UNLESS_ABSENT };

// The factory value of key, or fallback where rule allows one: APR_SUCCESS
// with *value set, or the errno value of a failed lookup that rule does
// not let fall back (logged at LOG_ERR). what names the value in the log.
apr_status_t factory_value(const char *key, const char *fallback, const char *what,
                           lookup_rule rule, const char **value) {
    errno = 0;  // so a stale value is never taken for the cause
    *value = unitinfo_get(key);
    if (*value != nullptr)
        return APR_SUCCESS;
    int err = errno;
    bool falls_back = rule == FALL_BACK_ALWAYS || err == ENOENT;
    errno = err;  // for %m, after the calls above
    syslog(falls_back ? LOG_WARNING : LOG_ERR, "Unable to read %s: %m", what);
    if (!falls_back)
        return err != 0 ? err : APR_EGENERAL;
    *value = fallback;
    return APR_SUCCESS;
}

// The realm of ws into buf, following rule. 1 for a buffer too small for
// the fallback; an errno value when rule fails a lookup (logged at
// LOG_ERR); 0 otherwise.
apr_status_t compose_realm(char *buf, std::size_t len, int ws, lookup_rule rule) {
    const char *sep = ws ? WS_SEPARATOR : PLAIN_SEPARATOR;
    // The buffer must hold at least the fallback realm, the separator alone.
    if (buf == nullptr || len < std::strlen(sep) + 1)
        return 1;

    // The values are only read here, during the call; no caching, so a
    // change of factory data shows at the next call.
    const char *serial = nullptr;
    const char *brand = nullptr;
    apr_status_t rv = factory_value("SERNO", FALLBACK_SERIAL, "serial number", rule, &serial);
    if (rv == APR_SUCCESS)
        rv = factory_value("BRAND", FALLBACK_BRAND, "brand", rule, &brand);
    if (rv != APR_SUCCESS)
        return rv;

    int n = std::snprintf(buf, len, "%s%s%s", brand, sep, serial);
    if (n == 0 || (n > 0 && static_cast<std::size_t>(n) < len))
        return 0;

    // Cut short or not formatted: a negative n counts as too long, too.
    syslog(LOG_WARNING, "%s%s", len <= static_cast<std::size_t>(n) ? "Buffer too small. " : "",
           "Using default realm '_'");
    std::snprintf(buf, len, "%s", sep);
    return 0;
}

}  // namespace

// A colon ends the realm field where the web server reads it, and a line
// break ends the entry: an entry in such a realm could never log in, and
// every set would add one more line the server never reaches.
apr_status_t digest_realm_for_update(char *buf, std::size_t len, int ws) {
    apr_status_t rv = compose_realm(buf, len, ws, FAIL_UNLESS_ABSENT);
    if (rv == APR_SUCCESS && std::strpbrk(buf, ":\r\n") != nullptr) {
        syslog(LOG_ERR, "Realm holds a colon or a line break, which the user file cannot hold");
        return EINVAL;
    }
    return rv;
}

extern "C" AUTHFILE_EXPORT int digest_realm_get(char *buf, size_t len, int ws) {
    int state = cancel_hold();
    int rc = compose_realm(buf, len, ws, FALL_BACK_ALWAYS) == 0 ? 0 : 1;
    cancel_resume(state);
    return rc;
}
