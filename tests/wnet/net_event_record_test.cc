// The request event record: its table, the record files it writes and reads back, and the report of
// requests stuck in their handler.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/class_registry.h"
#include "record_file_check.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/clock.h"
#include "veklib/utf8.h"
#include "wNet/RequestHub/net_event_record.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/request/http_request.h"

namespace net_event_record_test {
namespace {

using wNet::NetEventRecord;
using wNet::RequestInfoRecord;
namespace record_file = wNet::record_file;
namespace fs = std::filesystem;

// A record folder of its own, the process-wide table emptied, the recording face registered.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    platform::settings::Set("paths.records", Json::Value(folder_.path()));
    host::RegisterClassObject(wNet::kRecordingModule, wNet::kRecordingClassId, NetEventRecord::RecordingFace());
    wNet::ClearRequestInfoRecordingApiCache();
    Face()->ResetAllRecords();
    wNet::WebRequestTelemetryReporter::GetInstance().ClearForTesting();
  }
  void TearDown() override {
    Face()->ResetAllRecords();
    Vek::clock::UseRealClock();
    host::RegisterClassObject(wNet::kRecordingModule, wNet::kRecordingClassId, nullptr);
    wNet::ClearRequestInfoRecordingApiCache();
    platform::settings::Set("paths.records", Json::Value());
  }
  static IRequestInfoRecordingAPI* Face() { return NetEventRecord::RecordingFace(); }

  // Names of the files in the record folder, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> LinesOf(const std::string& name) const {
    return wnet_test::SplitRecordLines(folder_.ReadFile(name));
  }

  wnet_test::TestFolder folder_;
  NetEventRecord record_;
};

Vek::CStringT<wchar_t> Id(const std::string& text) { return Vek::Utf8ToWide(text); }

// A request object enters the table when it is first emitted, not when it is built; a later
// emit of the same object (a retry) never sets its status back; WebSocket requests stay out.
TEST_F(RecordTest, StatusOneAtTheFirstEmitOnly) {
  using QV_webservice::httprequest::CHttpRequest;
  using QV_webservice::httprequest::HttpRequestCreateParam_s;
  CHttpRequest plain(HttpRequestCreateParam_s(0, Vek::CStringT<char>("http://127.0.0.1:9/a?token=secret")));
  CHttpRequest emitter(HttpRequestCreateParam_s(QV_webservice::httprequest::kRequestTypeEmitter,
                                                Vek::CStringT<char>("http://127.0.0.1:9/b")));
  HttpRequestCreateParam_s socket_param(0, Vek::CStringT<char>("ws://127.0.0.1:9/c"));
  socket_param.web_socket = 1;
  CHttpRequest socket(socket_param);
  RequestInfoRecord record;
  EXPECT_FALSE(NetEventRecord::Find(plain.GetRequestID(), record));
  EXPECT_EQ(NetEventRecord::InUseCount(), 0u);

  plain.RecordFirstEmit();
  emitter.RecordFirstEmit();
  socket.RecordFirstEmit();
  ASSERT_TRUE(NetEventRecord::Find(plain.GetRequestID(), record));
  EXPECT_EQ(record.request_status, wNet::kRecordStatusCreated);
  EXPECT_EQ(record.request_type, wNet::kRecordTypeTraditional);
  EXPECT_FALSE(record.is_websocket);
  EXPECT_EQ(std::string(record.url).find("secret"), std::string::npos) << record.url;
  ASSERT_TRUE(NetEventRecord::Find(emitter.GetRequestID(), record));
  EXPECT_EQ(record.request_type, wNet::kRecordTypeEmitter);
  EXPECT_FALSE(NetEventRecord::Find(socket.GetRequestID(), record));

  Face()->SetRequestStatus(plain.GetRequestID(), wNet::kRecordStatusEmited);
  plain.RecordFirstEmit();
  ASSERT_TRUE(NetEventRecord::Find(plain.GetRequestID(), record));
  EXPECT_EQ(record.request_status, wNet::kRecordStatusEmited);
}

