// Large uploads to servers on 127.0.0.1, side by side: the upload engine (libwNet.so loaded by a
// host-like child, IFileXferClient::UploadUrl) against curl sending the same file to the same place:
// `curl -F source=@file` beside the engine's simple form POST, and `curl -T` (a raw PUT) as the
// floor of what one connection moves, beside the engine's multipart uploads (2 and 4 parts at once;
// their digest and init, and their part phase from the init's answer to the complete's, printed
// apart). Servers: nginx (form bodies kept by its echo module, PUT by dav, the multipart protocol
// answered by echo) and the upload service (node with busboy). Every side is a child process of its
// own, the sides alternate, and each prints the median seconds and MB/s of its runs, the ratios
// against curl -F and curl -T to the same server, and its peak resident size (wait4).
//
//   upload_vs_curl [--smoke] [--mib M[,M...]] [--runs N] [--cpus LIST] [--server nginx|service] [--simple]
//
// --server keeps the rows of one server; --simple keeps the engine's form POST and the curl rows (one
// command line per row of the figures).
// The engine's row also shows what its child timed of the upload alone (from UploadUrl to the
// completion, without loading and starting the library).
//
// Defaults: 1024 and 64 MiB files, 3 runs. --cpus pins this process, the servers and every child to
// those CPUs (sched_setaffinity; e.g. 4-7). --smoke sends an 8 MiB file once per row and checks that
// each arrived whole: it judges no speed (CTest runs it). Rows are one table (server, side), so
// another engine's side can join it. Every child runs in folders of its own.
//
// WNET_BENCH_WRAP runs the engine's children under a command of its own (a profiler); with
// WNET_BENCH_WRAP_CURL=1 the curl -F children too (perf stat of both sides).
//
// The engine's child is this program run again with --child: it loads the library, uploads, prints
// "child upload seconds=<s> digest=<s> init=<s> error=<code>" and "child phases ..." (seconds from
// its start to the library's Init, the after-init notice, the acceptance, the completion and Term)
// and exits 0 on success.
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
#include <string_view>
#include <vector>

#include "child_run.h"
#include "host/idle_handler.h"
#include "host/main_loop.h"
#include "module_host.h"
#include "nginx_server.h"
#include "pelm/ref_count.h"
#include "server_process.h"
#include "test_folder.h"
#include "upload_service.h"
#include "veklib/cstring.h"
#include "wNet/client/client_faces.h"
#include "wNet/filexfer/file_xfer_client.h"
#include "wNet/filexfer/host_request_delegate.h"
#include "wNet/filexfer/upload/upload_item.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kEchoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

// ---- The engine's child -------------------------------------------------------------------------

class ChildCallback : public wXfer::UploadCallback {
 public:
  void OnUploadAccepted(const Vek::CStringT<wchar_t>&) override { accepted = Clock::now(); }
  void OnUploadProgress(const Vek::CStringT<wchar_t>&, int64_t, int64_t) override {}
  void OnUploadComplete(const Vek::CStringT<wchar_t>&, int32_t code, int32_t) override {
    error = code;
    done = true;
  }
  bool done = false;
  int32_t error = -1;
  Clock::time_point accepted{};
};

// The host's request delegate, which the library hands each upload request it builds (of an upload
// with the host request flag): the first is the init, built once the digest is done.
class FirstRequestClock : public wXfer::IHostRequestDelegate {
 public:
  bool ConfigureRequest(QV_webservice::httprequest::IHttpRequest*, const wXfer::DownloadRequestContext&) override {
    return true;
  }
  void MarkHostRequest(QV_webservice::httprequest::IHttpRequest*) override {
    if (first == Clock::time_point{}) first = Clock::now();
  }
  Clock::time_point first{};
};

