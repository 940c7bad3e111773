// Transfers through the commuter engine against their anchors, nginx on 127.0.0.1 pinned to CPUs
// apart from the clients. Each row is one set of files; each side runs the row in a child process
// of its own (its peak resident size is its own):
//   engine   the requests through the request runner in commuter mode (download sessions: a probe,
//            then two connections per file, resume saves throttled to one a second)
//   runner   the same requests on the runner's own worker (one connection per file, the plain path)
//   aria2c   aria2c -x2 -s2 (two connections per file, like the engine), on the large and the
//            throttled rows; skipped with a message when aria2c is not installed
// Rows: 200 files of 1 MiB at once, one of 64 MiB, one of 1 GiB, and one of 64 MiB from a location
// whose rate nginx limits per connection. Upload rows follow in a table of their own, with their own
// peer and sides (commuter_upload_rows.h).
//
//   commuter_transfers [--smoke] [--row NAME] [--side engine|runner|aria2c]
//
// Output: MB/s per side, the engine's ratio to each anchor, peak RSS per side, and the engine's
// resume saves (count and 99th percentile time). Targets (reported, not enforced): the engine at
// least 1.0x the runner on every row and 0.9x aria2c on the throttled row; the engine's peak RSS at
// 1 GiB within 8 MiB of that at 64 MiB and not above the runner's. --smoke runs small files and
// judges only that every file arrived whole (for CI).
#include <curl/curl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bare_multi.h"
#include "commuter_upload_rows.h"
#include "host/main_loop.h"
#include "nginx_server.h"
#include "server_process.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_saver.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_runner.h"
#include "wnetutils/digest.h"
#include "wnetutils/vorl_crypto_util.h"

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::CQVHttpRequestRunner;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;

constexpr const char* kAria2c = "/usr/bin/aria2c";
constexpr int kAlwaysCommuterKind = 81;
constexpr int kPlainKind = 0;
constexpr int64_t kCommuterModeOption = 0x4;
constexpr double kMB = 1e6;

enum class Side { kEngine, kRunner, kAria2c };
const char* SideName(Side side) {
  switch (side) {
    case Side::kEngine: return "engine";
    case Side::kRunner: return "runner";
    case Side::kAria2c: return "aria2c";
  }
  return "?";
}

// One row: `count` files of `size` bytes under `location` of nginx, fetched at once.
struct Row {
  std::string name;
  int count;
  int64_t size;
  std::string location;  // "/files/" or the throttled "/slow/"
  bool aria2c;           // aria2c measures this row too
};

// What a side's child hands back.
struct Result {
  double seconds = 0;
  long failures = 0;
  uint64_t saves = 0;
  int64_t save_p99_us = 0;
};

std::string FileName(const Row& row, int i) { return row.name + "-" + std::to_string(i) + ".bin"; }

// ---- Sides ----------------------------------------------------------------------------------------

class Sink : public QV_webservice::httprequest::IQVHttpRequestRunnerSink {
 public:
  void OnHttpRequestFinished(IHttpRequest* request) override {
    if (request->GetCurlErrorCode() != 0) ++failures;
    ++delivered;
  }
  int FillSSLVerifyInfo(SSLVerifyInfo_s& /*info*/) override { return 0; }
  long delivered = 0;
  long failures = 0;
};

// Every file of the row through the runner: `kind` 81 goes to the engine, 0 to the runner's worker.
Result ThroughRunner(const Row& row, const std::string& base_url, const std::string& out_dir, int kind) {
  platform::settings::Set("experiment.RequestHub", false);
  QV_webservice::WNetCryptoUtilImp crypto;
  commuter::commuter_reset_resume_save_figures();
  host::MainLoop loop;
  Sink sink;
  Result result;
  {
    CQVHttpRequestRunner runner(&sink, 1);
    if (kind == kAlwaysCommuterKind) runner.SetOpClientOptions(kCommuterModeOption);
    std::vector<std::unique_ptr<CHttpRequest>> requests;
    for (int i = 0; i < row.count; ++i) {
      HttpRequestCreateParam_s param(kind, Vek::CStringT<char>(base_url + row.location + FileName(row, i)));
      param.downloading = 1;
      param.second_text = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(out_dir + "/" + FileName(row, i)));
      requests.push_back(std::make_unique<CHttpRequest>(param));
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& request : requests) {
      if (runner.EmitAsyncHttpRequest(request.get(), 0) != 1) {
        ++sink.failures;
        ++sink.delivered;
      }
    }
    loop.RunUntil([&] { return sink.delivered >= row.count; }, std::chrono::minutes(20));
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.failures = sink.failures + (row.count - sink.delivered);
    runner.NotifyBeforeTerm();
  }
  const commuter::commuter_save_figures saves = commuter::commuter_resume_save_figures();
  result.saves = saves.count;
  result.save_p99_us = saves.p99_micros;
  return result;
}

