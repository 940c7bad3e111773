// The settings readers over settings values and real Firefox profile files.
#include "wNet/proxy/pac/settings_readers.h"

#include "settings/settings.h"
#include "test_folder.h"
#include "win/win_error.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

// The five Json values are the settings to store, a null one meaning "not set"; the fields after
// them are what the reader must return.
struct IeCase {
  const char* name;
  Json::Value auto_detect, pac, proxy, bypass, error;
  int code;
  uint32_t flags;
  const char* want_pac;
  const char* want_manual;
  const char* want_bypass;
};

class SettingsReaders : public ::testing::Test {
 protected:
  // The reader looks for Mozilla/Firefox below this path, so the tests use a temporary folder and
  // not the profile of the user who runs them.
  void SetUp() override { platform::settings::Set("paths.special26", folder_.path()); }
  void TearDown() override { platform::settings::ClearOverrides(); }

  // The result is ignored, so making a folder that already exists does no harm.
  void Mkdir(const std::string& rel) { ::mkdir(folder_.File(rel).c_str(), 0700); }
  void FirefoxFiles(const std::string& profiles_ini) {
    // mkdir makes one level at a time, so the parent has to come first.
    Mkdir("Mozilla");
    Mkdir("Mozilla/Firefox");
    ASSERT_TRUE(folder_.WriteFile("Mozilla/Firefox/profiles.ini", profiles_ini));
  }
  // Takes an absolute folder, since a profile may lie outside the Firefox folder.
  void Prefs(const std::string& dir_abs, const std::string& text) {
    ::mkdir(dir_abs.c_str(), 0700);
    ASSERT_TRUE(wnet_test::WriteWholeFile(dir_abs + "/prefs.js", text));
  }
  std::string ProfileDir(const std::string& name) { return folder_.File("Mozilla/Firefox/" + name); }

  wnet_test::TestFolder folder_{"ffprof"};
};

