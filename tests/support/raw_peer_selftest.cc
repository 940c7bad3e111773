// Self-tests of the raw-bytes peer, driven by plain libcurl.
#include "curl_fetch.h"
#include "raw_socket_peer.h"
#include "test_folder.h"
#include "test_pki.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace wnet_test {
namespace {

TEST(RawSocketPeer, RecordsTheExactRequestBytesInWireOrder) {
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  FetchOptions options;
  options.headers = {"Zeta: 1", "Alpha: 2"};
  options.body = "a=1&b=2";
  FetchResult result = Fetch(peer.BaseUrl() + "/p?q=1", options);
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  EXPECT_EQ(result.body, "ok");
  // Makes sure a request is there before element 0 is read.
  ASSERT_TRUE(peer.WaitForRequests(1, 5s));
  std::string request = peer.Requests()[0];
  // A search backwards from position 0 can match only at the very start, so 0 means that the
  // request begins with this text.
  EXPECT_EQ(request.rfind("POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n", 0), 0u)
      << request;
  size_t zeta = request.find("\r\nZeta: 1\r\n");
  size_t alpha = request.find("\r\nAlpha: 2\r\n");
  ASSERT_NE(zeta, std::string::npos);
  ASSERT_NE(alpha, std::string::npos);
  EXPECT_LT(zeta, alpha);  // as libcurl sent them, not sorted
  // The last 11 bytes are the 4 of the blank line and the 7 of the body.
  EXPECT_EQ(request.substr(request.size() - 11), "\r\n\r\na=1&b=2");
  // The connection carried this one request and nothing after it, so its raw bytes equal the
  // framed request.
  EXPECT_EQ(peer.Connections()[0], request);
}

TEST(RawSocketPeer, ChunkedRequestBodyIsFramedWhole) {
  RawSocketPeer peer;
  FetchOptions options;
  options.headers = {"Transfer-Encoding: chunked"};
  options.body = "chunky body";
  FetchResult result = Fetch(peer.BaseUrl() + "/c", options);
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  // No wait is needed: the peer records a request before it writes the answer, and the fetch has
  // already returned.
  ASSERT_EQ(peer.Requests().size(), 1u);
  std::string request = peer.Requests()[0];
  // The body is 11 bytes long, so its chunk size line is the hexadecimal b; the zero chunk and a
  // blank line end it.
  EXPECT_NE(request.find("\r\n\r\nb\r\nchunky body\r\n0\r\n\r\n"), std::string::npos) << request;
}

// One answer and the libcurl results allowed for it. Several codes are listed where the same bytes
// can surface as different errors.
struct MalformedCase {
  const char* name;
  RawReply reply;
  std::vector<CURLcode> accepted;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedAnswers : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedAnswers, GiveLibcurlErrors) {
  RawSocketPeer peer;
  peer.SetReply(GetParam().reply);
  FetchOptions options;
  // Ends the row whose peer stays silent, which would otherwise hold the transfer; the other rows
  // fail sooner on the bytes they get.
  options.timeout_ms = 3000;
  FetchResult result = Fetch(peer.BaseUrl() + "/", options);
  bool accepted = false;
  for (CURLcode code : GetParam().accepted) accepted = accepted || result.code == code;
  EXPECT_TRUE(accepted) << result.code << " " << result.error;
  // Each answer is sent only after a whole request was read, so even a failed transfer leaves
  // exactly one.
  EXPECT_EQ(peer.Requests().size(), 1u);
}

// The two rows cut in the body promise 10 bytes and send 4. They differ in how the connection
// ends: an orderly close in one, a reset in the other.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedAnswers,
    ::testing::Values(
        MalformedCase{"garbage_status_line", RawReply::Close("SMTP ready\r\n\r\n"),
                      {CURLE_WEIRD_SERVER_REPLY, CURLE_UNSUPPORTED_PROTOCOL /* "HTTP/0.9 when not allowed" */}},
        MalformedCase{"nothing", RawReply::Close(""), {CURLE_GOT_NOTHING}},
        MalformedCase{"cut_in_status_line", RawReply::Close("HTTP/1.1 20"),
                      {CURLE_WEIRD_SERVER_REPLY, CURLE_GOT_NOTHING, CURLE_RECV_ERROR}},
        MalformedCase{"cut_in_body", RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"),
                      {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR}},
        MalformedCase{"reset_in_body", RawReply::Reset("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"),
                      {CURLE_RECV_ERROR, CURLE_PARTIAL_FILE}},
        MalformedCase{"bad_chunk_size", RawReply::Close("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
                      {CURLE_RECV_ERROR, CURLE_WRITE_ERROR, CURLE_PARTIAL_FILE}},
        MalformedCase{"silence", RawReply::Hold(), {CURLE_OPERATION_TIMEDOUT}}));

TEST(RawSocketPeer, KeptOpenConnectionAnswersTheNextRequestWithTheNextReply) {
  RawSocketPeer peer;
  // The first reply keeps the connection, so the peer goes on to read a second request there and
  // answers it with the second reply.
  peer.SetReplies({RawReply::KeepOpen("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"),
                   RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond")});
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, (peer.BaseUrl() + "/k").c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  // Keeps proxy settings from the environment away from this loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic
  // and cannot take a closure.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  // The same handle is used again so that libcurl can reuse its open connection. The body string
  // is not cleared in between, so both answers end up in it.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
  EXPECT_EQ(body, "firstsecond");
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  EXPECT_EQ(peer.Requests().size(), 2u);
}

TEST(RawSocketPeer, SlowRepliesArriveWhole) {
  RawSocketPeer peer;
  // The 47 bytes go out in 12 pieces, eleven of 4 and one of 3, with 11 pauses between them, about
  // 110 ms in all.
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nslow body").Slow(4, 10ms));
  FetchResult result = Fetch(peer.BaseUrl() + "/");
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  EXPECT_EQ(result.body, "slow body");
}

TEST(RawSocketPeer, TlsPeerRecordsTheDecryptedRequest) {
  TestFolder folder;
  TestPki pki(folder.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  RawSocketPeer peer(pki.leaf().ForServer());
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer.BaseUrl().rfind("https://", 0), 0u);
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntls"));
  FetchOptions options;
  // The test root is not among the system's, so the client needs the bundle to accept the peer's
  // certificate.
  options.ca_file = pki.ca_bundle_file();
  FetchResult result = Fetch(peer.BaseUrl() + "/t", options);
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  EXPECT_EQ(result.body, "tls");
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].rfind("GET /t HTTP/1.1\r\n", 0), 0u);
}

TEST(RawSocketPeer, StopEndsHeldConnections) {
  RawSocketPeer peer;
  // Without the wait for a request, the peer never frames what the client sends; the bytes count
  // for the connection but not as a request.
  peer.SetReply(RawReply::Hold().Immediately());
  FetchOptions options;
  options.timeout_ms = 200;
  EXPECT_EQ(Fetch(peer.BaseUrl() + "/", options).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(peer.WaitForConnections(1, 1s));
  peer.Stop();
  // Stop has joined the peer's threads, so nothing can be added any more and a short wait is
  // enough.
  EXPECT_FALSE(peer.WaitForRequests(1, 10ms));
}

}  // namespace
}  // namespace wnet_test
