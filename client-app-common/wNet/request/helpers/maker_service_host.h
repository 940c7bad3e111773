// The test whether a URL belongs to the maker's services, which decides whether a request carries
// the session key, which TLS rules it gets and whether it counts as a maker-service request.
//
// The maker's domains and the developer service domain are deployment values of the platform's
// URL utility (wnetutils/service_domains.h). A URL passes only when it splits cleanly, has the
// scheme http, https, ws or wss, carries no user info, and its host (lower-cased, port and one
// trailing "." ignored) consists of ASCII letters, digits, "-" and "." and is one of the domains
// or a subdomain of one. Look-alike hosts ("evil-<domain>", "<domain>.evil.com"), user-info tricks
// ("https://<domain>@evil.com") and non-ASCII hosts therefore never pass.
//
// Thread-safe: pure functions over the platform's settings.
#pragma once

#include <string>
#include <string_view>

#include "veklib/cstring.h"

namespace QV_webservice {

enum class MakerServiceKind {
  kNone,       // not a maker-service URL
  kDeveloper,  // a host of the developer service domain (its own public key)
  kMaker,      // a host of one of the maker's service domains
};

// Which kind of maker-service URL `url` (UTF-8) is; the developer test comes first.
MakerServiceKind ClassifyMakerServiceUrl(const Vek::CStringT<char>& url);

// 1 when `url` is a maker-service URL of either kind, else 0.
int IsMakerServiceUrl(const Vek::CStringT<char>& url);
int IsMakerServiceUrl(const Vek::CStringT<wchar_t>& url);

// 1 when the host of `url` ("https://" is put in front when it has no scheme) consists only of
// ASCII letters, digits, "-" and "." and equals `domain`, or the first occurrence of "." + domain
// in it ends the host. 0 when either is empty or the URL does not split.
int IsHostOfDomain(const Vek::CStringT<char>& url, const Vek::CStringT<char>& domain);
int IsHostOfDomain(const Vek::CStringT<wchar_t>& url, const Vek::CStringT<wchar_t>& domain);

// Removes every ":" followed by digits that stands before "/", "?", "#" or the end of the text.
std::string StripPort(std::string_view text);

}  // namespace QV_webservice
