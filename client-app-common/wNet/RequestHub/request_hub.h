// The request hub as the request runner embeds it: `wHttpRequestHubSink` (the runner's face that
// receives what the hub delivers) and `wHttpRequestHub`.
//
// This build has no priority lanes: the hub initialises, keeps its finished-request queue and
// delivers it on its heartbeat, and refuses every request it is asked to place (`AddRequest`
// answers 0), so a runner with the hub enabled tells its caller the request was not taken.
//
// Threads: OnRequestFinished may be called from any thread (the queue has its own lock); every
// other operation on the owner's (main) thread.
#pragma once

#include <cstddef>

#include "veklib/cstring.h"
#include "veklib/safty_deque.h"
#include "wNet/request/request_types.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wNet {

class wHttpRequestHubSink {
 public:
  virtual ~wHttpRequestHubSink() = default;
  // A finished request the hub delivers; answers 1.
  virtual int NotifyRequestHandled(QV_webservice::httprequest::IHttpRequest* request) = 0;
  virtual void ReviseHTTPProtocolVersionIfNecessary(QV_webservice::httprequest::IHttpRequest* request) = 0;
};

class wHttpRequestHub {
 public:
  wHttpRequestHub() = default;
  virtual ~wHttpRequestHub() = default;
  wHttpRequestHub(const wHttpRequestHub&) = delete;
  wHttpRequestHub& operator=(const wHttpRequestHub&) = delete;

  // Queues a finished request for the next HeartBeat.
  virtual void OnRequestFinished(QV_webservice::httprequest::IHttpRequest* request);
  // Remembers the sink and marks the hub initialised; nothing while initialised. Answers 1.
  virtual int Init(wHttpRequestHubSink* sink);
  // Answers 1 (this build has no rate limiter of its own to consult).
  virtual int CheckRequest(QV_webservice::httprequest::IHttpRequest* request);
  // Answers 0: no lane can take the request (the caller keeps it).
  [[nodiscard]] virtual int AddRequest(QV_webservice::httprequest::IHttpRequest* request);
  // Delivers the queued finished requests to the sink.
  virtual void HeartBeat();
  virtual void CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason);
  virtual void OnNetworkStateChanged() {}
  virtual void NotifyProxyAuthInfoUpdated(int cancelled) { (void)cancelled; }
  virtual void SetNetSpeedLimit(int on) { net_speed_limit_ = on; }
  virtual void SetAdvDownloadSpeedLimit(int value) { adv_download_limit_ = value; }
  virtual void MarkAsNoDirectConnection() {}
  virtual void DisableWorkerThreadPollDelay(int disable) { (void)disable; }
  // Marks the hub uninitialised (no lanes to stop here).
  virtual void ClearAll();
  virtual void NotifyStopThread() {}
  // Finished requests waiting for HeartBeat.
  virtual size_t HasResponses();

  bool IsInitialised() const { return initialised_; }
  int NetSpeedLimit() const { return net_speed_limit_; }

 private:
  Vek::CVekSaftyDeque<QV_webservice::httprequest::IHttpRequest*> responses_;
  wHttpRequestHubSink* sink_ = nullptr;
  bool initialised_ = false;
  int net_speed_limit_ = 0;
  int adv_download_limit_ = 0;
};

}  // namespace wNet
