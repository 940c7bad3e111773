/*
 * Turns byte strings into base64 or hex text and does small string edits such as joining,
 * splitting and replacing. The encoders first put their input length through one narrowing check,
 * because OpenSSL takes lengths as int, and return an error result when it fails. The URL form is
 * built on the standard base64 encoder. No state is kept between calls.
 */
#include "wbtls/text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>

namespace wbtls {

ErrorOrResult<int32_t> NarrowLength(size_t length) {
  if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return MakeError("narrowing error");
  return static_cast<int32_t>(length);
}

namespace base64 {

ErrorOrResult<std::string> Encode(std::string_view bytes) {
  auto in_len = NarrowLength(bytes.size());
  if (in_len.IsError()) return in_len.GetError();
  // The output needs 4 characters per started group of 3, plus the terminating zero.
  size_t out_size = (bytes.size() + 2) / 3 * 4 + 1;
  std::string out(out_size, '\0');
  // OpenSSL also writes a terminating zero that its return value does not count. For 4 input bytes
  // the buffer holds (4 + 2) / 3 * 4 + 1 = 9, the call reports 8, and the resize drops the ninth.
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), in_len.Value());
  auto out_len = NarrowLength(static_cast<size_t>(written));
  if (written < 0 || out_len.IsError()) return MakeError("narrowing error");
  out.resize(static_cast<size_t>(out_len.Value()));
  return out;
}

ErrorOrResult<std::string> EncodeURL(std::string_view bytes) {
  auto encoded = Encode(bytes);
  if (encoded.IsError()) return encoded;
  // The bytes FB FF encode to "+/8=" and leave here as "-_8".
  std::string text = ReplaceAll(encoded.TakeValue(), "+", "-");
  text = ReplaceAll(std::move(text), "/", "_");
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace base64

ErrorOrResult<std::string> ToHex(std::string_view bytes) {
  auto len = NarrowLength(bytes.size());
  if (len.IsError()) return len.GetError();
  if (bytes.empty()) return std::string();
  char* hex = OPENSSL_buf2hexstr(reinterpret_cast<const unsigned char*>(bytes.data()), len.Value());
  if (hex == nullptr) return MakeError("failed to hex");
  std::string out(hex);
  // The text came from OpenSSL's allocator, so it must be released there once copied.
  OPENSSL_free(hex);
  return out;
}

std::string Join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(texts[i]);
  }
  return out;
}

bool IsSpace(unsigned char c) { return (c >= 9 && c <= 13) || c == 32; }

std::string ValueOrMessage(const ErrorOrResult<std::string>& result) {
  if (result.IsError()) return result.GetError()->Message();
  return result.Value();
}

std::string Basename(std::string_view path) {
  size_t pos = path.find_last_of("/\\");
  if (pos == std::string_view::npos) return std::string(path);
  return std::string(path.substr(pos + 1));
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop would never end.
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Stepping over the inserted text ends the loop even when `to` contains `from`: "a" to "aa"
    // turns "aa" into "aaaa".
    pos += to.size();
  }
  return text;
}

std::vector<std::string> Split(std::string_view text, char delimiter) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(delimiter, start);
    // Empty text still gives one empty piece, and "a;" cut at ';' gives "a" and "".
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace wbtls
