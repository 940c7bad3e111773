// Downloads to a file: the body goes through the temporary ".qxdownload" file and is put at its
// target only when the transfer finished without any error; a failed transfer leaves no file and
// an existing target as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "test_folder.h"
#include "veklib/utf8.h"

namespace wnet_request_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;
using wnet_test::TestFolder;
namespace fs = std::filesystem;

// Drives downloads from a loopback server into scratch folders and compares the files on disk with
// what the request reports. A helper bundles a download request with its result, so a test can run
// it directly or on a second thread while it watches the temporary file or cancels. The cases
// cover finished, broken, cancelled and unplaceable downloads, and targets that are refused before
// any traffic. In each of them the success flag has to agree with the state of the folder. This
// constant bounds the polling loops.
constexpr auto kWait = std::chrono::seconds(10);

// Fills the body with a repeating pattern of 26 letters: indexes 0, 1, 2, 3 and 4 give a, h, o, v
// and c, since 4 * 7 % 26 is 2. Neighbouring bytes differ, so a lost or shifted piece shows in a
// comparison unless it is a multiple of 26 long.
std::string Payload(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
  return data;
}

// One download request with its outcome. The 1 passed to the request marks it as a download, and
// fileTransfer selects the file transfer variant.
struct Download {
  Download(const std::string& url, const std::string& target, int fileTransfer = 0)
      : t(url, QV_webservice::httprequest::RequestVerb_Get, 1, Vek::Utf8ToWide(target), fileTransfer) {}
  // Blocks until the transfer ends and stores the outcome in the members, so that a test running
  // it on another thread can read them after joining. Reading them earlier would be a data race.
  int Run() {
    int status = 0;
    result = t.request.SyncEmitRequest(status);
    this->status = status;
    return result;
  }
  TestRequest t;
  // Starts as -1, which neither success (1) nor failure (0) uses, so a download that was not run
  // cannot pass for either.
  int result = -1;
  int status = 0;
};

TEST(CurlDownload, LandsThroughItsTemporaryFile) {
  TestFolder folder;
  ASSERT_TRUE(folder.ok());
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string payload = Payload(40000);
  // Sending 4000 bytes every 50 ms stretches 40000 bytes over about ten steps, roughly half a
  // second, which leaves the 5 ms polling below time to catch the temporary file.
  server.SetResponse("/file", ScriptedResponse::Bytes(200, payload).Slow(4000, std::chrono::milliseconds(50)));
  const std::string target = folder.File("file.bin");
  const std::string temporary = target + ".qxdownload";

  Download d(server.Url("/file"), target);
  // The emit blocks, so it needs a thread of its own while this one watches the folder.
  std::thread runner([&]() { d.Run(); });
  // While the body arrives it is in the temporary file only.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool sawTemporary = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting for a size above zero shows that body data has reached the temporary file, not just
    // that it was created.
    if (fs::exists(temporary) && fs::file_size(temporary) > 0) {
      sawTemporary = true;
      EXPECT_FALSE(fs::exists(target));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The thread is joined before any fatal check, because leaving the test with a joinable
  // std::thread would end the process.
  runner.join();
  EXPECT_TRUE(sawTemporary);
  ASSERT_EQ(d.result, 1) << d.t.request.GetCurlErrorMessage();
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.t.request.IsDownloadSuccess(), 1);
  EXPECT_EQ(wnet_test::ReadWholeFile(target), payload);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(d.t.diagnostic.GetFileTransferDiagnosticInfo()->download_complete, 1);
  EXPECT_EQ(d.t.diagnostic.GetFileTransferDiagnosticInfo()->download_placed, 1);
  EXPECT_EQ(d.t.diagnostic.GetFileTransferDiagnosticInfo()->content_length, 40000);
  EXPECT_EQ(d.t.request.GetResponseDataLen(), 0u);  // nothing went to memory
}

