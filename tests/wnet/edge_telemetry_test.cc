// Network and edge classification: the network type of the machine's network text, the edge of a
// response from its headers (scripted CDN headers and nginx's own Server header, through the
// client), the per-address cache, and the transfer-size histogram of nginx downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "nginx_server.h"
#include "settings/settings.h"
#include "telemetry_fake_host.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "wNet/Telemetry/download_req_telemetry.h"
#include "wNet/Telemetry/edge_classification.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/client/url_request_client.h"
#include "wNet/request/http_request.h"

namespace edge_telemetry_test {
namespace {

using QV_webservice::wNetHttpRequestEntity;
using wNet::EdgeInfo;
using wNet::EdgeInfoCache;
using wnet_test::FakeTelemetryHost;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Runs the edge and network classifiers and the transfer-size reporting at two levels: input
// tables go straight into the functions and the cache, while GETs and downloads go through a
// client owned by Harness. Harness::Get emits a request and pumps the main loop until the client
// is idle, and the test then reads what the fake telemetry host collected. Events and samples pile
// up over a test, so the loops compare counts taken before and after a request. The edge cache and
// the settings are shared by the whole process, so Harness sets both up before it makes the
// client.
constexpr auto kWait = std::chrono::seconds(30);
constexpr int32_t kEventEdge = 43;
constexpr int32_t kRecordRequest = 56;

TEST(NetworkType, TextTable) {
  // Letter case does not matter, but the rest of the text does: "wifi" gives 2 while "wifi " with
  // a trailing blank gives 5. An "mcc:" text is judged by what follows the prefix up to a
  // semicolon, so "mcc:wifi;x" is 2. Empty text is 0, and text that matches no name falls to 5.
  const std::pair<const char*, int32_t> rows[] = {
      {"Wi-Fi", 2},     {"wifi", 2},   {"WIFI", 2},     {"mcc:wifi;x", 2}, {"mcc:wifi", 2},  {"mcc:lte", 5},
      {"mcc:", 5},      {"", 0},       {"Ethernet", 3}, {"cellular", 1},   {"VLAN", 4},      {"bridge", 4},
      {"bond", 4},      {"token ring", 5}, {"wifi ", 5},
  };
  for (const auto& [text, number] : rows) EXPECT_EQ(wNet::NetworkTypeFromText(text), number) << text;
}

TEST(EdgeClassification, HeaderTable) {
  struct Row {
    const char* pop;
    const char* id;
    const char* server;  // as lower-cased by the reader
    const char* ray;
    EdgeInfo edge;
  };
  // The order of the rules shows where several headers are present. A pop counts only together
  // with an id, and its location stops at the dash: "LHR62-C3" gives "LHR62". Without the id the
  // third row falls through to cloudflare, whose location is the part of the ray after its dash. A
  // ray with a dash is enough even when the server is "amazons3". For nginx the name must end or
  // go on with a version, so "nginxx" stays unknown.
  const Row rows[] = {
      {"LHR62-C3", "abc==", "", "", {"cloudfront", "LHR62"}},
      {"LHR62", "abc==", "cloudflare", "7d3e-LHR", {"cloudfront", "LHR62"}},
      {"LHR62-C3", "", "cloudflare", "7d3e6f9a1b2c3d4e-LHR", {"cloudflare", "LHR"}},
      {"", "", "cloudflare", "", {"cloudflare", ""}},
      {"", "", "cloudflare", "nodash", {"cloudflare", ""}},
      {"", "", "nginx/1.25.3", "", {"nginx", ""}},
      {"", "", "nginx", "", {"nginx", ""}},
      {"", "", "nginxx", "", {"unknown", ""}},
      {"", "", "openresty", "", {"unknown", ""}},
      {"", "", "amazons3", "9a-FRA", {"cloudflare", "FRA"}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(wNet::ClassifyEdge(r.pop, r.id, r.server, r.ray), r.edge) << r.pop << "|" << r.server << "|" << r.ray;
  }
}

TEST(EdgeInfoCacheRules, ReplaceUnknownAndEviction) {
  // A local cache instead of the shared instance, so the sizes below start at zero whatever other
  // tests stored.
  EdgeInfoCache cache;
  const EdgeInfo front{"cloudfront", "LHR62"};
  const EdgeInfo unknown{"unknown", ""};
  EXPECT_EQ(cache.Resolve(unknown, "10"), unknown);  // nothing cached: the given value, not stored
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Resolve(front, ""), front);  // no address: not stored
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Resolve(front, "1"), front);
  EXPECT_EQ(cache.Resolve(unknown, "1"), front);  // a later unknown answer reads the cache
  const EdgeInfo flare{"cloudflare", "FRA"};
  EXPECT_EQ(cache.Resolve(flare, "1"), flare);  // replaced in place
  EXPECT_EQ(cache.Resolve(unknown, "1"), flare);
  // Address "1" is already stored, so the 63 addresses from 2 to 64 bring the cache to exactly 64
  // entries without an eviction.
  for (int i = 2; i <= 64; ++i) (void)cache.Resolve(front, std::to_string(i));
  EXPECT_EQ(cache.Size(), 64u);
  (void)cache.Resolve(front, "65");  // evicts "1", though it was updated later
  EXPECT_EQ(cache.Size(), 64u);
  // Eviction goes by first insertion, not by last update: "1" was replaced by flare but kept its
  // old place and left first. The unknown answer comes back as given, and "2" still being there
  // shows that a single entry made room.
  EXPECT_EQ(cache.Resolve(unknown, "1"), unknown);
  EXPECT_EQ(cache.Resolve(unknown, "2"), front);
}

TEST(EdgeInfoCacheRules, ThreadsResolveAtOnce) {
  EdgeInfoCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        // 7 and 100 share no factor, so 500 steps take each thread through all 100 addresses, more
        // than the cache holds. Insertions, evictions and lookups therefore overlap. Every third
        // call passes unknown, which reads the cache instead of filling it.
        const std::string ip = std::to_string((i * 7 + t) % 100);
        (void)cache.Resolve(i % 3 == 0 ? EdgeInfo{"unknown", ""} : EdgeInfo{"nginx", ""}, ip);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Which addresses survive depends on how the threads interleave, so the check is on the size
  // bound alone.
  EXPECT_LE(cache.Size(), EdgeInfoCache::kCapacity);
}

// The client on a main loop, with the host's telemetry services and a record of edge events.
struct Harness {
  Harness() {
    platform::settings::Set("experiment.RequestHub", false);
    platform::settings::Set("host.network_type", "Wi-Fi");
    EdgeInfoCache::Instance().ClearForTesting();
    client = std::make_unique<wNet::UrlRequestClient>();
    // The callback stays installed after the destructor has reset the client, hence the null
    // check.
    loop.SetIdleCallback([this] {
      if (client) client->OnIdle();
    });
  }
  // The client goes first, while the loop, the telemetry host and the test's settings are still in
  // place. Null values then take the place of those settings for the tests that follow.
  ~Harness() {
    client.reset();
    platform::settings::Set("experiment.RequestHub", Json::Value());
    platform::settings::Set("host.network_type", Json::Value());
  }
  // Emits a GET and runs the loop until its handler ran.
  bool Get(const std::string& url) {
    auto* entity = new wNetHttpRequestEntity();
    // This reference covers the emit call. After the Release below, the entity lives on the
    // references the client took.
    entity->AddRef();
    entity->url = Vek::Utf8ToWide(url);
    bool done = false;
    entity->handler = [&done](wNetHttpRequestEntity&) { done = true; };
    const int emitted = client->EmitRequest(entity);
    entity->Release();
    // A refused emit returns at once without running the loop. Otherwise the handler having run is
    // not enough: the wait also needs the in-flight count at zero, since callers look at the
    // telemetry right after this returns.
    return emitted == 1 && loop.RunUntil([&] { return done && client->InFlightCount() == 0; }, kWait);
  }
  std::vector<FakeTelemetryHost::Event> EdgeEvents() {
    std::vector<FakeTelemetryHost::Event> out;
    for (auto& e : telemetry.Events()) {
      if (e.header.event_id == kEventEdge) out.push_back(e);
    }
    return out;
  }

