// One entry of the proxy list handed to a request, its kind, and the answer code of proxy queries.
#pragma once

#include <cstdint>

#include <vector>

#include "veklib/cstring.h"
#include "veklib/sensitive_string.h"

// The kind of a request's proxy entry.
enum ProxyType : int {
  ProxyType_Direct = 0,  // no proxy
  ProxyType_Http = 1,
  ProxyType_Socks4 = 2,
  ProxyType_Socks5 = 3,
  ProxyType_Https = 4,
};

// Answer of the proxy queries.
enum ProxyResult : int {
  ProxyResult_NoProxy = 0,  // go direct (also: nothing to offer)
  ProxyResult_Listed = 1,   // proxies listed (or: stored credentials to retry with)
  ProxyResult_Pending = 2,  // detection still pending; ask again later
};

namespace Vek {

// A default entry is the DIRECT entry. Entries made by the proxy provider carry their credentials
// URL-encoded; the credentials are sensitive strings, wiped when the entry goes.
struct ProxyHost_s {
  ProxyHost_s() = default;
  ProxyType type = ProxyType_Direct;
  CStringT<char> host;
  uint32_t port = 0;
  CSensitiveStringT<char> user;
  CSensitiveStringT<char> password;
};

// The answer of a batch query for one URL.
struct arrProxysWithRet_s {
  std::vector<ProxyHost_s> proxys;
  ProxyResult result = ProxyResult_NoProxy;
};

}  // namespace Vek

namespace wNet {

// The proxy configuration the host application imposes.
struct VorlProxyConfig_s {
  int auto_detect_ = 0;  // non-zero: auto-detection on
  Vek::CStringT<wchar_t> pac_url_;
  Vek::CStringT<wchar_t> proxy_;  // manual rules, in the form ProxyRules::ParseRulesText reads
  Vek::CStringT<wchar_t> proxy_bypass_;
};

}  // namespace wNet
