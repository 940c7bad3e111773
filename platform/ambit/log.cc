#include "ambit/log.h"
#include "ambit/line_escape.h"
#include "ambit/record_ring.h"
#include "ambit/word_lock.h"

#include "settings/settings.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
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
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <new>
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

// The loggers' lock is taken once by every line: one atomic exchange to take it and one to let
// it go (see WordLock).
using LoggersLock = WordLock;

// Whole file lines waiting for the disk: a byte buffer that grows without writing its new room
// first (a line is written straight into it), for the loggers' `pending` and the writer's batch.
class BatchText {
 public:
  BatchText() = default;
  BatchText(const BatchText&) = delete;
  BatchText& operator=(const BatchText&) = delete;

  const char* data() const { return bytes_.get(); }
  char* data() { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  operator std::string_view() const { return std::string_view(bytes_.get(), size_); }

  // Adds `n` bytes at the end, left for the caller to write, and answers where they begin (the
  // bytes before stay; what pointed into the buffer before may not).
  char* Extend(size_t n) {
    if (capacity_ - size_ < n) Grow(size_ + n);
    char* at = bytes_.get() + size_;
    size_ += n;
    return at;
  }
  // Keeps the first `n` bytes (n at most size()).
  void Truncate(size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  // Lets go of the room.
  void Release() {
    bytes_.reset();
    size_ = capacity_ = 0;
  }
  void swap(BatchText& other) noexcept {
    bytes_.swap(other.bytes_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void Grow(size_t need) {
    const size_t capacity = std::max(need, std::max<size_t>(capacity_ * 2, 4096));
    std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ != 0) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Lines bound for the log file are appended to `pending` under `mu` by the logging threads; one
// writer thread takes the whole of it at a time and writes it with one write() under `io_mu` only,
// so no logging thread waits for the disk. Lock order: ctl_mu, io_mu, mu.
struct State {
  std::mutex ctl_mu;  // ambit_init, ambit_uninit and the exit flush, one at a time

  std::mutex io_mu;  // the file: write(), rotation, the fields below, in the order lines were logged
  int fd = -1;
  std::string file_path;        // the file's name, for rotation
  uint64_t max_file_bytes = 0;
  uint64_t file_bytes = 0;      // bytes in the current file, counted on what was written
  BatchText writing;            // the batch being written
  bool write_failing = false;   // the last write failed (reported once per run of failures)
  uint64_t lost_bytes = 0;      // bytes of lines lost since writes began to fail

  LoggersLock mu;  // the loggers' lock: the ring, the pending lines, whether lines go to a file
  LineRing ring;
  BatchText pending;            // whole file lines, each ending in "\n", not yet taken by a writer
  bool file_open = false;
  std::string path;
  bool writer_running = false;  // lines are written by the writer thread; otherwise by their logger
  bool stop_writer = false;
  bool exiting = false;         // the process is exiting: no writer is started again
  pthread_t writer{};
  std::condition_variable_any wake;  // the writer: lines are pending or it is asked to stop
  std::condition_variable_any room;  // loggers waiting for the writer to take a full batch
};

// A logger whose pending batch has reached this size waits for the writer to take it: memory
// stays bounded when the disk is slower than the loggers.
constexpr size_t kPendingBoundBytes = 4 * 1024 * 1024;
// A written batch's room is kept for the next one up to this size.
constexpr size_t kKeptBatchBytes = 256 * 1024;

void ForkPrepare();
void ForkParent();
void ForkChild();

State& state() {
  // Never destroyed: threads may log while the process exits.
  static State* s = [] {
    auto* created = new State();
    ::pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild);
    return created;
  }();
  return *s;
}

std::atomic<int> g_max_level{kLogDebug};
// Whether a log file is open (a hint read without the lock; the file itself is checked under it).
std::atomic<bool> g_file_open{false};
// Whether this thread is the writer (which never waits for itself).
thread_local bool t_is_writer = false;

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
int OpenPrivateForAppend(const std::string& path, std::string* refusal = nullptr) {
  // Read access too: a file a killed process left in the middle of a line is ended first.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (refusal != nullptr) *refusal = "cannot open the log file (a link?), errno " + std::to_string(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    if (refusal != nullptr) *refusal = "the log file is not a regular file of this user";
    ::close(fd);
    return -1;
  }
  ::fchmod(fd, 0600);
  ::fcntl(fd, F_SETFL, O_APPEND);  // O_NONBLOCK only kept a planted FIFO from blocking the open
  return fd;
}

// The current file becomes "<name>.1" and a new one is started. Under io_mu, not mu. When the new
// file cannot be opened, lines are no longer written (the memory log goes on).
void RotateLocked(State& s) {
  if (s.fd < 0) return;
  ::close(s.fd);
  std::string old = s.file_path + ".1";
  std::rename(s.file_path.c_str(), old.c_str());
  s.fd = OpenPrivateForAppend(s.file_path);
  s.file_bytes = 0;
  if (s.fd < 0) {
    std::lock_guard<LoggersLock> lock(s.mu);
    s.file_open = false;
    g_file_open.store(false, std::memory_order_relaxed);
  }
}

// All of `bytes` to `fd`, through partial writes and signals. False on an error of the file.
bool WriteAll(int fd, const char* bytes, size_t size, size_t* written) {
  *written = 0;
  while (*written < size) {
    const ssize_t n = ::write(fd, bytes + *written, size - *written);
    if (n > 0) {
      *written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = EIO;  // a regular file that takes nothing
      return false;
    }
  }
  return true;
}

// What a batch's write went through, for the memory log and the file.
struct WriteReport {
  int failed_errno = 0;      // a run of failures began with this batch (errno of the write)
  uint64_t recovered_after = 0;  // writes work again after this many bytes were lost
};

// Writes `batch` (whole lines) to the file under io_mu, one write() per file: a file is rotated
// after the line that takes it to max_file_bytes, as when every line was written by itself. A
// batch whose write fails is not tried again: its bytes are counted as lost and the first failure
// of a run and the recovery after it are logged by the caller.
WriteReport WriteBatchLocked(State& s, std::string_view batch) {
  WriteReport report;
  size_t at = 0;
  while (at < batch.size() && s.fd >= 0) {
    size_t n = batch.size() - at;
    bool rotate = false;
    if (s.max_file_bytes != 0 && s.file_bytes + n >= s.max_file_bytes) {
      // The first line whose end takes the file to the bound is the file's last.
      const size_t need = s.max_file_bytes > s.file_bytes ? s.max_file_bytes - s.file_bytes : 1;
      const char* from = batch.data() + at + need - 1;
      const void* end = std::memchr(from, '\n', batch.size() - (at + need - 1));
      if (end != nullptr) n = static_cast<size_t>(static_cast<const char*>(end) - (batch.data() + at)) + 1;
      rotate = true;
    }
    size_t written = 0;
    const bool ok = WriteAll(s.fd, batch.data() + at, n, &written);
    s.file_bytes += written;
    if (!ok) {
      const int error = errno;
      s.lost_bytes += batch.size() - at - written;
      if (!s.write_failing) report.failed_errno = error;
      s.write_failing = true;
      return report;
    }
    if (s.write_failing) {
      report.recovered_after = s.lost_bytes;
      s.write_failing = false;
      s.lost_bytes = 0;
    }
    at += n;
    if (rotate) RotateLocked(s);
  }
  return report;
}

void Report(const WriteReport& report);
// Whether this thread is in Drain (where a line it logs is written by the Drain under way).
thread_local bool t_in_drain = false;

// Writes every line pending at the call. Takes io_mu and mu (not held by the caller). A failure or
// recovery is logged before io_mu is let go, so a flush after this one finds its line.
void Drain(State& s) {
  std::lock_guard<std::mutex> io(s.io_mu);
  // A report's own line is written by the next round; failing again reports nothing more.
  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard<LoggersLock> lock(s.mu);
      if (s.pending.empty()) return;
      s.writing.swap(s.pending);
    }
    if (s.writing.size() >= kPendingBoundBytes) s.room.notify_all();
    const WriteReport report = WriteBatchLocked(s, s.writing);
    s.writing.clear();
    if (s.writing.capacity() > kKeptBatchBytes) s.writing.Release();
    if (report.failed_errno == 0 && report.recovered_after == 0) return;
    t_in_drain = true;
    Report(report);
    t_in_drain = false;
  }
}

void* WriterMain(void*) {
  t_is_writer = true;
  State& s = state();
  for (;;) {
    bool last = false;
    {
      std::unique_lock<LoggersLock> lock(s.mu);
      s.wake.wait(lock, [&s] { return s.stop_writer || !s.pending.empty(); });
      if (s.stop_writer) {
        // From here on loggers write their own lines; what is pending now is written below.
        s.writer_running = false;
        last = true;
      }
    }
    if (last) s.room.notify_all();
    // A logger that woke the writer is usually in the middle of a burst of lines: letting it go on
    // first makes one batch of the burst rather than one batch of its first line.
    if (!last) ::sched_yield();
    Drain(s);
    if (last) return nullptr;
  }
}

// Starts the writer thread unless it runs or the process exits. Under ctl_mu.
void StartWriterLocked(State& s) {
  std::lock_guard<LoggersLock> lock(s.mu);
  if (s.writer_running || s.exiting) return;
  // The writer takes no signals: they go to the threads that expect them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const bool started = ::pthread_create(&s.writer, nullptr, &WriterMain, nullptr) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (started) {
    ::pthread_setname_np(s.writer, "wnet-log");
    s.stop_writer = false;
    s.writer_running = true;
  }
  // Without a writer every logger writes its own lines, as a forked child does.
}

