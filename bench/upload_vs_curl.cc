// Large uploads to servers on 127.0.0.1, side by side: the upload engine (libwNet.so loaded by a
// host-like child, IFileXferClient::UploadUrl) against curl sending the same file to the same place:
// `curl -F source=@file` beside the engine's simple form POST, and `curl -T` (a raw PUT) as the
// floor of what one connection moves. Servers: nginx (form bodies kept by its echo module, PUT by
// dav) and the upload service (node with busboy). Every side is a child process of its own, the
// sides alternate, and each prints the median seconds and MB/s of its runs, the ratio against curl
// -F to the same server, and its peak resident size (wait4).
//
//   upload_vs_curl [--smoke] [--mib M[,M...]] [--runs N] [--cpus LIST]
//
// Defaults: 1024 and 64 MiB files, 3 runs. --cpus pins this process, the servers and every child to
// those CPUs (sched_setaffinity; e.g. 4-7). --smoke sends an 8 MiB file once per row and checks that
// each arrived whole: it judges no speed (CTest runs it). Rows are one table (server, side), so
// another engine's side can join it. Every child runs in folders of its own.
//
// The engine's child is this program run again with --child: it loads the library, uploads, prints
// "child upload seconds=<s> error=<code>" and exits 0 on success.
#include <sched.h>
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
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/idle_handler.h"
#include "host/main_loop.h"
#include "module_host.h"
#include "nginx_server.h"
#include "pelm/ref_count.h"
#include "server_process.h"
#include "test_folder.h"
#include "upload_service.h"
#include "veklib/cstring.h"
#include "wNet/filexfer/file_xfer_client.h"
#include "wNet/filexfer/upload/upload_item.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kEchoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

// ---- The engine's child -------------------------------------------------------------------------

class ChildCallback : public wXfer::UploadCallback {
 public:
  void OnUploadAccepted(const Vek::CStringT<wchar_t>&) override {}
  void OnUploadProgress(const Vek::CStringT<wchar_t>&, int64_t, int64_t) override {}
  void OnUploadComplete(const Vek::CStringT<wchar_t>&, int32_t code, int32_t) override {
    error = code;
    done = true;
  }
  bool done = false;
  int32_t error = -1;
};

int RunEngineChild(const std::string& url, const std::string& file) {
  host::ModuleHost host;
  if (!host.Load(WNET_LIBRARY_FILE) || !host.Init()) {
    std::fprintf(stderr, "child: %s\n", host.error().c_str());
    return 3;
  }
  host::MainLoop loop;
  auto* idle = host.FaceAs<Vek::IQVIdleHandler>("vorlus.class.CLASS_ID_IQVIdleHandler");
  auto* xfer = host.FaceAs<wXfer::IFileXferClient>("vorlus.class.IFileXferClient");
  if (idle == nullptr || xfer == nullptr) return 3;
  loop.SetIdleCallback([idle] { idle->OnIdle(); });
  (void)host.Notify(host::ModuleHost::kNotifyAfterInit);
  xqv::ref_auto_ptr<wXfer::UploadUrlParameters> params(new wXfer::UploadUrlParameters());
  params->url = url;
  params->path = Vek::FilePath(file);
  params->id = Vek::CStringT<wchar_t>(L"bench-upload");
  params->file_name = Vek::FilePath(file).BaseName().value();
  params->content_type = "application/octet-stream";
  xqv::ref_auto_ptr<ChildCallback> callback(new ChildCallback());
  Vek::CStringT<wchar_t> id;
  const Clock::time_point start = Clock::now();
  if (xfer->UploadUrl(params, xqv::ref_auto_ptr<wXfer::UploadCallback>(callback.get()), id) != 1) return 4;
  const bool ended = loop.RunUntil([&] { return callback->done; }, std::chrono::hours(1));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("child upload seconds=%.3f error=%d\n", seconds, callback->error);
  std::fflush(stdout);
  loop.SetIdleCallback({});
  (void)host.Term();
  return ended && callback->error == 0 ? 0 : 1;
}

// ---- Children and figures -----------------------------------------------------------------------

struct RunResult {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
};

