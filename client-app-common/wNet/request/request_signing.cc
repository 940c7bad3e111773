// Request signing and the signing texts of CQVCUrlRequest.
#include "wNet/request/request_signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "veklib/secure_wipe.h"
#include "veklib/utf8.h"
#include "wNet/request/curl_request.h"

namespace QV_webservice::httprequest {

namespace {

// The marker of the signature header line.
constexpr char kSignatureMarker[] = "QX-NSGN";

// Returns a view into the argument's own characters, so the source must outlive it; the callers
// here copy it at once. Blank text gives an empty view. For " ab " the first kept index is 1 and
// the last is 2, so the length is 2 - 1 + 1 = 2.
std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Case-insensitive ascending order of ASCII texts.
bool LessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Folds A to Z only, independent of the locale; bytes of multi-byte UTF-8 characters compare
    // unchanged.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) < lower(y);
  });
}

}  // namespace

std::array<uint8_t, 32> HmacSha256(const void* key, size_t keyLength, const void* data, size_t dataLength) {
  std::array<uint8_t, 32> mac{};
  unsigned int length = 0;
  static const uint8_t kEmpty = 0;
  // A null pointer is swapped for the address of a static byte, which is not read as long as the
  // matching length is 0. Null with a nonzero length would read past that byte.
  HMAC(EVP_sha256(), key != nullptr ? key : &kEmpty, static_cast<int>(keyLength),
       static_cast<const unsigned char*>(data != nullptr ? data : &kEmpty), dataLength, mac.data(), &length);
  return mac;
}

int SignCanonicalText(SignPairs& pairs, const RecordedPostPairs& requestPairs, Vek::CStringT<char>& names,
                      Vek::CStringT<wchar_t>& header, const Vek::CSensitiveStringT<wchar_t>& key,
                      const Vek::CStringT<wchar_t>& uri) {
  if (key.IsEmpty() || uri.IsEmpty()) return 0;
  for (const auto& [name, value] : requestPairs) {
    const Vek::CStringT<wchar_t> roundTripped(Vek::Utf8ToWide(Vek::WideToUtf8(name.view())));
    // Assignment overwrites, so the caller's map itself is changed, and of several recorded values
    // under one name the last wins: a=1 then a=2 signs a=2.
    pairs[roundTripped] = value.Reveal();
  }
  Vek::CSensitiveStringT<char> pairText;
  // One pass builds both texts, so the names are listed in exactly the order in which their pairs
  // are signed.
  for (const auto& [name, value] : pairs) {
    const std::string k = Vek::WideToUtf8(name.view());
    if (!pairText.IsEmpty()) pairText.Append("&");
    pairText.Append(std::string_view(k));
    pairText.Append("=");
    pairText.Append(value.view());
    if (!names.IsEmpty()) names += ",";
    names += std::string_view(k);
  }
  // The URI leads regardless of key order. URI "/x" with a=1 and b=2 gives
  // "request-uri=/x&a=1&b=2"; without pairs the text still ends in "&".
  Vek::CSensitiveStringT<char> canonical("request-uri=");
  canonical.Append(std::string_view(Vek::WideToUtf8(uri.view())));
  canonical.Append("&");
  canonical.Append(pairText);
  std::string keyBytes = Vek::WideToUtf8(key.view());
  const std::array<uint8_t, 32> mac = HmacSha256(keyBytes.data(), keyBytes.size(), canonical.GetString(), canonical.size());
  // Must follow the HMAC call, which reads these bytes, and precede the string's destruction,
  // which would free them uncleared.
  Vek::SecureWipe(keyBytes.data(), keyBytes.size());
  // Base64 turns 32 bytes into 44 characters, and EVP_EncodeBlock adds a terminating NUL, hence
  // 45.
  char encoded[45] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), mac.data(), static_cast<int>(mac.size()));
  header += Vek::CStringT<wchar_t>(Vek::Utf8ToWide(encoded));
  return 1;
}

// Joins the trimmed values without separators, so their order is part of the signed text: " UA "
// and "1" give "UA1".
void CQVCUrlRequest::GenSignString_Header(Vek::CStringT<char>& out) {
  std::string text(Trimmed(user_agent_.view()));
  text += Trimmed(qx_cap_value_.view());
  if (!qx_jacid_value_.IsEmpty()) text += Trimmed(qx_jacid_value_.view());
  if (!qx_cid_value_.IsEmpty()) text += Trimmed(qx_cid_value_.view());
  out = text;
}

void CQVCUrlRequest::GenSignString_Cookie(Vek::CSensitiveStringT<char>& out) {
  Vek::CSensitiveStringT<char> text(Trimmed(cookie_wpk_.view()));
  text.Append(Trimmed(cookie_mtg_track_id_.view()));
  if (!cookie_wak_.IsEmpty()) text.Append(Trimmed(cookie_wak_.view()));
  out = text;  // the temporary is wiped as it goes
}

// A raw body takes precedence over key/value pairs. With neither, `out` keeps its previous
// content.
void CQVCUrlRequest::GenSignString_PostData(Vek::CSensitiveStringT<char>& out) {
  if (post_.data != nullptr && post_.length != 0) {
    out = std::string_view(static_cast<const char*>(post_.data), post_.length);
    return;
  }
  if (post_key_values_.empty()) return;
  // Holds pointers to the values instead of copying them, so post_key_values_ must stay unchanged
  // until the text is built.
  std::vector<std::pair<std::string, const Vek::CSensitiveStringT<char>*>> keys;
  for (const auto& [name, value] : post_key_values_) {
    if (!name.IsEmpty()) keys.emplace_back(Vek::WideToUtf8(name.view()), &value);
  }
  // Stable, so names differing only in case keep their stored order. B=2, a=1, A=3 yields "132",
  // as only the values are joined.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return LessNoCase(a.first, b.first); });
  Vek::CSensitiveStringT<char> text;
  for (const auto& [name, value] : keys) text.Append(*value);
  out = text;
}

void CQVCUrlRequest::DoUpdateHead(const Vek::CStringT<char>& line, const Vek::CStringT<char>& marker) {
  if (line.IsEmpty()) return;
  DoUpdateHead(marker.c_str(), line.str());
}

void CQVCUrlRequest::AddSignatureHead(const Vek::CStringT<char>& line) {
  DoUpdateHead(line, kSignatureMarker);
  // The option is set again after the update because libcurl keeps the list pointer it was given,
  // not a copy; the list must live until the transfer ends.
  if (easy_ != nullptr && header_list_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
}

}  // namespace QV_webservice::httprequest
