#include "ambit/log.h"

#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

namespace ambit {
namespace {

constexpr size_t kMemoryLines = 4096;

struct State {
  std::mutex mu;
  std::deque<LogEntry> ring;
  FILE* file = nullptr;
  std::string path;
  uint64_t max_file_bytes = 0;
  uint64_t file_bytes = 0;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log while the process exits
  return *s;
}

std::atomic<int> g_max_level{kLogDebug};

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

// Log files hold request traffic (masked, but still the user's): owner-only from creation on.
FILE* OpenPrivateForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) ::close(fd);
  return f;
}

void RotateLocked(State& s) {
  if (s.file == nullptr) return;
  std::fclose(s.file);
  std::string old = s.path + ".1";
  std::rename(s.path.c_str(), old.c_str());
  s.file = OpenPrivateForAppend(s.path);
  s.file_bytes = 0;
}

}  // namespace

int ModuleForMessage(std::string_view message) {
  if (message.find("%VTLS%") != std::string_view::npos || message.find("%WebSocket%") != std::string_view::npos)
    return kModuleVtls;
  return kModuleNet;
}

void SetMaxLevel(int level) { g_max_level.store(level, std::memory_order_relaxed); }
bool LevelEnabled(int level) { return level <= g_max_level.load(std::memory_order_relaxed); }

std::string FormatLine(const LogEntry& e) {
  std::time_t secs = static_cast<std::time_t>(e.wall_ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(e.wall_ms % 1000));
  std::string line;
  line.reserve(e.message.size() + e.expression.size() + 64);
  line += stamp;
  line += " [" + std::to_string(e.thread_id) + "] ";
  line += std::to_string(e.module) + " L" + std::to_string(e.level) + " " + e.site + " " + e.message;
  line += " {" + e.expression + "}";
  return line;
}

void WriteLog(int level, const char* site, std::string message, const char* expression) {
  LogEntry entry;
  entry.module = ModuleForMessage(message);
  entry.level = level;
  entry.site = site;
  entry.message = std::move(message);
  entry.expression = expression;
  entry.thread_id = CurrentThreadId();
  entry.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.file != nullptr) {
    std::string line = FormatLine(entry);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
    s.file_bytes += line.size();
    if (s.max_file_bytes != 0 && s.file_bytes >= s.max_file_bytes) RotateLocked(s);
  }
  s.ring.push_back(std::move(entry));
  if (s.ring.size() > kMemoryLines) s.ring.pop_front();
}

std::vector<LogEntry> MemoryLogSnapshot() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return std::vector<LogEntry>(s.ring.begin(), s.ring.end());
}

void ClearMemoryLog() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.ring.clear();
}

}  // namespace ambit

int ambit_init(int /*app_id*/, int /*reserved1*/, int /*reserved2*/, const char* folder_name,
               uint32_t max_file_bytes, int max_level, int /*flags*/) {
  using namespace ambit;
  std::string folder = platform::settings::DataFolder(folder_name != nullptr && *folder_name ? folder_name : "log");
  std::string path = folder + "/wnet.log";
  FILE* f = OpenPrivateForAppend(path);
  if (f == nullptr) return 0;
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.file != nullptr) std::fclose(s.file);
    s.file = f;
    s.path = path;
    s.max_file_bytes = max_file_bytes;
    std::fseek(f, 0, SEEK_END);
    long pos = std::ftell(f);
    s.file_bytes = pos > 0 ? static_cast<uint64_t>(pos) : 0;
  }
  if (max_level > 0) SetMaxLevel(max_level);
  return 1;
}

void ambit_uninit() {
  using namespace ambit;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  s.path.clear();
}

std::string ambit_log_file_path() {
  using namespace ambit;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.path;
}
