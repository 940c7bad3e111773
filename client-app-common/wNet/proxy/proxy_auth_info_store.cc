/*
 * Keeps proxy credentials in one list guarded by a single lock, and converts that list to and from
 * a text form. Lookups hand out copies, so callers can use results after the lock is released.
 * Rejected credentials are removed only if they are still the stored ones. Reading the text form
 * builds a separate list first and merges it under the lock once every token has passed; writing
 * it percent-encodes the credentials so that they cannot clash with the separators.
 */
#include "wNet/proxy/proxy_auth_info_store.h"

#include <string>

#include "ambit/log.h"
#include "veklib/secure_wipe.h"

#include "wNet/request/curl_request.h"

namespace VorlProxy {

namespace {

// Types without a case of their own fall back to HTTP.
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

// Only the stored text is encoded for the second comparison. A stored "a@b" matches a given "a@b"
// or "a%40b", but a stored "a%40b" does not match a given "a@b". If encoding fails, the answer is
// no match.
bool EqualsRawOrEncoded(const Vek::CSensitiveStringT<char>& stored, const Vek::CSensitiveStringT<char>& given) {
  if (given == stored) return true;
  Vek::CSensitiveStringT<char> encoded;
  if (QV_webservice::httprequest::CQVCUrlRequest::UrlEncode_s(stored, encoded) == 0) return false;
  return given == encoded;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict percent-decoding: a '%' must be followed by two hex digits.
bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  // Decoding never lengthens the text, so this one reservation prevents a regrowth that would
  // leave part of a password behind in freed memory.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the '%' is at 1 and 1 + 2 reaches the size 3,
    // so it is refused, while "%41" passes and gives "A". On failure `out` keeps what was decoded
    // so far.
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// The saved form's encoding of a credential (every byte but unreserved ones escaped, so ';', '@'
// and ':' never reach the entry's separators).
bool Encode(const Vek::CSensitiveStringT<char>& text, Vek::CSensitiveStringT<char>& encoded) {
  // Empty text is handled here because a 0 from the encoder is read as failure, and an empty
  // password is a valid one.
  if (text.IsEmpty()) {
    encoded.Empty();
    return true;
  }
  return QV_webservice::httprequest::CQVCUrlRequest::UrlEncode_s(text, encoded) != 0;
}

// `out` changes only on success, but the plain copy is wiped either way, as a failed decode may
// already have produced part of a credential.
bool DecodeInto(std::string_view text, Vek::CSensitiveStringT<char>& out) {
  std::string plain;
  const bool ok = PercentDecode(text, plain);
  if (ok) out = Vek::CSensitiveStringT<char>(std::string_view(plain));
  Vek::SecureWipe(plain.data(), plain.size());
  return ok;
}

}  // namespace

// The caller must hold `lock_` and keep it while using the iterator, since an append or erase by
// another thread would invalidate it.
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
  // Set before the search so that a miss still reports 1; user and password are left as the caller
  // passed them.
  usable = 1;
  Vek::CAutoLock guard(lock_);
  auto it = FindLocked(host, port);
  if (it == entries_.end()) return 0;
  user = it->server.user_name();
  password = it->server.user_password();
  usable = it->usable;
  return 1;
}

// For a known host and port only the credentials change: the entry keeps its place, its scheme and
// its `usable` value, and `type` is ignored.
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

// Comparing and erasing happen under one lock. If another thread has stored new credentials since
// the failed attempt, they do not match the rejected ones and survive, which the answer 1 reports.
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
  // User name and password are checked separately, so one may be given raw and the other encoded.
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

// Whether the host and port of `server` are written in a form that reads back as the same pair: a
// host text with separators or control characters in it would come back as another proxy.
static bool HostPortReadsBack(const ProxyServer& server) {
  // A host text such as "u:p@h" would be written as "u:p@h:80" and read back as host "h" with a
  // user name; the checks below catch that. The default scheme has no effect on the outcome, as
  // only the host and port are compared.
  const std::string written = server.host_port_pair().ToString();
  const ProxyServer again = ProxyServer::FromURI(written, ProxyServer::SCHEME_HTTP);
  return again.is_valid() && again.user_name().IsEmpty() && again.host_port_pair() == server.host_port_pair();
}

bool ProxyAuthInfoStore::Parse(std::string_view saved) {
  std::vector<Entry> parsed;
  // Finds duplicates within the text itself; those already in the store are checked later, under
  // the lock.
  auto held = [&parsed](const ProxyServer& server) {
    for (const Entry& entry : parsed) {
      if (entry.server.host_port_pair() == server.host_port_pair()) return true;
    }
    return false;
  };
  std::string_view rest = saved;
  while (!rest.empty()) {
    // Splitting at ';' before decoding relies on credentials being percent-encoded, so a ';' in a
    // password arrives as "%3B". The last token may lack its ';', and empty tokens are skipped.
    const size_t end = rest.find(';');
    const std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (token.empty()) continue;
    ProxyServer server = ProxyServer::FromURI(token, ProxyServer::SCHEME_HTTP);
    Vek::CSensitiveStringT<char> user;
    Vek::CSensitiveStringT<char> password;
    // The order matters: the server must be valid and name a host before its credentials are
    // decoded. Returning here drops `parsed` while `entries_` is still untouched.
    if (!server.is_valid() || server.is_direct() || server.host_port_pair().host().empty() ||
        !HostPortReadsBack(server) || !DecodeInto(server.user_name().view(), user) ||
        !DecodeInto(server.user_password().view(), password)) {
      WLOG(1, "Pa3kTz8QmW1", << "saved proxy credentials do not read; the store is left as it was");
      return false;
    }
    server.set_auth_info(user, password);
    if (!held(server)) parsed.push_back(Entry{server, 1});
  }
  // The lock is taken only for the merge. Entries already stored win over those read, so
  // credentials added meanwhile are not overwritten by saved ones.
  Vek::CAutoLock guard(lock_);
  for (Entry& entry : parsed) {
    if (FindLocked(entry.server.host_port_pair().host(), entry.server.host_port_pair().port()) == entries_.end()) {
      entries_.push_back(std::move(entry));
    }
  }
  return true;
}

void ProxyAuthInfoStore::Serialize(Vek::CSensitiveStringT<char>& saved) const {
  std::string out;
  {
    Vek::CAutoLock guard(lock_);
    for (const Entry& entry : entries_) {
      // Such an entry is skipped rather than written, because Parse refuses the whole text for a
      // single bad token.
      if (!HostPortReadsBack(entry.server)) {
        WLOG(1, "Pa8wHn5TcQ2", << "a proxy whose host text would read back as another proxy is not saved");
        continue;
      }
      // Without a user name only "host:port;" is written, and a password alone is not saved. The
      // scheme and `usable` are not written either, so an entry read back has the default HTTP
      // scheme and `usable` 1.
      if (!entry.server.user_name().IsEmpty()) {
        Vek::CSensitiveStringT<char> user;
        Vek::CSensitiveStringT<char> password;
        if (!Encode(entry.server.user_name(), user) || !Encode(entry.server.user_password(), password)) {
          WLOG(1, "Pa6rVb2NcX4", << "proxy credentials that cannot be encoded are not saved");
          continue;
        }
        out.append(user.view());
        out.append(":").append(password.view());
        out.append("@");
      }
      out.append(entry.server.host_port_pair().ToString()).append(";");
    }
  }
  saved = Vek::CSensitiveStringT<char>(std::string_view(out));
  // The working string still holds the credentials, only percent-encoded, so it is wiped once they
  // have been copied out.
  Vek::SecureWipe(out.data(), out.size());
}

}  // namespace VorlProxy