TEST(CurlDownload, ChunkedBodyOfUnknownLengthCompletes) {
  TestFolder folder;
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string payload = Payload(30000);
  // Chunked encoding carries no Content-Length, so completeness has to follow from the closing
  // chunk and not from a byte count.
  server.SetResponse("/chunked", ScriptedResponse::Bytes(200, payload).Chunked(1000));
  const std::string target = folder.File("chunked.bin");
  Download d(server.Url("/chunked"), target);
  ASSERT_EQ(d.Run(), 1) << d.t.request.GetCurlErrorMessage();
  EXPECT_EQ(d.t.request.IsDownloadSuccess(), 1);
  EXPECT_EQ(wnet_test::ReadWholeFile(target), payload);
}

struct BrokenCase {
  const char* name;
  ScriptedResponse response;
};

// A drop in the middle of a chunked body (length unknown) or of a sized body, and an error status:
// no file is completed, the temporary file is gone and an existing target is intact.
TEST(CurlDownload, BrokenTransfersLeaveNoCompletedFile) {
  const std::string payload = Payload(50000);
  const std::vector<BrokenCase> cases = {
      {"chunked drop", ScriptedResponse::Bytes(200, payload).Chunked(1000).DropAfter(20000)},
      {"sized drop", ScriptedResponse::Bytes(200, payload).DropAfter(20000)},
      {"not found", ScriptedResponse::Text(404, "missing")},
  };
  for (const BrokenCase& c : cases) {
    // Every break runs with and without an earlier file, since removing leftovers must not touch a
    // target that was there before.
    for (bool existingTarget : {false, true}) {
      TestFolder folder;
      LoopbackHttpServer server;
      ASSERT_TRUE(server.ok());
      server.SetResponse("/broken", c.response);
      const std::string target = folder.File("target.bin");
      if (existingTarget) {
        ASSERT_TRUE(folder.WriteFile("target.bin", "previous content"));
      }
      Download d(server.Url("/broken"), target);
      d.Run();
      SCOPED_TRACE(std::string(c.name) + (existingTarget ? " over an existing target" : ""));
      // The two drops are transport errors after a 200, so the emit returns 0. The 404 arrives
      // whole, so its status is checked and the emit's result is left open.
      if (c.response.status == 200) {
        EXPECT_EQ(d.result, 0);
        const int code = d.t.request.GetCurlErrorCode();
        // How the lost connection surfaces depends on how the socket was closed: an early end
        // gives a partial file, a reset gives a receive error.
        EXPECT_TRUE(code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR) << code;
      } else {
        EXPECT_EQ(d.status, 404);
      }
      EXPECT_EQ(d.t.request.IsDownloadSuccess(), 0);
      EXPECT_EQ(d.t.diagnostic.GetFileTransferDiagnosticInfo()->download_complete, 0);
      EXPECT_FALSE(fs::exists(target + ".qxdownload"));
      if (existingTarget) {
        EXPECT_EQ(wnet_test::ReadWholeFile(target), "previous content");
      } else {
        EXPECT_FALSE(fs::exists(target));
      }
    }
  }
}

TEST(CurlDownload, KeepTemporaryFileWordKeepsAFailedDownload) {
  TestFolder folder;
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // The connection goes after 5000 of 20000 bytes, so there is partial content worth keeping.
  server.SetResponse("/keep", ScriptedResponse::Bytes(200, Payload(20000)).Chunked(1000).DropAfter(5000));
  const std::string target = folder.File("keep.bin");
  Download d(server.Url("/keep"), target);
  ContentPolicy_s policy;
  policy.keep_temp_file = 1;
  d.t.request.SetContentPolicy(policy);
  EXPECT_EQ(d.Run(), 0);
  EXPECT_TRUE(fs::exists(target + ".qxdownload"));
  // Keeping the partial data applies to the temporary name; the target still must not appear.
  EXPECT_FALSE(fs::exists(target));
}

