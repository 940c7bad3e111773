// Server-driven rate limiting: the switches, the registry's lookups and ranks, evaluation through
// the framework's executor, the test hook, the aggregator, and the registry under several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/main_loop.h"
#include "ratelimit_test_util.h"
#include "settings/settings.h"
#include "wNet/RequestHub/ratelimit/server_rate_limit_settings.h"

namespace wnet_ratelimit_test {
namespace {

using namespace wNet::ratelimit;
using wNet::RateLimitDecision;

constexpr int32_t kCounterCheck = 369;
constexpr int32_t kCounterBlock = 371;
constexpr int32_t kCounterRetryWaiting = 372;

// Settings values for the duration of a test.
class SettingsScope {
 public:
  // Drops every settings override, not just the keys set through this object, so of two
  // overlapping scopes the first to end clears both. Being a destructor, it also runs when an
  // ASSERT leaves the test early.
  ~SettingsScope() { platform::settings::ClearOverrides(); }
  void Set(const std::string& key, const Json::Value& value) { platform::settings::Set(key, value); }
};

// Builds an answer that carries a retry time and no policies. The scope, together with whether
// path or pattern is filled, decides the key the registry files it under; the host scope needs
// neither of the two.
ParsedRateLimitResponse Response429(const std::string& host, const std::string& path, int32_t scope, int64_t ms,
                                    const std::string& pattern = "") {
  ParsedRateLimitResponse parsed;
  parsed.is429 = 1;
  parsed.scope = scope;
  parsed.host = host;
  parsed.path = path;
  parsed.apiPattern = pattern;
  parsed.retryAfter = RetryAfterValue{ms, RetryAfterSource_Header, 0};
  return parsed;
}

// Under a ServerLimitingScope this clock stands still until AdvanceMs, so an Update and a later
// evaluation see the same instant and remaining times can be compared exactly.
int64_t Now() { return MonotonicNowNs(); }

// The toggle arrives as text or as a number, the policy as a number, and the smaller of the two
// wins. A value that is no number or lies outside 0 to 3 leads to mode 1, which is also the mode
// when nothing is set.
TEST(ServerRateLimitSettings, ClientMode) {
  struct Case {
    Json::Value toggle;  // null: unset
    Json::Value policy;
    int mode;
  };
  // For example, "2" with policy 3 gives 2, and "3" with policy 2 gives 2 as well. "12" gives 1,
  // so it is neither cut to its first digit nor clamped to 3.
  const Case cases[] = {
      {"2", 3, 2},  {"3", 2, 2},  {"12", 3, 1}, {"x", 3, 1}, {"", 3, 1},
      {"0", 3, 0},  {"3", -1, 1}, {"3", 7, 1},  {Json::Value(), Json::Value(), 1}, {3, 3, 3},
  };
  for (const Case& c : cases) {
    // A new scope for each row clears the previous row's values; otherwise a null column would
    // inherit them instead of meaning unset.
    SettingsScope settings;
    if (!c.toggle.isNull()) settings.Set("toggle.web.web_request_ratelimit_client_mode", c.toggle);
    if (!c.policy.isNull()) settings.Set("policy.56", c.policy);
    EXPECT_EQ(GetRateLimitClientMode(), c.mode) << c.toggle.toStyledString() << " / " << c.policy.toStyledString();
  }
}

// The rows fix the precedence: the override beats the policy, the policy beats the toggle, and
// with none of them limiting is off. The toggle text is case-sensitive, so "TRUE" does not switch
// it on.
TEST(ServerRateLimitSettings, ServerSwitch) {
  struct Case {
    Json::Value toggle;
    Json::Value policy;
    int override_value;  // -1: none
    bool enabled;
  };
  const Case cases[] = {
      {"true", Json::Value(), -1, true},   {"TRUE", Json::Value(), -1, false}, {"false", true, -1, true},
      {Json::Value(), false, -1, false},   {"true", true, 0, false},           {Json::Value(), false, 1, true},
      {Json::Value(), Json::Value(), -1, false},
  };
  for (const Case& c : cases) {
    SettingsScope settings;
    if (!c.toggle.isNull()) settings.Set("toggle.web.web_request_ratelimit_server_enabled", c.toggle);
    if (!c.policy.isNull()) settings.Set("policy.55", c.policy);
    // The override lives in the shared hook and outlasts the row. No ServerLimitingScope resets it
    // in this test, so each row sets its own value, -1 included, and puts -1 back at the end.
    GetRateLimitTestHook()->SetServerLimitingOverride(c.override_value);
    EXPECT_EQ(IsServerRateLimitEnabled(), c.enabled)
        << c.toggle.toStyledString() << " / " << c.policy.toStyledString() << " / " << c.override_value;
    // The service face offered to other modules has to agree with the internal switch for every
    // row.
    EXPECT_EQ(GetWebRateLimit()->IsServerLimitingEnabled(), c.enabled);
    GetRateLimitTestHook()->SetServerLimitingOverride(-1);
  }
}

TEST(ServerRateLimitRegistry, LookupRanksAndRetryPrecedence) {
  ServerLimitingScope scope;
  ServerRateLimitRegistry& registry = ServerRateLimitRegistry::Instance();
  // The waits are chosen so that the highest rank has the shortest one: pattern 5 s, exact path 10
  // s, host 20 s. A lookup that picked the longest or the latest retry would therefore give a
  // different number.
  registry.Update(Response429("h.test", "/api/users/42/files", RateLimitScope_Api, 10'000), Now());
  registry.Update(Response429("h.test", "", RateLimitScope_Host, 20'000), Now());
  registry.Update(Response429("h.test", "", RateLimitScope_Api, 5'000, "/api/users/{id}/files"), Now());
  registry.Update(Response429("other.test", "/api/users/42/files", RateLimitScope_Api, 30'000), Now());
  registry.Update(Response429("h.test", "", RateLimitScope_Service, 30'000), Now());  // no key
  EXPECT_EQ(registry.EntryCount(), 4u);

  // The retry time and the key are checked together, because the key tells which of several
  // matching entries supplied the answer.
  struct Case {
    const char* path;
    int64_t retry_ms;
    int32_t kind;
    const char* pattern;
  };
  const Case cases[] = {
      {"/api/users/42/files", 5'000, RateLimitScope_Api, "/api/users/{id}/files"},  // pattern beats path and host
      {"/api/users/7/files", 5'000, RateLimitScope_Api, "/api/users/{id}/files"},
      {"/api/other", 20'000, RateLimitScope_Host, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Fresh outputs for each row, so that a result cannot be carried over from the row before.
    RateLimitDecision decision;
    RateLimitKey key;
    EvaluateServerRateLimit(c.path, "h.test", Now(), decision, key);
    EXPECT_EQ(decision.blocked, 1);
    EXPECT_EQ(decision.reason, wNet::RateLimitReason_RetryWaiting);
    EXPECT_EQ(decision.retry_after_ms, c.retry_ms);
    EXPECT_EQ(decision.ToErrorCode(), 132);
    EXPECT_EQ(key.kind, c.kind);
    EXPECT_EQ(key.apiPattern, c.pattern);
  }
  // The pattern's retry runs out first; then the exact path's retry wins over the host's.
  ServerLimitingScope::AdvanceMs(5'000);
  // After 5 s the exact path has 10'000 - 5'000 = 5'000 ms left and the host 15'000. That equals
  // the pattern's original wait, so the key's path is checked too, to show which entry answered.
  // The later calls reuse both outputs and rely on each evaluation overwriting them.
  RateLimitDecision decision;
  RateLimitKey key;
  EvaluateServerRateLimit("/api/users/42/files", "h.test", Now(), decision, key);
  EXPECT_EQ(decision.retry_after_ms, 5'000);
  EXPECT_EQ(key.path, "/api/users/42/files");
  // Now 20 s have passed since the updates, exactly the host's retry. A retry blocks up to its end
  // but not at it, so the request goes with 0 ms left, while other.test still has 10 s to wait.
  ServerLimitingScope::AdvanceMs(15'000);
  EvaluateServerRateLimit("/api/other", "h.test", Now(), decision, key);
  EXPECT_EQ(decision.blocked, 0);
  EvaluateServerRateLimit("/api/users/42/files", "h.test", Now(), decision, key);
  EXPECT_EQ(decision.blocked, 0);
  EXPECT_EQ(registry.EntryCount(), 1u);  // run-out entries without contexts are gone; other.test stays
}

TEST(ServerRateLimitRegistry, PoliciesBlockThroughTheExecutorAndExpireAfterAnHour) {
  ServerLimitingScope scope;
  // is429 stays unset: an answer with only limit information is enough to store policies. The
  // scope is left at its default too, and the entry is still filed under the path, as the key
  // check below shows.
  ParsedRateLimitResponse parsed;
  parsed.hasLimitInfo = 1;
  parsed.host = "h.test";
  parsed.path = "/p";
  // Windows are given in seconds: "two" allows 2 requests in 10 s, "five" allows 5 in 1 s. Both
  // apply to the same path, and the one that runs out first refuses the request.
  parsed.policies = ParseRateLimitPolicyHeader("\"two\";q=2;w=10, \"five\";q=5;w=1");
  ServerRateLimitRegistry::Instance().Update(parsed, Now());

  RateLimitDecision decision;
  RateLimitKey key;
  // An evaluation is not a mere query: each one that passes uses up quota, so these two calls
  // spend all of "two".
  for (int i = 0; i < 2; ++i) {
    EvaluateServerRateLimit("/p", "h.test", Now(), decision, key);
    EXPECT_EQ(decision.blocked, 0) << i;
  }
  // The third call finds "two" at 2 of 2 while "five" has used only 2 of 5. The clock has not
  // moved since the first call, so the wait is the whole window of 10'000 ms.
  EvaluateServerRateLimit("/p", "h.test", Now(), decision, key);
  EXPECT_EQ(decision.blocked, 1);
  EXPECT_EQ(decision.policy.str(), "two");
  EXPECT_EQ(decision.ToErrorCode(), 133);
  EXPECT_EQ(decision.retry_after_ms, 10'000);
  EXPECT_EQ(decision.ToRejectText().str(), "type=server;reason=quota;retry_after_ms=10000;policy=two");
  EXPECT_EQ(key.path, "/p");
  // Other paths are not affected.
  EvaluateServerRateLimit("/q", "h.test", Now(), decision, key);
  EXPECT_EQ(decision.blocked, 0);

  // One full window later the quota is available again, so the wait reported above was exact.
  ServerLimitingScope::AdvanceMs(10'000);
  EvaluateServerRateLimit("/p", "h.test", Now(), decision, key);
  EXPECT_EQ(decision.blocked, 0);
  // This is 3'600 s after the last evaluation and 3'610 s after the Update, so the test does not
  // settle which of the two starts the hour. The Lookup below drops the expired entry itself,
  // which is why the count is read after it.
  ServerLimitingScope::AdvanceMs(3'600'000);
  EXPECT_EQ(ServerRateLimitRegistry::Instance().Lookup("/p", "h.test", Now()).contexts.size(), 0u);
  EXPECT_EQ(ServerRateLimitRegistry::Instance().EntryCount(), 0u);
}

// A policy window far past a day (68 years at most) blocks for at most a day, as a Retry-After does.
TEST(ServerRateLimitRegistry, APolicyWindowBlocksForAtMostADay) {
  ServerLimitingScope scope;
  ParsedRateLimitResponse parsed;
  parsed.hasLimitInfo = 1;
  parsed.host = "h.test";
  parsed.path = "/long";
  // The window is the largest signed 32-bit number of seconds, and a quota of 1 makes the second
  // request hit it at once.
  parsed.policies = ParseRateLimitPolicyHeader("\"long\";q=1;w=2147483647");
  ServerRateLimitRegistry::Instance().Update(parsed, Now());
  RateLimitDecision decision;
  RateLimitKey key;
  EvaluateServerRateLimit("/long", "h.test", Now(), decision, key);
  EXPECT_EQ(decision.blocked, 0);
  EvaluateServerRateLimit("/long", "h.test", Now(), decision, key);
  EXPECT_EQ(decision.blocked, 1);
  EXPECT_GT(decision.retry_after_ms, 0);
  EXPECT_LE(decision.retry_after_ms, kMaxRetryAfterMs);
  // The cap holds for the block itself and not only for the reported wait: a day later the request
  // goes, although the stated window is far from over.
  ServerLimitingScope::AdvanceMs(kMaxRetryAfterMs);
  EvaluateServerRateLimit("/long", "h.test", Now(), decision, key);
  EXPECT_EQ(decision.blocked, 0);
}

// The first half overfills the table with different paths, the second overfills one entry with
// different policy names.
TEST(ServerRateLimitRegistry, EntriesAndContextsAreCappedOldestFirst) {
  ServerLimitingScope scope;
  ServerRateLimitRegistry& registry = ServerRateLimitRegistry::Instance();
  // The clock stands still here, so all entries carry the same time, and the first one inserted
  // must still be the one to leave.
  for (size_t i = 0; i < kMaxRegistryEntries + 10; ++i) {
    registry.Update(Response429("h.test", "/p" + std::to_string(i), RateLimitScope_Api, 60'000), Now());
  }
  EXPECT_EQ(registry.EntryCount(), kMaxRegistryEntries);
  RateLimitDecision decision;
  RateLimitKey key;
  // Its 60 s retry cannot have run out on a stopped clock, so passing proves that the entry was
  // dropped.
  EvaluateServerRateLimit("/p0", "h.test", Now(), decision, key);
  EXPECT_EQ(decision.blocked, 0);  // dropped
  EvaluateServerRateLimit("/p" + std::to_string(kMaxRegistryEntries + 9), "h.test", Now(), decision, key);
  EXPECT_EQ(decision.blocked, 1);
  // Empties the full table, so the second half measures only the cap on contexts.
  registry.Clear();

  ParsedRateLimitResponse parsed;
  parsed.hasLimitInfo = 1;
  parsed.host = "h.test";
  parsed.path = "/c";
  for (size_t i = 0; i < kMaxContextsPerEntry + 3; ++i) {
    // Every round reports a single policy under a new name for the same key. Contexts of earlier
    // rounds stay with the entry instead of being replaced, which is how it grows to the cap.
    parsed.policies = {RateLimitFramework::RateLimitConfig{std::string("p").append(std::to_string(i)), 1, 1000, 0, 0}};
    registry.Update(parsed, Now());
    // Gives each context its own time, so that the oldest one is unambiguous.
    ServerLimitingScope::AdvanceMs(1);
  }
  std::vector<RateLimitFramework::IRateLimitContext*> contexts =
      registry.GetContexts(RateLimitKey{RateLimitScope_Api, "h.test", "/c", ""});
  ASSERT_EQ(contexts.size(), kMaxContextsPerEntry);
  for (auto* context : contexts) EXPECT_NE(context->config().policy_name, "p0");
  // Contexts obtained from GetContexts are given back here once they have been read; the pointers
  // must not be used after this.
  ReleaseContexts(contexts);
}

TEST(ServerRateLimitRegistry, SaturatesHugeRetries) {
  ServerLimitingScope scope;
  // This many milliseconds cannot be turned into nanoseconds in 64 bits. The sum has to saturate,
  // because a wrapped value could land in the past and let the request through.
  GetRateLimitTestHook()->InjectRetryAfter("/p", "h.test", 1, INT64_MAX);
  RateLimitDecision decision;
  RateLimitKey key;
  EvaluateServerRateLimit("/p", "h.test", Now(), decision, key);
  EXPECT_EQ(decision.blocked, 1);
  EXPECT_EQ(decision.retry_after_ms, 86'400'000);  // remaining time is capped at a day
}

TEST(RateLimitTestHook, InjectsRetriesPoliciesAndResets) {
  ServerLimitingScope scope;
  IWebRateLimit* web = GetWebRateLimit();
  IRateLimitTestHook* hook = GetRateLimitTestHook();
  wNet::RateLimitDecision decision;

  hook->InjectRetryAfter("/a", "h.test", 1, 5'000);
  // CheckRequest returns true when the request is refused. It splits the URL through the face that
  // the scope registers, and the host and path it finds must match the injected ones.
  EXPECT_TRUE(web->CheckRequest("https://h.test/a", decision));
  EXPECT_EQ(decision.reason, wNet::RateLimitReason_RetryWaiting);
  EXPECT_LE(decision.retry_after_ms, 5'000);
  // The same decision object is passed again, so this also checks that a passing request clears
  // the earlier block.
  EXPECT_FALSE(web->CheckRequest("https://h.test/b", decision));
  EXPECT_EQ(decision.blocked, 0);
  ServerLimitingScope::AdvanceMs(5'000);
  EXPECT_FALSE(web->CheckRequest("https://h.test/a", decision));

  // An injected policy refuses the very first check, unlike one read from a header, which lets its
  // quota through first. An empty name is replaced by a default one.
  hook->InjectPolicy("/p", "h.test", 1, "");
  EXPECT_TRUE(web->CheckRequest("https://h.test/p", decision));
  EXPECT_EQ(decision.policy.str(), "ptf_test_policy");
  EXPECT_EQ(decision.ToErrorCode(), 133);

  // With scope 0 and no path the policy covers the whole host, so an arbitrary path is refused.
  hook->InjectPolicy("", "host.test", 0, "per_host");
  EXPECT_TRUE(web->CheckRequest("https://host.test/any/path", decision));
  EXPECT_EQ(decision.policy.str(), "per_host");

  // The placeholder stands for exactly one path segment: /u/9 matches, while /u/9/x has one
  // segment too many.
  hook->InjectPatternRetryAfter("/u/{id}", "h.test", 2'000);
  EXPECT_TRUE(web->CheckRequest("https://h.test/u/9", decision));
  EXPECT_FALSE(web->CheckRequest("https://h.test/u/9/x", decision));
  // The web service's checks leave the scheduler's statistics alone.
  EXPECT_EQ(hook->GetRejectCount(), 0);

  hook->Reset();
  EXPECT_EQ(hook->GetRejectCount(), 0);
  EXPECT_EQ(hook->GetLastRejectErrorCode(), 0);
  // Reset takes back the scope's override too, and with no setting in place limiting falls back to
  // off.
  EXPECT_FALSE(web->IsServerLimitingEnabled());
  // Limiting has to be on again for the next checks, since with it off a pass would not show that
  // the injected rules are gone.
  hook->SetServerLimitingOverride(1);
  EXPECT_FALSE(web->CheckRequest("https://h.test/u/9", decision));
  EXPECT_FALSE(web->CheckRequest("https://h.test/p", decision));
  // Null texts count as empty.
  hook->InjectRetryAfter(nullptr, nullptr, 1, 1'000);
  hook->InjectPolicy(nullptr, nullptr, 0, nullptr);
  EXPECT_FALSE(web->CheckRequest(nullptr, decision));
}

TEST(WebRateLimit, OnResponseFeedsTheRegistryAndCountsTelemetry) {
  ServerLimitingScope scope;
  IWebRateLimit* web = GetWebRateLimit();
  // An answer without the version header is not taken, whatever else it carries.
  EXPECT_FALSE(web->OnResponse({200, "https://h.test/x", {{"Other", "1"}}}));
  EXPECT_TRUE(web->OnResponse({200, "https://h.test/x", {{"qx-ratelimit-version", "1"}, {"RateLimit", "r=1"}}}));
  // The upper-case host is deliberate: the hit is counted under the lower-case key "h.test/x"
  // further down.
  EXPECT_TRUE(web->OnResponse({429, "https://H.test/x", {{"qx-ratelimit-version", "1"}, {"Retry-After", "3"}}}));
  EXPECT_FALSE(web->OnResponse({429, "not a url", {{"qx-ratelimit-version", "1"}}}));
  wNet::RateLimitDecision decision;
  EXPECT_TRUE(web->CheckRequest("https://H.test/x", decision));
  EXPECT_EQ(decision.retry_after_ms, 3'000);
  EXPECT_EQ(RateLimitTopNTrackingAggregator::GetInstance().HitCount("h.test/x"), 2u);  // the 429 and the block
  // The counters stand at 1 while the aggregator has 2 hits for the same URL, so hits and blocks
  // are counted separately.
  EXPECT_EQ(ServerLimitingScope::Telemetry().CounterCount(kCounterBlock), 1u);
  EXPECT_EQ(ServerLimitingScope::Telemetry().CounterCount(kCounterRetryWaiting), 1u);
  EXPECT_EQ(ServerLimitingScope::Telemetry().CounterCount(kCounterCheck), 1u);

  // With limiting off, even a 429 that carries the version header is left alone.
  GetRateLimitTestHook()->SetServerLimitingOverride(0);
  EXPECT_FALSE(web->OnResponse({429, "https://h.test/y", {{"qx-ratelimit-version", "1"}}}));
}

TEST(RateLimitAggregator, KeysOrderAndCaps) {
  struct KeyCase {
    const char* host;
    const char* api;
    const char* key;
  };
  // The host is lower-cased and a missing slash is added, so both spellings of items/list share
  // one key. An empty api leaves the host alone, and an empty host gives no key at all.
  const KeyCase keys[] = {
      {"Api.Example.TEST", "items/list", "api.example.test/items/list"},
      {"Api.Example.TEST", "/items/list", "api.example.test/items/list"},
      {"Api.Example.TEST", "", "api.example.test"},
      {"", "/x", ""},
  };
  for (const KeyCase& k : keys) EXPECT_EQ(MakeAggregatorKey(k.host, k.api), k.key);
  // A host-wide limit yields no key, although MakeAggregatorKey would return the bare host for an
  // empty api. For an api limit without a path, the pattern takes its place.
  EXPECT_EQ(MakeAggregatorKeyFromRateLimitKey(RateLimitKey{RateLimitScope_Host, "h", "", ""}), "");
  EXPECT_EQ(MakeAggregatorKeyFromRateLimitKey(RateLimitKey{RateLimitScope_Api, "H", "/p", ""}), "h/p");
  EXPECT_EQ(MakeAggregatorKeyFromRateLimitKey(RateLimitKey{RateLimitScope_Api, "H", "", "/u/{id}"}), "h/u/{id}");
  // Exactly 64 characters stay as they are; 65 are cut to 64 plus three dots, so the result can be
  // 67 long.
  EXPECT_EQ(TruncateForLog(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(TruncateForLog(std::string(65, 'a')), std::string(64, 'a') + "...");

  // Sorted by count, highest first, with ties in byte order. The 7 leads, and three keys with 5
  // compete for two places. Bytes must compare as unsigned: as a signed value 0xC3 is negative,
  // would sort before "a", and would push out b.example/y.
  const auto top = RateLimitTopNTrackingAggregator::SelectTopN(
      {{"a.example/x", 5}, {"b.example/y", 5}, {"c.example/z", 7}, {"\xC3.example", 5}}, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].first, "c.example/z");
  EXPECT_EQ(top[1].first, "a.example/x");
  EXPECT_EQ(top[2].first, "b.example/y");  // bytes above 0x7F sort after ASCII
  EXPECT_TRUE(RateLimitTopNTrackingAggregator::SelectTopN({{"a", 1}}, -1).empty());

  // Opened before the first RecordHit, because hits count only while limiting is on and the totals
  // below assume an empty table.
  ServerLimitingScope scope;
  auto& aggregator = RateLimitTopNTrackingAggregator::GetInstance();
  // These are 1025 different keys for a table of 1024, so only the last, k1024, finds no room and
  // is counted as untracked.
  for (int i = 0; i < 1025; ++i) aggregator.RecordHit(std::string("k").append(std::to_string(i)));
  EXPECT_EQ(aggregator.TrackedKeys(), 1024u);
  EXPECT_EQ(aggregator.UntrackedCount(), 1u);
  EXPECT_EQ(aggregator.HitCount("k1024"), 0u);
  // Flush returns the untracked hits, sends one event and empties the table. The event holds 50
  // records although 1024 keys were tracked.
  EXPECT_EQ(aggregator.Flush(), 1u);  // the one hit beyond the table
  const auto events = ServerLimitingScope::Telemetry().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].header.event_id, 46);
  EXPECT_EQ(events[0].records.size(), 50u);
  EXPECT_EQ(aggregator.TrackedKeys(), 0u);

  // Off: no hits, no blocks; checks still count in client mode 1.
  GetRateLimitTestHook()->SetServerLimitingOverride(0);
  aggregator.RecordHit("k");
  EXPECT_EQ(aggregator.TrackedKeys(), 0u);
  RecordRateLimitBlock();
  EXPECT_EQ(ServerLimitingScope::Telemetry().CounterCount(kCounterBlock), 0u);
  EXPECT_TRUE(RecordRateLimitCheck());
  EXPECT_EQ(ServerLimitingScope::Telemetry().CounterCount(kCounterCheck), 1u);
  SettingsScope settings;
  // Both settings are raised to 2 because the smaller one decides the mode. In client mode 2 with
  // server limiting off, a check is no longer counted.
  settings.Set("policy.56", 2);
  settings.Set("toggle.web.web_request_ratelimit_client_mode", "2");
  EXPECT_FALSE(RecordRateLimitCheck());
}

TEST(RateLimitAggregator, StartedOnceFlushesEveryDayOnTheMainRunner) {
  // Declared before the scope and so destroyed after it: the scope's destructor removes the
  // pending flush task while the loop still exists.
  host::MainLoop loop;
  ServerLimitingScope scope;
  auto& aggregator = RateLimitTopNTrackingAggregator::GetInstance();
  aggregator.Start();
  aggregator.Start();
  aggregator.RecordHit("h.test/a");
  aggregator.RecordHit("h.test/a");
  aggregator.RecordHit("h.test/b");
  // One millisecond short of a day nothing may run; the next millisecond makes the flush due.
  ServerLimitingScope::AdvanceMs(86'400'000 - 1);
  EXPECT_EQ(loop.RunOnce(), 0u);
  ServerLimitingScope::AdvanceMs(1);
  ASSERT_TRUE(loop.RunUntil([] { return !ServerLimitingScope::Telemetry().Events().empty(); },
                            std::chrono::seconds(10)));
  auto events = ServerLimitingScope::Telemetry().Events();
  ASSERT_EQ(events.size(), 1u);
  // Two keys give two records, with the more frequent one first: h.test/a with 2 hits, then
  // h.test/b with 1.
  ASSERT_EQ(events[0].records.size(), 2u);
  std::string key;
  int64_t count = 0;
  ASSERT_TRUE(events[0].records[0]->GetText("key", key));
  ASSERT_TRUE(events[0].records[0]->GetInt("count", count));
  EXPECT_EQ(key, "h.test/a");
  EXPECT_EQ(count, 2);
  // The flush scheduled the next one a day later.
  aggregator.RecordHit("h.test/c");
  ServerLimitingScope::AdvanceMs(86'400'000);
  ASSERT_TRUE(loop.RunUntil([] { return ServerLimitingScope::Telemetry().Events().size() == 2; },
                            std::chrono::seconds(10)));
}

// Workers record hits while the daily flushes run on the main loop (the clock moved a day at a
// time): every hit made is either sent in some day's report or counted as beyond the table.
TEST(RateLimitAggregator, HitsFromThreadsDuringDailyFlushesAreAllAccountedFor) {
  host::MainLoop loop;
  ServerLimitingScope scope;
  auto& aggregator = RateLimitTopNTrackingAggregator::GetInstance();
  aggregator.Start();
  constexpr int kThreads = 3;
  constexpr int kHits = 2000;
  constexpr int kKeys = 40;  // fewer than the report's 50: every tracked key is sent
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. It also shifts the key sequence, so the workers tend to hit different keys at the same
    // time.
    threads.emplace_back([t, &aggregator] {
      for (int i = 0; i < kHits; ++i) aggregator.RecordHit("h.test/k" + std::to_string((i + t) % kKeys));
    });
  }
  // Each day's flush posts the next: wait for the report count to move before the next day.
  const auto flushes = [] {
    size_t n = 0;
    for (const auto& event : ServerLimitingScope::Telemetry().Events()) n += event.header.event_id == 46 ? 1 : 0;
    return n;
  };
  // Adds up the counts of all reports, because hits for one key may be spread over several days.
  const auto sent_hits = [] {
    uint64_t total = 0;
    for (const auto& event : ServerLimitingScope::Telemetry().Events()) {
      for (const auto& record : event.records) {
        int64_t count = 0;
        if (record->GetInt("count", count)) total += static_cast<uint64_t>(count);
      }
    }
    return total;
  };
  for (int day = 0; day < 5; ++day) {
    // Both values are read before the clock moves. With keys pending, the flush must send a
    // report, so the report count has to rise; with none pending, an empty table is accepted as
    // well.
    const size_t before = flushes();
    const uint64_t pending = aggregator.TrackedKeys();
    ServerLimitingScope::AdvanceMs(86'400'000);
    // A day with no hits sends nothing but still posts the next flush: wait for the table to empty.
    ASSERT_TRUE(loop.RunUntil([&] { return flushes() > before || (pending == 0 && aggregator.TrackedKeys() == 0); },
                              std::chrono::seconds(30)));
  }
  // The workers must be finished before the last Flush, or hits made after it would be in no
  // report.
  for (std::thread& thread : threads) thread.join();
  const uint64_t untracked = aggregator.Flush();
  // The 40 keys never fill the table of 1024, so no hit is untracked and the reports alone must
  // add up to 3 * 2000 = 6000.
  EXPECT_EQ(untracked, 0u);
  EXPECT_EQ(sent_hits() + untracked, static_cast<uint64_t>(kThreads) * kHits);
}

// The registry, the statistics and the override from several threads at once: the hub's drain,
// the runner's heartbeat and other modules' checks. Run under --tsan.
TEST(ServerRateLimitRegistry, SeveralThreadsAtOnce) {
  ServerLimitingScope scope;
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> blocked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &blocked] {
      IWebRateLimit* web = GetWebRateLimit();
      for (int i = 0; i < kRounds; ++i) {
        // The remainders by 7 and by 3 combine to 21 different host and path pairs, which is the
        // bound on entries checked at the end.
        const std::string path = "/p" + std::to_string(i % 7);
        const std::string url = "https://h" + std::to_string(i % 3) + ".test" + path;
        // The thread number shifts the choice, so different operations meet on the same URL. Two
        // of the five values lead to a check, which makes 120 checks per thread and 480 in all.
        switch ((i + t) % 5) {
          case 0:
            (void)web->OnResponse({429, url, {{"qx-ratelimit-version", "1"}, {"Retry-After", "1"}}});
            break;
          case 1:
            (void)web->OnResponse({200, url, {{"qx-ratelimit-version", "1"}, {"RateLimit-Policy", "p;q=3;w=1"}}});
            break;
          case 2:
            // Writes the value that is already set: the outcome stays the same, but the write runs
            // alongside the other threads' reads of the switch.
            GetRateLimitTestHook()->SetServerLimitingOverride(1);
            break;
          default: {
            wNet::RateLimitDecision decision;
            if (web->CheckRequest(url.c_str(), decision)) blocked.fetch_add(1);
          }
        }
      }
    });
  }
  // Moves the clock by 5 s in total while the workers run. Retries and windows last 1 s, so they
  // can run out in the middle of lookups and updates.
  for (int i = 0; i < 50; ++i) {
    ServerLimitingScope::AdvanceMs(100);
    (void)GetRateLimitTestHook()->GetRejectCount();
  }
  // Joined before the scope ends, because the workers' checks use the URL face and the manual
  // clock that it takes away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(blocked.load(), 0);
  EXPECT_LE(ServerRateLimitRegistry::Instance().EntryCount(), 21u);
}

}  // namespace
}  // namespace wnet_ratelimit_test
