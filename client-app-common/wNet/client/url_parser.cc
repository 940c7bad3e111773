/*
 * Wraps a libcurl URL handle, turning wide text into UTF-8 on the way in and back on the way out.
 * The setters write parts into the handle, the getters read them through GetPart, and SplitQuery
 * works on the query obtained that way. Setting an empty URL gives the handle up early; from then
 * on setters do nothing or answer -1, and getters answer empty. Lifetime follows the reference
 * count, which starts at 0 and is raised to 1 by Create.
 */
#include "wNet/client/url_parser.h"

#include <new>
#include <string_view>

#include "veklib/utf8.h"

namespace QV_webservice {

namespace {

// libcurl's flag that appends the text to the query with a "&".
constexpr unsigned int kAppendQuery = CURLU_APPENDQUERY;

// The last URL part; Clear sets every part up to it to nothing.
constexpr int kLastPart = CURLUPART_ZONEID;

std::string Narrow(const std::wstring& text) { return Vek::WideToUtf8(text); }

// libcurl's escape of `text`; empty when it fails.
std::string Escape(const std::string& text) {
  std::string out;
  // libcurl allocates the result, so it is copied and then released with curl_free. Separators are
  // escaped too: "a&b" becomes "a%26b" and can no longer split a query.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped != nullptr) {
    out = escaped;
    curl_free(escaped);
  }
  return out;
}

}  // namespace

UrlParser::UrlParser() : handle_(curl_url()) {}

UrlParser::~UrlParser() {
  if (handle_ != nullptr) curl_url_cleanup(handle_);
}

UrlParser* UrlParser::Create() {
  auto* parser = new (std::nothrow) UrlParser();
  if (parser == nullptr) return nullptr;
  // The count is still 0 here, so the object is deleted directly; a decrement would give -1 and
  // never reach the destroy step.
  if (parser->handle_ == nullptr) {
    delete parser;
    return nullptr;
  }
  parser->increment();
  return parser;
}

void* UrlParser::query_interface(uint64_t id) {
  // No reference is added for the returned pointer; a caller that keeps it must call increment
  // itself.
  if (id == kParserObjectId) return this;
  if (id == kUrlParserFaceId) return static_cast<IUrlParser*>(this);
  return nullptr;
}

long UrlParser::increment() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

long UrlParser::decrement() {
  // fetch_sub answers the value before the subtraction, so a count of 1 gives left = 0 and
  // destroys the object. After that only the local may be read. The acquire-release order makes
  // other threads' earlier writes visible before the delete.
  const long left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) on_self_destroy();
  return left;
}

long UrlParser::count() const { return count_.load(std::memory_order_acquire); }

void UrlParser::on_self_destroy() { delete this; }

int UrlParser::SetUrlParts(const UrlParts_s& parts) {
  if (handle_ == nullptr) return -1;
  const std::pair<CURLUPart, const std::wstring*> ordered[] = {
      {CURLUPART_SCHEME, &parts.scheme},
      {CURLUPART_PORT, &parts.port},
      {CURLUPART_HOST, &parts.host},
      {CURLUPART_PATH, &parts.path},
  };
  for (const auto& [part, text] : ordered) {
    if (text->empty()) continue;
    // The first error ends the call: parts set before it stay in the handle, and no query
    // parameter is appended.
    const CURLUcode rc = curl_url_set(handle_, part, Narrow(*text).c_str(), 0);
    if (rc != CURLUE_OK) return static_cast<int>(rc);
  }
  for (const auto& [name, value] : parts.queryParams) AppendQueryParam(name, value, parts.escape);
  return 0;
}

int UrlParser::SetUrlWithFlags(const std::wstring& url, unsigned int flags) {
  if (handle_ == nullptr) return -1;
  if (url.empty()) {
    curl_url_cleanup(handle_);
    handle_ = nullptr;
    return -1;
  }
  return static_cast<int>(curl_url_set(handle_, CURLUPART_URL, Narrow(url).c_str(), flags));
}

