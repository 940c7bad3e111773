// GETs of a 4 KiB file from nginx on 127.0.0.1 (keep-alive), through the request runner with the
// request hub on (its lanes) beside the same runner with the hub off (the runner's own worker),
// driven from a host main loop that emits on each delivery. Every request has a path of its own,
// so the hub limiter counts each on its own key and admits it. Each side runs in a child process
// of its own after a warm-up.
//
//   hub_vs_runner [--requests N] [--smoke] [--only hub|runner] [--telemetry]
//
// --only runs one side, for profiling. --telemetry wires what the client adds at completion on both
// sides: the request event record (registered recording face), the web-request reports and the edge
// report, with the host telemetry stand-in installed and the extra-telemetry toggle on.
//
// Output per level: requests per second of each side and their ratio, the process CPU time (user
// and system, every thread) per request, the threads each process ran at the end, and queueing
// latency percentiles: emit to transfer start (joined the multi handle) and transfer end to
// delivery on the host thread. On a shared machine the load moves between runs, so each level
// runs the sides in the order hub, runner, runner, hub with half the requests each, and the ratio
// is that of the two sides' combined rates. --smoke runs a few hundred requests per level and
// judges nothing but that every request got its 4 KiB (for CI).
#include <curl/curl.h>
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ambit/log.h"
#include "bare_multi.h"
#include "host/main_loop.h"
#include "nginx_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/vek_time.h"
#include "host/class_registry.h"
#include "wNet/RequestHub/net_event_record.h"
#include "wNet/Telemetry/edge_classification.h"
#include "wNet/Telemetry/host_telemetry_standin.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_runner.h"
#include "wNet/request/trace_points.h"

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::CQVHttpRequestRunner;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;

constexpr size_t kBodyBytes = 4096;
bool g_telemetry = false;

// Percentiles in microseconds.
struct Spread {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

Spread SpreadOf(std::vector<int64_t>& samples) {
  Spread s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return static_cast<double>(samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]);
  };
  s.p50 = at(0.50);
  s.p90 = at(0.90);
  s.p99 = at(0.99);
  s.max = static_cast<double>(samples.back());
  return s;
}

struct Result {
  double requests_per_second = 0;
  double cpu_us_per_request = 0;
  long failures = 0;
  int threads = 0;
  Spread to_start;     // emit -> joined the multi handle
  Spread to_delivery;  // transfer end -> delivered on the host thread
};

int64_t ProcessCpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1'000'000 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

class BenchSink : public QV_webservice::httprequest::IQVHttpRequestRunnerSink {
 public:
  void OnHttpRequestFinished(IHttpRequest* request) override {
    const Vek::Time now = Vek::Time::Now();
    if (request->GetHttpStatus() != 200 || request->CurlRequest().GetResponseDataLen() != kBodyBytes) ++failures;
    if (measuring) {
      const wNet::RequestDiagnosticInfo& d = request->GetDiagnosticRecord();
      auto emitted = emit_times.find(request);
      if (emitted != emit_times.end() && d.HasTracePoint(wNet::kTraceAddedToMultiTime)) {
        to_start.push_back((d.GetTraceTime(wNet::kTraceAddedToMultiTime) - emitted->second).InMicroseconds());
      }
      if (d.HasTracePoint(wNet::kTraceTransferDoneTime)) {
        to_delivery.push_back((now - d.GetTraceTime(wNet::kTraceTransferDoneTime)).InMicroseconds());
      }
    }
    emit_times.erase(request);
    if (g_telemetry) {
      wNet::WebRequestTelemetryReporter::GetInstance().ReportFinishedRequest(request);
      wNet::ReportEdgeInfo(wNet::EdgeInfoCache::Instance(), request);
      wNet::RecordRequestInfoCallbackReturned(request->GetRequestID());
    }
    delete request;
    ++delivered;
    if (on_delivery) on_delivery();
  }
  int FillSSLVerifyInfo(SSLVerifyInfo_s& /*info*/) override { return 0; }

  long delivered = 0;
  long failures = 0;
  bool measuring = false;
  std::unordered_map<IHttpRequest*, Vek::Time> emit_times;
  std::vector<int64_t> to_start;
  std::vector<int64_t> to_delivery;
  std::function<void()> on_delivery;
};

Result Run(const std::string& baseUrl, long count, int inFlight, bool hub) {
  platform::settings::Set("experiment.RequestHub", hub);
  if (g_telemetry) {
    platform::settings::Set("toggle.web.add_more_wnet_telemetry", "true");
    host::RegisterClassObject(wNet::kRecordingModule, wNet::kRecordingClassId, wNet::NetEventRecord::RecordingFace());
    wNet::host_telemetry::TelemetryStandIn::Instance().Install();
  }
  host::MainLoop loop;
  BenchSink sink;
  CQVHttpRequestRunner runner(&sink, 1);
  loop.SetIdleCallback([&] { runner.HeartBeat(); });
  long emitted = 0;
  long target = 0;
  auto emitOne = [&] {
    const std::string url = baseUrl + std::to_string(emitted);
    auto* request = new CHttpRequest(HttpRequestCreateParam_s(0, Vek::CStringT<char>(url)));
    sink.emit_times[request] = Vek::Time::Now();
    ++emitted;
    if (runner.EmitAsyncHttpRequest(request, 0) != 1) {
      sink.emit_times.erase(request);
      delete request;
      ++sink.failures;
      ++sink.delivered;
    }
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
  sink.measuring = true;
  const auto start = std::chrono::steady_clock::now();
  const int64_t cpuStart = ProcessCpuMicros();
  phase(count);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Result r;
  r.requests_per_second = static_cast<double>(count) / seconds;
  r.cpu_us_per_request = static_cast<double>(ProcessCpuMicros() - cpuStart) / static_cast<double>(count);
  r.failures = sink.failures;
  r.threads = ThreadCount();
  r.to_start = SpreadOf(sink.to_start);
  r.to_delivery = SpreadOf(sink.to_delivery);
  return r;
}

struct ChildResult {
  Result result;
  bool ok = false;
};

ChildResult InChild(const std::function<Result()>& side) {
  ChildResult out;
  out.ok = bench::RunInChild(
      [&] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return side();
      },
      out.result);
  return out;
}

