// The network timeline read from libcurl's debug text: each line rule, the once-only handshake
// entries, and the entries a real HTTPS exchange (and a reused connection) writes in order.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>
#include <vector>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "wNet/request/curl_debug_timeline.h"

namespace wnet_request_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Feeds debug lines to ParseCurlDebugText and compares the entries that land in the shared event
// log with the expected types and parameters. The fixture joins the parts: Feed hands a line and
// context_ to the parser, the parser logs through source_, and Entries reads back from the log
// just what belongs to source_. Capturing has to be on and context_ has to point at source_ before
// a line is fed, which SetUp sees to. The last test does without Feed and lets a real request to a
// loopback HTTPS server produce the lines.
class Timeline : public ::testing::Test {
 protected:
  // Clearing drops what earlier tests in the same process left in the log. Capturing and the
  // context's event_log are both needed for a fed line to leave an entry.
  void SetUp() override {
    ns_event_log::EventLog::Get()->Clear();
    ns_event_log::EventLog::Get()->SetCapturing(true);
    context_.event_log = &source_;
  }
  // The log is reached through a global accessor and outlives the fixture, so the capture setting
  // is put back for the tests that follow.
  void TearDown() override { ns_event_log::EventLog::Get()->ResetCapturing(); }
  std::vector<ns_event_log::EventLogEntry> Entries() const { return EventsOfSource(source_.GetSource()); }
  // Takes the source as an argument so that the HTTPS test can pass the request's own source
  // instead of the fixture's. The snapshot's order is kept, and the order checks rely on that.
  static std::vector<ns_event_log::EventLogEntry> EventsOfSource(const ns_event_log::EventLogSource& source) {
    std::vector<ns_event_log::EventLogEntry> found;
    for (const auto& entry : ns_event_log::EventLog::Get()->Snapshot()) {
      if (entry.source.source_id == source.source_id) found.push_back(entry);
    }
    return found;
  }
  // Passes the length beside the pointer, as libcurl's debug callback does, where the text has no
  // terminating null.
  void Feed(int type, const std::string& text) { wNet::ParseCurlDebugText(type, text.data(), text.size(), &context_); }

  // Declared before context_, which points to it from SetUp on, so it is destroyed after context_.
  ns_event_log::EventLogWithSource source_{3};
  wNet::CurlEventContext context_;
};

