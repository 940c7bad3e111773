/*
 * Parses proxy endpoints from URI text and PAC answer items, and writes them back in both forms.
 * Each parser trims its input, maps the scheme word with its own table and passes the remainder to
 * FromSchemeHostAndPort, which splits off credentials, host and port. Failure is reported by
 * value, as a server with SCHEME_INVALID, so callers check is_valid(). The parsers work on views
 * into the caller's text, which must stay alive during the call; the resulting server owns its
 * strings.
 */
#include "wNet/proxy/proxy_server.h"

#include <cstdio>

#include "ambit/log.h"
#include "veklib/string_number.h"

namespace VorlProxy {

namespace {

// Largest value a port keeps as it is; larger ones keep their low 16 bits.
constexpr int64_t kMaxPort = 0xFFFF;

// Folds only the ASCII letters, so the result does not depend on the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A bare "socks" means SOCKS5 in a URI but SOCKS4 in a PAC item, so the two tables must stay
// separate.
ProxyServer::Scheme SchemeFromUriName(std::string_view name) {
  if (EqualsNoCase(name, "http")) return ProxyServer::SCHEME_HTTP;
  if (EqualsNoCase(name, "socks4")) return ProxyServer::SCHEME_SOCKS4;
  if (EqualsNoCase(name, "socks") || EqualsNoCase(name, "socks5")) return ProxyServer::SCHEME_SOCKS5;
  if (EqualsNoCase(name, "direct")) return ProxyServer::SCHEME_DIRECT;
  if (EqualsNoCase(name, "https")) return ProxyServer::SCHEME_HTTPS;
  return ProxyServer::SCHEME_INVALID;
}

// "PROXY" is the PAC word for an HTTP proxy; "http" is not accepted here and gives SCHEME_INVALID.
ProxyServer::Scheme SchemeFromPacType(std::string_view type) {
  if (EqualsNoCase(type, "proxy")) return ProxyServer::SCHEME_HTTP;
  if (EqualsNoCase(type, "socks") || EqualsNoCase(type, "socks4")) return ProxyServer::SCHEME_SOCKS4;
  if (EqualsNoCase(type, "socks5")) return ProxyServer::SCHEME_SOCKS5;
  if (EqualsNoCase(type, "direct")) return ProxyServer::SCHEME_DIRECT;
  if (EqualsNoCase(type, "https")) return ProxyServer::SCHEME_HTTPS;
  return ProxyServer::SCHEME_INVALID;
}

}  // namespace

// Returns a view into the same memory, not a copy; text of blanks alone becomes empty.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The warning does not stop the value from being used: 70000 is stored as 4464 (70000 - 65536),
// and -1 as 65535.
HostPortPair::HostPortPair(std::string host, int64_t port) : host_(std::move(host)) {
  if (port < 0 || port > kMaxPort) {
    WLOG(2, "Pv4hQs7NwL1", << "proxy port " << port << " is out of range; its low 16 bits are kept");
  }
  port_ = static_cast<uint16_t>(static_cast<uint64_t>(port) & 0xFFFFu);
}

// Brackets keep the host's own colons apart from the port's: host "::1" with port 8080 gives
// "[::1]:8080".
std::string HostPortPair::ToString() const {
  const bool bracketed = host_.find(':') != std::string::npos;
  std::string out;
  if (bracketed) out += '[';
  out += host_;
  if (bracketed) out += ']';
  out += ':';
  out += std::to_string(port_);
  return out;
}

// Host and port mean nothing for these two schemes; dropping them makes all DIRECT servers compare
// equal, whatever pair was passed.
ProxyServer::ProxyServer(Scheme scheme, const HostPortPair& hostPort) : scheme_(scheme), host_port_(hostPort) {
  if (scheme_ == SCHEME_DIRECT || scheme_ == SCHEME_INVALID) host_port_ = HostPortPair();
}

ProxyServer::ProxyServer(Scheme scheme, const HostPortPair& hostPort, const Vek::CSensitiveStringT<char>& userName,
                         const Vek::CSensitiveStringT<char>& password)
    : ProxyServer(scheme, hostPort) {
  user_name_ = userName;
  password_ = password;
}

// Ports are compared before hosts, so HTTP "b:80" sorts ahead of HTTP "a:8080". Credentials are
// left out, in step with operator==.
bool operator<(const ProxyServer& a, const ProxyServer& b) {
  if (a.scheme_ != b.scheme_) return a.scheme_ < b.scheme_;
  if (a.host_port_.port() != b.host_port_.port()) return a.host_port_.port() < b.host_port_.port();
  return a.host_port_.host() < b.host_port_.host();
}

ProxyServer ProxyServer::FromURI(std::string_view text, Scheme defaultScheme) {
  return FromURI(text.data(), text.data() + text.size(), defaultScheme);
}

// A null or reversed range gives an invalid server, and so does a default-constructed view, whose
// data pointer is null.
ProxyServer ProxyServer::FromURI(const char* begin, const char* end, Scheme defaultScheme) {
  if (begin == nullptr || end < begin) return ProxyServer();
  std::string_view range = TrimBlanks(std::string_view(begin, static_cast<size_t>(end - begin)));
  Scheme scheme = defaultScheme;
  const size_t colon = range.find(':');
  // Only a first colon followed by "//" ends a scheme; in "host:80" it belongs to the port, so
  // defaultScheme stays. An unknown name before "://" makes the server invalid instead of falling
  // back to the default.
  if (colon != std::string_view::npos && range.size() - colon >= 3 && range.substr(colon + 1, 2) == "//") {
    scheme = SchemeFromUriName(range.substr(0, colon));
    range.remove_prefix(colon + 3);
  }
  return FromSchemeHostAndPort(scheme, range.data(), range.data() + range.size());
}

ProxyServer ProxyServer::FromPacString(std::string_view text) {
  return FromPacString(text.data(), text.data() + text.size());
}

ProxyServer ProxyServer::FromPacString(const char* begin, const char* end) {
  if (begin == nullptr || end < begin) return ProxyServer();
  std::string_view range = TrimBlanks(std::string_view(begin, static_cast<size_t>(end - begin)));
  const size_t space = range.find_first_of(" \t");
  const std::string_view type = range.substr(0, space);
  // The remainder still starts with its blank, which FromSchemeHostAndPort trims. For a lone
  // "DIRECT" it is an empty view with a null pointer, which that method accepts.
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : range.substr(space);
  return FromSchemeHostAndPort(SchemeFromPacType(type), rest.data(), rest.data() + rest.size());
}

ProxyServer ProxyServer::FromSchemeHostAndPort(Scheme scheme, const char* begin, const char* end) {
  std::string_view range;
  if (begin != nullptr && end > begin) range = std::string_view(begin, static_cast<size_t>(end - begin));
  range = TrimBlanks(range);
  if (scheme == SCHEME_DIRECT && !range.empty()) return ProxyServer();
  if (scheme == SCHEME_DIRECT || scheme == SCHEME_INVALID) return ProxyServer(scheme, HostPortPair());
  if (range.empty()) return ProxyServer();

  std::string_view credentials;
  std::string_view hostAndPort = range;
  // The last '@' separates the credentials, so a password may contain one: "u:p@ss@h:80" splits
  // into "u:p@ss" and "h:80".
  const size_t at = range.rfind('@');
  if (at != std::string_view::npos) {
    credentials = range.substr(0, at);
    hostAndPort = range.substr(at + 1);
  }
  if (hostAndPort.empty()) return ProxyServer();
  size_t colon = hostAndPort.find(':');
  // A bracketed IPv6 literal keeps its colons: the port follows its closing bracket.
  if (hostAndPort.front() == '[') {
    // In "[::1]:3128" the bracket closes at index 4, so the port's colon is at 5. A plain "[::1]"
    // has no port, and npos makes the whole text the host.
    const size_t close = hostAndPort.find(']');
    if (close != std::string_view::npos && (close + 1 == hostAndPort.size() || hostAndPort[close + 1] == ':')) {
      colon = close + 1 == hostAndPort.size() ? std::string_view::npos : close + 1;
    }
  }
  std::string_view host = hostAndPort.substr(0, colon);
  int64_t port = -1;
  if (colon != std::string_view::npos) {
    std::string_view portText = hostAndPort.substr(colon + 1);
    // Text after a second colon is ignored: "h:80:90" gives port 80.
    portText = portText.substr(0, portText.find(':'));
    if (!Vek::StringToInt64(portText, &port)) port = -1;
  }
  // The low 32 bits of the converted value, as the conversion of the common library gives them.
  port = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(port)));
  // Here -1 stands for a missing or unreadable port, so "h" and "h:abc" both get port 80 under
  // HTTP. Schemes without a default port have already returned above.
  if (port == -1) port = GetDefaultPortForScheme(scheme);

  Vek::CSensitiveStringT<char> user;
  Vek::CSensitiveStringT<char> password;
  if (!credentials.empty()) {
    // The first colon ends the user name, so "u:p:q" gives user "u" and password "p:q"; without a
    // colon the password stays empty.
    const size_t split = credentials.find(':');
    user = credentials.substr(0, split);
    if (split != std::string_view::npos) password = credentials.substr(split + 1);
  }
  // The host is stored without brackets, because ToString adds them again for any host holding a
  // colon.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return ProxyServer(scheme, HostPortPair(std::string(host), port), user, password);
}

