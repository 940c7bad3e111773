// One proxy endpoint: `VorlProxy::ProxyServer` with its `VorlProxy::HostPortPair`, the text forms
// of proxy URIs and PAC answer items, and `VorlProxy::GURL`.
//
// Plain copyable values; any thread may use its own copies. Credentials are sensitive strings
// (wiped when dropped) and never appear in ToURI, ToPacString or ToString.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "veklib/sensitive_string.h"
#include "wNet/wnet_export.h"

namespace VorlProxy {

// A URL held as plain text.
class GURL {
 public:
  GURL() = default;
  explicit GURL(std::string text) : text_(std::move(text)) {}
  GURL& operator=(std::string_view text) {
    text_.assign(text);
    return *this;
  }
  const std::string& spec() const { return text_; }
  bool is_empty() const { return text_.empty(); }
  friend bool operator==(const GURL& a, const GURL& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

class HostPortPair {
 public:
  HostPortPair() = default;
  // Keeps the low 16 bits of `port`; a larger value is logged as a warning.
  HostPortPair(std::string host, int64_t port);

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // "host:port"; a host holding ':' is written as "[host]:port".
  std::string ToString() const;

  friend bool operator==(const HostPortPair& a, const HostPortPair& b) {
    return a.port_ == b.port_ && a.host_ == b.host_;
  }

 private:
  std::string host_;
  uint16_t port_ = 0;
};

class WNET_EXPORT ProxyServer {
 public:
  // A proxy scheme as a bit value.
  enum Scheme : int32_t {
    SCHEME_INVALID = 1,  // unparsable or unknown (the default)
    SCHEME_DIRECT = 2,   // no proxy
    SCHEME_HTTP = 4,
    SCHEME_SOCKS4 = 8,
    SCHEME_SOCKS5 = 16,
    SCHEME_HTTPS = 32,
  };

  ProxyServer() = default;
  ProxyServer(Scheme scheme, const HostPortPair& hostPort);
  ProxyServer(Scheme scheme, const HostPortPair& hostPort, const Vek::CSensitiveStringT<char>& userName,
              const Vek::CSensitiveStringT<char>& password);
  ProxyServer(const ProxyServer&) = default;
  ProxyServer(ProxyServer&&) = default;
  ProxyServer& operator=(const ProxyServer&) = default;
  ProxyServer& operator=(ProxyServer&&) = default;
  virtual ~ProxyServer() = default;

  static ProxyServer Direct() { return ProxyServer(SCHEME_DIRECT, HostPortPair()); }

  virtual Scheme scheme() const { return scheme_; }
  bool is_valid() const { return scheme_ != SCHEME_INVALID; }
  bool is_direct() const { return scheme_ == SCHEME_DIRECT; }
  bool is_http() const { return scheme_ == SCHEME_HTTP; }
  bool is_https() const { return scheme_ == SCHEME_HTTPS; }
  bool is_socks() const { return scheme_ == SCHEME_SOCKS4 || scheme_ == SCHEME_SOCKS5; }
  const HostPortPair& host_port_pair() const { return host_port_; }
  const Vek::CSensitiveStringT<char>& user_name() const { return user_name_; }
  const Vek::CSensitiveStringT<char>& user_password() const { return password_; }
  void set_auth_info(const Vek::CSensitiveStringT<char>& userName, const Vek::CSensitiveStringT<char>& password) {
    user_name_ = userName;
    password_ = password;
  }

  // Scheme, host and port; the credentials are not compared.
  friend bool operator==(const ProxyServer& a, const ProxyServer& b) {
    return a.scheme_ == b.scheme_ && a.host_port_ == b.host_port_;
  }
  // By scheme value, then port, then host text byte-wise.
  friend bool operator<(const ProxyServer& a, const ProxyServer& b);

  // "[scheme://][user[:password]@]host[:port]"; without a scheme `defaultScheme` applies.
  static ProxyServer FromURI(std::string_view text, Scheme defaultScheme);
  static ProxyServer FromURI(const char* begin, const char* end, Scheme defaultScheme);
  // One item of a PAC answer: "PROXY host:port", "SOCKS5 host", "DIRECT", ...
  static ProxyServer FromPacString(std::string_view text);
  static ProxyServer FromPacString(const char* begin, const char* end);
  std::string ToURI() const;
  std::string ToPacString() const;
  // 80, 1080, 1080, 443 for HTTP, SOCKS4, SOCKS5, HTTPS; -1 for any other scheme.
  static int GetDefaultPortForScheme(Scheme scheme);

 private:
  static ProxyServer FromSchemeHostAndPort(Scheme scheme, const char* begin, const char* end);

  Scheme scheme_ = SCHEME_INVALID;
  HostPortPair host_port_;
  Vek::CSensitiveStringT<char> user_name_;
  Vek::CSensitiveStringT<char> password_;
};

// Blanks and tabs trimmed from both ends.
std::string_view TrimBlanks(std::string_view text);

}  // namespace VorlProxy
