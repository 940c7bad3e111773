// GETs of a 4 KiB file from nginx on 127.0.0.1 (keep-alive), through the request runner with one
// ordinary worker driven from a host main loop that emits on each delivery, beside bare libcurl
// multi on one thread doing the same GETs (a fresh easy handle each, the body to memory). Each side
// runs in a child process of its own, so its peak resident size is its own; each side warms up
// before it is timed. CPU time per request counts every thread of the side's process.
//
//   runner_vs_libcurl [--requests N] [--warm-up N] [--smoke] [--log-level L] [--in-flight K]
//                     [--body x|json] [--side runner|libcurl|libcurl-verbose|libcurl-request]
//
// Rows: 1, 10 and 100 in flight with the 4 KiB body of 'x', and 100 in flight with the 4 KiB JSON
// body (tokens, e-mail addresses, cookies: bench_bodies.h), which masking has to work through.
// --smoke runs a few hundred requests per row and judges nothing but that every request got its
// 4 KiB (for CI). Each row runs the sides in the order runner, libcurl, libcurl, runner with half
// the requests each (in child processes of their own); rates come from each side's summed times.
// --log-level sets the memory log's level (default 3, the host's usual level), to show what the log
// lines cost. --in-flight, --body and --side measure one row or one side only (for profilers:
// callgrind, perf, with WNET_BENCH_WRAP as child_process.h says). --warm-up sets the requests each
// side makes before it is timed (default a tenth of the timed ones, at least one per slot in flight).
// Each row with both sides adds two floor rows (not in smoke runs): bare libcurl verbose with a
// debug callback that does nothing, and bare libcurl with every option a request sets on its handle
// (bare_multi.h), each against bare libcurl: the ceiling of what the runner can reach.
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
#include "bench_bodies.h"
#include "child_process.h"
#include "row_args.h"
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

using bench::kBodyBytes;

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

Result RunThroughRunner(const std::string& url, long count, long warmUp, int inFlight) {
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
  phase(warmUp);
  sink.failures = 0;
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  phase(count);
  return Timed(count, start, cpu, sink.failures);
}

// ---- The bare libcurl side ------------------------------------------------------------------------

Result RunBareLibcurl(const std::string& url, long count, long warmUp, int inFlight,
                      bench::BareOptions options = bench::BareOptions::kNone) {
  bench::BareMulti bare(url, inFlight, kBodyBytes, options);
  bare.Phase(warmUp);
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

// What one child needs to run its side, also when it is this program run again (--child).
struct SideArgs {
  std::string kind;  // runner, libcurl, libcurl-verbose, libcurl-request
  std::string url;
  long count = 0;
  long warm_up = 0;
  int in_flight = 0;
  int log_level = 3;
  std::string data_folder;

  std::vector<std::string> ToArgs() const {
    return {url, std::to_string(count), std::to_string(warm_up), std::to_string(in_flight), std::to_string(log_level),
            data_folder};
  }
  static bool FromArgs(const std::string& kind, int argc, char** argv, SideArgs& out) {
    if (argc != 6) return false;
    out.kind = kind;
    out.url = argv[0];
    out.count = std::strtol(argv[1], nullptr, 10);
    out.warm_up = std::strtol(argv[2], nullptr, 10);
    out.in_flight = std::atoi(argv[3]);
    out.log_level = std::atoi(argv[4]);
    out.data_folder = argv[5];
    return true;
  }
};

// The side itself, in the child.
Result RunSideHere(const SideArgs& a) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  platform::settings::Set("paths.data", a.data_folder);
  ambit::SetMaxLevel(a.log_level);
  if (a.kind == "runner") return RunThroughRunner(a.url, a.count, a.warm_up, a.in_flight);
  const bench::BareOptions options = a.kind == "libcurl-verbose"   ? bench::BareOptions::kVerbose
                                     : a.kind == "libcurl-request" ? bench::BareOptions::kRequest
                                                                   : bench::BareOptions::kNone;
  return RunBareLibcurl(a.url, a.count, a.warm_up, a.in_flight, options);
}

