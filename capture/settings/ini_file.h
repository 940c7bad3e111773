// IniFile: reads and writes single values of an INI file the way the Windows profile calls do.
//
// Reading rules: the text is UTF-8 (a leading byte-order mark is skipped); lines end at "\n" or
// "\r\n"; blanks around a line are dropped. "[name]" starts a section (the name runs to the first
// "]", or to the end of the line without one), a line starting with ";" is a comment, and
// "key=value" is a value (both sides trimmed; a value enclosed in a pair of matching single or
// double quotes loses them). Lines before the first section and lines without "=" hold no value.
// Section and key names compare without regard to ASCII case; when a section name repeats, its
// first occurrence is the one read and written, and within it the first of duplicate keys wins.
//
// Bounds: a file larger than kMaxFileBytes is not read (every read gives its default, every write
// is refused); values are cut to kValueBufferChars - 1 characters.
//
// Writing: a write creates the file, the section or the key when missing and otherwise changes
// only the bytes of that one value; the new file replaces the old one atomically (a temporary file
// in the same folder, then rename). A new file is readable and writable by its owner only; an
// existing file keeps its permission bits. Writes are refused in an elevated process, for an empty
// path, a missing folder, or names and values that would change the file's structure.
//
// Any thread may call; writes of one process are serialised so none is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ralto_uwp_capture {

// The pure text side of IniFile, shared with its fuzz target.
namespace ini_text {

// The value of `key` in `section` (quotes removed, not cut), or nothing when either is missing.
// Blanks around the names given are ignored, as in the file.
std::optional<std::string> FindValue(std::string_view text, std::string_view section, std::string_view key);
// `text` with `key` in `section` set to `value`; every other byte stays as it was. Nothing when
// the section, key or value contain a line break, the section contains "]", the key contains "="
// or starts with "[" or ";", or the key or section is empty or only blanks.
std::optional<std::string> SetValue(std::string_view text, std::string_view section, std::string_view key,
                                    std::string_view value);
// The integer of a profile value: leading blanks, an optional sign, then decimal digits up to the
// first other character; 0 without digits; clamped to the int32 range.
int32_t ParseInt(std::string_view text);

}  // namespace ini_text

class IniFile {
 public:
  static constexpr size_t kMaxFileBytes = size_t{1} << 20;  // larger files are not read
  static constexpr size_t kValueBufferChars = 256;          // the read buffer, terminator included

  // `path` is UTF-8 with "/" separators; `mode` is kept for the family's format (always 0).
  explicit IniFile(std::string path, int32_t mode = 0) : path_(std::move(path)), mode_(mode) {}

  // The integer of the key; `def` when the file, section or key is missing or the value is empty.
  int32_t GetInt(const char* section, const char* key, int32_t def) const;
  // The value (cut to the buffer) trimmed of spaces at both ends, unless it holds only spaces;
  // `def` when it is missing or empty.
  std::string GetString(const char* section, const char* key, const char* def) const;
  // Stores `value` as decimal text. False when skipped (null name, elevated process, see above) or
  // when the file could not be replaced.
  [[nodiscard]] bool WriteInt(const char* section, const char* key, int32_t value) const;

  const std::string& path() const { return path_; }
  int32_t mode() const { return mode_; }

 private:
  std::optional<std::string> RawValue(const char* section, const char* key) const;

  std::string path_;
  int32_t mode_;
};

// The whole file, or nothing when it is missing, not a regular file, unreadable or larger than
// IniFile::kMaxFileBytes.
std::optional<std::string> ReadBoundedFile(const std::string& path);

}  // namespace ralto_uwp_capture
