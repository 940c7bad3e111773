// libcurl callbacks of a request against loopback peers: downloads through the download engine's
// stream with back-pressure (pause, resume, no lost bytes), the redirect gate on every hop (new
// and reused connections), the header lines of the final response, and server-sent events.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "raw_socket_peer.h"
#include "settings/settings.h"
#include "wNet/filexfer/download_stream_handle.h"
#include "wNet/filexfer/url_loader_client.h"
#include "wNet/filexfer/xfer_buffer_pool.h"
#include "wNet/request/connection_pk_sink.h"
#include "wNet/request/request_listeners.h"

namespace wnet_request_test {
namespace {

using QV_webservice::httprequest::RequestVerb_Get;
using QV_webservice::httprequest::RequestVerb_Post;
using wnet_test::LoopbackHttpServer;
using wnet_test::RawReply;
using wnet_test::RawSocketPeer;
using wnet_test::ScriptedResponse;

// An upper bound for waits on another thread, not a delay: the waits end as soon as their
// condition holds.
constexpr auto kWait = std::chrono::seconds(20);

// Fills the string with the low bytes of a xorshift sequence. The fixed nonzero seed makes each
// run identical and keeps the state from sticking at zero. Since the data has no short repeating
// pattern, a lost, doubled or swapped piece changes the hash.
std::string Payload(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x);
  }
  return data;
}

// Returns the 32 raw digest bytes, not hex. Comparing digests keeps a failure message short where
// the payloads themselves would print megabytes.
std::string Sha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

// Polls `condition` until it holds or `limit` passes.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // limit, and one that comes true during the last sleep is still seen.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Plays the download engine's side: it owns the stream the request writes to and keeps a copy of
// each response head. A small limit passed to the constructor makes the stream ask for a pause
// early.
class LoaderClient : public wXfer::URLLoaderClient {
 public:
  explicit LoaderClient(int64_t limit)
      : handle_(std::make_shared<wXfer::DownloadStreamHandle>(L"{loader-under-test}", limit)) {}
  void OnReceiveResponse(const wXfer::URLResponseHead& head) override {
    std::lock_guard<std::mutex> guard(lock_);
    heads_.push_back(head);
  }
  // The handle is created once and never replaced, so it is returned without the lock. Shared
  // ownership lets the stream outlive this client.
  std::shared_ptr<wXfer::DownloadStreamHandle> GetDownloadStreamHandle() override { return handle_; }
  std::string GetIdentity() const override { return "loader-under-test"; }
  bool IsRangeRequest() const override { return false; }
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<wXfer::URLResponseHead> heads() {
    std::lock_guard<std::mutex> guard(lock_);
    return heads_;
  }

 private:
  std::shared_ptr<wXfer::DownloadStreamHandle> handle_;
  std::mutex lock_;
  std::vector<wXfer::URLResponseHead> heads_;
};

// Any status other than pending counts as completed, a failure included, so a waiting reader also
// stops when a download fails.
bool Completed(const wXfer::DownloadStreamHandle& handle) {
  return handle.CompletionStatus() != wXfer::kNetworkRequestPending;
}

// Takes every queued piece.
void Drain(wXfer::DownloadStreamHandle& handle, std::string& received) {
  std::unique_ptr<wXfer::BytesData> piece;
  while (handle.ReadData(piece) == 1) received.append(piece->data(), piece->size());
}

// Reads the stream only while the request is paused (a deliberately slow reader), until the body
// ended (the test completes the handle once the request returned); what it read is `received`,
// the most it saw queued is `peak`.
void SlowReader(CQVCUrlRequest& request, wXfer::DownloadStreamHandle& handle, std::string& received, int64_t& peak) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting for state 2 lets the queue fill to its limit before anything is read. Completion
    // ends the wait too, because the last part of a body may never cause another pause.
    WaitUntil([&] { return request.GetReceivePauseState() == 2 || Completed(handle); }, kWait);
    // Measured before draining, while the queue is at its fullest.
    peak = std::max(peak, handle.QueuedBytes());
    Drain(handle, received);
    // Completion alone isn't enough to leave: pieces may have been queued between the drain and
    // this check. The loop then goes round once more and takes them.
    if (Completed(handle) && handle.QueuedPieces() == 0) return;
  }
}

