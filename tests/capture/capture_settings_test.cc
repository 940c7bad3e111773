// The shared settings reader over settings files the tests write, and the INI rules it reads and
// writes with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/ralto_logger.h"
#include "platform_helpers.h"
#include "settings/ini_file.h"
#include "settings/settings.h"
#include "settings/shared_settings.h"
#include "test_folder.h"

namespace {

using namespace ralto_uwp_capture;
using wnet_test::ReadWholeFile;
using wnet_test::TestFolder;

// Each test writes an INI file into a temporary roaming folder, starts the shared reader for a
// chosen module name, and checks the returned record and the process-wide list of log levels. The
// reader is a single instance that outlives a test, so settings read by one start can still be
// held at the next, and several cases rely on exactly that. The IniText tests and the IniFile test
// go below the reader, to parsing and editing the text itself. The last group writes log indexes
// through the reader and compares the resulting file byte for byte.
constexpr const char* kModule = "RaltoUwpCapture.so";

// The fixture points the roaming folder at its own temporary directory and fixes the process as
// not elevated, so results do not depend on the account running the tests. It does not reset the
// SharedSettings instance; a test that needs known values must call StartWith itself. Overrides
// and cached OS facts are process-wide, which is why they are dropped both before and after each
// test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::settings::ClearOverrides();
    ResetCachedOsFacts();
    platform::settings::Set("os.elevated", false);
    platform::settings::Set("paths.roaming_app_data", roaming_.path());
    ASSERT_TRUE(roaming_.ok());
  }
  void TearDown() override {
    platform::settings::ClearOverrides();
    ResetCachedOsFacts();
  }

  std::string IniPath() const { return roaming_.File("Quenlo/data/Vorl.ini"); }
  // ASSERT_TRUE returns from the enclosing function, so this helper has to return void. A failed
  // write marks the test as failed but does not stop the caller, which goes on to its own checks.
  void WriteIni(const std::string& text) const { ASSERT_TRUE(roaming_.WriteFile("Quenlo/data/Vorl.ini", text)); }
  // Passes an empty folder as the last argument, which makes the reader derive the settings folder
  // from the roaming one. The record comes back as a copy, so a later start does not change what a
  // test already holds.
  static SharedSettingsRecord StartWith(const std::string& module = kModule) {
    SharedSettings::Instance().Start(module, "/opt/ralto/" + module, "");
    return SharedSettings::Instance().record();
  }

  TestFolder roaming_;
};