TEST_F(RecordTest, UnknownIdGetsResetValuesAndAnEmptyIdIsIgnored) {
  Face()->SetHttpCode(Id("r1"), 404);
  Face()->SetHttpCode(Id(""), 500);
  Face()->SetRequestStatus(Id(""), 3);
  EXPECT_EQ(NetEventRecord::InUseCount(), 1u);
  RequestInfoRecord r;
  ASSERT_TRUE(NetEventRecord::Find(Id("r1"), r));
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.curl_error, -1);
  EXPECT_EQ(r.vorl_error, -1);
  EXPECT_EQ(r.pending_reason, -1);
  EXPECT_EQ(r.request_status, 0);
  EXPECT_EQ(r.emit_time, 0);
  const std::string line = record_file::FormatLine(r, "0x1");
  EXPECT_NE(line.find("\"request_status\":\"unknown\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"emit_time\":\"0\""), std::string::npos) << line;
  EXPECT_TRUE(wnet_test::IsStrictRecordLine(line)) << line;
}

TEST_F(RecordTest, TheTwoHundredAndFirstIdTakesTheOldestSlot) {
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  // Ids 0..199 share one record time, except id 7 which is older than all.
  for (int i = 0; i < 200; ++i) {
    if (i == 8) Vek::clock::Advance(5'000);
    Face()->SetRequestStatus(Id("id" + std::to_string(i)), 1);
  }
  EXPECT_EQ(NetEventRecord::InUseCount(), 200u);
  RequestInfoRecord r;
  Face()->SetRequestStatus(Id("id200"), 1);  // equal oldest times 0..7: the lowest slot goes
  EXPECT_FALSE(NetEventRecord::Find(Id("id0"), r));
  EXPECT_TRUE(NetEventRecord::Find(Id("id200"), r));
  Face()->SetRequestStatus(Id("id201"), 1);
  EXPECT_FALSE(NetEventRecord::Find(Id("id1"), r));
  EXPECT_TRUE(NetEventRecord::Find(Id("id7"), r));
  EXPECT_EQ(NetEventRecord::InUseCount(), 200u);
  Face()->DropRecord(Id("id200"));
  EXPECT_FALSE(NetEventRecord::Find(Id("id200"), r));
  EXPECT_EQ(NetEventRecord::InUseCount(), 199u);
}

// Each thread remembers where its recent ids' records are: a remembered place whose record was
// dropped and taken by another id (here from another thread) is never written through.
TEST_F(RecordTest, ARememberedSlotTakenByAnotherIdIsNotWrittenThrough) {
  Face()->SetHttpCode(Id("a"), 200);
  Face()->SetHttpCode(Id("b"), 201);
  Face()->DropRecord(Id("a"));
  std::thread([] { NetEventRecord::RecordingFace()->SetHttpCode(Id("c"), 202); }).join();  // takes a's slot
  Face()->SetCurlError(Id("a"), 7);  // a again: a fresh record, c keeps its own
  RequestInfoRecord r;
  ASSERT_TRUE(NetEventRecord::Find(Id("c"), r));
  EXPECT_EQ(r.http_code, 202);
  EXPECT_EQ(r.curl_error, -1);
  ASSERT_TRUE(NetEventRecord::Find(Id("a"), r));
  EXPECT_EQ(r.curl_error, 7);
  EXPECT_EQ(r.http_code, -1);
  ASSERT_TRUE(NetEventRecord::Find(Id("b"), r));
  EXPECT_EQ(r.http_code, 201);
  EXPECT_EQ(NetEventRecord::InUseCount(), 3u);
}

// Many more ids than slots, some dropped and recorded again: each id always finds its own record,
// never a dropped one's or another id's.
TEST_F(RecordTest, IdsComingAndGoingAlwaysFindTheirOwnRecord) {
  RequestInfoRecord r;
  for (int i = 0; i < 1000; ++i) {
    const auto id = Id("churn" + std::to_string(i));
    Face()->SetHttpCode(id, i);
    ASSERT_TRUE(NetEventRecord::Find(id, r));
    ASSERT_EQ(r.http_code, i);
    if (i % 3 == 0) {
      Face()->DropRecord(id);
      ASSERT_FALSE(NetEventRecord::Find(id, r));
    }
    if (i % 7 == 0 && i >= 3) {
      const auto again = Id("churn" + std::to_string((i - 1) / 3 * 3));  // dropped before: a fresh record
      Face()->SetCurlError(again, i);
      ASSERT_TRUE(NetEventRecord::Find(again, r));
      ASSERT_EQ(r.curl_error, i);
      ASSERT_EQ(r.http_code, -1);
    }
  }
  EXPECT_LE(NetEventRecord::InUseCount(), static_cast<size_t>(NetEventRecord::kSlots));
  Face()->ResetAllRecords();
  EXPECT_FALSE(NetEventRecord::Find(Id("churn999"), r));
  EXPECT_EQ(NetEventRecord::InUseCount(), 0u);
}

TEST_F(RecordTest, WritesOnlyNonWebSocketRecordsAndLeavesNoEmptyFile) {
  Face()->SetIsWebsocket(Id("ws"), true);
  record_.WriteRecordFile();
  EXPECT_TRUE(Files().empty());
  RequestInfoRecord r;
  EXPECT_TRUE(NetEventRecord::Find(Id("ws"), r));  // neither written nor freed

  wNet::RecordRequestInfoBasics(Id("plain"), "http://127.0.0.1:8080/a?token=secret", 1, 3, false);
  Face()->SetEmitTime(Id("plain"), 1706691907042);
  record_.WriteRecordFile();
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  bool marked = true;
  EXPECT_TRUE(record_file::IsRecordFileName(files[0], &marked));
  EXPECT_FALSE(marked);
  EXPECT_EQ(files[0].rfind("VorlNetRecord_" + std::to_string(getpid()) + "_", 0), 0u) << files[0];
  struct stat info {};
  ASSERT_EQ(stat(folder_.File(files[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string content = folder_.ReadFile(files[0]);
  EXPECT_TRUE(content.ends_with("}\r\n"));
  const auto lines = LinesOf(files[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(wnet_test::IsStrictRecordLine(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"emit_time\":\"" + record_file::FormatRecordTime(1706691907042) + "\""), std::string::npos);
  EXPECT_FALSE(NetEventRecord::Find(Id("plain"), r));  // written records are freed
  EXPECT_TRUE(NetEventRecord::Find(Id("ws"), r));
}

TEST_F(RecordTest, TwoWritesInOneSecondKeepBothWritesLines) {
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  Face()->SetRequestStatus(Id("first"), 3);
  record_.WriteRecordFile();
  Face()->SetRequestStatus(Id("second"), 2);
  record_.WriteRecordFile();
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  const auto lines = LinesOf(files[0]);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"request_id\":\"first\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"request_id\":\"second\""), std::string::npos);
  // An empty write of the same second leaves the earlier file as it was.
  record_.WriteRecordFile();
  EXPECT_EQ(LinesOf(files[0]).size(), 2u);
}

TEST_F(RecordTest, AFullSameSecondFileKeepsTheRestForTheNextWrite) {
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  Face()->SetRequestStatus(Id("early"), 3);
  record_.WriteRecordFile();
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  // Fill the file of this second up to its cap.
  {
    const std::string path = folder_.File(files[0]);
    std::string filler(record_file::kMaxFileBytes - fs::file_size(path) - 10, 'x');
    FILE* f = fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    fwrite(filler.data(), 1, filler.size(), f);
    fclose(f);
  }
  Face()->SetRequestStatus(Id("late"), 3);
  record_.WriteRecordFile();
  RequestInfoRecord r;
  EXPECT_TRUE(NetEventRecord::Find(Id("late"), r));  // did not fit: still in the table
  EXPECT_LE(fs::file_size(folder_.File(files[0])), record_file::kMaxFileBytes);
  Vek::clock::Advance(1'000'000);
  record_.WriteRecordFile();
  EXPECT_FALSE(NetEventRecord::Find(Id("late"), r));
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(RecordTest, RotationKeepsTenFilesAndTouchesOnlyRecordFiles) {
  // Twelve older record files, one stranger and one directory of the record form.
  for (int i = 0; i < 12; ++i) {
    char name[96];
    snprintf(name, sizeof(name), "VorlNetRecord_77_200101%02d-10-00-00_win%s.log", i + 1, i % 3 == 0 ? "_telemetry" : "");
    ASSERT_TRUE(folder_.WriteFile(name, "{}\r\n"));
  }
  ASSERT_TRUE(folder_.WriteFile("VorlNetRecord_notes.txt", "keep"));
  fs::create_directory(folder_.File("VorlNetRecord_1_20000101-00-00-00_win.log"));
  Face()->SetRequestStatus(Id("r"), 2);
  record_.WriteRecordFile();
  std::vector<std::string> files = Files();
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& n) { return record_file::IsRecordFileName(n); }),
            11);  // 9 regular old ones, the new one and the directory
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(fs::exists(folder_.File("VorlNetRecord_77_200101" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                                         (i == 1 ? "-10-00-00_win_telemetry.log" : "-10-00-00_win.log"))))
        << i;
  }
  EXPECT_TRUE(fs::exists(folder_.File("VorlNetRecord_notes.txt")));
  EXPECT_TRUE(fs::is_directory(folder_.File("VorlNetRecord_1_20000101-00-00-00_win.log")));

  std::vector<std::string> listed;
  Face()->SetRequestStatus(Id("r2"), 2);
  Vek::clock::UseManualClock(Vek::clock::WallMicros() + 5'000'000);
  record_.GetRecordFileList(listed);
  EXPECT_EQ(listed.size(), 10u);  // a new file written, the oldest deleted, regular files only
  for (const std::string& name : listed) EXPECT_TRUE(record_file::IsRecordFileName(name)) << name;
}

TEST_F(RecordTest, ReportsTheNewestUnreportedFileThenTheNextNewest) {
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  Face()->SetUrl(Id("old-stuck"), "http://127.0.0.1:1/old");
  Face()->SetRequestStatus(Id("old-stuck"), 3);
  record_.WriteRecordFile();
  Vek::clock::Advance(2'000'000);
  Face()->SetUrl(Id("new-stuck"), "http://127.0.0.1:1/new?key=secret");
  Face()->SetRequestStatus(Id("new-stuck"), 3);
  Face()->SetHttpCode(Id("new-stuck"), 200);
  Face()->SetRequestStatus(Id("new-done"), 4);
  Face()->SetIsWebsocket(Id("new-ws"), true);
  Face()->SetRequestStatus(Id("new-ws"), 3);
  record_.UpdateModuleBaseAddr();
  record_.WriteRecordFile();
  ASSERT_EQ(Files().size(), 2u);

  auto& reporter = wNet::WebRequestTelemetryReporter::GetInstance();
  record_.ReportUnfinishedRecords();
  auto reports = reporter.UnfinishedRequestReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].url.find("/new"), std::string::npos);
  EXPECT_EQ(reports[0].url.find("secret"), std::string::npos);
  EXPECT_EQ(reports[0].http_code, 200);
  EXPECT_EQ(reports[0].error_code, 0);  // curl error -1
  EXPECT_TRUE(reports[0].maker_error.empty());
  EXPECT_EQ(reports[0].module_base, NetEventRecord::ModuleBase());
  EXPECT_TRUE(reports[0].module_base.starts_with("0x")) << reports[0].module_base;
  EXPECT_EQ(reports[0].module_base.size(), 18u);

  record_.ReportUnfinishedRecords();
  reports = reporter.UnfinishedRequestReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].url.find("/old"), std::string::npos);
  record_.ReportUnfinishedRecords();  // nothing unreported is left
  EXPECT_EQ(reporter.UnfinishedRequestReports().size(), 2u);
  for (const std::string& name : Files()) EXPECT_TRUE(record_file::IsMarkedName(name)) << name;
}

