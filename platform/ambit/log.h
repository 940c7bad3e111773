// The memory log and the one log statement of the library.
//
// Every log statement is
//     WLOG(level, "SiteIdent01", << "text " << value);
// with the memory log's level (1 error, 2 warning, 3 information, 4 debug), an 11-character site
// identifier of letters and digits (checked at compile time), and the streamed message. The source
// text of the stream expression travels with the line. Lines go to module 1001, or 1008 when the
// message carries "%VTLS%" or "%WebSocket%", into an in-memory ring buffer (readable by tests and
// the host) and, after ambit_init, into a log file in the folder of the settings source.
//
// Thread-safe: any thread may log at any time, also before ambit_init and after ambit_uninit.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ambit {

enum LogLevel : int {
  kLogError = 1,    // a failure the caller sees
  kLogWarning = 2,  // an unexpected condition that the code handles
  kLogInfo = 3,     // the normal course of work
  kLogDebug = 4,    // detail for investigations
};

inline constexpr int kModuleNet = 1001;    // ordinary lines
inline constexpr int kModuleVtls = 1008;   // lines tagged "%VTLS%" or "%WebSocket%"

struct LogEntry {
  int module = 0;
  int level = 0;
  std::string site;        // 11 characters
  std::string message;     // the streamed text
  std::string expression;  // source text of the stream expression
  uint64_t thread_id = 0;
  int64_t wall_ms = 0;     // milliseconds since the Unix epoch
};

// Compile-time check of a site identifier: 11 letters or digits.
consteval const char* CheckSite(const char* site) {
  int n = 0;
  for (; site[n] != '\0'; ++n) {
    char c = site[n];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) throw "a log site identifier holds letters and digits only";
  }
  if (n != 11) throw "a log site identifier has 11 characters";
  return site;
}

// The module a message is filed under.
int ModuleForMessage(std::string_view message);

// Writes one line. Prefer the WLOG macro, which checks the site and captures the expression.
// `site` and `expression` must live as long as the program (WLOG passes literals): the memory log
// keeps them by address.
void WriteLog(int level, const char* site, std::string message, const char* expression);

class LineStream;
// WriteLog of the text streamed into `line` (WLOG's form): the text is read where it was built and
// copied only into what the logs keep; the stream is left empty.
void WriteLog(int level, const char* site, LineStream& line, const char* expression);

// WriteLog of the message made of `pieces` joined in order: the caller joins nothing (the line is
// put together once, in a buffer of the calling thread that keeps its room between lines).
void WriteLogPieces(int level, const char* site, std::initializer_list<std::string_view> pieces,
                    const char* expression);

// The decimal text of an integer as a stream writes it, to pass to WriteLogPieces without a stream.
class DecimalText {
 public:
  explicit DecimalText(int64_t value) {
    length_ = static_cast<size_t>(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr - digits_);
  }
  std::string_view view() const { return std::string_view(digits_, length_); }

 private:
  char digits_[24] = {};
  size_t length_ = 0;
};

// WriteLogPieces for a message whose leading pieces are text of the library's own that needs no
// look (printable ASCII only: no control byte, no '%', nothing above 0x7E), followed by one piece
// of outside text: only `tail` is looked at for escapes and module tags.
void WriteLogWithTail(int level, const char* site, std::initializer_list<std::string_view> plainHead,
                      std::string_view tail, const char* expression);

// Lines at or below this level are kept (default: 4, everything).
void SetMaxLevel(int level);
bool LevelEnabled(int level);

// The memory log keeps the first kMemoryMessageBytes bytes of a longer message, followed by
// " [+<n> bytes]" with the number left out (cut at a UTF-8 character boundary); the log file has
// the whole message.
inline constexpr size_t kMemoryMessageBytes = 1024;

// The memory log: the newest lines, oldest first (at most 4096 are kept).
std::vector<LogEntry> MemoryLogSnapshot();
void ClearMemoryLog();

// The formatted text of one line as the log file holds it.
std::string FormatLine(const LogEntry& entry);

// `text` made safe to be one log line: CR, LF and TAB become "\r", "\n" and "\t", the other
// control bytes (0x00-0x1F, 0x7F) become "\xHH", and the Unicode line breaks U+0085, U+2028 and
// U+2029 become "\u0085", "\u2028" and "\u2029". Everything else, backslashes included, stays.
// WriteLog applies it to every message, so a logged message never spans or forges lines.
std::string EscapeLogText(std::string_view text);

// Streams "*****" in place of a value that holds personal data.
template <typename T>
struct PiiValue {
  const T& value;
};
template <typename T>
PiiValue<T> Pii(const T& value) { return PiiValue<T>{value}; }
template <typename T>
std::ostream& operator<<(std::ostream& os, const PiiValue<T>&) { return os << "*****"; }

// The stream one WLOG line is built in. Each thread reuses one stream (a line built while another
// is being built on the same thread, by a streamed value that logs, gets a stream of its own), so a
// line costs no stream set-up. Formatting flags start at the defaults for every line.
// Used by WLOG only, on the thread that makes it.
class LineStream {
 public:
  LineStream();
  ~LineStream();
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  std::ostream& os() { return *stream_; }
  // The text streamed so far (a string of its exact size); the stream is left empty.
  std::string Take();
  // The text streamed so far, in place, and its removal.
  std::string_view Peek() const;
  void Clear();

  // The text a line is streamed into: a string that keeps its room from line to line.
  class Buffer : public std::streambuf {
   public:
    std::string text;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
  };

 private:
  std::ostream* stream_ = nullptr;
  Buffer* own_ = nullptr;  // a nested line's own buffer (the pooled one is busy)
  bool pooled_ = false;
};

}  // namespace ambit

// Starts file logging and the thread that writes the file, with the host's arguments: `folder_name`
// names a subfolder of the settings source's data folder, `max_file_bytes` bounds one file (a full
// file is rotated to "<name>.1"). 1 on success, 0 when the folder cannot be used (memory log only).
int ambit_init(int app_id, int reserved1, int reserved2, const char* folder_name, uint32_t max_file_bytes,
               int max_level, int flags);
// Writes what is pending, stops the writer thread and closes the log file. The memory log stays.
// Lines pending when the process exits are written by an exit handler.
void ambit_uninit();
// The path of the current log file, empty when file logging is off.
std::string ambit_log_file_path();
// Returns once every line logged before the call is in the log file (lines are written by a
// writer thread shortly after they are logged). Any thread; call it before reading the file.
void ambit_log_flush();

#define WLOG(level, site, stream_expr)                                                    \
  do {                                                                                    \
    if (::ambit::LevelEnabled(level)) {                                                   \
      static constexpr const char* wlog_site_ = ::ambit::CheckSite(site);                 \
      ::ambit::LineStream wlog_line_;                                                     \
      wlog_line_.os() stream_expr;                                                        \
      ::ambit::WriteLog(level, wlog_site_, wlog_line_, #stream_expr);                     \
    }                                                                                     \
  } while (0)