// Stops the writer thread after it has written what is pending. Under ctl_mu.
void StopWriterLocked(State& s) {
  pthread_t writer{};
  {
    std::lock_guard<LoggersLock> lock(s.mu);
    if (!s.writer_running) return;
    s.stop_writer = true;
    writer = s.writer;
  }
  s.wake.notify_one();
  ::pthread_join(writer, nullptr);
  std::lock_guard<LoggersLock> lock(s.mu);
  s.stop_writer = false;
}

// The process exits: what is pending is written, and lines logged from now on (other threads may
// still run) are written by their loggers.
void ExitFlush() {
  State& s = state();
  std::lock_guard<std::mutex> ctl(s.ctl_mu);
  {
    std::lock_guard<LoggersLock> lock(s.mu);
    s.exiting = true;
  }
  StopWriterLocked(s);
  Drain(s);
}

// A fork copies no writer thread: the child writes its own lines. The locks are held across the
// fork so the child gets them in a consistent state; lines pending in the parent are the parent's
// to write, so the child drops its copy of them.
void ForkPrepare() {
  State& s = state();
  s.ctl_mu.lock();
  s.io_mu.lock();
  s.mu.lock();
}

void ForkParent() {
  State& s = state();
  s.mu.unlock();
  s.io_mu.unlock();
  s.ctl_mu.unlock();
}