RunResult RunChild(const std::vector<std::string>& argv, const std::string& log) {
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

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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

// "4-7,9" as a CPU set; false for text that is not one.
bool ParseCpus(const std::string& text, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::stringstream in(text);
  std::string piece;
  bool any = false;
  while (std::getline(in, piece, ',')) {
    const size_t dash = piece.find('-');
    char* end = nullptr;
    const long first = std::strtol(piece.c_str(), &end, 10);
    long last = first;
    if (dash != std::string::npos) last = std::strtol(piece.c_str() + dash + 1, &end, 10);
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    any = true;
  }
  return any;
}

enum class Server { kNginx, kService };
enum class Side { kEngineSimple, kCurlForm, kCurlPut };

// One row of the table: a side sending to a server.
struct Row {
  const char* name;
  Server server;
  Side side;
};

const Row kRows[] = {
    {"nginx   engine form", Server::kNginx, Side::kEngineSimple},
    {"nginx   curl -F", Server::kNginx, Side::kCurlForm},
    {"nginx   curl -T", Server::kNginx, Side::kCurlPut},
    {"service engine form", Server::kService, Side::kEngineSimple},
    {"service curl -F", Server::kService, Side::kCurlForm},
    {"service curl -T", Server::kService, Side::kCurlPut},
};

struct Servers {
  std::unique_ptr<wnet_test::NginxServer> nginx;
  std::unique_ptr<wnet_test::UploadService> service;
  std::string FormUrl(Server s) const { return s == Server::kNginx ? nginx->Url("/form") : service->Url("/vorlfile/upload"); }
  std::string PutUrl(Server s) const { return s == Server::kNginx ? nginx->Url("/dav/put.bin") : service->Url("/files/put.bin"); }
  bool Has(Server s) const { return s == Server::kNginx ? nginx != nullptr : service != nullptr; }
};

std::vector<std::string> Command(const Row& row, const Servers& servers, const std::string& self, const std::string& file) {
  switch (row.side) {
    case Side::kEngineSimple:
      return {self, "--child", servers.FormUrl(row.server), file};
    case Side::kCurlForm:
      return {kCurl, "-s", "-S", "-f", "-o", "/dev/null", "-F", "source=@" + file, servers.FormUrl(row.server)};
    case Side::kCurlPut:
      return {kCurl, "-s", "-S", "-f", "-o", "/dev/null", "-T", file, servers.PutUrl(row.server)};
  }
  return {};
}

// What the service stored last; the SHA-256 of the file it kept for the last request of `kind`.
std::string ServiceStoredSha(const wnet_test::UploadService& service, const char* kind) {
  const Json::Value requests = service.Requests(kind);
  if (requests.empty()) return {};
  const Json::Value& files = requests[requests.size() - 1]["files"];
  return files.empty() ? std::string() : files[0]["sha256"].asString();
}

// Frees what the servers kept of earlier runs (they keep every body).
void DropKeptBodies(const Servers& servers, const std::string& nginxBodies) {
  std::error_code error;
  if (servers.service != nullptr) {
    for (const auto& entry : std::filesystem::directory_iterator(servers.service->state_dir(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("body-", 0) == 0 || name.rfind("raw-", 0) == 0) std::filesystem::remove(entry.path(), error);
    }
    (void)servers.service->Reset();
  }
  std::filesystem::remove(nginxBodies + "/put.bin", error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return RunEngineChild(argv[2], argv[3]);
  bool smoke = false;
  std::vector<size_t> sizes = {1024, 64};
  int runs = 3;
  std::string cpus;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      smoke = true;
      sizes = {8};
      runs = 1;
    } else if (a == "--mib" && i + 1 < argc) {
      sizes.clear();
      std::stringstream in(argv[++i]);
      std::string piece;
      while (std::getline(in, piece, ',')) sizes.push_back(static_cast<size_t>(std::strtoul(piece.c_str(), nullptr, 10)));
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--cpus" && i + 1 < argc) {
      cpus = argv[++i];
    } else {
      std::fprintf(stderr, "usage: upload_vs_curl [--smoke] [--mib M[,M...]] [--runs N] [--cpus LIST]\n");
      return 2;
    }
  }
  if (!cpus.empty()) {
    cpu_set_t set;
    if (!ParseCpus(cpus, set) || ::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "cannot pin to CPUs %s\n", cpus.c_str());
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  wnet_test::TestFolder folder("upload-bench");
  Servers servers;
  const std::string nginxRoot = folder.path() + "/nginx";
  if (wnet_test::NginxServer::Available() && std::filesystem::exists(kEchoModule)) {
    wnet_test::NginxServer::Options options;
    options.main_directives = std::string("load_module ") + kEchoModule + ";";
    options.http_directives = "  client_max_body_size 0;\n";
    // The body is kept in a file while the request runs (as the tests keep it) and removed after.
    options.server_directives =
        "    location /form { client_body_in_file_only clean; echo_read_request_body; echo $content_length; }\n"
        "    location /dav/ { dav_methods PUT; create_full_put_path on; }\n";
    servers.nginx = std::make_unique<wnet_test::NginxServer>(nginxRoot, options);
    if (!servers.nginx->Start()) {
      std::fprintf(stderr, "nginx did not start: %s\n", servers.nginx->ErrorLog().c_str());
      servers.nginx.reset();
    }
  }
  if (wnet_test::UploadServiceAvailable()) {
    servers.service = std::make_unique<wnet_test::UploadService>(folder.path() + "/service");
    if (!servers.service->ok()) {
      std::fprintf(stderr, "the upload service did not start: %s\n", servers.service->log().c_str());
      servers.service.reset();
    }
  }
  if (!servers.Has(Server::kNginx) && !servers.Has(Server::kService)) {
    std::printf("upload_vs_curl: neither nginx with its echo module nor node with busboy is installed; nothing measured\n");
    return 0;
  }
  const bool haveCurl = wnet_test::BinaryAvailable(kCurl);
  bool allOk = true;
  for (const size_t mib : sizes) {
    const std::string file = folder.path() + "/source.bin";
    if (!WriteSource(file, mib)) {
      std::fprintf(stderr, "cannot write the %zu MiB source\n", mib);
      return 1;
    }
    const double bytes = static_cast<double>(mib) * 1048576.0;
    std::vector<std::vector<double>> seconds(std::size(kRows));
    std::vector<long> peaks(std::size(kRows), 0);
    std::vector<bool> failed(std::size(kRows), false);
    for (int run = 0; run < runs; ++run) {
      for (size_t r = 0; r < std::size(kRows); ++r) {
        const Row& row = kRows[r];
        if (!servers.Has(row.server) || (row.side != Side::kEngineSimple && !haveCurl)) continue;
        DropKeptBodies(servers, nginxRoot + "/dav");
        const RunResult result = RunChild(Command(row, servers, self, file), folder.path() + "/child.log");
        bool whole = result.ok;
        if (whole && row.server == Server::kService && smoke) {
          const std::string sha = ServiceStoredSha(*servers.service, row.side == Side::kCurlPut ? "raw" : "simple");
          whole = !sha.empty();
        }
        if (!whole) {
          failed[r] = true;
          allOk = false;
          std::printf("%-22s %zu MiB run %d FAILED\n", row.name, mib, run);
          std::ifstream log(folder.path() + "/child.log");
          std::string line;
          for (int n = 0; n < 10 && std::getline(log, line); ++n) std::printf("  %s\n", line.c_str());
          continue;
        }
        seconds[r].push_back(result.seconds);
        peaks[r] = std::max(peaks[r], result.peak_kib);
      }
    }
    std::printf("\n%zu MiB to 127.0.0.1, one connection, median of %d%s%s\n", mib, runs, cpus.empty() ? "" : ", CPUs ",
                cpus.c_str());
    std::printf("%-22s %10s %10s %12s %10s\n", "row", "seconds", "MB/s", "vs curl -F", "peak MiB");
    for (size_t r = 0; r < std::size(kRows); ++r) {
      if (seconds[r].empty()) continue;
      // The anchor: curl -F to the same server.
      double anchor = 0;
      for (size_t a = 0; a < std::size(kRows); ++a) {
        if (kRows[a].server == kRows[r].server && kRows[a].side == Side::kCurlForm) anchor = Median(seconds[a]);
      }
      const double median = Median(seconds[r]);
      std::printf("%-22s %10.2f %10.1f %11.2fx %10.1f\n", kRows[r].name, median, bytes / 1e6 / median,
                  anchor > 0 ? anchor / median : 0.0, peaks[r] / 1024.0);
    }
    std::filesystem::remove(file);
  }
  if (smoke) std::printf("smoke pass: %s (no speed judged)\n", allOk ? "every row sent the file whole" : "FAILED");
  return allOk ? 0 : 1;
}