  // Declared before the client, so the host and the loop are built before it and destroyed after
  // it.
  FakeTelemetryHost telemetry;
  host::MainLoop loop;
  std::unique_ptr<wNet::UrlRequestClient> client;
};

TEST(EdgeReport, ClassifiesRealResponsesOfListedHosts) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  Harness h;
  h.telemetry.SetHosts({L"127.0.0.1"});
  struct Row {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    EdgeInfo edge;
  };
  // Header names and values come in mixed case here, so these rows also cover the reader's
  // lower-casing: "Nginx" and "AmazonS3" must classify like their lower-case forms. "/flare" has a
  // pop without an id, so the pop is passed over.
  const Row rows[] = {
      {"/cf", {{"x-amz-cf-pop", "LHR62-C3"}, {"x-amz-cf-id", "Zm9v=="}}, {"cloudfront", "LHR62"}},
      {"/flare", {{"x-amz-cf-pop", "LHR62-C3"}, {"Server", "cloudflare"}, {"CF-RAY", "7d3e6f9a1b2c3d4e-LHR"}},
       {"cloudflare", "LHR"}},
      {"/nginx", {{"Server", "nginx/1.25.3"}}, {"nginx", ""}},
      {"/Nginx", {{"Server", "Nginx"}}, {"nginx", ""}},
      {"/s3", {{"Server", "AmazonS3"}, {"cf-ray", "8a-FRA"}}, {"cloudflare", "FRA"}},
      {"/openresty", {{"Server", "openresty"}}, {"unknown", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // The rows share one address. Without this, the cloudflare edge cached by "/s3" would be
    // returned for the unknown answer of "/openresty".
    EdgeInfoCache::Instance().ClearForTesting();
    ScriptedResponse response = ScriptedResponse::Text(200, "x");
    for (const auto& [name, value] : row.headers) response = response.WithHeader(name, value);
    server.SetResponse(row.path, response);
    const size_t before = h.EdgeEvents().size();
    ASSERT_TRUE(h.Get(server.Url(std::string(row.path) + "?token=secret")));
    const auto events = h.EdgeEvents();
    ASSERT_EQ(events.size(), before + 1);
    const auto& event = events.back();
    // The records come in a fixed order, kinds 56, 55, 27 and 42, and the checks below index them
    // by position.
    ASSERT_EQ(event.records.size(), 4u);
    const auto& record = *event.records[0];
    EXPECT_EQ(record.Kind(), kRecordRequest);
    EXPECT_EQ(record.texts.at("edge_kind"), row.edge.kind);
    EXPECT_EQ(record.texts.at("edge_location"), row.edge.location);
    EXPECT_EQ(record.ints.at("http_code"), 200);
    EXPECT_EQ(record.ints.at("error_code"), 0);
    EXPECT_EQ(record.ints.at("ip_family"), 1);
    EXPECT_EQ(record.texts.count("connected_ip"), 0u);  // not a maker host
    // The reported address keeps its path but must lose the query, where callers may carry tokens.
    EXPECT_EQ(record.texts.at("url").find("secret"), std::string::npos) << record.texts.at("url");
    EXPECT_NE(record.texts.at("url").find(row.path), std::string::npos);
    EXPECT_EQ(record.order.back(), "edge_location");
    EXPECT_EQ(event.records[1]->Kind(), 55);
    EXPECT_EQ(event.records[2]->Kind(), 27);
    EXPECT_EQ(event.records[2]->ints.at("network_type"), 2);  // "Wi-Fi" from the settings
    EXPECT_EQ(event.records[3]->Kind(), 42);
  }
  // A later unknown answer from the same address reads the cached edge.
  server.SetResponse("/plain", ScriptedResponse::Text(200, "x"));
  // Starting from an empty cache, "/cf" stores its edge and "/plain", which classifies as unknown,
  // must then report that stored edge.
  EdgeInfoCache::Instance().ClearForTesting();
  ASSERT_TRUE(h.Get(server.Url("/cf")));
  ASSERT_TRUE(h.Get(server.Url("/plain")));
  EXPECT_EQ(h.EdgeEvents().back().records[0]->texts.at("edge_kind"), "cloudfront");
  EXPECT_EQ(h.EdgeEvents().back().records[0]->texts.at("edge_location"), "LHR62");
}

TEST(EdgeReport, SendsLessWhenTheHostOffersLess) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/x", ScriptedResponse::Text(200, "x").WithHeader("Server", "nginx"));
  Harness h;
  // No listed host: nothing.
  ASSERT_TRUE(h.Get(server.Url("/x")));
  EXPECT_TRUE(h.EdgeEvents().empty());
  // Listed in another case: sent. Without record kinds 56 and 27: the event without them.
  h.telemetry.SetHosts({L"LOCALHOST", L"127.0.0.1"});
  // Refusing two of the four kinds must shorten the event rather than suppress it, leaving 55 and
  // 42 in their usual order.
  h.telemetry.RefuseKind(56);
  h.telemetry.RefuseKind(27);
  ASSERT_TRUE(h.Get(server.Url("/x")));
  const auto events = h.EdgeEvents();
  // One event in total, because the first GET ran with no listed host and added none.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].records.size(), 2u);
  EXPECT_EQ(events[0].records[0]->Kind(), 55);
  EXPECT_EQ(events[0].records[1]->Kind(), 42);
  // The list holds "LOCALHOST", so host names compare without regard to case. The next check shows
  // that a neighbouring address does not match.
  EXPECT_TRUE(wNet::IsEdgeTelemetryHost("localhost"));
  EXPECT_FALSE(wNet::IsEdgeTelemetryHost("127.0.0.2"));
}

TEST(EdgeReport, NginxsOwnServerHeader) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  wnet_test::TestFolder folder;
  wnet_test::NginxServer nginx(folder.path());
  ASSERT_TRUE(nginx.WriteFile("a.txt", "hello"));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  Harness h;
  h.telemetry.SetHosts({L"127.0.0.1"});
  ASSERT_TRUE(h.Get(nginx.Url("/a.txt")));
  const auto events = h.EdgeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].records[0]->texts.at("edge_kind"), "nginx");
  EXPECT_EQ(events[0].records[0]->texts.at("edge_location"), "");
}