void ForkChild() {
  State& s = state();
  s.pending.clear();
  s.writing.clear();
  s.writer_running = false;
  s.stop_writer = false;
  // Waits of the parent's threads are no waits here.
  new (&s.wake) std::condition_variable_any();
  new (&s.room) std::condition_variable_any();
  s.mu.unlock();
  s.io_mu.unlock();
  s.ctl_mu.unlock();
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

// Room for the start of a file line: date and time, milliseconds, thread id, module and level.
constexpr size_t kLineHeadRoom = 160;

// Writes "<date> <time>.<ms> [<thread>] <module> L<level> " into `out` (kLineHeadRoom bytes) and
// returns its length. The local date and time of a second are worked out once per thread and
// second: most lines share their second with the one before.
size_t FormatLineHead(char* out, int64_t wall_ms, uint64_t thread_id, int module, int level) {
  // What the lines of one thread share: the date and time of the last second it logged in, and
  // its id as a line writes it (" [<id>] ").
  struct HeadParts {
    bool have_stamp = false;
    std::time_t stamp_secs = 0;
    char stamp[64];
    size_t stamp_size = 0;
    uint64_t id = 0;
    char id_text[32];
    size_t id_size = 0;
  };
  thread_local HeadParts t_parts;
  HeadParts& parts = t_parts;
  const auto secs = static_cast<std::time_t>(wall_ms / 1000);
  if (!parts.have_stamp || secs != parts.stamp_secs) {
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    const int n = std::snprintf(parts.stamp, sizeof parts.stamp, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    parts.stamp_size = n > 0 ? std::min(static_cast<size_t>(n), sizeof parts.stamp - 1) : 0;
    parts.stamp_secs = secs;
    parts.have_stamp = true;
  }
  if (parts.id_size == 0 || parts.id != thread_id) {
    char* at = parts.id_text;
    *at++ = ' ';
    *at++ = '[';
    at = std::to_chars(at, parts.id_text + sizeof parts.id_text, thread_id).ptr;
    *at++ = ']';
    *at++ = ' ';
    parts.id_size = static_cast<size_t>(at - parts.id_text);
    parts.id = thread_id;
  }
  char* at = out;
  std::memcpy(at, parts.stamp, parts.stamp_size);
  at += parts.stamp_size;
  const auto ms = static_cast<int>(wall_ms % 1000);
  if (ms >= 0) {
    *at++ = '.';
    *at++ = static_cast<char>('0' + ms / 100);
    *at++ = static_cast<char>('0' + ms / 10 % 10);
    *at++ = static_cast<char>('0' + ms % 10);
  } else {  // before 1970: the remainder is negative, written as printf writes it
    const int n = std::snprintf(at, 16, ".%03d", ms);
    if (n > 0) at += std::min(n, 15);
  }
  char* const end = out + kLineHeadRoom;
  std::memcpy(at, parts.id_text, parts.id_size);
  at += parts.id_size;
  at = std::to_chars(at, end, module).ptr;
  *at++ = ' ';
  *at++ = 'L';
  at = std::to_chars(at, end, level).ptr;
  *at++ = ' ';
  return static_cast<size_t>(at - out);
}

// Appends one file line without its line end: head, site, message and expression as given.
void AppendLine(std::string& out, std::string_view head, std::string_view site, std::string_view message,
                std::string_view expression) {
  out.append(head);
  out.append(site);
  out += ' ';
  out.append(message);
  out.append(" {", 2);
  out.append(expression);
  out += '}';
}

}  // namespace

std::string FormatLine(const LogEntry& e) {
  char head[kLineHeadRoom];
  const size_t headSize = FormatLineHead(head, e.wall_ms, e.thread_id, e.module, e.level);
  std::string line;
  line.reserve(headSize + e.site.size() + e.message.size() + e.expression.size() + 4);
  AppendLine(line, std::string_view(head, headSize), e.site, e.message, e.expression);
  return line;
}

namespace {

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
// Where this thread joins the pieces of a line that cannot be written piece by piece.
thread_local bool t_join_room_gone = false;
thread_local KeptRoom t_join_room(&t_join_room_gone);

}  // namespace

std::string EscapeLogText(std::string_view text) {
  bool escaped = false;
  const size_t size = line_escape::EscapedSize(text, &escaped);
  if (!escaped) return std::string(text);
  std::string out(size, '\0');
  line_escape::Out to{out.data(), size, size};
  line_escape::EscapeInto(text, to);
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

// The message of one line: its pieces, joined as they are written.
struct Message {
  const std::string_view* pieces;
  size_t count;
  size_t plain_head;  // the leading pieces that need no escapes (see WriteLogWithTail)
  size_t size;        // bytes of the pieces

  // Writes the escaped message to `out` as far as it goes; returns the size of the whole.
  size_t WriteTo(line_escape::Out& out) const {
    size_t total = 0;
    for (size_t k = 0; k < count; ++k) {
      total += k < plain_head ? line_escape::CopyInto(pieces[k], out) : line_escape::EscapeInto(pieces[k], out);
    }
    return total;
  }
};

// Whether `expression` (a statement's text, kept by address for the program's life) holds nothing
// to escape. The answer for the statements this thread logs is kept by address: a statement's text
// is looked at once, not once a line.
bool PlainExpression(const char* expression) {
  constexpr size_t kSlots = 64;
  thread_local std::array<const char*, kSlots> t_plain{};
  const size_t slot = (reinterpret_cast<uintptr_t>(expression) >> 3) % kSlots;
  if (t_plain[slot] == expression) return true;
  bool escaped = false;
  (void)line_escape::EscapedSize(expression, &escaped);
  if (escaped) return false;
  t_plain[slot] = expression;
  return true;
}

// Room for the growth escapes bring to a message before it is written again at its exact size.
constexpr size_t kEscapeSlack = 64;

// Appends the file line of `line` (head, site, message, statement text, line end) to `pending`,
// the message escaped in one pass (written a second time only when its escapes outgrow the
// slack). Returns where the escaped message begins in `pending` and sets `total` to its size.
size_t AppendFileLine(BatchText& pending, std::string_view head, const RingLineHeader& line, const Message& message,
                      std::string_view expression, size_t& total) {
  const size_t site = std::strlen(line.site);
  const size_t messageAt = pending.size() + head.size() + site + 1;
  const size_t tail = 2 + expression.size() + 2;  // " {<expression>}\n"
  size_t room = message.size + kEscapeSlack;
  char* out = pending.Extend(head.size() + site + 1 + room + tail);
  std::memcpy(out, head.data(), head.size());
  std::memcpy(out + head.size(), line.site, site);
  out[head.size() + site] = ' ';
  line_escape::Out to{pending.data() + messageAt, room, room};
  total = message.WriteTo(to);
  if (total > room) {
    room = total;
    pending.Truncate(messageAt);
    line_escape::Out again{pending.Extend(room + tail), room, room};
    (void)message.WriteTo(again);
  }
  pending.Truncate(messageAt + total + tail);
  char* end = pending.data() + messageAt + total;
  std::memcpy(end, " {", 2);
  std::memcpy(end + 2, expression.data(), expression.size());
  end[2 + expression.size()] = '}';
  end[3 + expression.size()] = '\n';
  return messageAt;
}

// Room for " [+<n> bytes]" after the kept start of a long message.
constexpr size_t kMarkerRoom = 32;

// Writes " [+<leftOut> bytes]" at `out` (kMarkerRoom bytes) and returns its length.
size_t WriteMarker(char* out, size_t leftOut) {
  char* at = out;
  std::memcpy(at, " [+", 3);
  at += 3;
  at = std::to_chars(at, out + kMarkerRoom - 7, leftOut).ptr;
  std::memcpy(at, " bytes]", 7);
  return static_cast<size_t>(at + 7 - out);
}

// Keeps the line in the memory ring (under mu): the whole escaped message, or the start of a long
// one cut at a character boundary and marked with how much was left out. `written`, when not null,
// is the escaped message already written elsewhere (the file's copy), `total` bytes long; else the
// message is escaped straight into the ring, and `line`'s module is found on the way: a '%' in the
// last piece makes it that piece's module, a '%' in an earlier piece that is not plain means the
// pieces must be read as one text, and nothing is kept (false).
bool KeepInRing(LineRing& ring, RingLineHeader& line, const Message& message, const char* written, size_t total) {
  // The kept start of a long message, the byte after it (to find the character boundary), and an
  // escape that starts before it, whole.
  constexpr size_t kWant = kMemoryMessageBytes + 1;
  const size_t bound = std::min(message.size * 6, kWant + 5);  // an escape is at most six bytes
  char* at = ring.Reserve(std::max(bound, kMemoryMessageBytes + kMarkerRoom));
  if (written != nullptr) {
    std::memcpy(at, written, std::min(total, kWant));
  } else {
    line_escape::Out to{at, kWant + 5, kWant};
    to.find_percent = true;
    total = 0;
    for (size_t k = 0; k < message.count; ++k) {
      if (k < message.plain_head) {
        total += line_escape::CopyInto(message.pieces[k], to);
        continue;
      }
      total += line_escape::EscapeInto(message.pieces[k], to);
      // Reserved but not committed: the ring is as it was.
      if (to.percent && k + 1 < message.count) return false;
    }
    line.module = to.percent ? ModuleForMessage(message.pieces[message.count - 1]) : kModuleNet;
  }
  size_t size = total;
  if (total > kMemoryMessageBytes) {
    size = kMemoryMessageBytes;
    while (size > 0 && (static_cast<unsigned char>(at[size]) & 0xC0) == 0x80) --size;
    size += WriteMarker(at + size, total - size);
  }
  ring.Commit(line, size);
  if (ring.size() > kMemoryLines) ring.PopFront();
  return true;
}

// Whether a '%' (a module tag may follow) is in one of the pieces after the plain head.
bool HasPercent(const std::string_view* pieces, size_t count, size_t plainHead) {
  for (size_t k = plainHead; k < count; ++k) {
    if (std::memchr(pieces[k].data(), '%', pieces[k].size()) != nullptr) return true;
  }
  return false;
}

void WriteJoined(int level, const char* site, const std::string_view* pieces, size_t count, const char* expression);

// One line whose message is `pieces` joined; the first `plainHead` pieces are printable ASCII of
// the library's own (see WriteLogWithTail). The one place where outside text becomes a log line:
// nothing a server or caller sends can break the line or forge another one. The message is written,
// escaped in one pass over its bytes, straight into the file's pending text and the memory ring,
// under one lock, at one reading of the clock. Without a log file that pass also looks for a
// module tag; with one, the tag is looked for first (the file line's head names the module).
void WriteLine(int level, const char* site, const std::string_view* pieces, size_t count, const char* expression,
               size_t plainHead = 0) {
  bool split = false;
  size_t size = 0;
  for (size_t k = 0; k < count; ++k) {
    size += pieces[k].size();
    if (k >= plainHead && k + 1 < count && line_escape::SplitsEscape(pieces[k])) split = true;
  }
  // Pieces that must be read as one text: a character split between them, or a possible module tag
  // in a piece before the last.
  auto mustJoin = [&](bool percent) { return count > 1 && (split || (percent && plainHead + 1 < count)); };
  const bool fileHint = g_file_open.load(std::memory_order_relaxed);
  bool percent = fileHint && HasPercent(pieces, count, plainHead);
  if (mustJoin(percent)) {
    WriteJoined(level, site, pieces, count, expression);
    return;
  }
  const Message message{pieces, count, plainHead, size};
  RingLineHeader line{};
  line.module = kModuleNet;
  line.level = level;
  line.site = site != nullptr ? site : "";
  line.expression = expression != nullptr ? expression : "";
  line.thread_id = CurrentThreadId();
  line.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // The file line's parts that need no lock: its head (with the module: a tag lies in one piece
  // here, the last), and the statement text as a line holds it.
  char head[kLineHeadRoom];
  size_t headSize = 0;
  std::string_view expressionText;
  std::string escapedExpression;
  auto formatHead = [&] {
    line.module = percent ? ModuleForMessage(pieces[count - 1]) : kModuleNet;
    headSize = FormatLineHead(head, line.wall_ms, line.thread_id, line.module, line.level);
    expressionText = line.expression;
    if (!PlainExpression(line.expression)) {
      escapedExpression = EscapeLogText(line.expression);
      expressionText = escapedExpression;
    }
  };
  if (fileHint) formatHead();
  State& s = state();
  bool wakeWriter = false;
  bool writeHere = false;
  {
    std::unique_lock<LoggersLock> lock(s.mu);
    if (s.file_open) {
      if (!fileHint) {
        // A log file was opened since the look above: the tag is looked for now.
        percent = HasPercent(pieces, count, plainHead);
        if (mustJoin(percent)) {
          lock.unlock();
          WriteJoined(level, site, pieces, count, expression);
          return;
        }
      }
      // The writer is far behind: wait until it takes the batch rather than grow without bound.
      if (s.writer_running && !t_is_writer && !t_in_drain && s.pending.size() >= kPendingBoundBytes) {
        s.room.wait(lock, [&s] { return !s.writer_running || s.pending.size() < kPendingBoundBytes; });
      }
    }
    if (s.file_open) {
      // The file gets the whole line (also when a log file was opened since the check above).
      if (headSize == 0) formatHead();
      wakeWriter = s.pending.empty() && s.writer_running;
      writeHere = !s.writer_running;
      size_t total = 0;
      const size_t messageAt =
          AppendFileLine(s.pending, std::string_view(head, headSize), line, message, expressionText, total);
      (void)KeepInRing(s.ring, line, message, s.pending.data() + messageAt, total);
    } else if (!KeepInRing(s.ring, line, message, nullptr, 0)) {
      lock.unlock();
      WriteJoined(level, site, pieces, count, expression);
      return;
    }
  }
  if (wakeWriter) s.wake.notify_one();
  // Without a writer (a forked child, the process exiting) the line is written before the call
  // returns, as every line was before there was a writer.
  if (writeHere && !t_in_drain) Drain(s);
}

// The pieces read as one text (joined in a buffer this thread keeps) and written as one line.
void WriteJoined(int level, const char* site, const std::string_view* pieces, size_t count, const char* expression) {
  std::string ownRoom;
  std::string& joined = KeptRoom::Use(t_join_room, t_join_room_gone, ownRoom);
  for (size_t k = 0; k < count; ++k) joined.append(pieces[k]);
  const std::string_view one = joined;
  WriteLine(level, site, &one, 1, expression);
  KeptRoom::Done(joined);
}

void Report(const WriteReport& report) {
  if (report.failed_errno != 0) {
    WLOG(1, "AmbitWrite1", << "[ambit] writing the log file failed, errno " << report.failed_errno
                           << ": lines are lost until a write succeeds");
  }
  if (report.recovered_after != 0) {
    WLOG(1, "AmbitWrite2", << "[ambit] the log file is written again; " << report.recovered_after
                           << " bytes of lines were lost");
  }
}

}  // namespace

void WriteLog(int level, const char* site, std::string message, const char* expression) {
  const std::string_view one = message;
  WriteLine(level, site, &one, 1, expression);
}

void WriteLogPieces(int level, const char* site, std::initializer_list<std::string_view> pieces,
                    const char* expression) {
  WriteLine(level, site, pieces.begin(), pieces.size(), expression);
}

void WriteLogWithTail(int level, const char* site, std::initializer_list<std::string_view> plainHead,
                      std::string_view tail, const char* expression) {
  constexpr size_t kMaxPieces = 8;
  std::string_view pieces[kMaxPieces];
  size_t count = 0;
  for (const std::string_view piece : plainHead) {
    if (count + 1 < kMaxPieces) pieces[count++] = piece;
  }
  const size_t head = count;
  pieces[count++] = tail;
  WriteLine(level, site, pieces, count, expression, head);
}

void WriteLog(int level, const char* site, LineStream& line, const char* expression) {
  const std::string_view one = line.Peek();
  WriteLine(level, site, &one, 1, expression);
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
  std::lock_guard<LoggersLock> lock(s.mu);
  std::vector<LogEntry> lines;
  lines.reserve(s.ring.size());
  s.ring.ForEach([&lines](const RingLineHeader& line, std::string_view message) { lines.push_back(ToEntry(line, message)); });
  return lines;
}

void ClearMemoryLog() {
  State& s = state();
  std::lock_guard<LoggersLock> lock(s.mu);
  s.ring.Clear();
}

}  // namespace ambit

