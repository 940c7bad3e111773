// Parallel and stream-mode downloads from Debian's nginx on 127.0.0.1, each connection throttled
// (limit_rate) for the parallel one, with parallel downloads switched on and tuned: the access log shows the main request
// and the slice requests with Range and If-Range, each on a connection of its own, and the file is
// byte-identical; a stream-mode download of the same file is never split and reaches its hook whole.
#include <gtest/gtest.h>
#include <dirent.h>
#include <openssl/evp.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "download_harness.h"
#include "nginx_server.h"
#include "parallel_test_util.h"
#include "server_process.h"

namespace wnet_download_test {
namespace {

using wnet_test::NginxServer;

bool FolderIsEmpty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  int entries = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++entries;
  }
  ::closedir(dir);
  return entries == 0;
}

// nginx logging "<connection>|<requests on it>|<Range>|<If-Range>|<status>" for every request.
struct LoggingNginx {
  LoggingNginx() : server(folder.path(), MakeOptions(folder.path())) {}
  static NginxServer::Options MakeOptions(const std::string& folder) {
    NginxServer::Options options;
    options.http_directives = "  log_format slices '$connection|$connection_requests|$http_range|$http_if_range|$status';\n"
                              "  access_log " + folder + "/slices.log slices;\n";
    // Throttled per connection, except under /fast/.
    options.server_directives = "    limit_rate 8m;\n    location /fast/ { limit_rate 0; }\n";
    return options;
  }
  std::vector<std::vector<std::string>> Log() const {
    std::vector<std::vector<std::string>> lines;
    std::istringstream text(wnet_test::ReadWholeFile(folder.path() + "/slices.log"));
    for (std::string line; std::getline(text, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
      if (fields.size() == 5) lines.push_back(fields);
    }
    return lines;
  }
  wnet_test::TestFolder folder{"nginx"};
  NginxServer server;
};

TEST(ParallelNginx, MainAndSliceRequestsOnFreshConnectionsMakeAByteIdenticalFile) {
  WNET_SKIP_UNLESS_BINARY(NginxServer::kBinary);
  LoggingNginx nginx;
  const std::string body = Payload(kParallelTestSize, 41);
  ASSERT_TRUE(nginx.server.WriteFile("files/big.bin", body));
  ASSERT_TRUE(nginx.server.Start()) << nginx.server.ErrorLog();
  ParallelSettings tuning(4);
  DownloadHarness h;
  const std::string target = h.data.File("big.bin");
  xqv::ref_auto_ptr<RecordingCallback> callback;
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.Download(nginx.server.Url("/files/big.bin"), target, callback, id), 1);
  bool parallel = false;
  std::string etag;
  ASSERT_TRUE(h.RunUntil([&] {
    if (wXfer::DownloadItem* item = h.manager->GetDownloadItem(id)) {
      parallel |= item->UsesParallelRequests();
      if (!item->GetETag().empty()) etag = item->GetETag();
    }
    return !callback->results.empty();
  }, std::chrono::seconds(90)));
  EXPECT_EQ(callback->results[0].reason, 0);
  EXPECT_TRUE(parallel);
  EXPECT_EQ(Sha256Hex(wnet_test::ReadWholeFile(target)), Sha256Hex(body));
  EXPECT_FALSE(FileExists(target + ".crdownload"));

  // nginx writes a line when it is done with a request (a cancelled one when it notices).
  std::vector<std::vector<std::string>> log;
  ASSERT_TRUE(h.RunUntil([&] {
    log = nginx.Log();
    return log.size() >= 4;
  }));
  ASSERT_EQ(log.size(), 4u);
  std::set<std::string> connections;
  std::set<std::string> ranges;
  ASSERT_FALSE(etag.empty());
  std::string logged_etag = etag;  // nginx writes a quote as \x22
  for (size_t at = 0; (at = logged_etag.find('"', at)) != std::string::npos;) logged_etag.replace(at, 1, "\\x22");
  for (const std::vector<std::string>& line : log) {
    connections.insert(line[0]);
    EXPECT_EQ(line[1], "1") << "a reused connection";
    if (line[2] == "-") {
      EXPECT_EQ(line[3], "-");  // the main request asks for everything, unconditionally
      EXPECT_EQ(line[4], "200");
    } else {
      ranges.insert(line[2]);
      EXPECT_EQ(line[3], logged_etag);
      EXPECT_EQ(line[4], "206");
    }
  }
  EXPECT_EQ(connections.size(), 4u);
  std::set<std::string> expected;
  for (int64_t offset : ExpectedSliceOffsets(kParallelTestSize, 4)) expected.insert("bytes=" + std::to_string(offset) + "-");
  EXPECT_EQ(ranges, expected);
}

