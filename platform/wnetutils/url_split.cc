/*
 * Cuts an absolute URL into scheme, user info, host, port, path, query and fragment. SplitUrlViews
 * does all the parsing and checking: it isolates the authority first, takes user info and port off
 * it, then divides what follows. SplitUrl runs it and copies the views into owned strings,
 * lower-casing scheme and host. Results are built in a local and assigned at the end, so a refused
 * URL never leaves half-filled parts.
 */
#include "wnetutils/url_split.h"

namespace wnetutils {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !IsAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Characters that never stand in a registered host name.
bool ValidRegisteredHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    switch (c) {
      case '[': case ']': case '\\': case '<': case '>': case '"': case '^': case '`':
      case '{': case '|': case '}': case '@': case ':': case '/': case '?': case '#':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Checks the characters, not the grouping of the address. "fe80::1%25eth0" is cut at the first "%"
// into the address "fe80::1" and the zone "25eth0"; a "%" with nothing after it is refused.
bool ValidIpv6Literal(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return false;
  size_t zone = text.find('%');
  std::string_view address = text.substr(0, zone);
  for (char c : address) {
    if (!IsHexDigit(c) && c != ':' && c != '.') return false;
  }
  if (zone != std::string_view::npos) {
    std::string_view zone_id = text.substr(zone + 1);
    if (zone_id.empty()) return false;
    for (char c : zone_id) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '%' && c != '.' && c != '_' && c != '-' && c != '~') {
        return false;
      }
    }
  }
  return true;
}

// Parses a decimal port of at most five digits; empty text is "no port".
bool ParsePort(std::string_view text, int& port) {
  if (text.empty()) {
    port = -1;
    return true;
  }
  // The length cap keeps the sum below at 99999 or less, so it cannot overflow before the range
  // check. Leading zeros count as digits: "00080" gives 80, "000080" is refused.
  if (text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return true;
}

}  // namespace

int UrlParts::EffectivePort() const {
  // Port 0 counts as named, since only -1 means none. The comparisons below expect a lower-case
  // scheme, which SplitUrl provides.
  if (port >= 0) return port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

std::string UrlParts::HostForUrl() const { return ipv6_host ? "[" + host + "]" : host; }

bool SplitUrlViews(std::string_view url, UrlPartViews& parts) {
  if (url.empty() || url.size() > kMaxUrlLength) return false;
  // Read as unsigned, so bytes from 0x80 up are not taken for negative values and refused as
  // control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  UrlPartViews out;
  out.scheme = url.substr(0, scheme_end);
  if (!ValidScheme(out.scheme)) return false;

  size_t authority_start = scheme_end + 3;
  // The authority ends at the first of these, so an "@" or ":" in the path or query is never read
  // as user info or port.
  size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);

  // The last "@" separates: "a@b@host" gives the user info "a@b" and the host "host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.user_info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }

  std::string_view host;
  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // ":8080" remains.
    host = authority.substr(1, close - 1);
    if (!ValidIpv6Literal(host)) return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
    }
    out.ipv6_host = true;
  } else {
    // Without a colon, npos makes the next line take the whole authority. With several, all but
    // the last stay in the host, and ValidRegisteredHost refuses it.
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (!ValidRegisteredHost(host)) return false;
  }
  if (host.empty()) return false;
  if (!ParsePort(port_text, out.port)) return false;
  out.host = host;

  std::string_view rest = url.substr(authority_end);
  // The fragment goes first because it may hold a "?": "/a#b?c" has the fragment "b?c" and no
  // query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.has_fragment = true;
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    out.has_query = true;
    out.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  out.path = rest;
  parts = out;
  return true;
}

bool SplitUrl(std::string_view url, UrlParts& parts) {
  UrlPartViews views;
  if (!SplitUrlViews(url, views)) return false;
  UrlParts out;
  out.scheme = LowerAscii(views.scheme);
  out.user_info = std::string(views.user_info);
  out.host = LowerAscii(views.host);
  out.port = views.port;
  out.path = std::string(views.path);
  out.query = std::string(views.query);
  out.fragment = std::string(views.fragment);
  out.has_query = views.has_query;
  out.has_fragment = views.has_fragment;
  out.ipv6_host = views.ipv6_host;
  parts = std::move(out);
  return true;
}

}  // namespace wnetutils
