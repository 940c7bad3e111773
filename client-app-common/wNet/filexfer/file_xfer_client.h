// The file-transfer manager as the request client uses it: `IFileXferClient` (continue, cancel,
// remove, pause, re-issue and fail transfers; start and stop), its least implementation
// `FileTransferManagerImpl`, which holds no transfers yet, and the pending manager of transfers
// `XferPengingRequestMgr`, which parks transfer ids under a reason.
//
// Threads: the host's main thread only; no locks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "veklib/cstring.h"

namespace wXfer {

class IDownloadResponseInterceptor;
class XferPengingRequestMgr;

// A transfer as the pending manager parks it.
struct XferTransferRecord {
  Vek::CStringT<wchar_t> id;
  int reason = 0;
};

class IFileXferClient {
 public:
  virtual ~IFileXferClient() = default;
  virtual int ContinueTransfer(const Vek::CStringT<wchar_t>& id, int value, void* reserved) = 0;
  virtual int CancelTransfer(const Vek::CStringT<wchar_t>& id) = 0;
  virtual int RemoveTransfer(const Vek::CStringT<wchar_t>& id) = 0;
  virtual int PauseTransfer(const Vek::CStringT<wchar_t>& id, int keepData) = 0;
  virtual int ReissueTransfer(const XferTransferRecord& record) = 0;
  virtual int FailTransfer(const Vek::CStringT<wchar_t>& id, int value, int code) = 0;
  virtual void AfterInit() = 0;
  virtual void Stop() = 0;
  virtual void SetDownloadResponseInterceptor(IDownloadResponseInterceptor* interceptor) = 0;
  virtual void SetPendingRequestMgr(XferPengingRequestMgr* manager) = 0;
  // The id of the current advanced download; empty when none.
  virtual Vek::CStringT<wchar_t> CurrentAdvancedDownloadId() = 0;
};

// The least manager: it runs no transfers, so every operation on an id answers 0 (not found). It
// keeps the operations asked of it, in order, for the host's diagnostics.
class FileTransferManagerImpl : public IFileXferClient {
 public:
  struct Operation {
    std::string name;  // "continue", "cancel", "remove", "pause", "reissue", "fail"
    Vek::CStringT<wchar_t> id;
  };
  int ContinueTransfer(const Vek::CStringT<wchar_t>& id, int value, void* reserved) override;
  int CancelTransfer(const Vek::CStringT<wchar_t>& id) override;
  int RemoveTransfer(const Vek::CStringT<wchar_t>& id) override;
  int PauseTransfer(const Vek::CStringT<wchar_t>& id, int keepData) override;
  int ReissueTransfer(const XferTransferRecord& record) override;
  int FailTransfer(const Vek::CStringT<wchar_t>& id, int value, int code) override;
  void AfterInit() override { started_ = true; }
  void Stop() override { started_ = false; }
  void SetDownloadResponseInterceptor(IDownloadResponseInterceptor* interceptor) override {
    interceptor_ = interceptor;
  }
  void SetPendingRequestMgr(XferPengingRequestMgr* manager) override { pending_ = manager; }
  Vek::CStringT<wchar_t> CurrentAdvancedDownloadId() override { return Vek::CStringT<wchar_t>(); }

  bool Started() const { return started_; }
  const std::vector<Operation>& Operations() const { return operations_; }
  IDownloadResponseInterceptor* Interceptor() const { return interceptor_; }

 private:
  bool started_ = false;
  std::vector<Operation> operations_;
  IDownloadResponseInterceptor* interceptor_ = nullptr;
  XferPengingRequestMgr* pending_ = nullptr;
};

class XferPengingRequestMgr {
 public:
  void SetFileTransferManager(IFileXferClient* manager) { manager_ = manager; }
  // 1 parked.
  int AddPendingTransfer(const XferTransferRecord& record, int reason, int value, const Vek::CStringT<wchar_t>& group);
  // Moves every id parked with the reason into `out`.
  void TakePendingTransfers(std::vector<Vek::CStringT<wchar_t>>& out, int reason, const Vek::CStringT<wchar_t>& group);
  void ClearHostId() { host_id_.Empty(); }
  void ClearHostIdAndFlush() { host_id_.Empty(); }
  void ClearAll() { parked_.clear(); }
  // Whether parking and taking are in service (a manager is set).
  bool IsActive() const { return manager_ != nullptr; }

 private:
  IFileXferClient* manager_ = nullptr;
  std::map<int, std::vector<Vek::CStringT<wchar_t>>> parked_;
  Vek::CStringT<wchar_t> host_id_;
};

}  // namespace wXfer
