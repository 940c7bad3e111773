// One entry of the proxy list handed to a request, its kind, and the answer code of proxy queries.
#pragma once

#include <cstdint>

#include "veklib/cstring.h"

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

// A default entry is the DIRECT entry.
struct ProxyHost_s {
  ProxyHost_s() = default;
  ProxyType type = ProxyType_Direct;
  CStringT<char> host;
  uint32_t port = 0;
  CStringT<char> user;
  CStringT<char> password;
};

}  // namespace Vek
