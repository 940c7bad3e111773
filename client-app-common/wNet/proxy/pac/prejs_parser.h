// prejs_parser: reads a Firefox preference file ("prefs.js", lines of user_pref(...)) and answers
// the values of named preferences. A plain text scanner, not a script engine.
//
// One object serves one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace xqv {

class prejs_parser {
 public:
  // Codes of load_file besides 0 (read) and 14 (the file cannot be opened).
  static constexpr int kAlreadyLoaded = 10;
  // extract_user_pref: no complete statement in the text.
  static constexpr int kNoStatement = 508;

  explicit prejs_parser(std::string path);

  // Reads the file once, keeping the statements whose text holds `filter` (all when empty).
  [[nodiscard]] int load_file(const std::string& filter);
  // Reads preference statements from text already in memory (what load_file does after opening).
  void load_text(std::string_view text, const std::string& filter);

  std::string get_value(const std::string& name) const;
  int get_int_value(const std::string& name, int def) const;

  const std::vector<std::string>& statements() const { return m_statements; }

  // The text between "user_pref(" and its closing ")" in `text`: 0 with it (empty when a filter is
  // given and the text does not hold it), 508 without a complete statement; `close` receives the
  // position of the closing ")".
  static int extract_user_pref(std::string_view text, const std::string& filter, std::string& statement,
                               size_t& close);

 private:
  void take_candidate(std::string_view text, const std::string& filter);

  std::vector<std::string> m_statements;
  std::string m_js_file;
  bool m_loaded = false;
};

}  // namespace xqv
