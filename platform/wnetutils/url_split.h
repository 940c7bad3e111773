// Splitting an absolute URL into its parts.
//
// Only absolute URLs of the form scheme "://" authority [path] ["?" query] ["#" fragment] are
// split; callers that hold a bare host put "https://" in front first. The splitter never
// percent-decodes and never allocates beyond the parts it returns.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace wnetutils {

// URLs longer than this are refused (a URL that long is not one the library sends).
inline constexpr size_t kMaxUrlLength = 64 * 1024;

struct UrlParts {
  std::string scheme;     // lower-cased, e.g. "https"
  std::string user_info;  // text before "@" in the authority, as written ("user:pass")
  std::string host;       // lower-cased; an IPv6 literal without its brackets
  int port = -1;          // -1 when the URL names no port
  std::string path;       // "/a/b" as written; empty when the URL has none
  std::string query;      // text after "?" (without it); empty when none
  std::string fragment;   // text after "#" (without it); empty when none
  bool has_query = false;     // the URL holds a "?" (the query may still be empty)
  bool has_fragment = false;  // the URL holds a "#"
  bool ipv6_host = false;     // the host was written in brackets

  // The port the URL names, else the scheme's well-known port (80 for http and ws, 443 for https
  // and wss, 21 for ftp), else -1.
  int EffectivePort() const;
  // The host as it goes back into a URL: brackets around an IPv6 literal.
  std::string HostForUrl() const;
};

// Splits `url`. Returns false, leaving `parts` unspecified, when the text is empty, longer than
// kMaxUrlLength, holds control characters or blanks, has no valid scheme followed by "://", has an
// empty host, or has a port that is not a decimal number from 0 to 65535 (an empty port after ":"
// counts as no port).
bool SplitUrl(std::string_view url, UrlParts& parts);

// The parts of a URL as views into its text; scheme and host as written (not lower-cased).
struct UrlPartViews {
  std::string_view scheme;
  std::string_view user_info;
  std::string_view host;
  int port = -1;
  std::string_view path;
  std::string_view query;
  std::string_view fragment;
  bool has_query = false;
  bool has_fragment = false;
  bool ipv6_host = false;
};

// SplitUrl without copies, for callers on every request's path: the same checks and answer, the
// views pointing into `url` (which must outlive them).
bool SplitUrlViews(std::string_view url, UrlPartViews& parts);

}  // namespace wnetutils
