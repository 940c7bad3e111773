/*
 * Splits URLs into their parts through libcurl's URL parser and reduces a URL to its scheme and
 * host. Parse fills a libcurl handle owned by a unique_ptr, and GetPart copies single parts out of
 * it. MakeSchemeHostUrl first tries SlicePlainHttpUrl, which cuts the host out of the text by hand
 * and refuses any form it does not cover; a refusal sends the text to the parser. Both routes must
 * give the same answer, so the slicer may accept a new form only when libcurl would return the
 * same host and query for it.
 */
#include "wNet/request/url_helpers.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace QV_webservice::httprequest {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A parsed URL handle, or null when libcurl refuses the text.
UrlHandle Parse(const Vek::CStringT<char>& url) {
  UrlHandle handle(curl_url());
  if (!handle) return nullptr;
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return handle;
}

// Stores one part when libcurl gives it.
bool GetPart(CURLU* handle, CURLUPart part, Vek::CStringT<char>& out) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return false;
  out = value;
  // libcurl allocated this string for the caller, so curl_free has to release it, and only after
  // the assignment has taken the text.
  curl_free(value);
  return true;
}

constexpr std::string_view kHttpPrefix = "http://";
constexpr std::string_view kHttpsPrefix = "https://";
// The largest port libcurl accepts.
constexpr unsigned kMaxPort = 65535;
// The most digits of a port taken here (libcurl takes leading zeros; longer forms go to it).
constexpr size_t kMaxPortDigits = 5;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Four decimal numbers up to 255 without leading zeros: the one numeric host form libcurl gives
// back unchanged (it rewrites shortened, octal and hexadecimal forms).
bool IsPlainDottedQuad(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  // The bound includes host.size() so that a trailing dot is caught: "1.2.3." enters once more at
  // the end, finds no digits and is refused. An empty text fails the same way.
  while (i <= host.size()) {
    const size_t start = i;
    unsigned value = 0;
    while (i < host.size() && IsDigit(host[i])) {
      value = value * 10 + static_cast<unsigned>(host[i] - '0');
      // A fourth digit in a row ends the scan, so value never passes 9999 and cannot overflow.
      if (i - start >= 3) return false;
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0')) return false;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

bool IsPlainHost(std::string_view host) {
  if (host.empty()) return false;
  // A host that starts with a digit must be a full dotted quad: "3d.example" stops at the "d" and
  // is left to libcurl.
  if (!IsLetter(host.front())) return IsPlainDottedQuad(host);
  for (char c : host) {
    if (!IsLetter(c) && !IsDigit(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool IsPlainPort(std::string_view port) {
  if (port.empty() || port.size() > kMaxPortDigits) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= kMaxPort;
}

}  // namespace

bool SlicePlainHttpUrl(std::string_view url, PlainHttpUrl& out) {
  bool secure = false;
  std::string_view rest;
  if (url.substr(0, kHttpsPrefix.size()) == kHttpsPrefix) {
    secure = true;
    rest = url.substr(kHttpsPrefix.size());
  } else if (url.substr(0, kHttpPrefix.size()) == kHttpPrefix) {
    rest = url.substr(kHttpPrefix.size());
  } else {
    return false;
  }
  // Blanks, controls, backslashes and bytes past ASCII are where libcurl refuses or rewrites.
  for (char c : url) {
    // Bytes past ASCII fail whether char is signed (negative, so below the blank) or unsigned
    // (above "~").
    if (c <= ' ' || c > '~' || c == '\\') return false;
  }
  const size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view host = authority;
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    // User data is refused as well: in "user:pw@host" the text after the colon is no port, and in
    // "user@host" the "@" is no host character.
    if (!IsPlainPort(authority.substr(colon + 1))) return false;
  }
  if (!IsPlainHost(host)) return false;
  std::string_view query;
  const size_t hash = url.find('#');
  const size_t question = url.find('?');
  if (question != std::string_view::npos && question < hash) {
    query = url.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1);
  }
  out.secure = secure;
  out.host = host;
  out.query = query;
  return true;
}

bool ParseUrlComponents(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme, Vek::CStringT<char>& host,
                        Vek::CStringT<char>& path, Vek::CStringT<char>& query) {
  if (url.IsEmpty()) return false;
  const int separator = url.Find("://");
  if (separator < 0) return false;
  const int question = url.Find('?');
  if (question >= 0 && question < separator) return false;
  UrlHandle handle = Parse(url);
  if (!handle) return false;
  GetPart(handle.get(), CURLUPART_SCHEME, scheme);
  GetPart(handle.get(), CURLUPART_HOST, host);
  Vek::CStringT<char> rawPath;
  if (GetPart(handle.get(), CURLUPART_PATH, rawPath)) {
    // "/a/b" becomes "a/b", "/" becomes empty and "//a" becomes "/a".
    if (rawPath.StartsWith("/")) rawPath.Delete(0, 1);
    path = rawPath;
  }
  GetPart(handle.get(), CURLUPART_QUERY, query);
  return true;
}

bool ParseUrlComponentsWithPort(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme,
                                Vek::CStringT<char>& host, Vek::CStringT<char>& path, Vek::CStringT<char>& query,
                                Vek::CStringT<char>& port) {
  if (!ParseUrlComponents(url, scheme, host, path, query)) return false;
  UrlHandle handle = Parse(url);
  if (handle) GetPart(handle.get(), CURLUPART_PORT, port);
  return true;
}

Vek::CStringT<char> MakeSchemeHostUrl(const Vek::CStringT<char>& url) {
  const bool prefixed = url.Find("://") < 0;
  // The common plain forms (every request of a module asks) are sliced without libcurl's parser,
  // with its answer.
  PlainHttpUrl plain;
  if (!prefixed && SlicePlainHttpUrl(url.view(), plain)) {
    std::string text(plain.secure ? kHttpsPrefix : kHttpPrefix);
    text.append(plain.host);
    return Vek::CStringT<char>(std::move(text));
  }
  Vek::CStringT<char> full = url;
  if (prefixed) full = "https://" + url;
  UrlHandle handle = Parse(full);
  if (!handle) return full;
  Vek::CStringT<char> scheme;
  Vek::CStringT<char> host;
  GetPart(handle.get(), CURLUPART_SCHEME, scheme);
  GetPart(handle.get(), CURLUPART_HOST, host);
  if (prefixed) return host;
  return scheme + "://" + host;
}

}  // namespace QV_webservice::httprequest
