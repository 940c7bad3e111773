// The TLS library's HTTP/1.1 client against loopback peers: URL parsing, the exact request bytes,
// every body framing, malformed and oversized answers, statuses, and the one deadline.
#include "wbtls/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "loopback_http_server.h"
#include "raw_socket_peer.h"
#include "test_folder.h"
#include "test_pki.h"
#include "wbtls/io/socket_error.h"

namespace wbtls::http {
namespace {

using namespace std::chrono_literals;
using wnet_test::RawReply;
using wnet_test::RawSocketPeer;

struct URLCase {
  const char* text;
  const char* host;  // nullptr: refused
  const char* host_port;
  const char* path;
  bool https;
};

// A missing scheme means http, a missing port means 80 or 443, and a missing path becomes "/". The
// port is read as a number from 1 to 65535, so "00080" gives 80 while 0 and 65536 are refused. A
// fragment is dropped. User information, blanks and line breaks are refused; a line break would
// otherwise end up inside the request head.
TEST(HttpParseURL, Table) {
  const URLCase cases[] = {
      {"https://h:8443/a/b?x=1", "h", "h:8443", "/a/b?x=1", true},
      {"http://h", "h", "h:80", "/", false},
      {"HTTPS://h/p", "h", "h:443", "/p", true},
      {"HtTp://h:8080", "h", "h:8080", "/", false},
      {"h/p", "h", "h:80", "/p", false},
      // A ":" in the path is no port.
      {"http://h/p:q", "h", "h:80", "/p:q", false},
      // A scheme text inside the path stays.
      {"http://h/r?u=http://x/", "h", "h:80", "/r?u=http://x/", false},
      {"http://h?x=1", "h", "h:80", "/?x=1", false},
      {"http://h/p#frag", "h", "h:80", "/p", false},
      {"http://[::1]:8080/p", "::1", "[::1]:8080", "/p", false},
      {"https://[::1]/", "::1", "[::1]:443", "/", true},
      {"http://h:65535/", "h", "h:65535", "/", false},
      {"http://h:00080/", "h", "h:80", "/", false},
      {"http://u:p@h/", nullptr, nullptr, nullptr, false},
      {"http:///p", nullptr, nullptr, nullptr, false},
      {"http://:80/p", nullptr, nullptr, nullptr, false},
      {"http://h:/p", nullptr, nullptr, nullptr, false},
      {"http://h:0/", nullptr, nullptr, nullptr, false},
      {"http://h:65536/", nullptr, nullptr, nullptr, false},
      {"http://h:8x/", nullptr, nullptr, nullptr, false},
      {"http://h:1:2/", nullptr, nullptr, nullptr, false},
      {"http://[::1/", nullptr, nullptr, nullptr, false},
      {"http://[::1]x/", nullptr, nullptr, nullptr, false},
      {"ftp://h/", nullptr, nullptr, nullptr, false},
      {"http://h/a b", nullptr, nullptr, nullptr, false},
      {"http://h\r\nX: y/", nullptr, nullptr, nullptr, false},
      {"", nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    if (c.host == nullptr) {
      ASSERT_TRUE(url.IsError());
      // Only the common prefix is fixed; the detail after it may change without breaking the
      // table.
      EXPECT_EQ(url.GetError()->Message().rfind("invalid URL: ", 0), 0u);
      // A refused row has null pointers in its other text fields, so it must not reach the
      // comparisons below.
      continue;
    }
    ASSERT_TRUE(url.Ok()) << url.GetError()->Message();
    EXPECT_EQ(url.Value().host, c.host);
    EXPECT_EQ(url.Value().host_port, c.host_port);
    EXPECT_EQ(url.Value().path, c.path);
    EXPECT_EQ(url.Value().https, c.https);
  }
}

// Compares the whole request, so a new header, another order or a changed line ending fails. The
// headers come out in alphabetical order, and Host carries the address without the port.
TEST(HttpClient, PostHeadIsByteExact) {
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz"));
  // The explicit length keeps the final zero byte. Without it the string would end after 4 bytes
  // and the Content-Length of 5 would not match.
  const Bytes der("\x30\x03\x02\x01\x00", 5);
  auto body = PostOCSP(peer.BaseUrl() + "/ocsp/q", der, io::Deadline(5000));
  ASSERT_TRUE(body.Ok()) << body.GetError()->Message();
  EXPECT_EQ(body.Value(), "xyz");
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0],
            "POST /ocsp/q HTTP/1.1\r\n"
            "Connection: keep-alive\r\n"
            "Content-Length: 5\r\n"
            "Content-Type: application/ocsp-request\r\n"
            "Host: 127.0.0.1\r\n"
            "User-Agent: wbtls\r\n"
            "\r\n" +
                der);
}

// One scripted answer and its outcome. Exactly one expectation counts: with a non-null `body` the
// call must succeed, and otherwise `error` must equal the message.
struct AnswerCase {
  const char* name;
  std::string reply;
  // An empty string is not the same as null here: the NoContent row expects success with no bytes.
  const char* body;     // expected body, or nullptr
  std::string error;    // expected error text otherwise
  // What the peer does after sending the reply. Closing is the default, because several rows
  // depend on the connection ending.
  RawReply::After after = RawReply::After::kClose;
};

// GoogleTest finds this function by argument lookup and prints a row by its name; otherwise it
// would fall back to dumping the bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class HttpAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HttpAnswers, GiveExactResults) {
  const AnswerCase& c = GetParam();
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  RawReply reply = RawReply::Close(c.reply);
  // Replaces the closing behaviour that RawReply::Close has just set, for rows that need the
  // connection to stay open.
  reply.after = c.after;
  peer.SetReply(reply);
  auto body = PostOCSP(peer.BaseUrl() + "/", "req", io::Deadline(5000));
  if (c.body != nullptr) {
    ASSERT_TRUE(body.Ok()) << body.GetError()->Message();
    EXPECT_EQ(body.Value(), c.body);
  } else {
    ASSERT_TRUE(body.IsError());
    EXPECT_EQ(body.GetError()->Message(), c.error);
  }
}

