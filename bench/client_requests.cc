// GETs of a 4 KiB file from nginx on 127.0.0.1 (keep-alive) through the whole module, the way the
// host drives it: libwNet.so loaded with dlopen, entities emitted through the client face, results
// delivered by the heartbeat on the host's main loop, each callback emitting the next entity;
// beside bare libcurl multi on one thread doing the same GETs. Rows: 1, 10 and 100 in flight with
// the 4 KiB body of 'x', and 100 in flight with the 4 KiB JSON body (tokens, e-mail addresses,
// cookies: bench_bodies.h). Each side runs in a child process of its own and warms up before it is
// timed; each row runs the sides in the order module, libcurl, libcurl, module with half the
// requests each, and the rates come from each side's summed times. Printed per row: requests per
// second, CPU time per request (all threads of the side's process) and the mean time from emit to
// callback; at 1 in flight the difference of the two means is what the hop to the host thread adds.
//
//   client_requests [--requests N] [--warm-up N] [--smoke] [--in-flight K] [--body x|json]
//                   [--side module|libcurl]
//
// --smoke runs a few requests per row and judges nothing but that every request got its 4 KiB
// (for CI). --in-flight, --body and --side measure one row or one side only (for profilers, with
// WNET_BENCH_WRAP as child_process.h says). --warm-up sets the requests each side makes before it
// is timed (default a tenth of the timed ones, at least one per slot in flight).
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "bare_multi.h"
#include "bench_bodies.h"
#include "child_process.h"
#include "row_args.h"
#include "host/idle_handler.h"
#include "host/main_loop.h"
#include "module_host.h"
#include "nginx_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "wNet/client/callbackable_entity.h"
#include "wNet/client/client_faces.h"

namespace {

using Clock = std::chrono::steady_clock;
using QV_webservice::wNetHttpRequestEntity;

using bench::kBodyBytes;

struct Result {
  double requests_per_second = 0;
  double cpu_us_per_request = 0;
  double mean_latency_us = 0;
  long failures = 0;
};

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `phase(warmUp)` and then `phase(count)` timed; `latency_sum_us` is the sides' running sum.
template <typename Phase>
Result Measure(long count, long warmUp, Phase phase, double& latencySumUs, long& failures) {
  phase(warmUp);
  failures = 0;
  latencySumUs = 0;
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  phase(count);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Result r;
  r.requests_per_second = static_cast<double>(count) / seconds;
  r.cpu_us_per_request = (CpuSeconds() - cpu) * 1e6 / static_cast<double>(count);
  r.mean_latency_us = latencySumUs / static_cast<double>(count);
  r.failures = failures;
  return r;
}

// ---- Through the module ---------------------------------------------------------------------------

Result RunThroughModule(const std::string& url, long count, long warmUp, int inFlight) {
  host::MainLoop loop;
  host::ModuleHost module;
  if (!module.Load(WNET_LIBRARY_FILE) || !module.Init()) {
    std::fprintf(stderr, "%s\n", module.error().c_str());
    return Result{0, 0, 0, count};
  }
  auto* client = module.FaceAs<wNet::IUrlRequestClient>("vorlus.class.IWNetAPI");
  auto* idle = module.FaceAs<Vek::IQVIdleHandler>("vorlus.class.CLASS_ID_IQVIdleHandler");
  module.Notify(host::ModuleHost::kNotifyAfterInit);
  loop.SetIdleCallback([idle] { idle->OnIdle(); });
  // The module starts its log at every level; the host runs it at information level.
  ambit::SetMaxLevel(ambit::kLogInfo);

  const std::wstring wideUrl = Vek::Utf8ToWide(url);
  long emitted = 0;
  long delivered = 0;
  long target = 0;
  long failures = 0;
  double latencySumUs = 0;
  std::function<void()> emitOne = [&] {
    auto* entity = new wNetHttpRequestEntity();
    entity->AddRef();
    entity->url = wideUrl;
    entity->callback_thread_mode = QV_webservice::CallbackableEntity::kCallbackOnMainThread;
    const auto sent = Clock::now();
    entity->handler = [&, sent](wNetHttpRequestEntity& e) {
      latencySumUs += std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
      if (e.http_status != 200 || e.response.BodyLength() != kBodyBytes) ++failures;
      ++delivered;
      if (emitted < target) emitOne();
    };
    ++emitted;
    if (client->EmitRequest(entity) != 1) {
      ++failures;
      ++delivered;
    }
    entity->Release();  // the client keeps its own reference until the callback has run
  };
  auto phase = [&](long n) {
    const long base = delivered;
    target = emitted + n;
    for (int i = 0; i < inFlight && emitted < target; ++i) emitOne();
    loop.RunUntil([&] { return delivered >= base + n; }, std::chrono::minutes(10));
    if (delivered < base + n) failures += base + n - delivered;
  };
  Result r = Measure(count, warmUp, phase, latencySumUs, failures);
  module.Term();
  return r;
}

// ---- Bare libcurl multi -----------------------------------------------------------------------------

Result RunBareLibcurl(const std::string& url, long count, long warmUp, int inFlight) {
  curl_global_init(CURL_GLOBAL_ALL);
  Result r;
  {
    bench::BareMulti bare(url, inFlight, kBodyBytes);
    r = Measure(count, warmUp, [&](long n) { bare.Phase(n); }, bare.latency_sum_us, bare.failures);
  }
  curl_global_cleanup();
  return r;
}

// Two runs of one side, `count` timed requests each, as one: the rate from the summed times, CPU
// and latency as the mean of both.
Result Combined(const Result& a, const Result& b, long count) {
  Result out;
  const double seconds = (a.requests_per_second > 0 ? count / a.requests_per_second : 0) +
                         (b.requests_per_second > 0 ? count / b.requests_per_second : 0);
  out.requests_per_second = seconds > 0 ? 2.0 * static_cast<double>(count) / seconds : 0;
  out.cpu_us_per_request = (a.cpu_us_per_request + b.cpu_us_per_request) / 2;
  out.mean_latency_us = (a.mean_latency_us + b.mean_latency_us) / 2;
  out.failures = a.failures + b.failures;
  return out;
}


// What one child needs to run its side, also when it is this program run again (--child).
struct SideArgs {
  std::string kind;  // module or libcurl
  std::string url;
  long count = 0;
  long warm_up = 0;
  int in_flight = 0;
  std::string data_folder;
  std::string log_folder;

