// The download resume cache: what it writes now, later or never, what it forgets after a write,
// what it restores from its store, and its database handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "host/main_loop.h"
#include "veklib/clock.h"
#include "vorltask/manager_control.h"
#include "vorltask/qxt_manager.h"
#include "wNet/filexfer/database/download_db.h"
#include "wNet/filexfer/database/download_db_cache.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"

namespace {

using wXfer::DownloadDBCache;
using wXfer::DownloadDBEntry;

// Upper bound for the one answer that arrives from another thread; the wait ends as soon as the
// answer is there.
constexpr auto kWait = std::chrono::seconds(10);

// A store that keeps what the cache writes and loads what the test gives it.
class RecordingStore : public wXfer::DownloadDB {
 public:
  // The cache takes ownership of the store, so the test keeps this state through a shared pointer
  // to script answers and read results. Each write call adds one inner vector: `writes.size()`
  // counts writes, and `writes[i].size()` counts the entries batched into one.
  struct Shared {
    bool init_answer = true;
    std::vector<DownloadDBEntry> to_load;
    std::vector<std::vector<DownloadDBEntry>> writes;
    std::vector<Vek::CStringT<wchar_t>> removed;
  };
  explicit RecordingStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Completions run inside the call, so a test can check the outcome right after `Initialize`
  // without running the loop.
  void Initialize(InitCompletion completion) override { completion(shared_->init_answer); }
  void AddOrReplaceList(const std::vector<DownloadDBEntry>& entries, InitCompletion completion) override {
    shared_->writes.push_back(entries);
    completion(true);
  }
  void LoadEntries(LoadCompletion completion) override {
    completion(true, std::make_unique<std::vector<DownloadDBEntry>>(shared_->to_load));
  }
  void RemoveByGuid(const Vek::CStringT<wchar_t>& guid) override { shared_->removed.push_back(guid); }

 private:
  std::shared_ptr<Shared> shared_;
};

// Two calls with the same arguments build equal entries, which the "nothing changed" checks rely
// on. `received` sets both the byte count and the single slice, so the two agree: the default is
// 100 of 1000 bytes, with one slice from 0 of length 100.
DownloadDBEntry Entry(const wchar_t* guid, int32_t state = wXfer::kDbStateInProgress, int64_t received = 100,
                      int32_t reason = 0, bool paused = false) {
  DownloadDBEntry entry;
  entry.info.emplace();
  entry.info->guid = guid;
  entry.info->id = 3;
  entry.info->progress.emplace();
  wXfer::DownloadDBProgress& p = *entry.info->progress;
  p.guid = guid;
  p.url = "http://127.0.0.1/a";
  p.url_chain = {"http://127.0.0.1/a"};
  p.etag = "\"v1\"";
  p.total_bytes = 1000;
  p.received_bytes = received;
  p.state = state;
  p.interrupt_reason = reason;
  p.paused = paused;
  p.current_path = "/tmp/x.crdownload";
  p.target_path = "/tmp/x";
  p.received_slices = {{0, received, false}};
  return entry;
}

// Sets up an initialised cache over a recording store, with time under the test's control. The
// manual clock is installed before the cache exists, and the cache is destroyed before the real
// clock returns, so the cache lives under one clock throughout.
struct CacheHarness {
  CacheHarness() {
    // Starts at the current wall time and then moves only through `Advance`, so a delayed write
    // cannot fall due by itself in a slow run.
    Vek::clock::UseManualClock(Vek::clock::WallMicros());
    cache = std::make_unique<DownloadDBCache>(std::make_unique<RecordingStore>(shared));
    cache->Initialize([this](bool ok, std::unique_ptr<std::vector<DownloadDBEntry>> list) {
      init_ok = ok;
      loaded = std::move(list);
      ++init_calls;
    });
  }
  ~CacheHarness() {
    cache.reset();
    Vek::clock::UseRealClock();
  }
  // Lets the "persist db" task fall due and run.
  void PassOneSecond() {
    // The clock counts microseconds, so this is one second. Advancing only makes the task due;
    // running the loop is what executes it.
    Vek::clock::Advance(1'000'000);
    loop.RunFor(std::chrono::milliseconds(20));
  }