// Every file of the row through aria2c, one process per file, all at once.
Result ThroughAria2c(const Row& row, const std::string& base_url, const std::string& out_dir) {
  Result result;
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int i = 0; i < row.count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string url = base_url + row.location + FileName(row, i);
      const std::string name = FileName(row, i);
      ::execl(kAria2c, kAria2c, "-x2", "-s2", "-q", "--allow-overwrite=true", "--file-allocation=none",
              "--auto-file-renaming=false", "-d", out_dir.c_str(), "-o", name.c_str(), url.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++result.failures;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// ---- Children ---------------------------------------------------------------------------------------

struct Measured {
  Result result;
  double peak_mib = 0;
  bool ok = false;
  bool ran = false;
};

void PinTo(pid_t pid, int first_cpu, int last_cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = first_cpu; cpu <= last_cpu; ++cpu) CPU_SET(cpu, &set);
  (void)::sched_setaffinity(pid, sizeof(set), &set);
}

// Runs a side in a child of its own (pinned to the client CPUs), after emptying its output folder.
Measured Measure(Side side, const Row& row, const std::string& base_url, const std::string& out_dir, int client_cpu) {
  Measured m;
  m.ran = true;
  const std::string clear = "rm -rf '" + out_dir + "' && mkdir -p '" + out_dir + "'";
  if (std::system(clear.c_str()) != 0) return m;
  m.ok = bench::RunInChild(
      [&] {
        if (client_cpu >= 0) PinTo(0, client_cpu, client_cpu + 1);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        switch (side) {
          case Side::kEngine: return ThroughRunner(row, base_url, out_dir, kAlwaysCommuterKind);
          case Side::kRunner: return ThroughRunner(row, base_url, out_dir, kPlainKind);
          case Side::kAria2c: return ThroughAria2c(row, base_url, out_dir);
        }
        return Result{};
      },
      m.result, &m.peak_mib);
  return m;
}

// Every file of the row arrived whole: its size, and in smoke runs its digest.
bool Whole(const Row& row, const std::string& out_dir, const std::vector<std::string>& digests, bool smoke) {
  for (int i = 0; i < row.count; ++i) {
    const std::string path = out_dir + "/" + FileName(row, i);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in || static_cast<int64_t>(in.tellg()) != row.size) return false;
    if (smoke) {
      in.seekg(0);
      std::string bytes(static_cast<size_t>(row.size), '\0');
      in.read(bytes.data(), row.size);
      if (wnetutils::Sha256Hex(bytes) != digests[static_cast<size_t>(i)]) return false;
    }
  }
  return true;
}

