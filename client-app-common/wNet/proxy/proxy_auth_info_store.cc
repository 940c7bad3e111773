#include "wNet/proxy/proxy_auth_info_store.h"

#include <string>

#include "wNet/request/curl_request.h"

namespace VorlProxy {

namespace {

ProxyServer::Scheme SchemeForType(ProxyType type) {
  switch (type) {
    case ProxyType_Direct:
      return ProxyServer::SCHEME_DIRECT;
    case ProxyType_Socks4:
      return ProxyServer::SCHEME_SOCKS4;
    case ProxyType_Socks5:
      return ProxyServer::SCHEME_SOCKS5;
    case ProxyType_Https:
      return ProxyServer::SCHEME_HTTPS;
    default:
      return ProxyServer::SCHEME_HTTP;
  }
}

bool EqualsRawOrEncoded(const Vek::CSensitiveStringT<char>& stored, const Vek::CSensitiveStringT<char>& given) {
  if (given == stored) return true;
  Vek::CSensitiveStringT<char> encoded;
  if (QV_webservice::httprequest::CQVCUrlRequest::UrlEncode_s(stored, encoded) == 0) return false;
  return given == encoded;
}

}  // namespace

std::vector<ProxyAuthInfoStore::Entry>::const_iterator ProxyAuthInfoStore::FindLocked(std::string_view host,
                                                                                     unsigned port) const {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->server.host_port_pair().host() == host && it->server.host_port_pair().port() == port) return it;
  }
  return entries_.end();
}

std::optional<ProxyAuthInfoStore::Entry> ProxyAuthInfoStore::Find(std::string_view host, unsigned port) const {
  Vek::CAutoLock guard(lock_);
  auto it = FindLocked(host, port);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

int ProxyAuthInfoStore::Lookup(std::string_view host, unsigned port, Vek::CSensitiveStringT<char>& user,
                               Vek::CSensitiveStringT<char>& password, int& usable) const {
  usable = 1;
  Vek::CAutoLock guard(lock_);
  auto it = FindLocked(host, port);
  if (it == entries_.end()) return 0;
  user = it->server.user_name();
  password = it->server.user_password();
  usable = it->usable;
  return 1;
}

void ProxyAuthInfoStore::Add(ProxyType type, std::string_view host, unsigned port,
                             const Vek::CSensitiveStringT<char>& user, const Vek::CSensitiveStringT<char>& password) {
  Vek::CAutoLock guard(lock_);
  for (auto& entry : entries_) {
    if (entry.server.host_port_pair().host() == host && entry.server.host_port_pair().port() == port) {
      entry.server.set_auth_info(user, password);
      return;
    }
  }
  entries_.push_back(Entry{ProxyServer(SchemeForType(type), HostPortPair(std::string(host), port), user, password), 1});
}

int ProxyAuthInfoStore::MarkFailed(std::string_view host, unsigned port, const Vek::CSensitiveStringT<char>& user,
                                   const Vek::CSensitiveStringT<char>& password) {
  Vek::CAutoLock guard(lock_);
  auto it = FindLocked(host, port);
  if (it == entries_.end()) return 0;
  if (CredentialsMatch(it->server, user, password)) {
    entries_.erase(it);
    return 0;
  }
  return 1;
}

bool ProxyAuthInfoStore::CredentialsMatch(const ProxyServer& stored, const Vek::CSensitiveStringT<char>& user,
                                          const Vek::CSensitiveStringT<char>& password) {
  return EqualsRawOrEncoded(stored.user_name(), user) && EqualsRawOrEncoded(stored.user_password(), password);
}

void ProxyAuthInfoStore::Clear() {
  Vek::CAutoLock guard(lock_);
  entries_.clear();
}

size_t ProxyAuthInfoStore::size() const {
  Vek::CAutoLock guard(lock_);
  return entries_.size();
}

}  // namespace VorlProxy
