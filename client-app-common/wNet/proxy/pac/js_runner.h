// xqv::js_runner_t: evaluates one PAC script for one URL and host, through the system PAC engine
// library or, on builds above 21999, through the library's own host.
//
// A runner serves one evaluation on one thread; runs of all runners in the process are serialised
// by one recursive lock, because both engines keep one loaded script.
#pragma once

#include <cstdint>
#include <string>

namespace ns_event_log {
class EventLogWithSource;
}

namespace xqv {

class js_runner_t {
 public:
  // The first build number served by the own host rather than the system engine.
  static constexpr uint32_t kOwnHostFromBuild = 22000;

  explicit js_runner_t(std::string proxy_script);
  virtual ~js_runner_t() = default;
  js_runner_t(const js_runner_t&) = delete;
  js_runner_t& operator=(const js_runner_t&) = delete;

  // Runs the runner's script. 0 with the answer; 14, 22, 810, 811 or 999 (see _run).
  [[nodiscard]] int run(const std::string& url, const std::string& host, std::string& answer);
  // Download-self mode: the system engine reads the script from `download_url`, a local
  // "file://" location (absolute path; "file:////" network shares are refused with 14); when that
  // fails the script is fetched from the location and run as text.
  [[nodiscard]] int run(const std::string& url, const std::string& host, const std::string& download_url,
                        std::string& answer);

  void set_event_log(ns_event_log::EventLogWithSource* writer) { m_event_log = writer; }
  const std::string& script() const { return m_script; }

 private:
  int _run(const std::string& url, const std::string& host, const std::string& download_url, std::string& answer,
           bool download_self);
  int _run_win11(const std::string& url, const std::string& host, std::string& answer);

  std::string m_script;
  ns_event_log::EventLogWithSource* m_event_log = nullptr;
};

}  // namespace xqv
