// CQVCUrlRequest: credentials and the identity a request carries (bearer token, header updates,
// the session-key cookie, the credential test of the redirect gate), cookies the server set, the
// response-header readers into maps, URL encoding and the remaining connection switches.
//
// Filled on the caller's thread before the request runs. Tokens, cookies and keys are sensitive
// texts and never reach a log.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/helpers/session_key_provider.h"
#include "wNet/request/helpers/vorl_helper.h"
#include "wNet/request/request_listeners.h"

namespace QV_webservice::httprequest {

namespace {

constexpr char kBearerPrefix[] = "Authorization: Bearer ";

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Whether the header line `line` is a line of the header `name`: the name at the start of the
// line (without regard to case), followed by ":". A name that already ends in ":" or a blank (the
// bearer prefix "Authorization: Bearer ") is matched as a prefix. Another header whose value
// merely mentions the name is not one of its lines.
bool IsLineOfHeader(std::string_view line, std::string_view name) {
  if (name.empty() || line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  if (name.back() == ':' || name.back() == ' ') return true;
  return line.size() > name.size() && line[name.size()] == ':';
}

}  // namespace

void CQVCUrlRequest::DoUpdateHead(const char* name, const std::string& line) {
  curl_slist* rebuilt = nullptr;
  bool replaced = false;
  auto append = [&rebuilt](const char* text) {
    curl_slist* grown = curl_slist_append(rebuilt, text);
    if (grown != nullptr) rebuilt = grown;
  };
  for (const curl_slist* item = header_list_; item != nullptr; item = item->next) {
    if (item->data == nullptr) continue;
    if (!IsLineOfHeader(item->data, name)) {
      append(item->data);
    } else if (!replaced) {
      append(line.c_str());
      replaced = true;
    }
    // Further lines of the same header are dropped: one value goes out, the new one.
  }
  if (!replaced) append(line.c_str());
  curl_slist_free_all(header_list_);
  header_list_ = rebuilt;
}

int CQVCUrlRequest::UpdateHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                                 const Vek::CStringT<wchar_t>& value) {
  if (line.IsEmpty() || name.IsEmpty()) return 0;
  const std::string utf8 = Vek::WideToUtf8(line.view());
  if (HasLineBreak(utf8)) return 0;
  if (name == L"QX-CAP") qx_cap_value_ = Vek::WideToUtf8(value.view());
  if (name == L"QX-JACID") qx_jacid_value_ = Vek::WideToUtf8(value.view());
  if (name == L"QX-CID") qx_cid_value_ = Vek::WideToUtf8(value.view());
  DoUpdateHead(Vek::WideToUtf8(name.view()).c_str(), utf8);
  return 1;
}

void CQVCUrlRequest::SetAccessToken(const Vek::CSensitiveStringT<wchar_t>& token) {
  if (token.IsEmpty() || easy_ == nullptr) return;
  std::string line = kBearerPrefix + Vek::WideToUtf8(token.view());
  if (!HasLineBreak(line)) {
    DoUpdateHead(kBearerPrefix, line);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  }
  std::fill(line.begin(), line.end(), '\0');
}

void CQVCUrlRequest::SetEnableWinExtendProtectedAuth(int /*enable*/) {
  // Extended protection for integrated Windows authentication is an option of a Windows build of
  // libcurl; this libcurl has no such option.
}

void CQVCUrlRequest::SetEnableHandleRedirectProxy(int enable) {
  if (enable == 0) return;
  WLOG(3, "Ep4wHn7QzM2", << " enable  handle redirect proxy:" << enable);
  handle_redirect_proxy_ = enable;
}

void CQVCUrlRequest::SetConnectOnly() {
  KeepHandleApart();  // the connection stays with the handle
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
}

void CQVCUrlRequest::SetIMAPCommand(const std::string& command, std::string& response) {
  if (easy_ == nullptr) return;
  KeepHandleApart();
  // The caller asked for an IMAP command: this request's own URL may be imap or imaps (still
  // never a redirect to them, nor any other scheme).
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https,imap,imaps");
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, command.c_str());
  imap_response_ = &response;
  (void)InstallCurlCallbacks();  // the reply text becomes the header sink
}

int CQVCUrlRequest::CookieFind(const char* name) const { return HasNameNoCase(cookies_, name); }

bool CQVCUrlRequest::HasVorlCredentials() const {
  if (need_add_identity_headers_ != 0) return true;
  if (cookies_.count(Vek::CStringT<wchar_t>(L"QX-SESS-KEY")) > 0) return true;
  for (const curl_slist* item = header_list_; item != nullptr; item = item->next) {
    if (item->data == nullptr) continue;
    if (std::strncmp(item->data, kBearerPrefix, sizeof(kBearerPrefix) - 1) == 0) return true;
    if (std::strstr(item->data, wNet::kSessionKeyCookieName) != nullptr) return true;
  }
  return false;
}

void CQVCUrlRequest::AttachSessionKey(const Vek::CSensitiveStringT<char>& key,
                                      const Vek::CSensitiveStringT<char>& cookieValue) {
  if (key.IsEmpty() || cookieValue.IsEmpty()) return;
  if (AddCookie(Vek::CStringT<wchar_t>(Vek::Utf8ToWide(wNet::kSessionKeyCookieName)), cookieValue) == 0) return;
  SetSessionKey(key);
  SetNeedAddVorlHead(1);
}

