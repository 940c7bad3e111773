// Self-tests of the in-process loopback HTTP server, driven by plain libcurl.
#include "curl_fetch.h"
#include "loopback_http_server.h"
#include "test_folder.h"
#include "test_pki.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace wnet_test {
namespace {

TEST(LoopbackHttpServer, PlainGetAnswersScriptAndRecordsRequest) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(server.BaseUrl(), "http://127.0.0.1:" + std::to_string(server.port()));
  server.SetResponse("/hello", ScriptedResponse::Text(200, "hello world").WithHeader("X-Answer", "42"));

  FetchOptions options;
  // The repeated name checks that duplicates survive in order, and the explicit Accept-Encoding
  // gives the server a reason to compress, which it must not do.
  options.headers = {"X-Test: one", "X-Test: two", "Accept-Encoding: gzip"};
  FetchResult result = Fetch(server.Url("/hello?x=1&y=%20"), options);
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "hello world");
  EXPECT_EQ(FindHeader(result.headers, "X-Answer"), "42");
  EXPECT_EQ(FindHeader(result.headers, "Content-Type"), "text/plain");
  EXPECT_FALSE(HasHeader(result.headers, "Content-Encoding"));  // never compressed

  // The server stores a request before it answers, so after a finished fetch this wait returns at
  // once.
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/hello?x=1&y=%20");
  EXPECT_EQ(r.path, "/hello");
  EXPECT_EQ(r.query, "x=1&y=%20");
  EXPECT_EQ(r.request_line, "GET /hello?x=1&y=%20 HTTP/1.1");
  // The lower-case name also checks that the lookup ignores case.
  EXPECT_EQ(r.Header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(r.tls);
  std::vector<std::string> values;
  // Header() returns only the first value, so both values are collected by hand to compare their
  // number and order.
  for (const auto& [name, value] : r.headers) {
    if (name == "X-Test") values.push_back(value);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
  // The HTTP library adds this entry to its own header map; it must not appear among the headers
  // the client sent.
  EXPECT_FALSE(r.HasHeader("REMOTE_ADDR"));
}

TEST(LoopbackHttpServer, UnscriptedPathGetsDefault404) {
  LoopbackHttpServer server;
  FetchResult result = Fetch(server.Url("/nothing"));
  ASSERT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 404);
  // The default answer can be replaced while the server is running, and the next request sees it.
  server.SetDefaultResponse(ScriptedResponse::Text(418, "teapot"));
  EXPECT_EQ(Fetch(server.Url("/nothing")).status, 418);
}

TEST(LoopbackHttpServer, RecordHoldsHeadersAndBodyAsSent) {
  LoopbackHttpServer server;
  server.SetResponse("/upload", ScriptedResponse::Text(201, "stored"));
  // The body looks like a multipart form and holds bytes that are not text, so any parsing or
  // decoding on the way would change it.
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\x1f\x8b raw\r\n--b--\r\n";
  FetchOptions options;
  options.method = "PUT";
  options.body = body;
  // The headers invite the library to parse, inflate or cut something. An "Expect:" without a
  // value makes libcurl leave that header out, so no 100-continue exchange takes place.
  options.headers = {"Content-Type: multipart/form-data; boundary=b", "Content-Encoding: gzip", "Range: bytes=0-1",
                     "Expect:"};
  FetchResult result = Fetch(server.Url("/upload"), options);
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  EXPECT_EQ(result.status, 201);
  ASSERT_EQ(server.RequestCount(), 1u);
  RecordedRequest r = server.Requests()[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, body);  // neither parsed as a form nor decoded
  EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data; boundary=b");
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.Header("Range"), "bytes=0-1");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
}

TEST(LoopbackHttpServer, ExpectContinueBodyArrives) {
  LoopbackHttpServer server;
  FetchOptions options;
  options.body = std::string(200000, 'b');  // large enough for libcurl to ask for 100-continue
  // Nothing is scripted for this path, so the answer is the default 404; only the recorded body
  // matters here.
  FetchResult result = Fetch(server.Url("/big"), options);
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].body.size(), 200000u);
}

