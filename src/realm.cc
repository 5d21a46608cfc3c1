// The device's two realms, named after its factory data: "BRAND_SERIAL"
// (plain) and "BRAND_WS_SERIAL" (WS), with fallbacks when data is missing.
#include "internal.h"

#include <unitinfo.h>

#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace {

constexpr const char *FALLBACK_SERIAL = "";
constexpr const char *FALLBACK_BRAND = "MORV";
constexpr const char *PLAIN_SEPARATOR = "_";
constexpr const char *WS_SEPARATOR = "_WS_";

}  // namespace

static int realm_get(char *buf, size_t len, int ws) {
    const char *sep = ws ? WS_SEPARATOR : PLAIN_SEPARATOR;
    // The buffer must hold at least the fallback realm, the separator alone.
    if (buf == nullptr || len < std::strlen(sep) + 1)
        return 1;

    // The values are only read here, during the call; no caching, so a
    // change of factory data shows at the next call.
    const char *serial = unitinfo_get("SERNO");
    if (serial == nullptr) {
        syslog(LOG_WARNING, "Unable to read serial number: %m");
        serial = FALLBACK_SERIAL;
    }
    const char *brand = unitinfo_get("BRAND");
    if (brand == nullptr) {
        syslog(LOG_WARNING, "Unable to read brand: %m");
        brand = FALLBACK_BRAND;
    }

    int n = std::snprintf(buf, len, "%s%s%s", brand, sep, serial);
    if (n == 0 || (n > 0 && static_cast<size_t>(n) < len))
        return 0;

    // Cut short or not formatted: a negative n counts as too long, too.
    syslog(LOG_WARNING, "%s%s", len <= static_cast<size_t>(n) ? "Buffer too small. " : "",
           "Using default realm '_'");
    std::snprintf(buf, len, "%s", sep);
    return 0;
}

extern "C" AUTHFILE_EXPORT int digest_realm_get(char *buf, size_t len, int ws) {
    int state = cancel_hold();
    int rc = realm_get(buf, len, ws);
    cancel_resume(state);
    return rc;
}
