// The upload resume store on disk: the table "UploadInfos" of the transfer database, beside the
// download side's table. Entries come back after the handle (and the manager) is gone, in a
// private file that is always whole, even when the writing process is killed between writes; rows
// that are not usable entries are dropped with one line each and never loaded; a file that is not
// a whole database gives an empty store with one line; the two tables never touch each other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "host/main_loop.h"
#include "test_folder.h"
#include "upload_manager_harness.h"
#include "upload_service.h"
#include "upload_test_util.h"
#include "vorltask/runner_names.h"
#include "wNet/filexfer/database/upload_db.h"
#include "wNet/filexfer/database/xfer_db.h"
#include "wNet/filexfer/in_progress_file_transfer_manager.h"
#include "wNet/filexfer/upload/upload_db_cache.h"
#include "wNet/filexfer/upload/upload_db_rows.h"
#include "wNet/filexfer/upload/upload_protocol.h"

namespace wnet_upload_test {
namespace {

using wXfer::UploadDBEntry;
using wXfer::UploadState;
using wXfer::XferDBConnection;

constexpr auto kWait = std::chrono::seconds(10);
constexpr const char* kReadWarning = "Xd8bT2nQk4C";
constexpr const char* kDroppedWarning = "Up8dbLd0Drp";
constexpr char kSecretUploadId[] = "secret-upload-id-7Qz";
constexpr char kSecretServerPath[] = "/hidden/server/place";

size_t LinesAt(const char* site) {
  size_t count = 0;
  for (const ambit::LogEntry& entry : ambit::MemoryLogSnapshot()) count += entry.site == site ? 1 : 0;
  return count;
}

bool LogMentions(const std::string& text) {
  for (const ambit::LogEntry& entry : ambit::MemoryLogSnapshot()) {
    if (entry.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// An interrupted upload of a 12 MiB file with `parts` of its three parts at the server.
UploadDBEntry Entry(const std::string& id, int parts = 1) {
  UploadDBEntry entry;
  entry.id = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(id));
  entry.path = Vek::FilePath("/data/" + id + ".bin");
  entry.state = UploadState::INTERRUPTED;
  entry.last_error = 36;
  entry.upload_id = kSecretUploadId;
  entry.server_path = kSecretServerPath;
  entry.part_size = 5 << 20;
  entry.file_size = 12 << 20;
  entry.bytes_sent = std::min<int64_t>(parts * entry.part_size, entry.file_size);
  std::map<int32_t, std::string> tags;
  for (int part = 1; part <= parts; ++part) tags[part] = "tag-" + std::to_string(part);
  entry.part_tags = wXfer::JoinPartTags(tags);
  entry.update_time = 1700000000;
  entry.save_time = 1700000100;
  entry.upload_key = "key-" + id;
  entry.identity = {1700000000123456789LL, 2049, 77};
  return entry;
}

struct StoreHarness {
  StoreHarness() { ambit::ClearMemoryLog(); }

  std::string path() const { return folder.File("in_progress_infos.db"); }

  std::shared_ptr<XferDBConnection> Open() {
    wXfer::XferDB db{Vek::FilePath(path())};
    std::atomic<int> answers{0};
    db.Initialize([&](bool) { ++answers; });
    EXPECT_TRUE(loop.RunUntil([&] { return answers.load() == 1; }, kWait));
    return db.connection();
  }

  // The store of `connection`, opened; `loaded` gets what its first load answers.
  std::unique_ptr<wXfer::UploadDBImpl> Store(const std::shared_ptr<XferDBConnection>& connection,
                                             std::vector<UploadDBEntry>* loaded = nullptr) {
    auto store = std::make_unique<wXfer::UploadDBImpl>(connection, vorltask::kFileXferDbAsyncRunner);
    bool opened = false;
    store->Initialize([&](bool ok) { opened = ok; });
    EXPECT_TRUE(opened);
    int answers = 0;
    store->LoadEntries([&](bool ok, std::unique_ptr<std::vector<UploadDBEntry>> list) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(vorltask::GetRunnerNameOfCurrentThread(), vorltask::kMainThreadRunner);
      if (loaded != nullptr) *loaded = *list;
      ++answers;
    });
    EXPECT_TRUE(loop.RunUntil([&] { return answers == 1; }, kWait));
    return store;
  }

  std::vector<UploadDBEntry> Load() {
    std::vector<UploadDBEntry> loaded;
    (void)Store(Open(), &loaded);
    return loaded;
  }

  host::MainLoop loop;
  wnet_test::TestFolder folder{"store"};
};

std::vector<std::string> Ids(const std::vector<UploadDBEntry>& entries) {
  std::vector<std::string> ids;
  for (const UploadDBEntry& entry : entries) ids.push_back(Vek::WideToUtf8(entry.id.view()));
  return ids;
}

TEST(UploadStore, EntriesComeBackBesideTheDownloadTableWhichNeitherSideTouches) {
  StoreHarness h;
  Json::Value download(Json::objectValue);
  download["guid"] = "d-1";
  {
    std::shared_ptr<XferDBConnection> connection = h.Open();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->PutRows("InProgressInfos", {{"d-1", download}}));
    auto store = h.Store(connection);
    bool stored = false;
    store->StoreEntries({Entry("a", 1), Entry("b", 2), Entry("c", 0)}, [&](bool ok) { stored = ok; });
    EXPECT_TRUE(stored);
    store->EraseEntry(L"c");
    store->EraseEntry(L"never-stored");
    // The download side writes and erases its own rows meanwhile.
    connection->DeleteRows("InProgressInfos", {"a", "b"});
    ASSERT_TRUE(connection->PutRows("InProgressInfos", {{"d-2", download}}));
    store->Flush();  // as at shutdown
  }
  struct stat st;
  ASSERT_EQ(::lstat(h.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::shared_ptr<XferDBConnection> again = h.Open();
  std::vector<UploadDBEntry> loaded;
  auto store = h.Store(again, &loaded);
  EXPECT_EQ(Ids(loaded), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(loaded.size(), 2u);
  const UploadDBEntry b = Entry("b", 2);
  EXPECT_TRUE(loaded[1] == b);
  EXPECT_EQ(loaded[1].part_tags, b.part_tags);
  EXPECT_EQ(loaded[1].server_path, b.server_path);
  EXPECT_EQ(loaded[1].identity, b.identity);
  EXPECT_EQ(loaded[1].part_size, b.part_size);
  EXPECT_EQ(again->ReadTable("InProgressInfos").size(), 2u);
  // Upload writes leave the download rows as they were.
  store->EraseEntry(L"a");
  store->EraseEntry(L"b");
  store->Flush();
  EXPECT_EQ(h.Open()->ReadTable("InProgressInfos"), (XferDBConnection::Table{{"d-1", download}, {"d-2", download}}));
  EXPECT_TRUE(h.Load().empty());
  EXPECT_EQ(LinesAt(kDroppedWarning), 0u);
}

TEST(UploadStore, RowsThatAreNotUsableEntriesAreDroppedWithALineEachAndNeverLoaded) {
  StoreHarness h;
  using Edit = std::function<void(Json::Value&)>;
  const struct {
    const char* id;
    Edit edit;
  } rows[] = {
      {"good-fresh", [](Json::Value& r) {
         r["part_tags"] = "";
         r["bytes_sent"] = 0;
       }},
      {"good-all-parts", [](Json::Value& r) { r["part_tags"] = "1:x,2:y,3:z"; }},
      {"bad-state", [](Json::Value& r) { r["state"] = 9; }},
      {"bad-no-path", [](Json::Value& r) { r["path"] = ""; }},
      {"bad-relative-path", [](Json::Value& r) { r["path"] = "data/x.bin"; }},
      {"bad-size", [](Json::Value& r) { r["file_size"] = -5; }},
      {"bad-sent", [](Json::Value& r) { r["bytes_sent"] = Json::Int64(13 << 20); }},
      {"bad-part-size", [](Json::Value& r) { r["part_size"] = Json::Int64(13 << 20); }},
      {"bad-tag-text", [](Json::Value& r) { r["part_tags"] = "1:x,,2"; }},
      {"bad-tag-part", [](Json::Value& r) { r["part_tags"] = "1:x,4:y"; }},
      {"bad-upload-id", [](Json::Value& r) { r["upload_id"] = "U\r\nX-Injected: 1"; }},
      {"bad-missing-field", [](Json::Value& r) { r.removeMember("upload_key"); }},
  };
  XferDBConnection::Table table;
  size_t good = 0;
  for (const auto& row : rows) {
    Json::Value value = wXfer::UploadEntryToRow(Entry(row.id, 2));
    row.edit(value);
    table[row.id] = value;
    good += std::string(row.id).rfind("good", 0) == 0 ? 1 : 0;
  }
  table["a-row-under-another-key"] = wXfer::UploadEntryToRow(Entry("elsewhere"));
  Json::Value download(Json::objectValue);
  download["guid"] = "d";
  ASSERT_TRUE(wnet_test::WriteWholeFile(
      h.path(), wXfer::xfer_db_file::Text({{wXfer::kUploadTableName, table}, {"InProgressInfos", {{"d", download}}}})));

  const std::vector<UploadDBEntry> loaded = h.Load();
  EXPECT_EQ(Ids(loaded), (std::vector<std::string>{"good-all-parts", "good-fresh"}));
  EXPECT_EQ(LinesAt(kDroppedWarning), std::size(rows) - good + 1);
  EXPECT_FALSE(LogMentions(kSecretUploadId));
  EXPECT_FALSE(LogMentions(kSecretServerPath));
  // Dropped for good (the download row stays): the next start loads the good rows and says nothing.
  h.loop.RunFor(std::chrono::milliseconds(20));
  ambit::ClearMemoryLog();
  std::shared_ptr<XferDBConnection> again = h.Open();
  std::vector<UploadDBEntry> reloaded;
  (void)h.Store(again, &reloaded);
  EXPECT_EQ(reloaded.size(), good);
  EXPECT_EQ(LinesAt(kDroppedWarning), 0u);
  EXPECT_EQ(again->ReadTable("InProgressInfos").size(), 1u);
}

TEST(UploadStore, AFileThatIsNotAWholeDatabaseGivesAnEmptyStoreWithOneLine) {
  const std::string whole =
      wXfer::xfer_db_file::Text({{wXfer::kUploadTableName, {{"a", wXfer::UploadEntryToRow(Entry("a"))}}}});
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() - 7)},
      {"garbage", std::string("\x00\x01not json at all\xff", 18)},
      {"the upload table not an object", R"({"format":"wNet transfer database","version":1,"tables":{"UploadInfos":[1,2]}})"},
      {"a row not an object", R"({"format":"wNet transfer database","version":1,"tables":{"UploadInfos":{"a":"row"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness h;
    ASSERT_TRUE(wnet_test::WriteWholeFile(h.path(), c.text));
    std::shared_ptr<XferDBConnection> connection = h.Open();
    ASSERT_NE(connection, nullptr);
    std::vector<UploadDBEntry> loaded;
    auto store = h.Store(connection, &loaded);
    EXPECT_TRUE(loaded.empty());
    EXPECT_EQ(LinesAt(kReadWarning), 1u);
    EXPECT_EQ(LinesAt(kDroppedWarning), 0u);
    // The next write replaces it with a whole database.
    store->StoreEntries({Entry("b")}, [](bool) {});
    store->Flush();
    EXPECT_EQ(Ids(h.Load()), std::vector<std::string>{"b"});
  }
}

// A process writing entries one after another, killed at a varied point: the file holds whole
// entries only (each one's tags agree with its bytes sent), never a cut one.
TEST(UploadStore, AKillBetweenWritesNeverLeavesHalfAnEntry) {
  for (const int writes : {1, 7, 40, 150}) {
    SCOPED_TRACE(writes);
    wnet_test::TestFolder folder("kill");
    const std::string path = folder.File("in_progress_infos.db");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No runner here: every change is written at once by Flush, in the writer's own order.
      ::close(pipe_fds[0]);
      std::shared_ptr<XferDBConnection> connection = XferDBConnection::Open(Vek::FilePath(path));
      if (connection == nullptr) ::_exit(3);
      for (int i = 0;; ++i) {
        const std::string id = "u" + std::to_string(i % 9);
        if (!connection->PutRows(wXfer::kUploadTableName,
                                 {{id, wXfer::UploadEntryToRow(Entry(id, 1 + i % 3))}})) {
          ::_exit(4);
        }
        if (i % 4 == 3) connection->DeleteRows(wXfer::kUploadTableName, {"u" + std::to_string((i / 4) % 9)});
        (void)connection->Flush();
        const char tick = 1;
        if (::write(pipe_fds[1], &tick, 1) != 1) ::_exit(5);
      }
    }
    ::close(pipe_fds[1]);
    int seen = 0;
    char ticks[64];
    while (seen < writes) {
      const ssize_t n = ::read(pipe_fds[0], ticks, std::min<size_t>(sizeof(ticks), writes - seen));
      ASSERT_GT(n, 0);
      seen += static_cast<int>(n);
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    wXfer::xfer_db_file::Tables tables;
    ASSERT_EQ(wXfer::xfer_db_file::Parse(wnet_test::ReadWholeFile(path), tables), wXfer::xfer_db_file::ReadResult::kOk);
    const XferDBConnection::Table& rows = tables[wXfer::kUploadTableName];
    EXPECT_FALSE(rows.empty());
    for (const auto& [key, row] : rows) {
      UploadDBEntry entry;
      std::string why;
      ASSERT_TRUE(wXfer::UploadRowToEntry(key, row, entry, &why)) << key << ": " << why;
      const int64_t parts = static_cast<int64_t>(wXfer::ParsePartTags(entry.part_tags).size());
      EXPECT_EQ(std::min(parts * entry.part_size, entry.file_size), entry.bytes_sent) << key;
    }
  }
}

// Through the manager: the upload cache lives on the store in the transfer database; what an item
// handed to it before the module ended (here a pause) is on disk when the module's end returns,
// and a module started again on the same folders continues from it: no second init, only the parts
// the entry lacks. The request of the next module comes once uploads are ready, or at once after
// the initialisation starts (it waits, queued, for the cache's first load); the early row runs a few
// times, as a lost resume there depends on timing.
TEST(UploadStore, APausedUploadsEntryIsOnDiskWhenTheModuleEndsAndTheNextModuleContinuesFromIt) {
  if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy is not installed";
  struct Case {
    const char* name;
    bool wait_for_readiness;  // in the next module, before its request
    int runs;
  };
  const Case cases[] = {
      {"request once uploads are ready", true, 1},
      {"request straight after the initialisation starts", false, 3},
  };
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run + 1));
      wnet_test::TestFolder folder;
      wnet_test::TestFolder data("data");
      auto service = std::make_unique<wnet_test::UploadService>(folder.File("service"));
      ASSERT_TRUE(service->ok()) << service->log();
      Json::Value stall(Json::objectValue);
      stall["kind"] = "part";
      stall["action"] = "stall";
      stall["skip"] = 1;  // the second part never gets through
      ASSERT_TRUE(service->AddFault(stall));
      const std::string bytes = PatternBytes(12 << 20, 41);
      ASSERT_TRUE(folder.WriteFile("paused.bin", bytes));
      const auto params = [&] {
        auto p = FileUploadParams(service->Url("/vorlfile/upload"), folder.File("paused.bin"));
        p->multipart_allowed = true;
        p->parallel_parts = 1;
        p->upload_key = "the-same-key";
        return p;
      };
      const std::string database = data.path() + "/special5/in_progress_infos.db";
      {
        UploadManagerHarness h(data.path());
        ASSERT_TRUE(h.Ready());
        ASSERT_NE(h.impl().in_progress().upload_cache(), nullptr);
        xqv::ref_auto_ptr<RecordingUploadCallback> callback;
        ASSERT_EQ(h.Upload(params(), callback), 1);
        ASSERT_TRUE(h.RunUntil([&] { return service->Requests("part").size() == 2; }));
        Vek::CStringT<wchar_t> id(L"up-1");
        EXPECT_EQ(h.manager->PauseUpload(id), 1);
      }  // the module ends at once: no delayed task runs
      wXfer::xfer_db_file::Tables tables;
      ASSERT_EQ(wXfer::xfer_db_file::Parse(wnet_test::ReadWholeFile(database), tables),
                wXfer::xfer_db_file::ReadResult::kOk);
      ASSERT_EQ(tables[wXfer::kUploadTableName].count("up-1"), 1u);
      UploadDBEntry stored;
      ASSERT_TRUE(wXfer::UploadRowToEntry("up-1", tables[wXfer::kUploadTableName]["up-1"], stored));
      EXPECT_EQ(stored.state, UploadState::PAUSED);
      EXPECT_EQ(wXfer::ParsePartTags(stored.part_tags).size(), 1u);

