// CQVCUrlRequest: the proxy list of a request, applying the current proxy to the handle, and the
// proxy-authentication state that decides a retry.
//
// The list is the one the caller gave with SetProxyList (the asynchronous adapter's answer), or
// else the proxy provider's answer for the request URL.
#include <ostream>
#include <string>

#include "ambit/log.h"
#include "wNet/request/curl_request.h"
#include "vekbiz/app_prop_store.h"
#include "vekbiz/host_info.h"
#include "vekbiz/proxy_module.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/request/url_helpers.h"
#include "wNet/request/log_masking.h"
#include "wnetutils/vorl_url_utils.h"

namespace QV_webservice::httprequest {

namespace {

// ProxyType_Direct also lands in the default branch and yields CURLPROXY_HTTP, so callers test for
// Direct before they apply a proxy. With the two SOCKS values used here, libcurl resolves the
// target's host name itself instead of passing the name to the proxy.
long CurlProxyType(ProxyType type) {
  switch (type) {
    case ProxyType_Socks4:
      return CURLPROXY_SOCKS4;
    case ProxyType_Socks5:
      return CURLPROXY_SOCKS5;
    default:
      return CURLPROXY_HTTP;
  }
}

// Returns an empty text when no URL utilities are available, instead of falling back to the raw
// URL. ApplyCurrentProxyInfo relies on this and skips its log line when the result is empty.
Vek::CStringT<char> MaskedLogUrl(const Vek::CStringT<char>& url) {
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  if (utils == nullptr) return Vek::CStringT<char>();
  std::string masked = utils->MaskUrlForLog(url.view());
  wNet::log_masking::ReplaceValue(masked, "access_token=", wNet::log_masking::kStars, false);
  wNet::log_masking::ReplaceValue(masked, "wpnsTk=", wNet::log_masking::kStars, false);
  wNet::log_masking::ReplaceEmailUrlPII(masked);
  return masked;
}

// A request URL that is masked only when a line writes it: most requests write none of the lines
// that show it, and the lines keep their statement text.
struct LazyLogUrl {
  // A reference, not a copy: the object must not outlive the URL it was built from. AddProxyInfo
  // keeps it only for the length of its own call.
  const Vek::CStringT<char>& url;
};

std::ostream& operator<<(std::ostream& out, const LazyLogUrl& lazy) { return out << MaskedLogUrl(lazy.url); }

}  // namespace

// Picks the proxy for the next attempt and writes it to the handle. The first call asks the
// provider; a later call reads what went wrong: a connection failure moves to the next proxy, an
// authentication failure keeps the proxy and refreshes its credentials, and with neither flag set
// the current proxy is applied again. Returns 0 for a null handle, or when a proxy is required and
// none is left; going direct otherwise counts as success.
int CQVCUrlRequest::AddProxyInfo(void* easy, const Vek::CStringT<char>& url, void* /*context*/, int proxyRequired) {
  if (easy == nullptr) return 0;
  const LazyLogUrl logUrl{url};
  bool useProxy = true;
  if (proxy_list_given_ == 0) {
    int force;
    {
      // The policy value is copied out so that lock_ is not held while the provider works out its
      // answer.
      Vek::CAutoLock guard(lock_);
      force = connection_policy_.race;
    }
    const ProxyResult answer = VorlProxy::ProxyProvider::GetInstance().GetProxyForURL(url, proxy_list_, &event_log_, force);
    {
      Vek::CAutoLock guard(lock_);
      proxy_result_ = answer;
    }
    // proxy_list_given_ stays 0 on these two answers, so the next call asks the provider again. A
    // pending answer can be seen through FailedForWaitingProxyConfig.
    if (answer == ProxyResult_NoProxy || answer == ProxyResult_Pending) {
      useProxy = false;
    } else {
      proxy_list_given_ = 1;
      useProxy = GetNextProxy(0) == ProxyResult_Listed;
    }
  } else if (FailedForProxyConnectionFailed() != 0) {
    WLOG(3, "Ap5kVd2RxQ9", << "[CQVCUrlRequest::AddProxyInfo] FailedForProxyConnectionFailed " << logUrl << " "
                           << ambit::Pii(proxy_host_) << ":" << proxy_port_);
    // Dropping the failed proxy is what makes progress: with A and B listed and A failed, A is
    // erased and B becomes current. Once the list is empty the request goes direct, or fails if a
    // proxy is required.
    useProxy = GetNextProxy(1) == ProxyResult_Listed;
  } else if (FailedForProxyNeedAuth() != 0) {
    {
      Vek::CAutoLock guard(lock_);
      // The flag is consumed here, so one authentication failure leads to one credential refresh
      // and not to another on each later call.
      failed_for_proxy_need_auth_ = 0;
    }
    if (NeedPromptProxyAuth() != 0) {
      WLOG(3, "Ap8mTq4WcL2", << "[CQVCUrlRequest::AddProxyInfo] NeedPromptProxyAuth and need to prompt AUTH "
                             << logUrl << " " << ambit::Pii(proxy_host_) << ":" << proxy_port_);
      Vek::CSensitiveStringT<char> user;
      Vek::CSensitiveStringT<char> password;
      const ProxyResult stored =
          VorlProxy::ProxyProvider::GetInstance().GetAuthInfo(proxy_type_, proxy_host_, proxy_port_, user, password);
      {
        Vek::CAutoLock guard(lock_);
        proxy_user_ = user;
        proxy_password_ = password;
      }
      // Any answer but NoProxy keeps the current proxy, now with the credentials just fetched.
      // NoProxy drops to the direct path below.
      useProxy = stored != ProxyResult_NoProxy;
    } else {
      WLOG(3, "Ap1nHs6YbK7", << "[CQVCUrlRequest::AddProxyInfo] NeedPromptProxyAuth and no need to prompt AUTH "
                             << logUrl << " " << ambit::Pii(proxy_host_) << ":" << proxy_port_);
      Vek::CAutoLock guard(lock_);
      // Suppression lasts for one pass: this attempt reuses the current credentials, and the next
      // authentication failure fetches them anew unless it is suppressed again.
      prompt_suppressed_ = 0;
    }
  }
  if (useProxy && proxy_type_ != ProxyType_Direct) {
    return ApplyCurrentProxyInfo(easy, url, nullptr, "AddProxyInfo");
  }
  ClearProxyInfo(easy);
  return proxyRequired != 0 ? 0 : 1;
}

// Writes the current proxy fields to a handle, which need not be this request's own; only easy_ is
// marked to be kept apart. The caller must have ruled out ProxyType_Direct. A non-null start also
// records how long the asynchronous resolve took.
int CQVCUrlRequest::ApplyCurrentProxyInfo(void* easy, const Vek::CStringT<char>& url, const Vek::Time* start,
                                          const char* /*caller*/) {
  if (easy == nullptr) return 0;
  CURL* handle = static_cast<CURL*>(easy);
  if (handle == easy_) KeepHandleApart();  // a TLS proxy's session stays in the handle
  const Vek::CStringT<char> hostPort = proxy_host_ + ":" + Vek::CStringT<char>(std::to_string(proxy_port_));
  curl_easy_setopt(handle, CURLOPT_PROXY, hostPort.c_str());
  wNet::RecordTraceInt(diagnostic_, wNet::kTraceProxyUsed, 1);
  wNet::RecordTraceText(diagnostic_, wNet::kTraceProxyHostPort, hostPort);
  wNet::RecordTraceInt(diagnostic_, wNet::kTraceProxyType, proxy_type_);
  if (start != nullptr) {
    wNet::RecordTraceInt64(diagnostic_, wNet::kTraceAsyncProxyResolveMs, (Vek::Time::Now() - *start).InMilliseconds());
  }
  const Vek::CStringT<char> logUrl = MaskedLogUrl(url);
  if (!logUrl.IsEmpty()) {
    // The same line whoever applies the proxy (AddProxyInfo or the asynchronous answer through
    // SetProxyList): readers of the log look for this one text.
    WLOG(3, "Ap3cZr9MwE6", << "[CQVCUrlRequest::AddProxyInfo] Set CURLOPT_PROXY " << ambit::Pii(hostPort) << " "
                           << logUrl);
  }
  curl_easy_setopt(handle, CURLOPT_PROXYTYPE, CurlProxyType(proxy_type_));
  if (proxy_user_.IsEmpty()) {
    // A lone colon means empty user and password. Setting it also overwrites credentials that an
    // earlier proxy left on the same handle.
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, ":");
  } else {
    Vek::CSensitiveStringT<char> credentials(proxy_user_);
    credentials.Append(":");
    credentials.Append(proxy_password_);
    // libcurl copies the string, so the sensitive temporary may go away at the end of this block.
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, credentials.GetString());
  }
  curl_easy_setopt(handle, CURLOPT_PROXYAUTH, proxy_auth_mask_);
  return 1;
}

