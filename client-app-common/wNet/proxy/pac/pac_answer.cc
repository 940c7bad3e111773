/*
 * Turns the text a PAC script returns into proxy entries, and merges or masks such texts.
 * analyze_auto_config_group cuts the answer into items; each goes through AddItem, which has it
 * parsed and appends it unless it is malformed or already listed, so entries keep the order of the
 * answer. Merging and masking work on the text alone and don't parse hosts or ports. Nothing here
 * keeps state between calls.
 */
#include "wNet/proxy/pac/pac_answer.h"

#include "ambit/log.h"
#include "ambit/xqv_text.h"
#include "wNet/proxy/pac/engine/pac_engine.h"

#include <strings.h>

#include <charconv>

namespace xqv {
namespace {

// Tests a prefix, not a whole word, so longer words that begin with it match too.
bool StartsNoCase(const std::string& text, const char* prefix, size_t n) {
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Host and port of "host:port" into `item` and `port`.
int ParseHostPort(std::string& item, uint16_t& port) {
  size_t colon = item.find(':');
  if (colon == std::string::npos) {
    WLOG(3, "RAtRmExinGY", << "analyze_auto_config_proxy_item has no port information");
    return kPacMalformed;
  }
  std::string port_text = trimmed(std::string_view(item).substr(colon + 1));
  if (port_text.empty()) {
    WLOG(3, "KjYsfBCH5yX", << "analyze_auto_config_proxy_item port is empty");
    return kPacMalformed;
  }
  uint32_t value = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // The number must fill the whole text, so "80a" is refused. Parsing into 32 bits lets 65536 be
  // seen as out of range before the cast to 16 bits.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || value > 65535) {
    WLOG(3, "HMW5jQJjkLI", << "analyze_auto_config_proxy_item port is not a port number");
    return kPacMalformed;
  }
  if (value == 0) {
    WLOG(3, "7uFZ34s97Ae", << "analyze_auto_config_proxy_item port should be not zero");
    return kPacMalformed;
  }
  std::string host = trimmed(std::string_view(item).substr(0, colon));
  if (host.empty()) {
    WLOG(3, "Npk5TjXpBJu", << "analyze_auto_config_proxy_item proxy server should be not empty");
    return kPacMalformed;
  }
  // Written only after every check has passed; on failure the item and port keep their values.
  item = std::move(host);
  port = static_cast<uint16_t>(value);
  return kPacOk;
}

void AddItem(std::string item, std::vector<proxy_entry_t>& entries) {
  int32_t kind = 0;
  uint16_t port = 0;
  if (analyze_auto_config_proxy_item(item, kind, port) != kPacOk) return;
  // Checked after parsing, so "PROXY a:80" and "a:80" count as one entry.
  if (is_proxy_in_list(entries, kind, item, port)) return;
  entries.push_back(proxy_entry_t{kind, std::move(item), port});
}

}  // namespace

// On success the item is reduced to the bare host: "SOCKS5 p:1080" gives kProxySocks5, "p" and
// 1080. Without a space it is either DIRECT, whose text stays in the item, or an HTTP proxy.
int analyze_auto_config_proxy_item(std::string& item, int32_t& kind, uint16_t& port) {
  trim(item);
  size_t space = item.find(' ');
  if (space == std::string::npos) {
    if (StartsNoCase(item, "DIRECT", 6)) {
      kind = kProxyDirect;
      port = 0;
      return kPacOk;
    }
    kind = kProxyHttp;
    return ParseHostPort(item, port);
  }
  std::string keyword = item.substr(0, space);
  item = trimmed(std::string_view(item).substr(space + 1));
  // SOCKS5 has to be tested before SOCKS, which is a prefix of it and would match first.
  if (StartsNoCase(keyword, "PROXY", 5)) kind = kProxyHttp;
  else if (StartsNoCase(keyword, "SOCKS5", 6)) kind = kProxySocks5;
  else if (StartsNoCase(keyword, "SOCKS", 5)) kind = kProxySocks;
  else if (StartsNoCase(keyword, "FTP", 3)) kind = kProxyFtp;
  else {
    WLOG(3, "IWCWGZis8pF", << "analyze_auto_config_proxy_item invalid protocol " << keyword);
    return kPacBadItem;
  }
  return ParseHostPort(item, port);
}

int analyze_auto_config_group(std::string& answer, std::vector<proxy_entry_t>& entries) {
  // The separator is ";" as long as the rest holds one, else ",".
  size_t pos = 0;
  size_t items = 0;
  while (pos < answer.size()) {
    // Counts items as cut, so empty, malformed and duplicate ones use up the limit too.
    if (items == pac_engine::kMaxAnswerItems) {
      WLOG(2, "Hq3vTz8LmWc", << "analyze_auto_config_group reads the first " << items << " items; the rest is dropped");
      break;
    }
    ++items;
    // Chosen anew for each item: "PROXY a:1; PROXY b:2, PROXY c:3" is cut at the semicolon, then
    // at the comma, giving three entries.
    size_t sep = answer.find(';', pos);
    if (sep == std::string::npos) sep = answer.find(',', pos);
    if (sep == std::string::npos) {
      std::string last = trimmed(std::string_view(answer).substr(pos));
      WLOG(3, "qGmxaOhvFeB", << "analyze_auto_config_group last proxy = " << last);
      AddItem(std::move(last), entries);
      break;
    }
    std::string item = trimmed(std::string_view(answer).substr(pos, sep - pos));
    pos = sep + 1;
    WLOG(3, "f4Gypke7ses", << "analyze_auto_config_group " << item);
    AddItem(std::move(item), entries);
  }
  // The answer is consumed. The result is kPacOk even if no item was usable, so callers have to
  // look at the entries.
  answer.clear();
  return kPacOk;
}

bool is_proxy_in_list(const std::vector<proxy_entry_t>& entries, int32_t kind, const std::string& host, uint16_t port) {
  for (const auto& e : entries) {
    // The host comparison is case-sensitive.
    if (e.kind == kind && e.port == port && e.host == host) {
      WLOG(3, "v6WDuj9jVrt", << "is_proxy_in_list already available in the list proxy_type=" << kind
                              << " proxy_port=" << port);
      return true;
    }
  }
  return false;
}

// Adds the pieces of the incoming text that the accumulated one lacks, joined with ";". In front,
// each piece goes before the previous one: "a;b" merged into "c" gives "a;c", then "b;a;c".
std::string merge_proxy_list(const std::string& accumulated, const std::string& incoming, bool in_front) {
  char sep = incoming.find(',') != std::string::npos ? ',' : ';';
  std::string result = accumulated;
  // Captures the result by reference, so it also sees pieces added earlier in this call and drops
  // repeats within the incoming text. It splits at both separators, since the accumulated text may
  // hold either.
  auto present = [&result](const std::string& piece) {
    size_t pos = 0;
    while (pos <= result.size()) {
      size_t end = result.find_first_of(";,", pos);
      if (end == std::string::npos) end = result.size();
      if (trimmed(std::string_view(result).substr(pos, end - pos)) == piece) return true;
      pos = end + 1;
    }
    return false;
  };
  size_t pos = 0;
  while (pos <= incoming.size()) {
    size_t end = incoming.find(sep, pos);
    if (end == std::string::npos) end = incoming.size();
    std::string piece = trimmed(std::string_view(incoming).substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty() || present(piece)) continue;
    if (in_front) result = result.empty() ? piece : piece + ";" + result;
    else result = result.empty() ? piece : result + ";" + piece;
  }
  return result;
}

std::string mask_proxy_text(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of(";,", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view item = std::string_view(text).substr(pos, end - pos);
    // The last "@" is taken, so one inside a password is masked with the rest: "PROXY u:p@q@h:80"
    // becomes "PROXY *****@h:80". The keyword survives because masking starts after the last blank
    // before that "@".
    size_t at = item.rfind('@');
    if (at != std::string_view::npos) {
      size_t space = item.find_last_of(" \t", at);
      size_t start = space == std::string_view::npos ? 0 : space + 1;
      out.append(item.substr(0, start)).append("*****").append(item.substr(at));
    } else {
      out.append(item);
    }
    // Puts back the separator found, so the masked text keeps its layout.
    if (end < text.size()) out.push_back(text[end]);
    pos = end + 1;
  }
  return out;
}

}  // namespace xqv
