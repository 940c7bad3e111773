// `AsyncProxyAdapter`: one request's proxy resolution through the host's asynchronous proxy module,
// without blocking the worker thread.
//
// Threads: the worker thread calls StartResolve, GetResult and CancelResolve; the resolve service
// calls OnResolved on its own thread; the enterprise adapter calls OnFeatureChanged on its thread.
// The lock guards the answer, its code, the caller value, the continuation and the key; the
// pending and direct-first flags are atomic. The continuation and the cancel call to the service
// always run after the lock is released.
//
// Lifetime: made with Create (shared); the service's callback holds only a weak reference, so an
// answer after the adapter is gone does nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vekbiz/proxy_module.h"
#include "veklib/critical.h"
#include "veklib/cstring.h"
#include "wNet/proxy/proxy_host.h"
#include "wNet/request/request_types.h"

namespace QV_webservice::httprequest {

class AsyncProxyAdapter : public QXProxy::IQxProxyFeatureObserver {
 public:
  // The enterprise setting that makes the adapter answer DIRECT at once.
  static constexpr const char* kDirectFirstKey = "ProxyDirectFirstFlag";
  // The key of an answer made without asking the service.
  static constexpr const char* kDirectFirstSyncKey = "direct-first-sync";

  static std::shared_ptr<AsyncProxyAdapter> Create(const Vek::CStringT<wchar_t>& requestId);
  ~AsyncProxyAdapter() override;
  AsyncProxyAdapter(const AsyncProxyAdapter&) = delete;
  AsyncProxyAdapter& operator=(const AsyncProxyAdapter&) = delete;

  void OnFeatureChanged(const std::string& key, const QXProxy::qxProxyFeatureValue& value) override;
  // Called once when an answer arrives; an empty function clears it.
  void SetContinuation(std::function<void()> continuation);
  // 3 pending (or already answered through the continuation); 4 no service, or it refused.
  PrepareEmitResult StartResolve(const Vek::CStringT<char>& url, int value, int force);
  void CancelResolve();
  void OnResolved(const std::string& key, const QXProxy::qxProxyInfo& info, int code);
  // The answer (empty when none), its code (8 until one arrived) and the caller value.
  void GetResult(QXProxy::qxProxyInfo& info, int& code, int& value);
  // Whether an answer has arrived.
  bool IsResolved();
  static void ToProxyList(const QXProxy::qxProxyInfo& info, std::vector<Vek::ProxyHost_s>& list);

 private:
  explicit AsyncProxyAdapter(const Vek::CStringT<wchar_t>& requestId);

  std::weak_ptr<AsyncProxyAdapter> weak_self_;
  std::function<void()> continuation_;
  std::string key_;
  std::atomic<uint8_t> pending_{0};
  int value_ = 0;
  std::atomic<uint8_t> direct_first_{0};
  Vek::CCritical lock_;
  std::optional<QXProxy::qxProxyInfo> answer_;
  int code_ = QXProxy::eErrorCode_NoAnswer;
  QXProxy::IQxProxyEnterpriseAdapter* observed_ = nullptr;  // where this adapter registered
};

}  // namespace QV_webservice::httprequest