int UrlParser::SetUrl(const std::wstring& url) { return SetUrlWithFlags(url, 0); }

void UrlParser::Clear() {
  if (handle_ == nullptr) return;
  // Only the contents go; the handle stays, so a new URL can be set afterwards.
  for (int part = CURLUPART_URL; part <= kLastPart; ++part) {
    (void)curl_url_set(handle_, static_cast<CURLUPart>(part), nullptr, 0);
  }
}

std::wstring UrlParser::GetPart(CURLUPart part) {
  if (handle_ == nullptr) return {};
  char* text = nullptr;
  if (curl_url_get(handle_, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::wstring out = Vek::Utf8ToWide(text);
  curl_free(text);
  return out;
}

std::wstring UrlParser::GetUrl() { return GetPart(CURLUPART_URL); }
std::wstring UrlParser::GetScheme() { return GetPart(CURLUPART_SCHEME); }
std::wstring UrlParser::GetUser() { return GetPart(CURLUPART_USER); }
std::wstring UrlParser::GetPassword() { return GetPart(CURLUPART_PASSWORD); }
std::wstring UrlParser::GetOptions() { return GetPart(CURLUPART_OPTIONS); }
std::wstring UrlParser::GetHost() { return GetPart(CURLUPART_HOST); }
std::wstring UrlParser::GetPort() { return GetPart(CURLUPART_PORT); }
std::wstring UrlParser::GetPath() { return GetPart(CURLUPART_PATH); }
std::wstring UrlParser::GetQuery() { return GetPart(CURLUPART_QUERY); }
std::wstring UrlParser::GetFragment() { return GetPart(CURLUPART_FRAGMENT); }
std::wstring UrlParser::GetZoneId() { return GetPart(CURLUPART_ZONEID); }

// Cuts at "&" and then at the first "=" of each piece: "a=1&b&=2&c=x=y" gives a to "1" and c to
// "x=y". Names are never unescaped, even with `decode`.
void UrlParser::SplitQuery(QueryParamMap& out, bool decode, bool plusAsSpace) {
  const std::wstring query = GetQuery();
  if (query.empty()) return;
  out.clear();
  const std::string text = Narrow(query);
  std::string_view rest(text);
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      std::string value(piece.substr(eq + 1));
      if (decode) {
        int length = 0;
        char* raw = curl_easy_unescape(nullptr, value.data(), static_cast<int>(value.size()), &length);
        if (raw != nullptr) {
          // The reported length is used because an unescaped "%00" puts a zero byte inside the
          // value, where a plain C-string copy would stop.
          value.assign(raw, static_cast<size_t>(length));
          curl_free(raw);
        } else {
          value.clear();
        }
        if (plusAsSpace) {
          for (char& c : value) {
            if (c == '+') c = ' ';
          }
        }
      }
      out.emplace(Vek::Utf8ToWide(piece.substr(0, eq)), Vek::Utf8ToWide(value));
    }
    // The last piece must leave here: npos + 1 wraps to 0, so remove_prefix would drop nothing and
    // the loop would never end.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

void UrlParser::GetQueryParams(QueryParamMap& out) { SplitQuery(out, false, false); }

void UrlParser::GetQueryParamsDecoded(QueryParamMap& out, bool plusAsSpace) { SplitQuery(out, true, plusAsSpace); }

void UrlParser::AppendQueryParam(const std::wstring& name, const std::wstring& value, bool escape) {
  if (handle_ == nullptr || name.empty() || value.empty()) return;
  std::string n = Narrow(name);
  std::string v = Narrow(value);
  if (escape) {
    n = Escape(n);
    v = Escape(v);
  }
  // With "a=1" already in the handle, adding b and "2" gives "a=1&b=2". The "=" is joined after
  // escaping so that it stays a separator.
  const std::string pair = n + "=" + v;
  (void)curl_url_set(handle_, CURLUPART_QUERY, pair.c_str(), kAppendQuery);
}

}  // namespace QV_webservice
