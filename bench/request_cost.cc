// The cost of one request, side by side with bare libcurl: sequential GETs of a 4 KiB and a 1 MiB
// file from nginx on 127.0.0.1 over HTTP and HTTPS (the test PKI), each through SyncEmitRequest
// on a fresh request and through a fresh libcurl easy handle (HTTP/1.1, verbose off); masking of a
// 1 KiB header block and of a 1 MiB JSON body with personal data; certificate records from DER
// against d2i_X509; a large download placed at a target that does not exist yet against
// "curl -o"; the 4 KiB GETs once more with one libcurl share handle (connection, DNS and TLS
// session caches) on both sides, each with a floor line under it: bare libcurl with the options every
// request sets, against bare libcurl; and the shared HTTP row once more with the 4 KiB JSON body of
// bench_bodies.h (tokens, e-mail addresses, cookies) in place of the plain one. Every GET row runs
// each side in a child process of its own (this program again), so that the peak resident size
// printed is that side's own.
//
//   request_cost [--smoke] [--requests N] [--tls-requests N] [--download-mib M] [--log-level L]
//                [--only TEXT]
//
// --smoke makes a few requests and a small download: it shows that every row runs and judges no
// speed (CTest runs it when the benchmarks are built). --log-level sets the memory log's level in
// every child (default: the library's default, 4, everything), to show what the log lines cost.
// --only runs just the GET rows whose name holds TEXT (for profilers), and no other row.
// WNET_BENCH_WRAP (with WNET_BENCH_WRAP_KIND, a child's kind such as "get-wnet-shared") runs
// children under a command such as "valgrind --tool=callgrind". Three kinds of child serve
// bench/count-instructions and are run by it alone: "--child mask-x N" and "--child mask-json N"
// mask the 4 KiB bodies N times as the debug callback masks a received body, and
// "--child log-lines N" makes one GET and writes the lines it logged N times more.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "loopback_http_server.h"
#include "nginx_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "veklib/utf8.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/log_masking.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wbtls/cert.h"
#include "bench_bodies.h"
#include "child_process.h"
#include "peak_rss.h"

