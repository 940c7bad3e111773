// Request signing: an HMAC-SHA256 over a canonical text of a request URI and key/value pairs, and
// the texts the host signs itself (see the CQVCUrlRequest members GenSignString_*).
//
// Pure functions: any thread. Keys and values are wiped after use and never logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "veklib/cstring.h"
#include "veklib/sensitive_string.h"
#include "wNet/wnet_export.h"

namespace QV_webservice::httprequest {

// RFC 2104 with SHA-256 (a key longer than the 64-byte block is digested first).
WNET_EXPORT std::array<uint8_t, 32> HmacSha256(const void* key, size_t keyLength, const void* data,
                                               size_t dataLength);

using SignPairs = std::map<Vek::CStringT<wchar_t>, Vek::CStringT<char>>;
using RecordedPostPairs = std::multimap<Vek::CStringT<wchar_t>, Vek::CSensitiveStringT<char>>;

// The canonical text "request-uri=<uri>&k1=v1&k2=v2" of `pairs` (ordered by key) once the request's
// post pairs have been merged in (they win over the caller's); `names` gets "k1,k2". 1 when signed
// and the Base64 MAC appended to `header`; 0 for an empty key or URI (nothing changes). The HMAC key
// is every byte of the key's UTF-8 form.
WNET_EXPORT int SignCanonicalText(SignPairs& pairs, const RecordedPostPairs& requestPairs, Vek::CStringT<char>& names,
                                  Vek::CStringT<wchar_t>& header, const Vek::CSensitiveStringT<wchar_t>& key,
                                  const Vek::CStringT<wchar_t>& uri);

}  // namespace QV_webservice::httprequest
