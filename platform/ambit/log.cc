#include "ambit/log.h"
#include "ambit/record_ring.h"

#include "settings/settings.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <mutex>
#include <sstream>

namespace ambit {
namespace {

constexpr size_t kMemoryLines = 4096;

// A line as the ring keeps it: the expression is the log statement's own text (a literal that
// lives as long as the program), escaped only when a snapshot is taken; the message (escaped, and
// cut as the ring keeps it) follows the header in the ring's storage.
struct RingLineHeader {
  const char* site;
  const char* expression;
  int64_t wall_ms;
  uint64_t thread_id;
  uint32_t size;  // bytes of the message after the header
  int32_t level;
  int32_t module;
};

// The newest kMemoryLines lines, each its header and its text (no allocation per line).
using LineRing = RecordRing<RingLineHeader>;

struct State {
  std::mutex mu;
  LineRing ring;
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
// Whether a log file is open (a hint read without the lock; the file itself is checked under it).
std::atomic<bool> g_file_open{false};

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
  g_file_open.store(s.file != nullptr, std::memory_order_relaxed);
  s.file_bytes = 0;
}

}  // namespace

int ModuleForMessage(std::string_view message) {
  // One look for the tags' common first byte rather than a search per tag.
  for (size_t at = message.find('%'); at != std::string_view::npos; at = message.find('%', at + 1)) {
    const std::string_view rest = message.substr(at);
    if (rest.starts_with("%VTLS%") || rest.starts_with("%WebSocket%")) return kModuleVtls;
  }
  return kModuleNet;
}

void SetMaxLevel(int level) { g_max_level.store(level, std::memory_order_relaxed); }
bool LevelEnabled(int level) { return level <= g_max_level.load(std::memory_order_relaxed); }

namespace {

template <typename Number>
void AppendNumber(std::string& out, Number value) {
  char digits[24];
  const auto done = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, done.ptr);
}

}  // namespace

std::string FormatLine(const LogEntry& e) {
  // The local date and time of a second are worked out once per thread and second: a file line
  // is written with every log line, and most lines share their second with the one before.
  thread_local bool t_have_stamp = false;
  thread_local std::time_t t_stamp_secs = 0;
  thread_local char t_stamp[64];
  thread_local size_t t_stamp_size = 0;
  const auto secs = static_cast<std::time_t>(e.wall_ms / 1000);
  if (!t_have_stamp || secs != t_stamp_secs) {
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    const int n = std::snprintf(t_stamp, sizeof t_stamp, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    t_stamp_size = n > 0 ? std::min(static_cast<size_t>(n), sizeof t_stamp - 1) : 0;
    t_stamp_secs = secs;
    t_have_stamp = true;
  }
  std::string line;
  line.reserve(t_stamp_size + e.site.size() + e.message.size() + e.expression.size() + 64);
  line.append(t_stamp, t_stamp_size);
  const auto ms = static_cast<int>(e.wall_ms % 1000);
  if (ms >= 0) {
    const char millis[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
    line.append(millis, sizeof millis);
  } else {  // before 1970: the remainder is negative, written as printf writes it
    char millis[16];
    const int n = std::snprintf(millis, sizeof millis, ".%03d", ms);
    if (n > 0) line.append(millis, std::min(static_cast<size_t>(n), sizeof millis - 1));
  }
  line += " [";
  AppendNumber(line, e.thread_id);
  line += "] ";
  AppendNumber(line, e.module);
  line += " L";
  AppendNumber(line, e.level);
  line += ' ';
  line += e.site;
  line += ' ';
  line += e.message;
  line += " {";
  line += e.expression;
  line += '}';
  return line;
}

namespace {

// What a byte may start: 1 a control byte (0x00-0x1F, 0x7F), 2 a possible two-byte U+0085 (0xC2),
// 3 a possible three-byte U+2028/U+2029 (0xE2), 0 nothing that is escaped.
constexpr std::array<unsigned char, 256> kEscapeStart = [] {
  std::array<unsigned char, 256> table {};
  for (int c = 0; c < 0x20; ++c) table[static_cast<size_t>(c)] = 1;
  table[0x7F] = 1;
  table[0xC2] = 2;
  table[0xE2] = 3;
  return table;
}();

// Bytes 0x00-0x1F and 0x7F, and the two-byte and three-byte UTF-8 forms of U+0085, U+2028, U+2029:
// the length of the escaped sequence starting at `i`, 0 when the byte there stays.
inline size_t EscapeLength(std::string_view text, size_t i) {
  switch (kEscapeStart[static_cast<unsigned char>(text[i])]) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    default:
      if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto d = static_cast<unsigned char>(text[i + 2]);
        if (d == 0xA8 || d == 0xA9) return 3;
      }
      return 0;
  }
}

// The first position at or after `i` where an escaped sequence starts (text.size() when none).
// Whether any of the eight bytes in `word` may start an escaped sequence: a byte below 0x20, 0x7F
// or one with the high bit set. A false yes only costs a look at each byte.
inline bool WordNeedsLook(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const uint64_t below20 = (word - kOnes * 0x20) & ~word & kHighs;
  const uint64_t del = word ^ (kOnes * 0x7F);
  const uint64_t is7f = (del - kOnes) & ~del & kHighs;
  return ((word & kHighs) | below20 | is7f) != 0;
}

inline size_t NextEscape(std::string_view text, size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed compare below 0x20 also catches every byte with the high bit
  // set, so one test covers control bytes and the starts of multi-byte characters.
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (i + 16 <= size) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    auto look = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(block, below), _mm_cmpeq_epi8(block, del))));
    while (look != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(look));
      if (EscapeLength(text, at) != 0) return at;
      look &= look - 1;
    }
    i += 16;
  }
