// One large download from nginx on 127.0.0.1 over one connection, side by side: wnet-get -o (the
// download engine through IFileXferClient::DownloadUrl), aria2c -x1 -s1 --file-allocation=none and
// curl -o, each a child process, alternated, each run into one output folder; the median of the
// runs' throughput and each child's peak resident size (wait4), with ratios against aria2c.
//
//   download_vs_aria2c [--smoke] [--mib M] [--runs N] [--wnet-get PATH]
//
// Defaults: a 1 GiB file, 5 runs. --smoke downloads an 8 MiB file once per child and checks that
// each one arrives whole: it judges no speed (CTest runs it). A child that is not installed is
// left out (aria2c and curl come from scripts/install-deps). Every child gets its own data and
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

#include "nginx_server.h"
#include "server_process.h"
#include "test_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAria2c = "/usr/bin/aria2c";
constexpr const char* kCurl = "/usr/bin/curl";

struct Child {
  std::string name;
  std::vector<std::string> argv;  // the output path is appended by each run
};

struct RunResult {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
};

// Runs argv[0] with argv, its output in `log`; waits with wait4 for its resource use.
RunResult RunChild(const std::vector<std::string>& argv, const std::string& log,
                   const std::vector<std::string>& env) {
  RunResult result;
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    FILE* out = std::fopen(log.c_str(), "w");
    if (out != nullptr) {
      ::dup2(::fileno(out), 1);
      ::dup2(::fileno(out), 2);
    }
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.peak_kib = usage.ru_maxrss;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

long FileSize(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The file nginx serves: `mib` MiB of bytes that are not all alike, written in 1 MiB blocks.
bool WriteSource(const std::string& path, size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint32_t state = 12345;
  for (size_t m = 0; m < mib && out; ++m) {
    for (char& c : block) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(out);
}

std::string DefaultWnetGet() {
#ifdef WNET_GET_PATH
  return WNET_GET_PATH;
#else
  return "wnet-get";
#endif
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  size_t mib = 1024;
  int runs = 5;
  std::string wnet_get = DefaultWnetGet();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      smoke = true;
      mib = 8;
      runs = 1;
    } else if (a == "--mib" && i + 1 < argc) {
      mib = static_cast<size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--wnet-get" && i + 1 < argc) {
      wnet_get = argv[++i];
    } else {
      std::fprintf(stderr, "usage: download_vs_aria2c [--smoke] [--mib M] [--runs N] [--wnet-get PATH]\n");
      return 2;
    }
  }
  if (!wnet_test::NginxServer::Available()) {
    std::printf("download_vs_aria2c: nginx is not installed; nothing measured\n");
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  wnet_test::TestFolder folder("download-bench");
  wnet_test::NginxServer nginx(folder.path() + "/nginx");
  if (!WriteSource(nginx.docroot() + "/big.bin", mib) || !nginx.Start()) {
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

  std::vector<Child> children;
  children.push_back({"wnet-get -o", {wnet_get, "-s", "-o"}});
  if (wnet_test::BinaryAvailable(kAria2c)) {
    children.push_back({"aria2c -x1 -s1", {kAria2c, "-x1", "-s1", "--file-allocation=none", "--allow-overwrite=true",
                                           "--auto-file-renaming=false", "--console-log-level=error",
                                           "--summary-interval=0", "--dir", out_dir, "-o"}});
  }
  if (wnet_test::BinaryAvailable(kCurl)) children.push_back({"curl -o", {kCurl, "-s", "-S", "-f", "-o"}});

  const long expected = static_cast<long>(mib) << 20;
  std::vector<std::vector<double>> rates(children.size());
  std::vector<long> peaks(children.size(), 0);
  bool all_ok = true;
  for (int run = 0; run < runs; ++run) {
    for (size_t c = 0; c < children.size(); ++c) {  // alternated: every child once per run
      const std::string name = "run" + std::to_string(run) + "-" + std::to_string(c) + ".bin";
      const std::string target = out_dir + "/" + name;
      std::vector<std::string> args = children[c].argv;
      args.push_back(c == 0 || children[c].name.rfind("curl", 0) == 0 ? target : name);
      args.push_back(url);
      const RunResult r = RunChild(args, folder.path() + "/child.log", c == 0 ? wnet_env : std::vector<std::string>{});
      const bool whole = FileSize(target) == expected;
      if (!r.ok || !whole) {
        all_ok = false;
        std::printf("%-16s run %d FAILED (exit ok %d, size %ld of %ld)\n", children[c].name.c_str(), run, r.ok,
                    FileSize(target), expected);
        std::ifstream log(folder.path() + "/child.log");
        std::string line;
        for (int n = 0; n < 10 && std::getline(log, line); ++n) std::printf("  %s\n", line.c_str());
      } else {
        rates[c].push_back(static_cast<double>(expected) / (1 << 20) / r.seconds);
        peaks[c] = std::max(peaks[c], r.peak_kib);
      }
      ::unlink(target.c_str());
    }
  }
  std::printf("%zu MiB from nginx on 127.0.0.1, one connection, median of %d\n", mib, runs);
  std::printf("%-16s %12s %14s %12s %12s\n", "child", "MiB/s", "vs aria2c", "peak MiB", "vs aria2c");
  const size_t anchor = children.size() > 1 && children[1].name.rfind("aria2c", 0) == 0 ? 1 : 0;
  const double anchor_rate = Median(rates[anchor]);
  for (size_t c = 0; c < children.size(); ++c) {
    const double rate = Median(rates[c]);
    std::printf("%-16s %12.1f %13.2fx %12.1f %11.2fx\n", children[c].name.c_str(), rate,
                anchor_rate > 0 ? rate / anchor_rate : 0.0, peaks[c] / 1024.0,
                peaks[anchor] > 0 ? static_cast<double>(peaks[c]) / peaks[anchor] : 0.0);
  }
  if (smoke) std::printf("smoke pass: %s (no speed judged)\n", all_ok ? "every child downloaded the file whole" : "FAILED");
  return all_ok ? 0 : 1;
}
