// Response heads of commuter transfers, line by line as libcurl hands them over (any server may
// send anything): the record stays within its bounds, a refused head stays refused, also when it is
// read again after a reset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wNet/commuter/commuter_response_head.h"

namespace {

struct Summary {
  bool refused;
  int completions;
};

Summary Read(commuter::commuter_response_head& head, const std::vector<std::string_view>& lines) {
  Summary s{};
  for (std::string_view line : lines) {
    const auto result = head.parse_line(line.data(), line.size());
    if (result == commuter::commuter_response_head::line_result::complete) ++s.completions;
    if (head.headers().size() > commuter::commuter_response_head::kMaxHeaders) __builtin_trap();
    size_t kept = head.location().size();
    for (const auto& [name, value] : head.headers()) {
      if (name.size() > commuter::commuter_response_head::kMaxNameBytes) __builtin_trap();
      kept += name.size() + value.size();
    }
    if (kept > commuter::commuter_response_head::kMaxHeadBytes) __builtin_trap();
    if (head.status() > 999) __builtin_trap();
    if (s.refused && result != commuter::commuter_response_head::line_result::refused) __builtin_trap();
    s.refused = s.refused || result == commuter::commuter_response_head::line_result::refused;
  }
  (void)head.validator();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  commuter::commuter_response_head head;
  (void)Read(head, lines);
  // A reset (a new connection) starts a record that keeps to its bounds again.
  head.reset();
  (void)Read(head, lines);
  return 0;
}
