/*
 * Keeps a map from name to worker, starts a worker when its name is first asked for and tears all
 * of them down together. The lock covers access to the map, not the starting, waiting or deletion,
 * so slow work does not hold up a walk over the lanes.
 */
#include "wNet/RequestHub/http_thread_mgr.h"

#include "wNet/request/http_request_thread.h"

namespace wNet {

wHttpThreadMgr::Lane* wHttpThreadMgr::GetOrCreateThread(const std::string& name, int laneType) {
  {
    std::lock_guard guard(lock_);
    auto it = lanes_.find(name);
    if (it != lanes_.end()) return it->second;
  }
  auto* lane = new Lane(Vek::CStringT<char>(name), delegate_, laneType);
  if (lane->Start() == 0) {
    delete lane;
    return nullptr;
  }
  // The name is not looked up again here, so two threads creating the same name would lose one
  // lane; creation must stay on one thread.
  std::lock_guard guard(lock_);
  lanes_[name] = lane;
  return lane;
}

wHttpThreadMgr::Lane* wHttpThreadMgr::Find(const std::string& name) {
  std::lock_guard guard(lock_);
  auto it = lanes_.find(name);
  return it != lanes_.end() ? it->second : nullptr;
}

void wHttpThreadMgr::GetAllThreads(std::vector<Lane*>& out) {
  std::lock_guard guard(lock_);
  for (const auto& [name, lane] : lanes_) out.push_back(lane);
}

void wHttpThreadMgr::ForEachThread(const std::function<void(Lane*)>& fn) {
  std::lock_guard guard(lock_);
  for (const auto& [name, lane] : lanes_) fn(lane);
}

void wHttpThreadMgr::StopAllThreads(std::vector<QV_webservice::httprequest::IHttpRequest*>& handedBack) {
  std::map<std::string, Lane*> lanes;
  {
    std::lock_guard guard(lock_);
    lanes.swap(lanes_);
  }
  // All lanes are told to stop before the first wait, so they can wind down at the same time.
  for (const auto& [name, lane] : lanes) {
    lane->Stop();
    lane->GetHealthyChecker()->SetHealthEventCallback(nullptr);
  }
  for (const auto& [name, lane] : lanes) {
    lane->WaitForStop();
    lane->HandBackRequests(handedBack);
    delete lane;
  }
}

size_t wHttpThreadMgr::Count() {
  std::lock_guard guard(lock_);
  return lanes_.size();
}

}  // namespace wNet
