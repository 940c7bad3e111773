// Shared pieces of the commuter download tests: a scripted range peer (an in-process server that
// answers byte ranges of one resource, with the faults a test picks), the download record a test
// adds, nginx with a log of the ranges asked for, and file digests.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "commuter_test_util.h"
#include "loopback_http_server.h"
#include "nginx_server.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_download.h"
#include "wnetutils/digest.h"
#include "wnetutils/vorl_crypto_util.h"

namespace commuter_test {

// The per-install key of the tests' resume files (32 characters, as the runner makes them).
inline constexpr const char* kResumeKey = "k3y-for-commuter-download-tests!";

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

inline std::string Sha256OfFile(const std::string& path) {
  if (!Exists(path)) return "missing";
  return wnetutils::Sha256Hex(FileText(path));
}

// A download record as the request engine makes one for a file (flags 0x8040 without the caller
// moving the file unless asked), with the test's key.
inline commuter::commuter_session_attr_t DownloadRecord(const std::wstring& id, const std::string& path,
                                                       unsigned flags, const std::string& url) {
  commuter::commuter_session_attr_t attr(id, commuter::kKindDownload, Vek::Utf8ToWide(path), flags, 0);
  attr.key = Vek::CSensitiveStringT<char>(std::string_view(kResumeKey));
  attr.url = url;
  return attr;
}

// The crypto utility the host's module keeps alive: resume texts are enciphered through it.
struct CryptoHolder {
  QV_webservice::WNetCryptoUtilImp crypto;
};

// An engine harness with the crypto utility living longer than the engine (the engine's stop
// still saves resume files).
struct DownloadHarness : CryptoHolder, EngineHarness {};

inline int AddDownload(EngineHarness& h, Transfer* transfer, const std::wstring& id, const std::string& path,
                       unsigned flags = commuter::kSessionNoEngineProxy, const std::string& url = std::string()) {
  commuter::commuter_session_attr_t attr = DownloadRecord(id, path, flags, url);
  return h.engine->commuter_add_session(&h.sink, transfer->easy, &attr, transfer);
}

// Runs one download session on an engine of its own until its did-call and answers its code (-998
// when it was refused, -999 when it was not handed back in time). `prepare` may set options on the
// easy handle first.
inline int DownloadOnce(const std::string& url, const std::string& path,
                        unsigned flags = commuter::kSessionNoEngineProxy, const std::string& record_url = std::string(),
                        const std::function<void(CURL*)>& prepare = {}) {
  DownloadHarness h;
  h.Start();
  Transfer* t = h.NewTransfer(url);
  if (prepare) prepare(t->easy);
  if (AddDownload(h, t, L"once", path, flags, record_url) != 0) return -998;
  if (!h.PumpUntilHandedBack({t}, std::chrono::seconds(60))) return -999;
  h.ExpectIdle();
  return h.sink.Value("did_completed", t);
}

// One resource served in byte ranges by an in-process server, with a fault a test chooses. Every
// answer is recorded (the Range asked for, the bytes sent).
class RangePeer {
 public:
  enum class Fault {
    kNone,
    kIgnoreRanges,         // 200 with the whole body to every request
    kWrongOffset,          // 206 for bytes one further than asked (labelled as sent)
    kOkWithContentRange,   // 200 carrying the range asked for and its Content-Range
    kNoLength,             // 206 "bytes a-b/*"; the whole body chunked, without a length
    kRefuseRanges,         // 206 with "Accept-Ranges: none"
    kErrorOnProbe,         // 500 to the first request, then as kNone
    kErrorOnSecond,        // 503 to the second request, then as kNone
  };

  RangePeer() {
    server_.SetHandler("/res", [this](const wnet_test::RecordedRequest& r) { return Answer(r); });
  }
  bool ok() const { return server_.ok(); }
  std::string Url() const { return server_.Url("/res"); }

  void Set(std::string body, std::string etag, Fault fault = Fault::kNone) {
    std::lock_guard<std::mutex> guard(mu_);
    body_ = std::move(body);
    etag_ = std::move(etag);
    fault_ = fault;
  }
  // The next `count` answers close their connection after `bytes` body bytes.
  void DropNext(int count, size_t bytes) {
    std::lock_guard<std::mutex> guard(mu_);
    drops_left_ = count;
    drop_after_ = bytes;
  }
  // Answers are held back by `pause` between pieces of `piece` bytes.
  void Throttle(size_t piece, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> guard(mu_);
    piece_ = piece;
    pause_ = pause;
  }
  std::vector<std::string> Ranges() {
    std::lock_guard<std::mutex> guard(mu_);
    return ranges_;
  }
  // Body bytes of every answer so far (what the server put on the wire at most).
  uint64_t BytesSent() {
    std::lock_guard<std::mutex> guard(mu_);
    return sent_;
  }
  void ResetCounts() {
    std::lock_guard<std::mutex> guard(mu_);
    ranges_.clear();
    sent_ = 0;
    answers_ = 0;
  }

