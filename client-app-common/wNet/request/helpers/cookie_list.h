// Lookup of one cookie in libcurl's cookie list (CURLINFO_COOKIELIST).
//
// Thread-safe (pure function); the caller keeps the list alive during the call.
#pragma once

#include <string>
#include <string_view>

struct curl_slist;

namespace QV_webservice {

// Finds the cookie `name` in `list`, whose entries are lines of libcurl's cookie-file form:
// domain, subdomain flag, path, secure flag, expiry, name and value, separated by one or more
// tabs (leading tabs are skipped). `value` is emptied first, then set from the first line whose
// name equals `name` exactly. 1 when that value is not empty; 0 for a null list, an empty name
// or no such cookie.
int FindCookieValue(const curl_slist* list, std::string_view name, std::string& value);

// The same for one line; true when the line is well formed and names `name`.
bool ParseCookieLine(std::string_view line, std::string_view name, std::string& value);

}  // namespace QV_webservice