// ---- reading the keys ------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  // An empty text stands for a file that does not exist, not for a file of zero bytes.
  std::string file;
  std::function<void(const SharedSettingsRecord&)> check;
};

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(SettingsTest, KeysOfSectionAsFillTheRecord) {
  // A rectangle is stored as left, top, width, height: 10,20,300,400 becomes right 10+300=310 and
  // bottom 20+400=420. A sum outside 32 bits gives the zero rectangle: 2147483000+1000 passes
  // 2147483647, and -2147483000-1000 falls below -2147483648. The dump count is capped, so 70
  // reads as 50 while 49 stays.
  const KeyCase cases[] = {
      {"count_capped", "[AS]\ndumpimg.count=70\n", [](auto& r) { EXPECT_EQ(r.dump_count, 50); }},
      {"count_below_cap", "[AS]\ndumpimg.count=49\n", [](auto& r) { EXPECT_EQ(r.dump_count, 49); }},
      {"rect", "[AS]\nlastsharerect=10,20,300,400\n",
       [](auto& r) { EXPECT_TRUE(SameRect(r.last_share_rect, RECT{10, 20, 310, 420})); }},
      {"rect_three_pieces", "[AS]\nlastsharerect=10,20,300\n",
       [](auto& r) { EXPECT_TRUE(SameRect(r.last_share_rect, RECT{0, 0, 0, 0})); }},
      {"rect_width_overflows", "[AS]\nlastsharerect=2147483000,5,1000,10\n",
       [](auto& r) { EXPECT_TRUE(SameRect(r.last_share_rect, RECT{0, 0, 0, 0})); }},
      {"rect_height_overflows", "[AS]\nlastsharerect=0,-2147483000,10,-1000\n",
       [](auto& r) { EXPECT_TRUE(SameRect(r.last_share_rect, RECT{0, 0, 0, 0})); }},
      {"final_minus_one", "[AS]\ndumpimg.type_final=-1\ndumpimg.type_origin=-1\n",
       [](auto& r) { EXPECT_EQ(r.dump_kinds, kDumpFinal); }},
      {"all_kinds",
       "[AS]\ndumpimg.type_origin=1\ndumpimg.type_process=2\ndumpimg.type_final=1\ndumpimg.type_cgimage=1\n"
       "dumpimg.type_stream=1\ndumpimg.type_dirty=9\n",
       [](auto& r) { EXPECT_EQ(r.dump_kinds, 0x3Fu); }},
      {"numbers_and_flags",
       "[AS]\r\nframerate=30\r\nmouserate=-5\r\ncapturemode=2\r\nshowstat=1\r\nlog=1\r\ndumpimg=1\r\n"
       "dumpimg.interval=250\r\ndumpaudio=1\r\ndumpvideo=-1\r\nlog2mem=1\r\ndisableverify=-1\r\n",
       [](auto& r) {
         EXPECT_EQ(r.frame_rate, 30);
         // Rates are taken as written, without a lower bound.
         EXPECT_EQ(r.mouse_rate, -5);
         EXPECT_EQ(r.capture_mode, 2);
         EXPECT_TRUE(r.show_statistics && r.log && r.dump_images && r.dump_audio && r.log_to_memory);
         // The same -1 leaves this flag off but turns disable_verify on, so the flags do not share
         // one rule for negative values.
         EXPECT_FALSE(r.dump_video);
         EXPECT_TRUE(r.disable_verify);
         EXPECT_EQ(r.dump_interval, 250);
       }},
      {"missing_file_gives_defaults", "",
       [](auto& r) {
         EXPECT_EQ(r.dump_interval, 0);  // a read key replaces the member: a missing one reads 0
         EXPECT_EQ(r.dump_count, 0);
         EXPECT_FALSE(r.log);
       }},
      {"bom_case_and_first_duplicate",
       "\xEF\xBB\xBF[as]\r\nFrameRate = 24 \r\nframerate=60\r\n  LOG=1\r\n",
       [](auto& r) {
         // The byte order mark must be skipped for the first section to be found, names match in
         // either case, and the first of two equal keys holds, so 60 is ignored.
         EXPECT_EQ(r.frame_rate, 24);
         EXPECT_TRUE(r.log);
       }},
      {"damaged_lines",
       "garbage before any section\nframerate=7\n[AS\n=no name\nframerate\n;framerate=8\n[AS]\n"
       "framerate=9x\nmouserate=abc\ncapturemode=\n",
       [](auto& r) {
         EXPECT_EQ(r.frame_rate, 0);  // "[AS" opens section "AS" too: its "framerate" line has no "="
         // The second [AS] is not consulted, because the damaged line above it already opened the
         // section. Had it been read, 9x would have given a frame rate of 9, as digits count up to
         // the first other character.
         EXPECT_EQ(r.mouse_rate, 0);
         EXPECT_EQ(r.capture_mode, 0);
       }},
      {"first_section_of_a_name_holds", "[Other]\nframerate=3\n[AS]\nmouserate=4\n[AS]\nframerate=5\n",
       [](auto& r) {
         // The 5 stands in a second [AS] and the 3 in another section; neither is searched once
         // the first [AS] is found.
         EXPECT_EQ(r.frame_rate, 0);
         EXPECT_EQ(r.mouse_rate, 4);
       }},
      {"missing_section", "[Other]\nframerate=3\nlog=1\n",
       [](auto& r) {
         EXPECT_EQ(r.frame_rate, 0);
         EXPECT_FALSE(r.log);
       }},
      {"quoted_text", "[AS]\nlastsharerect=\"  1,2,3,4  \"\n",
       [](auto& r) { EXPECT_TRUE(SameRect(r.last_share_rect, RECT{1, 2, 4, 6})); }},
      {"over_large_file", "[AS]\nframerate=11\n;" + std::string(IniFile::kMaxFileBytes, 'x') + "\n",
       [](auto& r) { EXPECT_EQ(r.frame_rate, 0); }},
      {"file_at_the_bound", "[AS]\nframerate=12\n;" + std::string(IniFile::kMaxFileBytes - 20, 'x') + "\n",
       [](auto& r) { EXPECT_EQ(r.frame_rate, 12); }},
  };
  // The last two rows lie on either side of the size limit. The text before the filler in the
  // final row takes 19 bytes and the newline one more, so with kMaxFileBytes - 20 filler bytes the
  // file is exactly kMaxFileBytes long and is still read. The row before it is longer than the
  // limit and yields no keys.
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row left its file behind, so it has to be removed for this row to see none.
    if (c.file.empty())
      ::unlink(IniPath().c_str());
    else
      WriteIni(c.file);
    // Every row starts the same instance again, so the checks also show that old values are
    // replaced: the missing file must give an interval of 0 right after a row that read 250.
    c.check(StartWith());
  }
}

