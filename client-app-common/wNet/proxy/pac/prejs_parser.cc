/*
 * Scans preference text line by line and keeps the inside of matching user_pref(...) calls as raw
 * strings in m_statements. load_file reads the file and passes it to load_text, which handles
 * comments and gives the remaining pieces to take_candidate; get_value and get_int_value then
 * search the kept strings. Values are cut out on each query, so the lookups find nothing until a
 * load has been done.
 */
#include "wNet/proxy/pac/prejs_parser.h"

#include "ambit/log.h"
#include "ambit/xqv_text.h"
#include "wNet/proxy/pac/pac_answer.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace xqv {

prejs_parser::prejs_parser(std::string path) : m_js_file(std::move(path)) {
  m_statements.reserve(1024);
  WLOG(3, "qEimkqjc2hs", << "prejs_parser::prejs_parser m_js_file=" << m_js_file);
}

int prejs_parser::load_file(const std::string& filter) {
  WLOG(3, "Cdf5s2NPqIt", << "prejs_parser::load_file m_js_file=" << m_js_file << " m_loaded=" << m_loaded);
  // load_text sets m_loaded too, so the file is also refused after text was loaded from memory; a
  // failed open leaves the flag unset and can be tried again.
  if (m_loaded) return kAlreadyLoaded;
  std::ifstream in(m_js_file, std::ios::binary);
  if (!in) {
    WLOG(3, "PyHqZKcXPbT", << "prejs_parser::load_file failed m_js_file=" << m_js_file);
    return kPacOpenFailed;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  load_text(text, filter);
  return kPacOk;
}

int prejs_parser::extract_user_pref(std::string_view text, const std::string& filter, std::string& statement,
                                    size_t& close) {
  static constexpr std::string_view kOpen = "user_pref(";
  size_t start = text.find(kOpen);
  if (start == std::string_view::npos) return kNoStatement;
  int depth = 0;
  // Starts inside the word user_pref, not after its bracket, so that its own "(" raises depth to 1
  // and a nested pair does not end the statement.
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      if (depth == 1) {
        close = i;
        size_t body = start + kOpen.size();
        if (filter.empty() || text.find(filter) != std::string_view::npos) statement.assign(text.substr(body, i - body));
        else statement.clear();
        return kPacOk;
      }
      --depth;
    }
  }
  return kNoStatement;
}

void prejs_parser::take_candidate(std::string_view text, const std::string& filter) {
  std::string statement;
  size_t close = 0;
  if (extract_user_pref(text, filter, statement, close) != kPacOk || statement.empty()) return;
  if (!filter.empty() && statement.find(filter) == std::string::npos) return;
  m_statements.push_back(std::move(statement));
}

void prejs_parser::load_text(std::string_view text, const std::string& filter) {
  bool in_block = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    while (!line.empty()) {
      if (in_block) {
        size_t close = line.find("*/");
        if (close == std::string::npos) break;
        line.erase(0, close + 2);
        in_block = false;
        trim_left(line);
        continue;
      }
      size_t line_comment = line.find("//");
      size_t block = line.find("/*");
      if (line_comment == std::string::npos && block == std::string::npos) {
        take_candidate(line, filter);
        break;
      }
      if (block != std::string::npos && (line_comment == std::string::npos || block <= line_comment)) {
        std::string before = trimmed(std::string_view(line).substr(0, block));
        if (!before.empty()) take_candidate(before, filter);
        line.erase(0, block + 2);
        in_block = true;
        continue;
      }
      if (block == std::string::npos) {
        std::string statement;
        size_t close = 0;
        if (extract_user_pref(line, {}, statement, close) == kPacOk && close < line_comment) line.resize(line_comment);
      } else {
        line.resize(line_comment);
      }
      trim(line);
      if (!line.empty()) take_candidate(line, filter);
      break;
    }
  }
  m_loaded = true;
}

std::string prejs_parser::get_value(const std::string& name) const {
  if (name.empty()) return {};
  // The name is searched with its quotes, so "network.proxy.http" does not match a statement for
  // "network.proxy.http_port".
  std::string quoted = name;
  if (quoted.front() != '"') quoted.insert(quoted.begin(), '"');
  if (quoted.size() < 2 || quoted.back() != '"') quoted.push_back('"');
  for (const auto& s : m_statements) {
    if (s.find(quoted) == std::string::npos) continue;
    size_t comma = s.find(',');
    if (comma == std::string::npos) return {};
    std::string value = trimmed(std::string_view(s).substr(comma + 1));
    size_t first = value.find('"');
    if (first != std::string::npos) value.erase(0, first + 1);
    size_t last = value.rfind('"');
    if (last != std::string::npos) value.resize(last);
    return trim(value);
  }
  return {};
}

int prejs_parser::get_int_value(const std::string& name, int def) const {
  std::string value = get_value(name);
  if (value.empty()) return def;
  // Text that does not start with a number gives 0, not def: a value of true yields 0.
  return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

}  // namespace xqv