// Downloads through the client of files around the histogram's bounds; each download request carries
// its transfer kind from its creation.
TEST(TransferSizeHistogram, NginxDownloadsAtAndAroundTheBounds) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  wnet_test::TestFolder folder;
  wnet_test::NginxServer nginx(folder.path());
  struct Row {
    int64_t size;
    int32_t kind;
    bool sampled;
  };
  // Both bounds are inclusive: 1048576 (1 MiB) and 10485760 (10 MiB) are sampled, one byte less or
  // one byte more is not. The last row has a size well inside the range but a kind that is not
  // reported.
  const Row rows[] = {
      {1048575, 2, false}, {1048576, 2, true}, {10485760, 31, true}, {10485761, 2, false}, {2097152, 5, false},
  };
  for (const Row& r : rows) ASSERT_TRUE(nginx.WriteFile(std::string("f").append(std::to_string(r.size)), std::string(r.size, 'z')));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  Harness h;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    const size_t before = h.telemetry.Samples().size();
    QV_webservice::httprequest::HttpRequestCreateParam_s param(0, Vek::CStringT<char>(nginx.Url("/f" + std::to_string(r.size) + "?sig=secret")));
    param.downloading = 1;
    param.file_transfer_kind = r.kind;
    param.second_text = Vek::Utf8ToWide(folder.File("out" + std::to_string(r.size) + "-" + std::to_string(r.kind)));
    auto* request = new QV_webservice::httprequest::CHttpRequest(param);
    ASSERT_EQ(h.client->EmitAsyncHttpRequest(request, 0), 1);
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.client->InFlightCount() == 0; }, kWait));
    const auto samples = h.telemetry.Samples();
    // Samples accumulate over the rows, so an unsampled download must leave the count where it
    // was.
    ASSERT_EQ(samples.size(), before + (r.sampled ? 1 : 0));
    if (!r.sampled) continue;
    const auto& s = samples.back();
    EXPECT_EQ(s.sample.bucket_bounds.size(), 9u);
    EXPECT_EQ(s.sample.bucket_bounds.back(), 10485760);
    EXPECT_EQ(s.sample.metric_id, 14);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0]->texts.at("number"), std::to_string(r.kind));
    // The direction plus one: a download is direction 0 and reports 1. The next test covers the
    // values 2 and 3.
    EXPECT_EQ(s.records[0]->ints.at("transfer_kind"), 1);
    EXPECT_EQ(s.records[0]->ints.at("version"), 2);
    EXPECT_EQ(s.records[0]->texts.at("url").find("secret"), std::string::npos);
  }
}

