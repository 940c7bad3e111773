// URL helpers on libcurl's URL interface: splitting a URL into its parts and the scheme-and-host
// form used for proxy look-ups.
//
// Pure functions: any thread.
#pragma once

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

// "scheme://host" of `url`; the host alone when `url` has no scheme; `url` itself (with "https://"
// put in front when it had no scheme) when it cannot be parsed.
WNET_EXPORT Vek::CStringT<char> MakeSchemeHostUrl(const Vek::CStringT<char>& url);

}  // namespace QV_webservice::httprequest
