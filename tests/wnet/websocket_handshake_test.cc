// The WebSocket upgrade's pure pieces: the key, the accept value, the status line, the request text
// and the judgement of response heads.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "wNet/websocket/web_socket_handshake.h"

namespace wnet_websocket_test {
namespace {

using namespace QV_webservice::httprequest;

// Sixteen bytes make 24 base64 characters: five groups of three bytes give 20, and the one byte
// left over gives two more and the padding "==". A set drops duplicates, so a repeated key among
// the 50 would leave it smaller than 50. The accept value is a pure function of the key, so a
// fixed pair can check it.
TEST(WebSocketHandShakePieces, KeysAreFreshBase64OfSixteenBytes) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    const std::string key = GenerateWebSocketKey();
    // The size is asserted before the next line because substr(22) throws on a string shorter than
    // 22 characters.
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 50u);
  // The sample of RFC 6455, section 1.3.
  EXPECT_EQ(WebSocketAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandShakePieces, StatusLines) {
  // A code of 0 stands for a line that is not accepted as an HTTP/1.1 status line. The reason
  // phrase may be absent, as in "HTTP/1.1 200", but "1011" must give 0 and not be cut down to 101.
  const std::pair<const char*, int> rows[] = {
      {"HTTP/1.1 101 Switching Protocols", 101}, {"HTTP/1.1 403 Forbidden", 403}, {"HTTP/1.1 200", 200},
      {"HTTP/1.0 101 Switching Protocols", 0},   {"HTTP/1.1 abc", 0},             {"Upgrade: websocket", 0},
      {"HTTP/1.1 1011 x", 0},                     {"", 0},
  };
  for (const auto& [line, code] : rows) EXPECT_EQ(ParseStatusLine(line), code) << line;
}

TEST(WebSocketHandShakePieces, UpgradeRequestText) {
  struct Row {
    const char* url;
    int ping_ex;
    int keep_query;
    const char* first_lines;
  };
  // The query is dropped unless ping_ex or keep_query is set: the first two rows differ in
  // keep_query alone, and the third keeps "?x=1" through ping_ex. Host carries a port just where
  // the URL names one.
  const Row rows[] = {
      {"wss://h:8443/p?x=1", 0, 0, "GET /p HTTP/1.1\r\nHost: h:8443\r\n"},
      {"wss://h:8443/p?x=1", 0, 1, "GET /p?x=1 HTTP/1.1\r\nHost: h:8443\r\n"},
      {"ws://h/p?x=1", 1, 0, "GET /p?x=1 HTTP/1.1\r\nHost: h\r\n"},
      {"wss://h/", 0, 0, "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"ws://127.0.0.1:9/a/b", 0, 0, "GET /a/b HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"},
  };
  for (const Row& row : rows) {
    // The empty string among the extra lines must vanish: written out, it would be a blank line,
    // which ends the head and cuts off the QX-SRC line behind it.
    const std::string text = BuildWebSocketUpgradeRequest(row.url, row.ping_ex, row.keep_query, "KEY",
                                                          {"X-Vorl-AccountId: 42", "", "QX-SRC: Client_WebSocketConnect"});
    EXPECT_EQ(text, std::string(row.first_lines) +
                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: KEY\r\n"
                        "Sec-WebSocket-Version: 13\r\nX-Vorl-AccountId: 42\r\nQX-SRC: Client_WebSocketConnect\r\n\r\n")
        << row.url;
  }
  // A URL that cannot be parsed gives an empty text, not half a request.
  EXPECT_EQ(BuildWebSocketUpgradeRequest("not a url", 0, 0, "KEY", {}), "");
  // A header line carrying a line break never reaches the wire.
  EXPECT_EQ(BuildWebSocketUpgradeRequest("ws://h/", 0, 0, "K", {"A: 1\r\nB: 2"}).find("B: 2"), std::string::npos);
}

TEST(WebSocketHandShakePieces, ResponseHeads) {
  // This key and the accept value below belong together, so the rows can use fixed heads instead
  // of computing an answer.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string good = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Row {
    const char* name;
    std::string head;
    bool accepted;
    int status;
  };
  // The status is reported apart from the verdict: a valid 101 line with bad headers still gives
  // 101, and 0 means that the status line itself was not usable. Header names and the Upgrade
  // token match in any case, while the accept value must match exactly, so losing its final "=" or
  // changing its case refuses the upgrade.
  const std::vector<Row> rows = {
      {"accepted", good + accept, true, 101},
      {"names in any case, tokens in a list", "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, Upgrade\r\n"
                                              "sec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", true, 101},
      {"offered subprotocol", good + accept + "Sec-WebSocket-Protocol: chat\r\n", true, 101},
      {"missing accept", good, false, 101},
      {"wrong accept", good + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo\r\n", false, 101},
      {"accept in another case", good + "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n", false, 101},
      {"two accepts", good + accept + accept, false, 101},
      {"403", "HTTP/1.1 403 Forbidden\r\n", false, 403},
      {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept, false, 0},
      {"no upgrade", "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n" + accept, false, 101},
      {"upgrade to something else", "HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + accept, false, 101},
      {"no connection token", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + accept, false, 101},
      {"extension", good + accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n", false, 101},
      {"unoffered subprotocol", good + accept + "Sec-WebSocket-Protocol: other\r\n", false, 101},
      {"status line not first", "X: 1\r\n" + good + accept, false, 0},
      {"status line within a header", "X: HTTP/1.1 101\r\n" + accept, false, 0},
      {"empty", "", false, 0},
  };
  for (const Row& row : rows) {
    // The same offer, "chat", goes in for each row, which is why a head naming "chat" passes and
    // one naming "other" does not.
    const WebSocketUpgradeVerdict verdict = JudgeWebSocketUpgradeResponse(row.head, key, {"chat"});
    EXPECT_EQ(verdict.accepted, row.accepted) << row.name << ": " << verdict.reason;
    EXPECT_EQ(verdict.status, row.status) << row.name;
    // The reason is empty exactly when the upgrade is accepted.
    EXPECT_EQ(verdict.reason.empty(), row.accepted) << row.name;
  }
}

}  // namespace
}  // namespace wnet_websocket_test