TEST_F(RecordTest, MarkingNeverReplacesAFile) {
  const std::string name = "VorlNetRecord_5_20240131-09-05-07_win.log";
  const std::string marked = "VorlNetRecord_5_20240131-09-05-07_win_telemetry.log";
  ASSERT_TRUE(folder_.WriteFile(name, "{\"request_id\":\"a\",\"request_status\":\"handle switch\"}\r\n"));
  ASSERT_TRUE(folder_.WriteFile(marked, "earlier"));
  record_.ReportUnfinishedRecords();
  EXPECT_TRUE(wNet::WebRequestTelemetryReporter::GetInstance().UnfinishedRequestReports().empty());
  EXPECT_EQ(folder_.ReadFile(marked), "earlier");
  EXPECT_TRUE(fs::exists(folder_.File(name)));
}

struct InjectionCase {
  const char* label;
  std::string id;
  std::string url;
};

TEST_F(RecordTest, HostileTextsGiveOneValidLineThatReadsBack) {
  const std::string long_text(400, 'a');
  const InjectionCase cases[] = {
      {"quotes", "id\"quoted\"", "http://127.0.0.1/a\"b\"c"},
      {"backslashes", "id\\x\\", "http://127.0.0.1/a\\b\\"},
      {"crlf", "id\r\nforged", "http://127.0.0.1/a\r\n{\"request_id\":\"forged\"}"},
      {"controls", std::string("id\x01\x1f\x7f", 5), std::string("http://127.0.0.1/\x00\x02z", 20)},
      {"non-ascii", "id-\xC3\xA9\xE6\x97\xA5", "http://127.0.0.1/\xC3\xA9t\xC3\xA9"},
      {"invalid-utf8", "id-\xC3\x28\xFF", "http://127.0.0.1/\xE2\x82\x80\xF0"},
      {"over-long", long_text + "\xE6\x97\xA5", "http://127.0.0.1/" + long_text + "\xE6\x97\xA5"},
      {"cut-inside-char", std::string(62, 'b') + "\xE6\x97\xA5", "http://127.0.0.1/" + std::string(108, 'c') + "\xE6\x97\xA5"},
  };
  for (const InjectionCase& c : cases) {
    SCOPED_TRACE(c.label);
    Face()->ResetAllRecords();
    for (const std::string& name : Files()) fs::remove(folder_.File(name));
    const Vek::CStringT<wchar_t> id = Vek::Utf8ToWide(c.id);
    Face()->SetUrl(id, c.url);
    Face()->SetRequestStatus(id, 3);
    RequestInfoRecord kept;
    ASSERT_TRUE(NetEventRecord::Find(id, kept));
    EXPECT_LE(kept.url.size(), RequestInfoRecord::kUrlMax);
    EXPECT_LE(kept.request_id.size(), RequestInfoRecord::kRequestIdMax);
    record_.WriteRecordFile();
    const std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), 1u);
    const auto lines = LinesOf(files[0]);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(wnet_test::IsStrictRecordLine(lines[0])) << lines[0];

    wNet::NetRecordFileInfo info;
    record_.ReadRecordFile(files[0], info);
    ASSERT_EQ(info.entries.size(), 1u);
    EXPECT_EQ(info.entries[0].url, kept.url);
    EXPECT_EQ(info.entries[0].request_status, "handle switch");
    RequestInfoRecord back;
    ASSERT_TRUE(record_file::ParseLine(lines[0], back));
    EXPECT_EQ(back.request_id, kept.request_id);
    EXPECT_EQ(back.url, kept.url);
  }
}

