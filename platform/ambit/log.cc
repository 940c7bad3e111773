#include "ambit/log.h"

#include "settings/settings.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// The calling thread's id, asked of the kernel once per thread. A forked child's only thread gets
// a new id: the fork handler makes it ask again.
thread_local uint64_t t_thread_id = 0;

void ForgetThreadIdInChild() { t_thread_id = 0; }

uint64_t CurrentThreadId() {
  if (t_thread_id == 0) {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild) == 0;
    (void)registered;
    t_thread_id = static_cast<uint64_t>(::syscall(SYS_gettid));
  }
  return t_thread_id;
}

// The memory ring keeps the start of a long message, cut at a character boundary and marked with
// how much was left out; the log file keeps the whole line.
std::string BoundedForMemory(std::string message) {
  if (message.size() <= kMemoryMessageBytes) return message;
  size_t cut = kMemoryMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  const size_t left = message.size() - cut;
  message.resize(cut);
  message += " [+" + std::to_string(left) + " bytes]";
  return message;
}

// Log files hold request traffic (masked, but still the user's): owner-only from creation on. A
// link in the log's place is never followed, and an existing file is used only when it is a
// regular file of this user, so nobody can point the log at another file or read it.
FILE* OpenPrivateForAppend(const std::string& path, std::string* refusal = nullptr) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (refusal != nullptr) *refusal = "cannot open the log file (a link?), errno " + std::to_string(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    if (refusal != nullptr) *refusal = "the log file is not a regular file of this user";
    ::close(fd);
    return nullptr;
  }
  ::fchmod(fd, 0600);
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);  // O_NONBLOCK only kept a planted FIFO from blocking the open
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

namespace {

// Bytes 0x00-0x1F and 0x7F, and the two-byte and three-byte UTF-8 forms of U+0085, U+2028, U+2029.
size_t EscapeLength(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto d = static_cast<unsigned char>(text[i + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && EscapeLength(text, first) == 0) ++first;
  if (first == text.size()) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(text.substr(0, first));
  out.reserve(text.size() + 16);
  for (size_t i = first; i < text.size();) {
    // A run of bytes that stay as they are is copied at once.
    size_t run = i;
    while (run < text.size() && EscapeLength(text, run) == 0) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const size_t n = EscapeLength(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (n == 2) {
      out += "\\u0085";
    } else if (n == 3) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    i += n;
  }
  return out;
}

void WriteLog(int level, const char* site, std::string message, const char* expression) {
  LogEntry entry;
  entry.module = ModuleForMessage(message);
  entry.level = level;
  entry.site = site;
  // The one place where outside text becomes a log line: nothing a server or caller sends can
  // break the line or forge another one.
  entry.message = EscapeLogText(message);
  entry.expression = EscapeLogText(expression != nullptr ? expression : "");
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
  entry.message = BoundedForMemory(std::move(entry.message));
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
  std::string refusal;
  std::string folder =
      platform::settings::DataFolder(folder_name != nullptr && *folder_name ? folder_name : "log", &refusal);
  FILE* f = nullptr;
  std::string path;
  if (!folder.empty()) {
    path = folder + "/wnet.log";
    f = OpenPrivateForAppend(path, &refusal);
  }
  if (f == nullptr) {
    // No log file rather than one another user can read or redirect; the memory log goes on.
    WLOG(1, "AmbitInit01", << "[ambit_init] file logging off: " << refusal);
    return 0;
  }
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