// All rows share one context_ while the log is cleared for each, so a row must give its one entry,
// or none, whatever the rows before it fed.
TEST_F(Timeline, EachTextRuleWritesItsEntry) {
  struct Case {
    const char* line;
    int type;          // 0: no entry
    const char* key;   // a key the entry carries, or null
    int value;         // its value (ignored for tls_version)
    const char* absent;  // a key the entry must not carry, or null
  };
  // Close phrases must stay apart: "Resolving timed out" gives 58 without success, while
  // "Connection timed out after 5 ms" gives 61 with success 0. "SSL connection using TLSv1.3" has
  // no slash and cipher after the version, so it still gives 64 but carries no tls_version.
  const Case cases[] = {
      {"Hostname localhost was found in DNS cache", 57, "cache_hit", 1, "success"},
      {"Resolving timed out", 58, "info", 0, "success"},
      {"Host localhost:443 was resolved.", 59, "success", 1, nullptr},
      {"localhost resolved to 127.0.0.1", 59, "success", 1, nullptr},
      {"Could not resolve host: nowhere", 59, "success", 0, nullptr},
      {"  Trying 127.0.0.1:443...", 60, "info", 0, nullptr},
      {"Connected to 127.0.0.1 (127.0.0.1) port 443", 65, "info", 0, "success"},
      {"connect to 127.0.0.1 port 1 failed: Connection refused", 61, "success", 0, nullptr},
      {"Connection timed out after 5 ms", 61, "success", 0, nullptr},
      {"SSL connection using TLSv1.3 / TLS_AES_256_GCM_SHA384", 64, "tls_version", 0, nullptr},
      {"SSL connection using TLSv1.3", 64, "info", 0, "tls_version"},
      {"SSL connection established", 65, "success", 1, nullptr},
      {"SSL certificate problem: unable to get local issuer certificate", 65, "success", 0, nullptr},
      {"SSL peer certificate or SSH remote key was not OK: verify failed", 65, "success", 0, nullptr},
      {"SSL connect error", 65, "success", 0, nullptr},
      {"Re-using existing connection #0 with host 127.0.0.1", 68, "connection_reused", 1, nullptr},
      {"Mark bundle as not supporting multiuse", 0, nullptr, 0, nullptr},
      {"Couldn't resolve host 'nowhere'", 59, "success", 0, nullptr},
      {"DNS resolution failed", 59, "success", 0, nullptr},
      {"Failed to connect: Connection refused", 61, "success", 0, nullptr},
      {"connect to 127.0.0.1 port 1 failed", 0, nullptr, 0, nullptr},  // no "failed:"
      {"SSL certificate verification failed", 65, "success", 0, nullptr},
      {"certificate verification has failed", 65, "success", 0, nullptr},
      {"SSL handshake failed", 65, "success", 0, nullptr},
      {"SSL peer certificate", 0, nullptr, 0, nullptr},  // without "verify failed"
      // A line holding several phrases makes the entry of the rule that comes first.
      {"Resolving localhost, then Trying 127.0.0.1", 58, "info", 0, "success"},
      {"Re-using existing connection; Connected to 127.0.0.1", 65, "info", 0, "success"},
      // Phrases only at the very start or end of the line, and one cut short.
      {"Trying ", 60, "info", 0, nullptr},
      {"x SSL connect error", 65, "success", 0, nullptr},
      {"SSL connect erro", 0, nullptr, 0, nullptr},
      {"Re-using existing connectio", 0, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ns_event_log::EventLog::Get()->Clear();
    Feed(CURLINFO_TEXT, c.line);
    const auto entries = Entries();
    if (c.type == 0) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, c.type);
    EXPECT_EQ(entries[0].phase, ns_event_log::EventLogPhase_None);
    // A matched line is kept whole under info, so rows whose key is info need no further check
    // below.
    EXPECT_EQ(entries[0].params.FindString("info"), c.line);
    // This value is text, so it can't go through FindInt. From "TLSv1.3 / TLS_AES_256_GCM_SHA384"
    // only the part before the slash may remain.
    if (c.key != nullptr && std::string(c.key) == "tls_version") {
      EXPECT_EQ(entries[0].params.FindString("tls_version"), "TLSv1.3");
    } else if (c.key != nullptr && std::string(c.key) != "info") {
      // The fallback -1 is no row's expected value, so a missing key fails here even where the row
      // expects 0.
      EXPECT_EQ(entries[0].params.FindInt(c.key, -1), c.value);
    }
    if (c.absent != nullptr) {
      EXPECT_FALSE(entries[0].params.Has(c.absent));
    }
  }
}