// The hook's view of a stream-mode download (called on the file runner).
class HookDigest {
 public:
  HookDigest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~HookDigest() { EVP_MD_CTX_free(context_); }
  HookDigest(const HookDigest&) = delete;
  HookDigest& operator=(const HookDigest&) = delete;
  void Take(const char* data, uint32_t length, int64_t position, int32_t end) {
    std::lock_guard<std::mutex> guard(lock_);
    if (end != 0) {
      ended_ = true;
      final_position_ = position;
      final_null_ = data == nullptr && length == 0;
      return;
    }
    in_order_ = in_order_ && position == next_ && !ended_;
    next_ = position + length;
    EVP_DigestUpdate(context_, data, length);
  }
  bool ended() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ended_;
  }
  std::string Hex() {
    std::lock_guard<std::mutex> guard(lock_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_, digest, &size);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
      const unsigned char c = digest[i];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    return hex;
  }
  int64_t final_position() const { return final_position_; }
  bool final_null() const { return final_null_; }
  bool in_order() const { return in_order_; }

 private:
  mutable std::mutex lock_;
  EVP_MD_CTX* context_;
  int64_t next_ = 0;
  bool in_order_ = true;
  bool ended_ = false;
  int64_t final_position_ = -1;
  bool final_null_ = false;
};

// With parallel downloads on and every gate open, a download into a stream hook still runs as one
// request: the hook gets every byte in order and one final call; nothing is written.
TEST(ParallelNginx, AStreamModeDownloadIsNeverSplit) {
  WNET_SKIP_UNLESS_BINARY(NginxServer::kBinary);
  LoggingNginx nginx;
  const std::string body = Payload(kParallelTestSize, 42);
  ASSERT_TRUE(nginx.server.WriteFile("fast/big.bin", body));
  ASSERT_TRUE(nginx.server.Start()) << nginx.server.ErrorLog();
  ParallelSettings tuning(4);
  wnet_test::TestFolder scratch("stream");
  DownloadHarness h;
  HookDigest hook;
  xqv::ref_auto_ptr<RecordingCallback> callback;
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.Download(nginx.server.Url("/fast/big.bin"), scratch.File("never.bin"), callback, id,
                       [&](wXfer::DownloadUrlParameters& p) {
                         p.save_info()->stream_hook = [&hook](const char* data, uint32_t length, int64_t position,
                                                              int32_t end) { hook.Take(data, length, position, end); };
                       }),
            1);
  bool parallel = false;
  ASSERT_TRUE(h.RunUntil([&] {
    if (wXfer::DownloadItem* item = h.manager->GetDownloadItem(id)) parallel |= item->UsesParallelRequests();
    return !callback->results.empty();
  }, std::chrono::seconds(90)));
  EXPECT_EQ(callback->results[0].reason, 0);
  EXPECT_FALSE(parallel);
  ASSERT_TRUE(hook.ended());
  EXPECT_TRUE(hook.in_order());
  EXPECT_TRUE(hook.final_null());
  EXPECT_EQ(hook.final_position(), kParallelTestSize);
  EXPECT_EQ(hook.Hex(), Sha256Hex(body));
  EXPECT_TRUE(FolderIsEmpty(scratch.path()));
  std::vector<std::vector<std::string>> log;
  ASSERT_TRUE(h.RunUntil([&] {
    log = nginx.Log();
    return !log.empty();
  }));
  h.loop.RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(nginx.Log().size(), 1u);  // no slice request
}

}  // namespace
}  // namespace wnet_download_test
