/*
 * Decides whether a host should skip the proxy, from a list of bypass patterns. The constructor
 * splits the list once; is_match then tries the patterns in order and stops at the first hit.
 * Names are matched by building a small PAC script around the pattern, running it in a js_runner_t
 * and looking for an answer of DIRECT. IPv4 hosts get an additional address and mask test.
 */
#include "wNet/proxy/pac/bypass_parser.h"

#include "ambit/log.h"
#include "ambit/xqv_text.h"
#include "wNet/proxy/pac/js_runner.h"
#include "wNet/proxy/pac/pac_answer.h"

#include <strings.h>

namespace xqv {
namespace {

const std::string& LocalScript() {
  // Allocated once and never freed, so it stays usable while the process exits.
  static const auto* s = new std::string(
      "function FindProxyForURL(url, host){if (isPlainHostName(host)) return \"DIRECT\"; else return \"\"; }");
  return *s;
}

// The escaped pattern goes between head and tail, inside the quotes of a JavaScript string
// literal.
constexpr std::string_view kShExpHead = "function FindProxyForURL(url, host){if (shExpMatch(host, \"";
constexpr std::string_view kShExpTail = "\")) return \"DIRECT\"; else return \"\"; }";

// An entry of separators and blanks only (" ; " before a comma) names nothing.
bool NamesNothing(const std::string& entry) { return entry.find_first_not_of(" \t\r\n;,") == std::string::npos; }

// Only the first six characters count, in any letter case: "direct; PROXY p:80" passes.
bool IsDirect(const std::string& answer) {
  return answer.size() >= 6 && strncasecmp(answer.c_str(), "DIRECT", 6) == 0;
}

}  // namespace

std::string bypass_parser_t::escape_js_string(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A bare quote would end the literal and a bare backslash would swallow the next character:
    // a"b becomes a\"b.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // These three bytes are U+2028 or U+2029 in UTF-8, which older JavaScript treats as line
      // ends that break a string literal.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bypass_parser_t::bypass_parser_t(const std::string& bypass_script) {
  WLOG(3, "HAZt9xslXTT", << "bypass_parser_t::bypass_parser_t bypass_script=" << bypass_script);
  std::string rest = bypass_script;
  while (true) {
    size_t sep = rest.find(',');
    // Semicolons split only when no comma is left in the rest: "a,b;c" gives "a", "b" and "c".
    if (sep == std::string::npos) sep = rest.find(';');
    if (sep == std::string::npos) break;
    std::string entry = trimmed(std::string_view(rest).substr(0, sep));
    rest.erase(0, sep + 1);
    if (!NamesNothing(entry)) m_patterns.push_back(std::move(entry));
  }
  trim(rest);
  // The text after the last separator is an entry too; an empty list leaves no patterns, and
  // is_match then answers false.
  if (!NamesNothing(rest)) m_patterns.push_back(std::move(rest));
}

bool bypass_parser_t::is_match(const std::string& host) const {
  bool host_is_ipv4 = ipv4_test(host);
  for (const auto& pattern : m_patterns) {
    if (pattern.size() == 7 && strcasecmp(pattern.c_str(), "<local>") == 0) {
      WLOG(3, "IQrh6bpy0VA", << "bypass_parser_t::is_match local server pattern=" << pattern);
      js_runner_t runner(LocalScript());
      std::string answer;
      if (runner.run("http://" + host, host, answer) != kPacOk) {
        WLOG(3, "q3GZuO2R8Uz", << "bypass_parser_t::is_match match local false");
        // A script that fails counts as no match for this pattern only; the next ones are still
        // tried.
        continue;
      }
      if (IsDirect(answer)) {
        WLOG(3, "iJdi0Y4mj4T", << "bypass_parser_t::is_match match local successful");
        return true;
      }
      continue;
    }
    if (is_regex_match(host, pattern)) return true;
    if (host_is_ipv4) {
      std::string address = pattern.substr(0, pattern.find('/'));
      // The address test keeps name patterns such as "*.example.com" away from the mask
      // comparison, which gets the full pattern with its suffix.
      if (ipv4_test(address) && ipv4_match_mask(host, pattern)) return true;
    }
  }
  return false;
}

bool bypass_parser_t::is_regex_match(const std::string& host, const std::string& pattern) const {
  WLOG(3, "IJZ9RnvIh4T", << "bypass_parser_t::is_regex_match pattern.length()=" << pattern.size()
                          << " pattern=" << pattern);
  std::string literal = escape_js_string(pattern);
  // Measured after escaping, which can lengthen the pattern, and with 1024 bytes of headroom, so
  // the limit is reached before the script itself is that long.
  size_t need = kShExpHead.size() + kShExpTail.size() + 1024 + literal.size();
  if (need > kMaxScriptBytes) {
    WLOG(2, "OetAfG82EOM", << "bypass_parser_t::is_regex_match pattern is too long, _need_len=" << need);
    return false;
  }
  std::string script;
  script.reserve(need);
  script.append(kShExpHead).append(literal).append(kShExpTail);
  js_runner_t runner(script);
  std::string answer;
  if (runner.run("http://" + host, host, answer) != kPacOk) {
    WLOG(3, "jRZA0G6vbBx", << "bypass_parser_t::is_regex_match match shExpMatch false");
    return false;
  }
  if (IsDirect(answer)) {
    WLOG(3, "Kd5WVwd9ExL", << "bypass_parser_t::is_regex_match match shExpMatch successful");
    return true;
  }
  return false;
}

}  // namespace xqv
