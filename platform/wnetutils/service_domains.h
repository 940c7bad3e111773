// Which hosts belong to the maker's services.
//
// The deployment names them in the settings source:
//   "wnetutils.maker_domains": up to five domain names (array of strings); a host is a maker host
//       when it equals one of them or ends in "." + one of them;
//   "wnetutils.developer_domain": the developer service domain (string).
// Without settings the names are the defaults below, under the reserved ".test" top-level domain,
// so that an unconfigured build never sends maker credentials to a host somebody else owns.
//
// Each domain is also offered as a URL pattern (ECMAScript syntax) that matches a whole URL of the
// schemes http, https, ws or wss on that domain or a subdomain, without user info and without a
// port (callers strip the port first), with any path, query and fragment.
//
// Thread-safe: settings are read on every call, so a test may change them at any time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wnetutils {

inline constexpr int kMakerDomainPatternCount = 5;

// Flags of IsMakerDomainUrl.
enum MakerDomainFlags : int {
  kMakerDomainsOnly = 0,           // the maker's service domains
  kIncludeDeveloperDomain = 1,     // the developer service domain counts too
};

// The configured maker domains (lower-cased, at most five, empty entries dropped).
std::vector<std::string> MakerDomains();
// The configured developer domain (lower-cased).
std::string DeveloperDomain();

// The pattern of maker domain `index` (0 to 4); empty when the index is out of range or fewer
// domains are configured (an empty pattern matches nothing a caller asks about).
std::string MakerDomainPattern(int index);
// The pattern of the developer domain; empty when none is configured.
std::string DeveloperDomainPattern();

// The pattern for one domain name.
std::string PatternForDomain(std::string_view domain);

// True when `url` splits and its host (a trailing "." ignored) is a maker domain or one of its
// subdomains, or, with kIncludeDeveloperDomain, the developer domain or one of its subdomains.
bool IsMakerDomainUrl(std::string_view url, int flags);

// True when `host` (lower-case, no port) equals `domain` or ends in "." + `domain`.
bool HostIsInDomain(std::string_view host, std::string_view domain);

}  // namespace wnetutils
