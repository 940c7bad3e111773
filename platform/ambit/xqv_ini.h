// xqv::ini_t: an INI container (sections of named values) and its reader.
//
// Reading rules: a line ends at a line feed, a carriage return or both; blanks around a line are
// dropped and empty lines skipped. The first of "#", "[" and "=" in a line decides what it is: "#"
// a comment (attached to the last section read, or to the header before any section), "[" a
// section header (its name runs to the first "]" after it; without one the line is ignored), "=" a
// value (name before it, value after it cut at its first "#", both trimmed) stored in the current
// section, which is created when missing (values before any section go to the section ""). A line
// holding none of the three is ignored. Section and value names compare without regard to ASCII
// case.
//
// Not thread-safe: one object serves one thread at a time; distinct objects are independent.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace xqv {

class ini_t {
 public:
  // The largest file read_file accepts; larger files are refused rather than cut.
  static constexpr size_t kMaxFileBytes = 16u << 20;

  // Reads a file; false (and nothing stored) when it cannot be opened or is larger than the bound.
  [[nodiscard]] bool read_file(const std::string& path);
  // Reads INI text into the container (adds to what is there).
  void read_text(std::string_view text);

  void add_key(const std::string& section);
  // Stores a value; with create false the section must exist already (false otherwise).
  bool set_value(const std::string& section, const std::string& name, const std::string& value, bool create);
  void header_comment(const std::string& text);
  void key_comment(const std::string& section, const std::string& text);

  bool find_key(const std::string& section) const;
  // "1", "true", "yes" and "on" read as true, "0", "false", "no" and "off" as false (any case);
  // anything else, or a missing value, gives the default.
  bool read_bool(const std::string& section, const std::string& name, bool def) const;
  std::string read_string(const std::string& section, const std::string& name, const std::string& def) const;

  const std::vector<std::string>& header_comments() const { return header_comments_; }
  std::vector<std::string> key_comments(const std::string& section) const;

 private:
  struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  struct Section {
    std::map<std::string, std::string, NoCase> values;
    std::vector<std::string> comments;
  };
  std::map<std::string, Section, NoCase> sections_;
  std::vector<std::string> header_comments_;
};

}  // namespace xqv