TEST(CurlTransfer, SlowReaderPausesAndResumesAndGetsEveryByte) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // Three times the stream's 2 MiB limit, so the transfer can't finish without pausing. The extra
  // 12,345 bytes make the last 64 KiB chunk a short one, which checks that the tail is flushed as
  // well.
  const std::string payload = Payload(6 * 1024 * 1024 + 12345);
  server.SetResponse("/big", ScriptedResponse::Bytes(200, payload).WithHeader("ETag", "\"v1\"").Chunked(65536));
  TestRequest t(server.Url("/big"), RequestVerb_Get, 1);
  auto client = std::make_shared<LoaderClient>(2 * 1024 * 1024);
  t.request.setURLLoaderClient(client);

  std::string received;
  int64_t peak = 0;
  // The reader has to run before SyncEmitRequest, which blocks this thread until the transfer
  // ends. With nobody reading, the first pause would never be lifted. Both received and peak
  // belong to the reader until it is joined.
  std::thread reader([&] { SlowReader(t.request, *client->GetDownloadStreamHandle(), received, peak); });
  int status = 0;
  const int ok = t.request.SyncEmitRequest(status);
  // Must come before the join, since the reader leaves only once the stream is completed.
  client->GetDownloadStreamHandle()->Complete(wXfer::kNetworkRequestOk);  // the response handler's part
  reader.join();
  // Checked after the join because a failing ASSERT returns at once, and destroying a thread that
  // is still joinable terminates the program.
  ASSERT_EQ(ok, 1) << t.request.GetCurlErrorMessage();
  EXPECT_EQ(status, 200);
  EXPECT_GE(t.request.GetReceivePauseCount(), 1);
  EXPECT_GE(peak, 2 * 1024 * 1024);  // the pause came once the limit was queued
  ASSERT_EQ(received.size(), payload.size());
  EXPECT_EQ(Sha256(received), Sha256(payload));
  const auto heads = client->heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].http_status, 200);
  EXPECT_EQ(heads[0].content_length, -1);  // chunked: no length
  EXPECT_EQ(heads[0].etag, "\"v1\"");
}

// Keeps the data of each event in the order of arrival. It has no lock, so the tests read the list
// only after SyncEmitRequest has returned.
class SseCollector : public wNet::ISSeServiceListener {
 public:
  void OnSseMessage(const Vek::CStringT<wchar_t>&, const std::string& data) override { events.push_back(data); }
  std::vector<std::string> events;
};

// Calls the write callback directly, without a network, to follow how bytes move from the staging
// buffer to the stream. The callback reports the full size even when the bytes are only staged,
// because libcurl treats a smaller count as a write error.
TEST(CurlTransfer, StagingDeliversWholeBlocksAndTheFirstWriteAtOnce) {
  TestRequest t("http://127.0.0.1/unused", RequestVerb_Get, 1);
  auto client = std::make_shared<LoaderClient>(wXfer::DownloadStreamHandle::kPauseBytes);
  t.request.setURLLoaderClient(client);
  auto handle = client->GetDownloadStreamHandle();
  std::string small(100, 's');
  // The first write is delivered at once: nothing was delivered before.
  EXPECT_EQ(CQVCUrlRequest::xfer_write_func(small.data(), 1, small.size(), &t.request), small.size());
  EXPECT_EQ(handle->QueuedBytes(), static_cast<int64_t>(small.size()));
  // A second small write within the second stays staged.
  EXPECT_EQ(CQVCUrlRequest::xfer_write_func(small.data(), 1, small.size(), &t.request), small.size());
  EXPECT_EQ(handle->QueuedBytes(), static_cast<int64_t>(small.size()));
  // Filling the block delivers exactly 131,072 bytes and leaves the rest staged.
  std::string block(131072, 'b');
  // 100 bytes are already staged, so this write brings the total to 131,172. One block of 131,072
  // goes out, made of the 100 old bytes and 130,972 new ones, and the last 100 bytes stay behind.
  EXPECT_EQ(CQVCUrlRequest::xfer_write_func(block.data(), 1, block.size(), &t.request), block.size());
  EXPECT_EQ(handle->QueuedBytes(), static_cast<int64_t>(small.size() + 131072));
  // Delivers a partly filled block, as is needed at the end of a body. The stream then holds 100 +
  // 131,072 + 100 bytes.
  t.request.flush_xfer_buffer_data();
  EXPECT_EQ(handle->QueuedBytes(), static_cast<int64_t>(2 * small.size() + block.size()));
  EXPECT_EQ(t.request.reqfw_data_arrived(small.data(), 1), 0);
}