// The empty string switches proxies off outright. A null pointer would instead let libcurl fall
// back on proxy environment variables such as https_proxy.
int CQVCUrlRequest::ClearProxyInfo(void* easy) {
  if (easy != nullptr) curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_PROXY, "");
  return 1;
}

// Takes over a ready list, after which AddProxyInfo no longer asks the provider. Returns whether
// the request may go on: true when the first proxy was applied, or when the first entry is Direct
// and no proxy is required. An empty list returns false and leaves the handle untouched.
bool CQVCUrlRequest::SetProxyList(const std::vector<Vek::ProxyHost_s>& list, ProxyResult result, int proxyRequired) {
  // The caller may pass the member list itself, in which case there is nothing to copy.
  if (&list != &proxy_list_) proxy_list_ = list;
  proxy_list_given_ = 1;
  {
    Vek::CAutoLock guard(lock_);
    proxy_result_ = result;
  }
  if (proxy_list_.empty()) return false;
  bool answer;
  // GetNextProxy sets proxy_result_ to Listed for a list with entries, so the result stored above
  // lasts only when the list is empty.
  if (GetNextProxy(0) == ProxyResult_Listed && proxy_type_ != ProxyType_Direct) {
    const Vek::Time start = async_start_time_;
    answer = ApplyCurrentProxyInfo(easy_, url_, async_in_progress_ != 0 ? &start : nullptr, "SetProxyList") != 0;
  } else {
    ClearProxyInfo(easy_);
    answer = proxyRequired == 0;
  }
  async_in_progress_ = 0;
  return answer;
}

