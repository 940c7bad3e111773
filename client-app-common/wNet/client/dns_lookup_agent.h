// DNS TXT lookup agent on c-ares. The host sets a callback, starts queries, and takes the results
// after the callback fires. c-ares runs without threads of its own: while queries are pending, a
// pump task on "main.thread.runner" drives the channel.
//
// Thread-safe: every operation may be called from any thread. The c-ares channel itself is used on
// "main.thread.runner" only (a channel is not thread-safe): queries and `Uninit` called elsewhere
// are handed there. The callback runs on "main.thread.runner" (or on the caller's thread for a
// result made at once) with no lock of the agent held; it may call any operation but the
// destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wNet/wnet_export.h"

namespace QV_webservice {

// One query's outcome.
struct DNSLookupResult {
  std::string queryId;   // "dns_<n>", unique in the process
  std::string name;      // the queried name
  std::string userData;  // the caller's text, given back as it was
  std::vector<std::string> txt;  // the TXT strings of the answer, in answer order
  std::string error;     // empty on success
};

class WNET_EXPORT DNSLookupAgent {
 public:
  // The settings key naming the DNS servers to ask ("host:port,host:port", c-ares's form). Unset:
  // the system's resolver configuration.
  static constexpr const char* kServersSettingKey = "dns.txt.servers";
  // Resolver options the system would supply: milliseconds per try and tries per server (integers;
  // unset or not above 0: c-ares's defaults).
  static constexpr const char* kTimeoutSettingKey = "dns.txt.timeout_ms";
  static constexpr const char* kTriesSettingKey = "dns.txt.tries";
  // Milliseconds between two polls while queries are pending.
  static constexpr int64_t kPumpIntervalMs = 100;

  DNSLookupAgent();
  DNSLookupAgent(const DNSLookupAgent&) = delete;
  DNSLookupAgent& operator=(const DNSLookupAgent&) = delete;
  // Runs `Uninit` when anything remains; no pump task of this agent runs afterwards.
  virtual ~DNSLookupAgent();

  virtual std::string GetLastErrorText();
  virtual void SetCallback(std::function<void()> callback);
  virtual void QueryTXT(const std::string& name, const std::string& userData);
  // Every result collected so far; the agent keeps none.
  virtual std::list<DNSLookupResult> TakeResults();
  virtual void Init();
  virtual void Uninit();

  // The pump task's name ("DNSLookupAgentPump_dns_<n>").
  const std::string& PumpTaskName() const { return pump_task_name_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::string pump_task_name_;
};

}  // namespace QV_webservice