namespace {

using Clock = std::chrono::steady_clock;
using QV_webservice::httprequest::CQVCUrlRequest;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// CPU time (user and system) this process has used, in seconds; on a loaded machine it leaves
// out the time spent waiting for a processor.
double ProcessCpuSeconds() {
  rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of the calling thread, in seconds.
double ThreadCpuSeconds() {
  timespec now {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

using bench::PeakKiB;

// ----- child side: one kind of GET, N times, then "<µs per request> <peak KiB> <failures>"

// The bare side keeps the body in memory as the request does.
size_t Keep(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The connection cache both sides share in the shared rows (null: every handle connects anew).
CURLSH* g_share = nullptr;

int IgnoreDebug(CURL*, curl_infotype, char*, size_t, void*) { return 0; }
int SocketOk(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_OK; }

// The options every request sets on its handle whatever it does, with callbacks that do nothing:
// verbose traffic to a debug callback, the socket-option callback, timeouts, a user agent and
// redirects. Bare libcurl with these is the floor under what a request can cost.
void SetRequestOptions(CURL* easy, char* errors) {
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &SocketOk);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 120L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "bench/1.0 (Linux x86_64)");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &IgnoreDebug);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
}

bool BareGet(const std::string& url, const std::string& caFile, size_t expected, bool requestOptions = false) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return false;
  std::string body;
  char errors[CURL_ERROR_SIZE] = {};
  if (g_share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, g_share);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (requestOptions) SetRequestOptions(easy, errors);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return code == CURLE_OK && status == 200 && body.size() == expected;
}

bool WNetGet(const std::string& url, bool tls, size_t expected) {
  wNet::RequestDiagnosticInfo diagnostic;
  diagnostic.SetFileTransferDiagnosticInfo(wNet::MakeFileTransferDiagnosticInfo());
  CQVCUrlRequest request(0, 0, L"", 0, 0, 0);
  request.SetRequestDiagnosticObj(&diagnostic);
  request.SetUrl(url);
  request.SetVerb(QV_webservice::httprequest::RequestVerb_Get, L"bench");
  request.SetBigRspFlag(1);
  if (tls) {
    SSLVerifyInfo_s info;
    request.InitSSLVerifyInfo(info);
  }
  // The request keeps an option it did not set itself: its fresh handle joins the shared cache.
  if (g_share != nullptr) curl_easy_setopt(request.GetEasyHandle(), CURLOPT_SHARE, g_share);
  int status = 0;
  return request.SyncEmitRequest(status) == 1 && status == 200 && request.GetResponseDataLen() == expected;
}

// Who makes a child's GETs: a request, bare libcurl, or bare libcurl with the request's options.
enum class Side { kWNet, kBare, kFloor };

bool SideGet(Side side, const std::string& url, const std::string& caFile, size_t expected) {
  if (side == Side::kWNet) return WNetGet(url, !caFile.empty(), expected);
  return BareGet(url, caFile, expected, side == Side::kFloor);
}

int ChildGet(Side side, const std::string& url, const std::string& caFile, int count, size_t expected, bool shared) {
  if (!caFile.empty()) platform::settings::Set("tls.ca_file", Json::Value(caFile));
  if (shared) {
    // One connection cache (with its DNS and TLS session caches) for every fresh handle of the side.
    g_share = curl_share_init();
    curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  int failures = 0;
  // One request first, outside the measure: libraries, trust store and connection paths warm up.
  failures += SideGet(side, url, caFile, expected) ? 0 : 1;
  const auto start = Clock::now();
  const double cpuStart = ProcessCpuSeconds();
  for (int i = 0; i < count; ++i) {
    const bool ok = SideGet(side, url, caFile, expected);
    if (!ok) ++failures;
  }
  const double us = Seconds(start) * 1e6 / count;
  const double cpuUs = (ProcessCpuSeconds() - cpuStart) * 1e6 / count;
  std::printf("%.1f %ld %d %.1f\n", us, PeakKiB(), failures, cpuUs);
  if (g_share != nullptr) curl_share_cleanup(g_share);
  g_share = nullptr;
  return failures == 0 ? 0 : 1;
}

int ChildPlace(const std::string& url, const std::string& target, size_t expected) {
  struct stat st {};
  const auto start = Clock::now();
  CQVCUrlRequest request(1, 0, Vek::Utf8ToWide(target), 0, 0, 0);
  wNet::RequestDiagnosticInfo diagnostic;
  diagnostic.SetFileTransferDiagnosticInfo(wNet::MakeFileTransferDiagnosticInfo());
  request.SetRequestDiagnosticObj(&diagnostic);
  request.SetUrl(url);
  request.SetVerb(QV_webservice::httprequest::RequestVerb_Get, L"bench-download");
  int status = 0;
  const bool ok = request.SyncEmitRequest(status) == 1 && request.IsDownloadSuccess() == 1 &&
                  ::stat(target.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == expected;
  std::printf("%.1f %ld %d %.1f\n", Seconds(start) * 1e6, PeakKiB(), ok ? 0 : 1, ProcessCpuSeconds() * 1e6);
  return ok ? 0 : 1;
}

// Masks `body` `count` times as the debug callback masks a received body.
int ChildMask(bench::Body body, int count) {
  const std::string text = bench::BodyText(body);
  // As the debug callback masks: from the received bytes, copied only when masking changes them.
  std::string room;
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    bytes += wNet::log_masking::MaskDebugText(std::string_view(text), CURLINFO_DATA_IN, room).size();
  }
  std::printf("%zu\n", bytes);
  return 0;
}

// One GET of 4 KiB from a loopback server of its own, then the lines the request wrote to the
// memory log written `count` times more.
int ChildLogLines(int count) {
  wnet_test::LoopbackHttpServer server;
  server.SetResponse("/4k", wnet_test::ScriptedResponse::Bytes(200, bench::XBody()));
  ambit::ClearMemoryLog();
  if (!server.ok() || !WNetGet(server.Url("/4k"), false, bench::kBodyBytes)) return 1;
  // The log keeps site and statement texts by address: they live until the process ends.
  static const std::vector<ambit::LogEntry>* lines = new std::vector<ambit::LogEntry>(ambit::MemoryLogSnapshot());
  for (int i = 0; i < count; ++i) {
    for (const ambit::LogEntry& line : *lines) {
      ambit::WriteLogPieces(line.level, line.site.c_str(), {line.message}, line.expression.c_str());
    }
  }
  std::printf("%zu lines a request\n", lines->size());
  return 0;
}

// ----- parent side

struct ChildResult {
  bool ok = false;
  double us = 0;
  long peakKiB = 0;
  double cpuUs = 0;
};

ChildResult RunChild(const std::vector<std::string>& args) {
  const std::string wrap = bench::WrapCommand(args.size() > 1 ? args[1] : std::string());
  std::string command = (wrap.empty() ? std::string() : wrap + " ") + bench::SelfPath();
  for (const std::string& a : args) command += " '" + a + "'";
  ChildResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  int failures = -1;
  const int read = std::fscanf(pipe, "%lf %ld %d %lf", &result.us, &result.peakKiB, &failures, &result.cpuUs);
  const int rc = ::pclose(pipe);
  result.ok = read == 4 && failures == 0 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  return result;
}

bool allOk = true;

void PrintRow(const char* row, const ChildResult& wnet, const ChildResult& bare) {
  allOk = allOk && wnet.ok && bare.ok;
  std::printf("%-34s %10.1f %10.1f %6.2fx %9.1f %9.1f %6.2fx %9.2f %9.2f %6.3fx%s\n", row, wnet.us, bare.us,
              bare.us > 0 ? wnet.us / bare.us : 0.0, wnet.cpuUs, bare.cpuUs,
              bare.cpuUs > 0 ? wnet.cpuUs / bare.cpuUs : 0.0, wnet.peakKiB / 1024.0, bare.peakKiB / 1024.0,
              bare.peakKiB > 0 ? static_cast<double>(wnet.peakKiB) / bare.peakKiB : 0.0,
              wnet.ok && bare.ok ? "" : "  FAILED");
  std::fflush(stdout);
}

// With `floor`, a second line compares bare libcurl with the options every request sets (in the
// first columns) against bare libcurl: what those options alone cost.
// --only: the text a GET row's name must hold to run; the other rows do not run when it is set.
std::string g_only;

void GetRow(const char* row, const std::string& url, const std::string& caFile, int count, size_t size,
            bool shared = false, bool floor = false) {
  if (!g_only.empty() && std::string(row).find(g_only) == std::string::npos) return;
  const std::string n = std::to_string(count);
  const std::string bytes = std::to_string(size);
  const std::string ca = caFile.empty() ? "-" : caFile;
  const std::string suffix = shared ? "-shared" : "";
  const ChildResult wnet = RunChild({"--child", "get-wnet" + suffix, url, ca, n, bytes});
  const ChildResult bare = RunChild({"--child", "get-bare" + suffix, url, ca, n, bytes});
  PrintRow(row, wnet, bare);
  if (!floor) return;
  const ChildResult options = RunChild({"--child", "get-floor" + suffix, url, ca, n, bytes});
  PrintRow("  floor: bare, request's options", options, bare);
}

// A request header block of about 1 KiB, with the secrets masking is there for.
std::string HeaderBlock() {
  std::string text =
      "GET /api/v2/users/alice%40example.com/profile?access_token=eyJhbGciOiJIUzI1NiJ9.payload.sig&lang=en "
      "HTTP/1.1\r\n"
      "Host: api.example.test\r\n"
      "User-Agent: Mozilla/5.0 (VORLKT.Win Linux 6.1.0 x64)\r\n"
      "Accept: application/json, text/plain, */*\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "Accept-Language: en-US,en;q=0.9\r\n"
      "Authorization: Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig\r\n"
      "Cookie: QX-SESS-KEY=4f2a9c1d8e7b6a5f; wak=a1b2c3d4e5f6; theme=dark; _ga=GA1.2.123456789.987654321\r\n"
      "QX-CID: 1234567890abcdef\r\n"
      "QX-DID: device-0011223344\r\n"
      "x-qx-account-id: 998877665544\r\n"
      "X-Request-Id: 6d1f3c2a-9b8e-4f7d-a6c5-b4e3d2c1f0a9\r\n"
      "Connection: keep-alive\r\n";
  while (text.size() < 1000) text += "X-Trace-Context: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n";
  return text + "\r\n";
}

// A JSON body of about 1 MiB: records of people with their e-mail, phone, tokens and passwords.
std::string JsonBody() {
  std::string text = "{\"users\":[";
  for (int i = 0; text.size() < (1u << 20) - 512; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) text += ",";
    text += "{\"user_id\":\"u" + n + "\",\"UserID\":\"U" + n + "\",\"name\":\"Person " + n +
            "\",\"email\":\"person" + n + "@example.com\",\"phone\":\"+1-555-01" + n +
            "\",\"password\":\"pw-" + n + "\",\"access_token\":\"tok." + n +
            ".sig\",\"address\":{\"street\":\"" + n + " Main Street\",\"city\":\"Springfield\"},\"jid\":\"j" + n +
            "\",\"score\":" + n + "}";
  }
  return text + "]}";
}

// Thread CPU microseconds per call: on a loaded machine the waits for a processor do not count.
template <typename Work>
double MicrosecondsPerCall(int count, Work work) {
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < count; ++i) work();
  return (ThreadCpuSeconds() - start) * 1e6 / count;
}

