/*
 * Loads the family's shared settings into one process-wide record and sets the log filter list
 * from it. StartSettingsForModule finds the module's own name and path, and Start works out the
 * settings file, decides whether this module may read it, fills the record and configures logging.
 * The record is guarded by a mutex and handed out as a copy. The log index functions go to the
 * file on each call instead of using the record, but they need Start to have set the path first.
 */
#include "settings/shared_settings.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "log/ralto_logger.h"
#include "platform_helpers.h"
#include "settings/ini_file.h"
#include "settings/settings.h"

namespace ralto_uwp_capture {

namespace {

constexpr const char* kRoamingFolderKey = "paths.roaming_app_data";
constexpr const char* kProductFolder = "Quenlo";
constexpr const char* kSettingsSubPath = "/data/Vorl.ini";

// Modules of the family that never read the file, and the one that skips it when elevated.
constexpr const char* kExcludedModules[] = {"raltoinstall", "raltoservice"};
constexpr const char* kExcludedWhenElevated = "raltoshare";

// Levels that the first four entries of "logfilter" suppress, in entry order.
constexpr int32_t kFilterEntryLevels[] = {4, 1, 3, 2};

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so the char goes through unsigned
  // char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string StartStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::snprintf(text, sizeof text, "[%04d%02d%02d-%02d%02d%02d]", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// "x,y,w,h" as the rectangle (x, y, x + w, y + h); the empty rectangle unless all four pieces are
// there and the sums fit.
RECT ParseShareRect(const std::string& text) {
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    pieces.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Pieces after the fourth are ignored, while an empty or non-numeric piece among the first four
  // counts as 0.
  if (pieces.size() < 4) return RECT{0, 0, 0, 0};
  int64_t x = ini_text::ParseInt(pieces[0]), y = ini_text::ParseInt(pieces[1]);
  // The sums are made in 64 bits so that they can be range-checked before narrowing.
  // "10,20,300,200" gives the rectangle (10, 20, 310, 220).
  int64_t right = x + ini_text::ParseInt(pieces[2]), bottom = y + ini_text::ParseInt(pieces[3]);
  if (right < INT32_MIN || right > INT32_MAX || bottom < INT32_MIN || bottom > INT32_MAX) return RECT{0, 0, 0, 0};
  return RECT{static_cast<LONG>(x), static_cast<LONG>(y), static_cast<LONG>(right), static_cast<LONG>(bottom)};
}

// Empty pieces become 0 and keep their place, so "1,,2" gives 1, 0, 2. The position matters
// because each entry of the log filter stands for a fixed level.
std::vector<int32_t> ParseIntList(const std::string& text) {
  std::vector<int32_t> out;
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    out.push_back(ini_text::ParseInt(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

void ConfigureLogging(const SharedSettingsRecord& record) {
  auto settings = std::make_unique<ralto_logger>();
  settings->Reset();
  std::vector<int32_t> levels;
  // Entries past the fourth have no level and are ignored. A filter of 1,0,1 suppresses levels 4
  // and 3, debug and info.
  for (size_t i = 0; i < record.log_filter.size() && i < std::size(kFilterEntryLevels); ++i) {
    int32_t level = kFilterEntryLevels[i];
    if (record.log_filter[i] != 0 && std::find(levels.begin(), levels.end(), level) == levels.end())
      levels.push_back(level);
  }
  SetLogFilterLevels(std::move(levels));
  settings->set_log_to_memory(record.log_to_memory);
  settings->set_file_size_cap(kLogFileSizeCap);
}

}  // namespace

// The platform setting wins, then XDG_CONFIG_HOME, then .config under HOME. With none of them the
// result is empty, and Start then leaves the settings path empty too.
std::string RoamingAppDataFolder() {
  if (platform::settings::Has(kRoamingFolderKey)) return platform::settings::GetString(kRoamingFolderKey);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;  // relative values are invalid and ignored
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config";
  return {};
}

SharedSettings& SharedSettings::Instance() {
  static SharedSettings settings;
  return settings;
}

void SharedSettings::Start(const std::string& module_name, const std::string& module_path,
                           const std::string& folder) {
  // Held through the file reads and the logging setup, so record() waits for a complete record and
  // never sees a half-filled one.
  std::lock_guard<std::mutex> hold(mu_);
  record_.module_name = module_name;
  record_.module_path = module_path;
  if (!folder.empty()) {
    record_.settings_folder = folder;
  } else {
    std::string roaming = RoamingAppDataFolder();
    record_.settings_folder = roaming.empty() ? std::string() : roaming + "/" + kProductFolder;
  }
  record_.settings_file = record_.settings_folder.empty() ? std::string() : record_.settings_folder + kSettingsSubPath;

  std::string lower = Lower(module_name);
  bool excluded = false;
  // A substring match on the lowercased name, so a prefix such as "lib" or a file extension
  // doesn't matter.
  for (const char* name : kExcludedModules) excluded = excluded || lower.find(name) != std::string::npos;
  if (!excluded && lower.find(kExcludedWhenElevated) != std::string::npos) excluded = IsProcessElevated();
  // An excluded module skips only the file. The paths, the start stamp and the logging setup are
  // still done, with the key values the record already holds.
  if (!excluded) ReadKeys();

  record_.start_stamp = StartStamp();
  ConfigureLogging(record_);
}

// Called with the lock held. Each Get call opens and parses the file anew, so a file replaced
// meanwhile can give a mix of old and new values. Without a readable file the defaults given here
// apply.
void SharedSettings::ReadKeys() {
  const IniFile ini(record_.settings_file);
  const char* s = kSharedSettingsSection;
  // Missing, zero and negative values all count as off. The keys compared with != 0 instead take a
  // negative value as on.
  auto above0 = [&](const char* key) { return ini.GetInt(s, key, 0) > 0; };
  SharedSettingsRecord& r = record_;
  r.frame_rate = ini.GetInt(s, "framerate", 0);
  r.mouse_rate = ini.GetInt(s, "mouserate", 0);
  r.disable_verify = ini.GetInt(s, "disableverify", 0) != 0;
  r.last_share_rect = ParseShareRect(ini.GetString(s, "lastsharerect", ""));
  r.capture_mode = ini.GetInt(s, "capturemode", 0);
  r.show_statistics = above0("showstat");
  r.log = above0("log");
  r.dump_images = above0("dumpimg");
  r.dump_interval = ini.GetInt(s, "dumpimg.interval", 0);
  r.dump_count = std::min(ini.GetInt(s, "dumpimg.count", 0), kMaxDumpCount);
  uint32_t kinds = 0;
  if (above0("dumpimg.type_origin")) kinds |= kDumpOrigin;
  if (above0("dumpimg.type_process")) kinds |= kDumpProcess;
  if (ini.GetInt(s, "dumpimg.type_final", 0) != 0) kinds |= kDumpFinal;
  if (above0("dumpimg.type_cgimage")) kinds |= kDumpCgImage;
  if (above0("dumpimg.type_stream")) kinds |= kDumpStream;
  if (above0("dumpimg.type_dirty")) kinds |= kDumpDirty;
  r.dump_kinds = kinds;
  r.dump_audio = above0("dumpaudio");
  r.dump_video = above0("dumpvideo");
  r.log_to_memory = above0("log2mem");
  std::string filter = ini.GetString(s, "logfilter", "");
  // A missing or empty key leaves the filter as it was, since parsing an empty text would give a
  // single 0.
  if (!filter.empty()) r.log_filter = ParseIntList(filter);
}

SharedSettingsRecord SharedSettings::record() {
  std::lock_guard<std::mutex> hold(mu_);
  return record_;
}

std::string SharedSettings::SettingsFile() {
  std::lock_guard<std::mutex> hold(mu_);
  return record_.settings_file;
}

int32_t SharedSettings::ReadLogIndex(const std::string& name) {
  std::string key = name + kLogIndexKeySuffix;
  // SettingsFile takes and releases the lock before the file is read, so slow file access doesn't
  // block other users of the record.
  int32_t index = IniFile(SettingsFile()).GetInt(kSharedSettingsSection, key.c_str(), 0);
  return index < 0 ? 0 : index;
}

bool SharedSettings::WriteLogIndex(const std::string& name, int32_t index) {
  // Negative indexes are refused here and read back as 0 above, so callers of the pair don't see
  // one.
  if (name.empty() || index < 0) return false;
  std::string key = name + kLogIndexKeySuffix;
  return IniFile(SettingsFile()).WriteInt(kSharedSettingsSection, key.c_str(), index);
}

void StartSettingsForModule(const char* folder) {
  std::string path;
  Dl_info info{};
  // Looking up this function's own address finds the library or program it is linked into, which
  // need not be the main executable. If the lookup fails, the name stays empty and matches no
  // exclusion.
  if (dladdr(reinterpret_cast<void*>(&StartSettingsForModule), &info) != 0 && info.dli_fname != nullptr)
    path = info.dli_fname;
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  SharedSettings::Instance().Start(name, path, folder != nullptr ? folder : "");
}

}  // namespace ralto_uwp_capture
