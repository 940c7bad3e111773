// Bad input from the caller or the server: empty, malformed and non-http URLs, targets that cannot
// be written, and hostile content types with the MIME extension on. Each gets a clear error (or a
// file inside its own folder), and nothing is written outside the test's folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include "download_harness.h"
#include "loopback_http_server.h"

namespace wnet_download_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Every entry under `folder`, recursively, as paths relative to it.
std::set<std::string> Listing(const std::string& folder, const std::string& prefix = {}) {
  // The result is a set, so callers compare two moments by looking names up. A folder that cannot
  // be opened gives an empty set, not an error. `prefix` carries the path walked so far, so a
  // nested file comes out as "a-directory/inside".
  std::set<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.insert(prefix + name);
    // lstat does not follow symbolic links, so a link to a folder is listed by name but never
    // entered; the walk cannot leave `folder` or loop.
    struct stat info;
    if (::lstat((folder + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      for (const std::string& inner : Listing(folder + "/" + name, prefix + name + "/")) names.insert(inner);
    }
  }
  ::closedir(dir);
  return names;
}

TEST(DownloadBadInput, UrlsThatAreNotHttpFailConfigurationAndAnEmptyOneIsRefused) {
  DownloadHarness h;
  xqv::ref_auto_ptr<RecordingCallback> refused;
  Vek::CStringT<wchar_t> id;
  // An empty URL is refused by the call itself with 0. The malformed ones below are accepted with
  // 1 and fail later through the callback, so the two kinds are checked differently.
  EXPECT_EQ(h.Download("", h.data.File("empty.bin"), refused, id), 0);
  const char* urls[] = {"http//127.0.0.1/x", "ht tp://127.0.0.1/x", "http://", "http:///path", "127.0.0.1/x",
                        "ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "dict://127.0.0.1:1/x",
                        "http://127.0.0.1/a\r\nX-Injected: 1"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    // Each URL gets the same target, which must still be absent after every failure.
    const std::string target = h.data.File("bad-url.bin");
    xqv::ref_auto_ptr<RecordingCallback> callback;
    ASSERT_EQ(h.Download(url, target, callback, id), 1);
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
    EXPECT_EQ(callback->results[0].reason, wXfer::DOWNLOAD_INTERRUPT_REASON_URL_REQUEST_CONFIG_FAILURE);
    EXPECT_EQ(callback->results[0].code, 5008);
    ASSERT_NE(callback->results[0].response, nullptr);
    EXPECT_EQ(callback->results[0].response->error_code, 1006007000);
    EXPECT_FALSE(FileExists(target));
  }
}

TEST(DownloadBadInput, TargetsThatCannotBeWrittenGetAClearErrorAndStayAsTheyWere) {
  LoopbackHttpServer server;
  // The server answers this path normally, so a failure below can come only from the target.
  server.SetResponse("/a", ScriptedResponse::Bytes(200, Payload(64 * 1024)));
  DownloadHarness h;
  ASSERT_TRUE(h.data.WriteFile("plain-file", "not a folder"));
  ::mkdir(h.data.File("a-directory").c_str(), 0700);
  ASSERT_TRUE(h.data.WriteFile("a-directory/inside", "kept"));
  // In order: a parent folder that does not exist, a parent that is a plain file, a target that is
  // itself a folder, and a name of 300 characters, longer than the 255 bytes Linux file systems
  // usually allow.
  const std::string cases[] = {h.data.File("missing/folder/x.bin"), h.data.File("plain-file/x.bin"),
                               h.data.File("a-directory"), std::string(300, 'n')};
  const std::set<std::string> before = Listing(h.data.path());
  for (const std::string& target : cases) {
    SCOPED_TRACE(target.substr(0, 80));
    xqv::ref_auto_ptr<RecordingCallback> callback;
    Vek::CStringT<wchar_t> id;
    // Only the 300-letter name lacks a leading slash, so it is placed in the test's folder here.
    const std::string full = target[0] == '/' ? target : h.data.File(target);
    ASSERT_EQ(h.Download(server.Url("/a"), full, callback, id), 1);
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
    // The cases fail for different causes, so just a non-zero reason and code are required.
    EXPECT_NE(callback->results[0].reason, 0);
    EXPECT_NE(callback->results[0].code, 0);
  }
  EXPECT_EQ(wnet_test::ReadWholeFile(h.data.File("a-directory/inside")), "kept");
  EXPECT_EQ(wnet_test::ReadWholeFile(h.data.File("plain-file")), "not a folder");
  const std::set<std::string> after = Listing(h.data.path());
  for (const std::string& name : after) {
    // Only what the download side keeps of a failed download (its partial file) may appear.
    // The harness's own folders (the process's special and data folders) appear with the manager.
    if (name.rfind("special5", 0) == 0 || name.rfind("data", 0) == 0) continue;
    // Only names that were not there before the downloads are judged; the content checks above
    // cover the files that already existed.
    if (before.count(name) == 0) {
      EXPECT_NE(name.find(".crdownload"), std::string::npos) << name;
    }
  }
}

TEST(DownloadBadInput, HostileContentTypesNeverMoveTheFileOutOfItsFolder) {
  LoopbackHttpServer server;
  const std::string body = Payload(10 * 1024);
  const char* types[] = {"application/pdf; charset=../../../evil", "../../../../tmp/evil", "application/../../x",
                         "text/plain/../../../y", "application/pdf\r\nX: y", ""};
  for (size_t i = 0; i < std::size(types); ++i) {
    // Each content type gets its own path, /t0 onwards, with the same body, so the index ties a
    // response to its target file.
    server.SetResponse("/t" + std::to_string(i), ScriptedResponse::Bytes(200, body).WithHeader("Content-Type", types[i]));
  }
  DownloadHarness h;
  wnet_test::TestFolder outer("outer");
  // The target folder sits one level down, so a file that climbs out of it by one step still lands
  // in `outer`, where the final listing sees it.
  const std::string folder = outer.path() + "/inner";
  ::mkdir(folder.c_str(), 0700);
  // Taken after the folder is made, so "inner" itself counts as known.
  const std::set<std::string> outside_before = Listing(outer.path());
  for (size_t i = 0; i < std::size(types); ++i) {
    SCOPED_TRACE(types[i]);
    const std::string target = folder + "/file" + std::to_string(i) + ".tmp";
    xqv::ref_auto_ptr<RecordingCallback> callback;
    Vek::CStringT<wchar_t> id;
    ASSERT_EQ(h.Download(server.Url("/t" + std::to_string(i)), target, callback, id,
                         [](wXfer::DownloadUrlParameters& p) { p.save_info()->use_mime_extension = true; }),
              1);
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
    // A hostile type must not fail the download; it may only influence the extension.
    EXPECT_EQ(callback->results[0].reason, 0);
    ASSERT_NE(callback->results[0].response, nullptr);
    // With the MIME extension on, the final name may differ from `target`, so the path is taken
    // from the response.
    const std::string saved = Vek::WideToUtf8(callback->results[0].response->save_path.view());
    // rfind with position 0 is a prefix test: for the first type the path must begin with the
    // folder followed by "/file0.", whatever extension comes after.
    EXPECT_EQ(saved.rfind(folder + "/file" + std::to_string(i) + ".", 0), 0u) << saved;
    // The search starts behind the folder part, so only what the download added is examined.
    EXPECT_EQ(saved.find("..", folder.size()), std::string::npos) << saved;
    EXPECT_EQ(wnet_test::ReadWholeFile(saved), body);
  }
  for (const std::string& name : Listing(outer.path())) {
    EXPECT_TRUE(outside_before.count(name) != 0 || name.rfind("inner/", 0) == 0) << name;
  }
}

}  // namespace
}  // namespace wnet_download_test