// HTTP is written without a scheme, so reading the text back through FromURI needs SCHEME_HTTP as
// the default. An invalid server gives an empty string.
std::string ProxyServer::ToURI() const {
  switch (scheme_) {
    case SCHEME_DIRECT:
      return "direct://";
    case SCHEME_HTTP:
      return host_port_.ToString();
    case SCHEME_SOCKS4:
      return "socks4://" + host_port_.ToString();
    case SCHEME_SOCKS5:
      return "socks5://" + host_port_.ToString();
    case SCHEME_HTTPS:
      return "https://" + host_port_.ToString();
    default:
      return std::string();
  }
}

// SOCKS4 is written as "SOCKS", which FromPacString reads back as SOCKS4; FromURI would take the
// same word as SOCKS5.
std::string ProxyServer::ToPacString() const {
  switch (scheme_) {
    case SCHEME_DIRECT:
      return "DIRECT";
    case SCHEME_HTTP:
      return "PROXY " + host_port_.ToString();
    case SCHEME_SOCKS4:
      return "SOCKS " + host_port_.ToString();
    case SCHEME_SOCKS5:
      return "SOCKS5 " + host_port_.ToString();
    case SCHEME_HTTPS:
      return "HTTPS " + host_port_.ToString();
    default:
      return std::string();
  }
}

int ProxyServer::GetDefaultPortForScheme(Scheme scheme) {
  switch (scheme) {
    case SCHEME_HTTP:
      return 80;
    case SCHEME_SOCKS4:
    case SCHEME_SOCKS5:
      return 1080;
    case SCHEME_HTTPS:
      return 443;
    default:
      return -1;
  }
}

}  // namespace VorlProxy