// Keeps the compiler from dropping work whose result is not used.
volatile size_t sink = 0;

void MaskingRows(bool smoke) {
  const std::string headers = HeaderBlock();
  const std::string body = JsonBody();
  const int headerCount = smoke ? 200 : 50000;
  {
    std::string warm(headers);  // the masking table is built on first use, outside the measure
    wNet::log_masking::RemoveSensitiveDataForLogging(warm, CURLINFO_HEADER_OUT);
  }
  const double copy = MicrosecondsPerCall(headerCount, [&] {
    std::string text(headers);
    sink = sink + text.size();
  });
  const double masked = MicrosecondsPerCall(headerCount, [&] {
    std::string text(headers);
    wNet::log_masking::RemoveSensitiveDataForLogging(text, CURLINFO_HEADER_OUT);
    wNet::log_masking::ReplaceEmailUrlPII(text);
    sink = sink + text.size();
  });
  std::printf("%-34s %10.2f %10.2f %6.1fx   (%zu bytes; anchor: a copy)\n", "masking a header block, CPU us", masked,
              copy, masked / copy, headers.size());
  const int bodyCount = smoke ? 2 : 20;
  const double bodyUs = MicrosecondsPerCall(bodyCount, [&] {
    std::string text(body);
    wNet::log_masking::RemoveSensitiveDataForLogging(text, CURLINFO_DATA_IN);
    wNet::log_masking::ReplaceEmailUrlPII(text);
    sink = sink + text.size();
  });
  std::printf("%-34s %10.2f %10s %7s   (%zu bytes)\n", "masking a JSON body, CPU ms", bodyUs / 1000.0, "", "",
              body.size());
}

