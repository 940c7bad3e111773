#include "wNet/request/log_masking.h"

#include <cstring>
#include <initializer_list>
#include <iterator>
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

// End of a header-mode value that starts at `start`: the next ";", else the end of the line. A
// ";" on a later line does not count, or the span would swallow the start of the next line (a
// header name) and leave that line's value unmasked.
size_t HeaderValueEnd(const std::string& text, size_t start) {
  size_t lineEnd = text.find("\r\n", start);
  if (lineEnd == npos) lineEnd = text.size();
  const size_t semicolon = text.find(';', start);
  return semicolon < lineEnd ? semicolon : lineEnd;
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

// Keys of query and form pairs whose values are secrets, lower case and decoded.
constexpr std::string_view kSecretPairKeys[] = {"access_token", "accesstoken",   "refresh_token", "id_token",
                                                "password",     "passwd",        "client_secret", "code",
                                                "license_key"};

// Names of JSON members whose values are secrets, lower case and decoded.
constexpr std::string_view kSecretJsonKeys[] = {"password",      "passwd",   "access_token",  "accesstoken",
                                                "refresh_token", "id_token", "client_secret", "authorization"};

// The longest key text worth decoding: every secret key fits with each character percent- or
// \u-escaped.
constexpr size_t kMaxEncodedKey = 6 * 16;

bool IsSecret(std::string_view decodedLower, const std::string_view* keys, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (keys[i] == decodedLower) return true;
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsPairKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '_' ||
         c == '-' || c == '.' || c == '+' || c == '[' || c == ']';
}

// End of the value of a query or form pair: the next "&", blank or control byte. Quotes do not
// end it: a value may hold them.
size_t PairValueEnd(const std::string& text, size_t start) {
  for (size_t i = start; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '&' || c == ' ' || c < 0x20 || c == 0x7F) return i;
  }
  return text.size();
}

// Masks the value of every "key=value" pair (query, form body, Location, redirect text) whose key
// is a secret key, whatever its case and percent-encoding: "Access_Token=", "access%5Ftoken=".
void MaskSecretPairs(std::string& text) {
  const size_t stars = std::strlen(kStars);
  for (size_t eq = text.find('='); eq != npos; eq = text.find('=', eq + 1)) {
    size_t begin = eq;
    while (begin > 0 && eq - begin < kMaxEncodedKey && IsPairKeyChar(text[begin - 1])) --begin;
    if (begin == eq || (begin > 0 && IsPairKeyChar(text[begin - 1]))) continue;
    std::string key;
    for (size_t i = begin; i < eq; ++i) {
      char c = text[i];
      if (c == '%' && i + 2 < eq && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
        c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
      } else if (c == '+') {
        c = ' ';
      }
      key.push_back(Lower(c));
    }
    if (!IsSecret(key, kSecretPairKeys, std::size(kSecretPairKeys))) continue;
    const size_t end = PairValueEnd(text, eq + 1);
    if (end == eq + 1) continue;
    text.replace(eq + 1, end - eq - 1, kStars);
    eq += stars;
  }
}

