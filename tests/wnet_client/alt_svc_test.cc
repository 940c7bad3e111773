// The Alt-Svc cache: expiry from "ma=", eviction, blocking, "clear", and unblocking moved to the
// main runner.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/main_loop.h"
#include "veklib/clock.h"
#include "wNet/http/alternative_service_mgr.h"

namespace {

using wNet::AlternativeService;
using wNet::AlternativeServiceMgr;
using wNet::NextProtocol;

// Drives the Alt-Svc cache through header strings and a hand-moved clock, so expiry can be checked
// to the millisecond without waiting. The fixture gives each of its tests a new singleton; tests
// add or delete entries by URL, then ask for validity and read the entry and blocked counts.
// Asking is not a pure read: it drops an expired entry and makes a live one the most recent, so
// the order of the checks matters.
constexpr int64_t kMsPerDay = 86'400'000;

class AltSvc : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries and blocked hosts live in a process-wide singleton, so it is destroyed first to shed
    // what an earlier test left.
    AlternativeServiceMgr::DestroyInstance();
    Vek::clock::UseManualClock(1'700'000'000'000'000);
    mgr_ = AlternativeServiceMgr::GetInstance();
  }
  void TearDown() override {
    AlternativeServiceMgr::DestroyInstance();
    Vek::clock::UseRealClock();
  }
  static void AdvanceMs(int64_t ms) { ASSERT_TRUE(Vek::clock::Advance(ms * 1000)); }
  AlternativeServiceMgr* mgr_ = nullptr;
};

