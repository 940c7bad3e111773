// SharedSettings: the process-wide reader of section "AS" of the family's settings file
// "Vorl.ini", in "data" under "Quenlo" in the user's roaming application-data folder. Every
// factory creation starts it again (re-reading the file); it configures the logging library's
// process-wide filter list and keeps the index of each rotating log file.
//
// The roaming folder is the settings source's "paths.roaming_app_data" when set (an empty value
// means there is none), else $XDG_CONFIG_HOME, else "$HOME/.config". Without a roaming folder
// there is no settings file: reads give defaults and writes are refused.
//
// Any thread may call; starts and reads of the record are serialised by one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "wingfx/wingfx.h"

namespace ralto_uwp_capture {

inline constexpr const char* kSharedSettingsSection = "AS";
inline constexpr const char* kLogIndexKeySuffix = "_logIndex";
inline constexpr int32_t kMaxDumpCount = 50;
inline constexpr int32_t kLogFileSizeCap = 0xA00000;  // 10 MiB

// Bits of SharedSettingsRecord::dump_kinds.
inline constexpr uint32_t kDumpOrigin = 1u << 0;
inline constexpr uint32_t kDumpProcess = 1u << 1;
inline constexpr uint32_t kDumpFinal = 1u << 2;
inline constexpr uint32_t kDumpCgImage = 1u << 3;
inline constexpr uint32_t kDumpStream = 1u << 4;
inline constexpr uint32_t kDumpDirty = 1u << 5;

// What a start read. Paths are UTF-8 with "/" separators.
struct SharedSettingsRecord {
  int32_t frame_rate = 0;
  int32_t mouse_rate = 0;
  std::vector<int32_t> log_filter;
  RECT last_share_rect{0, 0, 0, 0};
  std::string module_name;
  std::string module_path;
  std::string start_stamp;      // "[YYYYMMDD-hhmmss]", local time
  std::string settings_folder;  // empty without a roaming folder
  std::string settings_file;    // empty without a settings folder
  int32_t capture_mode = 0;
  bool show_statistics = false;
  bool log = false;
  bool dump_images = false;
  int32_t dump_interval = 100;
  int32_t dump_count = 5;
  uint32_t dump_kinds = 0;
  bool dump_audio = false;
  bool dump_video = false;
  bool log_to_memory = false;
  bool disable_verify = false;
};

class SharedSettings {
 public:
  static SharedSettings& Instance();

  // Reads the settings for a module: `folder` replaces the family's folder when not empty.
  void Start(const std::string& module_name, const std::string& module_path, const std::string& folder);
  SharedSettingsRecord record();

  // The index stored under name + "_logIndex"; 0 when missing or negative.
  int32_t ReadLogIndex(const std::string& name);
  // Stores the index; false when skipped (empty name, negative index, elevated, no file).
  [[nodiscard]] bool WriteLogIndex(const std::string& name, int32_t index);

 private:
  SharedSettings() = default;
  void ReadKeys();
  std::string SettingsFile();

  std::mutex mu_;
  SharedSettingsRecord record_;
};

// Starts the process's reader for the module holding this library; a null folder is empty.
void StartSettingsForModule(const char* folder);

// The user's roaming application-data folder, or empty.
std::string RoamingAppDataFolder();

}  // namespace ralto_uwp_capture