int ambit_init(int /*app_id*/, int /*reserved1*/, int /*reserved2*/, const char* folder_name,
               uint32_t max_file_bytes, int max_level, int /*flags*/) {
  using namespace ambit;
  std::string refusal;
  std::string folder =
      platform::settings::DataFolder(folder_name != nullptr && *folder_name ? folder_name : "log", &refusal);
  int fd = -1;
  std::string path;
  if (!folder.empty()) {
    path = folder + "/wnet.log";
    fd = OpenPrivateForAppend(path, &refusal);
  }
  if (fd < 0) {
    // No log file rather than one another user can read or redirect; the memory log goes on.
    WLOG(1, "AmbitInit01", << "[ambit_init] file logging off: " << refusal);
    return 0;
  }
  State& s = state();
  {
    std::lock_guard<std::mutex> ctl(s.ctl_mu);
    {
      // Lines of a file opened before go to that file.
      std::lock_guard<std::mutex> io(s.io_mu);
      BatchText earlier;
      {
        std::lock_guard<LoggersLock> lock(s.mu);
        earlier.swap(s.pending);
      }
      const WriteReport ignored = WriteBatchLocked(s, earlier);
      (void)ignored;
      if (s.fd >= 0) ::close(s.fd);
      s.fd = fd;
      s.file_path = path;
      s.max_file_bytes = max_file_bytes;
      const off_t size = ::lseek(fd, 0, SEEK_END);
      s.file_bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
      // A process killed in the middle of writing a line left it without its end: this process's
      // first line starts on a line of its own.
      char last = '\n';
      size_t ended = 0;
      if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n' && WriteAll(fd, "\n", 1, &ended)) {
        s.file_bytes += ended;
      }
      s.write_failing = false;
      s.lost_bytes = 0;
      std::lock_guard<LoggersLock> lock(s.mu);
      s.file_open = true;
      s.path = path;
      g_file_open.store(true, std::memory_order_relaxed);
    }
    static const bool flushAtExit = std::atexit(&ExitFlush) == 0;
    (void)flushAtExit;
    StartWriterLocked(s);
  }
  if (max_level > 0) SetMaxLevel(max_level);
  return 1;
}

void ambit_uninit() {
  using namespace ambit;
  State& s = state();
  std::lock_guard<std::mutex> ctl(s.ctl_mu);
  StopWriterLocked(s);
  std::lock_guard<std::mutex> io(s.io_mu);
  {
    std::lock_guard<LoggersLock> lock(s.mu);
    s.writing.swap(s.pending);
    s.file_open = false;
    g_file_open.store(false, std::memory_order_relaxed);
    s.path.clear();
  }
  const WriteReport ignored = WriteBatchLocked(s, s.writing);
  (void)ignored;
  s.writing.clear();
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.file_path.clear();
}

void ambit_log_flush() { ambit::Drain(ambit::state()); }

std::string ambit_log_file_path() {
  using namespace ambit;
  State& s = state();
  std::lock_guard<LoggersLock> lock(s.mu);
  return s.path;
}