// The expected framing is stated apart from the script, so the test does not derive its
// expectation from the flag it is checking.
struct BodyCase {
  const char* name;
  ScriptedResponse response;
  bool expect_chunked;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// dumping the bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BodyShapes : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyShapes, ArriveWholeWithTheirFraming) {
  const BodyCase& c = GetParam();
  LoopbackHttpServer server;
  server.SetResponse("/b", c.response);
  FetchResult result = Fetch(server.Url("/b"));
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  EXPECT_EQ(result.body, c.response.body);
  // A response carries one framing or the other: chunked without Content-Length, or Content-Length
  // without chunked. An empty sized body must still announce a length of 0.
  EXPECT_EQ(FindHeader(result.headers, "Transfer-Encoding") == "chunked", c.expect_chunked);
  EXPECT_EQ(HasHeader(result.headers, "Content-Length"), !c.expect_chunked);
  if (!c.expect_chunked) {
    EXPECT_EQ(FindHeader(result.headers, "Content-Length"), std::to_string(c.response.body.size()));
  }
}

// The letters repeat every 26 bytes, so bytes that are lost, doubled or out of place show up as a
// mismatch, which a body of one repeated letter would partly hide.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The sizes cover uneven splits: 1000 bytes in chunks of 7 make 142 full chunks and a last one of
// 6. The slow cases send 50 bytes as five pieces with four pauses of 20 ms, about 80 ms in all.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyShapes,
    ::testing::Values(BodyCase{"sized", ScriptedResponse::Text(200, Pattern(100000)), false},
                      BodyCase{"empty", ScriptedResponse::Text(200, ""), false},
                      BodyCase{"chunked_one", ScriptedResponse::Text(200, Pattern(5000)).Chunked(), true},
                      BodyCase{"chunked_small", ScriptedResponse::Text(200, Pattern(1000)).Chunked(7), true},
                      BodyCase{"chunked_empty", ScriptedResponse::Text(200, "").Chunked(), true},
                      BodyCase{"slow_sized", ScriptedResponse::Bytes(200, Pattern(50)).Slow(10, 20ms), false},
                      BodyCase{"slow_chunked", ScriptedResponse::Bytes(200, Pattern(50)).Chunked(10).Slow(10, 20ms),
                               true}));

TEST(LoopbackHttpServer, RedirectIsFollowedToTheScriptedTarget) {
  LoopbackHttpServer server;
  // The location is relative, so libcurl resolves it against the first URL and stays on the same
  // port. Scripts are looked up without the query, so "/new?from=old" finds the script for "/new".
  server.SetResponse("/old", ScriptedResponse::Redirect(302, "/new?from=old"));
  server.SetResponse("/new", ScriptedResponse::Text(200, "moved here"));
  FetchOptions options;
  options.follow_redirects = true;
  FetchResult result = Fetch(server.Url("/old"), options);
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "moved here");
  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/old");
  EXPECT_EQ(requests[1].target, "/new?from=old");
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);  // one kept-alive connection

  // Redirects are not followed by default, so this fetch returns the 302 itself.
  FetchResult unfollowed = Fetch(server.Url("/old"));
  EXPECT_EQ(unfollowed.status, 302);
  EXPECT_EQ(FindHeader(unfollowed.headers, "Location"), "/new?from=old");
}

