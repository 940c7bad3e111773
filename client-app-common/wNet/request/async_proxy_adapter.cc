/*
 * Starts a proxy lookup for one request and runs a continuation when the answer arrives, so no
 * thread has to wait for it. StartResolve either answers direct at once or gives the service a
 * callback with a weak reference, and both ways end in OnResolved, which stores the answer.
 * GetResult then reads it and ToProxyList turns it into host entries. The continuation belongs in
 * place before StartResolve, which may run it before returning.
 */
#include "wNet/request/async_proxy_adapter.h"

#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/proxy/proxy_provider.h"

namespace QV_webservice::httprequest {

namespace {

// The text is matched exactly, in capitals. "SOCKS" without a version counts as version 5, and an
// unknown scheme becomes direct.
ProxyType TypeForSchemeText(const std::string& scheme) {
  if (scheme == "DIRECT") return ProxyType_Direct;
  if (scheme == "HTTP") return ProxyType_Http;
  if (scheme == "HTTPS") return ProxyType_Https;
  if (scheme == "SOCKS4") return ProxyType_Socks4;
  if (scheme == "SOCKS5" || scheme == "SOCKS") return ProxyType_Socks5;
  return ProxyType_Direct;
}

}  // namespace

std::shared_ptr<AsyncProxyAdapter> AsyncProxyAdapter::Create(const Vek::CStringT<wchar_t>& requestId) {
  std::shared_ptr<AsyncProxyAdapter> adapter(new AsyncProxyAdapter(requestId));
  // The service callback locks this reference. It can be set only once a shared pointer owns the
  // object, and without it every service answer would be dropped.
  adapter->weak_self_ = adapter;
  return adapter;
}

AsyncProxyAdapter::AsyncProxyAdapter(const Vek::CStringT<wchar_t>& requestId)
    : key_(Vek::WideToUtf8(requestId.view())) {
  if (QXProxy::IQxProxyEnterpriseAdapter* enterprise = Vek::VekProxyModuleLoader::GetEnterpriseAdapter()) {
    direct_first_.store(enterprise->GetBoolean(kDirectFirstKey, 0, 0, 0) ? 1 : 0);
    enterprise->AddObserver(kDirectFirstKey, this);
    observed_ = enterprise;
  }
}

AsyncProxyAdapter::~AsyncProxyAdapter() {
  // The adapter registered with is the one to leave, even if another was installed since.
  if (observed_ != nullptr) observed_->RemoveObserver(kDirectFirstKey, this);
  // The weak reference has expired by now, so an answer on its way can no longer reach this
  // object. The call tells the service to stop a lookup still pending.
  CancelResolve();
}

void AsyncProxyAdapter::OnFeatureChanged(const std::string& key, const QXProxy::qxProxyFeatureValue& value) {
  if (key == kDirectFirstKey) direct_first_.store(value.bool_value ? 1 : 0);
}

void AsyncProxyAdapter::SetContinuation(std::function<void()> continuation) {
  Vek::CAutoLock guard(lock_);
  continuation_ = std::move(continuation);
}

// A nonzero force asks the service even when direct-first is on. Pending is also returned when the
// direct answer was already delivered, so callers learn the outcome from the continuation or
// IsResolved.
PrepareEmitResult AsyncProxyAdapter::StartResolve(const Vek::CStringT<char>& url, int value, int force) {
  if (force == 0 && direct_first_.load() != 0) {
    QXProxy::qxProxyInfo direct;
    direct.SetDirect();
    {
      Vek::CAutoLock guard(lock_);
      value_ = value;
    }
    OnResolved(kDirectFirstSyncKey, direct, QXProxy::eErrorCode_Success);
    return PrepareEmitResult_Pending;
  }
  QXProxy::IQxProxyResolveService* service = Vek::VekProxyModuleLoader::GetServiceProvider();
  if (service == nullptr) return PrepareEmitResult_ResolverUnavailable;
  std::string key;
  {
    Vek::CAutoLock guard(lock_);
    answer_.reset();
    value_ = value;
    code_ = QXProxy::eErrorCode_NoAnswer;
    // Set before the service is called, because an answer may come before that call returns and
    // would otherwise be ignored as not pending.
    pending_.store(1);
    key = key_;  // the service gets its own copy: it may outlive this adapter
  }
  std::weak_ptr<AsyncProxyAdapter> weak = weak_self_;
  const bool accepted = service->ResolveProxyAsync(
      url.str(), "GET",
      [weak](const std::string& answerKey, const QXProxy::qxProxyInfo& info, int code) {
        if (std::shared_ptr<AsyncProxyAdapter> self = weak.lock()) self->OnResolved(answerKey, info, code);
      },
      key);
  if (accepted) return PrepareEmitResult_Pending;
  Vek::CAutoLock guard(lock_);
  // After a refusal a stray answer is ignored, and a later CancelResolve returns early without
  // calling the service.
  pending_.store(0);
  key_.clear();
  return PrepareEmitResult_ResolverUnavailable;
}

void AsyncProxyAdapter::OnResolved(const std::string& key, const QXProxy::qxProxyInfo& info, int code) {
  std::function<void()> continuation;
  {
    Vek::CAutoLock guard(lock_);
    // The direct-first path does not set the pending flag, so its own key is accepted without it.
    // A service answer needs both the flag and the matching key, so a second answer to one lookup
    // is ignored.
    const bool accepted = key == kDirectFirstSyncKey || (pending_.load() != 0 && key == key_);
    if (!accepted) {
      WLOG(3, "Aa3kWp8NxR2", << "asynchronous proxy answer ignored (late, cancelled or foreign)");
      return;
    }
    pending_.store(0);
    answer_ = info;
    code_ = code;
    // Taken out under the lock and called after it is released, so it runs once and may itself
    // call GetResult or set a new continuation.
    continuation = std::move(continuation_);
    continuation_ = nullptr;
  }
  if (continuation) continuation();
}

void AsyncProxyAdapter::CancelResolve() {
  std::string key;
  {
    Vek::CAutoLock guard(lock_);
    if (pending_.load() == 0 || key_.empty()) return;
    key = key_;
    // Cleared before the service is told, so an answer arriving in between is already ignored.
    pending_.store(0);
  }
  if (QXProxy::IQxProxyResolveService* service = Vek::VekProxyModuleLoader::GetServiceProvider()) {
    service->CancelResolve(key);
  }
}

void AsyncProxyAdapter::GetResult(QXProxy::qxProxyInfo& info, int& code, int& value) {
  Vek::CAutoLock guard(lock_);
  // Before an answer this gives an empty info, with kept code and value; StartResolve sets the
  // code to eErrorCode_NoAnswer when it asks the service.
  info = answer_.has_value() ? *answer_ : QXProxy::qxProxyInfo();
  code = code_;
  value = value_;
}

bool AsyncProxyAdapter::IsResolved() {
  Vek::CAutoLock guard(lock_);
  return answer_.has_value();
}

void AsyncProxyAdapter::ToProxyList(const QXProxy::qxProxyInfo& info, std::vector<Vek::ProxyHost_s>& list) {
  list.clear();
  for (const QXProxy::qxProxyServer& server : info.proxies) {
    Vek::ProxyHost_s entry;
    entry.type = TypeForSchemeText(server.scheme);
    entry.host = server.host;
    entry.port = static_cast<uint32_t>(server.port);
    if (!server.user_name.empty()) {
      entry.user = std::string_view(server.user_name);
      entry.password = std::string_view(server.password);
    } else {
      Vek::CSensitiveStringT<char> user;
      Vek::CSensitiveStringT<char> password;
      // Credentials in the answer come first. Otherwise the provider is asked for this type, host
      // and port, and the entry stays without credentials unless the result is ProxyResult_Listed.
      if (VorlProxy::ProxyProvider::GetInstance().GetAuthInfo(entry.type, entry.host, entry.port, user, password) ==
          ProxyResult_Listed) {
        entry.user = user;
        entry.password = password;
      }
    }
    list.push_back(std::move(entry));
  }
  // A direct answer without servers still yields one default entry, while an empty answer that is
  // not direct leaves the list empty.
  if (list.empty() && info.IsDirect()) list.push_back(Vek::ProxyHost_s());
}

}  // namespace QV_webservice::httprequest
