// The upload resume cache: when it writes (at once or a second later, on the platform clock), what
// changes it keeps or forgets, what it loads; and resumed multipart uploads through the manager,
// with the cache on a store that outlives the manager: parts left are sent alone, a fully sent
// upload goes straight to complete, and a file changed between runs starts over.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/main_loop.h"
#include "upload_manager_harness.h"
#include "upload_service.h"
#include "upload_test_util.h"
#include "veklib/clock.h"
#include "wNet/filexfer/upload/upload_db_cache.h"
#include "wNet/filexfer/upload/upload_db_rows.h"
#include "wNet/filexfer/upload/upload_item_impl.h"
#include "wNet/filexfer/upload/upload_protocol.h"

namespace wnet_upload_test {
namespace {

using wXfer::UploadDBEntry;
using wXfer::UploadState;

// A store in memory whose rows outlive the cache (as a database file outlives the process).
struct StoreRows {
  // When false, Initialize answers false, which stands for a database that cannot be opened. The
  // rows stay as they are, so a test can still prove that none of them was read.
  bool open_ok = true;
  std::map<Vek::CStringT<wchar_t>, UploadDBEntry> rows;
  std::vector<std::vector<UploadDBEntry>> batches;  // every StoreEntries call
  std::vector<Vek::CStringT<wchar_t>> erased;
};

// Each completion runs inside the call that gets it, so a write the cache makes at once shows in
// `rows` before its call returns. The store shares ownership of the rows: it dies with its cache,
// and the test still holds what was written.
class MemoryUploadStore : public wXfer::UploadDB {
 public:
  explicit MemoryUploadStore(std::shared_ptr<StoreRows> rows) : rows_(std::move(rows)) {}
  void Initialize(Completion completion) override { completion(rows_->open_ok); }
  void StoreEntries(const std::vector<UploadDBEntry>& entries, Completion completion) override {
    rows_->batches.push_back(entries);
    // A later entry with the same id replaces the earlier one. `batches` keeps both, so a test can
    // tell one write of the last state from two writes.
    for (const UploadDBEntry& entry : entries) rows_->rows[entry.id] = entry;
    completion(true);
  }
  void LoadEntries(LoadCompletion completion) override {
    auto list = std::make_unique<std::vector<UploadDBEntry>>();
    for (const auto& [id, entry] : rows_->rows) list->push_back(entry);
    completion(true, std::move(list));
  }
  // An id without a row is harmless here, and is still noted in `erased`.
  void EraseEntry(const Vek::CStringT<wchar_t>& id) override {
    rows_->rows.erase(id);
    rows_->erased.push_back(id);
  }

