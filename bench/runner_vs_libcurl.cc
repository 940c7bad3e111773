// GETs of a 4 KiB file from nginx on 127.0.0.1 (keep-alive), through the request runner with one
// ordinary worker driven from a host main loop that emits on each delivery, beside bare libcurl
// multi on one thread doing the same GETs (a fresh easy handle each, the body to memory). Each side
// runs in a child process of its own, so its peak resident size is its own; each side warms up
// before it is timed. CPU time per request counts every thread of the side's process.
//
//   runner_vs_libcurl [--requests N] [--smoke] [--log-level L] [--in-flight K]
//                     [--side runner|libcurl|libcurl-verbose]
//
// --smoke runs a few hundred requests per level and judges nothing but that every request got
// its 4 KiB (for CI). Each level runs the sides in the order runner, libcurl, libcurl, runner with
// half the requests each (in child processes of their own); rates come from each side's summed
// times. --log-level sets the memory log's level (default 3, the host's usual level),
// to show what the log lines cost. --in-flight measures one level only and --side one side only
// (for profilers: callgrind, perf; libcurl-verbose is the floor's side). Each level with both
// sides adds a floor row: bare libcurl verbose with a debug callback that does nothing, against
// bare libcurl (not in smoke runs).
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "bare_multi.h"
#include "host/main_loop.h"
#include "nginx_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_runner.h"

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::CQVHttpRequestRunner;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;

constexpr size_t kBodyBytes = 4096;

struct Result {
  double requests_per_second = 0;
  // CPU time of the whole side's process (every thread, user and system) per timed request.
  double cpu_us_per_request = 0;
  long failures = 0;
};

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The figures of `count` timed requests that ran from `start` (wall) and `cpuStart` (CPU seconds).
Result Timed(long count, std::chrono::steady_clock::time_point start, double cpuStart, long failures) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Result{static_cast<double>(count) / seconds, (CpuSeconds() - cpuStart) * 1e6 / static_cast<double>(count),
                failures};
}

// ---- The runner side ------------------------------------------------------------------------------

class BenchSink : public QV_webservice::httprequest::IQVHttpRequestRunnerSink {
 public:
  void OnHttpRequestFinished(IHttpRequest* request) override {
    if (request->GetHttpStatus() != 200 || request->CurlRequest().GetResponseDataLen() != kBodyBytes) ++failures;
    delete request;
    ++delivered;
    if (on_delivery) on_delivery();
  }
  int FillSSLVerifyInfo(SSLVerifyInfo_s& /*info*/) override { return 0; }

  long delivered = 0;
  long failures = 0;
  std::function<void()> on_delivery;
};

Result RunThroughRunner(const std::string& url, long count, int inFlight) {
  platform::settings::Set("experiment.RequestHub", false);
  host::MainLoop loop;
  BenchSink sink;
  CQVHttpRequestRunner runner(&sink, 1);
  loop.SetIdleCallback([&] { runner.HeartBeat(); });
  long emitted = 0;
  long target = 0;
  auto emitOne = [&] {
    auto* request = new CHttpRequest(HttpRequestCreateParam_s(0, Vek::CStringT<char>(url)));
    if (runner.EmitAsyncHttpRequest(request, 0) != 1) {
      delete request;
      ++sink.failures;
      ++sink.delivered;
    }
    ++emitted;
  };
  sink.on_delivery = [&] {
    if (emitted < target) emitOne();
  };
  auto phase = [&](long n) {
    const long base = sink.delivered;
    target = emitted + n;
    for (int i = 0; i < inFlight && emitted < target; ++i) emitOne();
    loop.RunUntil([&] { return sink.delivered >= base + n; }, std::chrono::minutes(10));
  };
  phase(std::max<long>(count / 10, inFlight));  // warm-up
  sink.failures = 0;
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  phase(count);
  return Timed(count, start, cpu, sink.failures);
}

// ---- The bare libcurl side ------------------------------------------------------------------------

Result RunBareLibcurl(const std::string& url, long count, int inFlight, bool verbose = false) {
  bench::BareMulti bare(url, inFlight, kBodyBytes, verbose);
  bare.Phase(std::max<long>(count / 10, inFlight));  // warm-up
  bare.failures = 0;
  const double cpu = CpuSeconds();
  const auto begin = std::chrono::steady_clock::now();
  bare.Phase(count);
  return Timed(count, begin, cpu, bare.failures);
}

// ---- Children ---------------------------------------------------------------------------------------

struct ChildResult {
  Result result;
  double peak_mib = 0;
  bool ok = false;
};

template <typename Side>
ChildResult InChild(Side side) {
  ChildResult out;
  out.ok = bench::RunInChild(
      [&] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return side();
      },
      out.result, &out.peak_mib);
  return out;
}