      UploadManagerHarness h(data.path());
      xqv::ref_auto_ptr<RecordingUploadCallback> callback;
      if (c.wait_for_readiness) {
        ASSERT_TRUE(h.Ready());
        ASSERT_EQ(h.impl().in_progress().upload_cache()->EntryCount(), 1u);
        ASSERT_EQ(h.Upload(params(), callback), 1);
      } else {
        h.impl().in_progress().InitializeOnce(true);
        EXPECT_FALSE(h.impl().in_progress().UploadsReady());
        ASSERT_EQ(h.Upload(params(), callback), 1);  // queued until the cache has loaded
      }
      ASSERT_TRUE(h.RunUntil([&] { return !callback->ends.empty(); }));
      EXPECT_EQ(callback->ends[0].error, 0);
      EXPECT_EQ(service->Requests("init").size(), 1u);
      const Json::Value parts = service->Requests("part");
      ASSERT_EQ(parts.size(), 4u);  // 1, the stalled 2, then 2 and 3
      EXPECT_NE(parts[2]["url"].asString().find("partNumber=2"), std::string::npos);
      const Json::Value state = service->State();
      std::string stored_sha;
      for (const auto& upload : state["uploads"].getMemberNames()) {
        if (state["uploads"][upload].isMember("complete")) {
          stored_sha = state["uploads"][upload]["complete"]["sha256"].asString();
        }
      }
      EXPECT_EQ(stored_sha, Sha256Hex(bytes));
    }
  }
}

