// xqv::bypass_parser_t: whether a host is on a proxy bypass list ("<local>", shell patterns such
// as "*.example", IPv4 addresses and ranges "10.1.0.0/16"), the pattern tests run by the PAC
// script runner on one-function scripts.
//
// Built once, then read-only: any thread may call is_match on a shared object.
#pragma once

#include <string>
#include <vector>

namespace xqv {

class bypass_parser_t {
 public:
  // The largest script one pattern test may build.
  static constexpr size_t kMaxScriptBytes = 8192;

  explicit bypass_parser_t(const std::string& bypass_script);

  bool is_match(const std::string& host) const;
  bool is_regex_match(const std::string& host, const std::string& pattern) const;

  const std::vector<std::string>& patterns() const { return m_patterns; }

  // The pattern as a JavaScript string literal body: quotes, backslashes, CR, LF, U+2028 and
  // U+2029 escaped.
  static std::string escape_js_string(const std::string& text);

 private:
  std::vector<std::string> m_patterns;
};

}  // namespace xqv