  std::vector<std::string> ToArgs() const {
    return {url, std::to_string(count), std::to_string(warm_up), std::to_string(in_flight), data_folder, log_folder};
  }
  static bool FromArgs(const std::string& kind, int argc, char** argv, SideArgs& out) {
    if (argc != 6) return false;
    out.kind = kind;
    out.url = argv[0];
    out.count = std::strtol(argv[1], nullptr, 10);
    out.warm_up = std::strtol(argv[2], nullptr, 10);
    out.in_flight = std::atoi(argv[3]);
    out.data_folder = argv[4];
    out.log_folder = argv[5];
    return true;
  }
};

// The side itself, in the child.
Result RunSideHere(const SideArgs& a) {
  platform::settings::Set("paths.log", a.log_folder);
  platform::settings::Set("paths.data", a.data_folder);
  if (a.kind == "module") return RunThroughModule(a.url, a.count, a.warm_up, a.in_flight);
  return RunBareLibcurl(a.url, a.count, a.warm_up, a.in_flight);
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
  const bench::RowArgs cli = bench::ParseRowArgs(argc, argv, 200);
  if (!wnet_test::NginxServer::Available()) {
    std::printf("nginx is not installed: nothing measured\n");
    return cli.smoke ? 0 : 1;
  }
  wnet_test::TestFolder folder("client-requests-bench");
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
  std::printf("%9s %5s %13s %13s %6s %13s %13s %14s %14s\n", "in flight", "body", "module req/s", "libcurl req/s",
              "ratio", "module CPU/us", "libcurl CPU/us", "module lat/us", "libcurl lat/us");
  int failed = 0;
  double hopUs = 0;
  const std::pair<int, bench::Body> rows[] = {
      {1, bench::Body::kX}, {10, bench::Body::kX}, {100, bench::Body::kX}, {100, bench::Body::kJson}};
  for (const auto& [inFlight, body] : rows) {
    if (cli.only_in_flight != 0 && inFlight != cli.only_in_flight) continue;
    if (!cli.only_body.empty() && cli.only_body != bench::BodyName(body)) continue;
    Result viaModule;
    Result bare;
    bool okModule = true;
    bool okBare = true;
    // Module, libcurl, libcurl, module with half the requests each: a load that drifts during the
    // row weighs on both sides alike (one side alone runs once with all of them).
    const bool both = cli.only_side != "module" && cli.only_side != "libcurl";
    const long part = both ? std::max<long>(cli.count / 2, 1) : cli.count;
    SideArgs args;
    args.url = nginx.Url(bench::BodyPath(body));
    args.count = part;
    args.warm_up = cli.warm_up >= 0 ? cli.warm_up : std::max<long>(part / 10, inFlight);
    args.in_flight = inFlight;
    // Every run starts from an empty data folder: user settings another run or a test left (the
    // direct-first flag among them) would change which proxy path the worker takes.
    args.data_folder = folder.File("data");
    args.log_folder = folder.File("log");
    auto run = [&args](const std::string& kind, Result& out) {
      SideArgs a = args;
      a.kind = kind;
      return bench::RunSide(kind, a.ToArgs(), [&] { return RunSideHere(a); }, out);
    };
    if (both) {
      Result runs[4];
      okModule = run("module", runs[0]);
      okBare = run("libcurl", runs[1]);
      okBare = run("libcurl", runs[2]) && okBare;
      okModule = run("module", runs[3]) && okModule;
      viaModule = Combined(runs[0], runs[3], part);
      bare = Combined(runs[1], runs[2], part);
    } else if (cli.only_side == "module") {
      okModule = run("module", viaModule);
    } else if (cli.only_side == "libcurl") {
      okBare = run("libcurl", bare);
    }
    const bool ok = okModule && okBare && viaModule.failures == 0 && bare.failures == 0;
    if (!ok) ++failed;
    if (inFlight == 1) hopUs = viaModule.mean_latency_us - bare.mean_latency_us;
    std::printf("%9d %5s %13.0f %13.0f %6.2f %13.1f %14.1f %14.1f %14.1f%s\n", inFlight, bench::BodyName(body),
                viaModule.requests_per_second, bare.requests_per_second,
                bare.requests_per_second > 0 ? viaModule.requests_per_second / bare.requests_per_second : 0.0,
                viaModule.cpu_us_per_request, bare.cpu_us_per_request, viaModule.mean_latency_us,
                bare.mean_latency_us, ok ? "" : "   FAILED");
    std::fflush(stdout);
  }
  std::printf("latency the hop to the host thread adds at 1 in flight: %.1f us\n", hopUs);
  return failed == 0 ? 0 : 1;
}
