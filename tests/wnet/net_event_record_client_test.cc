// The request event record fed by real requests through the client (hub off and on): what a host finds in
// the record file written while a handler runs, and the report of that handler as unfinished.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/class_registry.h"
#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "record_file_check.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "wNet/RequestHub/net_event_record.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/client/url_request_client.h"
#include "wNet/request/http_request.h"

namespace net_event_record_client_test {
namespace {

using QV_webservice::wNetHttpRequestEntity;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;
namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(30);

void FileWrittenDuringAHandler(bool hub) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/ok", ScriptedResponse::Text(200, "fine"));
  server.SetResponse("/missing", ScriptedResponse::Text(404, "nope"));
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  platform::settings::Set("paths.records", Json::Value(folder.path()));
  platform::settings::Set("experiment.RequestHub", hub);
  host::RegisterClassObject(wNet::kRecordingModule, wNet::kRecordingClassId, wNet::NetEventRecord::RecordingFace());
  wNet::ClearRequestInfoRecordingApiCache();
  wNet::NetEventRecord::RecordingFace()->ResetAllRecords();
  wNet::WebRequestTelemetryReporter::GetInstance().ClearForTesting();

  host::MainLoop loop;
  auto client = std::make_unique<wNet::UrlRequestClient>();
  loop.SetIdleCallback([&] {
    if (client) client->OnIdle();
  });
  std::mutex lock;
  std::vector<std::string> done;
  const auto emit = [&](const std::string& path, bool writeInHandler) {
    auto* entity = new wNetHttpRequestEntity();
    entity->AddRef();
    entity->url = Vek::Utf8ToWide(server.Url(path) + "?token=secret");
    entity->handler = [&, path, writeInHandler](wNetHttpRequestEntity&) {
      // The host writes its record file while this handler still runs.
      if (writeInHandler) client->EventRecord().WriteRecordFile();
      std::lock_guard guard(lock);
      done.push_back(path);
    };
    EXPECT_EQ(client->EmitRequest(entity), 1);
    entity->Release();
  };
  emit("/missing", false);
  ASSERT_TRUE(loop.RunUntil([&] {
    std::lock_guard guard(lock);
    return done.size() == 1;
  }, kWait));
  emit("/ok", true);
  ASSERT_TRUE(loop.RunUntil([&] {
    std::lock_guard guard(lock);
    return done.size() == 2;
  }, kWait));
  // Handlers returned and request objects went: nothing stays in the table.
  ASSERT_TRUE(loop.RunUntil([&] { return wNet::NetEventRecord::InUseCount() == 0; }, kWait));

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder.path())) files.push_back(entry.path().filename().string());
  ASSERT_EQ(files.size(), 1u);
  const auto lines = wnet_test::SplitRecordLines(folder.ReadFile(files[0]));
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_TRUE(wnet_test::IsStrictRecordLine(line)) << line;
  EXPECT_NE(line.find("\"request_status\":\"handle switch\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"request_type\":\"emitter\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"http_code\":200"), std::string::npos) << line;
  EXPECT_NE(line.find("\"curl_err\":0"), std::string::npos) << line;
  EXPECT_NE(line.find("\"is_websocket\":0"), std::string::npos) << line;
  EXPECT_NE(line.find("/ok"), std::string::npos) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_EQ(line.find("\"emit_time\":\"0\""), std::string::npos) << line;
  EXPECT_EQ(line.find("\"complete_time\":\"0\""), std::string::npos) << line;
  EXPECT_FALSE(wNet::NetEventRecord::LocalIp().empty());
  EXPECT_EQ(wNet::NetEventRecord::LocalIp(), "127.0.0.1");

  client->EventRecord().ReportUnfinishedRecords();
  const auto reports = wNet::WebRequestTelemetryReporter::GetInstance().UnfinishedRequestReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].url.find("/ok"), std::string::npos);
  EXPECT_EQ(reports[0].http_code, 200);

  client.reset();
  // After the client: the lookup finds nothing, and a face held from before is still harmless.
  host::RegisterClassObject(wNet::kRecordingModule, wNet::kRecordingClassId, nullptr);
  wNet::ClearRequestInfoRecordingApiCache();
  EXPECT_EQ(wNet::GetRequestInfoRecordingApi(), nullptr);
  wNet::RecordRequestInfoBasics(L"late", "http://127.0.0.1:1/", 1, 3, false);
  wNet::NetEventRecord::RecordingFace()->SetHttpCode(L"late", 1);
  wNet::NetEventRecord::RecordingFace()->ResetAllRecords();
  platform::settings::Set("paths.records", Json::Value());
  platform::settings::Set("experiment.RequestHub", Json::Value());
}

TEST(NetEventRecordClient, AFileWrittenDuringAHandlerHoldsStrictLinesAndReportsIt) { FileWrittenDuringAHandler(false); }

TEST(NetEventRecordClient, ThroughTheHubTheSameFileAndReport) { FileWrittenDuringAHandler(true); }

}  // namespace
}  // namespace net_event_record_client_test