TEST(CurlTransfer, APauseAskedOnceTheReaderPassedTheResumeMarkIsWithdrawn) {
  // A pipe that asks for a pause at every delivery. With one piece queued its reader will never
  // pass the resume mark again (the wake-up came before the pause): the request keeps receiving.
  // With two, the reader's next read wakes it.
  struct Case {
    int deliveries;
    int pause_state;  // after the last delivery
  };
  for (const Case& c : {Case{1, 0}, Case{2, 1}}) {
    TestRequest t("http://127.0.0.1/unused", RequestVerb_Get, 1);
    // With a limit of one byte, a single 10-byte piece is already over it.
    auto client = std::make_shared<LoaderClient>(1);
    t.request.setURLLoaderClient(client);
    std::string data(10, 'x');
    // Asking for a pause isn't a failure: the piece is taken and the answer stays 0. In the second
    // case the first pause is withdrawn and the one asked for by the second piece remains.
    for (int i = 0; i < c.deliveries; ++i) EXPECT_EQ(t.request.reqfw_data_arrived(data.data(), 10), 0);
    EXPECT_EQ(t.request.GetReceivePauseState(), c.pause_state) << c.deliveries;
  }
}

// No loader client is set, so there is no stream to write to. Taking 0 of the 10 bytes makes
// libcurl end the transfer with an error, where reporting 10 would drop the body unnoticed. The
// lower-level call reports the same condition as -1.
TEST(CurlTransfer, NoStreamMeansTheBodyIsRefusedNotLost) {
  TestRequest t("http://127.0.0.1/unused", RequestVerb_Get, 1);
  std::string data(10, 'x');
  EXPECT_EQ(CQVCUrlRequest::xfer_write_func(data.data(), 1, data.size(), &t.request), 0u);
  EXPECT_EQ(t.request.reqfw_data_arrived(data.data(), 10), -1);
}

TEST(CurlTransfer, RedirectStatusRange) {
  // 299 and 309 lie just outside the accepted range, and 300 and 308 are its ends.
  for (long status : {299L, 309L, 200L}) EXPECT_FALSE(CQVCUrlRequest::is_redirect(status)) << status;
  for (long status : {300L, 301L, 307L, 308L}) EXPECT_TRUE(CQVCUrlRequest::is_redirect(status)) << status;
}

TEST(CurlTransfer, AnOverlongServerSentEventEndsTheTransfer) {
  // The first event is complete; the second runs to more than 1 MiB with no blank line to end it.
  // The Content-Length matches the body, so the failure can't be blamed on a cut-off response.
  const std::string body = "data: {\"n\":1}\n\ndata: " + std::string(1100 * 1024, 'x');
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
  TestRequest t(peer.BaseUrl() + "/events");
  SseCollector listener;
  t.request.SetSSeMessageListenter(&listener);
  int status = 0;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
  EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_WRITE_ERROR);
  // The event that ended before the overlong one has still been delivered, although the request as
  // a whole fails.
  EXPECT_EQ(listener.events, std::vector<std::string>{"{\"n\":1}"});
}

TEST(CurlTransfer, NoTransferBufferPausesUntilOneComesBack) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string payload = Payload(700000);
  server.SetResponse("/f", ScriptedResponse::Bytes(200, payload));
  auto& pool = wXfer::XferBufferPool::Instance();
  // Taken before the limit is set, so this buffer alone uses up the limit of one and the request
  // finds none when its first bytes arrive.
  char* held = pool.Acquire();
  ASSERT_NE(held, nullptr);
  pool.SetOutstandingLimit(1);  // the only buffer is held by the test

  TestRequest t(server.Url("/f"), RequestVerb_Get, 1);
  // Nobody reads this stream during the transfer, so the payload has to stay below kPauseBytes. A
  // larger one would pause with no reader to resume it.
  auto client = std::make_shared<LoaderClient>(wXfer::DownloadStreamHandle::kPauseBytes);
  t.request.setURLLoaderClient(client);
  std::thread releaser([&] {
    // Once the transfer waits for a buffer, give one back.
    WaitUntil([&] { return t.request.GetReceivePauseCount() >= 1; }, kWait);
    // Also reached when the wait times out, so the transfer isn't left waiting for a buffer and
    // the check on the pause count reports the problem.
    pool.Release(held);
  });
  int status = 0;
  const int ok = t.request.SyncEmitRequest(status);
  releaser.join();
  // The pool is shared by the whole process. The limit is put back before the first ASSERT that
  // could leave the test early, so later tests don't inherit it.
  pool.SetOutstandingLimit(0);
  ASSERT_EQ(ok, 1) << t.request.GetCurlErrorMessage();
  EXPECT_GE(t.request.GetReceivePauseCount(), 1);
  std::string received;
  Drain(*client->GetDownloadStreamHandle(), received);
  EXPECT_EQ(Sha256(received), Sha256(payload));
  EXPECT_EQ(pool.outstanding(), 0u);  // the request gave its buffer back
}

