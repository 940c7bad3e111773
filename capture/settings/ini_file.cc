/*
 * Reads and changes single INI values by scanning the whole text on each call; nothing is cached
 * between calls. The text half splits the input into lines that are views into it, finds a value
 * through them, or builds a new text with one value set. The file half loads a bounded file,
 * passes it through those functions and, for a write, swaps in the result by rename. A
 * process-wide mutex covers a write from its first look at the file to the rename, while reads
 * take no lock and see either the old file or the new one.
 */
#include "settings/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform_helpers.h"
#include "settings/utf8_chars.h"

namespace ralto_uwp_capture {

namespace ini_text {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z, so bytes of multi-byte UTF-8 characters must match exactly and the locale
// plays no part.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

enum class LineKind {
  kOther,    // blank, comment, or a line without "="
  kSection,  // "[name]"
  kValue,    // "key=value"
};

// One line of the text: where it is and what it holds.
struct Line {
  size_t begin = 0;      // first byte
  size_t end = 0;        // one past the last byte before the line break
  size_t next = 0;       // first byte of the following line
  LineKind kind = LineKind::kOther;
  std::string_view name;  // section name or key, trimmed
  std::string_view value;  // trimmed value (value lines), a view into the text
};

// The names and values returned are views, so the text must outlive the result. Blank lines and
// comments are kept as entries too, because SetValue needs their positions.
std::vector<Line> Scan(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  while (pos < text.size()) {
    Line line;
    line.begin = pos;
    size_t nl = text.find('\n', pos);
    line.next = nl == std::string_view::npos ? text.size() : nl + 1;
    line.end = nl == std::string_view::npos ? text.size() : nl;
    // Only one CR is dropped, and only directly before the break or the end of the text.
    if (line.end > line.begin && text[line.end - 1] == '\r') --line.end;
    std::string_view content = Trim(text.substr(line.begin, line.end - line.begin));
    if (!content.empty() && content.front() == '[') {
      std::string_view inner = content.substr(1);
      size_t close = inner.find(']');
      line.kind = LineKind::kSection;
      line.name = Trim(close == std::string_view::npos ? inner : inner.substr(0, close));
    } else if (!content.empty() && content.front() != ';') {
      // The first "=" splits the line, so "a=b=c" is the key "a" with the value "b=c".
      size_t eq = content.find('=');
      if (eq != std::string_view::npos) {
        line.kind = LineKind::kValue;
        line.name = Trim(content.substr(0, eq));
        line.value = Trim(content.substr(eq + 1));
      }
    }
    lines.push_back(line);
    pos = line.next;
  }
  return lines;
}

// Index of the first header of `section`, or lines.size().
size_t FindSection(const std::vector<Line>& lines, std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].kind == LineKind::kSection && SameName(lines[i].name, section)) return i;
  return lines.size();
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// What ends the text's last line before more is appended: nothing after a complete break; "\n"
// after a lone CR, which the reader already takes as the line's end (a second CR would become part
// of that line); the file's own break otherwise.
std::string_view BreakToAppend(std::string_view text, std::string_view eol) {
  if (text.empty() || text.back() == '\n') return {};
  if (text.back() == '\r') return "\n";
  return eol;
}

}  // namespace

std::optional<std::string> FindValue(std::string_view text, std::string_view section, std::string_view key) {
  section = Trim(section);
  key = Trim(key);
  std::vector<Line> lines = Scan(text);
  // When the section is missing, FindSection returns lines.size(), so the loop starts past the end
  // and the result is empty.
  for (size_t i = FindSection(lines, section) + 1; i < lines.size(); ++i) {
    if (lines[i].kind == LineKind::kSection) break;
    if (lines[i].kind != LineKind::kValue || !SameName(lines[i].name, key)) continue;
    std::string_view v = lines[i].value;
    // The size test keeps a value that is a single quote character from being taken as its own
    // pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> SetValue(std::string_view text, std::string_view section, std::string_view key,
                                    std::string_view value) {
  // The names are checked before the text is touched, since a break, "]" or "=" in the wrong place
  // would be read back as a different line or name.
  if (Trim(section).empty() || Trim(key).empty()) return std::nullopt;
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return std::nullopt;
  if (section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos) return std::nullopt;
  std::string_view k = Trim(key);
  if (k.front() == '[' || k.front() == ';') return std::nullopt;
  std::string_view s = Trim(section);

  // An empty text, as for a new file, gets CRLF. Otherwise one CRLF anywhere makes the added lines
  // use it.
  const bool crlf = text.empty() || text.find("\r\n") != std::string_view::npos;
  const std::string_view eol = crlf ? "\r\n" : "\n";
  std::vector<Line> lines = Scan(text);
  std::string out(text);

  size_t header = FindSection(lines, s);
  // A missing section is appended at the end with its key. From an empty text, section "s", key
  // "k" and value "5" give "[s]\r\nk=5\r\n".
  if (header == lines.size()) {
    out += BreakToAppend(out, eol);
    out += "[";
    out += s;
    out += "]";
    out += eol;
    out += k;
    out += "=";
    out += value;
    out += eol;
    return out;
  }
  // Starts at the header, so in an empty section the new key lands directly below it.
  size_t last_content = header;
  for (size_t i = header + 1; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.kind == LineKind::kSection) break;
    if (line.kind == LineKind::kValue && SameName(line.name, k)) {
      // The view's distance from the start of the text is also the offset in the copy, which is
      // still unchanged. In "[s]\nk = 10 \n" the value is 2 bytes at offset 8, so setting 7 gives
      // "[s]\nk = 7 \n". Quotes belong to the view here and are replaced with the value.
      out.replace(static_cast<size_t>(line.value.data() - text.data()), line.value.size(), value);
      return out;
    }
    if (!Trim(text.substr(line.begin, line.end - line.begin)).empty()) last_content = i;
  }
  // A new key goes right after the section's last non-blank line.
  const Line& after = lines[last_content];
  std::string insert;
  insert += BreakToAppend(text.substr(0, after.next), eol);  // the text's last line may lack a break
  insert += k;
  insert += "=";
  insert += value;
  insert += eol;
  // In "[s]\na=1\n\n[t]\n" the last content line ends at offset 8, so "b=2\n" goes in there and
  // the blank line still separates the sections.
  out.insert(after.next, insert);
  return out;
}