// The last field is the length of the body prefix that the client must still receive before the
// connection closes.
struct DropCase {
  const char* name;
  ScriptedResponse response;
  size_t bytes_before_drop;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class MidBodyDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(MidBodyDrop, GivesLibcurlAReceiveError) {
  const DropCase& c = GetParam();
  LoopbackHttpServer server;
  server.SetResponse("/d", c.response);
  FetchResult result = Fetch(server.Url("/d"));
  // Libcurl reports an early close and a connection reset with different codes, and either one may
  // be seen after a drop.
  EXPECT_TRUE(result.code == CURLE_PARTIAL_FILE || result.code == CURLE_RECV_ERROR)
      << result.code << " " << result.error;
  // The drop must fall at the exact byte: nothing before it is lost and nothing after it is sent.
  EXPECT_EQ(result.body, c.response.body.substr(0, c.bytes_before_drop));
}

// Dropping after 250 bytes with pieces of 100 sends 100, 100 and 50. In the last case all 1000
// bytes arrive, yet the transfer must fail because the closing zero-size chunk is missing.
INSTANTIATE_TEST_SUITE_P(
    Table, MidBodyDrop,
    ::testing::Values(DropCase{"sized", ScriptedResponse::Bytes(200, Pattern(1000)).DropAfter(300), 300},
                      DropCase{"sized_at_zero", ScriptedResponse::Bytes(200, Pattern(1000)).DropAfter(0), 0},
                      DropCase{"sized_in_pieces", ScriptedResponse::Bytes(200, Pattern(1000)).Slow(100, 5ms).DropAfter(250),
                               250},
                      DropCase{"chunked", ScriptedResponse::Bytes(200, Pattern(1000)).Chunked(100).DropAfter(500), 500},
                      DropCase{"chunked_before_last_chunk",
                               ScriptedResponse::Bytes(200, Pattern(1000)).Chunked().DropAfter(1000), 1000}));

TEST(LoopbackHttpServer, SilentAnswerHoldsUntilTheClientGivesUp) {
  LoopbackHttpServer server;
  server.SetResponse("/quiet", ScriptedResponse::Silence());
  FetchOptions options;
  // Far below the 60 seconds a silent answer may be held, so it is the client's timeout that ends
  // the transfer.
  options.timeout_ms = 300;
  FetchResult result = Fetch(server.Url("/quiet"), options);
  EXPECT_EQ(result.code, CURLE_OPERATION_TIMEDOUT);
  // The request is listed although it was never answered, because recording comes before the hold.
  EXPECT_EQ(server.RequestCount(), 1u);
  server.Stop();  // ends the held answer; bounded by the stop, not by kMaxHold
}

TEST(LoopbackHttpServer, DelayedAnswerStillArrives) {
  LoopbackHttpServer server;
  server.SetResponse("/late", ScriptedResponse::Text(200, "late").DelayResponse(100ms));
  FetchResult result = Fetch(server.Url("/late"));
  ASSERT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.body, "late");
}

TEST(LoopbackHttpServer, SequencesRepeatTheirLastAnswerAndHandlersSeeTheRequest) {
  LoopbackHttpServer server;
  server.SetResponses("/seq", {ScriptedResponse::Text(503, "busy"), ScriptedResponse::Text(200, "ok")});
  // Each fetch advances the sequence by one step, so the order of these lines matters: the first
  // takes the 503, the second the 200, and the third repeats the 200.
  EXPECT_EQ(Fetch(server.Url("/seq")).status, 503);
  EXPECT_EQ(Fetch(server.Url("/seq")).status, 200);
  EXPECT_EQ(Fetch(server.Url("/seq")).status, 200);

  // The handler is called for each matching request and builds its answer from the record, here
  // from method, query and body.
  server.SetHandler("/echo", [](const RecordedRequest& r) {
    return ScriptedResponse::Text(200, r.method + " " + r.query + " " + r.body);
  });
  FetchOptions options;
  options.body = "payload";
  // No method is set; the body alone makes libcurl send a POST.
  EXPECT_EQ(Fetch(server.Url("/echo?q=1"), options).body, "POST q=1 payload");
}

TEST(LoopbackHttpServer, DuplicateResponseHeadersAreKeptAndFramingHeadersAreTheServers) {
  LoopbackHttpServer server;
  server.SetResponse("/h", ScriptedResponse::Text(200, "abc")
                               .WithHeader("Set-Cookie", "a=1")
                               .WithHeader("Set-Cookie", "b=2")
                               .WithHeader("Content-Length", "999"));
  FetchResult result = Fetch(server.Url("/h"));
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  EXPECT_EQ(result.body, "abc");
  int cookies = 0;
  // The comparison adds 1 for each match; FindHeader would see only the first cookie.
  for (const auto& [name, value] : result.headers) cookies += name == "Set-Cookie";
  EXPECT_EQ(cookies, 2);
  EXPECT_EQ(FindHeader(result.headers, "Content-Length"), "3");
}

TEST(LoopbackHttpServer, WaitForRequestsIsBounded) {
  LoopbackHttpServer server;
  // No client connects, so the call waits out its 50 ms and returns false.
  EXPECT_FALSE(server.WaitForRequests(1, 50ms));
}

