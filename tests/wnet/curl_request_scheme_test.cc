// Requests speak http and https only. A URL of any other scheme libcurl knows (a local file, dict,
// gopher, ftp, telnet, ldap, imap and the rest) fails at once with libcurl's code 1 and reaches
// nothing: the raw peer on the URL's port sees no connection, a local file is not read. A server's
// redirect to another scheme is not followed either. Only a request given an IMAP command speaks
// imap, to its own URL.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "raw_socket_peer.h"
#include "test_folder.h"

namespace wnet_request_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::RawReply;
using wnet_test::RawSocketPeer;
using wnet_test::ScriptedResponse;
using wnet_test::TestFolder;

constexpr auto kWait = std::chrono::seconds(10);
constexpr int kTimeoutSeconds = 5;  // a wrong fetch ends soon instead of waiting on the peer

struct Outcome {
  int result = -1;
  int code = -1;
  std::string body;
};

Outcome Fetch(const std::string& url) {
  TestRequest t(url);
  t.request.SetTransferTimeout(kTimeoutSeconds);
  int status = 0;
  Outcome outcome;
  outcome.result = t.request.SyncEmitRequest(status);
  outcome.code = t.request.GetCurlErrorCode();
  outcome.body = Body(t.request);
  return outcome;
}

// Each row: a scheme pointed at the raw peer (a greeting and a close, so a wrong fetch ends at
// once). Only http reaches it.
TEST(RequestSchemes, OnlyHttpAndHttpsAreFetched) {
  TestFolder folder;
  ASSERT_TRUE(folder.WriteFile("local.txt", "local secret"));
  const char* const kOtherSchemes[] = {"dict", "gopher", "gophers", "ftp",  "ftps", "telnet", "ldap",  "ldaps",
                                       "imap", "imaps",  "pop3",    "pop3s", "smtp", "smtps",  "rtsp",  "mqtt",
                                       "smb",  "smbs",   "scp",     "sftp",  "tftp", "rtmp",   "unknown"};
  for (const char* scheme : kOtherSchemes) {
    RawSocketPeer peer;
    ASSERT_TRUE(peer.ok());
    peer.SetReply(RawReply::Close("220 ready\r\n").Immediately());
    const Outcome o = Fetch(std::string(scheme) + "://127.0.0.1:" + std::to_string(peer.port()) + "/x");
    EXPECT_EQ(o.result, 0) << scheme;
    EXPECT_EQ(o.code, CURLE_UNSUPPORTED_PROTOCOL) << scheme;
    EXPECT_EQ(o.body, "") << scheme;
    EXPECT_EQ(peer.ConnectionCount(), 0u) << scheme;
  }
  for (const std::string& url : {"file://" + folder.File("local.txt"), "FILE://" + folder.File("local.txt")}) {
    const Outcome o = Fetch(url);
    EXPECT_EQ(o.code, CURLE_UNSUPPORTED_PROTOCOL) << url;
    EXPECT_EQ(o.body.find("secret"), std::string::npos) << url;
  }
  // The same peer answers http: the rows above did reach nothing only because of their scheme.
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
  const Outcome o = Fetch(peer.BaseUrl() + "/x");
  EXPECT_EQ(o.code, CURLE_OK);
  EXPECT_EQ(o.body, "ok");
}

// The one exception: a request given an IMAP command speaks imap to its own URL.
TEST(RequestSchemes, AnImapCommandReachesItsImapServer) {
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("* OK ready\r\n").Immediately());
  TestRequest t("imap://127.0.0.1:" + std::to_string(peer.port()) + "/INBOX");
  t.request.SetTransferTimeout(kTimeoutSeconds);
  std::string reply;
  t.request.SetIMAPCommand("EXAMINE INBOX", reply);
  int status = 0;
  (void)t.request.SyncEmitRequest(status);
  EXPECT_NE(t.request.GetCurlErrorCode(), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(peer.ConnectionCount(), 1u);
}

// A redirect to another scheme ends the request with code 1; its target is never reached.
TEST(RequestSchemes, ARedirectToAnotherSchemeIsNotFollowed) {
  TestFolder folder;
  ASSERT_TRUE(folder.WriteFile("local.txt", "local secret"));
  RawSocketPeer ftp;
  ASSERT_TRUE(ftp.ok());
  ftp.SetReply(RawReply::Close("220 ready\r\n").Immediately());
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string ftpUrl = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/f";
  server.SetResponse("/to-ftp", ScriptedResponse::Redirect(302, ftpUrl));
  server.SetResponse("/to-ftps", ScriptedResponse::Redirect(301, "ftps://127.0.0.1:" + std::to_string(ftp.port()) + "/f"));
  server.SetResponse("/to-file", ScriptedResponse::Redirect(307, "file://" + folder.File("local.txt")));
  server.SetResponse("/to-http", ScriptedResponse::Redirect(302, server.Url("/end")));
  server.SetResponse("/end", ScriptedResponse::Text(200, "end"));
  for (const char* path : {"/to-ftp", "/to-ftps", "/to-file"}) {
    const Outcome o = Fetch(server.Url(path));
    EXPECT_EQ(o.result, 0) << path;
    EXPECT_EQ(o.code, CURLE_UNSUPPORTED_PROTOCOL) << path;
    EXPECT_EQ(o.body.find("secret"), std::string::npos) << path;
  }
  EXPECT_EQ(ftp.ConnectionCount(), 0u);
  // Redirects between http URLs are followed as before.
  const Outcome o = Fetch(server.Url("/to-http"));
  EXPECT_EQ(o.code, CURLE_OK);
  EXPECT_EQ(o.body, "end");
  EXPECT_TRUE(server.WaitForRequests(5, kWait));
}

}  // namespace
}  // namespace wnet_request_test
