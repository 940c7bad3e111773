// Proxy telemetry through recording host services.
#include "wNet/proxy/proxy_resolve_telemetry.h"

#include <gtest/gtest.h>

#include "host/main_loop.h"
#include "settings/settings.h"
#include "telemetry_recorders.h"

namespace {

using VorlProxy::proxy_env;
using VorlProxy::proxy_resolve_telemetry;

// Both objects are reached through instance() and outlive a test, so they are reset on both sides
// of it. Without that, error kinds remembered from one test could suppress events in the next, and
// leftover environment values would show up in its dimensions.
class ProxyTelemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_resolve_telemetry::instance().reset();
    proxy_env::instance().reset();
  }
  void TearDown() override {
    platform::settings::ClearOverrides();
    proxy_resolve_telemetry::instance().reset();
    proxy_env::instance().reset();
  }
  // Error and configuration events are delivered only when this loop runs, so tests drive it
  // before looking at events(). Latency histograms arrive during the RecordLatency call and need
  // no loop.
  host::MainLoop loop_;
};

TEST_F(ProxyTelemetry, LatencySamplesCarryBucketsDimensionsAndCategory) {
  wnet_test::RecordingTelemetry telemetry;
  proxy_env& env = proxy_env::instance();
  // The dimension holds mapped values: browser type 4 is expected as "5" because MapBrowserType
  // shifts it by one, while proxy settings 6 stay "6".
  env.set_browser_type(4);
  env.set_resolver(VorlProxy::kEnvResolverWinINet);
  env.set_proxy_settings(6);
  env.set_pac_cached(true);
  struct Case {
    int process_type;
    uint8_t kind;
    int32_t metric;
    int32_t category;
  };
  // The category follows the process type, 1 giving 3 and 2 giving 4. Kind 5 has no metric of its
  // own, yet its sample is still reported, under metric 0.
  const Case cases[] = {{1, VorlProxy::kLatencyWinHttp, 11, 3}, {2, VorlProxy::kLatencyPacRun, 13, 4},
                        {1, 9, 12, 3},                          {1, 5, 0, 3}};
  for (const Case& c : cases) {
    // The setting is changed between calls and each sample must carry its own category, so the
    // process type has to be looked up for each sample rather than once.
    platform::settings::Set("process_type", c.process_type);
    proxy_resolve_telemetry::instance().RecordLatency(c.kind, 150);
  }
  const auto samples = telemetry.histograms();
  ASSERT_EQ(samples.size(), std::size(cases));
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    EXPECT_EQ(s.sample.metric_id, cases[i].metric) << i;
    EXPECT_EQ(s.category, cases[i].category) << i;
    EXPECT_EQ(s.sample.value, 150);
    // Checked before the search below, whose result is dereferenced. lower_bound gives the first
    // bound not less than 150, so 500 also means that the bound before it, if there is one, is
    // under 150.
    ASSERT_EQ(s.sample.bucket_bounds.size(), 10u);
    // 150 falls in the bucket bounded by 500.
    EXPECT_EQ(*std::lower_bound(s.sample.bucket_bounds.begin(), s.sample.bucket_bounds.end(), 150), 500);
    EXPECT_EQ(s.sample.fixed_a, 14);
    EXPECT_EQ(s.sample.fixed_b, 13);
    EXPECT_EQ(s.sample.fixed_c, 5);
    ASSERT_EQ(s.dimensions.size(), 1u);
    // The recorder stamps the dimension with the id it was asked for, so this checks which
    // dimension the code requested.
    EXPECT_EQ(s.dimensions[0].id, 43);
    EXPECT_EQ(s.dimensions[0].fields.at("browser_type"), "5");
    EXPECT_EQ(s.dimensions[0].fields.at("resolver"), "2");
    EXPECT_EQ(s.dimensions[0].fields.at("proxy_settings"), "6");
    EXPECT_EQ(s.dimensions[0].fields.at("pac_cached"), "1");
    EXPECT_EQ(s.dimensions[0].fields.at("vorl_domain_in_predetect"), "0");
  }
}

TEST_F(ProxyTelemetry, MissingServicesSkipReports) {
  proxy_resolve_telemetry::instance().RecordLatency(VorlProxy::kLatencyWinHttp, 1);
  proxy_resolve_telemetry::instance().RecordError(VorlProxy::kProxyResolverErrorWinHttp, 12002);
  // Runs the loop while no service is registered. The recorder appears only afterwards, and the
  // second pass shows that nothing was kept back for it.
  loop_.RunOnce();
  wnet_test::RecordingTelemetry telemetry;
  loop_.RunOnce();
  EXPECT_TRUE(telemetry.histograms().empty());
  EXPECT_TRUE(telemetry.events().empty());
}

