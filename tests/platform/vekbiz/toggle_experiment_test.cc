/*
 * Tests three kinds of switch. Feature toggles and experiments are both read from the settings,
 * under keys such as toggle.web.name and experiment.name, but differ in which values count as on.
 * The proxy module uses no settings here: it is inactive until a test installs an adapter.
 * Listeners and adapters are handed over as pointers to local objects, so the tests take them back
 * before those objects go out of scope.
 */
#include "vekbiz/experiment.h"
#include "vekbiz/feature_toggle.h"
#include "vekbiz/proxy_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_fixture.h"

namespace {

class Toggles : public SettingsFixture {};

TEST_F(Toggles, OnOnlyForExactlyTrue) {
  struct Case {
    Json::Value value;
    bool on;
    bool has_text;
    const char* text;
  };
  // The text must be exactly "true", with no trimming and no change of case. The boolean true
  // passes because its text form is "true". The number 2 has a text form but is not on, while null
  // and an object have none, so the query returns false and clears the output.
  const Case cases[] = {
      {"true", true, true, "true"},  {"TRUE", false, true, "TRUE"}, {"1", false, true, "1"},
      {"", false, true, ""},         {" true", false, true, " true"}, {"true ", false, true, "true "},
      {Json::Value(), false, false, ""}, {Json::Value(true), true, true, "true"},
      {Json::Value(2), false, true, "2"},  {Json::Value(Json::objectValue), false, false, ""},
  };
  for (const Case& c : cases) {
    platform::settings::Set("toggle.web.enable_quic_protocol", c.value);
    Vek::CStringT<char> text("stale");
    EXPECT_EQ(Vek::QueryFeatureToggle("enable_quic_protocol", "web", text), c.has_text) << c.value.toStyledString();
    EXPECT_EQ(text, c.text);
    // The wide form has to give the same text as the narrow one, which includes clearing the old
    // value when there is none.
    Vek::CStringT<wchar_t> wide(L"stale");
    Vek::QueryFeatureToggle("enable_quic_protocol", "web", wide);
    EXPECT_EQ(Vek::WideToUtf8(wide.view()), c.text);
    EXPECT_EQ(Vek::IsFeatureToggleOn("enable_quic_protocol", "web"), c.on) << c.value.toStyledString();
  }
  EXPECT_FALSE(Vek::IsFeatureToggleOn("enable_quic_protocol", "other"));
  EXPECT_FALSE(Vek::IsFeatureToggleOn("", "web"));
}

TEST_F(Toggles, ReadFromTheSettingsFile) {
  UseSettingsFile(R"({"toggle": {"web": {"EnableParallelDownload": "true",
                                          "web_request_ratelimit_client_mode": "2"}}})");
  EXPECT_TRUE(Vek::IsFeatureToggleOn("EnableParallelDownload", "web"));
  std::string mode;
  EXPECT_TRUE(Vek::QueryFeatureToggle("web_request_ratelimit_client_mode", "web", mode));
  EXPECT_EQ(mode, "2");
}

class Experiments : public SettingsFixture {};

TEST_F(Experiments, BothQueriesReadTheSettings) {
  // Experiments are looser than toggles: the boolean true, the number 1 and the text "true" all
  // switch one on. The text "yes" does not, and neither does a missing key.
  UseSettingsFile(R"({"experiment": {"RequestHub": true, "OptimizeWNetThreadModel": 1,
                                      "UseProxyDALSync": "true", "UseProxyHostCache": "yes"}})");
  auto* mgr = ExperimentFramework::GetExperimentMgr();
  ASSERT_NE(mgr, nullptr);
  EXPECT_TRUE(mgr->IsExperimentEnabled("RequestHub"));
  EXPECT_TRUE(mgr->IsExperimentEnabledNow("RequestHub"));
  EXPECT_TRUE(mgr->IsExperimentEnabled("OptimizeWNetThreadModel"));
  EXPECT_TRUE(mgr->IsExperimentEnabled("UseProxyDALSync"));
  EXPECT_FALSE(mgr->IsExperimentEnabled("UseProxyHostCache"));
  EXPECT_FALSE(mgr->IsExperimentEnabledNow("enable_async_proxy_resolve"));
  // A null name is answered as off, so callers need not test the name first.
  EXPECT_FALSE(mgr->IsExperimentEnabled(nullptr));

  // This setting takes away the manager itself, so callers have to check the pointer before they
  // use it.
  platform::settings::Set("experiment_manager.available", false);
  EXPECT_EQ(ExperimentFramework::GetExperimentMgr(), nullptr);
}