TEST_F(RecordTest, HostileReadNamesAreRefused) {
  const std::string good = "VorlNetRecord_9_20240131-09-05-07_win.log";
  ASSERT_TRUE(folder_.WriteFile(good, "{\"url\":\"u\",\"request_status\":\"emited\",\"request_type\":\"emitter\"}\r\n"
                                      "{\"url\":\"w\",\"is_websocket\":1}\r\nnot json\r\n{\"url\":5}\r\n"));
  wnet_test::TestFolder outside("outside");
  ASSERT_TRUE(outside.WriteFile("VorlNetRecord_9_20240131-09-05-08_win.log", "{\"url\":\"outside\"}\r\n"));
  ASSERT_EQ(symlink(outside.File("VorlNetRecord_9_20240131-09-05-08_win.log").c_str(),
                    folder_.File("VorlNetRecord_9_20240131-09-05-09_win.log").c_str()),
            0);
  const std::string hostile[] = {
      "../" + fs::path(outside.path()).filename().string() + "/VorlNetRecord_9_20240131-09-05-08_win.log",
      "..",
      "VorlNetRecord_9_20240131-09-05-07_win.log/",
      "sub\\VorlNetRecord_9_20240131-09-05-07_win.log",
      "VorlNetRecord_..9_20240131-09-05-07_win.log",
      "notes.txt",
      "VorlNetRecord_9_2024013-09-05-07_win.log",
      "VorlNetRecord_9_20240131-09-05-09_win.log",  // a link
      "",
  };
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    wNet::NetRecordFileInfo info;
    info.entries.push_back(wNet::NetRecordEntry{"sentinel", "", ""});
    record_.ReadRecordFile(name, info);
    ASSERT_EQ(info.entries.size(), 1u);
    EXPECT_EQ(info.entries[0].url, "sentinel");
    EXPECT_FALSE(info.curl_version.empty());
  }
  wNet::NetRecordFileInfo info;
  Face()->SetPacUrl("http://127.0.0.1:1/proxy.pac");
  Face()->SetLocalIp(L"127.0.0.1");
  record_.ReadRecordFile(good, info);
  ASSERT_EQ(info.entries.size(), 2u);  // the websocket line and the broken one are skipped
  EXPECT_EQ(info.entries[0].url, "u");
  EXPECT_EQ(info.entries[0].request_type, "emitter");
  EXPECT_EQ(info.entries[1].url, "NA");
  EXPECT_EQ(info.entries[1].request_status, "NA");
  EXPECT_EQ(info.pac_url, "http://127.0.0.1:1/proxy.pac");
  EXPECT_EQ(info.local_ip, "127.0.0.1");
}

