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
//   commuter_transfers [--smoke] [--row NAME] [--side engine|runner|aria2c] [--reps N]
//
// The sides of a row take turns N times (3 by default, 1 with --smoke); each side's figure is its
// median run. Each engine and runner child first fetches one small file, untimed (its threads
// start, the engine's resume key is made). Output: MB/s per side, the engine's ratio to each
// anchor, peak RSS per side, and the engine's resume saves (count and 99th percentile time).
// Targets (reported, not enforced): the engine at least 1.0x the runner on every row and 0.9x
// aria2c on the throttled row; the engine's peak RSS at 1 GiB within 8 MiB of that at 64 MiB and
// not above the runner's. --smoke runs small files and judges only that every file arrived whole
// (for CI). A row whose files, one side's copy and a margin would not fit on the disk is skipped
// with a message.
#include <curl/curl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
constexpr const char* kWarmUpFile = "/warm-up.bin";  // served at the root, fetched before each side's row
constexpr int64_t kDiskMargin = int64_t{512} << 20;  // left free on a shared machine's disk while a row runs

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
  const char* name;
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

std::string FileName(const Row& row, int i) { return std::string(row.name) + "-" + std::to_string(i) + ".bin"; }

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
    // One small download first, untimed: what a process pays once (the engine's threads and resume
    // key, the runner's worker) stays out of the row's figure on both sides.
    {
      HttpRequestCreateParam_s param(kind, Vek::CStringT<char>(base_url + kWarmUpFile));
      param.downloading = 1;
      param.second_text = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(out_dir + kWarmUpFile));
      CHttpRequest warm_up(param);
      if (runner.EmitAsyncHttpRequest(&warm_up, 0) == 1) {
        loop.RunUntil([&] { return sink.delivered >= 1; }, std::chrono::minutes(1));
      }
      result.failures = sink.delivered == 1 ? sink.failures : 1;
      sink.delivered = 0;
      sink.failures = 0;
      std::error_code ignored;
      std::filesystem::remove(out_dir + kWarmUpFile, ignored);
      commuter::commuter_reset_resume_save_figures();
    }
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
    result.failures += sink.failures + (row.count - sink.delivered);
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