 private:
  wnet_test::ScriptedResponse Answer(const wnet_test::RecordedRequest& r) {
    std::lock_guard<std::mutex> guard(mu_);
    ++answers_;
    const std::string range = r.Header("Range");
    ranges_.push_back(range);
    const size_t total = body_.size();
    if ((fault_ == Fault::kErrorOnProbe && answers_ == 1) || (fault_ == Fault::kErrorOnSecond && answers_ == 2)) {
      return wnet_test::ScriptedResponse::Text(answers_ == 1 ? 500 : 503, "try later");
    }
    size_t first = 0;
    size_t last = total == 0 ? 0 : total - 1;
    const bool ranged = Parse(range, total, &first, &last) && fault_ != Fault::kIgnoreRanges;
    wnet_test::ScriptedResponse response;
    if (!ranged) {
      response = wnet_test::ScriptedResponse::Bytes(200, body_);
      if (fault_ == Fault::kNoLength) response.Chunked(65536);
    } else {
      if (fault_ == Fault::kWrongOffset && last + 1 < total) {
        ++first;
        ++last;
      }
      const std::string bytes = body_.substr(first, last - first + 1);
      const std::string total_text = fault_ == Fault::kNoLength ? "*" : std::to_string(total);
      response = wnet_test::ScriptedResponse::Bytes(fault_ == Fault::kOkWithContentRange ? 200 : 206, bytes);
      response.WithHeader("Content-Range",
                          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total_text);
    }
    response.WithHeader("ETag", etag_);
    response.WithHeader("Accept-Ranges", fault_ == Fault::kRefuseRanges ? "none" : "bytes");
    if (drops_left_ > 0) {
      --drops_left_;
      response.DropAfter(drop_after_);
    }
    if (piece_ > 0) response.Slow(piece_, pause_);
    sent_ += std::min(response.body.size(), response.drop_after_bytes);
    return response;
  }

  // "bytes=a-b" or "bytes=a-".
  static bool Parse(const std::string& range, size_t total, size_t* first, size_t* last) {
    if (range.rfind("bytes=", 0) != 0 || total == 0) return false;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) return false;
    *first = std::stoull(range.substr(6, dash - 6));
    const std::string end = range.substr(dash + 1);
    *last = end.empty() ? total - 1 : std::min<size_t>(std::stoull(end), total - 1);
    return *first <= *last;
  }

  wnet_test::LoopbackHttpServer server_;
  std::mutex mu_;
  std::string body_;
  std::string etag_;
  Fault fault_ = Fault::kNone;
  int drops_left_ = 0;
  size_t drop_after_ = 0;
  size_t piece_ = 0;
  std::chrono::milliseconds pause_{0};
  int answers_ = 0;
  std::vector<std::string> ranges_;
  uint64_t sent_ = 0;
};

// nginx serving the test's files, with a log of each request's Range and status.
class RangeLoggingNginx {
 public:
  explicit RangeLoggingNginx(const wnet_test::TestFolder& folder, const std::string& extra_server = std::string())
      : log_(folder.File("ranges.log")),
        nginx_(folder.path(), Options(folder.File("ranges.log"), extra_server)) {}

  bool Write(const std::string& path, const std::string& data) { return nginx_.WriteFile(path, data); }
  bool Start() { return nginx_.Start(); }
  std::string Url(const std::string& path) const { return nginx_.Url(path); }
  std::string ErrorLog() const { return nginx_.ErrorLog(); }
  wnet_test::NginxServer& server() { return nginx_; }
  // "<Range> <status> <bytes sent>" per request, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  uint64_t BodyBytesSent() const {
    uint64_t total = 0;
    for (const std::string& line : Lines()) total += std::stoull(line.substr(line.rfind(' ') + 1));
    return total;
  }

 private:
  static wnet_test::NginxServer::Options Options(const std::string& log, const std::string& extra_server) {
    wnet_test::NginxServer::Options options;
    options.http_directives = "  log_format ranges '$http_range $status $body_bytes_sent';\n  access_log " + log +
                              " ranges;\n";
    options.server_directives = extra_server;
    return options;
  }
  std::string log_;
  wnet_test::NginxServer nginx_;
};

}  // namespace commuter_test
