// Checks of request-record files as a reader on the host's side sees them: CR LF lines, each one
// strict JSON object holding exactly the record keys in their fixed order.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wnet_test {

inline constexpr const char* kRecordKeys[] = {
    "emit_time",    "complete_time",  "callback_return_time", "request_status", "request_type",
    "http_code",    "curl_err",       "vorl_err",             "pending_reason", "is_websocket",
    "record_time",  "url",            "request_id",           "module_base_addr"};

// The lines of a record file; a last line without CR LF is returned as it is (and fails the check).
inline std::vector<std::string> SplitRecordLines(std::string_view content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    const size_t end = content.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(content.substr(start));
      break;
    }
    lines.emplace_back(content.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

inline bool IsStrictRecordLine(const std::string& line) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors) || !value.isObject()) return false;
  if (value.size() != std::size(kRecordKeys)) return false;
  // Key order as written: each key's first appearance as a key follows the previous one.
  size_t at = 0;
  for (const char* key : kRecordKeys) {
    if (!value.isMember(key)) return false;
    const size_t found = line.find(std::string("\"").append(key).append("\":"), at);
    if (found == std::string::npos) return false;
    at = found + 1;
  }
  for (const char* key : {"http_code", "curl_err", "vorl_err", "pending_reason", "is_websocket"}) {
    if (!value[key].isInt()) return false;
  }
  for (const char* key : {"emit_time", "request_status", "url", "request_id", "module_base_addr"}) {
    if (!value[key].isString()) return false;
  }
  return true;
}

}  // namespace wnet_test