TEST_F(RecordTest, AWriteNeverFollowsALinkAtItsPath) {
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  wnet_test::TestFolder outside("victim");
  ASSERT_TRUE(outside.WriteFile("victim", "untouched"));
  const std::string name = record_file::MakeFileName(getpid(), Vek::clock::WallMicros() / 1000);
  ASSERT_EQ(symlink(outside.File("victim").c_str(), folder_.File(name).c_str()), 0);
  Face()->SetRequestStatus(Id("r"), 2);
  record_.WriteRecordFile();
  EXPECT_EQ(outside.ReadFile("victim"), "untouched");
  RequestInfoRecord r;
  EXPECT_TRUE(NetEventRecord::Find(Id("r"), r));  // not written, so not freed
}

TEST(RecordFileForm, NamesMarksAndTimes) {
  struct NameCase {
    const char* name;
    bool record;
    bool marked;
  };
  const NameCase names[] = {
      {"VorlNetRecord_4242_20240131-09-05-07_win.log", true, false},
      {"VorlNetRecord_4242_20240131-09-05-07_win_telemetry.log", true, true},
      {"VorlNetRecord_4242_20240131-09-05-07_win.txt", false, false},
      {"VorlNetRecord__20240131-09-05-07_win.log", false, false},
      {"VorlNetRecord_42a_20240131-09-05-07_win.log", false, false},
      {"VorlNetRecord_4242_20240131-09-05-07_win_telemetry_x.log", false, false},
  };
  for (const NameCase& c : names) {
    bool marked = false;
    EXPECT_EQ(record_file::IsRecordFileName(c.name, &marked), c.record) << c.name;
    if (c.record) {
      EXPECT_EQ(marked, c.marked) << c.name;
    }
  }
  EXPECT_TRUE(record_file::IsMarkedName("VorlNetRecord_x_telemetry"));
  EXPECT_FALSE(record_file::IsMarkedName("a_telemetry_b.log"));
  EXPECT_TRUE(record_file::IsMarkedName("_telemetry.log"));  // a stem of exactly 10 characters
  EXPECT_EQ(record_file::MarkedName("VorlNetRecord_1_20240131-09-05-07_win.log"),
            "VorlNetRecord_1_20240131-09-05-07_win_telemetry.log");
  EXPECT_EQ(record_file::MarkedName("noextension"), "noextension_telemetry");

  EXPECT_EQ(record_file::ParseRecordTime("2024-01-31-09:05:07:04"), 0);  // 22 characters
  EXPECT_EQ(record_file::ParseRecordTime("0"), 0);
  EXPECT_EQ(record_file::ParseRecordTime("2024-01-31-09:05:07:0x2"), 0);
  const int64_t ms = record_file::ParseRecordTime("2024-01-31-09:05:07:042");
  EXPECT_NE(ms, 0);
  EXPECT_EQ(ms % 1000, 42);
  EXPECT_EQ(record_file::FormatRecordTime(ms), "2024-01-31-09:05:07:042");
  EXPECT_EQ(record_file::FormatRecordTime(0), "0");
  EXPECT_EQ(record_file::MakeFileName(4242, ms), "VorlNetRecord_4242_20240131-09-05-07_win.log");
}

