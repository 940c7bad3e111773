// The resume store on disk: the transfer database file and the download rows in it. Entries
// written through the cache come back after the handle is gone, in a private file that is always
// whole; a missing, empty, cut, garbage or foreign file starts empty with a warning and is
// replaced by the next write; rows that are not a download's own are dropped, logged and never
// restored; other tables in the file are kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "host/main_loop.h"
#include "test_folder.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/runner_names.h"
#include "wNet/filexfer/database/download_db.h"
#include "wNet/filexfer/database/download_db_cache.h"
#include "wNet/filexfer/database/download_db_rows.h"
#include "wNet/filexfer/database/xfer_db.h"
#include "wNet/filexfer/download/download_entry_conversions.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/download/download_item_impl.h"

namespace {

using wXfer::DownloadDBEntry;
using wXfer::XferDBConnection;

constexpr auto kWait = std::chrono::seconds(10);
constexpr const char* kOpenWarning = "Xd8bT2nQk4B";
constexpr const char* kReadWarning = "Xd8bT2nQk4C";
constexpr const char* kDroppedWarning = "Xd8bT2nQk4E";

// An interrupted download of `target` with `received` of 1000 bytes, as the item records it.
DownloadDBEntry Restorable(const std::string& target, int64_t received = 600) {
  DownloadDBEntry entry;
  wXfer::DownloadDBInfo& info = entry.info.emplace();
  info.guid = Vek::Utf8ToWide(wXfer::DownloadIdOfPath(target));
  info.id = 0;
  wXfer::DownloadDBProgress& p = info.progress.emplace();
  p.guid = info.guid;
  p.url = "http://127.0.0.1:1/a.bin";
  p.url_chain = {p.url};
  p.url_token = "token";
  p.etag = "\"v1\"";
  p.total_bytes = 1000;
  p.received_bytes = received;
  p.current_path = target + ".crdownload";
  p.target_path = target;
  p.received_slices = {{0, received, false}};
  p.state = wXfer::kDbStateInterrupted;
  p.interrupt_reason = wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED;
  return entry;
}

size_t WarningsAt(const char* site) {
  size_t count = 0;
  for (const ambit::LogEntry& entry : ambit::MemoryLogSnapshot()) count += entry.site == site ? 1 : 0;
  return count;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

struct StoreHarness {
  StoreHarness() { ambit::ClearMemoryLog(); }

  std::string path() const { return folder.File("in_progress_infos.db"); }

  // The database as the in-progress manager opens it (on the database runner).
  std::shared_ptr<XferDBConnection> Open() {
    wXfer::XferDB db{Vek::FilePath(path())};
    std::atomic<int> answers{0};
    std::atomic<bool> opened{false};
    db.Initialize([&](bool ok) {
      opened = ok;
      ++answers;
    });
    EXPECT_TRUE(loop.RunUntil([&] { return answers.load() == 1; }, kWait));
    EXPECT_TRUE(opened.load());
    return db.connection();
  }

  // A cache on the store of `connection`, initialised; `restored` gets what it restores.
  std::unique_ptr<wXfer::DownloadDBCache> Cache(const std::shared_ptr<XferDBConnection>& connection,
                                                std::vector<DownloadDBEntry>* restored = nullptr) {
    auto cache = std::make_unique<wXfer::DownloadDBCache>(
        std::make_unique<wXfer::DownloadDBImpl>(connection, vorltask::kFileXferDbAsyncRunner));
    int answers = 0;
    cache->Initialize([&](bool ok, std::unique_ptr<std::vector<DownloadDBEntry>> list) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(vorltask::GetRunnerNameOfCurrentThread(), vorltask::kMainThreadRunner);
      if (restored != nullptr) *restored = *list;
      ++answers;
    });
    EXPECT_TRUE(loop.RunUntil([&] { return answers == 1; }, kWait));
    loop.RunFor(std::chrono::milliseconds(20));
    EXPECT_EQ(answers, 1);
    return cache;
  }

  std::vector<DownloadDBEntry> Restore() {
    std::vector<DownloadDBEntry> restored;
    (void)Cache(Open(), &restored);
    return restored;
  }

  host::MainLoop loop;
  wnet_test::TestFolder folder{"store"};
};

TEST(DownloadStore, EntriesComeBackFromAPrivateFileWithTheOtherTablesKept) {
  StoreHarness h;
  const std::string target = h.folder.File("a.bin");
  {
    std::shared_ptr<XferDBConnection> connection = h.Open();
    ASSERT_NE(connection, nullptr);
    // Another table of the same file (the upload side keeps its own this way).
    Json::Value upload(Json::objectValue);
    upload["part"] = 3;
    ASSERT_TRUE(connection->PutRows("UploadInfos", {{"upload-1", upload}}));
    std::unique_ptr<wXfer::DownloadDBCache> cache = h.Cache(connection);
    DownloadDBEntry running = Restorable(target, 300);
    running.info->progress->state = wXfer::kDbStateInProgress;
    EXPECT_EQ(cache->AddOrReplaceEntry(running), wXfer::kDownloadDBUpdateNow);
    running.info->progress->received_bytes = 450;
    running.info->progress->received_slices = {{0, 450, false}};
    EXPECT_EQ(cache->AddOrReplaceEntry(running), wXfer::kDownloadDBUpdateLater);
    cache->FlushNow();  // as at shutdown: the later write is not waited for
  }
  struct stat st;
  ASSERT_EQ(::lstat(h.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FolderNames(h.folder.path()), std::vector<std::string>{"in_progress_infos.db"});  // no temporary left

  ambit::ClearMemoryLog();  // the first start found no database yet (and said so)
  std::shared_ptr<XferDBConnection> again = h.Open();
  std::vector<DownloadDBEntry> restored;
  (void)h.Cache(again, &restored);
  ASSERT_EQ(restored.size(), 1u);
  const wXfer::DownloadDBProgress& p = *restored[0].info->progress;
  EXPECT_EQ(p.received_bytes, 450);
  EXPECT_EQ(p.target_path.value(), target);
  EXPECT_EQ(p.state, wXfer::kDbStateInterrupted);  // the process that downloaded it ended
  EXPECT_EQ(p.interrupt_reason, wXfer::DOWNLOAD_INTERRUPT_REASON_CRASH);
  EXPECT_EQ(again->ReadTable("UploadInfos").at("upload-1")["part"], Json::Value(3));
  EXPECT_EQ(WarningsAt(kOpenWarning) + WarningsAt(kReadWarning) + WarningsAt(kDroppedWarning), 0u);
}

TEST(DownloadStore, AStoreThatIsNotAWholeDatabaseOfOursStartsEmptyAndIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& folder)> make;
    const char* warning;
  };
  const std::string whole = wXfer::xfer_db_file::Text(
      {{wXfer::kDownloadTableName, {{"k", wXfer::DownloadRowFromEntry(Restorable("/x/a.bin"))}}}});
  const Case cases[] = {
      {"missing", [](const std::string&, const std::string&) {}, kOpenWarning},
      {"empty", [](const std::string& p, const std::string&) { wnet_test::WriteWholeFile(p, ""); }, kReadWarning},
      {"cut short",
       [&](const std::string& p, const std::string&) { wnet_test::WriteWholeFile(p, whole.substr(0, whole.size() / 2)); },
       kReadWarning},
      {"garbage", [](const std::string& p, const std::string&) { wnet_test::WriteWholeFile(p, std::string("\x89PNG\r\n\x1a\n\0\0", 10)); },
       kReadWarning},
      {"another format",
       [](const std::string& p, const std::string&) { wnet_test::WriteWholeFile(p, R"({"format":"sqlite?","tables":{}})"); },
       kReadWarning},
      {"another version",
       [](const std::string& p, const std::string&) {
         wnet_test::WriteWholeFile(p, R"({"format":"wNet transfer database","version":9,"tables":{}})");
       },
       kReadWarning},
      {"a link to a store elsewhere",
       [&](const std::string& p, const std::string& folder) {
         wnet_test::WriteWholeFile(folder + "/elsewhere.db", whole);
         ASSERT_EQ(::symlink((folder + "/elsewhere.db").c_str(), p.c_str()), 0);
       },
       kOpenWarning},
      {"a fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, kOpenWarning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness h;
    c.make(h.path(), h.folder.path());
    std::shared_ptr<XferDBConnection> connection = h.Open();
    ASSERT_NE(connection, nullptr);
    std::vector<DownloadDBEntry> restored;
    std::unique_ptr<wXfer::DownloadDBCache> cache = h.Cache(connection, &restored);
    EXPECT_TRUE(restored.empty());
    EXPECT_EQ(WarningsAt(c.warning), 1u);
    // The next write replaces what was there with a whole database of its own.
    const std::string target = h.folder.File("b.bin");
    EXPECT_EQ(cache->AddOrReplaceEntry(Restorable(target)), wXfer::kDownloadDBUpdateNow);
    cache->FlushNow();
    struct stat st;
    ASSERT_EQ(::lstat(h.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<DownloadDBEntry> back = h.Restore();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].info->progress->target_path.value(), target);
    if (std::string(c.name) == "a link to a store elsewhere") {
      EXPECT_EQ(wnet_test::ReadWholeFile(h.folder.File("elsewhere.db")), whole);  // never written through
    }
  }
}

TEST(DownloadStore, RowsThatAreNotADownloadsOwnAreDroppedLoggedAndNeverRestored) {
  StoreHarness h;
  const std::string target = h.folder.File("good.bin");
  struct Bad {
    const char* name;
    std::function<void(DownloadDBEntry&)> change;
  };
  const Bad bad[] = {
      {"target not the path it was requested for", [](DownloadDBEntry& e) { e.info->progress->target_path = "/etc/passwd"; }},
      {"no target", [](DownloadDBEntry& e) { e.info->progress->target_path = ""; }},
      {"current path elsewhere", [](DownloadDBEntry& e) { e.info->progress->current_path = "/home/u/.bashrc"; }},
      {"negative slice", [](DownloadDBEntry& e) { e.info->progress->received_slices = {{-10, 100, false}}; }},
      {"overlapping slices",
       [](DownloadDBEntry& e) { e.info->progress->received_slices = {{0, 500, false}, {400, 100, false}}; }},
      {"slice past the total", [](DownloadDBEntry& e) { e.info->progress->received_slices = {{900, 200, false}}; }},
      {"received past the total", [](DownloadDBEntry& e) { e.info->progress->received_bytes = 5000; }},
      {"unknown state", [](DownloadDBEntry& e) { e.info->progress->state = 7; }},
  };
  XferDBConnection::Table rows;
  for (const Bad& b : bad) {
    // Each bad row is a download of a path of its own, so the guids differ.
    DownloadDBEntry entry = Restorable(h.folder.File(b.name));
    b.change(entry);
    rows[wXfer::DownloadRowKey(entry.info->guid)] = wXfer::DownloadRowFromEntry(entry);
  }
  Json::Value wrong_type = wXfer::DownloadRowFromEntry(Restorable(h.folder.File("typed")));
  wrong_type["progress"]["received_bytes"] = "600";
  rows[wXfer::DownloadRowKey(Restorable(h.folder.File("typed")).info->guid)] = wrong_type;
  rows["someone-else"] = wXfer::DownloadRowFromEntry(Restorable(h.folder.File("keyed")));
  const DownloadDBEntry good = Restorable(target);
  rows[wXfer::DownloadRowKey(good.info->guid)] = wXfer::DownloadRowFromEntry(good);
  ASSERT_TRUE(wnet_test::WriteWholeFile(h.path(), wXfer::xfer_db_file::Text({{wXfer::kDownloadTableName, rows}})));

  const std::vector<DownloadDBEntry> restored = h.Restore();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].info->progress->target_path.value(), target);
  EXPECT_EQ(WarningsAt(kDroppedWarning), std::size(bad) + 2);
  // Dropped for good: the next start finds only the good row and says nothing.
  ambit::ClearMemoryLog();
  EXPECT_EQ(h.Restore().size(), 1u);
  EXPECT_EQ(WarningsAt(kDroppedWarning), 0u);
}