// One upload through the library: `parallel` 0 sends one form POST, N above 0 the multipart
// protocol with N parts at once. Prints the upload's seconds from its acceptance to its completion
// and, for multipart, when the digest was done (the init request built) and when the init was
// answered (polled from the item as a host can) as
// "child upload seconds=<s> digest=<s> init=<s> error=<code>".
int RunEngineChild(const std::string& url, const std::string& file, int parallel) {
  const auto t0 = Clock::now();
  auto since = [&t0] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  host::ModuleHost host;
  if (!host.Load(WNET_LIBRARY_FILE) || !host.Init()) {
    std::fprintf(stderr, "child: %s\n", host.error().c_str());
    return 3;
  }
  host::MainLoop loop;
  auto* idle = host.FaceAs<Vek::IQVIdleHandler>("vorlus.class.CLASS_ID_IQVIdleHandler");
  auto* xfer = host.FaceAs<wXfer::IFileXferClient>("vorlus.class.IFileXferClient");
  if (idle == nullptr || xfer == nullptr) return 3;
  const double tInit = since();
  FirstRequestClock requests;
  auto* internal = host.FaceAs<wNet::IUrlRequestClientInternal>("vorlus.class.Internal.IWNetAPI");
  if (internal != nullptr && parallel > 0) internal->SetDownloadResponseHook(&requests);
  loop.SetIdleCallback([idle] { idle->OnIdle(); });
  (void)host.Notify(host::ModuleHost::kNotifyAfterInit);
  const double tNotify = since();
  xqv::ref_auto_ptr<wXfer::UploadUrlParameters> params(new wXfer::UploadUrlParameters());
  params->url = url;
  params->path = Vek::FilePath(file);
  params->id = Vek::CStringT<wchar_t>(L"bench-upload");
  params->file_name = Vek::FilePath(file).BaseName().value();
  params->content_type = "application/octet-stream";
  params->multipart_allowed = parallel > 0;
  params->parallel_parts = parallel;
  params->host_request_flag = internal != nullptr && parallel > 0;
  xqv::ref_auto_ptr<ChildCallback> callback(new ChildCallback());
  Vek::CStringT<wchar_t> id;
  if (xfer->UploadUrl(params, xqv::ref_auto_ptr<wXfer::UploadCallback>(callback.get()), id) != 1) return 4;
  double init = 0;
  const bool ended = loop.RunUntil(
      [&] {
        if (init == 0 && parallel > 0) {
          wXfer::UploadItem* item = xfer->GetUploadItem(id);
          if (item != nullptr && !item->GetUploadId().empty()) {
            init = std::chrono::duration<double>(Clock::now() - callback->accepted).count();
          }
        }
        return callback->done;
      },
      std::chrono::hours(1));
  // Timed from the acceptance: the library's start (readiness) is not the upload's.
  const double seconds = std::chrono::duration<double>(Clock::now() - callback->accepted).count();
  const double digest =
      requests.first == Clock::time_point{} ? 0 : std::chrono::duration<double>(requests.first - callback->accepted).count();
  std::printf("child upload seconds=%.3f digest=%.3f init=%.3f error=%d\n", seconds, digest, init, callback->error);
  std::fflush(stdout);
  const double tDone = since();
  if (internal != nullptr) internal->SetDownloadResponseHook(nullptr);
  loop.SetIdleCallback({});
  (void)host.Term();
  std::printf("child phases init=%.3f notify=%.3f accepted=%.3f done=%.3f term=%.3f\n", tInit, tNotify,
              std::chrono::duration<double>(callback->accepted - t0).count(), tDone, since());
  std::fflush(stdout);
  return ended && callback->error == 0 ? 0 : 1;
}

// ---- Children and figures -----------------------------------------------------------------------

