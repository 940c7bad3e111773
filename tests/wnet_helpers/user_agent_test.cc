// The default User-Agent.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "settings/settings.h"
#include "wNet/request/helpers/user_agent.h"

namespace {

using QV_webservice::CQXUserAgentUtil;

std::string ExpectedOsPart() {
  struct utsname name;
  if (::uname(&name) != 0) return "";
  std::string machine = name.machine;
  std::string arch = (machine == "aarch64" || machine == "arm64") ? " ARM64"
                     : (sizeof(void*) == 8 || machine.find("64") != std::string::npos) ? " x64"
                                                                                          : " x86";
  return std::string(" ") + name.sysname + " " + name.release + arch;
}

class UserAgentTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::settings::Set("policy.62", Json::Value()); }
};

TEST_F(UserAgentTest, Table) {
  struct Case {
    Json::Value policy;
    std::string tail;
  };
  const Case cases[] = {
      {Json::Value(), ")"},
      {Json::Value(""), ")"},
      {Json::Value("Corp/1.0 (lab)"), " Corp/1.0 (lab))"},
      {Json::Value("Ünïcode"), " Ünïcode)"},                               // UTF-8 as given
      {Json::Value("evil\r\nX-Injected: 1"), " evilX-Injected: 1)"},       // no header injection
      {Json::Value(62), ")"},                                               // not a text: ignored
  };
  for (const auto& c : cases) {
    platform::settings::Set("policy.62", c.policy);
    const std::string expected = "Mozilla/5.0 (VORLKT.Win" + ExpectedOsPart() + c.tail;
    EXPECT_EQ(CQXUserAgentUtil().GetDefaultUserAgent("ignored suffix"), expected);
    EXPECT_EQ(CQXUserAgentUtil::DefaultUserAgent(), expected);
  }
}

}  // namespace