// A download whose first progress came before its target was resolved is written without a current
// path, and a change of the path alone is not written by itself: at shutdown the cache takes the
// item's latest entry anyway, and an entry restored without a path uses the target's partial file.
TEST(DownloadStore, TheLatestPathReachesTheStoreAndAPathlessEntryFindsItsPartial) {
  StoreHarness h;
  const std::string target = h.folder.File("p.bin");
  DownloadDBEntry early = Restorable(target, 600);
  early.info->progress->state = wXfer::kDbStateInProgress;
  early.info->progress->current_path = Vek::FilePath();
  {
    std::unique_ptr<wXfer::DownloadDBCache> cache = h.Cache(h.Open());
    EXPECT_EQ(cache->AddOrReplaceEntry(early), wXfer::kDownloadDBUpdateNow);
    DownloadDBEntry resolved = early;
    resolved.info->progress->current_path = Vek::FilePath(target + ".crdownload");
    EXPECT_EQ(cache->AddOrReplaceEntry(resolved), wXfer::kDownloadDBNoUpdate);
    cache->KeepLatest(resolved);
    cache->FlushNow();
  }
  std::vector<DownloadDBEntry> restored = h.Restore();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].info->progress->current_path.value(), target + ".crdownload");

  struct Case {
    int64_t received;
    std::string expected_current;
  };
  for (const Case& c : {Case{600, target + ".crdownload"}, Case{0, ""}}) {
    DownloadDBEntry pathless = early;
    pathless.info->progress->received_bytes = c.received;
    pathless.info->progress->received_slices.clear();
    std::unique_ptr<wXfer::DownloadItemRestoreInfo> restore = wXfer::PrepareEntryForRestore(pathless);
    ASSERT_NE(restore, nullptr);
    EXPECT_EQ(restore->current_path.value(), c.expected_current) << c.received;
  }
}