// Ends an asynchronous resolve that brought no proxy to use: the handle goes direct, and the
// result is kept for FailedForWaitingProxyConfig to read.
void CQVCUrlRequest::ClearProxyInfoForAsync(ProxyResult result) {
  ClearProxyInfo(easy_);
  async_in_progress_ = 0;
  Vek::CAutoLock guard(lock_);
  proxy_result_ = result;
}

// Makes the front of the list the current proxy, first erasing the current one if asked. The front
// entry stays in the list, so a call with 0 picks the same proxy again. It takes lock_ itself; the
// callers here leave their own guarded blocks first.
ProxyResult CQVCUrlRequest::GetNextProxy(int dropCurrent) {
  Vek::CAutoLock guard(lock_);
  if (dropCurrent != 0) {
    for (auto it = proxy_list_.begin(); it != proxy_list_.end(); ++it) {
      // Host, port and type must all match, so the same host on another port remains as a
      // candidate. Erasing invalidates the iterator, hence the break straight after.
      if (it->host == proxy_host_ && it->port == proxy_port_ && it->type == proxy_type_) {
        proxy_list_.erase(it);
        break;
      }
    }
  }
  // These flags describe the previous proxy. Left set, they would make the next AddProxyInfo call
  // drop or re-authenticate a proxy that has not been tried yet.
  failed_for_proxy_need_auth_ = 0;
  prompt_suppressed_ = 0;
  auth_mask_changed_ = 0;
  failed_for_proxy_connection_ = 0;
  if (proxy_list_.empty()) {
    // With nothing left, the fields of the last proxy are wiped too, so its host and credentials
    // cannot be applied again.
    proxy_result_ = ProxyResult_NoProxy;
    proxy_type_ = ProxyType_Direct;
    proxy_host_.Empty();
    proxy_port_ = 0;
    proxy_user_.Empty();
    proxy_password_.Empty();
    return ProxyResult_NoProxy;
  }
  // The authentication mask belongs to one proxy, so the new one starts with every method allowed.
  proxy_auth_mask_ = CURLAUTH_ANY;
  const Vek::ProxyHost_s& first = proxy_list_.front();
  proxy_type_ = first.type;
  proxy_host_ = first.host;
  proxy_port_ = first.port;
  proxy_user_ = first.user;
  proxy_password_ = first.password;
  proxy_result_ = ProxyResult_Listed;
  return ProxyResult_Listed;
}

// The user name leaves as plain text while the password stays in its sensitive type. The answer is
// 1 even when the current type is Direct, so callers must look at the type.
int CQVCUrlRequest::GetProxyInfo(ProxyType& type, Vek::CStringT<char>& host, unsigned& port,
                                 Vek::CStringT<char>& user, Vek::CSensitiveStringT<char>& password) {
  type = proxy_type_;
  host = proxy_host_;
  port = proxy_port_;
  user = proxy_user_.Reveal();
  password = proxy_password_;
  return 1;
}