// Eleven feeds must leave seven entries in this order. The two client hellos give one 62 and the
// two Finished lines one 63; outgoing header and data give 72 and 73, and the five feeds after
// them add just 66, 67 and 74.
TEST_F(Timeline, HandshakeEntriesOnceAndTrafficTypes) {
  Feed(CURLINFO_TEXT, "TLSv1.3 (OUT), TLS handshake, Client hello (1):");
  Feed(CURLINFO_TEXT, "TLSv1.3 (OUT), TLS handshake, Client hello (1):");
  Feed(CURLINFO_TEXT, "TLSv1.3 (IN), TLS handshake, Finished (20):");
  Feed(CURLINFO_TEXT, "TLSv1.3 (OUT), TLS handshake, Finished (20):");
  Feed(CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\n");
  Feed(CURLINFO_DATA_OUT, "body");
  Feed(CURLINFO_DATA_IN, "answer");
  Feed(CURLINFO_SSL_DATA_OUT, "x");
  Feed(CURLINFO_SSL_DATA_IN, "y");
  context_.mode = 2;
  Feed(CURLINFO_HEADER_IN, "Server: x\r\n");
  context_.mode = 1;
  Feed(CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n");
  std::vector<int> types;
  for (const auto& entry : Entries()) types.push_back(entry.type);
  EXPECT_EQ(types, (std::vector<int>{62, 63, 72, 73, 66, 67, 74}));
}

// Each call takes away one thing an entry depends on, so a single check at the end covers them
// all.
TEST_F(Timeline, NothingWithoutTextSourceOrCapture) {
  Feed(CURLINFO_TEXT, "");
  wNet::ParseCurlDebugText(CURLINFO_TEXT, nullptr, 5, &context_);
  wNet::ParseCurlDebugText(CURLINFO_TEXT, "Trying 127.0.0.1", 16, nullptr);
  wNet::CurlEventContext orphan;
  wNet::ParseCurlDebugText(CURLINFO_TEXT, "Trying 127.0.0.1", 16, &orphan);
  // Only the given length is read: the cut-off line holds no rule's text.
  const std::string line = "Re-using existing connection";
  // Eight bytes are just "Re-using"; reading on past the given length would find the whole phrase
  // and log an entry.
  wNet::ParseCurlDebugText(CURLINFO_TEXT, line.data(), 8, &context_);
  ns_event_log::EventLog::Get()->SetCapturing(false);
  Feed(CURLINFO_TEXT, "Trying 127.0.0.1");
  source_.SetDisabled(true);
  // Capturing is on again for the last feed, so only the disabled source can keep its entry out.
  ns_event_log::EventLog::Get()->SetCapturing(true);
  Feed(CURLINFO_TEXT, "Trying 127.0.0.1");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(Timeline, RealHttpsExchangeAndReusedConnection) {
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  wnet_test::TestPki pki(folder.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  // Set before the request is sent so that the server's certificate, issued by the test's own
  // authority, can be verified. The setting is global, so the end of the test empties it again.
  platform::settings::Set("tls.ca_file", Json::Value(pki.ca_bundle_file()));
  LoopbackHttpServer server(pki.leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetResponse("/t", ScriptedResponse::Text(200, "timeline"));
  TestRequest t(server.Url("/t"));
  SSLVerifyInfo_s info;
  t.request.InitSSLVerifyInfo(info);
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  std::vector<int> order;
  for (const auto& entry : EventsOfSource(t.request.GetLogWithSource().GetSource())) {
    // Keeps types 57 to 74 except 61, 69, 70 and 71, and folds repeats in a row into one: 60, 60,
    // 65 becomes 60, 65.
    if (entry.type >= 57 && entry.type <= 74 && entry.type != 61 && entry.type != 69 && entry.type != 70 &&
        entry.type != 71 && (order.empty() || order.back() != entry.type)) {
      order.push_back(entry.type);
    }
  }
  // Connect attempt, connected, client hello, handshake done, TLS version, request out.
  auto position = [&order](int type) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == type) return static_cast<int>(i);
    }
    return -1;
  };
  // Only the first type needs its own presence check: a later one that is missing has position -1
  // and fails the comparison with the one before it.
  ASSERT_GE(position(60), 0);
  EXPECT_LT(position(60), position(65));
  EXPECT_LT(position(65), position(62));
  EXPECT_LT(position(62), position(63));
  EXPECT_LT(position(63), position(64));
  EXPECT_LT(position(64), position(72));
  EXPECT_EQ(position(68), -1);

  // A second transfer on the same handle reuses the connection.
  ns_event_log::EventLog::Get()->Clear();
  // The log was cleared just before, so a 68 found below can only come from this second transfer.
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  bool reused = false;
  for (const auto& entry : EventsOfSource(t.request.GetLogWithSource().GetSource())) {
    if (entry.type == 68 && entry.params.FindInt("connection_reused") == 1) reused = true;
  }
  EXPECT_TRUE(reused);
  platform::settings::Set("tls.ca_file", Json::Value());
}

}  // namespace
}  // namespace wnet_request_test