// A multipart upload whose file changes while a part is sent fails with 17 (never retried), sends
// one abort for its server upload, and leaves no entry in the store.
TEST(UploadStore, AFileChangedBetweenPartsFailsWithOneAbortAndItsEntryErased) {
  if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy is not installed";
  wnet_test::TestFolder folder;
  wnet_test::TestFolder data("data");
  auto service = std::make_unique<wnet_test::UploadService>(folder.File("service"));
  ASSERT_TRUE(service->ok()) << service->log();
  Json::Value slow(Json::objectValue);
  slow["kind"] = "part";
  slow["part"] = 2;
  slow["action"] = "slow";
  slow["rate"] = 2 << 20;
  ASSERT_TRUE(service->AddFault(slow));
  const std::string bytes = PatternBytes(12 << 20, 43);
  ASSERT_TRUE(folder.WriteFile("changing.bin", bytes));
  const std::string database = data.path() + "/special5/in_progress_infos.db";
  UploadManagerHarness h(data.path());
  ASSERT_TRUE(h.Ready());
  auto params = FileUploadParams(service->Url("/vorlfile/upload"), folder.File("changing.bin"));
  params->multipart_allowed = true;
  params->parallel_parts = 1;
  xqv::ref_auto_ptr<RecordingUploadCallback> callback;
  ASSERT_EQ(h.Upload(params, callback), 1);
  ASSERT_TRUE(h.RunUntil([&] {
    for (const Json::Value& r : service->Requests("part")) {
      if (r["part"].asInt() == 2 && r["received"].asInt() > (1 << 20)) return true;
    }
    return false;
  }));
  // The first part's tag is on record by now.
  wXfer::xfer_db_file::Tables tables;
  ASSERT_EQ(wXfer::xfer_db_file::Parse(wnet_test::ReadWholeFile(database), tables), wXfer::xfer_db_file::ReadResult::kOk);
  ASSERT_EQ(tables[wXfer::kUploadTableName].count("up-1"), 1u);
  ASSERT_TRUE(folder.WriteFile("changing.bin", bytes + "grown"));
  ASSERT_TRUE(h.RunUntil([&] { return !callback->ends.empty(); }));
  EXPECT_EQ(callback->ends[0].error, wXfer::kUploadSourceChanged);
  ASSERT_TRUE(h.RunUntil([&] { return service->Requests("abort").size() == 1; }));
  h.loop.RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(service->Requests("abort").size(), 1u);
  EXPECT_EQ(service->Requests("init").size(), 1u);
  EXPECT_EQ(h.impl().in_progress().upload_cache()->EntryCount(), 0u);
  h.impl().in_progress().upload_cache()->FlushStore();
  ASSERT_EQ(wXfer::xfer_db_file::Parse(wnet_test::ReadWholeFile(database), tables), wXfer::xfer_db_file::ReadResult::kOk);
  EXPECT_EQ(tables[wXfer::kUploadTableName].count("up-1"), 0u);
}

}  // namespace
}  // namespace wnet_upload_test
