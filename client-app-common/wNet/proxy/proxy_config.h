// A proxy configuration: `VorlProxy::ProxyConfig` with its manual rules
// `VorlProxy::ProxyConfig::ProxyRules`, and one resolution result `VorlProxy::ProxyInfo`.
//
// Plain copyable values; any thread may use its own copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wNet/proxy/proxy_server.h"
#include "wNet/wnet_export.h"

namespace VorlProxy {

class WNET_EXPORT ProxyConfig {
 public:
  // Manual proxy rules: one server for every URL, or one per URL scheme.
  struct ProxyRules {
    // Kinds of rules.
    enum Type : int32_t {
      TYPE_NO_RULES = 0,           // nothing configured
      TYPE_SINGLE_PROXY = 1,       // `single_proxy` for every URL
      TYPE_PROXY_PER_SCHEME = 2,   // `proxy_for_http`, `proxy_for_https`, ftp, `fallback_proxy`
    };

    // Parses "host[:port]" or "scheme=server;scheme=server..."; leaves the bypass list alone.
    void ParseRulesText(std::string_view text);
    // The server for a URL scheme name ("http", "https", "ftp"), or null.
    const ProxyServer* ProxyForScheme(std::string_view scheme) const;
    bool Equals(const ProxyRules& other) const;

    std::string bypass_rules;
    bool reverse_bypass = false;
    Type type = TYPE_NO_RULES;
    ProxyServer single_proxy;
    ProxyServer proxy_for_http;
    ProxyServer proxy_for_https;
    ProxyServer proxy_for_ftp;
    ProxyServer fallback_proxy;

   private:
    ProxyServer* MapUrlSchemeToProxy(std::string_view scheme);
  };

  ProxyConfig() = default;
  // Copies carry every member but the PAC script text: a copy starts without one, and assignment
  // keeps the target's.
  ProxyConfig(const ProxyConfig& other);
  ProxyConfig& operator=(const ProxyConfig& other);

  static ProxyConfig CreateDirect() { return ProxyConfig(); }
  static ProxyConfig CreateAutoDetect();
  static ProxyConfig CreateFromCustomPacURL(const GURL& url);

  bool auto_detect() const { return auto_detect_; }
  void set_auto_detect(bool on) { auto_detect_ = on; }
  const GURL& pac_url() const { return pac_url_; }
  void set_pac_url(const GURL& url) { pac_url_ = url; }
  bool has_pac_url() const { return !pac_url_.is_empty(); }
  bool pac_mandatory() const { return pac_mandatory_; }
  void set_pac_mandatory(bool on) { pac_mandatory_ = on; }
  const std::string& getPacContent() const { return pac_content_; }
  void setPacContent(std::string content) { pac_content_ = std::move(content); }
  bool isPacContentEmpty() const { return pac_content_.empty(); }
  const ProxyRules& proxy_rules() const { return proxy_rules_; }
  ProxyRules& proxy_rules() { return proxy_rules_; }
  int32_t id() const { return id_; }
  void set_id(int32_t id) { id_ = id; }
  bool is_valid() const { return id_ != 0; }
  bool IsFFAutoDetect() const { return ff_auto_detect_; }
  void SetAsFFAutoDetect(bool on) { ff_auto_detect_ = on; }

  // Same settings; the id and the PAC script text are not compared.
  bool Equals(const ProxyConfig& other) const;
  // Back to the defaults, keeping the PAC script text.
  void reset();
  bool HasAutomaticSettings() const { return auto_detect_ || has_pac_url(); }
  void ClearAutomaticSettings() {
    auto_detect_ = false;
    pac_url_ = GURL();
  }

 private:
  bool auto_detect_ = false;
  GURL pac_url_;
  std::string pac_content_;
  bool pac_mandatory_ = false;
  ProxyRules proxy_rules_;
  int32_t id_ = 0;
  bool ff_auto_detect_ = false;
};

// One resolution result: the servers to try in order.
class ProxyInfo {
 public:
  void Clear() { std::vector<ProxyServer>().swap(servers_); }
  void SetDirect() {
    servers_.clear();
    servers_.push_back(ProxyServer::Direct());
  }
  void SetSingleServer(const ProxyServer& server) {
    servers_.clear();
    if (server.is_valid()) servers_.push_back(server);
  }
  void AddServer(const ProxyServer& server) { servers_.push_back(server); }
  // Empties the list, then appends each valid ';'-separated proxy URI (default scheme HTTP).
  void SetFromProxyListText(std::string_view text);
  // The server at `index`, or null past the end.
  const ProxyServer* ServerAt(size_t index) const { return index < servers_.size() ? &servers_[index] : nullptr; }
  const std::vector<ProxyServer>& servers() const { return servers_; }
  bool is_empty() const { return servers_.empty(); }

  uint32_t flags_word = 0;
  // Set when the answer reports that no automatic proxy script exists.
  bool no_auto_script = false;
  // 0 once the answer is stored in the host cache; only such answers become proxy lists.
  int32_t status = -1;

 private:
  std::vector<ProxyServer> servers_;
};

}  // namespace VorlProxy