#endif
  while (i < size) {
    // Plain text goes eight bytes at a time.
    if (i + 8 <= size) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + i, sizeof word);
      if (!WordNeedsLook(word)) {
        i += 8;
        continue;
      }
    }
    for (const size_t stop = std::min(i + 8, size); i < stop; ++i) {
      if (kEscapeStart[bytes[i]] != 0 && EscapeLength(text, i) != 0) return i;
    }
  }
  return size;
}

// How many bytes the escaped form of a sequence of `n` input bytes starting with `c` takes.
inline size_t EscapedSize(size_t n, unsigned char c) {
  if (n >= 2) return 6;  // "\u0085", "\u2028", "\u2029"
  return c == '\r' || c == '\n' || c == '\t' ? 2 : 4;
}

void AppendEscaped(std::string& out, std::string_view text, size_t i, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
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
}

// Escapes `text` into `out` until `out` holds at least `limit` bytes (all of it when the text is
// shorter) and returns the size the whole escaped text has.
size_t EscapeInto(std::string& out, std::string_view text, size_t limit) {
  size_t total = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t next = NextEscape(text, i);
    if (out.size() < limit) out.append(text.data() + i, std::min(next - i, limit - out.size()));
    total += next - i;
    if (next == text.size()) break;
    const size_t n = EscapeLength(text, next);
    if (out.size() < limit) AppendEscaped(out, text, next, n);
    total += EscapedSize(n, static_cast<unsigned char>(text[next]));
    i = next + n;
  }
  return total;
}

// The memory ring keeps the start of a long message, cut at a character boundary and marked with
// how much was left out; the log file keeps the whole line. `escaped` holds at least the first
// kMemoryMessageBytes + 1 bytes of the escaped message (or all of it), whose whole size is `total`.
// The kept text is the answer followed by `marker` (which `room` holds).
std::string_view KeptForMemory(std::string_view escaped, size_t total, char (&room)[32], std::string_view& marker) {
  marker = {};
  if (total <= kMemoryMessageBytes) return escaped;
  size_t cut = kMemoryMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(escaped[cut]) & 0xC0) == 0x80) --cut;
  char* end = room;
  std::memcpy(end, " [+", 3);
  end += 3;
  end = std::to_chars(end, room + sizeof room - 7, total - cut).ptr;
  std::memcpy(end, " bytes]", 7);
  end += 7;
  marker = std::string_view(room, static_cast<size_t>(end - room));
  return escaped.substr(0, cut);
}

// A string a thread keeps from line to line (up to a bound), so that a line allocates nothing. A
// line logged while the thread's objects are destroyed uses a string of its own (`fallback`).
constexpr size_t kKeptRoomBytes = 64 * 1024;
class KeptRoom {
 public:
  explicit KeptRoom(bool* gone) : gone_(gone) {}
  ~KeptRoom() { *gone_ = true; }
  static std::string& Use(KeptRoom& room, bool gone, std::string& fallback) {
    std::string& text = gone ? fallback : room.text_;
    text.clear();
    return text;
  }
  // Empties `text` and lets go of a room grown past the bound.
  static void Done(std::string& text) {
    text.clear();
    if (text.capacity() > kKeptRoomBytes) std::string().swap(text);
  }

 private:
  bool* gone_;
  std::string text_;
};
// Where this thread escapes a message.
thread_local bool t_escape_room_gone = false;
thread_local KeptRoom t_escape_room(&t_escape_room_gone);

}  // namespace