// Repeats are judged by kind, not by code: 12002 and 12015 both belong to kind 2, so the second is
// dropped. One first event, five for kinds 10 to 14 and one for the returning kind 2 make seven.
TEST_F(ProxyTelemetry, OneErrorEventPerKindWhileAmongTheLastFive) {
  wnet_test::RecordingTelemetry telemetry;
  auto& t = proxy_resolve_telemetry::instance();
  t.RecordError(2, 12002);
  t.RecordError(2, 12015);  // still among the last five: nothing
  for (int kind = 10; kind < 15; ++kind) t.RecordError(kind, kind);
  t.RecordError(2, 12178);  // pushed out by five others: reported again
  ASSERT_TRUE(loop_.RunUntil([&] { return telemetry.events().size() >= 7; }, std::chrono::seconds(10)));
  // RunUntil stops as soon as seven events are there; one more pass gives an unwanted eighth the
  // chance to arrive before the exact count.
  loop_.RunOnce();
  const auto events = telemetry.events();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(wnet_test::ItemValue(events[0].record, "error_code"), 12002);
  EXPECT_EQ(wnet_test::ItemValue(events[6].record, "error_code"), 12178);
  EXPECT_EQ(wnet_test::ItemValue(events[6].record, "error_event"), 2);
  EXPECT_EQ(events[0].record.header_a, 13);
  EXPECT_EQ(events[0].record.header_b, 5);
  EXPECT_EQ(events[0].record.header_c, 14);
  EXPECT_EQ(events[0].record.flag, 1);
}

TEST_F(ProxyTelemetry, ConfigurationEventReadsTheEnvironmentWhenItRuns) {
  wnet_test::RecordingTelemetry telemetry;
  proxy_env& env = proxy_env::instance();
  EXPECT_FALSE(env.changed());
  env.set_proxy_settings(3);
  EXPECT_TRUE(env.changed());
  env.clear_changed();
  // Storing the value already held must not raise the changed flag again.
  env.set_proxy_settings(3);
  EXPECT_FALSE(env.changed());
  proxy_resolve_telemetry::instance().fillProxyConfigEventsInfo(0, 0, false);
  // Set after the event was requested but before the loop runs; the resolver value 3 expected
  // below shows that the environment is read at delivery.
  env.set_resolver(VorlProxy::kEnvResolverSync);
  ASSERT_TRUE(loop_.RunUntil([&] { return !telemetry.events().empty(); }, std::chrono::seconds(10)));
  const auto events = telemetry.events();
  const auto& record = events[0].record;
  // ItemValue also returns -1 for an absent item, so this line and the next hold whether the item
  // is missing or carries -1.
  EXPECT_EQ(wnet_test::ItemValue(record, "error_code"), -1);
  EXPECT_EQ(wnet_test::ItemValue(record, "error_event"), -1);
  EXPECT_EQ(wnet_test::ItemValue(record, "resolver"), 3);
  EXPECT_EQ(wnet_test::ItemValue(record, "proxy_settings"), 3);
  EXPECT_EQ(wnet_test::ItemValue(record, "browser_type"), 1);
}

// The maps are probed at and just past their edges. Browser types 1 and 5 move up by one and 0 and
// 6 fall back to 1; proxy settings 0 and 8 also become 1, while resolver 4 and latency kind 6
// become 0.
TEST(ProxyTelemetryMaps, Table) {
  EXPECT_EQ(proxy_resolve_telemetry::MapBrowserType(1), 2);
  EXPECT_EQ(proxy_resolve_telemetry::MapBrowserType(5), 6);
  EXPECT_EQ(proxy_resolve_telemetry::MapBrowserType(0), 1);
  EXPECT_EQ(proxy_resolve_telemetry::MapBrowserType(6), 1);
  EXPECT_EQ(proxy_resolve_telemetry::MapResolver(3), 3);
  EXPECT_EQ(proxy_resolve_telemetry::MapResolver(4), 0);
  EXPECT_EQ(proxy_resolve_telemetry::MapProxySettings(7), 7);
  EXPECT_EQ(proxy_resolve_telemetry::MapProxySettings(1), 1);
  EXPECT_EQ(proxy_resolve_telemetry::MapProxySettings(0), 1);
  EXPECT_EQ(proxy_resolve_telemetry::MapProxySettings(8), 1);
  const std::pair<uint8_t, int32_t> kinds[] = {{1, 7}, {2, 8}, {3, 9}, {4, 13}, {7, 10}, {8, 11}, {9, 12}, {6, 0}};
  for (auto [kind, metric] : kinds) EXPECT_EQ(proxy_resolve_telemetry::MapLatencyKind(kind), metric) << int(kind);
}

}  // namespace