TEST(TransferSizeHistogram, OnlyReportedKindsAndDirections) {
  FakeTelemetryHost telemetry;
  wNet::FileTransferDiagnosticInfo info;
  // The two amounts differ on purpose. The 2 MiB of downloaded bytes pass the size bounds, whereas
  // 4096 would fall below them, yet 4096 is the value the sample carries.
  info.downloaded_bytes = 2 * 1048576;
  info.transfer_amount = 4096;
  const std::pair<int32_t, int32_t> rows[] = {{2, 0}, {3, 1}, {30, 2}, {31, 0}, {31, 3}, {4, 0}, {2, -1}};
  size_t expected = 0;
  for (const auto& [kind, direction] : rows) {
    info.transfer_kind = kind;
    info.transfer_direction = direction;
    wNet::MapTransferBucket(info);
    // Mirrors the rule under test for these rows. The first four are sampled; direction 3, kind 4
    // and direction -1 add nothing, so the count stays at 4.
    if (direction >= 0 && direction <= 2 && kind != 4) ++expected;
    ASSERT_EQ(telemetry.Samples().size(), expected) << kind << "/" << direction;
  }
  EXPECT_EQ(telemetry.Samples()[1].records[0]->ints.at("transfer_kind"), 2);
  EXPECT_EQ(telemetry.Samples()[2].records[0]->ints.at("transfer_kind"), 3);
  EXPECT_EQ(telemetry.Samples()[0].sample.value, 4096);
}

}  // namespace
}  // namespace edge_telemetry_test
