/*
 * Turns ';'-separated proxy texts into server objects and holds the configuration built around
 * them. One tokenizer serves both parsers: the rules parser chooses between a single proxy and one
 * per URL scheme and may stop early, while the list parser keeps each valid server in order.
 * Copying, comparing and resetting a configuration are written out field by field, so a new field
 * has to be added to each of them.
 */
#include "wNet/proxy/proxy_config.h"

namespace VorlProxy {

namespace {

std::string_view TrimWhitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::string_view();
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Calls `each` for every ';'-ended token of `text` (an empty token counts; an empty text has
// none); stops when `each` answers false.
template <typename F>
void ForEachToken(std::string_view text, F&& each) {
  // "a;;b" gives "a", "" and "b", whereas "a;" gives only "a", because the loop ends once `start`
  // reaches the text's size.
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(';', start);
    const std::string_view token = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!each(token)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace

// Clears the type and the proxies of an earlier parse, but leaves `bypass_rules` and
// `reverse_bypass` as they are.
void ProxyConfig::ProxyRules::ParseRulesText(std::string_view text) {
  type = TYPE_NO_RULES;
  single_proxy = ProxyServer();
  proxy_for_http = ProxyServer();
  proxy_for_https = ProxyServer();
  proxy_for_ftp = ProxyServer();
  fallback_proxy = ProxyServer();
  ForEachToken(text, [this](std::string_view token) {
    const size_t equals = token.find('=');
    const std::string_view name = token.substr(0, equals);
    std::string_view server;
    if (equals != std::string_view::npos) {
      server = token.substr(equals + 1);
      // Anything from a second '=' on is cut off: "http=a:80=x" uses "a:80".
      server = server.substr(0, server.find('='));
    }
    if (server.empty()) {
      // The first kind of token decides the mode. "b:81;http=a:80" becomes the single proxy b and
      // parsing stops; in "http=a:80;b:81" the bare b is skipped.
      if (type != TYPE_PROXY_PER_SCHEME) {
        single_proxy = ProxyServer::FromURI(name, ProxyServer::SCHEME_HTTP);
        type = TYPE_SINGLE_PROXY;
        return false;
      }
      return true;
    }
    const std::string_view scheme = TrimWhitespace(name);
    // Set before the scheme is looked up, so even an unknown scheme switches to per-scheme mode,
    // although it stores no proxy.
    type = TYPE_PROXY_PER_SCHEME;
    ProxyServer* target = nullptr;
    ProxyServer::Scheme defaultScheme = ProxyServer::SCHEME_HTTP;
    // The SOCKS names share one slot, so the last one wins: "socks=a:1;socks5=b:2" leaves b as the
    // fallback. The name supplies the SOCKS version when the server text has no scheme of its own.
    if (scheme == "socks" || scheme == "socks4" || scheme == "socks4a") {
      target = &fallback_proxy;
      defaultScheme = ProxyServer::SCHEME_SOCKS4;
    } else if (scheme == "socks5" || scheme == "socks5h") {
      target = &fallback_proxy;
      defaultScheme = ProxyServer::SCHEME_SOCKS5;
    } else {
      target = MapUrlSchemeToProxy(scheme);
    }
    if (target != nullptr) *target = ProxyServer::FromURI(server, defaultScheme);
    return true;
  });
}

// The pointer refers to a member of this object and must not outlive it. Names are matched in
// exact lower case, and null means no slot; using the fallback proxy is left to the caller.
ProxyServer* ProxyConfig::ProxyRules::MapUrlSchemeToProxy(std::string_view scheme) {
  if (scheme == "http") return &proxy_for_http;
  if (scheme == "https") return &proxy_for_https;
  if (scheme == "ftp") return &proxy_for_ftp;
  return nullptr;
}

const ProxyServer* ProxyConfig::ProxyRules::ProxyForScheme(std::string_view scheme) const {
  // The cast only lets the const version share the mapping above, which changes nothing; the
  // result is const again.
  return const_cast<ProxyRules*>(this)->MapUrlSchemeToProxy(scheme);
}

bool ProxyConfig::ProxyRules::Equals(const ProxyRules& other) const {
  return type == other.type && single_proxy == other.single_proxy && proxy_for_http == other.proxy_for_http &&
         proxy_for_https == other.proxy_for_https && proxy_for_ftp == other.proxy_for_ftp &&
         fallback_proxy == other.fallback_proxy && bypass_rules == other.bypass_rules &&
         reverse_bypass == other.reverse_bypass;
}

ProxyConfig::ProxyConfig(const ProxyConfig& other)
    : auto_detect_(other.auto_detect_),
      pac_url_(other.pac_url_),
      pac_mandatory_(other.pac_mandatory_),
      proxy_rules_(other.proxy_rules_),
      id_(other.id_),
      ff_auto_detect_(other.ff_auto_detect_) {}

ProxyConfig& ProxyConfig::operator=(const ProxyConfig& other) {
  if (this == &other) return *this;
  auto_detect_ = other.auto_detect_;
  pac_url_ = other.pac_url_;
  pac_mandatory_ = other.pac_mandatory_;
  proxy_rules_ = other.proxy_rules_;
  id_ = other.id_;
  ff_auto_detect_ = other.ff_auto_detect_;
  return *this;
}

ProxyConfig ProxyConfig::CreateAutoDetect() {
  ProxyConfig config;
  config.auto_detect_ = true;
  return config;
}

ProxyConfig ProxyConfig::CreateFromCustomPacURL(const GURL& url) {
  ProxyConfig config;
  config.pac_url_ = url;
  config.pac_mandatory_ = false;
  return config;
}

bool ProxyConfig::Equals(const ProxyConfig& other) const {
  // `id_` is left out on purpose of comparing settings alone: two configurations that differ only
  // in their id are equal.
  return auto_detect_ == other.auto_detect_ && pac_url_ == other.pac_url_ && pac_mandatory_ == other.pac_mandatory_ &&
         proxy_rules_.Equals(other.proxy_rules_) && ff_auto_detect_ == other.ff_auto_detect_;
}

void ProxyConfig::reset() {
  auto_detect_ = false;
  pac_url_ = GURL();
  pac_mandatory_ = false;
  id_ = 0;
  ff_auto_detect_ = false;
  // Replaces the rules as a whole, bypass settings included, unlike ParseRulesText.
  proxy_rules_ = ProxyRules();
}

void ProxyInfo::SetFromProxyListText(std::string_view text) {
  servers_.clear();
  ForEachToken(text, [this](std::string_view token) {
    ProxyServer server = ProxyServer::FromURI(token, ProxyServer::SCHEME_HTTP);
    // Tokens that do not parse are dropped without an error, so a text with no valid server leaves
    // the list empty.
    if (server.is_valid()) servers_.push_back(std::move(server));
    return true;
  });
}

}  // namespace VorlProxy
