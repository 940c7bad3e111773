// The hub's telemetry reports through the host telemetry stand-in: limiter counters, the lane-switch
// event and its records, and silence when the host module or a record kind is missing.
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "wNet/Telemetry/host_telemetry_standin.h"
#include "wNet/Telemetry/web_request_telemetry.h"

namespace wnet_ratelimit_test {
namespace {

using wNet::WebRequestTelemetryReporter;
using wNet::host_telemetry::TelemetryStandIn;

class HubTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TelemetryStandIn::Instance().Reset();
    TelemetryStandIn::Instance().Install();
  }
  void TearDown() override {
    TelemetryStandIn::Instance().Remove();
    TelemetryStandIn::Instance().Reset();
    platform::settings::ClearOverrides();
  }
};

TEST_F(HubTelemetryTest, LimiterCounters) {
  struct Case {
    int kind;
    int32_t counter;  // 0: none
  };
  const Case cases[] = {{0, 163}, {1, 164}, {2, 0}, {-1, 0}};
  for (const Case& c : cases) {
    TelemetryStandIn::Instance().Reset();
    WebRequestTelemetryReporter::GetInstance().ReportHubLimiterEvent(c.kind);
    const auto counters = TelemetryStandIn::Instance().Counters();
    ASSERT_EQ(counters.size(), c.counter != 0 ? 1u : 0u) << c.kind;
    if (c.counter == 0) continue;
    EXPECT_EQ(counters[0].op, "Count");
    EXPECT_EQ(counters[0].first_id, c.counter);
    EXPECT_EQ(counters[0].count, 1);
    EXPECT_EQ(counters[0].value, 0);
    EXPECT_EQ(counters[0].category, 3);
  }
  // The category follows this setting at the time of the report: the same reporter gave 3 a moment
  // ago and must give 4 now.
  platform::settings::Set("process_type", 2);
  WebRequestTelemetryReporter::GetInstance().ReportHubLimiterEvent(0);
  EXPECT_EQ(TelemetryStandIn::Instance().Counters().back().category, 4);
}

TEST_F(HubTelemetryTest, LaneSwitchEvent) {
  WebRequestTelemetryReporter::GetInstance().ReportLaneSwitch(2, 1, "high", "reserve", 1);
  auto events = TelemetryStandIn::Instance().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].header.event_id, 17);
  EXPECT_EQ(events[0].header.fixed_5, 5);
  EXPECT_EQ(events[0].header.fixed_14, 14);
  EXPECT_EQ(events[0].header.last, 0);
  ASSERT_EQ(events[0].records.size(), 4u);
  EXPECT_EQ(events[0].records[0]->Kind(), 45);
  EXPECT_EQ(events[0].records[1]->Kind(), 55);
  EXPECT_EQ(events[0].records[2]->Kind(), 27);
  EXPECT_EQ(events[0].records[3]->Kind(), 42);
  const auto fields = events[0].records[0]->Fields();
  ASSERT_EQ(fields.size(), 5u);
  // The numbers do not follow the order of the call: it passed 2 and then 1, the record holds 1
  // and then 2. The two texts keep their order.
  EXPECT_EQ(fields[0].int_value, 1);
  EXPECT_EQ(fields[1].int_value, 2);
  EXPECT_EQ(fields[2].text, "high");
  EXPECT_EQ(fields[3].text, "reserve");
  EXPECT_EQ(fields[4].int_value, 1);

  // A kind the host does not make is left out; the event still goes.
  TelemetryStandIn::Instance().Reset();
  TelemetryStandIn::Instance().RefuseRecordKind(45);
  TelemetryStandIn::Instance().RefuseRecordKind(27);
  WebRequestTelemetryReporter::GetInstance().ReportLaneSwitch(1, 12, "high", "reserve", 1);
  events = TelemetryStandIn::Instance().Events();
  ASSERT_EQ(events.size(), 1u);
  // The first and third of the four records are refused; the other two close up in their old
  // order, with no empty slot between them.
  ASSERT_EQ(events[0].records.size(), 2u);
  EXPECT_EQ(events[0].records[0]->Kind(), 55);
  EXPECT_EQ(events[0].records[1]->Kind(), 42);
}

TEST_F(HubTelemetryTest, SilentWithoutTheHostModule) {
  TelemetryStandIn::Instance().Remove();
  WebRequestTelemetryReporter::GetInstance().ReportHubLimiterEvent(0);
  WebRequestTelemetryReporter::GetInstance().ReportLaneSwitch(2, 1, "low", "normal", 1);
  EXPECT_TRUE(TelemetryStandIn::Instance().Counters().empty());
  EXPECT_TRUE(TelemetryStandIn::Instance().Events().empty());
}

}  // namespace
}  // namespace wnet_ratelimit_test