std::string Pattern(int64_t size, uint32_t seed) {
  std::string out(static_cast<size_t>(size), '\0');
  uint32_t x = seed * 2654435761u + 3;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  std::string only_row;
  std::string only_side;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else if (std::strcmp(argv[i], "--row") == 0 && i + 1 < argc) {
      only_row = argv[++i];
    } else if (std::strcmp(argv[i], "--side") == 0 && i + 1 < argc) {
      only_side = argv[++i];
    }
  }
  if (!wnet_test::NginxServer::Available()) {
    std::printf("nginx is not installed: nothing measured\n");
    return smoke ? 0 : 1;
  }
  const bool aria2c = wnet_test::BinaryAvailable(kAria2c);
  if (!aria2c) std::printf("aria2c is not installed (Debian package aria2): its column is skipped\n");
  constexpr int64_t kMiB = 1048576;
  const std::vector<Row> smoke_rows{{"many", 20, 64 * 1024, "/files/", false},
                                    {"large", 1, 8 * kMiB + 5, "/files/", true},
                                    {"throttled", 1, 6 * kMiB + 7, "/slow/", true}};
  const std::vector<Row> full_rows{{"200x1MiB", 200, kMiB, "/files/", false},
                                   {"64MiB", 1, 64 * kMiB, "/files/", true},
                                   {"1GiB", 1, 1024 * kMiB, "/files/", true},
                                   {"throttled-64MiB", 1, 64 * kMiB, "/slow/", true}};
  const std::vector<Row>& rows = smoke ? smoke_rows : full_rows;
  wnet_test::TestFolder folder("commuter-transfers");
  platform::settings::Set("paths.data", folder.File("data"));
  wnet_test::NginxServer::Options options;
  options.server_directives = std::string("    access_log off;\n    location /slow/ { limit_rate ") +
                              (smoke ? "2m" : "16m") + "; }\n";
  wnet_test::NginxServer nginx(folder.path(), options);
  std::vector<std::vector<std::string>> digests(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    for (int i = 0; i < row.count; ++i) {
      // The large files are written once, the others with their digests for the smoke check.
      const std::string data = Pattern(row.size, static_cast<uint32_t>(r * 1000 + static_cast<size_t>(i)));
      if (smoke) digests[r].push_back(wnetutils::Sha256Hex(data));
      if (!nginx.WriteFile(row.location.substr(1) + FileName(row, i), data)) {
        std::printf("cannot write the served files\n");
        return 1;
      }
    }
  }
  if (!nginx.Start()) {
    std::printf("nginx did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }
  // nginx on the first two CPUs, the clients on the next two (when there are four).
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  int client_cpu = -1;
  if (cpus >= 4) {
    std::ifstream pid_file(folder.path() + "/nginx/nginx.pid");
    pid_t nginx_pid = 0;
    if (pid_file >> nginx_pid && nginx_pid > 0) {
      PinTo(nginx_pid, 0, 1);
      client_cpu = 2;
    }
  }
  const std::string base_url = nginx.BaseUrl();
  std::printf("downloads from nginx on 127.0.0.1%s, each side in a child of its own\n",
              client_cpu >= 0 ? " (nginx on CPUs 0-1, clients on 2-3)" : "");
  std::printf("%-16s %10s %10s %10s %8s %8s %10s %10s %10s %7s %9s\n", "row", "engine MB/s", "runner MB/s",
              "aria2c MB/s", "/runner", "/aria2c", "engine MiB", "runner MiB", "aria2c MiB", "saves", "save p99");
  int failed = 0;
  double engine_peak_64 = 0;
  double engine_peak_1g = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    if (!only_row.empty() && row.name != only_row) continue;
    const double bytes = static_cast<double>(row.size) * row.count;
    Measured sides[3];
    for (Side side : {Side::kEngine, Side::kRunner, Side::kAria2c}) {
      if (!only_side.empty() && only_side != SideName(side)) continue;
      if (side == Side::kAria2c && (!row.aria2c || !aria2c)) continue;
      const std::string out = folder.File(std::string("out-") + SideName(side));
      Measured& m = sides[static_cast<int>(side)];
      m = Measure(side, row, base_url, out, client_cpu);
      m.ok = m.ok && m.result.failures == 0 && Whole(row, out, digests[r], smoke);
      if (!m.ok) ++failed;
      (void)std::system(("rm -rf '" + out + "'").c_str());
    }
    auto rate = [&](const Measured& m) { return m.ran && m.result.seconds > 0 ? bytes / kMB / m.result.seconds : 0.0; };
    const Measured& engine = sides[0];
    const Measured& runner = sides[1];
    const Measured& aria = sides[2];
    auto ratio = [&](const Measured& m) { return rate(m) > 0 ? rate(engine) / rate(m) : 0.0; };
    std::printf("%-16s %10.1f %10.1f %10.1f %8.2f %8.2f %10.1f %10.1f %10.1f %7llu %7.1fms%s\n", row.name.c_str(),
                rate(engine), rate(runner), rate(aria), ratio(runner), ratio(aria), engine.peak_mib, runner.peak_mib,
                aria.peak_mib, static_cast<unsigned long long>(engine.result.saves),
                static_cast<double>(engine.result.save_p99_us) / 1000.0,
                (engine.ran && !engine.ok) || (runner.ran && !runner.ok) || (aria.ran && !aria.ok) ? "   FAILED" : "");
    std::fflush(stdout);
    if (row.name == "64MiB") engine_peak_64 = engine.peak_mib;
    if (row.name == "1GiB") engine_peak_1g = engine.peak_mib;
  }
  if (engine_peak_64 > 0 && engine_peak_1g > 0) {
    std::printf("engine peak RSS: %.1f MiB at 64 MiB, %.1f MiB at 1 GiB (%+.1f MiB)\n", engine_peak_64, engine_peak_1g,
                engine_peak_1g - engine_peak_64);
  }
  failed += commuter_bench::RunUploadRows(smoke, only_row, only_side, client_cpu);
  return failed == 0 ? 0 : 1;
}