bool CertificateRow(const std::string& pemFile, bool smoke) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  if (f == nullptr) return false;
  X509* x509 = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (x509 == nullptr) return false;
  unsigned char* der = nullptr;
  const int length = i2d_X509(x509, &der);
  X509_free(x509);
  if (length <= 0) return false;
  const std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  const int count = smoke ? 20 : 5000;
  bool ok = true;
  const double record = MicrosecondsPerCall(count, [&] {
    auto cert = wbtls::Certificate::FromDER(bytes);
    ok = ok && cert.Ok();
  });
  const double parse = MicrosecondsPerCall(count, [&] {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    ok = ok && parsed != nullptr;
    X509_free(parsed);
  });
  std::printf("%-34s %10.1f %10.1f %6.2fx   (anchor: d2i_X509)%s\n", "certificate record from DER, CPU us", record,
              parse, record / parse, ok ? "" : "  FAILED");
  return ok;
}

bool PlacementRow(wnet_test::NginxServer& nginx, const wnet_test::TestFolder& folder, size_t mib) {
  const size_t size = mib << 20;
  {
    const std::string path = nginx.docroot() + "/big.bin";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block(1 << 20, 'z');
    for (size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) return false;
  }
  const std::string url = nginx.Url("/big.bin");
  const std::string target = folder.File("placed.bin");
  const std::string curlTarget = folder.File("curl-o.bin");
  ::unlink(target.c_str());
  ::unlink(curlTarget.c_str());
  const ChildResult wnet = RunChild({"--child", "place-wnet", url, target, std::to_string(size)});
  const auto start = Clock::now();
  const std::string command = "curl -s --http1.1 -o '" + curlTarget + "' '" + url + "'";
  const int rc = std::system(command.c_str());
  const double curlUs = Seconds(start) * 1e6;
  struct stat st {};
  const bool curlOk = rc == 0 && ::stat(curlTarget.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size;
  ChildResult bare;
  bare.ok = curlOk;
  bare.us = curlUs;
  char row[64];
  std::snprintf(row, sizeof row, "%zu MiB download placed, s", mib);
  std::printf("%-34s %10.2f %10.2f %6.2fx   (wall; anchor: curl -o; wNet CPU %.2f s)%s\n", row, wnet.us / 1e6,
              curlUs / 1e6, wnet.us / curlUs, wnet.cpuUs / 1e6, wnet.ok && curlOk ? "" : "  FAILED");
  ::unlink(target.c_str());
  ::unlink(curlTarget.c_str());
  ::unlink((nginx.docroot() + "/big.bin").c_str());
  return wnet.ok && curlOk;
}

}  // namespace