TEST(CurlDownload, SuccessfulDownloadReplacesAnExistingTarget) {
  for (int replaceTarget : {0, 1}) {
    TestFolder folder;
    LoopbackHttpServer server;
    ASSERT_TRUE(server.ok());
    const std::string payload = Payload(12345);
    server.SetResponse("/new", ScriptedResponse::Bytes(200, payload));
    ASSERT_TRUE(folder.WriteFile("target.bin", "old"));
    const std::string target = folder.File("target.bin");
    // Sets mode 0640, which a newly created file would not normally get, so a preserved mode can
    // be told from a default one.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    Download d(server.Url("/new"), target);
    ContentPolicy_s policy;
    policy.replace_target = replaceTarget;
    policy.file_digest = 1;
    d.t.request.SetContentPolicy(policy);
    ASSERT_EQ(d.Run(), 1) << replaceTarget;
    EXPECT_EQ(wnet_test::ReadWholeFile(target), payload) << replaceTarget;
    EXPECT_FALSE(fs::exists(target + ".qxdownload"));
    // A SHA-256 digest has 32 bytes, which makes 64 characters in hexadecimal.
    EXPECT_EQ(d.t.request.GetDownloadFileSha256().GetLength(), 64);
    // Without the replace word the content is copied over the target, which keeps its mode.
    if (replaceTarget == 0) {
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
  }
}

TEST(CurlDownload, FileTransferThatCannotReplaceItsTargetGetsATimeStampedName) {
  TestFolder folder;
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string payload = Payload(3000);
  server.SetResponse("/ft", ScriptedResponse::Bytes(200, payload));
  // A folder of the target's name cannot be replaced by a file.
  const std::string target = folder.File("report.txt");
  fs::create_directory(target);
  Download d(server.Url("/ft"), target, /*fileTransfer=*/1);
  ASSERT_EQ(d.Run(), 1) << d.t.request.GetCurlErrorMessage();
  EXPECT_EQ(d.t.request.IsDownloadSuccess(), 1);
  // The saving path has to be read back after the run, because the request now reports the name it
  // really used.
  const std::string placed = Vek::WideToUtf8(d.t.request.GetLocalSavingPath().view());
  EXPECT_NE(placed, target);
  // The stamp goes between stem and extension, giving "report(", then the stamp, then ").txt". The
  // last five characters are compared so that the extension is known to stay at the end.
  EXPECT_EQ(placed.rfind(folder.File("report("), 0), 0u) << placed;
  EXPECT_EQ(placed.substr(placed.size() - 5), ").txt") << placed;
  EXPECT_EQ(wnet_test::ReadWholeFile(placed), payload);
  EXPECT_TRUE(fs::is_directory(target));
}

TEST(CurlDownload, DownloadThatCannotBePlacedIsAFailure) {
  TestFolder folder;
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/np", ScriptedResponse::Bytes(200, Payload(3000)));
  // The target is a folder: neither a rename nor a copy can put a file there.
  const std::string target = folder.File("folder-target");
  fs::create_directory(target);
  Download d(server.Url("/np"), target);
  d.Run();
  EXPECT_EQ(d.t.request.IsDownloadSuccess(), 0);
  // The transfer itself went well, so the write error comes from the placing step. Without it a
  // caller looking at the curl code would take the download for finished.
  EXPECT_EQ(d.t.request.GetCurlErrorCode(), CURLE_WRITE_ERROR);
  EXPECT_EQ(d.t.diagnostic.GetFileTransferDiagnosticInfo()->download_placed, 0);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_FALSE(fs::exists(target + ".qxdownload"));
}

// A local saving path that is a FIFO (standing for a device node such as "/dev/null") or a
// symbolic link is never replaced, followed or written: the request fails at once with a write
// error, before anything is fetched, and no temporary file is made beside it. Each row makes one
// kind of node in a scratch folder; plain downloads and file transfers alike.
TEST(CurlDownload, ATargetThatIsNotARegularFileIsRefusedBeforeTheTransfer) {
  struct Case {
    const char* name;
    bool fifo;  // else a symbolic link
    bool dangling;
  };
  const Case cases[] = {
      {"fifo", true, false},
      {"link to a regular file", false, false},
      {"dangling link", false, true},
  };
  for (const Case& c : cases) {
    // A file transfer may fall back to a stamped name when its target cannot be replaced; here it
    // must not, hence both variants.
    for (const int fileTransfer : {0, 1}) {
      const std::string name = std::string(c.name) + (fileTransfer != 0 ? ", file transfer" : "");
      TestFolder folder;
      LoopbackHttpServer server;
      ASSERT_TRUE(server.ok());
      server.SetResponse("/body", ScriptedResponse::Bytes(200, Payload(3000)));
      const std::string target = folder.File("target.bin");
      const std::string pointed = folder.File("pointed.bin");
      if (c.fifo) {
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0) << name;
      } else {
        if (!c.dangling) {
          ASSERT_TRUE(folder.WriteFile("pointed.bin", "kept")) << name;
        }
        // The link points to pointed.bin whether or not that file exists; in the dangling row, a
        // download that followed the link would create it.
        ASSERT_EQ(::symlink(pointed.c_str(), target.c_str()), 0) << name;
      }
      // symlink_status looks at the link itself. A plain status call would follow it and report on
      // the file it points to.
      const fs::file_status before = fs::symlink_status(target);
      Download d(server.Url("/body"), target, fileTransfer);
      EXPECT_EQ(d.Run(), 0) << name;
      EXPECT_EQ(d.t.request.GetCurlErrorCode(), CURLE_WRITE_ERROR) << name;
      EXPECT_EQ(d.t.request.IsDownloadSuccess(), 0) << name;
      // No request reached the server, which shows that the refusal precedes the transfer and is
      // not a failed write after it.
      EXPECT_EQ(server.RequestCount(), 0u) << name;
      EXPECT_EQ(fs::symlink_status(target).type(), before.type()) << name;
      if (!c.fifo && !c.dangling) {
        EXPECT_EQ(wnet_test::ReadWholeFile(pointed), "kept") << name;
      }
      if (c.dangling) {
        EXPECT_FALSE(fs::exists(pointed)) << name;
      }
      EXPECT_FALSE(fs::exists(target + ".qxdownload")) << name;
      size_t entries = 0;
      for (const auto& entry : fs::directory_iterator(folder.path())) {
        (void)entry;
        ++entries;
      }
      // The target node is one entry, and the file behind the intact link is the second. A stamped
      // or temporary file would raise the count.
      EXPECT_EQ(entries, c.fifo || c.dangling ? 1u : 2u) << name;  // nothing beside it, stamped or not
    }
  }
}

