/*
 * Parses INI text line by line into a map of sections, and answers lookups from that map.
 * read_file loads the whole file first and hands it to read_text, which stores through the same
 * add_key, set_value and comment methods that callers can use directly. One comparator orders both
 * the sections and the values inside them, so reading and lookup agree on which names are equal.
 */
#include "ambit/xqv_ini.h"

#include "ambit/xqv_text.h"

#include <algorithm>
#include <cctype>

namespace xqv {

// Two names are one key when neither sorts before the other: "Main" and "MAIN" compare false both
// ways. The casts matter because tolower is undefined for negative char values.
bool ini_t::NoCase::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

bool ini_t::read_file(const std::string& path) {
  std::string text;
  if (read_whole_file(path, kMaxFileBytes, text) != FileRead::kOk) return false;
  read_text(text);
  return true;
}

void ini_t::read_text(std::string_view text) {
  std::string current;
  // Kept apart from current, since values ahead of the first section line leave current empty and
  // a comment after them still belongs to the file header.
  bool have_section = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trimmed(text.substr(pos, end - pos));
    // Each CR or LF ends a line, so CR LF yields one extra empty line that is skipped below.
    pos = end + 1;
    if (line.empty()) continue;
    size_t decisive = line.find_first_of("#[=");
    if (decisive == std::string::npos) continue;
    switch (line[decisive]) {
      case '#': {
        std::string comment = line.substr(decisive + 1);
        if (have_section) key_comment(current, comment); else header_comment(comment);
        break;
      }
      case '[': {
        size_t close = line.find(']', decisive + 1);
        if (close == std::string::npos) break;
        current = line.substr(decisive + 1, close - decisive - 1);
        have_section = true;
        add_key(current);
        break;
      }
      default: {
        std::string name = trimmed(std::string_view(line).substr(0, decisive));
        std::string_view rest = std::string_view(line).substr(decisive + 1);
        // With no "#", find gives npos and substr keeps everything; "a = b # c" stores "b".
        rest = rest.substr(0, rest.find('#'));
        set_value(current, name, trimmed(rest), true);
        break;
      }
    }
  }
}

void ini_t::add_key(const std::string& section) { sections_[section]; }

bool ini_t::set_value(const std::string& section, const std::string& name, const std::string& value, bool create) {
  auto it = sections_.find(section);
  if (it == sections_.end()) {
    if (!create) return false;
    it = sections_.emplace(section, Section{}).first;
  }
  // A repeated name overwrites the earlier value, while the map keeps the spelling it first saw.
  it->second.values[name] = value;
  return true;
}

void ini_t::header_comment(const std::string& text) { header_comments_.push_back(text); }

void ini_t::key_comment(const std::string& section, const std::string& text) {
  sections_[section].comments.push_back(text);
}

bool ini_t::find_key(const std::string& section) const { return sections_.count(section) != 0; }

std::string ini_t::read_string(const std::string& section, const std::string& name, const std::string& def) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return def;
  auto v = s->second.values.find(name);
  return v == s->second.values.end() ? def : v->second;
}

bool ini_t::read_bool(const std::string& section, const std::string& name, bool def) const {
  std::string v = read_string(section, name, {});
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

std::vector<std::string> ini_t::key_comments(const std::string& section) const {
  auto s = sections_.find(section);
  return s == sections_.end() ? std::vector<std::string>{} : s->second.comments;
}

}  // namespace xqv
