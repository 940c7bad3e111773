// The session key that requests to the maker's services carry.
//
// A fresh key is 32 random bytes mixed with a per-device prefix (SHA-256, as hex text). It travels
// enciphered to a public key of the maker's (RSA-OAEP with SHA-256), base64-encoded, followed by
// ",v2" and percent-encoded, as the value of the cookie "QX-SESS-KEY"; the plain key stays with the
// request. Hosts of the developer service domain get the key enciphered to the developer public
// key, the maker's other hosts to the maker public key. Both public keys are built in and may be
// replaced by the settings "wnet.session_key.maker_public_key" and
// "wnet.session_key.developer_public_key" (PEM text).
//
// The key is generated on first use for a maker-service URL and renewed once an hour (a clock
// that went back never forces renewal), or when a URL of the other kind of host asks for it. It is offered only for https and wss URLs, so it
// never travels in the clear. Neither the key nor its cookie value is ever logged.
//
// Threads: one provider is used on the client's main thread only.
#pragma once

#include <cstdint>

#include "veklib/cstring.h"
#include "veklib/sensitive_string.h"

namespace wNet {

inline constexpr const char* kSessionKeyCookieName = "QX-SESS-KEY";

class SessionKeyProvider {
 public:
  static constexpr int64_t kRenewAfterMs = 3600000;  // one hour

  SessionKeyProvider() = default;
  SessionKeyProvider(const SessionKeyProvider&) = delete;
  SessionKeyProvider& operator=(const SessionKeyProvider&) = delete;

  // The key for a request to `url`: false (outs emptied) unless the URL is an https or wss
  // maker-service URL and a key is available. Generates or renews the cached key as needed.
  // `header_value` is the cookie value of "QX-SESS-KEY".
  bool GetHeaderValue(Vek::CSensitiveStringT<char>& key, Vek::CSensitiveStringT<char>& header_value,
                      const Vek::CStringT<char>& url);

  // A new key and its enciphered form (before the cookie transformation) for `url`'s kind of
  // host; false and both outs emptied when there is no crypto utility, random source or usable
  // public key.
  bool Generate(Vek::CSensitiveStringT<char>& key, Vek::CSensitiveStringT<char>& header_value,
                const Vek::CStringT<char>& url);

  // 1 when the last key was enciphered to the maker public key, 0 for the developer key.
  int key_a() const { return key_a_; }

 private:
  const Vek::CStringT<char>& DevicePrefix();

  int key_a_ = 0;
  Vek::CSensitiveStringT<char> session_key_;
  Vek::CSensitiveStringT<char> header_value_;
  int64_t last_generation_ms_ = 0;
  Vek::CStringT<char> device_prefix_;
  bool device_prefix_done_ = false;
};

}  // namespace wNet