TEST(CurlDownload, CancelledDownloadIsNeverPlaced) {
  TestFolder folder;
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // At 500 bytes per 100 ms the 20000 bytes take about four seconds, so the cancellation lands
  // well before the body is complete.
  server.SetResponse("/slow", ScriptedResponse::Bytes(200, Payload(20000)).Chunked(500).Slow(500, std::chrono::milliseconds(100)));
  const std::string target = folder.File("slow.bin");
  Download d(server.Url("/slow"), target);
  std::thread runner([&]() { d.Run(); });
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Cancelling waits until data is in the temporary file; a cancellation before that would not
  // exercise its removal.
  while (std::chrono::steady_clock::now() < deadline &&
         !(fs::exists(target + ".qxdownload") && fs::file_size(target + ".qxdownload") > 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Called from this thread while the other one is inside the emit, so cancelling has to work
  // across threads.
  d.t.request.CancelRequest(FS_CancelReason_Pause);
  runner.join();
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.t.request.IsDownloadSuccess(), 0);
  EXPECT_FALSE(fs::exists(target));
  // A pause reason does not keep the partial file; unlike the kept download above, no policy word
  // asked for it here.
  EXPECT_FALSE(fs::exists(target + ".qxdownload"));
}

TEST(CurlDownload, UnopenableTemporaryFileFailsPreparation) {
  TestFolder folder;
  // The parent folder does not exist, so the temporary file beside the target cannot be created.
  const std::string target = folder.File("no-such-folder/file.bin");
  Download d(ClosedPortUrl("/never"), target);
  // Preparation is called directly first, to show that the failure arises there and not from the
  // closed port.
  EXPECT_EQ(d.t.request.PrepareToExecute(nullptr), QV_webservice::PrepareEmitResult_Fail);
  EXPECT_EQ(d.Run(), 0);
  const std::string log = WholeMemoryLog();
  // The failure may be logged, but the local path must not appear in the memory log.
  EXPECT_EQ(log.find("no-such-folder"), std::string::npos);
}

}  // namespace
}  // namespace wnet_request_test
