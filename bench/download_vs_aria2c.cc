// Large downloads from nginx on 127.0.0.1, side by side, in two rows:
// - one connection: wnet-get -o (the download engine through IFileXferClient::DownloadUrl), aria2c
//   -x1 -s1 --file-allocation=none and curl -o;
// - parallel ranges, from a location nginx throttles per connection (limit_rate), so the number of
//   connections sets the pace: wnet-get --segments 3 against aria2c -x3 -s3, the same with 6, and
//   curl -o (one connection) for reference.
// Each child is a process of its own, the children alternated, each run into one output folder; the
// median of the runs' throughput and CPU time, each child's peak resident size (wait4), with ratios
// against the aria2c of as many connections.
//
//   download_vs_aria2c [--smoke] [--mib M] [--runs N] [--rate R] [--row single|parallel] [--wnet-get PATH]
//
// Defaults: a 1 GiB file (both rows serve the one copy: the bench needs twice its size free), 5
// runs, 64 MiB/s a connection in the parallel row. --smoke downloads a 51 MiB file (just above the
// smallest download --segments splits) once per child and checks that each one arrives byte for
// byte: it judges no speed (CTest runs it). --row runs one row alone. WNET_BENCH_WRAP (with
// WNET_BENCH_WRAP_KIND, a child's name such as "wnet-get -o"; every child when that is unset or
// empty) runs children under a command such as "perf record -o FILE" (split at spaces, as
// child_process.h's WrapWords does); the figures then include the wrapper's (bench/code-order runs
// the wnet-get children under callgrind this way). A child that is not installed is left out
// (aria2c and curl come from scripts/install-deps). Every wnet-get child gets its own data and
// settings folders.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "child_run.h"
#include "nginx_server.h"
#include "server_process.h"
#include "test_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAria2c = "/usr/bin/aria2c";
constexpr const char* kCurl = "/usr/bin/curl";

struct Child {
  std::string name;
  std::vector<std::string> argv;  // the output is appended by each run: its path, or its name (aria2c)
  bool name_only = false;         // the output as a name in the output folder (aria2c's --dir)
  bool wnet = false;              // wnet-get: gets its own settings
  int connections = 1;            // compared with the aria2c child of as many connections
};

// One row: its children on one URL of `mib` MiB, served from `source`.
struct Row {
  std::string title;
  std::string url;
  std::string source;
  size_t mib = 0;
  std::vector<Child> children;
};

long FileSize(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// True when the two files hold the same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  std::vector<char> block_a(1 << 20);
  std::vector<char> block_b(1 << 20);
  while (in_a && in_b) {
    in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
    in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        std::memcmp(block_a.data(), block_b.data(), static_cast<size_t>(in_a.gcount())) != 0) {
      return false;
    }
  }
  return in_a.eof() && in_b.eof();
}

std::string DefaultWnetGet() {
#ifdef WNET_GET_PATH
  return WNET_GET_PATH;
#else
  return "wnet-get";
#endif
}

// The child `row` compares child `c` with: the aria2c child of as many connections, else the row's
// first aria2c, else its first child.
size_t AnchorOf(const Row& row, size_t c) {
  size_t anchor = row.children.size();
  for (size_t a = 0; a < row.children.size(); ++a) {
    if (row.children[a].name.rfind("aria2c", 0) != 0) continue;
    if (row.children[a].connections == row.children[c].connections) return a;
    if (anchor == row.children.size()) anchor = a;
  }
  return anchor == row.children.size() ? 0 : anchor;
}

