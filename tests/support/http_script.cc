/*
 * Finds headers by name and builds scripted answers. The factories return a new ScriptedResponse,
 * while the chained setters change the object they are called on and return a reference to it. The
 * result of a chain that starts from a temporary must therefore be copied or used within the same
 * expression.
 */
#include "http_script.h"

namespace wnet_test {
namespace {

// Folds only A to Z, so the result does not depend on the locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// An absent header and one with an empty value look the same here; HasHeader tells them apart.
std::string FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (EqualsIgnoreCase(header.first, name)) return true;
  }
  return false;
}

ScriptedResponse ScriptedResponse::Text(int status, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

ScriptedResponse ScriptedResponse::Bytes(int status, std::string body) {
  return Text(status, std::move(body), "application/octet-stream");
}

ScriptedResponse ScriptedResponse::Redirect(int status, std::string location) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

ScriptedResponse ScriptedResponse::Silence() {
  ScriptedResponse r;
  r.silent = true;
  return r;
}

ScriptedResponse& ScriptedResponse::WithHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

ScriptedResponse& ScriptedResponse::Chunked(size_t chunk_size) {
  chunked = true;
  piece_size = chunk_size;
  return *this;
}

// Shares piece_size with Chunked, so the later call wins: Chunked(100).Slow(10, pause) sends
// chunks of 10 bytes.
ScriptedResponse& ScriptedResponse::Slow(size_t piece, std::chrono::milliseconds pause) {
  piece_size = piece;
  pause_between_pieces = pause;
  return *this;
}

ScriptedResponse& ScriptedResponse::DropAfter(size_t body_bytes) {
  drop_after_bytes = body_bytes;
  return *this;
}

ScriptedResponse& ScriptedResponse::DelayResponse(std::chrono::milliseconds delay) {
  delay_before_response = delay;
  return *this;
}

}  // namespace wnet_test