// Sets a TLS proxy directly on the handle, without touching the proxy list. A later
// ApplyCurrentProxyInfo on this handle overwrites both the address and the type. Tunnelling makes
// libcurl send CONNECT for plain http targets as well.
void CQVCUrlRequest::SetProxyTunnel(const Vek::CStringT<char>& tunnel) {
  if (easy_ == nullptr || tunnel.IsEmpty()) return;
  KeepHandleApart();
  curl_easy_setopt(easy_, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTPS));
  curl_easy_setopt(easy_, CURLOPT_PROXY, tunnel.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L);
  proxy_tunnel_ = tunnel;
}

// Decides whether a response asks for proxy credentials. With a 401 or 407 from either the
// response or the CONNECT, strict policy also demands a Proxy-Authenticate header: a 401 without
// one gives false when strict and true otherwise. With other statuses, either authentication
// header is enough.
bool CQVCUrlRequest::IsProxyNeedAuth(int httpStatus, long connectStatus, unsigned long authAvail) {
  // On a machine joined to a domain, integrated authentication needs no prompt: the stored proxy
  // credentials are dropped and the owner is told to forget its own.
  const unsigned long integrated = CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_NTLM_WB;
  if ((authAvail & integrated) != 0 && Vek::IsDomainJoined()) {
    if (Vek::IVorlAppPropData* store = Vek::GetVorlAppPropDataApi(0)) {
      store->SetValue(L"VorlChat", L"com.vorl.proxy.auth", L"");
    }
    Vek::CAutoLock guard(lock_);
    need_clear_auth_info_ = 1;
    return false;
  }
  const bool hasWwwAuth = !ResponseHeaderValues("WWW-Authenticate").empty();
  const bool hasProxyAuth = !ResponseHeaderValues("Proxy-Authenticate").empty();
  if (httpStatus == 401 || httpStatus == 407 || connectStatus == 401 || connectStatus == 407) {
    int strict;
    {
      Vek::CAutoLock guard(lock_);
      strict = connection_policy_.strict_auth;
    }
    return strict != 0 ? hasProxyAuth : true;
  }
  return hasWwwAuth || hasProxyAuth;
}

namespace {

bool SameTextNoCase(const Vek::CStringT<char>& a, const std::string& b) { return a.CompareNoCase(std::string_view(b)) == 0; }

// Writes the ports but stars in place of the proxy hosts, and masks both URLs.
void LogProxyMismatch(const Vek::CStringT<char>& origin, unsigned originPort, const Vek::CStringT<char>& target,
                      unsigned targetPort) {
  WLOG(3, "Ap6yHc1ZsV3", << " origin url is " << MaskedLogUrl(origin) << " . origin proxy is " << "*****"
                         << "::" << originPort);
  WLOG(3, "Ap9dKw4TnR8", << " redirect url is " << MaskedLogUrl(target) << " . redirect proxy is " << "*****"
                         << "::" << targetPort);
}

}  // namespace

// Tells whether a redirect leads to a host that the provider would reach by another proxy. The
// answers go into local lists, so the request's own list and current proxy stay as they are. Only
// the first entries are compared, by host and port: p:8080 against p:3128 gives true, while a
// difference in type alone does not.
bool CQVCUrlRequest::CheckIfProxyNeedHandle(Vek::CStringT<char> origin, Vek::CStringT<char> target, int redirected) {
  if (redirected == 0) return false;
  Vek::CStringT<char> scheme, originHost, targetHost, path, query;
  ParseUrlComponents(origin, scheme, originHost, path, query);
  ParseUrlComponents(target, scheme, targetHost, path, query);
  if (originHost.CompareNoCase(targetHost) == 0) return false;
  VorlProxy::ProxyProvider& provider = VorlProxy::ProxyProvider::GetInstance();
  std::vector<Vek::ProxyHost_s> originList;
  std::vector<Vek::ProxyHost_s> targetList;
  const ProxyResult originResult = provider.GetProxyForURL(origin, originList, nullptr, 0);
  const ProxyResult targetResult = provider.GetProxyForURL(target, targetList, nullptr, 0);
  if (originResult != targetResult) return true;
  if (originResult == ProxyResult_Listed && !originList.empty() && !targetList.empty()) {
    const Vek::ProxyHost_s& a = originList.front();
    const Vek::ProxyHost_s& b = targetList.front();
    if (a.host.CompareNoCase(b.host) != 0 || a.port != b.port) {
      LogProxyMismatch(origin, a.port, target, b.port);
      return true;
    }
  }
  return false;
}