// Two runs of one side, `count` timed requests each, as one: rates from the summed times, CPU
// weighted by requests, the larger peak.
ChildResult Combined(const ChildResult& a, const ChildResult& b, long count) {
  ChildResult out;
  out.ok = a.ok && b.ok;
  const double seconds = (a.result.requests_per_second > 0 ? count / a.result.requests_per_second : 0) +
                         (b.result.requests_per_second > 0 ? count / b.result.requests_per_second : 0);
  out.result.requests_per_second = seconds > 0 ? 2.0 * static_cast<double>(count) / seconds : 0;
  out.result.cpu_us_per_request = (a.result.cpu_us_per_request + b.result.cpu_us_per_request) / 2;
  out.result.failures = a.result.failures + b.result.failures;
  out.peak_mib = std::max(a.peak_mib, b.peak_mib);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 20000;
  bool smoke = false;
  int logLevel = 3;
  int onlyLevel = 0;
  std::string onlySide;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
      count = 300;
    } else if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) {
      count = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--log-level") == 0 && i + 1 < argc) {
      logLevel = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--in-flight") == 0 && i + 1 < argc) {
      onlyLevel = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--side") == 0 && i + 1 < argc) {
      onlySide = argv[++i];
    }
  }
  if (!wnet_test::NginxServer::Available()) {
    std::printf("nginx is not installed: nothing measured\n");
    return smoke ? 0 : 1;
  }
  wnet_test::TestFolder folder("runner-bench");
  wnet_test::NginxServer::Options options;
  options.server_directives = "keepalive_requests 1000000;\nkeepalive_timeout 60s;\naccess_log off;\n";
  wnet_test::NginxServer nginx(folder.path(), options);
  if (!nginx.WriteFile("files/4k.bin", std::string(kBodyBytes, 'x')) || !nginx.Start()) {
    std::printf("nginx did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }
  const std::string url = nginx.Url("/files/4k.bin");
  // The runner's log lines go to the memory log at the host's usual level (information) unless
  // asked otherwise.
  ambit::SetMaxLevel(logLevel);

  std::printf("%ld GETs of 4 KiB from nginx on 127.0.0.1 per side and level (after a warm-up)\n", count);
  std::printf("%9s %14s %14s %7s %16s %16s %14s %15s\n", "in flight", "runner req/s", "libcurl req/s", "ratio",
              "runner peak MiB", "libcurl peak MiB", "runner CPU/us", "libcurl CPU/us");
  int failed = 0;
  for (int inFlight : {1, 10, 100}) {
    if (onlyLevel != 0 && inFlight != onlyLevel) continue;
    const bool runRunner = onlySide.empty() || onlySide == "runner";
    const bool runBare = onlySide.empty() || onlySide == "libcurl" || onlySide == "libcurl-verbose";
    const bool bareVerbose = onlySide == "libcurl-verbose";
    ChildResult runner;
    ChildResult bare;
    runner.ok = bare.ok = true;
    // Runner, libcurl, libcurl, runner with half the requests each: a load that drifts during the
    // level weighs on both sides alike (one side alone runs once with all of them).
    const bool both = runRunner && runBare;
    const long part = both ? std::max<long>(count / 2, 1) : count;
    auto runnerRun = [&] { return InChild([&] { return RunThroughRunner(url, part, inFlight); }); };
    auto bareRun = [&] { return InChild([&] { return RunBareLibcurl(url, part, inFlight, bareVerbose); }); };
    if (both) {
      const ChildResult runnerFirst = runnerRun();
      const ChildResult bareFirst = bareRun();
      const ChildResult bareSecond = bareRun();
      runner = Combined(runnerFirst, runnerRun(), part);
      bare = Combined(bareFirst, bareSecond, part);
    } else if (runRunner) {
      runner = runnerRun();
    } else if (runBare) {
      bare = bareRun();
    }
    const bool ok = runner.ok && bare.ok && runner.result.failures == 0 && bare.result.failures == 0;
    if (!ok) ++failed;
    std::printf("%9d %14.0f %14.0f %7.2f %16.1f %16.1f %14.1f %15.1f%s\n", inFlight, runner.result.requests_per_second,
                bare.result.requests_per_second,
                bare.result.requests_per_second > 0 ? runner.result.requests_per_second / bare.result.requests_per_second : 0.0,
                runner.peak_mib, bare.peak_mib, runner.result.cpu_us_per_request, bare.result.cpu_us_per_request,
                ok ? "" : "   FAILED");
    std::fflush(stdout);
    if (!both || smoke) continue;
    // The floor: bare libcurl with verbose on and a debug callback that does nothing, against bare
    // without (the request must run libcurl verbose). The same order of runs as above.
    auto verboseRun = [&] { return InChild([&] { return RunBareLibcurl(url, part, inFlight, true); }); };
    const ChildResult verboseFirst = verboseRun();
    const ChildResult quietFirst = bareRun();
    const ChildResult quietSecond = bareRun();
    const ChildResult verbose = Combined(verboseFirst, verboseRun(), part);
    const ChildResult quiet = Combined(quietFirst, quietSecond, part);
    const bool floorOk = verbose.ok && quiet.ok && verbose.result.failures == 0 && quiet.result.failures == 0;
    if (!floorOk) ++failed;
    std::printf("%9s %14.0f %14.0f %7.2f %16.1f %16.1f %14.1f %15.1f   floor: libcurl verbose, debug callback "
                "doing nothing (runner columns) against libcurl%s\n",
                "", verbose.result.requests_per_second, quiet.result.requests_per_second,
                quiet.result.requests_per_second > 0 ? verbose.result.requests_per_second / quiet.result.requests_per_second : 0.0,
                verbose.peak_mib, quiet.peak_mib, verbose.result.cpu_us_per_request, quiet.result.cpu_us_per_request,
                floorOk ? "" : "   FAILED");
    std::fflush(stdout);
  }
  return failed == 0 ? 0 : 1;
}