TEST_F(AltSvc, HeaderValues) {
  struct Case {
    const char* value;
    int64_t validForMs;  // -1: nothing stored
  };
  const std::vector<Case> cases = {
      {"h3=\":443\"; ma=86400", kMsPerDay},
      {"h3=\":443\"", -1},
      {"h3=\":443\"; ma=abc", -1},
      {"h2=\"alt.test:443\"; ma=60, h3=\":443\"; ma=5", 60'000},  // the first "ma=" counts
      {"h3=\":443\";ma=7;persist=1", 7'000},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A new manager per case keeps a stored entry from leaking into the next; the pointer must be
    // fetched again because the old one is gone. The clock is not reset, as only the time since
    // the entry was added counts.
    AlternativeServiceMgr::DestroyInstance();
    mgr_ = AlternativeServiceMgr::GetInstance();
    mgr_->AddOneEntry("https://127.0.0.1:8443/a", c.value);
    if (c.validForMs < 0) {
      EXPECT_EQ(mgr_->EntryCount(), 0u);
      EXPECT_FALSE(mgr_->HasValidAltsvcCache("https://127.0.0.1/"));
      continue;
    }
    EXPECT_TRUE(mgr_->HasValidAltsvcCache("http://127.0.0.1/other"));  // per host, any port or path
    // Checks both sides of the limit: with ma=60 the entry is valid at 59,999 ms and expired at
    // exactly 60,000 ms.
    AdvanceMs(c.validForMs - 1);
    EXPECT_TRUE(mgr_->HasValidAltsvcCache("https://127.0.0.1/"));
    AdvanceMs(1);
    EXPECT_FALSE(mgr_->HasValidAltsvcCache("https://127.0.0.1/"));
    EXPECT_EQ(mgr_->EntryCount(), 0u);  // an expired entry is removed when asked
  }
}

// A zero age expires at the moment it is stored, yet the entry counts until the first question
// removes it.
TEST_F(AltSvc, ZeroMaxAgeIsStoredButNeverValid) {
  mgr_->AddOneEntry("https://localhost/", "h3=\":443\"; ma=0");
  EXPECT_EQ(mgr_->EntryCount(), 1u);
  EXPECT_FALSE(mgr_->HasValidAltsvcCache("https://localhost/"));
  EXPECT_EQ(mgr_->EntryCount(), 0u);
}

TEST_F(AltSvc, HugeMaxAgeSaturates) {
  // The first value overflows int64 once turned into milliseconds, and the second does not fit at
  // all. The third gives 9,223,372,036,854,775,000 ms, only 807 below the maximum, so adding the
  // current time is what would overflow.
  for (const char* value : {"h3=\":443\"; ma=9223372036854775807", "h3=\":443\"; ma=99999999999999999999999999",
                            "ma=9223372036854775"}) {
    SCOPED_TRACE(value);
    int64_t seconds = 0;
    ASSERT_TRUE(AlternativeServiceMgr::ParseMaxAge(value, seconds));
    EXPECT_GT(seconds, 0);
    mgr_->AddOneEntry("https://localhost/", value);
    EXPECT_TRUE(mgr_->HasValidAltsvcCache("https://localhost/"));
    AdvanceMs(365 * kMsPerDay);
    EXPECT_TRUE(mgr_->HasValidAltsvcCache("https://localhost/"));
  }
}

TEST_F(AltSvc, ClearRemovesTheHost) {
  mgr_->AddOneEntry("https://localhost/", "h3=\":443\"; ma=600");
  mgr_->AddOneEntry("https://127.0.0.1/", "h3=\":443\"; ma=600");
  // Surrounding blanks are ignored, and the different path still hits the same host's entry.
  mgr_->AddOneEntry("https://localhost/x", " clear ");
  EXPECT_FALSE(mgr_->HasValidAltsvcCache("https://localhost/"));
  EXPECT_TRUE(mgr_->HasValidAltsvcCache("https://127.0.0.1/"));
  EXPECT_EQ(mgr_->BlockedCount(), 0u);  // clearing does not block: a later announcement counts
  mgr_->AddOneEntry("https://localhost/", "h3=\":443\"; ma=600");
  EXPECT_TRUE(mgr_->HasValidAltsvcCache("https://localhost/"));
}

// The cache holds 100 hosts. Hosts 0 to 99 fill it; asking about 0 leaves 1 as the oldest, so
// adding 100 evicts 1. Re-adding 2 then leaves 3 as the oldest, and 101 evicts that one.
TEST_F(AltSvc, LeastRecentlyAddedOrAskedLeavesFirst) {
  auto url = [](int i) { return "https://h" + std::to_string(i) + ".test/"; };
  for (int i = 0; i < 100; ++i) mgr_->AddOneEntry(url(i), "ma=600");
  EXPECT_EQ(mgr_->EntryCount(), 100u);
  EXPECT_TRUE(mgr_->HasValidAltsvcCache(url(0)));  // asked: now the most recent
  mgr_->AddOneEntry(url(100), "ma=600");
  EXPECT_EQ(mgr_->EntryCount(), 100u);
  EXPECT_TRUE(mgr_->HasValidAltsvcCache(url(0)));
  EXPECT_FALSE(mgr_->HasValidAltsvcCache(url(1)));
  mgr_->AddOneEntry(url(2), "ma=900");  // re-added: now the most recent
  mgr_->AddOneEntry(url(101), "ma=600");
  EXPECT_TRUE(mgr_->HasValidAltsvcCache(url(2)));
  EXPECT_FALSE(mgr_->HasValidAltsvcCache(url(3)));
}

TEST_F(AltSvc, UrlsWithoutHostChangeNothing) {
  for (const char* url : {"", "not a url", "?x://y", "file:///etc/hosts"}) {
    SCOPED_TRACE(url);
    mgr_->AddOneEntry(url, "ma=600");
    // Passing false would block a real host, so the zero blocked count below also proves that no
    // empty host name was recorded.
    mgr_->DeleteOneEntry(url, false);
    EXPECT_FALSE(mgr_->HasValidAltsvcCache(url));
  }
  EXPECT_EQ(mgr_->EntryCount(), 0u);
  EXPECT_EQ(mgr_->BlockedCount(), 0u);
}

TEST_F(AltSvc, BlockedUntilTheNetworkChangesFromAnyThread) {
  host::MainLoop loop;
  mgr_->AddOneEntry("https://localhost/", "ma=600");
  mgr_->DeleteOneEntry("https://localhost/", true);  // kept unblocked
  EXPECT_FALSE(mgr_->HasValidAltsvcCache("https://localhost/"));
  mgr_->AddOneEntry("https://localhost/", "ma=600");
  EXPECT_TRUE(mgr_->HasValidAltsvcCache("https://localhost/"));

  mgr_->DeleteOneEntry("https://localhost/", false);
  mgr_->AddOneEntry("https://localhost/", "ma=600");
  EXPECT_FALSE(mgr_->HasValidAltsvcCache("https://localhost/"));

  // A network change reported on a worker thread unblocks on the main runner.
  std::thread worker([this] { mgr_->OnNetworkStateChanged(wNet::VorlNetworkState::kConnected, "wifi"); });
  worker.join();
  // The worker has finished but the loop has not run since, so the host is still blocked; the
  // unblocking waits as a task.
  EXPECT_EQ(mgr_->BlockedCount(), 1u);
  ASSERT_TRUE(loop.RunUntil([this] { return mgr_->BlockedCount() == 0; }, std::chrono::seconds(10)));
  mgr_->AddOneEntry("https://localhost/", "ma=600");
  EXPECT_TRUE(mgr_->HasValidAltsvcCache("https://localhost/"));

  // On the main runner it happens at once.
  mgr_->DeleteOneEntry("https://localhost/", false);
  mgr_->OnNetworkStateChanged(wNet::VorlNetworkState::kDisconnected, "");
  EXPECT_EQ(mgr_->BlockedCount(), 0u);
}

TEST_F(AltSvc, SingletonIsMadeOnceUnderRace) {
  AlternativeServiceMgr::DestroyInstance();
  // Each thread writes only its own preallocated slot and all are joined before the reading, so
  // the vector needs no lock.
  std::vector<AlternativeServiceMgr*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = AlternativeServiceMgr::GetInstance(); });
  }
  for (auto& t : threads) t.join();
  for (AlternativeServiceMgr* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(AlternativeServiceMgr::GetInstance(), seen[0]);
}

TEST(AlternativeServiceRecord, ValuesAndText) {
  AlternativeService none;
  EXPECT_EQ(none.protocol, NextProtocol::kUnknown);
  EXPECT_EQ(none.port, 0);
  AlternativeService h2(NextProtocol::kH2, "alt.test", 443, 9);
  EXPECT_EQ(h2.ToString(), "h2 alt.test:443");
  EXPECT_EQ(AlternativeService(NextProtocol::kH3, "a", 1, 0).ToString(), "h3 a:1");
  EXPECT_EQ(AlternativeService(NextProtocol::kHttp11, "a", 80, 0).ToString(), "http/1.1 a:80");
  EXPECT_EQ(AlternativeService(static_cast<NextProtocol>(7), "a", 1, 0).ToString().rfind("unknown", 0), 0u);
  AlternativeService copy = h2;
  EXPECT_TRUE(copy == h2);
  copy.value = 10;
  EXPECT_FALSE(copy == h2);
  std::vector<AlternativeService> out{h2};
  AlternativeServiceMgr::GetInstance()->ParseAltsvc("h3=\":443\"", out);
  EXPECT_EQ(out.size(), 1u);
  // No fixture cleans up here, so the singleton used above is destroyed by hand.
  AlternativeServiceMgr::DestroyInstance();
}

}  // namespace