 private:
  std::shared_ptr<StoreRows> rows_;
};

// The sizes give three parts: 12 MiB in parts of 5 MiB is 5 + 5 + 2. With its upload id, part size
// and key set, the entry stands for a multipart upload the server has already begun.
UploadDBEntry Entry(const wchar_t* id, UploadState state = UploadState::IN_PROGRESS) {
  UploadDBEntry entry;
  entry.id = id;
  entry.path = Vek::FilePath("/d/f.bin");
  entry.state = state;
  entry.upload_id = "U";
  entry.part_size = 5242880;
  entry.file_size = 12 << 20;
  entry.upload_key = "k";
  return entry;
}

// A cache on `rows`, its first load answered (the answer comes on the main runner `loop` runs).
std::unique_ptr<wXfer::UploadDBCache> OpenCache(host::MainLoop& loop, const std::shared_ptr<StoreRows>& rows,
                                                std::vector<UploadDBEntry>* loaded = nullptr, bool* answer = nullptr) {
  auto cache = std::make_unique<wXfer::UploadDBCache>(std::make_unique<MemoryUploadStore>(rows));
  bool answered = false;
  // The callback writes to locals and to the caller's variables by reference, so the function has
  // to wait for the answer below before it returns.
  cache->Initialize([&](bool ok, std::unique_ptr<std::vector<UploadDBEntry>> list) {
    answered = true;
    if (answer != nullptr) *answer = ok;
    if (loaded != nullptr && list != nullptr) *loaded = *list;
  });
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(loop.RunUntil([&] { return answered; }, std::chrono::seconds(10)));
  return cache;
}

TEST(UploadResumeCache, ChangesOnlyOfProgressAreWrittenASecondLaterAndOthersAtOnce) {
  host::MainLoop loop;
  // The manual clock starts at the present time and then moves only by Advance, so the one second
  // delay can be checked to the millisecond.
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  auto rows = std::make_shared<StoreRows>();
  auto cache = OpenCache(loop, rows);
  ASSERT_TRUE(cache->initialized());
  UploadDBEntry entry = Entry(L"a");
  // The loop does not run between this call and the check of `batches`, so the write has to happen
  // inside the call.
  EXPECT_EQ(cache->AddOrReplaceEntry(entry), wXfer::kUploadDBWriteNow);  // a new entry
  ASSERT_EQ(rows->batches.size(), 1u);
  entry.bytes_sent = 100;
  EXPECT_EQ(cache->AddOrReplaceEntry(entry), wXfer::kUploadDBWriteLater);
  entry.bytes_sent = 200;
  EXPECT_EQ(cache->AddOrReplaceEntry(entry), wXfer::kUploadDBWriteLater);
  // The comparison is with the entry held in memory, not with the stored row: the store still has
  // 0 bytes sent, but the cache already knows 200, so nothing has changed.
  EXPECT_EQ(cache->AddOrReplaceEntry(entry), wXfer::kUploadDBNoChange);
  // One millisecond short of the delay. Running the loop gives a write that comes too early the
  // chance to show; the next 1'000 microseconds complete the second.
  Vek::clock::Advance(999'000);
  loop.RunFor(std::chrono::milliseconds(100));
  EXPECT_EQ(rows->batches.size(), 1u);
  Vek::clock::Advance(1'000);
  ASSERT_TRUE(loop.RunUntil([&] { return rows->batches.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(rows->batches[1].size(), 1u);
  EXPECT_EQ(rows->batches[1][0].bytes_sent, 200);  // one write, with the last state
  // A part's tag is written at once and takes a pending delayed write along.
  entry.bytes_sent = 300;
  EXPECT_EQ(cache->AddOrReplaceEntry(entry), wXfer::kUploadDBWriteLater);
  EXPECT_TRUE(cache->WritePending());
  // The tag goes out with the whole entry, so the 300 bytes that were waiting for the delayed
  // write are in the same batch and nothing is left pending.
  entry.part_tags = "1:t";
  EXPECT_EQ(cache->AddOrReplaceEntry(entry), wXfer::kUploadDBWriteNow);
  EXPECT_FALSE(cache->WritePending());
  ASSERT_EQ(rows->batches.size(), 3u);
  EXPECT_EQ(rows->batches[2][0].bytes_sent, 300);
  // Well past the time of the delayed write that was dropped: if its task still wrote, a fourth
  // batch would appear.
  Vek::clock::Advance(2'000'000);
  loop.RunFor(std::chrono::milliseconds(100));
  EXPECT_EQ(rows->batches.size(), 3u);
  // The clock is shared by the whole process, so the real one has to be back before other tests
  // run.
  Vek::clock::UseRealClock();
}

TEST(UploadResumeCache, WhatCountsAsAChange) {
  const UploadDBEntry base = Entry(L"a");
  // Each case edits a fresh copy of `base`, so the answer comes from that one change and not from
  // those before it.
  const auto changed = [&](auto&& edit) {
    UploadDBEntry next = base;
    edit(next);
    return wXfer::UploadDBCache::ShouldUpdate(&base, next);
  };
  EXPECT_EQ(wXfer::UploadDBCache::ShouldUpdate(nullptr, base), wXfer::kUploadDBWriteNow);
  EXPECT_EQ(changed([](UploadDBEntry&) {}), wXfer::kUploadDBNoChange);
  EXPECT_EQ(changed([](UploadDBEntry& e) { e.save_time = 5; }), wXfer::kUploadDBNoChange);  // not compared
  EXPECT_EQ(changed([](UploadDBEntry& e) { e.bytes_sent = 5; }), wXfer::kUploadDBWriteLater);
  EXPECT_EQ(changed([](UploadDBEntry& e) { e.state = UploadState::COMPLETING; }), wXfer::kUploadDBWriteLater);
  // An upload id that is cleared can wait, while one that is replaced by another, further down, is
  // written at once.
  EXPECT_EQ(changed([](UploadDBEntry& e) { e.upload_id.clear(); }), wXfer::kUploadDBWriteLater);
  // Not every change of state is urgent: COMPLETING above waits like progress does, while these
  // states, in which the upload no longer runs, are written at once.
  for (UploadState end : {UploadState::COMPLETE, UploadState::CANCELLED, UploadState::INTERRUPTED, UploadState::PAUSED}) {
    EXPECT_EQ(changed([&](UploadDBEntry& e) { e.state = end; }), wXfer::kUploadDBWriteNow) << static_cast<int>(end);
  }
  EXPECT_EQ(changed([](UploadDBEntry& e) { e.upload_id = "V"; }), wXfer::kUploadDBWriteNow);
  EXPECT_EQ(changed([](UploadDBEntry& e) { e.path = Vek::FilePath("/d/g.bin"); }), wXfer::kUploadDBWriteNow);
  EXPECT_EQ(changed([](UploadDBEntry& e) { e.part_tags = "2:x"; }), wXfer::kUploadDBWriteNow);
}

TEST(UploadResumeCache, LoadingKeepsUnfinishedUploadsAsInterruptedAndErasesTheRest) {
  auto rows = std::make_shared<StoreRows>();
  rows->rows[L"running"] = Entry(L"running", UploadState::IN_PROGRESS);
  rows->rows[L"completing"] = Entry(L"completing", UploadState::COMPLETING);
  rows->rows[L"paused"] = Entry(L"paused", UploadState::PAUSED);
  rows->rows[L"failed"] = Entry(L"failed", UploadState::INTERRUPTED);
  rows->rows[L"done"] = Entry(L"done", UploadState::COMPLETE);
  rows->rows[L"cancelled"] = Entry(L"cancelled", UploadState::CANCELLED);
  // This row and the next two have a state worth keeping, but each lacks something a resume needs:
  // a file with content, a path, an id.
  UploadDBEntry empty = Entry(L"empty");
  empty.file_size = 0;
  rows->rows[L"empty"] = empty;
  UploadDBEntry nowhere = Entry(L"nowhere");
  nowhere.path = Vek::FilePath();
  rows->rows[L"nowhere"] = nowhere;
  rows->rows[L""] = Entry(L"");
  host::MainLoop loop;
  std::vector<UploadDBEntry> loaded;
  bool answer = false;
  auto cache = OpenCache(loop, rows, &loaded, &answer);
  EXPECT_TRUE(answer);
  std::map<std::string, int> states;
  // The states are compared as numbers: 3 is INTERRUPTED, as the "failed" row was stored, and 4 is
  // PAUSED. Running and completing uploads also come back as 3, since no job is behind them after
  // a load; a pause stays a pause.
  for (const UploadDBEntry& entry : loaded) states[Vek::WideToUtf8(entry.id.view())] = static_cast<int>(entry.state);
  EXPECT_EQ(states, (std::map<std::string, int>{{"completing", 3}, {"failed", 3}, {"paused", 4}, {"running", 3}}));
  EXPECT_EQ(cache->EntryCount(), 4u);
  // Nine rows went in; the five that are finished, cancelled or unusable are gone from the store
  // too, so the next load does not meet them again.
  EXPECT_EQ(rows->rows.size(), 4u);  // the others are erased from the store
  // The path is not a unique key: all four entries name the same file and all are returned.
  EXPECT_EQ(cache->GetEntriesByPath(Vek::FilePath("/d/f.bin")).size(), 4u);
  // A store that cannot open leaves the cache in memory only: nothing loaded, nothing written.
  auto broken = std::make_shared<StoreRows>();
  broken->open_ok = false;
  broken->rows[L"x"] = Entry(L"x");
  // Set to true first, so that the false checked below can only come from the callback.
  answer = true;
  loaded.clear();
  auto memoryOnly = OpenCache(loop, broken, &loaded, &answer);
  EXPECT_FALSE(answer);
  EXPECT_TRUE(loaded.empty());
  // The return value tells how urgent the change is, not that it was written: it is the same as
  // with a working store, though no batch arrives.
  EXPECT_EQ(memoryOnly->AddOrReplaceEntry(Entry(L"y")), wXfer::kUploadDBWriteNow);
  EXPECT_TRUE(broken->batches.empty());
}

TEST(UploadResumeCache, ARetryableFailureKeepsItsEntryAndAnyOtherEndErasesIt) {
  host::MainLoop loop;
  auto rows = std::make_shared<StoreRows>();
  auto cache = OpenCache(loop, rows);
  wXfer::UploadJobParams record;
  record.id = L"item";
  record.path = Vek::FilePath("/d/f.bin");
  record.source_size = 12 << 20;
  record.upload_key = "k";
  const struct {
    int32_t error;
    bool kept;
  } cases[] = {{36, true}, {30, true}, {20, true}, {33, false}, {17, false}, {40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Every round uses the id "item" again, so a row left from the round before would hide a
    // missing write.
    rows->rows.clear();
    wXfer::UploadItemImpl item(record);
    // From here the cache learns of the upload only through the item's notifications; the test
    // never hands it an entry. The cache is declared outside the loop and so outlives each item it
    // observes.
    item.AddObserver(cache.get());
    item.OnMultipartInitiated({"U", "/p", "m", 5242880, 3});
    // Shows that the start of the multipart upload stored a row. Without it, the cases that expect
    // no row would pass even if nothing had ever been written.
    ASSERT_EQ(rows->rows.count(L"item"), 1u);
    item.OnJobFailed(c.error, nullptr);
    EXPECT_EQ(rows->rows.count(L"item"), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(rows->rows[L"item"].state, UploadState::INTERRUPTED);
    }
    EXPECT_EQ(cache->EntryCount(), 0u);  // an ended upload is written, then forgotten in memory
  }
}

TEST(UploadResumeRows, ARowReadsBackAsItsEntryAndEveryBadFieldIsRefused) {
  UploadDBEntry entry = Entry(L"up-1", UploadState::INTERRUPTED);
  entry.path = Vek::FilePath("/home/u/file.bin");
  entry.bytes_sent = 10 << 20;
  // Commas separate the tags, so a comma within a tag has to stand as %2C. Two tags also agree
  // with the 10 MiB sent, at 5 MiB a part.
  entry.part_tags = "1:e1,2:e%2C2";
  entry.update_time = 1700000000;
  entry.save_time = 1700000100;
  // The first number is above 2^53, so it would lose its last digits if the row carried it as a
  // double.
  entry.identity = {1700000000123456789LL, 2049, 77};
  const Json::Value good = wXfer::UploadEntryToRow(entry);
  UploadDBEntry back;
  // The key is given apart from the row because the two have to agree; the "another_key" case
  // below breaks just that.
  ASSERT_TRUE(wXfer::UploadRowToEntry("up-1", good, back));
  EXPECT_TRUE(back == entry);
  // These fields are checked by themselves, so the test does not depend on operator== covering
  // them.
  EXPECT_EQ(back.part_tags, entry.part_tags);
  EXPECT_EQ(back.identity, entry.identity);
  EXPECT_EQ(back.file_size, entry.file_size);
  using Edit = std::function<void(Json::Value&)>;
  // Each case spoils one thing in a good row. The limits follow from its 12 MiB file: 13 MiB sent
  // is more than the file, a part size of 1 would mean 12,582,912 parts, and a tag for part 4 is
  // past the three parts there are.
  const struct {
    const char* name;
    Edit edit;
  } bad[] = {
      {"another_key", [](Json::Value& r) { r["id"] = "up-2"; }},
      {"no_id", [](Json::Value& r) { r["id"] = ""; }},
      {"relative_path", [](Json::Value& r) { r["path"] = "file.bin"; }},
      {"unknown_state", [](Json::Value& r) { r["state"] = 6; }},
      {"state_as_text", [](Json::Value& r) { r["state"] = "3"; }},
      {"empty_file", [](Json::Value& r) { r["file_size"] = 0; }},
      {"more_sent_than_the_file", [](Json::Value& r) { r["bytes_sent"] = Json::Int64(13 << 20); }},
      {"no_part_size", [](Json::Value& r) { r["part_size"] = 0; }},
      {"too_many_parts", [](Json::Value& r) { r["part_size"] = 1; }},
      {"tag_past_the_parts", [](Json::Value& r) { r["part_tags"] = "1:a,4:d"; }},
      {"tag_zero", [](Json::Value& r) { r["part_tags"] = "0:a"; }},
      {"tags_that_do_not_parse", [](Json::Value& r) { r["part_tags"] = "1:a,junk"; }},
      {"tags_without_an_upload_id", [](Json::Value& r) { r["upload_id"] = ""; }},
      {"upload_id_with_a_control_character", [](Json::Value& r) { r["upload_id"] = "a\nb"; }},
      {"server_path_with_a_line_break", [](Json::Value& r) { r["server_path"] = "/p\r\nX: y"; }},
      {"no_upload_key", [](Json::Value& r) { r["upload_key"] = ""; }},
      {"time_far_ahead", [](Json::Value& r) { r["save_time"] = Json::Int64(1LL << 40); }},
      {"negative_time", [](Json::Value& r) { r["update_time"] = -1; }},
      {"identity_as_text", [](Json::Value& r) { r["inode"] = "77"; }},
      {"not_an_object", [](Json::Value& r) { r = Json::Value(Json::arrayValue); }},
  };
  for (const auto& c : bad) {
    // A new copy for each case, so the damage does not add up and a refusal belongs to the case
    // named in the message.
    Json::Value row = good;
    c.edit(row);
    std::string why;
    EXPECT_FALSE(wXfer::UploadRowToEntry("up-1", row, back, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

// ---- Resumed uploads through the manager ------------------------------------------------------------

class UploadResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can use `service`
    // without checking it.
    if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy is not installed";
    ASSERT_TRUE(folder.ok());
    service = std::make_unique<wnet_test::UploadService>(folder.File("service"));
    ASSERT_TRUE(service->ok()) << service->log();
    bytes = PatternBytes(12 << 20, 21);
    ASSERT_TRUE(folder.WriteFile("resume.bin", bytes));
  }
  // A manager whose upload cache keeps its rows in `rows`.
  std::unique_ptr<UploadManagerHarness> Manager() {
    auto h = std::make_unique<UploadManagerHarness>();
    EXPECT_TRUE(h->Ready());
    // Each manager gets a new store on the same rows, so a second manager finds what the first
    // left, as a restarted program finds its database.
    h->impl().in_progress().StartUploadCache(std::make_unique<MemoryUploadStore>(rows));
    return h;
  }
  xqv::ref_auto_ptr<wXfer::UploadUrlParameters> Params() {
    auto params = FileUploadParams(service->Url("/vorlfile/upload"), folder.File("resume.bin"));
    params->multipart_allowed = true;
    // One part at a time makes the order of requests certain: a fault that skips two parts hits
    // part 3, and the parts before it are recorded first.
    params->parallel_parts = 1;
    return params;
  }
  // `skip` lets that many requests of the kind through before the fault acts. The tests count on
  // it acting once: the same part, sent again by the next manager, gets through.
  bool Fault(const char* kind, const char* action, int skip) {
    Json::Value fault(Json::objectValue);
    fault["kind"] = kind;
    fault["action"] = action;
    fault["skip"] = skip;
    return service->AddFault(fault);
  }
  // The parts the store's entry of the upload records (0 without an entry).
  size_t RecordedParts() const {
    const auto found = rows->rows.find(L"up-1");
    return found == rows->rows.end() ? 0 : wXfer::ParsePartTags(found->second.part_tags).size();
  }
  std::string CompletedSha() {
    const Json::Value state = service->State();
    // An upload that was begun but never completed has no "complete" member and is passed over,
    // which matters when a test leaves an abandoned upload beside the finished one. The result is
    // empty if none was completed.
    for (const auto& id : state["uploads"].getMemberNames()) {
      if (state["uploads"][id].isMember("complete")) return state["uploads"][id]["complete"]["sha256"].asString();
    }
    return {};
  }

  TestFolder folder;
  std::unique_ptr<wnet_test::UploadService> service;
  std::shared_ptr<StoreRows> rows = std::make_shared<StoreRows>();
  std::string bytes;
};

TEST_F(UploadResumeTest, AnUploadEndedMidwayContinuesWithThePartsLeftAndNoInit) {
  ASSERT_TRUE(Fault("part", "stall", 2));  // the third part never gets through
  {
    auto h = Manager();
    xqv::ref_auto_ptr<RecordingUploadCallback> callback;
    ASSERT_EQ(h->Upload(Params(), callback), 1);
    // Both conditions are needed: two tags in the store mean parts 1 and 2 need not be sent again,
    // and the third request means the manager ends while part 3 is on its way. Ending sooner would
    // change the counts checked below.
    ASSERT_TRUE(h->RunUntil([&] { return RecordedParts() == 2 && service->Requests("part").size() == 3; }));
    EXPECT_TRUE(callback->ends.empty());
  }  // the host ends: the entry stays
  ASSERT_EQ(rows->rows.count(L"up-1"), 1u);
  EXPECT_FALSE(rows->rows[L"up-1"].upload_id.empty());
  // The stored identity is what lets the next run tell that the path still holds the same file.
  EXPECT_TRUE(rows->rows[L"up-1"].identity.known());
  auto h = Manager();
  xqv::ref_auto_ptr<RecordingUploadCallback> callback;
  ASSERT_EQ(h->Upload(Params(), callback), 1);
  ASSERT_TRUE(h->RunUntil([&] { return !callback->ends.empty(); }));
  EXPECT_EQ(callback->ends[0].error, 0);
  EXPECT_EQ(service->Requests("init").size(), 1u);  // none the second time
  const Json::Value parts = service->Requests("part");
  ASSERT_EQ(parts.size(), 4u);  // 1, 2, the stalled 3, and 3 again
  EXPECT_NE(parts[3]["url"].asString().find("partNumber=3"), std::string::npos);
  // The hash covers the whole file, so it also proves that the parts from the first run and the
  // one from the second were joined correctly.
  EXPECT_EQ(CompletedSha(), Sha256Hex(bytes));
  // Waits rather than checks at once, because the entry may be erased after the callback has
  // reported the end.
  EXPECT_TRUE(h->RunUntil([&] { return rows->rows.empty(); }));  // a completed upload leaves no entry
}

TEST_F(UploadResumeTest, AnUploadWhosePartsAllArrivedGoesStraightToComplete) {
  Json::Value fault(Json::objectValue);
  fault["kind"] = "complete";
  // The service records the request but does not reply, so the client cannot know how the upload
  // ended and its entry has to stay.
  fault["action"] = "noanswer";
  ASSERT_TRUE(service->AddFault(fault));
  {
    auto h = Manager();
    xqv::ref_auto_ptr<RecordingUploadCallback> callback;
    ASSERT_EQ(h->Upload(Params(), callback), 1);
    ASSERT_TRUE(h->RunUntil([&] { return service->Requests("complete").size() == 1; }));
    // All three tags have to be in the store before the manager ends, or the next one would have a
    // part to send.
    ASSERT_TRUE(h->RunUntil([&] { return RecordedParts() == 3; }));
  }
  auto h = Manager();
  xqv::ref_auto_ptr<RecordingUploadCallback> callback;
  ASSERT_EQ(h->Upload(Params(), callback), 1);
  ASSERT_TRUE(h->RunUntil([&] { return !callback->ends.empty(); }));
  EXPECT_EQ(callback->ends[0].error, 0);
  EXPECT_EQ(service->Requests("init").size(), 1u);
  // The same three as in the first run: the second sent no part, only the second "complete"
  // counted below.
  EXPECT_EQ(service->Requests("part").size(), 3u);
  EXPECT_EQ(service->Requests("complete").size(), 2u);
  EXPECT_EQ(CompletedSha(), Sha256Hex(bytes));
}

TEST_F(UploadResumeTest, AFileRewrittenBetweenRunsStartsAFreshUpload) {
  ASSERT_TRUE(Fault("part", "stall", 1));
  {
    auto h = Manager();
    xqv::ref_auto_ptr<RecordingUploadCallback> callback;
    ASSERT_EQ(h->Upload(Params(), callback), 1);
    ASSERT_TRUE(h->RunUntil([&] { return RecordedParts() == 1 && service->Requests("part").size() == 2; }));
  }
  // The same size and (to the second) the same time, but other bytes: another file.
  bytes = PatternBytes(12 << 20, 22);
  ASSERT_TRUE(folder.WriteFile("resume.bin.new", bytes));
  // Renaming a new file over the old one gives the path another inode, which writing into the old
  // file would not do.
  std::filesystem::rename(folder.File("resume.bin.new"), folder.File("resume.bin"));
  auto h = Manager();
  xqv::ref_auto_ptr<RecordingUploadCallback> callback;
  ASSERT_EQ(h->Upload(Params(), callback), 1);
  ASSERT_TRUE(h->RunUntil([&] { return !callback->ends.empty(); }));
  EXPECT_EQ(callback->ends[0].error, 0);
  EXPECT_EQ(service->Requests("init").size(), 2u);
  // `bytes` now holds the new content, so a part kept from the first file would give another hash.
  EXPECT_EQ(CompletedSha(), Sha256Hex(bytes));
}

}  // namespace
}  // namespace wnet_upload_test
