// The one-shot PAC script download.
#include "wNet/request/pac_file_download.h"
#include "wNet/request/event_log_types.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "loopback_http_server.h"
#include "loopback_port.h"
#include "raw_socket_peer.h"

namespace QV_webservice::httprequest {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Filters the process-wide log by type and by the source's id, so entries that other tests left
// behind do not count. The snapshot's order is kept, which is why the tests can read index 0 as
// the begin entry and index 1 as the end entry.
std::vector<ns_event_log::EventLogEntry> PacEntries(const ns_event_log::EventLogWithSource& source) {
  std::vector<ns_event_log::EventLogEntry> found;
  for (const auto& entry : ns_event_log::EventLog::Get()->Snapshot()) {
    if (entry.type == wNet::event_log::kPacDownload && entry.source.source_id == source.GetSource().source_id) found.push_back(entry);
  }
  return found;
}

TEST(PacFileDownload, FetchesPlainHttpScript) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string script = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";
  server.SetResponse("/proxy.pac", ScriptedResponse::Text(200, script, "application/x-ns-proxy-autoconfig"));
  ns_event_log::EventLogWithSource source(4);
  // The text starts non-empty, so the comparison with the script would fail if the download
  // appended to what was already there.
  Vek::CStringT<char> out = "stale";
  EXPECT_EQ(DownloadPacFileByCurl(out, server.Url("/proxy.pac"), &source), script);
  const auto entries = PacEntries(source);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].phase, ns_event_log::EventLogPhase_Begin);
  EXPECT_EQ(entries[0].params.FindString("downloader"), "curl");
  EXPECT_EQ(entries[0].source.sub_source_type, wNet::event_log::kProxyQuerySubSource);
  EXPECT_EQ(entries[1].phase, ns_event_log::EventLogPhase_End);
  // The second arguments here and for the error code are values the test rejects, so a field
  // missing from the end entry cannot pass as a success.
  EXPECT_FALSE(entries[1].params.FindBool("failed_run", true));
  EXPECT_EQ(entries[1].params.FindInt("error_code", -1), 0);
}

TEST(PacFileDownload, NeverFetchesOtherSchemes) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // Every path would answer 200 with a body, so a wrongly made plain HTTP request here would show
  // up both as text and in the request count.
  server.SetDefaultResponse(ScriptedResponse::Text(200, "script"));
  // The list holds an empty address, three schemes other than plain http, and an address with no
  // scheme, which libcurl by itself would take as http.
  for (const std::string& url : {std::string(), "https://127.0.0.1:" + std::to_string(server.port()) + "/p.pac",
                                std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/p.pac"),
                                std::string("127.0.0.1/p.pac")}) {
    Vek::CStringT<char> out = "stale";
    EXPECT_TRUE(DownloadPacFileByCurl(out, url, nullptr).IsEmpty()) << url;
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(PacFileDownload, FailedDownloadGivesEmptyTextAndItsCode) {
  ns_event_log::EventLogWithSource source(4);
  Vek::CStringT<char> out;
  // The port was just picked as free, so nothing listens on it and the connection is refused
  // before any HTTP is exchanged.
  EXPECT_TRUE(DownloadPacFileByCurl(out, "http://127.0.0.1:" + std::to_string(wnet_test::PickFreeLoopbackPort()) + "/p.pac", &source).IsEmpty());
  const auto entries = PacEntries(source);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[1].params.FindBool("failed_run"));
  EXPECT_EQ(entries[1].params.FindInt("error_code"), CURLE_COULDNT_CONNECT);
}

TEST(PacFileDownload, BodyWithoutLengthIsBoundedToTheScriptLimit) {
  // No Content-Length: only the write side can stop a server that never ends its script.
  wnet_test::RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  // The excess makes the body go past the limit. Without a length header the client learns of the
  // end of the body only from the closing connection, so the size cannot be known beforehand.
  const size_t overlong = static_cast<size_t>(kMaxPacScriptBytes) + 4096;
  peer.SetReply(wnet_test::RawReply::Close("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                           std::string(overlong, 'x')));
  ns_event_log::EventLogWithSource source(4);
  Vek::CStringT<char> out = "stale";
  // The part received before the limit is dropped as well: the caller gets empty text, not a
  // truncated script.
  EXPECT_TRUE(DownloadPacFileByCurl(out, peer.BaseUrl() + "/p.pac", &source).IsEmpty());
  const auto entries = PacEntries(source);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[1].params.FindBool("failed_run"));
  // libcurl reports this code when the write callback accepts fewer bytes than it was handed.
  EXPECT_EQ(entries[1].params.FindInt("error_code"), CURLE_WRITE_ERROR);

  // A script of exactly the limit is still taken whole.
  wnet_test::RawSocketPeer exact;
  ASSERT_TRUE(exact.ok());
  exact.SetReply(wnet_test::RawReply::Close("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                            std::string(static_cast<size_t>(kMaxPacScriptBytes), 'y')));
  Vek::CStringT<char> whole;
  // The limit is inclusive: exactly that many bytes pass, while the reply above, 4096 bytes
  // longer, fails.
  EXPECT_EQ(static_cast<long>(DownloadPacFileByCurl(whole, exact.BaseUrl() + "/p.pac", nullptr).GetLength()),
            kMaxPacScriptBytes);
}

TEST(PacFileDownload, ErrorStatusBodyIsStillTheAnswer) {
  // libcurl reports no error for an HTTP error status; the resolver decides on the text.
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  Vek::CStringT<char> out;
  // No response was scripted for this path, so the text is the loopback server's own fallback
  // body.
  EXPECT_EQ(DownloadPacFileByCurl(out, server.Url("/missing.pac"), nullptr), "not found");
}

TEST(PacFileDownload, DisabledSourceWritesNothing) {
  ns_event_log::EventLogWithSource source(4);
  source.SetDisabled(true);
  Vek::CStringT<char> out;
  // The empty address keeps the network out of this case. What counts is that nothing is stored
  // under this source's id.
  DownloadPacFileByCurl(out, "", &source);
  EXPECT_TRUE(PacEntries(source).empty());
}

}  // namespace
}  // namespace QV_webservice::httprequest
