// `ProxyAuthInfoStore`: the user names and passwords that proxies accept, per proxy host and port.
//
// Thread-safe: every operation takes the store's own lock. Credentials are sensitive strings; the
// store never logs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "veklib/critical.h"
#include "veklib/sensitive_string.h"
#include "wNet/proxy/proxy_host.h"
#include "wNet/proxy/proxy_server.h"

namespace VorlProxy {

class ProxyAuthInfoStore {
 public:
  struct Entry {
    ProxyServer server;
    int usable = 1;
  };

  // The first entry whose host text (exact) and port are equal; the scheme plays no part.
  std::optional<Entry> Find(std::string_view host, unsigned port) const;
  // 1 when found (user, password and usable filled), else 0 with usable 1.
  int Lookup(std::string_view host, unsigned port, Vek::CSensitiveStringT<char>& user,
             Vek::CSensitiveStringT<char>& password, int& usable) const;
  // Appends an entry (scheme from `type`), or replaces the credentials of the existing one.
  void Add(ProxyType type, std::string_view host, unsigned port, const Vek::CSensitiveStringT<char>& user,
           const Vek::CSensitiveStringT<char>& password);
  // Rejected credentials: an entry holding them (raw or URL-encoded) is removed and 0 answered; an
  // entry holding others stays and 1 is answered; no entry answers 0.
  int MarkFailed(std::string_view host, unsigned port, const Vek::CSensitiveStringT<char>& user,
                 const Vek::CSensitiveStringT<char>& password);
  // Whether the given credentials equal the stored ones, or their URL-encodings.
  static bool CredentialsMatch(const ProxyServer& stored, const Vek::CSensitiveStringT<char>& user,
                               const Vek::CSensitiveStringT<char>& password);
  void Clear();
  size_t size() const;

  // Reads a saved form: entries "user:[password]@host:port;" or "host:port;", user name and
  // password percent-encoded. Each new (host, port) is appended; a later token for a proxy already
  // held is ignored, so the first one wins. A token that does not read (bad proxy text, bad
  // percent-encoding) refuses the whole form: false, and the store is left as it was.
  [[nodiscard]] bool Parse(std::string_view saved);
  // The saved form of every entry in list order (empty for an empty store).
  void Serialize(Vek::CSensitiveStringT<char>& saved) const;

 private:
  std::vector<Entry>::const_iterator FindLocked(std::string_view host, unsigned port) const;

  mutable Vek::CCritical lock_;
  std::vector<Entry> entries_;
};

}  // namespace VorlProxy
