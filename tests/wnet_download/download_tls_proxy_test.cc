// Downloads over HTTPS with the test PKI (a trusted leaf downloads; a self-signed one goes to the
// client's certificate prompt through its interceptor, and the download's callback hears nothing
// until the prompt is answered), and through tinyproxy (Range and If-Range reach the server through
// the proxy; force_direct bypasses it).
#include <gtest/gtest.h>

#include "download_harness.h"
#include "loopback_http_server.h"
#include "server_process.h"
#include "test_pki.h"
#include "tinyproxy.h"

namespace wnet_download_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

// Stands in for the user at the certificate prompt. It only records what it was shown, and the
// test gives the answer later through the client.
class PromptDelegate : public wNet::IProxyServiceDelegate {
 public:
  // Leaves `prompts` untouched, so that counter stands for certificate prompts alone.
  int PromptProxyCredentials(const Vek::CStringT<wchar_t>&, unsigned, const Vek::CStringT<wchar_t>&) override {
    return 0;
  }
  // Decides nothing itself: the download stays parked after this returns, and the saved `record`
  // is what the test later hands back to reject it.
  int PromptCertificate(const wNet::CertItemInfo& record, const Vek::CStringT<char>& requestId,
                        const Vek::CStringT<char>& url, const Vek::CStringT<char>&) override {
    ++prompts;
    last = record;
    last_id = requestId.str();
    last_url = url.str();
    return 1;
  }
  int prompts = 0;
  wNet::CertItemInfo last;
  std::string last_id;
  std::string last_url;
};