// The children take the log level from the parent through the environment.
constexpr const char* kLogLevelVariable = "WNET_BENCH_LOG_LEVEL";

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  if (const char* level = std::getenv(kLogLevelVariable); level != nullptr && *level != '\0') {
    ambit::SetMaxLevel(std::atoi(level));
  }
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    const std::string kind = argv[2];
    const bool shared = kind.ends_with("-shared");
    const std::string side = shared ? kind.substr(0, kind.size() - 7) : kind;
    if ((side == "get-wnet" || side == "get-bare" || side == "get-floor") && argc == 7) {
      const std::string ca = std::strcmp(argv[4], "-") == 0 ? std::string() : argv[4];
      const Side who = side == "get-wnet" ? Side::kWNet : side == "get-bare" ? Side::kBare : Side::kFloor;
      return ChildGet(who, argv[3], ca, std::atoi(argv[5]), std::strtoul(argv[6], nullptr, 10), shared);
    }
    if (kind == "place-wnet" && argc == 6) return ChildPlace(argv[3], argv[4], std::strtoul(argv[5], nullptr, 10));
    if ((kind == "mask-x" || kind == "mask-json") && argc == 4) {
      return ChildMask(kind == "mask-json" ? bench::Body::kJson : bench::Body::kX, std::atoi(argv[3]));
    }
    if (kind == "log-lines" && argc == 4) return ChildLogLines(std::atoi(argv[3]));
    return 2;
  }
  bool smoke = false;
  int requests = 5000;
  int tlsRequests = 1000;
  size_t downloadMib = 512;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      smoke = true;
    } else if (a == "--requests" && i + 1 < argc) {
      requests = std::atoi(argv[++i]);
    } else if (a == "--tls-requests" && i + 1 < argc) {
      tlsRequests = std::atoi(argv[++i]);
    } else if (a == "--download-mib" && i + 1 < argc) {
      downloadMib = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--log-level" && i + 1 < argc) {
      ::setenv(kLogLevelVariable, argv[++i], 1);
    } else if (a == "--only" && i + 1 < argc) {
      g_only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: request_cost [--smoke] [--requests N] [--tls-requests N] [--download-mib M] "
                   "[--log-level L] [--only TEXT]\n");
      return 2;
    }
  }
  if (smoke) {
    requests = 5;
    tlsRequests = 3;
    downloadMib = 4;
  }
  if (!wnet_test::NginxServer::Available()) {
    std::printf("nginx is not installed: nothing measured\n");
    return 0;
  }
  wnet_test::TestFolder folder("request-cost");
  // Every run starts from an empty data folder: what tests or earlier runs left there (user settings such
  // as the direct-first flag) would change the path a request takes.
  platform::settings::Set("paths.data", folder.File("data"));
  wnet_test::TestPki pki(folder.path() + "/pki");
  if (!folder.ok() || !pki.ok()) {
    std::fprintf(stderr, "no test folder or PKI: %s\n", pki.error().c_str());
    return 1;
  }
  wnet_test::NginxServer::Options plainOptions;
  plainOptions.server_directives = bench::JsonCookieDirectives();
  wnet_test::NginxServer plain(folder.path() + "/plain", plainOptions);
  if (!plain.WriteFile(bench::BodyPath(bench::Body::kJson).substr(1), bench::JsonBody())) {
    std::fprintf(stderr, "the JSON body could not be written\n");
    return 1;
  }
  wnet_test::NginxServer::Options tlsOptions;
  tlsOptions.tls = true;
  tlsOptions.tls_files = pki.leaf().ForServer();
  wnet_test::NginxServer secure(folder.path() + "/secure", tlsOptions);
  const std::string small(4096, 's');
  const std::string large(1 << 20, 'l');
  for (auto* server : {&plain, &secure}) {
    if (!server->WriteFile("4k.bin", small) || !server->WriteFile("1m.bin", large) || !server->Start()) {
      std::fprintf(stderr, "nginx did not start: %s\n", server->ErrorLog().c_str());
      return 1;
    }
  }

  std::printf("GETs: microseconds per request (wall, then CPU of the whole process) and peak resident MiB\n");
  std::printf("%-34s %10s %10s %7s %9s %9s %7s %9s %9s %7s\n", "row", "wNet", "bare", "ratio", "wNet CPU", "bare CPU",
              "ratio", "wNet MiB", "bare MiB", "ratio");
  GetRow("HTTP GET 4 KiB", plain.Url("/4k.bin"), "", requests, small.size());
  GetRow("HTTP GET 1 MiB", plain.Url("/1m.bin"), "", requests / 5 + 1, large.size());
  GetRow("HTTPS GET 4 KiB", secure.Url("/4k.bin"), pki.ca_bundle_file(), tlsRequests, small.size());
  GetRow("HTTPS GET 1 MiB", secure.Url("/1m.bin"), pki.ca_bundle_file(), tlsRequests / 5 + 1, large.size());
  // The same 4 KiB GETs with one shared connection cache on both sides: no connect or handshake per
  // request, so what is left is each side's own cost per request.
  // The floor lines under them run bare libcurl with the options every request sets (verbose
  // traffic to a do-nothing debug callback, the socket-option callback and the rest) in the first
  // columns.
  GetRow("HTTP GET 4 KiB, shared cache", plain.Url("/4k.bin"), "", requests, small.size(), true, true);
  GetRow("HTTP GET 4 KiB JSON, shared cache", plain.Url(bench::BodyPath(bench::Body::kJson)), "", requests,
         bench::kBodyBytes, true, true);
  GetRow("HTTPS GET 4 KiB, shared cache", secure.Url("/4k.bin"), pki.ca_bundle_file(), tlsRequests, small.size(),
         true, true);
  if (g_only.empty()) {
    MaskingRows(smoke);
    allOk = CertificateRow(pki.leaf().cert_file, smoke) && allOk;
    allOk = PlacementRow(plain, folder, downloadMib) && allOk;
  }
  std::printf("%s\n", allOk ? "all rows ran" : "SOME ROWS FAILED");
  curl_global_cleanup();
  return allOk ? 0 : 1;
}