// The run of median time among a side's runs, with the highest peak of them all; failed if any failed.
Measured Median(std::vector<Measured> runs) {
  Measured out;
  if (runs.empty()) return out;
  std::sort(runs.begin(), runs.end(),
            [](const Measured& a, const Measured& b) { return a.result.seconds < b.result.seconds; });
  out = runs[runs.size() / 2];
  for (const Measured& m : runs) {
    out.peak_mib = std::max(out.peak_mib, m.peak_mib);
    out.ok = out.ok && m.ok;
  }
  return out;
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

// A file's bytes: a generator seeded per file, written in blocks (the large rows never sit in memory).
// With `digest` the bytes are also kept to give their SHA-256 (the smoke pass's small files only).
bool WritePattern(const std::string& path, int64_t size, uint32_t seed, std::string* digest) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  uint32_t x = seed * 2654435761u + 3;
  std::string block;
  std::string whole;
  for (int64_t left = size; left > 0;) {
    block.resize(static_cast<size_t>(std::min<int64_t>(left, 1 << 20)));
    for (char& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (digest != nullptr) whole += block;
    left -= static_cast<int64_t>(block.size());
  }
  if (digest != nullptr) *digest = wnetutils::Sha256Hex(whole);
  return static_cast<bool>(out.flush());
}

// Bytes free to this user on the file system of `path` (0 when unknown).
int64_t FreeBytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return 0;
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  std::string only_row;
  std::string only_side;
  int reps = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else if (std::strcmp(argv[i], "--row") == 0 && i + 1 < argc) {
      only_row = argv[++i];
    } else if (std::strcmp(argv[i], "--side") == 0 && i + 1 < argc) {
      only_side = argv[++i];
    } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    }
  }
  if (smoke) reps = 1;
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
  // The runner's worker opens a connection for each of the 200 files at once.
  options.worker_connections = 512;
  wnet_test::NginxServer nginx(folder.path(), options);
  if (!WritePattern(nginx.docroot() + kWarmUpFile, 65536, 7, nullptr)) {
    std::printf("cannot write the served files\n");
    return 1;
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
  int skipped = 0;
  double engine_peak_64 = 0;
  double engine_peak_1g = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    if (!only_row.empty() && row.name != only_row) continue;
    const double bytes = static_cast<double>(row.size) * row.count;
    // The row's files are served only while it is measured: nginx's copy and one side's output are
    // on disk at once, with a margin left to whatever else runs on the machine.
    const int64_t needed = 2 * row.size * row.count + kDiskMargin;
    if (!smoke && FreeBytes(folder.path()) < needed) {
      std::printf("%-16s skipped: %lld MiB free on disk, %lld MiB needed\n", row.name,
                  static_cast<long long>(FreeBytes(folder.path()) >> 20), static_cast<long long>(needed >> 20));
      ++skipped;
      continue;
    }
    const std::string served = nginx.docroot() + row.location;
    std::error_code ignored;
    std::filesystem::create_directories(served, ignored);
    std::vector<std::string> digests(static_cast<size_t>(row.count));
    bool written = true;
    for (int i = 0; i < row.count && written; ++i) {
      const uint32_t seed = static_cast<uint32_t>(r * 1000 + static_cast<size_t>(i));
      std::string* digest = smoke ? &digests[static_cast<size_t>(i)] : nullptr;
      written = WritePattern(served + FileName(row, i), row.size, seed, digest);
    }
    if (!written) {
      std::printf("%-16s cannot write the served files\n", row.name);
      ++failed;
      std::filesystem::remove_all(served, ignored);
      continue;
    }
    // The sides take turns, `reps` times: a burst of load elsewhere on the machine falls on one run,
    // not on one side.
    std::vector<Measured> runs[3];
    for (int rep = 0; rep < reps; ++rep) {
      for (Side side : {Side::kEngine, Side::kRunner, Side::kAria2c}) {
        if (!only_side.empty() && only_side != SideName(side)) continue;
        if (side == Side::kAria2c && (!row.aria2c || !aria2c)) continue;
        const std::string out = folder.File(std::string("out-") + SideName(side));
        Measured m = Measure(side, row, base_url, out, client_cpu);
        const bool child_ok = m.ok;
        const bool whole = Whole(row, out, digests, smoke);
        m.ok = m.ok && m.result.failures == 0 && whole;
        if (!m.ok) {
          std::printf("%-16s %s failed: %s, %ld of %d requests failed, %s\n", row.name, SideName(side),
                      child_ok ? "its child ended well" : "its child did not end well", m.result.failures, row.count,
                      whole ? "every file whole" : "not every file whole");
        }
        std::filesystem::remove_all(out, ignored);
        runs[static_cast<int>(side)].push_back(m);
      }
    }
    Measured sides[3];
    for (int side = 0; side < 3; ++side) {
      sides[side] = Median(runs[side]);
      if (sides[side].ran && !sides[side].ok) ++failed;
    }
    std::filesystem::remove_all(served, ignored);
    auto rate = [&](const Measured& m) { return m.ran && m.result.seconds > 0 ? bytes / kMB / m.result.seconds : 0.0; };
    const Measured& engine = sides[0];
    const Measured& runner = sides[1];
    const Measured& aria = sides[2];
    auto ratio = [&](const Measured& m) { return rate(m) > 0 ? rate(engine) / rate(m) : 0.0; };
    std::printf("%-16s %10.1f %10.1f %10.1f %8.2f %8.2f %10.1f %10.1f %10.1f %7llu %7.1fms%s\n", row.name,
                rate(engine), rate(runner), rate(aria), ratio(runner), ratio(aria), engine.peak_mib, runner.peak_mib,
                aria.peak_mib, static_cast<unsigned long long>(engine.result.saves),
                static_cast<double>(engine.result.save_p99_us) / 1000.0,
                (engine.ran && !engine.ok) || (runner.ran && !runner.ok) || (aria.ran && !aria.ok) ? "   FAILED" : "");
    std::fflush(stdout);
    if (std::strcmp(row.name, "64MiB") == 0) engine_peak_64 = engine.peak_mib;
    if (std::strcmp(row.name, "1GiB") == 0) engine_peak_1g = engine.peak_mib;
  }
  if (skipped > 0) std::printf("%d row(s) skipped for want of disk space\n", skipped);
  if (engine_peak_64 > 0 && engine_peak_1g > 0) {
    std::printf("engine peak RSS: %.1f MiB at 64 MiB, %.1f MiB at 1 GiB (%+.1f MiB)\n", engine_peak_64, engine_peak_1g,
                engine_peak_1g - engine_peak_64);
  }
  failed += commuter_bench::RunUploadRows(smoke, reps, only_row, only_side, client_cpu);
  return failed == 0 ? 0 : 1;
}
