// A logger for tests: keeps every line it receives.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wbtls/logging.h"

namespace wbtls::testing {

class RecordingLogger : public ILogger {
 public:
  explicit RecordingLogger(std::string name = "test") : ILogger(std::move(name)) {}
  void Log(const int32_t& level, const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(level, line);
  }
  std::vector<std::pair<int32_t, std::string>> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The message parts (after "<file>:<line>: ") of every line, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& [level, line] : Lines()) {
      size_t first = line.find(": ");
      size_t second = first == std::string::npos ? first : line.find(": ", first + 2);
      out.push_back(second == std::string::npos ? line : line.substr(second + 2));
    }
    return out;
  }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // How many lines hold `text`.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& [level, line] : Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int32_t, std::string>> lines_;
};

}  // namespace wbtls::testing