TEST_F(SettingsTest, RecordDefaultsAndPaths) {
  // The member defaults of a record that was never filled differ from what reading a file without
  // those keys gives, which is 0 for both.
  SharedSettingsRecord fresh;
  EXPECT_EQ(fresh.dump_interval, 100);
  EXPECT_EQ(fresh.dump_count, 5);
  SharedSettingsRecord r = StartWith();
  EXPECT_EQ(r.settings_folder, roaming_.path() + "/Quenlo");
  EXPECT_EQ(r.settings_file, IniPath());
  EXPECT_EQ(r.module_name, kModule);
  EXPECT_EQ(r.module_path, std::string("/opt/ralto/") + kModule);
  const std::string pattern = "[########-######]";  // '#' stands for a digit
  // Fatal on purpose, since the loop below indexes the stamp by the pattern's length.
  ASSERT_EQ(r.start_stamp.size(), pattern.size()) << r.start_stamp;
  for (size_t i = 0; i < pattern.size(); ++i)
    EXPECT_TRUE(pattern[i] == '#' ? std::isdigit(static_cast<unsigned char>(r.start_stamp[i])) != 0
                                  : pattern[i] == r.start_stamp[i])
        << r.start_stamp;

  TestFolder own("own");
  // A folder given explicitly is used as it is: "data" follows directly, without the "Quenlo"
  // level that the roaming folder gets.
  SharedSettings::Instance().Start(kModule, "", own.path());
  EXPECT_EQ(SharedSettings::Instance().record().settings_file, own.path() + "/data/Vorl.ini");
}

// The position of an entry picks the level and a nonzero value selects it: first to fourth stand
// for 4, 1, 3, 2. So "1,0,2,0" selects positions one and three and gives 4, 3 in that order, and a
// fifth entry is ignored.
TEST_F(SettingsTest, LogFilterEntriesSelectLevelsInOrder) {
  struct {
    const char* filter;
    std::vector<int32_t> levels;
  } cases[] = {{"1,0,2,0", {4, 3}}, {"1,1,1,1,1", {4, 1, 3, 2}}, {"0,0,0,1", {2}}, {" 0 , 7", {1}}, {"0", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // 9 is a level no filter yields, so finding it afterwards would mean the start had not rebuilt
    // the list.
    SetLogFilterLevels({9});
    WriteIni(std::string("[AS]\nlogfilter=") + c.filter + "\n");
    StartWith();
    EXPECT_EQ(GetLogFilterLevels(), c.levels);
  }
  // An empty "logfilter" keeps the list read before; the process-wide list is rebuilt from it.
  WriteIni("[AS]\nlogfilter=\n");
  // The last row above read "0", which selects nothing. The held list is therefore empty, and that
  // is what must replace the 9.
  SetLogFilterLevels({9});
  StartWith();
  EXPECT_EQ(GetLogFilterLevels(), (std::vector<int32_t>{}));
  ralto_logger settings;
  // The starting 5 shows that the call replaces the caller's vector instead of adding to it.
  std::vector<int32_t> copy{5};
  settings.GetFilteredLevels(&copy);
  EXPECT_EQ(copy, GetLogFilterLevels());
}

// The first start reads frame rate 1 and level 4, then the file changes to 2 and level 1 before
// the module under test starts. An excluded module must still show the earlier values.
// RaltoShare.dll is excluded only when elevated, while RaltoInstall.exe is excluded either way.
TEST_F(SettingsTest, ExcludedModulesKeepTheRecordButStillStampAndConfigure) {
  struct {
    const char* module;
    bool elevated;
    bool reads;
  } cases[] = {{"RaltoInstall.exe", false, false}, {"RaltoInstall.exe", true, false},
               {"libRaltoService.so", false, false}, {"RaltoShare.dll", true, false},
               {"RaltoShare.dll", false, true},     {"RaltoUwpCapture.dll", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.module) + (c.elevated ? " elevated" : ""));
    platform::settings::Set("os.elevated", false);
    WriteIni("[AS]\nframerate=1\nlogfilter=1\n");
    StartWith();
    WriteIni("[AS]\nframerate=2\nlogfilter=0,1\n");
    platform::settings::Set("os.elevated", c.elevated);
    SetLogFilterLevels({9});
    SharedSettingsRecord r = StartWith(c.module);
    EXPECT_EQ(r.frame_rate, c.reads ? 2 : 1);
    EXPECT_EQ(r.module_name, c.module);
    EXPECT_FALSE(r.start_stamp.empty());
    // For an excluded module the list becomes 4 and not 9: the process-wide levels are rebuilt
    // from the filter held since the earlier start, even though the file is not read.
    EXPECT_EQ(GetLogFilterLevels(), c.reads ? std::vector<int32_t>{1} : std::vector<int32_t>{4});
  }
}