TEST(DownloadTls, ATrustedLeafDownloadsAndASelfSignedOneGoesToTheCertificatePrompt) {
  wnet_test::TestFolder folder("pki");
  wnet_test::TestPki pki(folder.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  platform::settings::Set("tls.ca_file", Json::Value(pki.ca_bundle_file()));
  const std::string body = Payload(300 * 1024, 3);
  LoopbackHttpServer trusted(pki.leaf().ForServer());
  LoopbackHttpServer self_signed(pki.self_signed_leaf().ForServer());
  ASSERT_TRUE(trusted.ok() && self_signed.ok());
  trusted.SetResponse("/f", ScriptedResponse::Bytes(200, body));
  self_signed.SetResponse("/f", ScriptedResponse::Bytes(200, body));
  {
    // The harness lives in its own scope so that it is gone before the CA setting is cleared
    // below.
    DownloadHarness h;
    PromptDelegate delegate;
    h.client->SetProxyServiceDelegate(&delegate);
    xqv::ref_auto_ptr<RecordingCallback> good;
    Vek::CStringT<wchar_t> good_id;
    ASSERT_EQ(h.Download(trusted.Url("/f"), h.data.File("trusted.bin"), good, good_id), 1);
    ASSERT_TRUE(h.RunUntil([&] { return !good->results.empty(); }));
    EXPECT_EQ(good->results[0].reason, 0);
    EXPECT_EQ(wnet_test::ReadWholeFile(h.data.File("trusted.bin")), body);
    // Fixes the baseline at zero, so the count of 1 awaited below can only come from the
    // self-signed server.
    EXPECT_EQ(delegate.prompts, 0);

    xqv::ref_auto_ptr<RecordingCallback> bad;
    Vek::CStringT<wchar_t> bad_id;
    // The query carries a token so the test can check that the URL given to the prompt no longer
    // contains it.
    ASSERT_EQ(h.Download(self_signed.Url("/f?access_token=tok123"), h.data.File("self-signed.bin"), bad, bad_id), 1);
    // Waits on the delegate, because the callback gets no result while the prompt is open.
    ASSERT_TRUE(h.RunUntil([&] { return delegate.prompts == 1; }));
    EXPECT_TRUE(delegate.last.IsValid());
    EXPECT_EQ(delegate.last_url.find("tok123"), std::string::npos);
    // Keeps the runner going a little longer, so a result wrongly sent alongside the prompt would
    // have time to show up.
    h.loop.RunFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(bad->results.empty());  // the prompt took the failure over
    // Rejected: the parked download is stopped and reported with the rejection code.
    h.client->VTLS_ConfirmAcceptCertItem(delegate.last, 0, 0, 0);
    // There is no wait here: the result must already be delivered when the rejecting call returns,
    // and exactly once.
    ASSERT_EQ(bad->results.size(), 1u);
    EXPECT_EQ(bad->results[0].code, wNet::UrlRequestClient::kTransferCertificateRejected);
    EXPECT_FALSE(FileExists(h.data.File("self-signed.bin")));
    // `delegate` is declared after `h` and so destroyed first; detaching it keeps the client from
    // holding a dangling pointer during its own teardown.
    h.client->SetProxyServiceDelegate(nullptr);
  }
  platform::settings::Set("tls.ca_file", Json::Value());
}

TEST(DownloadProxy, ThroughTinyproxyAResumeKeepsRangeAndIfRangeAndForceDirectBypassesIt) {
  WNET_SKIP_UNLESS_BINARY("/usr/bin/tinyproxy");
  wnet_test::TestFolder folder("proxy");
  wnet_test::Tinyproxy proxy(folder, wnet_test::Tinyproxy::Auth::kNone);
  ASSERT_TRUE(proxy.ok());
  LoopbackHttpServer server;
  ServedResource resource;
  resource.body = Payload(500 * 1024, 9);
  int served = 0;
  std::mutex lock;
  server.SetHandler("/f", [&](const RecordedRequest& request) {
    // `served` is shared between this handler and the test body, so both take the lock.
    std::lock_guard guard(lock);
    ScriptedResponse answer = ServeRange(request, resource);
    // The first request of a pass gets 153600 of the 512000 bytes; the next one sees a count of 1
    // and is answered to the end.
    if (served++ == 0) answer.DropAfter(150 * 1024);  // cut once: the download resumes by itself
    return answer;
  });
  platform::settings::Set("proxy.ie.proxy", Json::Value("127.0.0.1:" + std::to_string(proxy.port())));
  platform::settings::Set("proxy.ie.bypass", Json::Value(""));
  {
    DownloadHarness h;
    for (bool direct : {false, true}) {
      SCOPED_TRACE(direct ? "force_direct" : "through the proxy");
      // The server's record spans both passes, so the requests are counted from here: 0 + 2 in the
      // first pass, 2 + 2 in the second.
      const size_t before = server.RequestCount();
      {
        std::lock_guard guard(lock);
        // Without this reset the second pass would start at 2, its answer would not be cut, and
        // there would be no resume to examine.
        served = 0;
      }
      const std::string target = h.data.File(direct ? "direct.bin" : "proxied.bin");
      xqv::ref_auto_ptr<RecordingCallback> callback;
      Vek::CStringT<wchar_t> id;
      ASSERT_EQ(h.Download(server.Url("/f"), target, callback, id,
                           [&](wXfer::DownloadUrlParameters& p) { p.force_direct = direct; }),
                1);
      ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
      EXPECT_EQ(callback->results[0].reason, 0);
      EXPECT_EQ(wnet_test::ReadWholeFile(target), resource.body);
      const std::vector<RecordedRequest> requests = server.Requests();
      ASSERT_EQ(requests.size(), before + 2);
      const RecordedRequest& resumed = requests.back();
      // A restart from scratch has no Range and yields -1, which fails here. The exact offset is
      // left open, since it depends on how much was kept before the cut.
      EXPECT_GT(RangeStart(resumed), 0);
      EXPECT_EQ(resumed.Header("If-Range"), resource.etag);
      // tinyproxy marks what it forwards with its Via header.
      EXPECT_EQ(!resumed.Header("Via").empty(), !direct) << resumed.Header("Via");
    }
  }
  platform::settings::Set("proxy.ie.proxy", Json::Value());
  platform::settings::Set("proxy.ie.bypass", Json::Value());
}

}  // namespace
}  // namespace wnet_download_test
