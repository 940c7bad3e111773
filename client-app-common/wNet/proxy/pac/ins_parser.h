// Enterprise .ins settings files: the [Proxy] section read into a PAC-style proxy list.
//
// ins_parser_t and ins_runner_t are used by one thread at a time; is_ins_url is pure.
#pragma once

#include "ambit/xqv_ini.h"

#include <string>

namespace xqv {

// Trims `url` in place; true when it ends with ".ins" (case-sensitive).
bool is_ins_url(std::string& url);

class ins_parser_t : public ini_t {
 public:
  explicit ins_parser_t(const std::string& text);

  bool _proxy_enable = false;
  bool _use_same_proxy = false;
  std::string _proxys;          // the proxy list in PAC answer form
  std::string _proxy_override;  // the bypass list
};

class ins_runner_t {
 public:
  ins_runner_t() = default;
  explicit ins_runner_t(std::string text) : _text(std::move(text)) {}

  // 2 when the runner has no text; else 0 with the proxy list in `proxys`, which stays untouched
  // when `host` is on the file's bypass list. `url` is not used.
  [[nodiscard]] int run(const std::string& url, const std::string& host, std::string& proxys);
  // Downloads `location` (an .ins URL, else 2) and runs the first form on it: the download's code
  // on failure, 809 when it brought no data. A "file://" location is read only with `local_source`
  // (the location comes from the local settings).
  [[nodiscard]] int run(const std::string& url, const std::string& host, const std::string& location,
                        std::string& proxys, bool local_source = false);

 private:
  std::string _text;
};

}  // namespace xqv
