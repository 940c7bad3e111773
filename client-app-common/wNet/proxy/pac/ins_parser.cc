/*
 * Turns the [Proxy] section of a settings text into a proxy list for one host. The runner either
 * starts with the text or downloads it first, and parses it afresh on each run. The parser does
 * its reading in the constructor and leaves the results in public fields; the runner checks the
 * bypass list there before it hands out the proxies.
 */
#include "wNet/proxy/pac/ins_parser.h"

#include "ambit/log.h"
#include "ambit/xqv_text.h"
#include "wNet/proxy/pac/bypass_parser.h"
#include "wNet/proxy/pac/pac_answer.h"
#include "wNet/proxy/pac/pac_download.h"
#include "wnetutils/url_mask.h"

namespace xqv {

// The trim changes the caller's string, so pass a copy when the original is still needed. Only the
// very end counts: "/a.ins" passes, "/a.ins?x=1" does not.
bool is_ins_url(std::string& url) {
  trim(url);
  static constexpr std::string_view kExt = ".ins";
  return url.size() >= kExt.size() && url.compare(url.size() - kExt.size(), kExt.size(), kExt) == 0;
}

ins_parser_t::ins_parser_t(const std::string& text) {
  read_text(trimmed(text));
  _proxy_enable = read_bool("Proxy", "Proxy_Enable", false);
  // A switched-off file leaves both lists empty, so the runner reports success with an empty proxy
  // list.
  if (!_proxy_enable) return;
  _use_same_proxy = read_bool("Proxy", "Use_Same_Proxy", false);
  if (_use_same_proxy) {
    _proxys = read_string("Proxy", "HTTP_Proxy_Server", "");
  } else {
    struct Source {
      const char* key;
      const char* keyword;
    };
    static constexpr Source kSources[] = {{"HTTP_Proxy_Server", "PROXY"},
                                          {"Secure_Proxy_Server", "PROXY"},
                                          {"FTP_Proxy_Server", "FTP"},
                                          {"Socks_Proxy_Server", "SOCKS"}};
    // Empty entries are skipped and leave no stray separator: with only HTTP "a:80" and SOCKS
    // "b:1080" set, the list is "PROXY a:80; SOCKS b:1080".
    for (const auto& s : kSources) {
      std::string value = trimmed(read_string("Proxy", s.key, ""));
      if (value.empty()) continue;
      if (!_proxys.empty()) _proxys += "; ";
      _proxys += s.keyword;
      _proxys += ' ';
      _proxys += value;
    }
  }
  _proxy_override = read_string("Proxy", "Proxy_Override", "");
}

int ins_runner_t::run(const std::string& /*url*/, const std::string& host, std::string& proxys) {
  if (_text.empty()) return kPacMalformed;
  ins_parser_t parser(_text);
  if (!parser._proxy_override.empty()) {
    bypass_parser_t bypass(parser._proxy_override);
    if (bypass.is_match(host)) {
      WLOG(3, "tqeVT6FbNKH", << "ins_runner_t::run in the bypass list host=" << ambit::Pii(host)
                              << " _proxy_override=" << parser._proxy_override);
      return kPacOk;
    }
  }
  WLOG(3, "RizFU89L0zl", << "ins_runner_t::run get proxys host=" << ambit::Pii(host)
                          << " _proxys.length()=" << parser._proxys.size());
  proxys = parser._proxys;
  return kPacOk;
}

int ins_runner_t::run(const std::string& url, const std::string& host, const std::string& location,
                      std::string& proxys, bool local_source) {
  std::string script_location = location;
  if (!is_ins_url(script_location)) return kPacMalformed;
  download_t download;
  int rv = download.download(script_location, true, local_source);
  if (rv != kPacOk) {
    WLOG(1, "mq9jRh6nd1I", << "ins_runner_t::run download failed _script_location="
                            << wnetutils::MaskUrlForLog(script_location) << " rv=" << rv);
    return rv;
  }
  // Checked before _text is replaced, so a failed or empty download keeps the text the runner had.
  if (!download.finished() || download.data().empty()) {
    WLOG(1, "tZ46uZudk7A", << "ins_runner_t::run download script is empty _script_location="
                            << wnetutils::MaskUrlForLog(script_location) << " _len=0");
    return kPacNoAutoScript;
  }
  _text = download.data();
  return run(url, host, proxys);
}

}  // namespace xqv