int CQVCUrlRequest::ParseCookies(const std::set<Vek::CStringT<char>>& names,
                                 std::map<Vek::CStringT<char>, CookieItem_s>& out) {
  if (names.empty()) return 1;
  for (const std::string& rawLine : GetResponseHeaderLines()) {
    std::string_view line = Trim(rawLine);
    if (line.substr(0, 11) != "Set-Cookie:") continue;
    const std::string_view cookie = Trim(line.substr(11));
    for (const Vek::CStringT<char>& name : names) {
      if (name.IsEmpty() || cookie.substr(0, name.GetLength()) != name.view()) continue;
      CookieItem_s item;
      bool found = false;
      std::string_view rest = cookie;
      while (!rest.empty()) {
        const size_t semicolon = rest.find(';');
        const std::string_view part = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        const size_t equals = part.find('=');
        if (equals == std::string_view::npos) {
          const std::string flag = Lower(Trim(part));
          if (flag == "secure") item.secure = 1;
          if (flag == "httponly") item.http_only = 1;
          continue;
        }
        const std::string_view left = Trim(part.substr(0, equals));
        const std::string_view right = Trim(part.substr(equals + 1));
        if (left == name.view()) {
          item.value = right;
          found = true;
          continue;
        }
        const std::string attribute = Lower(left);
        if (attribute == "expires") {
          int64_t seconds = 0;
          if (CVorlHelper::HttpDateToTime(Vek::CStringT<char>(right), seconds)) item.expires = seconds;
        } else if (attribute == "domain") {
          item.domain = right;
        } else if (attribute == "path") {
          item.path = right;
        }
      }
      if (found) out[name] = item;
    }
  }
  return 1;
}

void CQVCUrlRequest::GetAllResponseHead(std::multimap<std::string, std::string>& out) {
  out.clear();
  for (const std::string& line : GetResponseHeaderLines()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.emplace(std::string(Trim(std::string_view(line).substr(0, colon))),
                std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
}

void CQVCUrlRequest::GetAllResponseHead(std::map<std::string, std::string>& out) {
  out.clear();
  for (const std::string& line : GetResponseHeaderLines()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.emplace(std::string(Trim(std::string_view(line).substr(0, colon))),
                std::string(Trim(std::string_view(line).substr(colon + 1))));  // a first value stays
  }
}

void CQVCUrlRequest::SinkFileSize(const Vek::CStringT<wchar_t>& path) {
  if (file_service_sink_ == nullptr) return;
  int64_t total = 0;
  Vek::CStringT<char> range;
  if (GetResponseHead("Content-Range", range) != 0) {
    const size_t slash = range.view().find('/');
    if (slash != std::string_view::npos) {
      int64_t parsed = 0;
      bool digits = slash + 1 < range.view().size();
      for (char c : range.view().substr(slash + 1)) {
        if (c < '0' || c > '9' || parsed > (INT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        parsed = parsed * 10 + (c - '0');
      }
      if (digits) total = parsed;
    }
  }
  file_service_sink_->OnFileSize(path, total);
}

namespace {

template <typename Text>
int Escape(CURL* easy, const Text& text, Text& out) {
  out.Empty();
  if (text.IsEmpty()) return 1;
  CURL* handle = easy != nullptr ? easy : curl_easy_init();
  if (handle == nullptr) return 0;
  char* escaped = curl_easy_escape(handle, text.GetString(), static_cast<int>(text.view().size()));
  if (easy == nullptr) curl_easy_cleanup(handle);
  if (escaped == nullptr) return 0;
  out = Text(std::string_view(escaped));
  std::memset(escaped, 0, std::strlen(escaped));  // the text may be a secret
  curl_free(escaped);
  return 1;
}

}  // namespace

int CQVCUrlRequest::UrlEncode(const Vek::CStringT<char>& text, Vek::CStringT<char>& out) {
  if (easy_ == nullptr && !text.IsEmpty()) {
    out.Empty();
    return 0;
  }
  return Escape(easy_, text, out);
}

int CQVCUrlRequest::UrlEncode(const Vek::CSensitiveStringT<char>& text, Vek::CSensitiveStringT<char>& out) {
  if (easy_ == nullptr && !text.IsEmpty()) {
    out.Empty();
    return 0;
  }
  return Escape(easy_, text, out);
}

int CQVCUrlRequest::UrlEncode_s(const Vek::CStringT<char>& text, Vek::CStringT<char>& out) {
  return Escape<Vek::CStringT<char>>(nullptr, text, out);
}

int CQVCUrlRequest::UrlEncode_s(const Vek::CSensitiveStringT<char>& text, Vek::CSensitiveStringT<char>& out) {
  return Escape<Vek::CSensitiveStringT<char>>(nullptr, text, out);
}

int CQVCUrlRequest::UrlDecode_s(const Vek::CStringT<char>& text, Vek::CStringT<char>& out, int plusAsSpace) {
  out.Empty();
  if (text.IsEmpty()) return 1;
  std::string work = text.str();
  if (plusAsSpace != 0) std::replace(work.begin(), work.end(), '+', ' ');
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return 0;
  int length = 0;
  char* decoded = curl_easy_unescape(handle, work.c_str(), static_cast<int>(work.size()), &length);
  curl_easy_cleanup(handle);
  if (decoded == nullptr) return 0;
  out = std::string_view(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return 1;
}

}  // namespace QV_webservice::httprequest
