// FindProxyForURL through js_runner_t::run (system engine library and own host, each query in a
// fresh global environment) against pacparser (one context for all queries) on one script and URL
// set. Hosts are IP literals: pacparser resolves names in isInNet.
//
//     pac_bench [rounds]
#include "wNet/proxy/pac/js_runner.h"

#include "ambit/log.h"
#include "settings/settings.h"

#include <pacparser.h>

#include <chrono>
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

double MicrosPerCall(int rounds, const std::function<bool(const Query&)>& one) {
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const auto& q : kQueries)
      if (!one(q)) {
        std::fprintf(stderr, "query failed: %s\n", q.url.c_str());
        std::exit(1);
      }
  auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return us / (static_cast<double>(rounds) * static_cast<double>(kQueries.size()));
}

double RunnerMicros(int build, int rounds) {
  platform::settings::Set("os.build_number", build);
  auto one = [](const Query& q) {
    xqv::js_runner_t runner(kScript);
    std::string answer;
    return runner.run(q.url, q.host, answer) == 0 && !answer.empty();
  };
  MicrosPerCall(2, one);  // loads the engine library and compiles the script once
  return MicrosPerCall(rounds, one);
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
  double anchor = MicrosPerCall(rounds, pacparser_one);
  pacparser_cleanup();

  double system_engine = RunnerMicros(19045, rounds);
  double own_host = RunnerMicros(22000, rounds);

  std::printf("queries per path: %d\n", rounds * static_cast<int>(kQueries.size()));
  std::printf("pacparser (one context)         %8.1f us/call\n", anchor);
  std::printf("js_runner_t::run, system engine %8.1f us/call  ratio %.2f\n", system_engine, system_engine / anchor);
  std::printf("js_runner_t::run, own host      %8.1f us/call  ratio %.2f\n", own_host, own_host / anchor);
  return 0;
}