TEST(RecordFileForm, LinesAreBoundedAndOnlyObjectsParse) {
  const std::string long_line = "{\"url\":\"" + std::string(record_file::kMaxLineBytes, 'a') + "\"}";
  const std::string content = "{\"url\":\"a\"}\r\n" + long_line + "\r\n[1,2]\r\n{\"url\":\"b\"}";
  const auto lines = record_file::SplitLines(content);
  ASSERT_EQ(lines.size(), 3u);
  wNet::NetRecordEntry entry;
  EXPECT_TRUE(record_file::ParseEntry(lines[0], entry));
  EXPECT_FALSE(record_file::ParseEntry(lines[1], entry));
  EXPECT_TRUE(record_file::ParseEntry(lines[2], entry));
  EXPECT_EQ(entry.url, "b");
  RequestInfoRecord r;
  EXPECT_FALSE(record_file::ParseLine("{\"url\":\"x\"}", r));  // no request id
  EXPECT_FALSE(record_file::ParseLine(std::string(100, '[') + std::string(100, ']'), r));
  EXPECT_TRUE(record_file::ParseLine("{\"request_id\":\"i\",\"http_code\":1e300,\"curl_err\":\"7\"}", r));
  EXPECT_EQ(r.http_code, -1);
  EXPECT_EQ(r.curl_error, -1);
}

// Workers record while the host writes and reports: the table stays whole.
TEST_F(RecordTest, RecordingFromThreadsWhileWriting) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([t, &stop] {
      IRequestInfoRecordingAPI* face = wNet::GetRequestInfoRecordingApi();
      for (int i = 0; i < 400 && !stop.load(); ++i) {
        const Vek::CStringT<wchar_t> id = Vek::Utf8ToWide(std::string("t").append(std::to_string(t)).append("-").append(std::to_string(i)));
        wNet::RecordRequestInfoBasics(id, "http://127.0.0.1:1/x", 1, 3, false);
        face->SetHttpCode(id, 200);
        face->SetRequestStatus(id, 3);
        if (i % 2 == 0) wNet::RecordRequestInfoCallbackReturned(id);
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    record_.WriteRecordFile();
    record_.ReportUnfinishedRecords();
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_LE(NetEventRecord::InUseCount(), NetEventRecord::kSlots);
  for (const std::string& name : Files()) {
    for (const std::string& line : LinesOf(name)) EXPECT_TRUE(wnet_test::IsStrictRecordLine(line)) << line;
  }
}

}  // namespace
}  // namespace net_event_record_test
