/*
 * Keeps request ids in per-type lists, in the order added, and gives them up as a whole list, one
 * at a time or by id. Type-1 ids share one current id text; a differing text, or a clear, stops
 * those requests through the owner. An emptied list keeps its map entry, so lookups test for both
 * a missing entry and an empty list.
 */
#include "wNet/filexfer/xfer_pending_request_mgr.h"

#include <algorithm>
#include <utility>

#include "wNet/filexfer/file_xfer_client.h"

namespace wXfer {

bool XferPengingRequestMgr::IsEnabled() const { return owner_ != nullptr && owner_->IsReady(); }

void XferPengingRequestMgr::StopTypeOneRequests() {
  auto found = requests_.find(kCurrentIdType);
  if (found == requests_.end()) return;
  // Taken out first: each stop calls Remove on this registry for the same id.
  std::vector<Vek::CStringT<wchar_t>> ids;
  ids.swap(found->second);
  for (const Vek::CStringT<wchar_t>& id : ids) {
    // A cleared owner ends the loop, and the ids left in the local list are dropped.
    if (owner_ == nullptr) return;
    (void)owner_->StopDownload(id, true, 0);
  }
}

int32_t XferPengingRequestMgr::Add(const Vek::CStringT<wchar_t>& id, int32_t type, int32_t ignored,
                                   const Vek::CStringT<wchar_t>& current_id) {
  (void)ignored;
  if (!IsEnabled()) return 0;
  if (type == kCurrentIdType) {
    if (current_id_.IsEmpty()) {
      current_id_ = current_id;
    } else if (!current_id.IsEmpty() && current_id != current_id_) {
      // With current text A, adding under B stops A's requests before the new id is recorded, so
      // the new one is not stopped too.
      StopTypeOneRequests();
      current_id_ = current_id;
    }
  }
  requests_[type].push_back(id);
  return 1;
}

void XferPengingRequestMgr::TakeAll(std::vector<Vek::CStringT<wchar_t>>& out, int32_t type,
                                    const Vek::CStringT<wchar_t>& current_id) {
  if (!IsEnabled()) return;
  // Unlike Add, a differing text here leaves current_id_ as it is.
  if (type == kCurrentIdType && !current_id.IsEmpty() && !current_id_.IsEmpty() && current_id != current_id_) {
    StopTypeOneRequests();
  }
  auto found = requests_.find(type);
  if (found == requests_.end()) return;
  out = found->second;
  found->second.clear();
}

bool XferPengingRequestMgr::Has(int32_t type) {
  if (!IsEnabled()) return false;
  auto found = requests_.find(type);
  return found != requests_.end() && !found->second.empty();
}

Vek::CStringT<wchar_t> XferPengingRequestMgr::PopFront(int32_t type) {
  if (!IsEnabled()) return {};
  auto found = requests_.find(type);
  if (found == requests_.end() || found->second.empty()) return {};
  Vek::CStringT<wchar_t> id = std::move(found->second.front());
  found->second.erase(found->second.begin());
  return id;
}

void XferPengingRequestMgr::Remove(const Vek::CStringT<wchar_t>& id) {
  if (!IsEnabled()) return;
  for (auto& [type, ids] : requests_) {
    auto hit = std::find(ids.begin(), ids.end(), id);
    if (hit != ids.end()) {
      ids.erase(hit);
      // An id held under types 1 and 3 loses only its type-1 entry per call.
      return;
    }
  }
}

void XferPengingRequestMgr::ClearCurrent() {
  if (!IsEnabled()) return;
  current_id_.Empty();
  StopTypeOneRequests();
}

void XferPengingRequestMgr::Clear() {
  if (!IsEnabled()) return;
  current_id_.Empty();
  // Must come before the clear below, which would drop the type-1 ids unstopped.
  StopTypeOneRequests();
  requests_.clear();
}

}  // namespace wXfer