// Runs every child of `row` `runs` times, alternated, and prints the row's table: the median
// throughput and the peak resident size, each against its aria2c (AnchorOf). False when a child
// failed or left a file that differs from the source.
bool MeasureRow(const Row& row, int runs, const std::string& out_dir, const std::string& log,
                const std::vector<std::string>& wnet_env) {
  const long expected = static_cast<long>(row.mib) << 20;
  std::vector<std::vector<double>> rates(row.children.size());
  std::vector<std::vector<double>> cpu(row.children.size());
  std::vector<long> peaks(row.children.size(), 0);
  bool all_ok = true;
  for (int run = 0; run < runs; ++run) {
    for (size_t c = 0; c < row.children.size(); ++c) {  // alternated: every child once per run
      const Child& child = row.children[c];
      const std::string name = "run" + std::to_string(run) + "-" + std::to_string(c) + ".bin";
      const std::string target = out_dir + "/" + name;
      std::vector<std::string> args = bench::WrapWords(child.name);
      args.insert(args.end(), child.argv.begin(), child.argv.end());
      args.push_back(child.name_only ? name : target);
      args.push_back(row.url);
      const bench::ChildRun r = bench::RunChild(args, log, child.wnet ? wnet_env : std::vector<std::string>{});
      const bool whole = FileSize(target) == expected && SameBytes(target, row.source);
      if (!r.ok || !whole) {
        all_ok = false;
        std::printf("%-24s run %d FAILED (exit code %d, size %ld of %ld)\n", child.name.c_str(), run, r.exit_code,
                    FileSize(target), expected);
        std::ifstream text(log);
        std::string line;
        for (int n = 0; n < 10 && std::getline(text, line); ++n) std::printf("  %s\n", line.c_str());
      } else {
        rates[c].push_back(static_cast<double>(expected) / (1 << 20) / r.seconds);
        cpu[c].push_back(r.cpu_seconds);
        peaks[c] = std::max(peaks[c], r.peak_kib);
      }
      ::unlink(target.c_str());
    }
  }
  std::printf("%zu MiB from nginx on 127.0.0.1, %s, median of %d\n", row.mib, row.title.c_str(), runs);
  std::printf("%-24s %10s %10s %10s %10s %8s  %s\n", "child", "MiB/s", "vs", "peak MiB", "vs", "CPU s", "against");
  for (size_t c = 0; c < row.children.size(); ++c) {
    const size_t anchor = AnchorOf(row, c);
    const double rate = bench::Median(rates[c]);
    const double anchor_rate = bench::Median(rates[anchor]);
    std::printf("%-24s %10.1f %9.2fx %10.1f %9.2fx %8.2f  %s\n", row.children[c].name.c_str(), rate,
                anchor_rate > 0 ? rate / anchor_rate : 0.0, peaks[c] / 1024.0,
                peaks[anchor] > 0 ? static_cast<double>(peaks[c]) / peaks[anchor] : 0.0, bench::Median(cpu[c]),
                row.children[anchor].name.c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
  return all_ok;
}

std::vector<std::string> Aria2c(int connections, const std::string& out_dir) {
  const std::string n = std::to_string(connections);
  return {kAria2c, "-x" + n, "-s" + n, "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
          "--console-log-level=error", "--summary-interval=0", "--dir", out_dir, "-o"};
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  size_t mib = 1024;
  int runs = 5;
  std::string rate = "64m";
  std::string only;  // "single" or "parallel": that row alone
  std::string wnet_get = DefaultWnetGet();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      smoke = true;
      mib = 51;  // just above the smallest download --segments splits
      runs = 1;
    } else if (a == "--mib" && i + 1 < argc) {
      mib = static_cast<size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--rate" && i + 1 < argc) {
      rate = argv[++i];
    } else if (a == "--row" && i + 1 < argc && (std::string(argv[i + 1]) == "single" || std::string(argv[i + 1]) == "parallel")) {
      only = argv[++i];
    } else if (a == "--wnet-get" && i + 1 < argc) {
      wnet_get = argv[++i];
    } else {
      std::fprintf(stderr, "usage: download_vs_aria2c [--smoke] [--mib M] [--runs N] [--rate R] [--row single|parallel]"
                   " [--wnet-get PATH]\n");
      return 2;
    }
  }
  if (!wnet_test::NginxServer::Available()) {
    std::printf("download_vs_aria2c: nginx is not installed; nothing measured\n");
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  wnet_test::TestFolder folder("download-bench");
  wnet_test::NginxServer::Options options;
  // The parallel row's location serves the same file (one copy on disk: the bench needs twice the
  // file's size free), each connection at most `rate` bytes a second.
  const std::string docroot = folder.path() + "/nginx/docroot";  // NginxServer's document root
  options.server_directives = "    location /throttled/ { alias " + docroot + "/; limit_rate " + rate + "; }\n";
  wnet_test::NginxServer nginx(folder.path() + "/nginx", options);
  if (!bench::WritePatternFile(nginx.docroot() + "/big.bin", mib) || !nginx.Start()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }
  const std::string url = nginx.Url("/big.bin");
  const std::string out_dir = folder.path() + "/out";
  ::mkdir(out_dir.c_str(), 0700);
  // wnet-get's own folders: its settings, data and special folders are this run's.
  const std::string wnet_home = folder.path() + "/wnet-home";
  ::mkdir(wnet_home.c_str(), 0700);
  const std::string settings = wnet_home + "/settings.json";
  {
    std::ofstream s(settings);
    s << "{\"paths\": {\"data\": \"" << wnet_home << "/data\", \"special5\": \"" << wnet_home << "/special5\"}}\n";
  }
  std::vector<std::string> wnet_env = {"WNET_SETTINGS=" + settings};
#ifdef WNET_LIBRARY_FILE
  wnet_env.push_back(std::string("WNET_LIBRARY=") + WNET_LIBRARY_FILE);
#endif

  const bool aria2c = wnet_test::BinaryAvailable(kAria2c);
  const bool curl = wnet_test::BinaryAvailable(kCurl);
  Row single{"one connection", url, nginx.docroot() + "/big.bin", mib, {}};
  single.children.push_back({"wnet-get -o", {wnet_get, "-o"}, false, true});
  if (aria2c) single.children.push_back({"aria2c -x1 -s1", Aria2c(1, out_dir), true});
  if (curl) single.children.push_back({"curl -o", {kCurl, "-s", "-S", "-f", "-o"}});
  Row parallel{"parallel ranges, " + rate + " a connection", nginx.Url("/throttled/big.bin"),
               nginx.docroot() + "/big.bin", mib, {}};
  for (int connections : {3, 6}) {
    const std::string n = std::to_string(connections);
    parallel.children.push_back(
        {"wnet-get --segments " + n, {wnet_get, "--segments", n, "-o"}, false, true, connections});
    if (aria2c) {
      parallel.children.push_back({"aria2c -x" + n + " -s" + n, Aria2c(connections, out_dir), true, false, connections});
    }
  }
  if (curl) parallel.children.push_back({"curl -o (one connection)", {kCurl, "-s", "-S", "-f", "-o"}});
  const std::string log = folder.path() + "/child.log";
  // A child's peak counts what the fork copied of this process before exec: /bin/true shows that floor.
  const bench::ChildRun floor = bench::RunChild({"/bin/true"}, log, {});
  std::printf("peak RSS floor (/bin/true started the same way): %.1f MiB\n\n", floor.peak_kib / 1024.0);
  bool all_ok = true;
  if (only != "parallel") all_ok = MeasureRow(single, runs, out_dir, log, wnet_env) && all_ok;
  if (only != "single") all_ok = MeasureRow(parallel, runs, out_dir, log, wnet_env) && all_ok;
  if (smoke) std::printf("smoke pass: %s (no speed judged)\n", all_ok ? "every child downloaded the file whole" : "FAILED");
  return all_ok ? 0 : 1;
}