// Decodes the JSON string whose opening quote is at `quote`; the closing quote's position goes to
// `close`. False when the string does not end within kMaxEncodedKey characters (no key of ours).
bool DecodeJsonKey(const std::string& text, size_t quote, std::string& key, size_t& close) {
  key.clear();
  for (size_t i = quote + 1; i < text.size() && i - quote <= kMaxEncodedKey; ++i) {
    const char c = text[i];
    if (c == '"') {
      close = i;
      return true;
    }
    if (c != '\\') {
      key.push_back(Lower(c));
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const char e = text[++i];
    if (e == 'u') {
      if (i + 4 >= text.size()) return false;
      int code = 0;
      for (int k = 1; k <= 4; ++k) {
        const int h = HexValue(text[i + k]);
        if (h < 0) return false;
        code = code * 16 + h;
      }
      i += 4;
      key.push_back(code < 0x80 ? Lower(static_cast<char>(code)) : '?');
    } else {
      key.push_back(Lower(e));
    }
  }
  return false;
}

// End of a JSON string whose contents start at `start`: the next quote not escaped by a
// backslash, or the end of the text.
size_t JsonStringEnd(const std::string& text, size_t start) {
  size_t i = start;
  while (i < text.size() && text[i] != '"') i += (text[i] == '\\') ? 2 : 1;
  return i < text.size() ? i : text.size();
}

// End of a JSON value that is not a string, starting at `start`: a number or literal, or a nested
// object or array (brackets counted, strings inside skipped), or the end of the text.
size_t JsonOtherValueEnd(const std::string& text, size_t start) {
  if (start < text.size() && (text[start] == '{' || text[start] == '[')) {
    int depth = 0;
    for (size_t i = start; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = JsonStringEnd(text, i + 1);
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  // A number or literal: its own characters only, so a malformed value never swallows the name
  // of a following member.
  size_t i = start;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'z') ||
                             (text[i] >= 'A' && text[i] <= 'Z') || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.'))
    ++i;
  return i;
}

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Masks the value of every JSON member whose name is a secret name, whatever its case and however
// its name is escaped ("p\u0061ssword"): the contents of a string, or the whole of any other
// value (a number, an object). Every quote is tried as the start of a name, so a text that starts
// inside a string (a body cut into pieces) is masked too.
void MaskSecretJsonMembers(std::string& text) {
  std::string key;
  for (size_t quote = text.find('"'); quote != npos; quote = text.find('"', quote + 1)) {
    size_t close = 0;
    if (!DecodeJsonKey(text, quote, key, close)) continue;
    if (!IsSecret(key, kSecretJsonKeys, std::size(kSecretJsonKeys))) continue;
    size_t i = close + 1;
    while (i < text.size() && IsJsonBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && IsJsonBlank(text[i])) ++i;
    if (i >= text.size()) break;
    size_t start = i;
    size_t end = 0;
    if (text[i] == '"') {
      start = i + 1;
      end = JsonStringEnd(text, start);
    } else {
      end = JsonOtherValueEnd(text, start);
    }
    if (end > start) {
      text.replace(start, end - start, kStars);
      end = start + std::strlen(kStars);
    }
    quote = end > 0 ? end - 1 : 0;
  }
}

// Masks the members of JSON carried inside a JSON string, where every quote is written \": the
// value ends at the next \" that is not itself an escaped backslash followed by a quote (\\\").
void MaskSecretEscapedJsonMembers(std::string& text) {
  for (const std::string_view name : kSecretJsonKeys) {
    const std::string needle = "\\\"" + std::string(name) + "\\\"";
    size_t pos = 0;
    while ((pos = FindNoCase(text, needle, pos)) != npos) {
      size_t i = pos + needle.size();
      while (i < text.size() && IsJsonBlank(text[i])) ++i;
      if (i >= text.size() || text[i] != ':') {
        pos += needle.size();
        continue;
      }
      ++i;
      while (i < text.size() && IsJsonBlank(text[i])) ++i;
      size_t start = i;
      size_t end = text.size();
      if (text.compare(i, 2, "\\\"") == 0) {
        start = i + 2;
        for (size_t k = start; k + 1 < text.size(); ++k) {
          if (text[k] == '\\' && text[k + 1] == '"' && (k == start || text[k - 1] != '\\')) {
            end = k;
            break;
          }
        }
      } else {
        end = JsonOtherValueEnd(text, start);
      }
      if (end > start) text.replace(start, end - start, kStars);
      pos = start + std::strlen(kStars);
    }
  }
}

// Masks what every text gets, whatever its type: credentials in header lines, secret pairs in
// query and form texts and secret members of JSON.
void MaskCredentialsInAnyText(std::string& text) {
  ReplaceHeaderLineValue(text, "Proxy-Authorization", kStars);
  ReplaceHeaderLineValue(text, "Authorization", kStars);
  MaskSecretJsonMembers(text);
  MaskSecretEscapedJsonMembers(text);
  MaskSecretPairs(text);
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