bool CQVCUrlRequest::CheckIfProxyNeedHandle_V2(Vek::CStringT<char> origin, Vek::CStringT<char> target,
                                               int redirected) {
  // Same first steps as the provider's test: only a redirect to another host is judged.
  if (redirected == 0) return false;
  Vek::CStringT<char> scheme, originHost, targetHost, path, query;
  ParseUrlComponents(origin, scheme, originHost, path, query);
  ParseUrlComponents(target, scheme, targetHost, path, query);
  if (originHost.CompareNoCase(targetHost) == 0) return false;
  QXProxy::IQxProxyResolveService* service = Vek::VekProxyModuleLoader::GetServiceProvider();
  // Without a resolve service there is nothing to compare, and the redirect is treated as needing
  // no other proxy.
  if (service == nullptr) return false;
  constexpr int kSyncResolveLimit = 100;
  QXProxy::qxProxyInfo originInfo;
  QXProxy::qxProxyInfo targetInfo;
  service->ResolveProxySync(origin.str(), "GET", originInfo, kSyncResolveLimit);
  service->ResolveProxySync(target.str(), "GET", targetInfo, kSyncResolveLimit);
  const bool originMany = originInfo.proxies.size() > 1;
  const bool targetMany = targetInfo.proxies.size() > 1;
  if (originMany != targetMany) return true;
  if (!originMany) return false;
  const QXProxy::qxProxyServer& a = originInfo.proxies.front();
  const QXProxy::qxProxyServer& b = targetInfo.proxies.front();
  if (!SameTextNoCase(Vek::CStringT<char>(a.host), b.host) || a.port != b.port) {
    LogProxyMismatch(origin, static_cast<unsigned>(a.port), target, static_cast<unsigned>(b.port));
    return true;
  }
  return false;
}

// The check uses the same kind of source as the request did: the resolve service after
// asynchronous use, the provider otherwise.
bool CQVCUrlRequest::RedirectNeedsOtherProxy(const std::string& effectiveUrl, bool redirected) {
  const Vek::CStringT<char> target(effectiveUrl);
  if (async_used_ != 0) return CheckIfProxyNeedHandle_V2(url_, target, redirected ? 1 : 0);
  return CheckIfProxyNeedHandle(url_, target, redirected ? 1 : 0);
}

std::vector<std::string> CQVCUrlRequest::ResponseHeaderValues(const char* name) {
  std::vector<Vek::CStringT<char>> values;
  GetResponseHead(name, values);
  std::vector<std::string> out;
  for (const auto& value : values) out.push_back(value.str());
  return out;
}

int CQVCUrlRequest::NeedClearProxyAuthInfo() {
  Vek::CAutoLock guard(lock_);
  return need_clear_auth_info_;
}

int CQVCUrlRequest::FailedForProxyNeedAuth() {
  Vek::CAutoLock guard(lock_);
  return failed_for_proxy_need_auth_;
}

int CQVCUrlRequest::FailedForProxyConnectionFailed() {
  Vek::CAutoLock guard(lock_);
  return failed_for_proxy_connection_;
}

int CQVCUrlRequest::NeedPromptProxyAuth() {
  Vek::CAutoLock guard(lock_);
  // The stored flag is the inverse of the answer, so zero, which GetNextProxy sets for each newly
  // chosen proxy, means prompting is allowed.
  return prompt_suppressed_ == 0 ? 1 : 0;
}

int CQVCUrlRequest::FailedForWaitingProxyConfig() {
  Vek::CAutoLock guard(lock_);
  return proxy_result_ == ProxyResult_Pending ? 1 : 0;
}

int CQVCUrlRequest::FailedForTriedTooManyTimes() {
  Vek::CAutoLock guard(lock_);
  // Reaching the limit already counts as too many, not just passing it.
  return emit_count_ >= kMaxEmitCount ? 1 : 0;
}

// Turns the authentication failure into a connection failure. The next AddProxyInfo call then
// drops this proxy and moves to the following one instead of fetching credentials again.
void CQVCUrlRequest::NotifyCancelToInputAuth() {
  Vek::CAutoLock guard(lock_);
  failed_for_proxy_need_auth_ = 0;
  failed_for_proxy_connection_ = 1;
}

unsigned long CQVCUrlRequest::GetProxyAuthMask() {
  Vek::CAutoLock guard(lock_);
  return proxy_auth_mask_;
}

int CQVCUrlRequest::GetEmitCount() {
  Vek::CAutoLock guard(lock_);
  return emit_count_;
}

}  // namespace QV_webservice::httprequest
