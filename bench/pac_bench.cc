// FindProxyForURL through js_runner_t::run (system engine library and own host, each query in a
// fresh global environment) against pacparser (one context for all queries) on one script and URL
// set. Hosts are IP literals: pacparser resolves names in isInNet.
//
//     pac_bench [rounds]
#include "wNet/proxy/pac/js_runner.h"
#include "wNet/proxy/pac/js_runner_provider.h"

#include "ambit/log.h"
#include "settings/settings.h"

#include <pacparser.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kScript = R"(
function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return "DIRECT";
  if (shExpMatch(host, "10.*")) return "PROXY 127.0.0.1:8080";
  if (isInNet(host, "192.168.0.0", "255.255.0.0")) return "PROXY 127.0.0.2:3128";
  if (dnsDomainIs(host, ".intra.test")) return "DIRECT";
  if (url.substring(0, 6) == "https:") return "PROXY 127.0.0.3:443; DIRECT";
  return "PROXY 127.0.0.4:80; SOCKS 127.0.0.5:1080; DIRECT";
})";

struct Query {
  std::string url, host;
};

const std::vector<Query> kQueries = {
    {"http://10.1.2.3/a", "10.1.2.3"},         {"https://192.168.1.5/b", "192.168.1.5"},
    {"http://172.16.0.1/c", "172.16.0.1"},     {"https://172.16.0.2/d?x=1", "172.16.0.2"},
    {"http://127.0.0.1:8080/e", "127.0.0.1"},  {"http://192.169.0.1/f", "192.169.0.1"},
};

// Wall time and this thread's CPU time per call, in microseconds. On a loaded machine the wall
// time also counts the time the thread waited for a processor; the CPU time does not.
struct PerCall {
  double wall = 0;
  double cpu = 0;
};

double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

PerCall MicrosPerCall(int rounds, const std::function<bool(const Query&)>& one) {
  auto start = std::chrono::steady_clock::now();
  double cpu_start = ThreadCpuMicros();
  for (int r = 0; r < rounds; ++r)
    for (const auto& q : kQueries)
      if (!one(q)) {
        std::fprintf(stderr, "query failed: %s\n", q.url.c_str());
        std::exit(1);
      }
  auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  double calls = static_cast<double>(rounds) * static_cast<double>(kQueries.size());
  return {us / calls, (ThreadCpuMicros() - cpu_start) / calls};
}

PerCall RunnerMicros(int build, int rounds) {
  platform::settings::Set("os.build_number", build);
  auto one = [](const Query& q) {
    xqv::js_runner_t runner(kScript);
    std::string answer;
    return runner.run(q.url, q.host, answer) == 0 && !answer.empty();
  };
  MicrosPerCall(2, one);  // loads the engine library and compiles the script once
  return MicrosPerCall(rounds, one);
}

// A lookup the PAC runner service answers from its result cache (sync_detect's first lookup), the
// answers inserted once beforehand.
PerCall CachedLookupMicros(int rounds) {
  xqv::js_runner_provider_t* service = xqv::js_runner_provider_t::instance();
  if (service == nullptr) return {};
  for (const auto& q : kQueries) {
    std::string answer = "PROXY cached.example:3128";
    service->_insert(q.url, q.host, std::string(), answer, false);
  }
  auto one = [service](const Query& q) {
    std::string answer;
    return service->sync_detect(nullptr, q.url, q.host, answer, 5000, nullptr, 0) == 0 && !answer.empty();
  };
  MicrosPerCall(2, one);
  PerCall cached = MicrosPerCall(rounds * 20, one);
  xqv::js_runner_provider_t::destroy();
  return cached;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  if (rounds <= 0) rounds = 500;
  // Keep the log quiet: the runner logs every run at information level.
  ambit::SetMaxLevel(1);

  if (pacparser_init() != 1 || pacparser_parse_pac_string(kScript) != 1) return 1;
  auto pacparser_one = [](const Query& q) {
    return pacparser_find_proxy(q.url.c_str(), q.host.c_str()) != nullptr;
  };
  MicrosPerCall(2, pacparser_one);
  PerCall anchor = MicrosPerCall(rounds, pacparser_one);
  pacparser_cleanup();

  PerCall system_engine = RunnerMicros(19045, rounds);
  PerCall own_host = RunnerMicros(22000, rounds);
  PerCall cached = CachedLookupMicros(rounds);

  std::printf("queries per path: %d\n", rounds * static_cast<int>(kQueries.size()));
  std::printf("                                 wall us/call  ratio   cpu us/call  ratio\n");
  auto row = [&](const char* name, const PerCall& p) {
    std::printf("%-32s %12.1f %6.2f %13.1f %6.2f\n", name, p.wall, p.wall / anchor.wall, p.cpu, p.cpu / anchor.cpu);
  };
  row("pacparser (one context)", anchor);
  row("js_runner_t::run, system engine", system_engine);
  row("js_runner_t::run, own host", own_host);
  row("sync_detect, cached (< 2 us)", cached);
  return 0;
}