struct ChildTimes {
  double upload = 0;
  double digest = 0;
  double init = 0;
};
ChildTimes ReadChildTimes(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  ChildTimes times;
  while (std::getline(in, line)) {
    if (line.rfind("child upload ", 0) != 0) continue;
    const auto value = [&](const char* key) {
      const size_t at = line.find(key);
      return at == std::string::npos ? 0.0 : std::strtod(line.c_str() + at + std::strlen(key), nullptr);
    };
    times.upload = value("seconds=");
    times.digest = value("digest=");
    times.init = value("init=");
  }
  return times;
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
enum class Side { kEngine, kCurlForm, kCurlPut };

// One row of the table: a side sending to a server; the engine with `parallel` 0 sends one form
// POST, else the multipart protocol with that many parts at once. Another engine's side can join
// as rows of its own.
struct Row {
  const char* name;
  Server server;
  Side side;
  int parallel = 0;
};

const Row kRows[] = {
    {"nginx   engine form", Server::kNginx, Side::kEngine, 0},
    {"nginx   engine 2 parts", Server::kNginx, Side::kEngine, 2},
    {"nginx   engine 4 parts", Server::kNginx, Side::kEngine, 4},
    {"nginx   curl -F", Server::kNginx, Side::kCurlForm},
    {"nginx   curl -T", Server::kNginx, Side::kCurlPut},
    {"service engine form", Server::kService, Side::kEngine, 0},
    {"service engine 2 parts", Server::kService, Side::kEngine, 2},
    {"service engine 4 parts", Server::kService, Side::kEngine, 4},
    {"service curl -F", Server::kService, Side::kCurlForm},
    {"service curl -T", Server::kService, Side::kCurlPut},
};

struct Servers {
  std::unique_ptr<wnet_test::NginxServer> nginx;
  std::unique_ptr<wnet_test::UploadService> service;
  std::string FormUrl(Server s) const { return s == Server::kNginx ? nginx->Url("/form") : service->Url("/vorlfile/upload"); }
  // Where the multipart protocol's paths are answered (nginx: by its echo module).
  std::string MultipartUrl(Server s) const {
    return s == Server::kNginx ? nginx->Url("/vorlfile/upload") : service->Url("/vorlfile/upload");
  }
  std::string PutUrl(Server s) const { return s == Server::kNginx ? nginx->Url("/dav/put.bin") : service->Url("/files/put.bin"); }
  bool Has(Server s) const { return s == Server::kNginx ? nginx != nullptr : service != nullptr; }
};

// WNET_BENCH_WRAP (for example "/usr/bin/perf record -g -o /tmp/upload.perf --") runs the engine's
// children under that command.
std::vector<std::string> EngineCommand(std::vector<std::string> args) {
  const char* wrap = std::getenv("WNET_BENCH_WRAP");
  if (wrap == nullptr || *wrap == '\0') return args;
  std::vector<std::string> words;
  std::stringstream in(wrap);
  std::string word;
  while (in >> word) words.push_back(word);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

std::vector<std::string> Command(const Row& row, const Servers& servers, const std::string& self, const std::string& file) {
  switch (row.side) {
    case Side::kEngine:
      return EngineCommand({self, "--child",
                            row.parallel > 0 ? servers.MultipartUrl(row.server) : servers.FormUrl(row.server), file,
                            std::to_string(row.parallel)});
    case Side::kCurlForm: {
      std::vector<std::string> args = {kCurl, "-s", "-S", "-f", "-o", "/dev/null", "-F", "source=@" + file,
                                       servers.FormUrl(row.server)};
      return std::getenv("WNET_BENCH_WRAP_CURL") != nullptr ? EngineCommand(std::move(args)) : args;
    }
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
      if (name.rfind("body-", 0) == 0 || name.rfind("raw-", 0) == 0 || name.rfind("complete-", 0) == 0) {
        std::filesystem::remove(entry.path(), error);
      }
    }
    (void)servers.service->Reset();
  }
  std::filesystem::remove(nginxBodies + "/put.bin", error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return RunEngineChild(argv[2], argv[3], std::atoi(argv[4]));
  bool smoke = false;
  std::vector<size_t> sizes = {1024, 64};
  int runs = 3;
  std::string cpus;
  int onlyServer = -1;  // -1: both
  bool simpleOnly = false;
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
    } else if (a == "--server" && i + 1 < argc && (std::string(argv[i + 1]) == "nginx" || std::string(argv[i + 1]) == "service")) {
      onlyServer = static_cast<int>(std::string(argv[++i]) == "nginx" ? Server::kNginx : Server::kService);
    } else if (a == "--simple") {
      simpleOnly = true;
    } else {
      std::fprintf(stderr,
                   "usage: upload_vs_curl [--smoke] [--mib M[,M...]] [--runs N] [--cpus LIST] [--server nginx|service] "
                   "[--simple]\n");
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
    // The multipart protocol: the init and the complete answered by echo, each part's body kept
    // the same way, its etag the request's id.
    options.server_directives =
        "    location /form { client_body_in_file_only clean; echo_read_request_body; echo $content_length; }\n"
        "    location /dav/ { dav_methods PUT; create_full_put_path on; }\n"
        "    location = /upload/init { default_type application/json; echo_read_request_body;\n"
        "      echo '{\"uploadid\":\"bench\",\"path\":\"/kept\",\"metadata\":\"m\"}'; }\n"
        "    location = /upload/parts { client_body_in_file_only clean; echo_read_request_body;\n"
        "      add_header x-qx-etag $request_id always; echo ok; }\n"
        "    location = /upload/complete { default_type application/json; echo_read_request_body;\n"
        "      echo '{\"ok\":true}'; }\n"
        "    location = /upload/abort { echo_read_request_body; echo ok; }\n";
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
    if (!bench::WritePatternFile(file, mib)) {
      std::fprintf(stderr, "cannot write the %zu MiB source\n", mib);
      return 1;
    }
    const double bytes = static_cast<double>(mib) * 1048576.0;
    const size_t count = std::size(kRows);
    std::vector<std::vector<double>> seconds(count);
    std::vector<std::vector<double>> alone(count);  // the engine's own timing of the upload
    std::vector<std::vector<double>> inits(count);  // multipart: digest and init answered
    std::vector<std::vector<double>> digests(count);  // multipart: digest done
    std::vector<long> peaks(count, 0);
    for (int run = 0; run < runs; ++run) {
      for (size_t r = 0; r < count; ++r) {  // alternated: every row once per run
        const Row& row = kRows[r];
        if (!servers.Has(row.server) || (row.side != Side::kEngine && !haveCurl)) continue;
        if ((onlyServer >= 0 && static_cast<int>(row.server) != onlyServer) || (simpleOnly && row.parallel > 0)) continue;
        DropKeptBodies(servers, nginxRoot + "/dav");
        if (!smoke && row.server == Server::kService && row.parallel > 0) {
          // The part phase ends with the complete: measured, the service takes the parts it checked
          // as they came instead of reading the whole file again (curl -T's PUT has no such pass).
          Json::Value trust(Json::objectValue);
          trust["kind"] = "complete";
          trust["action"] = "trust";
          (void)servers.service->AddFault(trust);
        }
        const std::string log = folder.path() + "/child.log";
        const bench::ChildRun result = bench::RunChild(Command(row, servers, self, file), log);
        bool whole = result.ok;
        if (whole && row.server == Server::kService && smoke) {
          // The service checks sizes, digests and etags; what it kept must be there.
          const Json::Value state = servers.service->State();
          if (row.side == Side::kEngine && row.parallel > 0) {
            whole = false;
            for (const auto& id : state["uploads"].getMemberNames()) whole = whole || state["uploads"][id].isMember("complete");
          } else {
            whole = !ServiceStoredSha(*servers.service, row.side == Side::kCurlPut ? "raw" : "simple").empty();
          }
        }
        if (!whole) {
          allOk = false;
          std::printf("%-24s %zu MiB run %d FAILED\n", row.name, mib, run);
          std::ifstream in(log);
          std::string line;
          for (int n = 0; n < 10 && std::getline(in, line); ++n) std::printf("  %s\n", line.c_str());
          continue;
        }
        seconds[r].push_back(result.seconds);
        if (row.side == Side::kEngine) {
          const ChildTimes times = ReadChildTimes(log);
          alone[r].push_back(times.upload);
          if (row.parallel > 0) {
            inits[r].push_back(times.init);
            digests[r].push_back(times.digest);
          }
        }
        peaks[r] = std::max(peaks[r], result.peak_kib);
      }
    }
    // The anchor of a row: curl -F to the same server for a form, curl -T for the parts.
    const auto anchorOf = [&](const Row& row, Side side) {
      for (size_t a = 0; a < count; ++a) {
        if (kRows[a].server == row.server && kRows[a].side == side) return bench::Median(seconds[a]);
      }
      return 0.0;
    };
    std::printf("\n%zu MiB to 127.0.0.1, median of %d%s%s\n", mib, runs, cpus.empty() ? "" : ", CPUs ", cpus.c_str());
    std::printf("%-24s %9s %9s %11s %11s %9s %13s\n", "row", "seconds", "MB/s", "vs curl -F", "vs curl -T", "peak MiB",
                "upload alone");
    for (size_t r = 0; r < count; ++r) {
      if (seconds[r].empty()) continue;
      const double median = bench::Median(seconds[r]);
      const double form = anchorOf(kRows[r], Side::kCurlForm);
      const double put = anchorOf(kRows[r], Side::kCurlPut);
      std::printf("%-24s %9.2f %9.1f %10.2fx %10.2fx %9.1f", kRows[r].name, median, bytes / 1e6 / median,
                  form > 0 ? form / median : 0.0, put > 0 ? put / median : 0.0, peaks[r] / 1024.0);
      // The engine's child also loads and starts the library; the upload alone is what it timed.
      if (!alone[r].empty()) std::printf(" %12.2fs", bench::Median(alone[r]));
      std::printf("\n");
    }
    // The multipart rows in their phases: the digest (before the first request: the protocol needs
    // it in the init), the init, then the part phase from the init's answer to the complete's, whose
    // rate is set beside curl -T to the same server; the whole upload and the peak beside them.
    bool header = false;
    for (size_t r = 0; r < count; ++r) {
      if (kRows[r].parallel <= 0 || inits[r].empty()) continue;
      if (!header) {
        std::printf("%-24s %9s %9s %9s %11s %11s %9s %9s\n", "multipart phases", "digest s", "init s", "parts s",
                    "parts MB/s", "vs curl -T", "whole s", "peak MiB");
        header = true;
      }
      const double digest = bench::Median(digests[r]);
      const double init = bench::Median(inits[r]);
      const double whole = bench::Median(alone[r]);
      const double parts = whole - init;
      const double put = anchorOf(kRows[r], Side::kCurlPut);
      std::printf("%-24s %9.2f %9.2f %9.2f %11.1f %10.2fx %9.2f %9.1f\n", kRows[r].name, digest,
                  digest > 0 ? init - digest : init, parts, parts > 0 ? bytes / 1e6 / parts : 0.0,
                  parts > 0 && put > 0 ? put / parts : 0.0, whole, peaks[r] / 1024.0);
    }
    std::filesystem::remove(file);
  }
  if (smoke) std::printf("smoke pass: %s (no speed judged)\n", allOk ? "every row sent the file whole" : "FAILED");
  return allOk ? 0 : 1;
}