ChildResult InChild(const SideArgs& a) {
  ChildResult out;
  out.ok = bench::RunSide(a.kind, a.ToArgs(), [&] { return RunSideHere(a); }, out.result, &out.peak_mib);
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
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    SideArgs a;
    if (!SideArgs::FromArgs(argv[2], argc - 3, argv + 3, a)) return 2;
    const Result r = RunSideHere(a);
    bench::PrintResultLine(r);
    return 0;
  }
  const bench::RowArgs cli = bench::ParseRowArgs(argc, argv, 300);
  if (!wnet_test::NginxServer::Available()) {
    std::printf("nginx is not installed: nothing measured\n");
    return cli.smoke ? 0 : 1;
  }
  wnet_test::TestFolder folder("runner-bench");
  // Every run starts from an empty data folder: what tests or earlier runs left there (user settings such
  // as the direct-first flag) would change the path a request takes.
  const std::string dataFolder = folder.File("data");
  wnet_test::NginxServer::Options options;
  options.server_directives =
      "keepalive_requests 1000000;\nkeepalive_timeout 60s;\naccess_log off;\n" + bench::JsonCookieDirectives();
  wnet_test::NginxServer nginx(folder.path(), options);
  for (const bench::Body body : {bench::Body::kX, bench::Body::kJson}) {
    if (!nginx.WriteFile(bench::BodyPath(body).substr(1), bench::BodyText(body))) {
      std::printf("the bodies could not be written\n");
      return 1;
    }
  }
  if (!nginx.Start()) {
    std::printf("nginx did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }

  std::printf("%ld GETs of 4 KiB from nginx on 127.0.0.1 per side and row (after a warm-up)\n", cli.count);
  std::printf("%9s %5s %14s %14s %7s %16s %16s %14s %15s\n", "in flight", "body", "runner req/s", "libcurl req/s",
              "ratio", "runner peak MiB", "libcurl peak MiB", "runner CPU/us", "libcurl CPU/us");
  int failed = 0;
  const std::pair<int, bench::Body> rows[] = {
      {1, bench::Body::kX}, {10, bench::Body::kX}, {100, bench::Body::kX}, {100, bench::Body::kJson}};
  for (const auto& [inFlight, body] : rows) {
    if (cli.only_in_flight != 0 && inFlight != cli.only_in_flight) continue;
    if (!cli.only_body.empty() && cli.only_body != bench::BodyName(body)) continue;
    const bool runRunner = cli.only_side.empty() || cli.only_side == "runner";
    const bool runBare = cli.only_side.empty() || cli.only_side.rfind("libcurl", 0) == 0;
    const std::string bareKind = cli.only_side.rfind("libcurl", 0) == 0 ? cli.only_side : "libcurl";
    ChildResult runner;
    ChildResult bare;
    runner.ok = bare.ok = true;
    // Runner, libcurl, libcurl, runner with half the requests each: a load that drifts during the
    // row weighs on both sides alike (one side alone runs once with all of them).
    const bool both = runRunner && runBare;
    const long part = both ? std::max<long>(cli.count / 2, 1) : cli.count;
    SideArgs args;
    args.url = nginx.Url(bench::BodyPath(body));
    args.count = part;
    args.warm_up = cli.warm_up >= 0 ? cli.warm_up : std::max<long>(part / 10, inFlight);
    args.in_flight = inFlight;
    args.log_level = cli.log_level;
    args.data_folder = dataFolder;
    auto run = [&args](const std::string& kind) {
      SideArgs a = args;
      a.kind = kind;
      return InChild(a);
    };
    if (both) {
      const ChildResult runnerFirst = run("runner");
      const ChildResult bareFirst = run(bareKind);
      const ChildResult bareSecond = run(bareKind);
      runner = Combined(runnerFirst, run("runner"), part);
      bare = Combined(bareFirst, bareSecond, part);
    } else if (runRunner) {
      runner = run("runner");
    } else if (runBare) {
      bare = run(bareKind);
    }
    const bool ok = runner.ok && bare.ok && runner.result.failures == 0 && bare.result.failures == 0;
    if (!ok) ++failed;
    std::printf("%9d %5s %14.0f %14.0f %7.2f %16.1f %16.1f %14.1f %15.1f%s\n", inFlight, bench::BodyName(body),
                runner.result.requests_per_second, bare.result.requests_per_second,
                bare.result.requests_per_second > 0 ? runner.result.requests_per_second / bare.result.requests_per_second : 0.0,
                runner.peak_mib, bare.peak_mib, runner.result.cpu_us_per_request, bare.result.cpu_us_per_request,
                ok ? "" : "   FAILED");
    std::fflush(stdout);
    if (!both || cli.smoke) continue;
    // The floors, each in the runner columns against bare libcurl, in the same order of runs as
    // above: verbose with a debug callback that does nothing (the request must run libcurl
    // verbose), then every option a request sets.
    for (const char* floorKind : {"libcurl-verbose", "libcurl-request"}) {
      const ChildResult floorFirst = run(floorKind);
      const ChildResult quietFirst = run("libcurl");
      const ChildResult quietSecond = run("libcurl");
      const ChildResult floor = Combined(floorFirst, run(floorKind), part);
      const ChildResult quiet = Combined(quietFirst, quietSecond, part);
      const bool floorOk = floor.ok && quiet.ok && floor.result.failures == 0 && quiet.result.failures == 0;
      if (!floorOk) ++failed;
      std::printf("%9s %5s %14.0f %14.0f %7.2f %16.1f %16.1f %14.1f %15.1f   floor: %s (runner columns) against "
                  "libcurl%s\n",
                  "", "", floor.result.requests_per_second, quiet.result.requests_per_second,
                  quiet.result.requests_per_second > 0 ? floor.result.requests_per_second / quiet.result.requests_per_second
                                                       : 0.0,
                  floor.peak_mib, quiet.peak_mib, floor.result.cpu_us_per_request, quiet.result.cpu_us_per_request,
                  std::strcmp(floorKind, "libcurl-verbose") == 0 ? "libcurl verbose, debug callback doing nothing"
                                                                 : "libcurl with every option a request sets",
                  floorOk ? "" : "   FAILED");
      std::fflush(stdout);
    }
  }
  return failed == 0 ? 0 : 1;
}