TEST_F(SettingsTest, EmptyRoamingFolderMeansNoSettingsFile) {
  WriteIni("[AS]\nframerate=3\n");
  // The file just written still exists in the old folder, so a frame rate of 0 shows that no path
  // is kept from before.
  platform::settings::Set("paths.roaming_app_data", "");
  EXPECT_EQ(RoamingAppDataFolder(), "");
  SharedSettingsRecord r = StartWith();
  EXPECT_EQ(r.settings_folder, "");
  EXPECT_EQ(r.settings_file, "");
  EXPECT_EQ(r.frame_rate, 0);
  EXPECT_FALSE(SharedSettings::Instance().WriteLogIndex("app", 1));
  EXPECT_EQ(SharedSettings::Instance().ReadLogIndex("app"), 0);
}

TEST_F(SettingsTest, RoamingFolderFallsBackToTheXdgFolderThenHome) {
  // A null value counts as no override and lets the environment decide, unlike the empty string in
  // the test above, which means there is no folder.
  platform::settings::Set("paths.roaming_app_data", Json::Value());
  // The values are copied into strings because the pointers from getenv may not survive the setenv
  // calls below. The checks in between are nonfatal, so the restoring lines at the end are reached
  // even when one fails.
  std::optional<std::string> xdg, home;
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) xdg = v;
  if (const char* v = std::getenv("HOME")) home = v;
  ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(RoamingAppDataFolder(), "/srv/config");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(RoamingAppDataFolder(), "/home/someone/.config");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(RoamingAppDataFolder(), "/home/someone/.config");
  ::unsetenv("HOME");
  EXPECT_EQ(RoamingAppDataFolder(), "");
  if (xdg) ::setenv("XDG_CONFIG_HOME", xdg->c_str(), 1);
  if (home) ::setenv("HOME", home->c_str(), 1);
}