TEST_F(Experiments, ListenersHearOnlyTheirKeysAndNotAfterRemoval) {
  struct Listener : ExperimentFramework::IExperimentListener {
    std::vector<std::string> heard;
    void OnFeatureUpdated(const std::string& name) override { heard.push_back(name); }
    void GetInterestKeys(std::vector<std::string>& keys) override { keys.push_back("UseProxyHostCache"); }
  } listener;
  auto* mgr = ExperimentFramework::GetExperimentMgr();
  ASSERT_TRUE(mgr->AddListener(&listener));
  // A second registration of the same object is refused, so one update is heard once and one
  // removal is enough.
  EXPECT_FALSE(mgr->AddListener(&listener));
  ExperimentFramework::NotifyExperimentUpdated("RequestHub");
  // Of the two updates only this one matches the listener's key, so heard ends up with a single
  // name.
  ExperimentFramework::NotifyExperimentUpdated("UseProxyHostCache");
  EXPECT_EQ(listener.heard, std::vector<std::string>{"UseProxyHostCache"});
  ASSERT_TRUE(mgr->RemoveListener(&listener));
  ExperimentFramework::NotifyExperimentUpdated("UseProxyHostCache");
  EXPECT_EQ(listener.heard.size(), 1u);
  // Removing a listener that is no longer registered reports false and does no harm to the
  // manager.
  EXPECT_FALSE(mgr->RemoveListener(&listener));
}

TEST(ProxyModule, NotActiveUnlessATestInstallsOne) {
  EXPECT_FALSE(Vek::VekProxyModuleLoader::IsModuleAvailable());
  EXPECT_FALSE(Vek::VekProxyModuleLoader::DynamicLoadVorlProxyModule(L""));
  EXPECT_FALSE(Vek::VekProxyModuleLoader::IsAsyncProxyEnabled());
  EXPECT_EQ(Vek::VekProxyModuleLoader::GetServiceProvider(), nullptr);
  EXPECT_EQ(Vek::VekProxyModuleLoader::GetEnterpriseAdapter(), nullptr);

  struct Adapter : QXProxy::IQxProxyEnterpriseAdapter {
    // Says true for one key alone, so the GetBoolean call further down shows that the loader hands
    // back this very adapter.
    bool GetBoolean(const std::string& key, int, int, int) override { return key == "ProxyDirectFirstFlag"; }
    int64_t GetInteger(const std::string&, int, int, int) override { return 0; }
    void AddObserver(const std::string&, QXProxy::IQxProxyFeatureObserver*) override {}
    void RemoveObserver(const std::string&, QXProxy::IQxProxyFeatureObserver*) override {}
  } adapter;
  // The two parts are independent: with a null provider and a real adapter the async proxy counts
  // as enabled, while GetServiceProvider still gives null.
  Vek::VekProxyModuleLoader::InstallForTesting(nullptr, &adapter);
  EXPECT_TRUE(Vek::VekProxyModuleLoader::IsAsyncProxyEnabled());
  EXPECT_EQ(Vek::VekProxyModuleLoader::GetServiceProvider(), nullptr);
  EXPECT_TRUE(Vek::VekProxyModuleLoader::GetEnterpriseAdapter()->GetBoolean("ProxyDirectFirstFlag", 0, 0, 0));
  // Has to run before adapter goes out of scope, since the loader would otherwise keep handing out
  // a pointer to a dead object. It also returns the loader to its inactive state for later tests.
  Vek::VekProxyModuleLoader::InstallForTesting(nullptr, nullptr);
  EXPECT_FALSE(Vek::VekProxyModuleLoader::IsAsyncProxyEnabled());
}

}  // namespace