// The order of the members matters: folder_ must exist before pki_, which writes into its path,
// and it is destroyed after pki_.
class TlsServer : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running with certificates that could not be
  // made.
  void SetUp() override { ASSERT_TRUE(pki_.ok()) << pki_.error(); }
  TestFolder folder_;
  TestPki pki_{folder_.path()};
};

TEST_F(TlsServer, HttpsGetVerifiesAgainstTheTestRoot) {
  LoopbackHttpServer server(pki_.leaf().ForServer());
  ASSERT_TRUE(server.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(server.BaseUrl().rfind("https://127.0.0.1:", 0), 0u);
  server.SetResponse("/s", ScriptedResponse::Text(200, "secure"));
  FetchOptions options;
  options.ca_file = pki_.ca_bundle_file();
  FetchResult by_ip = Fetch(server.Url("/s"), options);
  ASSERT_EQ(by_ip.code, CURLE_OK) << by_ip.error;
  EXPECT_EQ(by_ip.body, "secure");

  // The DNS name of the leaf, pinned to the IPv4 loopback address.
  std::string port = std::to_string(server.port());
  options.resolve = {"localhost:" + port + ":127.0.0.1"};
  FetchResult by_name = Fetch("https://localhost:" + port + "/s", options);
  ASSERT_EQ(by_name.code, CURLE_OK) << by_name.error;
  ASSERT_EQ(server.RequestCount(), 2u);
  EXPECT_TRUE(server.Requests()[0].tls);

  // Without the test root the same server is refused.
  FetchOptions untrusting;
  // This is a readable certificate that did not sign the server's leaf, so the failure is about
  // trust and not about loading the file.
  untrusting.ca_file = pki_.self_signed_leaf().cert_file;
  EXPECT_EQ(Fetch(server.Url("/s"), untrusting).code, CURLE_PEER_FAILED_VERIFICATION);
}

// Holds a pointer to a getter rather than a certificate, because the table is built before any
// fixture has created its TestPki.
struct BadLeafCase {
  const char* name;
  const CertFiles& (TestPki::*leaf)() const;
  const char* error_fragment;
};

void PrintTo(const BadLeafCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface because TlsServer already derives from ::testing::Test, and
// TestWithParam would bring in that base a second time.
class BadLeaf : public TlsServer, public ::testing::WithParamInterface<BadLeafCase> {};

TEST_P(BadLeaf, FailsVerification) {
  const BadLeafCase& c = GetParam();
  // The server starts normally with such a leaf; judging the certificate is left to the client.
  LoopbackHttpServer server((pki_.*c.leaf)().ForServer());
  ASSERT_TRUE(server.ok());
  FetchOptions options;
  options.ca_file = pki_.ca_bundle_file();
  FetchResult result = Fetch(server.Url("/"), options);
  EXPECT_EQ(result.code, CURLE_PEER_FAILED_VERIFICATION) << result.error;
  // The three cases share one error code, so a fragment of the message tells which check failed.
  EXPECT_NE(result.error.find(c.error_fragment), std::string::npos) << result.error;
  // Verification fails during the handshake, before any HTTP request is sent.
  EXPECT_EQ(server.RequestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, BadLeaf,
                         ::testing::Values(BadLeafCase{"expired", &TestPki::expired_leaf, "expired"},
                                           BadLeafCase{"wrong_host", &TestPki::wrong_host_leaf, "127.0.0.1"},
                                           BadLeafCase{"self_signed", &TestPki::self_signed_leaf, "self"}));

TEST_F(TlsServer, BadCertificateFilesLeaveTheServerNotOk) {
  LoopbackHttpServer server(ServerTlsFiles{folder_.File("missing.pem"), pki_.leaf().key_file});
  EXPECT_FALSE(server.ok());
  // Each file is readable on its own, but the key belongs to another leaf, so it is the pairing
  // that must be refused.
  LoopbackHttpServer mismatched(ServerTlsFiles{pki_.leaf().chain_file, pki_.expired_leaf().key_file});
  EXPECT_FALSE(mismatched.ok());
}

}  // namespace
}  // namespace wnet_test
