#include "wNet/RequestHub/request_hub.h"

#include <chrono>
#include <string_view>

#include "wNet/RequestHub/ratelimit/server_rate_limit.h"
#include "wNet/filexfer/file_xfer_client_sink.h"
#include "wNet/request/http_request.h"
#include "wNet/request/http_request_thread.h"
#include "wlooper/ml_loop.h"

namespace wNet {

namespace {

using QV_webservice::httprequest::IHttpRequest;

// Words of a URL that mark its request urgent (case-sensitive, anywhere in the URL).
constexpr std::string_view kUrgentWords[] = {"conf/", "xmpp/", "xms/", "user/getwak"};

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

wHttpRequestHub::wHttpRequestHub() {
  loop_ = ml_loop_create(kLoopKind);
  async_ = ml_async_create(loop_, &wHttpRequestHub::OnAsync);
  ml_async_set_data(async_, this);
}

wHttpRequestHub::~wHttpRequestHub() {
  // No wake-up runs once these return; the lanes end before the queue goes.
  ml_async_free(async_);
  async_ = nullptr;
  ml_loop_release(loop_);
  loop_ = nullptr;
  initialised_.store(0);
  scheduler_.StopAll();
  // Never delivered (no sink, or no heartbeat came): they stay their owner's, as with the runner's
  // own workers; the hub only forgets them.
  responses_.Clear();
}

void wHttpRequestHub::OnAsync(ml_async_s* handle) {
  auto* hub = static_cast<wHttpRequestHub*>(ml_async_get_data(handle));
  if (hub != nullptr && hub->IsInitialised()) hub->DrainResponses();
}

void wHttpRequestHub::OnRequestFinished(IHttpRequest* request) {
  if (request == nullptr) return;
  responses_.PushBack(request);
  (void)ml_async_post(async_);
}

int wHttpRequestHub::Init(wHttpRequestHubSink* sink) {
  if (initialised_.load() != 0) return 1;
  sink_.store(sink);
  initialised_.store(1);
  scheduler_.Init(nullptr, this);
  return 1;
}

int wHttpRequestHub::CheckRequest(IHttpRequest* request) {
  if (request == nullptr) return 1;
  (void)checker_.CheckRequest(request);
  if (request->IsPersistentTransfer() != 0 || request->IsFileTransferRequest() != 0 ||
      request->IsWebSocketRequest() != 0) {
    return 1;
  }
  return scheduler_.Limiter().CheckOnly(request) ? 1 : 0;
}

int wHttpRequestHub::AddRequest(IHttpRequest* request) {
  if (request == nullptr) return 0;
  if (wHttpRequestHubSink* sink = sink_.load()) sink->ReviseHTTPProtocolVersionIfNecessary(request);
  const std::string_view url = request->GetUrl().view();
  for (std::string_view word : kUrgentWords) {
    if (url.find(word) != std::string_view::npos) {
      request->SetPriority(wHttpRequestScheduler::kPriorityUrgent);
      break;
    }
  }
  (void)checker_.CheckRequest(request);
  return scheduler_.ScheduleRequest(request) == wScheduleResult_NotPlaced ? 0 : 1;
}

void wHttpRequestHub::HeartBeat() {
  scheduler_.Threads().ForEachThread([](wHttpThreadMgr::Lane* lane) {
    if (lane->IsWakeupUsed() != 0) lane->HeartBeat_ProcessDelayRequests();
  });
  DrainResponses();
}

void wHttpRequestHub::DrainResponses() {
  wHttpRequestHubSink* sink = sink_.load();
  if (sink == nullptr) return;
  const int64_t start = MonotonicNs();
  IHttpRequest* request = nullptr;
  while (responses_.PopFront(request)) {
    ratelimit::OnRateLimitedResponse(request);
    bool taken = false;
    wXfer::IFileXferClientSink* download = download_sink_.load();
    wXfer::IFileXferClientSink* upload = upload_sink_.load();
    if (download != nullptr && request->getURLLoaderClient() != nullptr) {
      taken = download->OnRequestCompleted(request);
    } else if (upload != nullptr && request->getResUploaderClient() != nullptr) {
      taken = upload->OnRequestCompleted(request);
    }
    // A factory with nobody to take the request passes it to the runner, so it is never lost; a
    // runner without an owner leaves it queued (its owner's still, if nobody comes).
    if (!taken && sink->NotifyRequestHandled(request) == 0) {
      responses_.PushFront(request);
      return;
    }
    if (responses_.IsEmpty()) return;
    if (MonotonicNs() - start >= kDrainSliceNs) {
      (void)ml_async_post(async_);
      return;
    }
  }
}

void wHttpRequestHub::CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) {
  (void)scheduler_.CancelRequest(id, reason);
}

void wHttpRequestHub::OnNetworkStateChanged() { scheduler_.OnNetworkStateChanged(); }
void wHttpRequestHub::NotifyProxyAuthInfoUpdated(int cancelled) { scheduler_.NotifyProxyAuthInfoUpdated(cancelled); }
void wHttpRequestHub::PauseAdvancedDownloading() { scheduler_.PauseAdvancedDownloading(); }
void wHttpRequestHub::ResumeAdvancedDownloading() { scheduler_.ResumeAdvancedDownloading(); }
void wHttpRequestHub::SetNetSpeedLimit(int on) { scheduler_.SetNetSpeedLimit(on); }
void wHttpRequestHub::SetAdvDownloadSpeedLimit(int value) { scheduler_.SetAdvDownloadSpeedLimit(value); }
void wHttpRequestHub::SetLimited(int limited) { scheduler_.SetLimited(limited); }
void wHttpRequestHub::MarkAsNoDirectConnection() { scheduler_.MarkAsNoDirectConnection(); }
void wHttpRequestHub::DisableWorkerThreadPollDelay(int disable) { scheduler_.DisableWorkerThreadPollDelay(disable); }

void wHttpRequestHub::ClearAll() {
  scheduler_.StopAll();
  // What the stop completed reaches its owner now, while the sink is still there.
  DrainResponses();
  initialised_.store(0);
}

void wHttpRequestHub::NotifyStopThread() { scheduler_.NotifyStopThread(); }

size_t wHttpRequestHub::HasResponses() { return responses_.Size(); }

void wHttpRequestHub::AddRequestRatelimitPolicy(const std::vector<wRequestRatelimitPolicy>& policies) {
  scheduler_.AddRequestRatelimitPolicy(policies);
}

void wHttpRequestHub::RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name) {
  scheduler_.RemoveRequestRatelimitPolicy(name);
}

}  // namespace wNet
