/*
 * Logs the transfer operations asked of the manager in call order and answers 0 without acting on
 * them. The pending registry does keep state: ids are parked in one list per reason, and a take
 * hands that list over and forgets it.
 */
#include "wNet/filexfer/file_xfer_client.h"

namespace wXfer {

// The manager holds no transfers: every id is unknown.
int FileTransferManagerImpl::ContinueTransfer(const Vek::CStringT<wchar_t>& id, int value, void* reserved) {
  operations_.push_back({"continue", id});
  (void)value;
  (void)reserved;
  return 0;
}
int FileTransferManagerImpl::CancelTransfer(const Vek::CStringT<wchar_t>& id) {
  operations_.push_back({"cancel", id});
  return 0;
}
int FileTransferManagerImpl::RemoveTransfer(const Vek::CStringT<wchar_t>& id) {
  operations_.push_back({"remove", id});
  return 0;
}
int FileTransferManagerImpl::PauseTransfer(const Vek::CStringT<wchar_t>& id, int keepData) {
  operations_.push_back({"pause", id});
  (void)keepData;
  return 0;
}
int FileTransferManagerImpl::ReissueTransfer(const XferTransferRecord& record) {
  operations_.push_back({"reissue", record.id});
  return 0;
}
int FileTransferManagerImpl::FailTransfer(const Vek::CStringT<wchar_t>& id, int value, int code) {
  operations_.push_back({"fail", id});
  (void)value;
  (void)code;
  return 0;
}

int XferPengingRequestMgr::AddPendingTransfer(const XferTransferRecord& record, int reason, int value,
                                              const Vek::CStringT<wchar_t>& group) {
  (void)value;
  (void)group;
  // An inactive registry or an empty id parks nothing, which the 0 tells the caller.
  if (!IsActive() || record.id.IsEmpty()) return 0;
  // Repeats are kept: one id added twice for reason 3 comes back twice from the next take.
  parked_[reason].push_back(record.id);
  return 1;
}

void XferPengingRequestMgr::TakePendingTransfers(std::vector<Vek::CStringT<wchar_t>>& out, int reason,
                                                 const Vek::CStringT<wchar_t>& group) {
  (void)group;
  // Cleared first, so an unknown reason yields an empty list instead of the caller's old ids.
  out.clear();
  auto found = parked_.find(reason);
  if (found == parked_.end()) return;
  out.swap(found->second);
  parked_.erase(found);
}

}  // namespace wXfer