// Parsing stops at the first character that isn't a digit, so "-12abc" gives -12 and "abc" gives
// 0.
int32_t ParseInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (IsBlank(text[i]) || text[i] == '\r' || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Holding the value at 2147483648 keeps the next multiplication far inside int64, however many
    // digits follow. It is one above INT32_MAX so that INT32_MIN can still be reached after the
    // sign is applied.
    if (v > int64_t{INT32_MAX} + 1) v = int64_t{INT32_MAX} + 1;  // saturate; clamped below
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace ini_text

namespace {

// Serialises read-change-replace cycles of this process, so that two writers lose nothing.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

// write may take only part of the data, so the loop goes on from where it stopped. A result of 0
// counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `data` to a temporary file beside `path` and renames it over `path`.
bool ReplaceFile(const std::string& path, const std::string& data, mode_t mode) {
  size_t slash = path.rfind('/');
  // For a file directly under the root, the slash itself is the folder; without a slash it is the
  // current one.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  // The temporary file sits in the target's folder because rename can't cross file systems.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The data is synced before the rename, so that a crash shouldn't leave the final name on a
  // half-written file.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even after an earlier failure.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. Its result is ignored because the new file
  // is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

std::optional<std::string> ReadBoundedFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; the regular-file test below then
  // rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > IniFile::kMaxFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > IniFile::kMaxFileBytes) {  // grew while being read
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

std::optional<std::string> IniFile::RawValue(const char* section, const char* key) const {
  if (section == nullptr || key == nullptr) return std::nullopt;
  std::optional<std::string> text = ReadBoundedFile(path_);
  if (!text) return std::nullopt;
  std::optional<std::string> value = ini_text::FindValue(*text, section, key);
  if (!value) return std::nullopt;
  // 256 - 1 leaves 255 characters, one place being counted for the terminator.
  return CutUtf8Chars(*value, kValueBufferChars - 1);
}

int32_t IniFile::GetInt(const char* section, const char* key, int32_t def) const {
  std::optional<std::string> value = RawValue(section, key);
  // The default covers only a missing or empty value; text without digits gives 0 instead.
  if (!value || value->empty()) return def;
  return ini_text::ParseInt(*value);
}

std::string IniFile::GetString(const char* section, const char* key, const char* def) const {
  std::optional<std::string> value = RawValue(section, key);
  std::string out = value && !value->empty() ? *value : std::string(def != nullptr ? def : "");
  // The scan already trimmed the value, so this matters for spaces inside removed quotes and for
  // the default, which is trimmed as well. Tabs inside quotes stay.
  size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return out;
  size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

bool IniFile::WriteInt(const char* section, const char* key, int32_t value) const {
  if (section == nullptr || key == nullptr || path_.empty()) return false;
  if (IsProcessElevated()) return false;
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);

  // Held until the rename is done; otherwise two threads could start from the same old text and
  // one change would vanish.
  std::lock_guard<std::mutex> hold(WriteMutex());
  std::string old_text;
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    std::optional<std::string> current = ReadBoundedFile(path_);
    if (!current) return false;  // unreadable, not a file or over the bound: never overwrite it
    old_text = std::move(*current);
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    // Only a missing file may be treated as empty text. After another error the contents are
    // unknown, and going on would replace them.
    return false;
  }
  std::optional<std::string> new_text = ini_text::SetValue(old_text, section, key, text);
  // A larger result is refused because ReadBoundedFile would reject the file from then on.
  if (!new_text || new_text->size() > kMaxFileBytes) return false;
  return ReplaceFile(path_, *new_text, mode);
}

}  // namespace ralto_uwp_capture