TEST_F(SettingsReaders, InternetExplorer) {
  // The flags add up: 1 for a manual proxy, 2 for a PAC address, 8 for auto-detection, so "all" is
  // 8 + 2 + 1 = 11. With nothing set the code is 808. The "failing" case has usable values too,
  // but none of them may be returned.
  const IeCase cases[] = {
      {"auto only", true, Json::Value(), Json::Value(), Json::Value(), Json::Value(), 0, 8, "", "", ""},
      {"nothing", false, Json::Value(), Json::Value(), Json::Value(), Json::Value(), 808, 0, "", "", ""},
      {"all", true, "http://127.0.0.1/p.pac", "http=127.0.0.1:80;https=127.0.0.1:443", "<local>;*.corp",
       Json::Value(), 0, 11, "http://127.0.0.1/p.pac", "http=127.0.0.1:80;https=127.0.0.1:443", "<local>;*.corp"},
      {"long", false, Json::Value(), std::string(5000, 'p') + ":80", Json::Value(), Json::Value(), 0, 1, "",
       "", ""},
      {"failing", true, "http://127.0.0.1/p.pac", Json::Value(), Json::Value(), 1234, 999, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    // All five keys are written for each case, nulls included, so no value of the case before
    // remains.
    platform::settings::Set("proxy.ie.auto_detect", c.auto_detect);
    platform::settings::Set("proxy.ie.auto_config_url", c.pac);
    platform::settings::Set("proxy.ie.proxy", c.proxy);
    platform::settings::Set("proxy.ie.bypass", c.bypass);
    platform::settings::Set("proxy.ie.error", c.error);
    // Starts at a value that no case expects, which shows that the reader sets the flags even when
    // it fails.
    uint32_t flags = 77;
    std::string pac, manual, bypass;
    EXPECT_EQ(xqv::get_proxy_config_from_IE(flags, pac, manual, bypass), c.code) << c.name;
    EXPECT_EQ(flags, c.flags) << c.name;
    EXPECT_EQ(pac, c.want_pac) << c.name;
    // For "long" the table leaves the field empty and the 5003 characters are compared with the
    // input itself, which must not be cut.
    EXPECT_EQ(manual, std::string(c.name) == "long" ? c.proxy.asString() : std::string(c.want_manual)) << c.name;
    EXPECT_EQ(bypass, c.want_bypass) << c.name;
    // The code 999 is general; the error proper, 1234, is kept for get_last_errno.
    if (c.code == 999) {
      EXPECT_EQ(xqv::get_last_errno(), 1234u);
    }
  }
}

TEST_F(SettingsReaders, ProfileOrderAndPaths) {
  const std::string abs_dir = folder_.File("elsewhere");
  // Four profiles in order: a folder that does not exist, an empty path, an absolute path not yet
  // created, and a relative one that will get its prefs.js. The first call must pass over three to
  // reach the last.
  FirefoxFiles("[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=a\nIsRelative=1\nPath=Profiles/none\n\n"
               "[Profile1]\nName=b\nIsRelative=1\nPath=\n\n[Profile2]\nName=c\nIsRelative=0\nPath=" + abs_dir +
               "\n\n[Profile3]\nName=d\nIsRelative=1\nPath=Profiles/d.default\n");
  Mkdir("Mozilla/Firefox/Profiles");
  Prefs(ProfileDir("Profiles/d.default"), "user_pref(\"network.proxy.type\", 4);\n");
  std::string path;
  ASSERT_EQ(xqv::get_default_firefox_profile(path), 0);
  EXPECT_EQ(path, ProfileDir("Profiles/d.default") + "/prefs.js");
  // Now the absolute profile has its file as well, and as the earlier entry it wins over Profile3.
  Prefs(abs_dir, "user_pref(\"network.proxy.type\", 4);\n");
  ASSERT_EQ(xqv::get_default_firefox_profile(path), 0);
  EXPECT_EQ(path, abs_dir + "/prefs.js");
}

TEST_F(SettingsReaders, NoProfile) {
  std::string path;
  // No profiles.ini at all gives 5, the same code as a list whose folders are missing. The
  // configuration reader below passes that code on.
  EXPECT_EQ(xqv::get_default_firefox_profile(path), 5);
  FirefoxFiles("[Profile0]\nIsRelative=1\nPath=Profiles/missing\n");
  EXPECT_EQ(xqv::get_default_firefox_profile(path), 5);
  uint32_t flags = 0;
  std::string pac, manual, bypass;
  EXPECT_EQ(xqv::get_proxy_config_from_firefox(flags, pac, manual, bypass), 5);
}

TEST_F(SettingsReaders, FirefoxTypes) {
  FirefoxFiles("[Profile0]\nIsRelative=1\nPath=p\n");
  struct Case {
    const char* prefs;
    int code;
    uint32_t flags;
    const char* pac;
    const char* manual;
    const char* bypass;
  };
  const Case cases[] = {
      {"user_pref(\"network.proxy.type\", 0);", 808, 99, "", "", ""},
      {"user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"p\");\n"
       "user_pref(\"network.proxy.http_port\", 3128);",
       0, 1, "", "http = p:3128", "localhost, 127.0.0.1"},
      {"user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.ssl\", \"s\");\n"
       "user_pref(\"network.proxy.ssl_port\", 443);\nuser_pref(\"network.proxy.no_proxies_on\", \".corp\");",
       0, 1, "", ";https = s:443", ".corp"},
      {"user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"h\");\n"
       "user_pref(\"network.proxy.http_port\", 80);\nuser_pref(\"network.proxy.ftp\", \"f\");\n"
       "user_pref(\"network.proxy.ftp_port\", 21);\nuser_pref(\"network.proxy.socks\", \"k\");\n"
       "user_pref(\"network.proxy.socks_port\", 1080);\nuser_pref(\"network.proxy.ssl\", \"s\");",
       0, 1, "", "http = h:80;ftp = f:21;socks = k:1080", "localhost, 127.0.0.1"},
      {"user_pref(\"network.proxy.type\", 2);\n"
       "user_pref(\"network.proxy.autoconfig_url\", \"http://127.0.0.1/p.pac\"); // c",
       0, 2, "http://127.0.0.1/p.pac", "", ""},
      {"user_pref(\"network.proxy.type\", 4);", 0, 8, "", "", ""},
      {"user_pref(\"network.proxy.type\", 3);", 0, 8 | 2, "http://127.0.0.1/ie.pac", "", ""},
      {"user_pref(\"network.proxy.type\", 5);", 0, 8 | 2, "http://127.0.0.1/ie.pac", "", ""},
      {"user_pref(\"browser.x\", 1);", 0, 8 | 2, "http://127.0.0.1/ie.pac", "", ""},
  };
  // Set so that the fallback can be recognised: the address ie.pac may appear only in the cases
  // that take it.
  platform::settings::Set("proxy.ie.auto_detect", true);
  platform::settings::Set("proxy.ie.auto_config_url", "http://127.0.0.1/ie.pac");
  for (const auto& c : cases) {
    // Each case overwrites the same prefs.js, so the reader must read the file anew on each call.
    Prefs(ProfileDir("p"), c.prefs);
    uint32_t flags = 99;
    std::string pac, manual, bypass;
    EXPECT_EQ(xqv::get_proxy_config_from_firefox(flags, pac, manual, bypass), c.code) << c.prefs;
    EXPECT_EQ(flags, c.flags) << c.prefs;
    EXPECT_EQ(pac, c.pac) << c.prefs;
    EXPECT_EQ(manual, c.manual) << c.prefs;
    EXPECT_EQ(bypass, c.bypass) << c.prefs;
  }
}

TEST_F(SettingsReaders, DefaultBrowser) {
  struct Case {
    Json::Value exe;
    int code;
    int reader_code;
  };
  FirefoxFiles("[Profile0]\nIsRelative=1\nPath=p\n");
  // Type 0 makes the Firefox reader return 808, while the Internet Explorer settings below give 0.
  // The code thus tells which reader was used.
  Prefs(ProfileDir("p"), "user_pref(\"network.proxy.type\", 0);");
  // Firefox is recognised whatever the case of its name and also at the end of a path of 6013
  // characters. Another browser gives 1 and leads to the Internet Explorer settings; with no
  // browser set the codes are 2 and 999.
  const Case cases[] = {
      {"/usr/lib/FireFox-esr/FIREFOX", 0, 808},
      {"/usr/bin/other-browser", 1, 0},
      {Json::Value(), 2, 999},
      {"/opt/" + std::string(6000, 'x') + "/firefox", 0, 808},
  };
  platform::settings::Set("proxy.ie.auto_detect", true);
  for (const auto& c : cases) {
    platform::settings::Set("os.default_browser", c.exe);
    std::string path;
    EXPECT_EQ(xqv::get_default_browser(path, false), c.code);
    // With code 2 there is no program, so the path is not checked.
    if (c.code != 2) {
      EXPECT_EQ(path, c.exe.asString());
    }
    uint32_t flags = 0;
    std::string pac, manual, bypass;
    EXPECT_EQ(xqv::get_proxy_configuration_from_default_browser(flags, pac, manual, bypass), c.reader_code);
  }
}

// The scheme may be missing, and the host ends at the port or at the first slash after it. Empty
// input gives an empty host.
TEST(HostFromUrl, Table) {
  EXPECT_EQ(xqv::host_from_url("http://h1:8080/x?y"), "h1");
  EXPECT_EQ(xqv::host_from_url("h2/x"), "h2");
  EXPECT_EQ(xqv::host_from_url("https://h3"), "h3");
  EXPECT_EQ(xqv::host_from_url(""), "");
}

}  // namespace