void PrintSide(const char* name, int inFlight, const ChildResult& side) {
  const Result& r = side.result;
  std::printf("%9d %-7s %10.0f %8.1f %7d   %7.0f %7.0f %7.0f %8.0f   %7.0f %7.0f %7.0f %8.0f%s\n", inFlight, name,
              r.requests_per_second, r.cpu_us_per_request, r.threads, r.to_start.p50, r.to_start.p90, r.to_start.p99,
              r.to_start.max, r.to_delivery.p50, r.to_delivery.p90, r.to_delivery.p99, r.to_delivery.max,
              side.ok && r.failures == 0 ? "" : "   FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  long count = 50000;
  bool smoke = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
      continue;
    }
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
      count = 300;
    } else if (std::strcmp(argv[i], "--telemetry") == 0) {
      g_telemetry = true;
    } else if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) {
      count = std::strtol(argv[++i], nullptr, 10);
    }
  }
  if (!wnet_test::NginxServer::Available()) {
    std::printf("nginx is not installed: nothing measured\n");
    return smoke ? 0 : 1;
  }
  wnet_test::TestFolder folder("hub-bench");
  wnet_test::NginxServer::Options options;
  // Every /d/<n> is the one 4 KiB file.
  options.server_directives =
      "keepalive_requests 1000000;\nkeepalive_timeout 60s;\naccess_log off;\n"
      "location /d/ { rewrite ^ /files/4k.bin break; }\n";
  wnet_test::NginxServer nginx(folder.path(), options);
  if (!nginx.WriteFile("files/4k.bin", std::string(kBodyBytes, 'x')) || !nginx.Start()) {
    std::printf("nginx did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }
  const std::string base = nginx.Url("/d/");
  ambit::SetMaxLevel(3);

  std::printf("%ld GETs of 4 KiB from nginx on 127.0.0.1 per side and level, distinct paths (after a warm-up)%s\n",
              count, g_telemetry ? ", record and reports wired" : "");
  std::printf("latencies in microseconds: emit -> transfer start | transfer end -> delivery on the host thread\n");
  std::printf("%9s %-7s %10s %8s %7s   %7s %7s %7s %8s   %7s %7s %7s %8s\n", "in flight", "side", "req/s",
              "cpu us/r", "threads", "p50", "p90", "p99", "max", "p50", "p90", "p99", "max");
  int failed = 0;
  for (int inFlight : {10, 100}) {
    // Hub, runner, runner, hub: a load that drifts during the level weighs on both sides alike.
    const long half = std::max<long>(count / 2, 1);
    std::vector<std::pair<bool, ChildResult>> runs;
    for (bool hubSide : {true, false, false, true}) {
      if (!only.empty() && only != (hubSide ? "hub" : "runner")) continue;
      runs.emplace_back(hubSide, InChild([&] { return Run(base, half, inFlight, hubSide); }));
      PrintSide(hubSide ? "hub" : "runner", inFlight, runs.back().second);
      std::fflush(stdout);
    }
    // Combined rate of a side: its requests over the sum of its run times.
    double seconds[2] = {0, 0};
    double cpu[2] = {0, 0};
    for (const auto& [hubSide, run] : runs) {
      if (!(run.ok && run.result.failures == 0)) ++failed;
      if (run.result.requests_per_second > 0) {
        seconds[hubSide ? 0 : 1] += static_cast<double>(half) / run.result.requests_per_second;
      }
      cpu[hubSide ? 0 : 1] += run.result.cpu_us_per_request / 2;
    }
    const double hubRate = seconds[0] > 0 ? 2.0 * static_cast<double>(half) / seconds[0] : 0.0;
    const double ownRate = seconds[1] > 0 ? 2.0 * static_cast<double>(half) / seconds[1] : 0.0;
    std::printf("%9d combined hub %.0f req/s (%.1f cpu us/r), runner %.0f req/s (%.1f cpu us/r)\n", inFlight, hubRate,
                cpu[0], ownRate, cpu[1]);
    std::printf("%9d ratio hub/runner %.2f (target at least 0.90), cpu per request hub/runner %.2f\n", inFlight,
                ownRate > 0 ? hubRate / ownRate : 0.0, cpu[1] > 0 ? cpu[0] / cpu[1] : 0.0);
    std::fflush(stdout);
  }
  return failed == 0 ? 0 : 1;
}