  host::MainLoop loop;
  std::shared_ptr<RecordingStore::Shared> shared = std::make_shared<RecordingStore::Shared>();
  std::unique_ptr<DownloadDBCache> cache;
  bool init_ok = false;
  int init_calls = 0;
  std::unique_ptr<std::vector<DownloadDBEntry>> loaded;
};

TEST(DownloadDBCache, DecidesWhatToWriteNowLaterOrNever) {
  struct Case {
    const char* name;
    DownloadDBEntry first;
    DownloadDBEntry second;
    // 0 means nothing to write, 1 a delayed write, and 2 a write at once.
    int expected;  // the answer for `second`
  };
  // Same guid, state and byte count, but another URL and other paths; this alone must not cause a
  // write.
  DownloadDBEntry moved = Entry(L"g");
  moved.info->progress->url = "http://127.0.0.1/elsewhere";
  moved.info->progress->current_path = "/tmp/other.crdownload";
  moved.info->progress->target_path = "/tmp/other";
  const Case cases[] = {
      {"the same entry again", Entry(L"g"), Entry(L"g"), 0},
      {"only the URL and paths differ", Entry(L"g"), moved, 0},
      {"more bytes in progress", Entry(L"g"), Entry(L"g", wXfer::kDbStateInProgress, 200), 1},
      {"paused", Entry(L"g"), Entry(L"g", wXfer::kDbStateInProgress, 100, 0, true), 2},
      {"complete", Entry(L"g"), Entry(L"g", wXfer::kDbStateComplete, 1000), 2},
      {"cancelled", Entry(L"g"), Entry(L"g", wXfer::kDbStateCancelled), 2},
      {"interrupted, no resume", Entry(L"g"),
       Entry(L"g", wXfer::kDbStateInterrupted, 100, wXfer::DOWNLOAD_INTERRUPT_REASON_USER_CANCELED), 2},
      {"interrupted, resumable", Entry(L"g"),
       Entry(L"g", wXfer::kDbStateInterrupted, 100, wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no earlier entry to compare against, the answer is 2.
    EXPECT_EQ(DownloadDBCache::ShouldUpdate(std::nullopt, c.first), 2);
    EXPECT_EQ(DownloadDBCache::ShouldUpdate(c.first, c.second), c.expected);
  }
}

TEST(DownloadDBCache, WritesANewEntryAtOnceAndBatchesProgressIntoOneLaterWrite) {
  CacheHarness h;
  ASSERT_TRUE(h.init_ok);
  EXPECT_EQ(h.cache->AddOrReplaceEntry(Entry(L"g")), 2);
  ASSERT_EQ(h.shared->writes.size(), 1u);
  EXPECT_EQ(h.cache->AddOrReplaceEntry(Entry(L"g")), 0);
  EXPECT_EQ(h.shared->writes.size(), 1u);

  // 200 bytes against the cached 100 is plain progress, so it only schedules a write.
  EXPECT_EQ(h.cache->AddOrReplaceEntry(Entry(L"g", wXfer::kDbStateInProgress, 200)), 1);
  EXPECT_TRUE(h.cache->HasPendingWrite());
  EXPECT_EQ(h.cache->AddOrReplaceEntry(Entry(L"h", wXfer::kDbStateInProgress, 50)), 2);  // a new guid: now
  EXPECT_FALSE(h.cache->HasPendingWrite());  // the write now took the pending change along
  ASSERT_EQ(h.shared->writes.size(), 2u);
  // The second write holds both guids: "h", which forced it, and "g", whose change to 200 bytes
  // was waiting.
  EXPECT_EQ(h.shared->writes[1].size(), 2u);

  EXPECT_EQ(h.cache->AddOrReplaceEntry(Entry(L"g", wXfer::kDbStateInProgress, 300)), 1);
  EXPECT_EQ(h.cache->AddOrReplaceEntry(Entry(L"g", wXfer::kDbStateInProgress, 400)), 1);
  // The manual clock has not moved, so running the loop must not trigger the write.
  h.loop.RunFor(std::chrono::milliseconds(20));
  EXPECT_EQ(h.shared->writes.size(), 2u);  // not due yet
  h.PassOneSecond();
  ASSERT_EQ(h.shared->writes.size(), 3u);
  ASSERT_EQ(h.shared->writes[2].size(), 1u);  // both changes in one write, the last one kept
  EXPECT_EQ(h.shared->writes[2][0].info->progress->received_bytes, 400);
  EXPECT_FALSE(h.cache->HasPendingWrite());
}

TEST(DownloadDBCache, APauseWritesAtOnceAndAFinishedDownloadIsForgottenAfterItsWrite) {
  CacheHarness h;
  EXPECT_EQ(h.cache->AddOrReplaceEntry(Entry(L"g")), 2);
  EXPECT_EQ(h.cache->AddOrReplaceEntry(Entry(L"g", wXfer::kDbStateInProgress, 150)), 1);
  // The byte count stays at 150 and only the paused flag changes, which is enough to write at
  // once. The pending progress goes along, so there are two writes in all: the new entry and the
  // pause.
  EXPECT_EQ(h.cache->AddOrReplaceEntry(Entry(L"g", wXfer::kDbStateInProgress, 150, 0, true)), 2);
  EXPECT_FALSE(h.cache->HasPendingWrite());
  EXPECT_EQ(h.shared->writes.size(), 2u);
  h.PassOneSecond();
  EXPECT_EQ(h.shared->writes.size(), 2u);  // the cancelled task wrote nothing more

  EXPECT_EQ(h.cache->AddOrReplaceEntry(Entry(L"g", wXfer::kDbStateComplete, 1000)), 2);
  EXPECT_FALSE(h.cache->FindCachedEntry(L"g").has_value());
  // The cache no longer holds the entry, yet dropping it still reaches the store. The count of one
  // also shows that forgetting the finished download had not removed its stored record.
  h.cache->DropEntry(L"g");
  ASSERT_EQ(h.shared->removed.size(), 1u);
}

TEST(DownloadDBCache, KeepsNothingOffANamedRunnerOrWithoutInfo) {
  CacheHarness h;
  EXPECT_EQ(h.cache->AddOrReplaceEntry(DownloadDBEntry{}), 0);
  // Starts at -1 so that a 0 can only come from the call.
  int answer = -1;
  // A bare std::thread is not a named task runner, so the entry is neither cached nor written.
  std::thread other([&] { answer = h.cache->AddOrReplaceEntry(Entry(L"g")); });
  other.join();
  EXPECT_EQ(answer, 0);
  EXPECT_FALSE(h.cache->FindCachedEntry(L"g").has_value());
  EXPECT_TRUE(h.shared->writes.empty());
}

TEST(DownloadDBCache, RestoresRunningDownloadsAsCrashedAndDropsTheRest) {
  auto shared = std::make_shared<RecordingStore::Shared>();
  DownloadDBEntry no_info;
  DownloadDBEntry running = Entry(L"running");
  running.info->progress->hash = "abc";
  // Of these six entries two survive: "running" and "paused". The other four are removed from the
  // store as well: nothing received, complete, cancelled, and no info.
  shared->to_load = {running,
                     Entry(L"empty", wXfer::kDbStateInterrupted, 0),
                     Entry(L"complete", wXfer::kDbStateComplete),
                     Entry(L"cancelled", wXfer::kDbStateCancelled),
                     no_info,
                     Entry(L"paused", wXfer::kDbStateInterrupted, 70, wXfer::DOWNLOAD_INTERRUPT_REASON_REQUEST_PAUSE, true)};
  host::MainLoop loop;
  DownloadDBCache cache(std::make_unique<RecordingStore>(shared));
  std::unique_ptr<std::vector<DownloadDBEntry>> loaded;
  int calls = 0;
  cache.Initialize([&](bool ok, std::unique_ptr<std::vector<DownloadDBEntry>> list) {
    EXPECT_TRUE(ok);
    loaded = std::move(list);
    ++calls;
  });
  ASSERT_EQ(calls, 1);
  ASSERT_EQ(loaded->size(), 2u);
  // The stored order is kept, so index 0 is "running". It was saved as in progress, which at load
  // time means it never ended properly: it becomes interrupted with the crash reason, and its
  // saved hash "abc" is cleared.
  const wXfer::DownloadDBProgress& restored = *(*loaded)[0].info->progress;
  EXPECT_EQ(restored.state, wXfer::kDbStateInterrupted);
  EXPECT_EQ(restored.interrupt_reason, wXfer::DOWNLOAD_INTERRUPT_REASON_CRASH);
  EXPECT_TRUE(restored.hash.empty());
  EXPECT_EQ((*loaded)[1].info->guid, Vek::CStringT<wchar_t>(L"paused"));
  EXPECT_EQ(shared->removed.size(), 4u);  // empty, complete, cancelled and the one without a guid
  EXPECT_TRUE(cache.FindCachedEntry(L"running").has_value());

  cache.Initialize([&](bool, std::unique_ptr<std::vector<DownloadDBEntry>>) { ++calls; });
  EXPECT_EQ(calls, 1);  // an initialised cache never answers again
}

TEST(DownloadDBCache, WithoutADatabaseItWorksInMemoryAndAnswersFalseOnce) {
  host::MainLoop loop;
  // The base class stands in for a store with no database behind it. The callback gets false with
  // an empty list rather than a null one.
  DownloadDBCache cache(std::make_unique<wXfer::DownloadDB>());
  int calls = 0;
  cache.Initialize([&](bool ok, std::unique_ptr<std::vector<DownloadDBEntry>> list) {
    EXPECT_FALSE(ok);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->empty());
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  // The cache stays uninitialised, yet it still decides as usual: 2 for a new guid, 1 for progress
  // from 100 to 300 bytes, and the entry can be found afterwards.
  EXPECT_FALSE(cache.initialized());
  EXPECT_EQ(cache.AddOrReplaceEntry(Entry(L"g")), 2);
  EXPECT_EQ(cache.AddOrReplaceEntry(Entry(L"g", wXfer::kDbStateInProgress, 300)), 1);
  EXPECT_TRUE(cache.FindCachedEntry(L"g").has_value());
}

TEST(XferDB, AnswersFalseOnTheDatabaseRunnerOrAtOnceWithoutTaskManager) {
  host::MainLoop loop;
  {
    // The folder in this path is not expected to exist, so the database cannot be opened and the
    // answer is false.
    wXfer::XferDB db(Vek::FilePath("/nonexistent/in_progress_infos.db"));
    std::atomic<int> answers{0};
    std::atomic<bool> answer{true};
    std::string runner;
    // The answer comes on the database runner's thread, so the string needs a lock, while the flag
    // and counter are atomic. The counter is raised last, once the other values are set.
    std::mutex lock;
    db.Initialize([&](bool ok) {
      std::lock_guard guard(lock);
      runner = vorltask::GetRunnerNameOfCurrentThread();
      answer = ok;
      ++answers;
    });
    ASSERT_TRUE(loop.RunUntil([&] { return answers.load() == 1; }, kWait));
    EXPECT_FALSE(answer.load());
    std::lock_guard guard(lock);
    EXPECT_EQ(runner, "wFileXfer_db_async_runner");
  }
  // This switch is global. Without the manager the completion runs inside `Initialize`, so a plain
  // int is enough for the count.
  vorltask::SetQXTManagerEnabled(false);
  wXfer::XferDB db(Vek::FilePath("/nonexistent/in_progress_infos.db"));
  int answers = 0;
  db.Initialize([&](bool ok) {
    EXPECT_FALSE(ok);
    ++answers;
  });
  // Turned back on before the count is checked, so later tests find the manager enabled whatever
  // the outcome here.
  vorltask::SetQXTManagerEnabled(true);
  EXPECT_EQ(answers, 1);
}

}  // namespace