std::string EscapeLogText(std::string_view text) {
  if (NextEscape(text, 0) == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  EscapeInto(out, text, SIZE_MAX);
  return out;
}

namespace {

LogEntry ToEntry(const RingLineHeader& line, std::string_view message) {
  LogEntry entry;
  entry.module = line.module;
  entry.level = line.level;
  entry.site = line.site;
  entry.message = message;
  entry.expression = EscapeLogText(line.expression);
  entry.thread_id = line.thread_id;
  entry.wall_ms = line.wall_ms;
  return entry;
}

}  // namespace

namespace {

// One line of `message`.
void WriteLogText(int level, const char* site, std::string_view message, const char* expression) {
  RingLineHeader line{};
  line.module = ModuleForMessage(message);
  line.level = level;
  line.site = site != nullptr ? site : "";
  line.expression = expression != nullptr ? expression : "";
  // The one place where outside text becomes a log line: nothing a server or caller sends can
  // break the line or forge another one. Without a log file only the part the memory ring keeps
  // is escaped (and the size of the rest counted).
  const bool whole = g_file_open.load(std::memory_order_relaxed);
  size_t total = message.size();
  const bool plain = NextEscape(message, 0) == message.size();
  std::string ownRoom;
  std::string& escaped = KeptRoom::Use(t_escape_room, t_escape_room_gone, ownRoom);
  if (!plain) {
    total = EscapeInto(escaped, message, whole ? SIZE_MAX : kMemoryMessageBytes + 1);
  }
  line.thread_id = CurrentThreadId();
  line.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  char markerRoom[32];
  std::string_view marker;
  const std::string_view kept =
      KeptForMemory(plain ? message : std::string_view(escaped), total, markerRoom, marker);
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.file != nullptr) {
      // The file gets the whole line (also when a log file was opened since the check above).
      LogEntry entry = ToEntry(line, kept);
      if (total > kMemoryMessageBytes) {
        entry.message = plain ? std::string(message) : (escaped.size() == total ? escaped : EscapeLogText(message));
      }
      std::string text = FormatLine(entry);
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), s.file);
      std::fflush(s.file);
      s.file_bytes += text.size();
      if (s.max_file_bytes != 0 && s.file_bytes >= s.max_file_bytes) RotateLocked(s);
    }
    s.ring.Push(line, kept, marker);
    if (s.ring.size() > kMemoryLines) s.ring.PopFront();
  }
  KeptRoom::Done(escaped);
}

}  // namespace

void WriteLog(int level, const char* site, std::string message, const char* expression) {
  WriteLogText(level, site, message, expression);
}

namespace {

// Where this thread joins the pieces of a line.
thread_local bool t_join_room_gone = false;
thread_local KeptRoom t_join_room(&t_join_room_gone);

}  // namespace

void WriteLogPieces(int level, const char* site, std::initializer_list<std::string_view> pieces,
                    const char* expression) {
  std::string ownRoom;
  std::string& joined = KeptRoom::Use(t_join_room, t_join_room_gone, ownRoom);
  for (const std::string_view piece : pieces) joined.append(piece);
  WriteLogText(level, site, joined, expression);
  KeptRoom::Done(joined);
}

void WriteLog(int level, const char* site, LineStream& line, const char* expression) {
  WriteLogText(level, site, line.Peek(), expression);
  line.Clear();
}

LineStream::Buffer::int_type LineStream::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  text.push_back(traits_type::to_char_type(c));
  return c;
}

std::streamsize LineStream::Buffer::xsputn(const char* s, std::streamsize n) {
  text.append(s, static_cast<size_t>(n));
  return n;
}

namespace {

// Whether this thread's pooled stream is gone: a line logged while the thread's objects are
// destroyed gets a stream of its own.
thread_local bool t_line_stream_gone = false;

struct PooledStream {
  ~PooledStream() { t_line_stream_gone = true; }
  LineStream::Buffer buffer;
  std::ostream stream{&buffer};
  bool busy = false;
};

thread_local PooledStream t_line_stream;

}  // namespace

LineStream::LineStream() {
  if (!t_line_stream_gone && !t_line_stream.busy) {
    t_line_stream.busy = true;
    stream_ = &t_line_stream.stream;
    pooled_ = true;
  } else {
    own_ = new Buffer();
    stream_ = new std::ostream(own_);
  }
}

LineStream::~LineStream() {
  if (!pooled_) {
    delete stream_;
    delete own_;
    return;
  }
  // The next line starts from an empty stream with the default formatting; the buffer keeps its
  // room (up to a bound), so a line costs no growth of it.
  Buffer& buffer = t_line_stream.buffer;
  buffer.text.clear();
  if (buffer.text.capacity() > kKeptRoomBytes) std::string().swap(buffer.text);
  stream_->clear();
  stream_->flags(std::ios_base::skipws | std::ios_base::dec);
  stream_->precision(6);
  stream_->width(0);
  stream_->fill(' ');
  t_line_stream.busy = false;
}

std::string_view LineStream::Peek() const { return pooled_ ? t_line_stream.buffer.text : own_->text; }

void LineStream::Clear() { (pooled_ ? t_line_stream.buffer : *own_).text.clear(); }

std::string LineStream::Take() {
  Buffer& buffer = pooled_ ? t_line_stream.buffer : *own_;
  std::string text(buffer.text);
  buffer.text.clear();
  return text;
}

std::vector<LogEntry> MemoryLogSnapshot() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<LogEntry> lines;
  lines.reserve(s.ring.size());
  s.ring.ForEach([&lines](const RingLineHeader& line, std::string_view message) { lines.push_back(ToEntry(line, message)); });
  return lines;
}

void ClearMemoryLog() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.ring.Clear();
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
    g_file_open.store(true, std::memory_order_relaxed);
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
  g_file_open.store(false, std::memory_order_relaxed);
  s.path.clear();
}

std::string ambit_log_file_path() {
  using namespace ambit;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.path;
}
