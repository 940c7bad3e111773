// Bytes and bodies of the upload tests: a pattern that differs at every position, its SHA-256, and
// a part of a multipart form body. Header-only and free of the library's own code (a test that
// loads libwNet.so with dlopen uses it too). Any thread.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "wnetutils/digest.h"

namespace wnet_upload_test {

// Bytes that differ at every position (so a shifted or repeated piece shows).
inline std::string PatternBytes(size_t size, uint32_t seed = 7) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (size_t i = 0; i < size; i += 4) {
    const uint32_t word = random();
    for (size_t k = 0; k < 4 && i + k < size; ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
  }
  return bytes;
}

inline std::string Sha256Hex(std::string_view bytes) { return wnetutils::Sha256Hex(bytes); }

// The content of the form part `name` in a multipart body (empty when absent).
inline bool FormPart(const std::string& body, const std::string& name, std::string& content, std::string* head = nullptr) {
  const size_t lineEnd = body.find("\r\n");
  if (lineEnd == std::string::npos) return false;
  const std::string boundary = "\r\n" + body.substr(0, lineEnd);
  size_t at = 0;
  const std::string marker = "name=\"" + name + "\"";
  while (at != std::string::npos && at < body.size()) {
    const size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) return false;
    const std::string partHead = body.substr(at, headEnd - at);
    const size_t next = body.find(boundary, headEnd + 4);
    if (next == std::string::npos) return false;
    if (partHead.find(marker) != std::string::npos) {
      content = body.substr(headEnd + 4, next - headEnd - 4);
      if (head != nullptr) *head = partHead;
      return true;
    }
    at = next + boundary.size();
  }
  return false;
}

}  // namespace wnet_upload_test
