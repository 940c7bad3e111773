// URL helpers on libcurl's URL interface: splitting a URL into its parts and the scheme-and-host
// form used for proxy look-ups.
//
// Pure functions: any thread.
#pragma once

#include <string_view>

#include "veklib/cstring.h"
#include "wNet/wnet_export.h"

namespace QV_webservice::httprequest {

// Splits `url`. False for an empty text, a text without "://", a text whose first "?" stands before
// its first "://", or one libcurl cannot parse (schemes libcurl does not support are accepted).
// Each part libcurl gives is stored; a part it cannot give leaves its out-text unchanged. The path
// loses one leading "/".
WNET_EXPORT bool ParseUrlComponents(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme,
                                    Vek::CStringT<char>& host, Vek::CStringT<char>& path,
                                    Vek::CStringT<char>& query);

// `ParseUrlComponents`, and the port when the URL names one.
WNET_EXPORT bool ParseUrlComponentsWithPort(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme,
                                            Vek::CStringT<char>& host, Vek::CStringT<char>& path,
                                            Vek::CStringT<char>& query, Vek::CStringT<char>& port);

// The parts of a plain http or https URL, as views into the text they were sliced from.
struct PlainHttpUrl {
  bool secure = false;     // "https"
  std::string_view host;   // as libcurl's URL interface gives it (case kept)
  std::string_view query;  // after the first "?" of the URL and before its "#"; empty when none
};

// Slices the common simple form of an http(s) URL without libcurl's parser: a lower-case
// "http://" or "https://", printable ASCII only, a host of letters, digits, "." and "-" that
// starts with a letter or is a dotted IPv4 address in its plain form, and an optional port of 1
// to 5 digits up to 65535. True only when libcurl's URL interface would take the text and give
// this same host and query; false for everything else, which the caller hands to libcurl. Runs
// for every request, so it allocates nothing.
[[nodiscard]] WNET_EXPORT bool SlicePlainHttpUrl(std::string_view url, PlainHttpUrl& out);

// "scheme://host" of `url`; the host alone when `url` has no scheme; `url` itself (with "https://"
// put in front when it had no scheme) when it cannot be parsed.
WNET_EXPORT Vek::CStringT<char> MakeSchemeHostUrl(const Vek::CStringT<char>& url);

}  // namespace QV_webservice::httprequest
