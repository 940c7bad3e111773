// PAC scripts against the engine's bounds, with the clock as the oracle: whatever a script does,
// its run works no longer than a fifth more than its time bound (the thread's processor time, and
// a little more; the time on the wall gets a second more for a busy machine's scheduling), its
// answer keeps at most kMaxAnswerItems items, and the engine answers the next run.
//
// Name resolution is replaced before the script runs, so no input reaches a name server.
#include "wNet/proxy/pac/engine/pac_engine.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <time.h>

namespace {

constexpr int64_t kBoundMs = 100;
constexpr int64_t kAllowedWorkMs = kBoundMs * 6 / 5 + 50;
constexpr int64_t kAllowedWallMs = kBoundMs * 6 / 5 + 1000;
constexpr size_t kMemoryBytes = 16u << 20;
constexpr int64_t kNextRunBoundMs = 5000;
const char kNoLookups[] = "dns_resolve = function (n) { return n === '' ? '127.0.0.1' : undefined; };\n";
const char kPlain[] = "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:3128; DIRECT'; }";

// Processor time of the calling thread (the engine runs the script on it).
int64_t ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace xqv::pac_engine;
  const std::string script = kNoLookups + std::string(reinterpret_cast<const char*>(data), size);
  const Limits limits{kBoundMs * 1000, kMemoryBytes};
  std::string answer;
  const std::string source = BuildSource(script);
  const int64_t work_start = ThreadCpuMs();
  const auto start = std::chrono::steady_clock::now();
  const Status status = FindProxy(source, "https://127.0.0.1/path?token=1", "127.0.0.1", answer, limits);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (ThreadCpuMs() - work_start > kAllowedWorkMs || took.count() > kAllowedWallMs) __builtin_trap();
  if (status != Status::kOk && !answer.empty()) __builtin_trap();
  const char separator = answer.find(';') != std::string::npos ? ';' : ',';
  if (static_cast<size_t>(std::count(answer.begin(), answer.end(), separator)) >= kMaxAnswerItems) __builtin_trap();
  if (answer.find("token") != std::string::npos && script.find("token") == std::string::npos) __builtin_trap();
  // The next run (on a new heap when this one was dropped) gets time enough for a busy machine.
  const Limits next{kNextRunBoundMs * 1000, kMemoryBytes};
  if (FindProxy(BuildSource(kPlain), "http://127.0.0.1/", "127.0.0.1", answer, next) != Status::kOk ||
      answer != "PROXY 127.0.0.1:3128; DIRECT") {
    __builtin_trap();
  }
  return 0;
}
