#include "wnetutils/client_capability.h"

#include "settings/settings.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientCapability, DefaultUnlessTheSettingsGiveACleanText) {
  platform::settings::ClearOverrides();
  EXPECT_EQ(wNetUtils_GetDefaultClientCap(0), kDefaultClientCapability);

  platform::settings::Set("wnetutils.client_capability", Json::Value("caps-v2"));
  EXPECT_EQ(wNetUtils_GetDefaultClientCap(0), "caps-v2");
  EXPECT_EQ(wNetUtils_GetDefaultClientCap(7), "caps-v2");

  platform::settings::Set("wnetutils.client_capability", Json::Value("x\r\nInjected: 1"));
  EXPECT_EQ(wNetUtils_GetDefaultClientCap(0), kDefaultClientCapability);
  platform::settings::Set("wnetutils.client_capability", Json::Value(12));
  EXPECT_EQ(wNetUtils_GetDefaultClientCap(0), "12");
  platform::settings::Set("wnetutils.client_capability", Json::Value(Json::arrayValue));
  EXPECT_EQ(wNetUtils_GetDefaultClientCap(0), kDefaultClientCapability);
  platform::settings::ClearOverrides();
}

}  // namespace
