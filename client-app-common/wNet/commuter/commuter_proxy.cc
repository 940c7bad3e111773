// A transfer handle's own proxy choice and proxy-authentication retry (commuter_proxy.h).
#include "wNet/commuter/commuter_proxy.h"

#include <atomic>
#include <memory>
#include <string_view>

#include "ambit/log.h"
#include "settings/settings.h"
#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_response_head.h"
#include "wNet/commuter/commuter_session.h"
#include "wNet/commuter/commuter_support.h"
#include "wNet/proxy/proxy_provider.h"

namespace commuter {

namespace {

// libcurl's proxy types for the provider's SOCKS entries; every other entry is an HTTP proxy.
constexpr long kCurlSocks4 = CURLPROXY_SOCKS4;
// With this type libcurl resolves the target's host name itself instead of leaving that to the
// proxy.
constexpr long kCurlSocks5 = CURLPROXY_SOCKS5;
constexpr long kCurlHttpProxy = CURLPROXY_HTTP;

// Forwards to the process-wide proxy provider and holds no state of its own, so one instance can
// serve all handles.
class ProviderSource : public commuter_proxy_source {
 public:
  int proxies_for(const std::string& url, std::vector<Vek::ProxyHost_s>& list) override {
    return VorlProxy::ProxyProvider::GetInstance().GetProxyForURL(Vek::CStringT<char>(url), list, nullptr, 0);
  }
  int stored_credentials(int type, const std::string& host, unsigned port, Vek::CSensitiveStringT<char>& user,
                         Vek::CSensitiveStringT<char>& password) override {
    return VorlProxy::ProxyProvider::GetInstance().GetAuthInfo(static_cast<ProxyType>(type), Vek::CStringT<char>(host),
                                                                port, user, password);
  }
  int credentials_refused(int type, const std::string& host, unsigned port, const Vek::CSensitiveStringT<char>& user,
                          const Vek::CSensitiveStringT<char>& password) override {
    return VorlProxy::ProxyProvider::GetInstance().ProxyAuthFailed(static_cast<ProxyType>(type),
                                                                    Vek::CStringT<char>(host), port, user, password);
  }
};

// Holds the replacement source, null while the provider is in use. Being a local static, it is
// initialised on first use, whatever the order of static initialisation elsewhere.
std::atomic<commuter_proxy_source*>& SourceSlot() {
  static std::atomic<commuter_proxy_source*> slot{nullptr};
  return slot;
}

// The URL a handle's proxy is chosen for: the one the engine set, else the one libcurl last used,
// else the session's.
std::string HandleUrl(CURL* easy, const std::string& own, const commuter_curlsession* session) {
  if (!own.empty()) return own;
  // The text libcurl hands out here belongs to the easy handle: it is copied into the returned
  // string and must not be freed.
  char* effective = nullptr;
  if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr && *effective != '\0') {
    return effective;
  }
  return session != nullptr ? session->url() : std::string();
}

// The location of a redirect resolved against the URL that answered it; empty when it is not an
// http(s) URL.
std::string ResolveLocation(const char* base, const std::string& location) {
  // Setting a second URL on the same CURLU resolves it against the first, so a relative location
  // works: base path /a/b with location c gives /a/c.
  CURLU* url = curl_url();
  if (url == nullptr) return {};
  std::string out;
  char* text = nullptr;
  if (curl_url_set(url, CURLUPART_URL, base, 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
    out = text;
  }
  // `text` is still null when an earlier step failed, which curl_free accepts.
  curl_free(text);
  curl_url_cleanup(url);
  int scheme = kCommuterSchemeOther;
  std::string host;
  if (out.empty() || !commuter_parse_url(out, &scheme, &host) || scheme == kCommuterSchemeOther ||
      out.find("://") == std::string::npos) {
    return {};
  }
  return out;
}

// The first proxy a URL goes through: false when it goes direct.
bool FirstProxy(commuter_proxy_source& source, const std::string& url, std::string* host, unsigned* port) {
  std::vector<Vek::ProxyHost_s> list;
  // Only the first entry counts: a list that starts with a direct entry is a direct route even if
  // proxies follow it.
  if (source.proxies_for(url, list) != ProxyResult_Listed || list.empty() || list.front().type == ProxyType_Direct) {
    return false;
  }
  *host = list.front().host.str();
  *port = list.front().port;
  return true;
}

}  // namespace

// The slot is read on each call, so a replaced source takes effect at the next question a handle
// asks.
commuter_proxy_source& commuter_current_proxy_source() {
  static ProviderSource* provider = new ProviderSource();  // never destroyed: asked until exit
  commuter_proxy_source* replaced = SourceSlot().load();
  return replaced != nullptr ? *replaced : *provider;
}

// The pointer is not owned: the source must outlive its use by the handles. Null brings the
// provider back.
void commuter_set_proxy_source(commuter_proxy_source* source) { SourceSlot().store(source); }

// Picks one scheme from an offer, trying the strongest first, with Negotiate left out. An offer of
// Basic, Digest, Negotiate and NTLM (1 + 2 + 4 + 8 = 15) becomes 11 and yields NTLM (8); Negotiate
// alone yields 0.
unsigned long commuter_strongest_proxy_scheme(unsigned long offer) {
  const unsigned long usable = offer & ~static_cast<unsigned long>(CURLAUTH_NEGOTIATE);
  for (unsigned long scheme : {static_cast<unsigned long>(CURLAUTH_NTLM_WB), static_cast<unsigned long>(CURLAUTH_DIGEST_IE),
                               static_cast<unsigned long>(CURLAUTH_NTLM), static_cast<unsigned long>(CURLAUTH_DIGEST),
                               static_cast<unsigned long>(CURLAUTH_BASIC)}) {
    if ((usable & scheme) != 0) return scheme;
  }
  return 0;
}

// Reads the front entry without removing it, so a caller moving on must erase the old one first.
// The mask goes back to CURLAUTH_ANY because the new proxy's schemes are not known yet. An empty
// list leaves ProxyResult_NoProxy, which makes a later auth_retry fail at once.
bool commuter_curlhandle::next_proxy() {
  proxy_.auth_state = kProxyAuthNone;
  if (proxy_.list.empty()) {
    proxy_.result = ProxyResult_NoProxy;
    proxy_.type = ProxyType_Direct;
    proxy_.host.clear();
    proxy_.port = 0;
    return false;
  }
  const Vek::ProxyHost_s& entry = proxy_.list.front();
  proxy_.type = entry.type;
  proxy_.host = entry.host.str();
  proxy_.port = entry.port;
  proxy_.user = entry.user;
  proxy_.password = entry.password;
  proxy_.auth_mask = CURLAUTH_ANY;
  proxy_.result = ProxyResult_Listed;
  return true;
}

// Works in two stages: look up the list while it is unresolved, then act on the authentication
// state that auth_retry or retry_proxy left. After a fresh lookup next_proxy has reset that state,
// so the second stage just applies the first entry.
void commuter_curlhandle::apply_proxy() {
  if (easy_ == nullptr) return;
  // The empty string turns proxying off explicitly; a null value would let libcurl fall back to
  // the proxy environment variables.
  auto direct = [this]() { curl_easy_setopt(easy_, CURLOPT_PROXY, ""); };
  commuter_proxy_source& source = commuter_current_proxy_source();
  if (!proxy_.resolved) {
    proxy_.list.clear();
    proxy_.result = source.proxies_for(HandleUrl(easy_, url_, session_), proxy_.list);
    // A pending answer leaves the handle unresolved, so the next call asks the source again;
    // meanwhile the handle goes direct.
    if (proxy_.result != ProxyResult_Pending) proxy_.resolved = true;
    if (proxy_.result != ProxyResult_Listed) proxy_.list.clear();
    while (!proxy_.list.empty() && proxy_.list.back().type == ProxyType_Direct) proxy_.list.pop_back();
    // Direct entries at the end of the list are already gone, so a list of nothing else is empty
    // by now and ends as no proxy. A direct entry ahead of a proxy stays and is handled below.
    if (proxy_.result != ProxyResult_Listed || !next_proxy()) {
      direct();
      return;
    }
  }
  bool usable = true;
  if (proxy_.auth_state == kProxyAuthNextProxy) {
    // The failed proxy is dropped for good: with A and B listed, B becomes the front entry.
    if (!proxy_.list.empty()) proxy_.list.erase(proxy_.list.begin());
    usable = next_proxy();
  } else if (proxy_.auth_state == kProxyAuthAskStore) {
    // The state stays at asking the store, so if these credentials are refused too, auth_retry
    // parks the handle again. A store without an answer makes the handle go direct.
    usable = source.stored_credentials(proxy_.type, proxy_.host, proxy_.port, proxy_.user, proxy_.password) != 0;
  }
  if (!usable || proxy_.type == ProxyType_Direct) {
    direct();
    return;
  }
  const std::string address = proxy_.host + ":" + std::to_string(proxy_.port);
  curl_easy_setopt(easy_, CURLOPT_PROXY, address.c_str());
  const long type = proxy_.type == ProxyType_Socks4   ? kCurlSocks4
                    : proxy_.type == ProxyType_Socks5 ? kCurlSocks5
                                                      : kCurlHttpProxy;
  curl_easy_setopt(easy_, CURLOPT_PROXYTYPE, type);
  // A lone colon is an empty user with an empty password, which a libcurl built with SSPI takes as
  // the logged-on Windows account.
  Vek::CSensitiveStringT<char> credentials(std::string_view(":"));
  if (!proxy_.user.IsEmpty()) {
    credentials = proxy_.user;
    credentials.Append(":");
    credentials.Append(proxy_.password.view());
  }
  curl_easy_setopt(easy_, CURLOPT_PROXYUSERPWD, credentials.GetString());  // libcurl keeps its own copy
  curl_easy_setopt(easy_, CURLOPT_PROXYAUTH, proxy_.auth_mask);
}

// Any status other than cancelled leaves the state alone: auth_retry set it to asking the store
// when it parked the handle, so apply_proxy fetches the new credentials.
void commuter_curlhandle::retry_proxy(int status) {
  if (status == kCommuterProxyAuthCancelled) proxy_.auth_state = kProxyAuthNextProxy;
  apply_proxy();
}

// Sorts a failure into three cases: an authentication challenge first narrows the scheme and then
// parks, a plain forbidden answer fails, and anything else moves on to the next proxy.
int commuter_curlhandle::auth_retry(int code) {
  if (session_ == nullptr || (session_->flags() & kSessionNoEngineProxy) != 0 || session_->kind() == kKindPlain ||
      proxy_.result == ProxyResult_NoProxy) {
    return kDecisionFail;
  }
  // Counted before any case is chosen, so retries during a pending lookup use up attempts too.
  // next_proxy does not reset the count, so the limit spans the proxies of the list.
  if (++proxy_.attempts >= kProxyAuthMaxAttempts) return kDecisionFail;
  if (proxy_.result == ProxyResult_Pending) {
    apply_proxy();
    return kDecisionRetry;
  }
  int status = code;
  if (code > 0 && code < kCommuterFirstHttpStatus && easy_ != nullptr) {
    // A tunnel the proxy refused ends as a libcurl failure; its CONNECT answer tells why.
    long connect = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect) == CURLE_OK && connect == kHttpProxyAuthRequired) {
      status = kHttpProxyAuthRequired;
    }
  }
  // A forbidden answer counts as an authentication problem only when the head also carries a
  // challenge header.
  const bool challenged =
      head_ != nullptr && (head_->has_header("www-authenticate") || head_->has_header("proxy-authenticate"));
  if (status == kHttpUnauthorized || status == kHttpProxyAuthRequired || (status == kHttpForbidden && challenged)) {
    // A Bearer challenge naming the configured identity provider asks for a login at the server,
    // which other proxy credentials cannot supply, so it is not retried. Header names are compared
    // exactly and must be stored in lower case.
    const std::string identity = platform::settings::GetString(kIdentityProviderSetting);
    if (!identity.empty() && head_ != nullptr) {
      for (const auto& [name, value] : head_->headers()) {
        if (name == "www-authenticate" && value.find("Bearer") != std::string::npos &&
            value.find(identity) != std::string::npos) {
          return kDecisionFail;
        }
      }
    }
    long offer = 0;
    if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_PROXYAUTH_AVAIL, &offer);
    const unsigned long offered = static_cast<unsigned long>(offer);
    // The offer is compared with the old mask, so this has to come before the mask is narrowed.
    // Example: with the mask at CURLAUTH_ANY, an offer of Basic and NTLM (9) sets the
    // offered-scheme state and mask 8, then retries; a second refusal finds the state already set
    // and asks the store.
    proxy_.auth_state =
        offered == proxy_.auth_mask || proxy_.auth_state != kProxyAuthNone ? kProxyAuthAskStore : kProxyAuthOfferedScheme;
    // An answer offering no usable scheme keeps the mask: an empty one would send no credentials.
    const unsigned long strongest = commuter_strongest_proxy_scheme(offered);
    if (strongest != 0) proxy_.auth_mask = strongest;
    if (proxy_.auth_state == kProxyAuthAskStore) {
      WLOG(2, "cMtPrx0Refu", << "commuter handle: the proxy refused its credentials; parked until new ones arrive");
      (void)commuter_current_proxy_source().credentials_refused(proxy_.type, proxy_.host, proxy_.port, proxy_.user,
                                                                proxy_.password);
      return kDecisionPark;
    }
    // Proxy address and credentials stay as they are; only the scheme changes for this retry.
    if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_PROXYAUTH, proxy_.auth_mask);
    return kDecisionRetry;
  }
  if (status == kHttpForbidden) return kDecisionFail;
  // With A and B listed, the first such failure switches to B, the second goes direct, and the
  // third fails above because no proxy is left, unless the attempt limit ends it sooner.
  proxy_.auth_state = kProxyAuthNextProxy;
  apply_proxy();
  return kDecisionRetry;
}

