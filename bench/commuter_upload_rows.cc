#include "commuter_upload_rows.h"

#include <curl/curl.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bare_multi.h"
#include "host/main_loop.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "upload_service.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/filexfer/upload/upload_digest.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_runner.h"
#include "wnetutils/digest.h"
#include "wnetutils/vorl_crypto_util.h"

namespace commuter_bench {

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::CQVHttpRequestRunner;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;

constexpr int kUploadRequestType = 324;  // a kind the runner hands to the engine in commuter mode
constexpr int kPlainKind = 0;
constexpr int64_t kCommuterModeOption = 0x4;
constexpr double kMB = 1e6;
constexpr int64_t kMiB = 1048576;

struct Row {
  std::string name;
  int64_t size;
};

// What a side's child hands back.
struct Result {
  double seconds = 0;
  int status = 0;
  int curl_code = -1;
};

class Owner : public QV_webservice::httprequest::IQVHttpRequestRunnerSink {
 public:
  void OnHttpRequestFinished(IHttpRequest* request) override { finished = request; }
  int FillSSLVerifyInfo(SSLVerifyInfo_s& /*info*/) override { return 0; }
  IHttpRequest* finished = nullptr;
};

// The file through the runner: as an upload session of the engine, or as one form POST.
Result Upload(const std::string& url, const std::string& file, bool engine) {
  platform::settings::Set("experiment.RequestHub", false);
  QV_webservice::WNetCryptoUtilImp crypto;
  host::MainLoop loop;
  Owner owner;
  Result result;
  {
    CQVHttpRequestRunner runner(&owner, 1);
    if (engine) runner.SetOpClientOptions(kCommuterModeOption);
    HttpRequestCreateParam_s param(engine ? kUploadRequestType : kPlainKind, Vek::CStringT<char>(url));
    param.method = 1;
    CHttpRequest request(param);
    request.SetRequestID(Vek::CStringT<wchar_t>(L"bench-upload"));
    if (request.AddPostFile(Vek::CStringT<wchar_t>(L"source"), Vek::CStringT<wchar_t>(Vek::Utf8ToWide(file)),
                            Vek::CStringT<wchar_t>(L"application/octet-stream")) != 1) {
      return result;
    }
    commuter::commuter_mlpupld_attr_t upload;
    upload.user_jid = L"bench";
    request.setCommuterMlpupldattr(upload);
    const auto start = std::chrono::steady_clock::now();
    if (runner.EmitAsyncHttpRequest(&request, 0) != 1) return result;
    loop.RunUntil([&] { return owner.finished != nullptr; }, std::chrono::minutes(20));
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (owner.finished != nullptr) {
      result.status = request.GetHttpStatus();
      result.curl_code = request.GetCurlErrorCode();
    }
    runner.NotifyBeforeTerm();
  }
  return result;
}

// The SHA-256 of the file (hex) and the time it took, as the engine computes it before its init.
std::string TimedDigest(const std::string& file, int64_t size, double* seconds) {
  std::ifstream in(file, std::ios::binary);
  const wXfer::DigestReadFunction read = [&](char* buffer, size_t n) -> int64_t {
    in.read(buffer, static_cast<std::streamsize>(n));
    return in.gcount();
  };
  wXfer::Sha256Budget unlimited;
  unlimited.max_micros = 0;
  std::string hex;
  const auto start = std::chrono::steady_clock::now();
  (void)wXfer::Sha256OfSource(read, size, nullptr, unlimited, hex);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return hex;
}

bool WriteSource(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 random(77);
  std::vector<uint32_t> block(65536);
  for (int64_t written = 0; written < size;) {
    for (uint32_t& word : block) word = random();
    const int64_t n = std::min<int64_t>(size - written, static_cast<int64_t>(block.size() * sizeof(uint32_t)));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  return static_cast<bool>(out);
}

// Whether the service holds the source whole: a file with its SHA-256 among what it completed or
// took whole, or, for a multi-part upload completed on trust, parts whose own digests are those of
// the source's pieces in order.
bool Arrived(const wnet_test::UploadService& service, const std::string& file, const std::string& sha256) {
  const Json::Value state = service.State();
  for (const Json::Value& request : state["requests"]) {
    for (const Json::Value& part : request["files"]) {
      if (request["kind"].asString() == "simple" && part["sha256"].asString() == sha256) return true;
    }
  }
  for (const std::string& id : state["uploads"].getMemberNames()) {
    const Json::Value& upload = state["uploads"][id];
    if (upload["complete"]["sha256"].asString() == sha256) return true;
    if (!upload["complete"]["trusted"].asBool()) continue;
    std::vector<int> numbers;
    for (const std::string& n : upload["parts"].getMemberNames()) numbers.push_back(std::stoi(n));
    std::sort(numbers.begin(), numbers.end());
    std::ifstream in(file, std::ios::binary);
    bool whole = !numbers.empty();
    for (int n : numbers) {
      const Json::Value& part = upload["parts"][std::to_string(n)];
      std::string bytes(static_cast<size_t>(part["size"].asInt64()), '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      const std::string stored = part["file"].asString();
      // The part's digest as the service read it: every request keeps its files' digests.
      std::string digest;
      for (const Json::Value& request : state["requests"]) {
        for (const Json::Value& f : request["files"]) {
          if (f["file"].asString() == stored) digest = f["sha256"].asString();
        }
      }
      whole = whole && in.gcount() == static_cast<std::streamsize>(bytes.size()) &&
              wnetutils::Sha256Hex(bytes) == digest;
    }
    char extra = 0;
    if (whole && !in.read(&extra, 1)) return true;
  }
  return false;
}

void PinTo(int first_cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(first_cpu, &set);
  CPU_SET(first_cpu + 1, &set);
  (void)::sched_setaffinity(0, sizeof(set), &set);
}

}  // namespace

int RunUploadRows(bool smoke, int reps, const std::string& only_row, const std::string& only_side, int client_cpu) {
#ifdef WNET_SOURCE_DIR
  // The service's script is found through the test kit's variable; a run by hand has none set.
  ::setenv("WNET_TEST_SOURCE_DIR", WNET_SOURCE_DIR, 0);
#endif
  if (!wnet_test::UploadServiceAvailable()) {
    std::printf("uploads: node or busboy is not installed: nothing measured\n");
    return 0;
  }
  const std::vector<Row> rows = smoke ? std::vector<Row>{{"upload-8MiB", 8 * kMiB + 3}}
                                      : std::vector<Row>{{"upload-64MiB", 64 * kMiB}, {"upload-256MiB", 256 * kMiB}};
  wnet_test::TestFolder folder("commuter-uploads");
  // The engine's resume files and key stay in the benchmark's folder.
  platform::settings::Set("paths.data", folder.File("data"));
  platform::settings::Set("paths.special5", folder.File("resume"));
  std::printf("\nuploads to the upload service (node) on 127.0.0.1, each side in a child of its own\n");
  std::printf("%-16s %11s %11s %8s %9s %13s %8s %10s %10s\n", "row", "engine MB/s", "runner MB/s", "/runner",
              "digest s", "engine-dgst", "/runner", "engine MiB", "runner MiB");
  int failed = 0;
  for (const Row& row : rows) {
    if (!only_row.empty() && row.name != only_row) continue;
    const std::string file = folder.File(row.name + ".bin");
    if (!WriteSource(file, row.size)) {
      std::printf("cannot write %s\n", file.c_str());
      return failed + 1;
    }
    std::vector<double> digest_runs;
    std::string sha256;
    struct Side {
      const char* name;
      bool engine;
      Result result;
      double peak_mib = 0;
      bool ok = true;
      bool ran = false;
    } sides[2] = {{"engine", true, {}, 0, true, false}, {"runner", false, {}, 0, true, false}};
    std::vector<Result> runs[2];
    // The sides take turns, `reps` times (the digest timed alone before each turn): a burst of load
    // elsewhere on the machine falls on one run, not on one side. Each figure is its median run.
    for (int rep = 0; rep < reps; ++rep) {
      double digest_seconds = 0;
      sha256 = TimedDigest(file, row.size, &digest_seconds);
      digest_runs.push_back(digest_seconds);
      for (int s = 0; s < 2; ++s) {
        Side& side = sides[s];
        if (!only_side.empty() && only_side != side.name) continue;
        // A service of its own per run: what it stores of one run never weighs on another.
        const std::string state = folder.File(std::string("service-") + row.name + "-" + side.name);
        std::error_code ignored;
        std::filesystem::remove_all(state, ignored);
        wnet_test::UploadService service(state);
        if (!service.ok()) {
          std::printf("the upload service did not start: %s\n", service.log().c_str());
          return failed + 1;
        }
        side.ran = true;
        if (!smoke) {
          // The service checks each part's digest as it comes, not the whole file again at the end.
          Json::Value trust(Json::objectValue);
          trust["kind"] = "complete";
          trust["action"] = "trust";
          trust["count"] = 1000;
          (void)service.AddFault(trust);
        }
        const std::string url = service.Url("/simple");
        Result result;
        double peak = 0;
        bool ok = bench::RunInChild(
            [&] {
              if (client_cpu >= 0) PinTo(client_cpu);
              curl_global_init(CURL_GLOBAL_DEFAULT);
              return Upload(url, file, side.engine);
            },
            result, &peak);
        ok = ok && result.status == 200 && result.curl_code == 0 && Arrived(service, file, sha256);
        side.ok = side.ok && ok;
        side.peak_mib = std::max(side.peak_mib, peak);
        runs[s].push_back(result);
      }
    }
    for (int s = 0; s < 2; ++s) {
      if (!sides[s].ran) continue;
      if (!sides[s].ok) ++failed;
      std::sort(runs[s].begin(), runs[s].end(), [](const Result& a, const Result& b) { return a.seconds < b.seconds; });
      sides[s].result = runs[s][runs[s].size() / 2];
    }
    std::sort(digest_runs.begin(), digest_runs.end());
    const double digest_seconds = digest_runs[digest_runs.size() / 2];
    const double bytes = static_cast<double>(row.size);
    auto rate = [&](const Side& side, double less) {
      const double seconds = side.result.seconds - less;
      return side.ran && seconds > 0 ? bytes / kMB / seconds : 0.0;
    };
    const double engine = rate(sides[0], 0);
    const double engine_without_digest = rate(sides[0], digest_seconds);
    const double runner = rate(sides[1], 0);
    std::printf("%-16s %11.1f %11.1f %8.2f %9.2f %13.1f %8.2f %10.1f %10.1f%s\n", row.name.c_str(), engine, runner,
                runner > 0 ? engine / runner : 0.0, digest_seconds, engine_without_digest,
                runner > 0 ? engine_without_digest / runner : 0.0, sides[0].peak_mib, sides[1].peak_mib,
                (sides[0].ran && !sides[0].ok) || (sides[1].ran && !sides[1].ok) ? "   FAILED" : "");
    std::fflush(stdout);
  }
  return failed;
}

}  // namespace commuter_bench