// Builds a head that is too long as a whole although no single line is. With 700 headers of 107 to
// 109 bytes each, the lines come to about 76 KB.
std::string ManyHeaders(size_t count) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i < count; ++i) head += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  return head + "Content-Length: 0\r\n\r\n";
}

// The rows cover the ways a body can be framed and the ways an answer can break. Both size limits
// are passed by one byte: 16777217 in decimal and chunk size 1000001 in hexadecimal are the same
// number. A negative or overflowing length counts as too large, while a non-numeric, empty or
// contradictory one is an invalid header. OverLongLine holds the connection open, so its error
// must come from the length and not from the end of the stream. Chunk extensions and trailers are
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpAnswers,
    ::testing::Values(
        AnswerCase{"Sized", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc", ""},
        AnswerCase{"SizedShorterThanSent", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", "ab", ""},
        AnswerCase{"BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", "abc", ""},
        AnswerCase{"NoLengthThenClose", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nuntil close", "until close", ""},
        AnswerCase{"Chunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nT: x\r\n\r\n",
                   "abcde", ""},
        AnswerCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", "", ""},
        AnswerCase{"ShortBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", nullptr,
                   "response body ended early: 4 of 10 bytes"},
        AnswerCase{"ChunkedCutShort", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\nabc", nullptr,
                   "response body ended early: inside a chunk"},
        AnswerCase{"LengthOneAboveLimit", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n", nullptr,
                   "body too large"},
        AnswerCase{"HugeLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", nullptr,
                   "body too large"},
        AnswerCase{"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", nullptr, "body too large"},
        AnswerCase{"ChunkAboveLimit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", nullptr,
                   "body too large"},
        AnswerCase{"NonNumericLength", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", nullptr, "invalid header"},
        AnswerCase{"EmptyLength", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", nullptr, "invalid header"},
        AnswerCase{"ConflictingLengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                   nullptr, "invalid header"},
        AnswerCase{"LengthAndChunked",
                   "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                   nullptr, "invalid header"},
        AnswerCase{"UnknownCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", nullptr,
                   "invalid header"},
        AnswerCase{"BadChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", nullptr,
                   "invalid header"},
        AnswerCase{"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", nullptr, "invalid header"},
        AnswerCase{"OverLongLine", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'), nullptr, "line too long",
                   RawReply::After::kHold},
        AnswerCase{"OverLongHead", ManyHeaders(700), nullptr, "line too long"},
        AnswerCase{"StatusLineWithoutBlank", "HTTP/1.1\r\n\r\n", nullptr, "invalid response line"},
        AnswerCase{"Redirect", "HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", nullptr,
                   "responder returned HTTP error: 301"},
        AnswerCase{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", nullptr,
                   "responder returned HTTP error: 404"},
        AnswerCase{"ServerError", "HTTP/1.1 500 Oops\r\n\r\n", nullptr, "responder returned HTTP error: 500"},
        AnswerCase{"StatusWithoutDigits", "HTTP/1.1 OK\r\n\r\n", nullptr, "responder returned HTTP error: 0"},
        AnswerCase{"ClosedInsideHead", "HTTP/1.1 200 OK\r\nX: y", nullptr, "end of file"}));

// Without a length the body ends only when the peer closes, so there is nothing to refuse in
// advance: the limit has to act while bytes arrive. The deadline is longer than elsewhere because
// the peer sends a full kMaxBodyBytes and one more.
TEST(HttpClient, CloseDelimitedBodyIsBounded) {
  RawSocketPeer peer;
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxBodyBytes + 1, 'b')));
  auto body = PostOCSP(peer.BaseUrl() + "/", "req", io::Deadline(20000));
  ASSERT_TRUE(body.IsError());
  EXPECT_EQ(body.GetError()->Message(), "body too large");
}

// Uses Dial, WriteRequest and ReadResponse directly, since PostOCSP returns only the body and the
// headers would not be visible.
TEST(HttpClient, HeaderNamesAreLowerCasedNotTrimmed) {
  RawSocketPeer peer;
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nX-Name : \t v1 \r\nX-Dup: a\r\nx-dup: b\r\n\r\n"));
  auto url = ParseURL(peer.BaseUrl() + "/get");
  ASSERT_TRUE(url.Ok());
  // The same deadline object goes to all three steps, so connecting, writing and reading share one
  // time limit instead of getting 5 seconds each.
  std::optional<io::Deadline> deadline(io::Deadline(5000));
  auto connection = Dial(url.Value(), deadline);
  ASSERT_TRUE(connection.Ok()) << connection.GetError()->Message();
  Request request;
  request.target = "/get";
  // Host is set before Accept but is sent after it: the headers go out in sorted order. User-Agent
  // is not set here and is filled in as "wbtls http".
  request.headers["Host"] = "h";
  request.headers["Accept"] = "*/*";
  ASSERT_TRUE(WriteRequest(*connection.Value(), request, deadline).Ok());
  auto response = ReadResponse(*connection.Value(), deadline);
  ASSERT_TRUE(response.Ok()) << response.GetError()->Message();
  EXPECT_EQ(response.Value().status, 200);
  // The blank before the colon stays part of the name, so "X-Name " is stored as "x-name " and is
  // a different header from "x-name". The value, in contrast, loses its blanks and tabs on both
  // sides.
  EXPECT_EQ(response.Value().headers.count("x-name "), 1u);
  EXPECT_EQ(response.Value().Header("X-NAME "), "v1");
  // "X-Dup: a" and "x-dup: b" fall on the same lower-cased name, and the later value replaces the
  // earlier one.
  EXPECT_EQ(response.Value().Header("x-dup"), "b");
  // Waits for the peer to have recorded the request before the first element is read.
  ASSERT_TRUE(peer.WaitForRequests(1, 5s));
  EXPECT_EQ(peer.Requests()[0], "GET /get HTTP/1.1\r\nAccept: */*\r\nHost: h\r\nUser-Agent: wbtls http\r\n\r\n");
}

// The peer goes quiet either before sending anything or after 3 of 9 promised body bytes. Both
// must end as a timeout, so the deadline has to cover the head as well as the body.
TEST(HttpClient, ASilentPeerEndsAtTheDeadline) {
  for (bool before_head : {true, false}) {
    SCOPED_TRACE(before_head);
    RawSocketPeer peer;
    peer.SetReply(before_head ? RawReply::Hold() : RawReply::Hold("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"));
    // A steady clock is not moved by changes to the system time. The allowed 10 seconds are far
    // above the 300 ms deadline, which leaves room for a slow machine.
    auto start = std::chrono::steady_clock::now();
    auto body = PostOCSP(peer.BaseUrl() + "/", "req", io::Deadline(300));
    ASSERT_TRUE(body.IsError());
    EXPECT_TRUE(ErrorIs<io::TimeoutError>(body.GetError())) << body.GetError()->Message();
    // Bounded by the deadline, not by the peer's hold.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    peer.Stop();
  }
}

TEST(HttpClient, DialFailuresAreClear) {
  RawSocketPeer peer;
  // The port is read while the peer still runs. Once it has stopped, the number belongs to a local
  // port with no listener, so the connection is refused instead of running into the deadline.
  int port = peer.port();
  peer.Stop();  // nothing listens there any more
  // https dials through the library's TLS connection: the same connect failure.
  auto https = PostOCSP("https://127.0.0.1:" + std::to_string(port) + "/", "req", io::Deadline(2000));
  ASSERT_TRUE(https.IsError());
  EXPECT_NE(https.GetError()->Message().find("failed to connect"), std::string::npos) << https.GetError()->Message();
  auto refused = PostOCSP("http://127.0.0.1:" + std::to_string(port) + "/", "req", io::Deadline(2000));
  ASSERT_TRUE(refused.IsError());
  EXPECT_NE(refused.GetError()->Message().find("failed to connect"), std::string::npos)
      << refused.GetError()->Message();

  // The library's sockets speak IPv4 only.
  auto ipv6 = PostOCSP("http://[::1]:1/", "req", io::Deadline(1000));
  // ParseURL accepts a bracketed address, as its table shows, so this refusal comes from the
  // dialling step. The message has to mention IPv6, so the cause is not mistaken for a dead host.
  ASSERT_TRUE(ipv6.IsError());
  EXPECT_NE(ipv6.GetError()->Message().find("IPv6"), std::string::npos);
}

// The same intermediate certificate is served as DER, as PEM and as chunked DER, and every form
// must give the same fingerprint.
TEST(HttpClient, GetCertificateReadsEveryServedForm) {
  wnet_test::TestFolder folder;
  wnet_test::TestPki pki(folder.File("pki"));
  ASSERT_TRUE(pki.ok()) << pki.error();
  auto pem = Certificate::FromPEM(pki.intermediate().cert_pem);
  ASSERT_TRUE(pem.Ok());
  const Bytes der = pem.Value().DER();
  wnet_test::LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/ca.der", wnet_test::ScriptedResponse::Bytes(200, der));
  server.SetResponse("/ca.pem", wnet_test::ScriptedResponse::Text(200, pki.intermediate().cert_pem));
  // Pieces of 100 bytes are shorter than the certificate, so the body has to be joined from
  // several chunks before it can be parsed.
  server.SetResponse("/chunked.der", wnet_test::ScriptedResponse::Bytes(200, der).Chunked(100));
  server.SetResponse("/junk", wnet_test::ScriptedResponse::Bytes(200, "not a certificate"));
  for (const char* path : {"/ca.der", "/ca.pem", "/chunked.der"}) {
    SCOPED_TRACE(path);
    auto cert = GetCertificate(server.Url(path), io::Deadline(5000));
    ASSERT_TRUE(cert.Ok()) << cert.GetError()->Message();
    EXPECT_EQ(cert.Value().SHA256Fingerprint().Hex(), pem.Value().SHA256Fingerprint().Hex());
  }
  // This answer has status 200, so the failure comes from parsing the body. The one below fails
  // earlier, on the 404 for a path that was given no response.
  auto junk = GetCertificate(server.Url("/junk"), io::Deadline(5000));
  ASSERT_TRUE(junk.IsError());
  auto missing = GetCertificate(server.Url("/none"), io::Deadline(5000));
  ASSERT_TRUE(missing.IsError());
  EXPECT_EQ(missing.GetError()->Message(), "responder returned HTTP error: 404");
  ASSERT_GE(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("User-Agent"), "wbtls http");
}

// An AIA answer is read up to kMaxAIABodyBytes and parsed only then: a larger one, declared or
// chunked, is refused before any of it is parsed, whatever it holds.
TEST(HttpClient, GetCertificateReadsAtMostTheAIABound) {
  // A real certificate sits at the end of each body, so an accepted row shows that the answer was
  // read to its last byte, and a refused row cannot be blamed on bad content.
  wnet_test::TestFolder folder;
  wnet_test::TestPki pki(folder.File("pki"));
  ASSERT_TRUE(pki.ok()) << pki.error();
  // A PEM reader skips the text before the certificate: padding makes the body exactly `size` bytes.
  auto padded = [&](size_t size) {
    const std::string& pem = pki.intermediate().cert_pem;
    std::string body;
    while (body.size() + pem.size() + 80 < size) body += std::string(79, 'x') + "\n";
    // The last filler line takes up what is left. With a PEM of 1000 bytes and a size of 1200, the
    // loop adds two lines of 80, then 1200 - 160 - 1000 - 1 = 39 letters and a line break follow,
    // which gives 1200 with the PEM. The loop stops while at least one byte remains, so the
    // subtraction cannot wrap as long as `size` is larger than the PEM.
    body += std::string(size - body.size() - pem.size() - 1, 'y') + "\n" + pem;
    return body;
  };
  wnet_test::LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* path;
    size_t size;
    bool chunked;
    bool accepted;
  };
  // The bound is inclusive: kMaxAIABodyBytes passes and one byte more fails. A chunked answer
  // declares no total, so its row of 4 MiB has to be stopped while the chunks are being read.
  const Case cases[] = {
      {"/at-bound.pem", kMaxAIABodyBytes, false, true},
      {"/past-bound.pem", kMaxAIABodyBytes + 1, false, false},
      {"/at-bound-chunked.pem", kMaxAIABodyBytes, true, true},
      {"/far-past-bound-chunked.pem", 4u << 20, true, false},
  };
  for (const auto& c : cases) {
    auto response = wnet_test::ScriptedResponse::Text(200, padded(c.size));
    // Chunks of 4096 bytes divide the body into many parts, so the limit must apply to their sum
    // and not to a single chunk.
    server.SetResponse(c.path, c.chunked ? response.Chunked(4096) : response);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto cert = GetCertificate(server.Url(c.path), io::Deadline(5000));
    EXPECT_EQ(cert.Ok(), c.accepted);
    if (!c.accepted) {
      ASSERT_TRUE(cert.IsError());
      // The exact text matters: a parse error would also make the call fail, but would mean that
      // the oversized body had been read and handed on.
      EXPECT_EQ(cert.GetError()->Message(), "body too large");
    }
  }
}

}  // namespace
}  // namespace wbtls::http