// Compares the first proxy of the answering URL with that of the redirect target. Without a usable
// location or with the same route it returns false and leaves the handle untouched.
bool commuter_curlhandle::check_redirect() {
  if (easy_ == nullptr || head_ == nullptr || head_->location().empty()) return false;
  char* effective = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr ||
      *effective == '\0') {
    return false;
  }
  const std::string target = ResolveLocation(effective, head_->location());
  if (target.empty()) return false;
  commuter_proxy_source& source = commuter_current_proxy_source();
  std::string from_host;
  std::string to_host;
  unsigned from_port = 0;
  unsigned to_port = 0;
  const bool from_proxied = FirstProxy(source, effective, &from_host, &from_port);
  const bool to_proxied = FirstProxy(source, target, &to_host, &to_port);
  // Two direct routes count as equal. Two proxied ones differ by host or port, so the same host on
  // another port is a switch.
  const bool other_route =
      from_proxied != to_proxied || (from_proxied && (from_host != to_host || from_port != to_port));
  if (!other_route) return false;
  set_url(target);
  // Forces a new lookup for the target. The old authentication state is cleared as well, since it
  // belongs to the previous proxy and a lookup that ends without a listed proxy might not reset
  // it.
  proxy_.resolved = false;
  proxy_.auth_state = kProxyAuthNone;
  apply_proxy();
  return true;
}

}  // namespace commuter
