// CQVCUrlRequest: its proxy list through the host's asynchronous proxy module (AsyncProxyAdapter):
// starting the resolution during preparation, continuing once the answer is in, and cancelling.
//
// Whether the answer lets the request go direct is decided by the kinds of its entries, never by
// how many there are: one proxy is used as such, and a list without a DIRECT entry never ends
// direct (exhausted or refused, it takes the proxy-required path).
#include <chrono>
#include <thread>

#include "ambit/log.h"
#include "vekbiz/proxy_module.h"
#include "wNet/request/async_proxy_adapter.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/event_log_types.h"

namespace QV_webservice::httprequest {

namespace {

// The pause before a request that may not go out without a proxy is refused.
constexpr auto kPolicyViolationPause = std::chrono::milliseconds(150);

}  // namespace

void CQVCUrlRequest::SetAsyncCallback(std::function<void()> callback) {
  Vek::CAutoLock guard(async_slot_->lock);
  async_slot_->callback = std::move(callback);
}

PrepareEmitResult CQVCUrlRequest::StartAsyncProxyResolve(int proxyRequired) {
  if (proxy_list_given_ != 0 || commuter_session_ != 0 || !Vek::VekProxyModuleLoader::IsAsyncProxyEnabled()) {
    return PrepareEmitResult_Go;
  }
  async_used_ = 1;
  if (async_adapter_ == nullptr) {
    async_adapter_ = AsyncProxyAdapter::Create(request_id_);
    Vek::CAutoLock guard(async_slot_->lock);
    async_slot_->adapter = async_adapter_;
  }
  std::weak_ptr<AsyncCallbackSlot> slot = async_slot_;
  async_adapter_->SetContinuation([slot]() {
    std::function<void()> callback;
    if (std::shared_ptr<AsyncCallbackSlot> held = slot.lock()) {
      Vek::CAutoLock guard(held->lock);
      callback = held->callback;
    }
    if (callback) callback();
  });
  async_start_time_ = Vek::Time::Now();
  async_in_progress_ = 1;
  int race;
  {
    Vek::CAutoLock guard(lock_);
    race = connection_policy_.race;
  }
  const PrepareEmitResult answer = async_adapter_->StartResolve(url_, proxyRequired, race);
  if (answer == PrepareEmitResult_Pending) return answer;
  async_in_progress_ = 0;
  return answer == PrepareEmitResult_ResolverUnavailable ? answer : PrepareEmitResult_Go;
}

bool CQVCUrlRequest::IsAsyncProxyResolved() { return async_adapter_ != nullptr && async_adapter_->IsResolved(); }

PrepareEmitResult CQVCUrlRequest::AsyncProxyViolation() {
  std::this_thread::sleep_for(kPolicyViolationPause);
  SetPolicyViolationURL();
  event_log_.AddEntry(wNet::event_log::kPreparation, ns_event_log::EventLogPhase_End);
  wNet::RecordTraceNow(diagnostic_, wNet::kTracePrepareDoneTime);
  return PrepareEmitResult_ProxyPolicyViolation;
}

PrepareEmitResult CQVCUrlRequest::ContinueAfterAsyncProxy() {
  if (async_adapter_ == nullptr) return PrepareEmitResult_Fail;
  QXProxy::qxProxyInfo info;
  int code = QXProxy::eErrorCode_NoAnswer;
  int required = 0;
  async_adapter_->GetResult(info, code, required);
  PrepareEmitResult result;
  if (code != QXProxy::eErrorCode_Success) {
    ClearProxyInfoForAsync(ProxyResult_NoProxy);
    result = required != 0 ? AsyncProxyViolation() : WrapperPreEmitRequest();
  } else {
    std::vector<Vek::ProxyHost_s> list;
    AsyncProxyAdapter::ToProxyList(info, list);
    bool hasProxy = false;
    bool hasDirect = false;
    for (const Vek::ProxyHost_s& entry : list) {
      (entry.type == ProxyType_Direct ? hasDirect : hasProxy) = true;
    }
    async_list_requires_proxy_ = hasProxy && !hasDirect ? 1 : 0;
    const int needProxy = required != 0 || async_list_requires_proxy_ != 0 ? 1 : 0;
    bool applied;
    if (!hasProxy) {
      ClearProxyInfoForAsync(ProxyResult_NoProxy);
      applied = false;
    } else {
      applied = SetProxyList(list, ProxyResult_Listed, needProxy);
    }
    result = !applied && needProxy != 0 ? AsyncProxyViolation() : WrapperPreEmitRequest();
  }
  if (async_continuation_) {
    std::function<void(PrepareEmitResult)> continuation = std::move(async_continuation_);
    async_continuation_ = nullptr;
    continuation(result);
  }
  return result;
}

void CQVCUrlRequest::CancelAsyncProxy() {
  std::shared_ptr<AsyncProxyAdapter> adapter;
  {
    Vek::CAutoLock guard(async_slot_->lock);
    adapter = async_slot_->adapter;
  }
  if (adapter != nullptr) adapter->CancelResolve();
}

void CQVCUrlRequest::ReleaseAsyncProxy() {
  {
    Vek::CAutoLock guard(async_slot_->lock);
    async_slot_->callback = nullptr;
    async_slot_->adapter.reset();
  }
  if (async_adapter_ != nullptr) {
    async_adapter_->SetContinuation(nullptr);
    async_adapter_->CancelResolve();
    async_adapter_.reset();
  }
}

}  // namespace QV_webservice::httprequest