// The maker's services are "maker.test" and the loopback name "localhost" for these tests.
void UseLoopbackMakerDomains() {
  Json::Value domains(Json::arrayValue);
  domains.append("localhost");
  domains.append("maker.test");
  platform::settings::Set("wnetutils.maker_domains", domains);
}

// One row of the redirect rules, run against both a new and a reused connection. The three flags
// are 0 or 1 and are copied into the request; the last field is the outcome expected for a hop to
// an outside host.
struct GateCase {
  const char* name;
  int identity;        // need-add-identity-headers flag
  int sameOrigin;      // need_follow_same_origin
  int preventExternal; // prevent_external_redirect
  bool refused;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GateCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class RedirectGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(RedirectGate, NewConnectionToAnOutsideHost) {
  const GateCase c = GetParam();
  UseLoopbackMakerDomains();
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string outside = server.Url("/outside");  // 127.0.0.1: not a maker host
  server.SetResponse("/start", ScriptedResponse::Redirect(302, outside));
  server.SetResponse("/outside", ScriptedResponse::Text(200, "outside"));
  TestRequest t("http://localhost:" + std::to_string(server.port()) + "/start");
  t.request.SetNeedAddVorlHead(c.identity);
  ConnectionPolicy_s policy;
  policy.need_follow_same_origin = c.sameOrigin;
  policy.prevent_external_redirect = c.preventExternal;
  t.request.SetConnectionPolicy(policy);
  int status = 0;
  const int ok = t.request.SyncEmitRequest(status);
  bool sawOutside = false;
  for (const auto& r : server.Requests()) sawOutside |= r.path == "/outside";
  // A refusal needs both checks: the request has to fail, and the outside path must not have been
  // asked for. A request that failed only after reaching the outside host would still have leaked
  // its headers.
  if (c.refused) {
    EXPECT_EQ(ok, 0);
    EXPECT_FALSE(sawOutside);
  } else {
    EXPECT_EQ(ok, 1) << t.request.GetCurlErrorMessage();
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(sawOutside);
  }
}

TEST_P(RedirectGate, ReusedProxyConnectionToAnOutsideHost) {
  const GateCase c = GetParam();
  UseLoopbackMakerDomains();
  // One proxy connection carries both hops: no new socket is opened for the redirect.
  RawSocketPeer proxy;
  ASSERT_TRUE(proxy.ok());
  // The empty body with its Content-Length and the open connection let libcurl send the next hop
  // over the same socket. The .test names are never looked up, since an HTTP proxy receives the
  // full URL.
  proxy.SetReplies({RawReply::KeepOpen("HTTP/1.1 302 Found\r\nLocation: http://outside.test/x\r\nContent-Length: 0\r\n\r\n"),
                    RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  TestRequest t("http://maker.test/start");
  Vek::ProxyHost_s entry;
  entry.type = ProxyType_Http;
  entry.host = "127.0.0.1";
  entry.port = static_cast<uint32_t>(proxy.port());
  ASSERT_TRUE(t.request.SetProxyList({entry}, ProxyResult_Listed, 0));
  t.request.SetNeedAddVorlHead(c.identity);
  ConnectionPolicy_s policy;
  policy.need_follow_same_origin = c.sameOrigin;
  policy.prevent_external_redirect = c.preventExternal;
  t.request.SetConnectionPolicy(policy);
  int status = 0;
  const int ok = t.request.SyncEmitRequest(status);
  // Holds for both outcomes. It shows that the gate can't rely on a socket being opened, because
  // here the second hop opens none.
  EXPECT_EQ(proxy.ConnectionCount(), 1u);
  if (c.refused) {
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(proxy.Requests().size(), 1u);  // the hop to the outside host never went out
  } else {
    EXPECT_EQ(ok, 1) << t.request.GetCurlErrorMessage();
    EXPECT_EQ(status, 200);
    ASSERT_EQ(proxy.Requests().size(), 2u);
    // The first 28 characters cover the absolute URL that is sent to a proxy, up to the start of
    // the protocol version.
    EXPECT_EQ(proxy.Requests()[1].substr(0, 28), "GET http://outside.test/x HT");
  }
}

// The same-origin rule refuses only together with identity headers, while preventing external
// redirects refuses without them. Identity headers alone don't stop a redirect. The names become
// part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectGate,
    ::testing::Values(GateCase{"SameOriginWithIdentityRefused", 1, 1, 0, true},
                      GateCase{"SameOriginWithoutIdentityFollowed", 0, 1, 0, false},
                      GateCase{"PreventExternalRefusedWithoutIdentity", 0, 1, 1, true},
                      GateCase{"NoPolicyFollowed", 1, 0, 0, false}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

TEST(CurlTransfer, SameOriginRefusalIsLoggedWithoutTheSessionKey) {
  UseLoopbackMakerDomains();
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/start", ScriptedResponse::Redirect(302, server.Url("/outside")));
  TestRequest t("http://localhost:" + std::to_string(server.port()) + "/start");
  // The two values differ so that the test can tell which one is sent: the cookie must carry the
  // second.
  t.request.AttachSessionKey(Vek::CSensitiveStringT<char>(std::string_view("plain-session-key-1234")),
                             Vek::CSensitiveStringT<char>(std::string_view("enciphered-cookie-5678")));
  ConnectionPolicy_s policy;
  policy.need_follow_same_origin = 1;
  t.request.SetConnectionPolicy(policy);
  int status = 0;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
  ASSERT_EQ(server.RequestCount(), 1u);
  // The first host did receive the cookie, so the log checks below concern a value that was really
  // in use.
  EXPECT_NE(server.Requests()[0].Header("Cookie").find("QX-SESS-KEY=enciphered-cookie-5678"), std::string::npos);
  const std::string log = WholeMemoryLog();
  EXPECT_NE(log.find("disable redirect request, which violate the same-origin policy"), std::string::npos);
  // Neither form of the key may appear in the log, neither the plain one nor the one sent in the
  // cookie.
  EXPECT_EQ(log.find("plain-session-key-1234"), std::string::npos);
  EXPECT_EQ(log.find("enciphered-cookie-5678"), std::string::npos);
}

TEST(CurlTransfer, ExtendedCredentialGuardRefusesABearerTokenWithoutIdentityHeaders) {
  UseLoopbackMakerDomains();
  // A static switch that affects every request in the process, so it is turned off again at the
  // end of the test.
  CQVCUrlRequest::SetSecurityIssueResolve710(true);
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/start", ScriptedResponse::Redirect(302, server.Url("/outside")));
  TestRequest t("http://localhost:" + std::to_string(server.port()) + "/start");
  // With same-origin set and no identity headers, the redirect would be followed, as
  // SameOriginWithoutIdentityFollowed shows. Here the bearer token alone has to bring the refusal.
  t.request.SetNeedAddVorlHead(0);
  t.request.SetAccessToken(Vek::CSensitiveStringT<wchar_t>(std::wstring_view(L"token-xyz")));
  ConnectionPolicy_s policy;
  policy.need_follow_same_origin = 1;
  t.request.SetConnectionPolicy(policy);
  int status = 0;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
  EXPECT_TRUE(t.request.IsExtendedCredentialGuardBlocked());
  // Only the first hop was sent, so the token never reached the outside host.
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_NE(WholeMemoryLog().find("extended credential guard (SecurityIssueResolve710)"), std::string::npos);
  CQVCUrlRequest::SetSecurityIssueResolve710(false);
}

// Gives the same answer to each question and records the ids it was asked about, so a test can
// check both the question and its effect.
class FixedPK : public QV_webservice::httprequest::IConnectionPKSink {
 public:
  explicit FixedPK(int answer) : answer_(answer) {}
  int OnPKResult(const Vek::CStringT<wchar_t>& id, int) override {
    asked.push_back(id.str());
    return answer_;
  }
  void CancelRequests(const std::vector<Vek::CStringT<wchar_t>>&) override {}
  std::vector<std::wstring> asked;

 private:
  int answer_;
};

TEST(CurlTransfer, RaceWinnerIsMarkedAndAskedWithTheRaceKey) {
  for (int answer : {1, 0}) {
    RawSocketPeer peer;
    ASSERT_TRUE(peer.ok());
    peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    TestRequest t(peer.BaseUrl() + "/race");
    FixedPK check(answer);
    ConnectionPolicy_s policy;
    policy.race = 1;
    // A plain pointer: the checker has to stay alive until the request has finished.
    policy.race_check = &check;
    policy.race_key = L"race-key";
    t.request.SetConnectionPolicy(policy);
    int status = 0;
    // The request succeeds for both answers. A failed check is only marked in the connection info
    // and doesn't turn the response into an error.
    ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
    EXPECT_EQ(check.asked, std::vector<std::wstring>{L"race-key"});
    // The marks are read from the request, not from the local policy. An answer of 1 gives passed
    // 1 and failed 0, and an answer of 0 gives the reverse.
    const ConnectionPolicy_s after = t.request.GetConnectionInfo();
    EXPECT_EQ(after.race_passed, answer);
    EXPECT_EQ(after.race_failed, 1 - answer);
  }
}

TEST(CurlTransfer, ResponseHeadersAreThoseOfTheFinalAnswer) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // 307 keeps the method and body, so the POST is sent again to the second path. Its own headers,
  // X-Hop and Location, belong to a response that is not the final one.
  server.SetResponse("/a", ScriptedResponse::Redirect(307, server.Url("/b")).WithHeader("X-Hop", "first"));
  server.SetResponse("/b", ScriptedResponse::Text(200, "done").WithHeader("X-Final", "yes"));
  TestRequest t(server.Url("/a"), RequestVerb_Post);
  const std::string body = "{\"k\":1}";
  ASSERT_EQ(t.request.AddPostContent(const_cast<char*>(body.data()), static_cast<unsigned>(body.size()), 1,
                                     CQVCUrlRequest::EncodedType_Json, CQVCUrlRequest::ContentEncoding_None),
            1);
  // Has to be set before sending, because the header lines are collected while the responses
  // arrive.
  t.request.SetAsNeedParseResponseHead();
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  EXPECT_EQ(status, 200);
  Vek::CStringT<char> value;
  // 0 means the header was not found. Both names occurred only in the redirect, so finding either
  // would mean that its lines were kept when the next response began.
  EXPECT_EQ(t.request.GetResponseHead("X-Hop", value), 0);
  EXPECT_EQ(t.request.GetResponseHead("Location", value), 0);
  ASSERT_EQ(t.request.GetResponseHead("X-Final", value), 1);
  EXPECT_EQ(value.str(), "yes");
  const auto lines = t.request.GetResponseHeaderLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().substr(0, 12), "HTTP/1.1 200");
}

TEST(CurlTransfer, ServerSentEventsSplitAcrossWritesReachTheListenerInOrder) {
  // Covers both line endings, a comment line, a data field without a space after the colon, and an
  // event whose two data lines are joined by a newline. The event that isn't JSON must be dropped
  // without disturbing its neighbours.
  const std::string body =
      "data: {\"n\":1}\n\n"
      "data: plain text is dropped\n\n"
      "data: {\"n\":2,\r\ndata: \"m\":3}\r\n\r\n"
      ": comment\r\ndata:[4]\r\n\r\n"
      "data: {\"n\":5}\n\n";
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  // Sending the reply slowly in small pieces splits lines and line endings between writes, so the
  // parser has to keep an unfinished line until the rest arrives.
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body)
                    .Slow(7, std::chrono::milliseconds(3)));
  TestRequest t(peer.BaseUrl() + "/events");
  SseCollector listener;
  t.request.SetSSeMessageListenter(&listener);
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  // Five events go in and four come out. The CRLF inside the two-line event arrives as a single
  // newline.
  EXPECT_EQ(listener.events,
            (std::vector<std::string>{"{\"n\":1}", "{\"n\":2,\n\"m\":3}", "[4]", "{\"n\":5}"}));
}

}  // namespace
}  // namespace wnet_request_test
