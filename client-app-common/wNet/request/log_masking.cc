#include "wNet/request/log_masking.h"

#include <cstring>
#include <initializer_list>
#include <string_view>

namespace wNet::log_masking {

namespace {

constexpr size_t npos = std::string::npos;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` in `text` at or after `from`, compared without regard to ASCII case.
size_t FindNoCase(const std::string& text, std::string_view needle, size_t from) {
  if (needle.empty() || text.size() < needle.size()) return npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && Lower(text[i + k]) == Lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return npos;
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

// End of a plain-mode value that starts at `start`.
size_t PlainValueEnd(const std::string& text, size_t start) {
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '&' || c == '\'' || c == '"' || c == '\x07') return i;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return i;
  }
  return text.size();
}

// End of a header-mode value that starts at `start`.
size_t HeaderValueEnd(const std::string& text, size_t start) {
  size_t end = text.find(';', start);
  if (end == npos) end = text.find("\r\n", start);
  if (end == npos) end = text.size();
  return end;
}

// Replaces the text between the first `open` and the first `close` after it.
void ReplaceBetween(std::string& text, const char* open, const char* close, const char* replacement) {
  size_t begin = text.find(open);
  if (begin == npos) return;
  begin += std::strlen(open);
  size_t end = text.find(close, begin);
  if (end == npos) return;
  text.replace(begin, end - begin, replacement);
}

void ReplaceAll(std::string& text, std::initializer_list<const char*> keys, const char* replacement,
                bool headerMode) {
  for (const char* key : keys) ReplaceValue(text, key, replacement, headerMode);
}

// Masks the value of every cookie in "Cookie:" lines and the value of the cookie that a
// "Set-Cookie:" line sets; the names stay readable.
void MaskCookieLines(std::string& text) {
  for (const char* name : {"Set-Cookie:", "Cookie:"}) {
    const bool setCookie = name[0] == 'S';
    size_t pos = 0;
    while ((pos = FindNoCase(text, name, pos)) != npos) {
      // "Cookie:" inside "Set-Cookie:" is handled by the first pass.
      if (!setCookie && pos >= 4 && FindNoCase(text, "Set-", pos - 4) == pos - 4) {
        pos += std::strlen(name);
        continue;
      }
      size_t i = pos + std::strlen(name);
      size_t lineEnd = text.find_first_of("\r\n", i);
      if (lineEnd == npos) lineEnd = text.size();
      while (i < lineEnd) {
        size_t eq = text.find('=', i);
        if (eq == npos || eq >= lineEnd) break;
        size_t valueEnd = text.find(';', eq + 1);
        if (valueEnd == npos || valueEnd > lineEnd) valueEnd = lineEnd;
        if (valueEnd > eq + 1) {
          text.replace(eq + 1, valueEnd - eq - 1, kStars);
          lineEnd = lineEnd - (valueEnd - eq - 1) + std::strlen(kStars);
          valueEnd = eq + 1 + std::strlen(kStars);
        }
        if (setCookie) break;  // attributes after the first pair carry nothing secret
        i = valueEnd + 1;
      }
      pos = lineEnd;
    }
  }
}

// Masks what every text gets, whatever its type: credentials in header lines, tokens in query
// texts and secrets in JSON members.
void MaskCredentialsInAnyText(std::string& text) {
  ReplaceHeaderLineValue(text, "Proxy-Authorization", kStars);
  ReplaceHeaderLineValue(text, "Authorization", kStars);
  for (const char* key : {"password", "passwd", "access_token", "accessToken", "refresh_token",
                          "client_secret"}) {
    ReplaceJsonStringValue(text, key, kStars);
  }
  ReplaceAll(text, {"access_token=", "accesstoken=", "accessToken=", "refresh_token=", "password="},
             kStars, false);
  MaskCookieLines(text);
}

}  // namespace

void ReplaceValue(std::string& text, const char* key, const char* replacement, bool headerMode) {
  if (key == nullptr || replacement == nullptr || *key == '\0') return;
  const size_t keyLen = std::strlen(key);
  const size_t replacementLen = std::strlen(replacement);
  size_t pos = text.find(key);
  while (pos != npos) {
    const size_t start = pos + keyLen;
    const size_t end = headerMode ? HeaderValueEnd(text, start) : PlainValueEnd(text, start);
    text.replace(start, end - start, replacement);
    pos = text.find(key, start + replacementLen);
  }
}

void ReplaceEmailUrlPII(std::string& text) {
  if (text.empty()) return;
  auto next = [&text]() {
    size_t p = text.find("%40");
    if (p == npos) p = text.find('@');
    return p;
  };
  for (size_t pos = next(); pos != npos; pos = next()) {
    const std::string saved = text;
    size_t begin = text.rfind('/', pos);
    if (begin == npos) begin = 0;
    size_t end = text.find('/', pos);
    if (end == npos) end = text.size();
    text.replace(begin, end - begin, kStars);
    if (text == saved) return;
  }
}

void ReplaceHeaderLineValue(std::string& text, const char* name, const char* replacement) {
  if (name == nullptr || replacement == nullptr || *name == '\0') return;
  const std::string needle = std::string(name) + ":";
  const size_t replacementLen = std::strlen(replacement);
  size_t pos = 0;
  while ((pos = FindNoCase(text, needle, pos)) != npos) {
    size_t start = pos + needle.size();
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    size_t end = text.find_first_of("\r\n", start);
    if (end == npos) end = text.size();
    if (end > start) {
      text.replace(start, end - start, replacement);
      end = start + replacementLen;
    }
    pos = end;
  }
}

void ReplaceJsonStringValue(std::string& text, const char* key, const char* replacement) {
  if (key == nullptr || replacement == nullptr || *key == '\0') return;
  // Plain JSON, then JSON carried inside a JSON string (quotes escaped with a backslash).
  for (const std::string_view quote : {std::string_view("\""), std::string_view("\\\"")}) {
    const std::string needle = std::string(quote) + key + std::string(quote);
    const size_t replacementLen = std::strlen(replacement);
    size_t pos = 0;
    while ((pos = FindNoCase(text, needle, pos)) != npos) {
      size_t i = pos + needle.size();
      auto skipBlanks = [&text, &i]() {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
      };
      skipBlanks();
      if (i >= text.size() || text[i] != ':') {
        pos += needle.size();
        continue;
      }
      ++i;
      skipBlanks();
      if (text.compare(i, quote.size(), quote) != 0) {
        pos += needle.size();
        continue;
      }
      const size_t start = i + quote.size();
      size_t end = start;
      if (quote.size() == 1) {
        while (end < text.size() && text[end] != '"') end += (text[end] == '\\') ? 2 : 1;
        if (end > text.size()) end = text.size();
      } else {
        end = text.find(quote, start);
        if (end == npos) end = text.size();
      }
      text.replace(start, end - start, replacement);
      pos = start + replacementLen;
    }
  }
}

void RemoveSensitiveDataForLogging(std::string& text, curl_infotype type) {
  // Every type, first.
  ReplaceAll(text, {"wak=", "pak=", "wpk=", "wmk=", "qx_aid="}, kStars, true);
  ReplaceValue(text, "localIP=", kStars, false);
  ReplaceValue(text, "nm=\"", kStars, false);
  ReplaceValue(text, "\"uniq\":\"", kStars, false);
  ReplaceAll(text, {"wpnsTk=", "QX-SESS-KEY="}, kStars, true);
  MaskCredentialsInAnyText(text);

  switch (type) {
    case CURLINFO_DATA_OUT:
      ReplaceAll(text,
                 {"name=\"password\"\r\n\r\n", "license_key=", "name=\"license_key\"\r\n\r\n",
                  "name=\"email\"\r\n\r\n", "name=\"mn\"\r\n\r\n", "name=\"deviceId\"\r\n\r\n",
                  "name=\"access_token\"\r\n\r\n", "name=\"accesstoken\"\r\n\r\n",
                  "name=\"accessToken\"\r\n\r\n", "name=\"access_token\"\n\n", "name=\"accesstoken\"\n\n",
                  "name=\"accessToken\"\n\n", "accesstoken=", "accessToken=", "\"uuid\" : \"",
                  "\"user_id\" : \"", "\"user_id\":\"", "\"userId\":\"", "\"accountid\":\"",
                  "\"accountId\":\"", "\"account_id\":\"", "\"attendee_token\":\"", "\"client_id\":\"",
                  "\"device_id\":\"", "\"accesstoken\":\"", "\"accessToken\":\"",
                  "name=\"uname\"\r\n\r\n"},
                 kStars, false);
      ReplaceValue(text, "\"jid\":\"", "****", false);
      break;
    case CURLINFO_HEADER_OUT:
      ReplaceValue(text, "Bearer ", kStars, false);
      if (StartsWith(text, "POST ")) {
        ReplaceAll(text, {"Token: ", "license_key="}, kStars, false);
      }
      // Query tokens are masked for every method, not only for GET.
      ReplaceAll(text, {"access_token=", "accesstoken=", "accessToken=", "license_key="}, kStars, false);
      ReplaceValue(text, "QX-SESS-KEY=", "******", true);
      ReplaceAll(text, {"QX-CID: ", "QX-DID: ", "X-Auth-Wak: "}, kStars, false);
      ReplaceEmailUrlPII(text);
      ReplaceValue(text, "user: ", kStars, false);
      ReplaceValue(text, "qx_jm_sign=", kStars, true);
      ReplaceValue(text, "x-qx-account-id: ", kStars, false);
      break;
    case CURLINFO_DATA_IN: {
      const size_t scheme = text.find("tcp|pkg|rlb://");
      if (scheme != npos && scheme + 14 <= text.size()) {
        const size_t port = text.find(":9090", scheme + 14);
        if (port != npos) text.replace(port + 5, npos, "******");
      }
      ReplaceValue(text, "Password", kStars, false);
      ReplaceBetween(text, "<EMAIL>", "</EMAIL>", "******");
      ReplaceBetween(text, "<N>", "</N>", "******");
      ReplaceAll(text, {"\"UserID\":\"", "user_id="}, kStars, false);
      ReplaceValue(text, "\"jid\":\"", "****", false);
      break;
    }
    case CURLINFO_HEADER_IN:
      if (StartsWith(text, "Location")) ReplaceEmailUrlPII(text);
      ReplaceAll(text, {"cred=", "_qx_mtk_guid=", "qx_jm_sign="}, kStars, true);
      break;
    default:
      break;
  }
}

}  // namespace wNet::log_masking
