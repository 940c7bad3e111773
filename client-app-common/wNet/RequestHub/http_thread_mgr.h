// `wHttpThreadMgr`: the request hub's lanes by name. A lane is a request worker of its own
// (`CQVHttpRequestThread`: one OS thread, one libcurl multi handle) whose finished requests go to
// the manager's delegate (the hub).
//
// Threads: GetOrCreateThread, StopAllThreads and Find on the scheduler's thread
// ("main.thread.runner"); GetAllThreads and ForEachThread from any thread (the runner's heartbeat
// thread). The map has a lock so a heartbeat walking the lanes never meets a lane StopAllThreads
// is deleting: StopAllThreads empties the map under the lock before it deletes anything.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "wNet/RequestHub/http_thread_stat.h"

namespace QV_webservice::httprequest {
class CQVHttpRequestThread;
class IHttpRequest;
}  // namespace QV_webservice::httprequest

namespace wNet {

class wHttpThreadMgr {
 public:
  using Lane = QV_webservice::httprequest::CQVHttpRequestThread;

  wHttpThreadMgr() = default;
  // Frees the map, not the lanes (StopAllThreads deletes them).
  virtual ~wHttpThreadMgr() = default;
  wHttpThreadMgr(const wHttpThreadMgr&) = delete;
  wHttpThreadMgr& operator=(const wHttpThreadMgr&) = delete;

  void SetDelegate(wHttpThreadDelegate* delegate) { delegate_ = delegate; }
  // The lane of that name, made and started when missing; null when its thread could not start
  // (such a lane is not kept).
  Lane* GetOrCreateThread(const std::string& name, int laneType);
  // The lane of that name, or null; never makes one.
  Lane* Find(const std::string& name);
  // Every lane in name order.
  void GetAllThreads(std::vector<Lane*>& out);
  // Calls `fn` for every lane in name order with the map locked (fn must not call back into the
  // manager).
  void ForEachThread(const std::function<void(Lane*)>& fn);
  // Stops every lane and empties its health callback, waits for each to end, hands back (into
  // `handedBack`) every request a lane still held, and deletes the lanes. The map is empty after.
  void StopAllThreads(std::vector<QV_webservice::httprequest::IHttpRequest*>& handedBack);
  size_t Count();

 private:
  std::mutex lock_;
  std::map<std::string, Lane*> lanes_;
  wHttpThreadDelegate* delegate_ = nullptr;
};

}  // namespace wNet