TEST_F(SettingsTest, StartForModuleNamesTheModuleHoldingTheReader) {
  StartSettingsForModule(nullptr);
  SharedSettingsRecord r = SharedSettings::Instance().record();
  char exe[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // readlink writes no terminator; the zeroed buffer and the byte held back from its size supply
  // it.
  std::string exe_name = exe;
  exe_name = exe_name.substr(exe_name.rfind('/') + 1);
  EXPECT_EQ(r.module_name, exe_name);
  EXPECT_EQ(r.settings_file, IniPath());
}

TEST_F(SettingsTest, StartsFromTwoThreadsAreSerialised) {
  WriteIni("[AS]\nframerate=5\nlogfilter=1,1\n");
  // Both threads start from the same file, so whichever finishes last, the final record and levels
  // are the same.
  auto run = [] {
    for (int i = 0; i < 20; ++i) {
      SharedSettings::Instance().Start(kModule, "", "");
      (void)SharedSettings::Instance().record();
      (void)GetLogFilterLevels();
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(SharedSettings::Instance().record().frame_rate, 5);
  EXPECT_EQ(GetLogFilterLevels(), (std::vector<int32_t>{4, 1}));
}

// ---- IniFile -----------------------------------------------------------------------------------

TEST_F(SettingsTest, StringsAreCutTrimmedAndDefaulted) {
  WriteIni("[AS]\nspaced=\"  abc  \"\nplain=  abc  \nblank=\"   \"\nempty=\nlong=" + std::string(300, 'v') +
           "\nwide=" + std::string(254, 'w') + "\xC3\xA9\xC3\xA9\n");
  IniFile ini(IniPath());
  EXPECT_EQ(ini.GetString("AS", "spaced", ""), "abc");
  EXPECT_EQ(ini.GetString("AS", "plain", ""), "abc");
  // Quoted blanks count as a value and come back untrimmed, whereas the empty value on the next
  // line falls back to the default.
  EXPECT_EQ(ini.GetString("AS", "blank", "d"), "   ");
  EXPECT_EQ(ini.GetString("AS", "empty", "d"), "d");
  // The default is trimmed as well when it is used.
  EXPECT_EQ(ini.GetString("AS", "missing", " d "), "d");
  EXPECT_EQ(ini.GetString("AS", "long", ""), std::string(255, 'v'));
  // The limit of 255 counts characters, not bytes: 254 letters and one two-byte character are
  // kept, 256 bytes in all, and the second such character is dropped whole.
  EXPECT_EQ(ini.GetString("AS", "wide", ""), std::string(254, 'w') + "\xC3\xA9");
  EXPECT_EQ(ini.GetInt("AS", "empty", 17), 17);
  EXPECT_EQ(ini.GetInt("AS", "missing", 17), 17);
  EXPECT_EQ(ini.GetInt(nullptr, "missing", 17), 17);
}

// Parsing skips leading blanks, takes a sign and then digits up to the first other character, so
// "0x10" stops at the x and gives 0. Values out of range settle at the nearest 32-bit limit, even
// with more digits than 64 bits can hold.
TEST(IniText, IntegersParseLikeTheProfileCalls) {
  struct {
    const char* text;
    int32_t value;
  } cases[] = {{"42", 42},          {"-1", -1},       {"+7", 7},   {"  12abc", 12},
               {"abc", 0},          {"-", 0},         {"0x10", 0}, {"2147483647", INT32_MAX},
               {"2147483648", INT32_MAX}, {"-2147483648", INT32_MIN}, {"-99999999999999999999", INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(ini_text::ParseInt(c.text), c.value) << c.text;
}

// A new line takes the file's own line ending, with CRLF for an empty text. A new key goes after
// the last line of its section that is not blank, comments included, so the blank lines before the
// next section stay below it. An existing value is replaced up to its end, which takes "; note"
// with it, as text after a value belongs to that value.
TEST(IniText, SetValueChangesOnlyItsValue) {
  struct {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    std::string after;  // empty: refused
  } cases[] = {
      {"new_file", "", "AS", "app_logIndex", "[AS]\r\napp_logIndex=2\r\n"},
      {"new_section_lf", "; top\n[Other]\nx=1", "AS", "k", "; top\n[Other]\nx=1\n[AS]\nk=2\n"},
      {"existing_key_spacing_kept", "[AS]\r\n  K = 9  ; note\r\nz=1\r\n", "as", "k", "[AS]\r\n  K = 2\r\nz=1\r\n"},
      {"quoted_and_empty_values", "[AS]\nq= \"x\" \nk= \n", "AS", "k", "[AS]\nq= \"x\" \nk=2 \n"},
      {"first_duplicate_changes", "[AS]\nk=1\nk=5\n", "AS", "k", "[AS]\nk=2\nk=5\n"},
      {"new_key_after_last_line", "[AS]\nx=1\n\n; other\n[B]\ny=2\n", "AS", "k",
       "[AS]\nx=1\n\n; other\nk=2\n[B]\ny=2\n"},
      {"new_key_blank_lines_stay_below", "[AS]\nx=1\n\n\n[B]\n", "AS", "k", "[AS]\nx=1\nk=2\n\n\n[B]\n"},
      {"new_key_at_end_without_newline", "[AS]\nx=1", "AS", "k", "[AS]\nx=1\nk=2\n"},
      {"bom_kept", "\xEF\xBB\xBF[AS]\r\nk=1\r\n", "AS", "k", "\xEF\xBB\xBF[AS]\r\nk=2\r\n"},
      {"key_with_equals", "", "AS", "a=b", ""},
      {"key_with_newline", "", "AS", "a\nb", ""},
      {"section_with_bracket", "", "A]S", "k", ""},
      {"comment_key", "", "AS", ";k", ""},
      {"blank_key", "", "AS", "  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> out = ini_text::SetValue(c.before, c.section, c.key, "2");
    if (c.after.empty()) {
      EXPECT_FALSE(out.has_value());
    } else {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, c.after);
      // Reading the result back ensures that the line which was edited is the one a lookup finds,
      // which matters for duplicates and for names in another case.
      EXPECT_EQ(ini_text::FindValue(*out, c.section, c.key), std::optional<std::string>("2"));
    }
  }
}

// ---- log index ---------------------------------------------------------------------------------

TEST_F(SettingsTest, LogIndexWritesKeepEveryOtherByte) {
  const std::string before =
      "\xEF\xBB\xBF; family settings\r\n[Video]\r\napp_logIndex=7\r\n\r\n[AS]\r\n  framerate = 30 \r\n"
      "; keep me\r\napp_logIndex = 1\r\n\r\n[Tail]\r\nz=\"q\"\r\n";
  WriteIni(before);
  // Sets a mode different from the 0600 a newly made file gets, so the check below can tell that a
  // rewrite keeps the existing mode.
  ASSERT_EQ(::chmod(IniPath().c_str(), 0644), 0);
  StartWith();
  SharedSettings& s = SharedSettings::Instance();
  EXPECT_EQ(s.ReadLogIndex("app"), 1);
  ASSERT_TRUE(s.WriteLogIndex("app", 2));
  std::string expected = before;
  // The digit is at offset 15, after 12 letters of the key and " = ". The search text has the
  // spaces, so it passes over app_logIndex=7 in [Video], which must stay as it is.
  expected.replace(expected.find("app_logIndex = 1") + 15, 1, "2");
  EXPECT_EQ(ReadWholeFile(IniPath()), expected);
  ASSERT_TRUE(s.WriteLogIndex("other", 0));
  // Offset 18 is just past that line and its CRLF, so the new key lands before the blank line that
  // separates [Tail].
  expected.insert(expected.find("app_logIndex = 2\r\n") + 18, "other_logIndex=0\r\n");
  EXPECT_EQ(ReadWholeFile(IniPath()), expected);
  struct stat st {};
  ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_FALSE(s.WriteLogIndex("", 1));
  EXPECT_FALSE(s.WriteLogIndex("app", -1));
  // Elevation stops writing but not reading: the index below still reads as 2.
  platform::settings::Set("os.elevated", true);
  EXPECT_FALSE(s.WriteLogIndex("app", 3));
  EXPECT_EQ(ReadWholeFile(IniPath()), expected);
  EXPECT_EQ(s.ReadLogIndex("app"), 2);

  // No start follows this write, so the index is read from the file at the time of the call. A
  // negative stored index reads as 0.
  WriteIni("[AS]\napp_logIndex=-4\n");
  EXPECT_EQ(s.ReadLogIndex("app"), 0);
}

TEST_F(SettingsTest, LogIndexWriteMakesAnOwnerOnlyFileAndRefusesWhatItCannotKeep) {
  // The file is there only to bring the folder "data" into being, since WriteLogIndex does not
  // create it.
  ASSERT_TRUE(roaming_.WriteFile("Quenlo/data/placeholder", ""));
  StartWith();
  SharedSettings& s = SharedSettings::Instance();
  ASSERT_TRUE(s.WriteLogIndex("app", 1));
  EXPECT_EQ(ReadWholeFile(IniPath()), "[AS]\r\napp_logIndex=1\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An over-large file is never rewritten; a name that would add a line is refused.
  const std::string big = "[AS]\n;" + std::string(IniFile::kMaxFileBytes, 'x') + "\n";
  WriteIni(big);
  EXPECT_FALSE(s.WriteLogIndex("app", 2));
  EXPECT_EQ(ReadWholeFile(IniPath()).size(), big.size());
  WriteIni("[AS]\n");
  EXPECT_FALSE(s.WriteLogIndex("app\n[Evil]\nx", 2));
  EXPECT_EQ(ReadWholeFile(IniPath()), "[AS]\n");

  // No folder "data": nothing is created.
  TestFolder bare("bare");
  // s refers to the same single instance, so this start redirects its next write to the bare
  // folder.
  SharedSettings::Instance().Start(kModule, "", bare.path());
  EXPECT_FALSE(s.WriteLogIndex("app", 1));
  struct stat none {};
  EXPECT_NE(::stat((bare.path() + "/data").c_str(), &none), 0);
}

}  // namespace