TEST(DownloadStore, TheFileAlwaysHoldsTheNewestRows) {
  StoreHarness h;
  std::shared_ptr<XferDBConnection> connection = h.Open();
  ASSERT_NE(connection, nullptr);
  // Writes are queued on the database runner while the rows keep changing here; whichever write
  // runs last, the file ends with the newest rows, also after an explicit flush in between.
  const auto row = [](int i) {
    Json::Value value(Json::objectValue);
    value["i"] = i;
    return value;
  };
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(connection->PutRows("T", {{"row", row(i)}}));
    if (i == 100) {
      EXPECT_TRUE(connection->Flush());
    }
  }
  connection->DeleteRows("T", {"absent"});
  h.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(connection->Flush());
  wXfer::xfer_db_file::Tables tables;
  ASSERT_EQ(wXfer::xfer_db_file::Parse(wnet_test::ReadWholeFile(h.path()), tables), wXfer::xfer_db_file::ReadResult::kOk);
  EXPECT_EQ(tables["T"]["row"], row(199));
  // What the file could not hold is refused whole.
  EXPECT_FALSE(connection->PutRows("T", {{"ok", row(1)}, {"not an object", Json::Value(1)}}));
  EXPECT_FALSE(connection->PutRows("", {{"k", row(1)}}));
  EXPECT_FALSE(connection->PutRows("T", {{std::string("a\0b", 3), row(1)}}));
  EXPECT_EQ(connection->ReadTable("T").size(), 1u);
  connection->DeleteRows("T", {"row"});
  EXPECT_TRUE(connection->Flush());
  ASSERT_EQ(wXfer::xfer_db_file::Parse(wnet_test::ReadWholeFile(h.path()), tables), wXfer::xfer_db_file::ReadResult::kOk);
  EXPECT_EQ(tables.count("T"), 0u);
}

}  // namespace
