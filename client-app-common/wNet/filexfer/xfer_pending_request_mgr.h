// `wXfer::XferPengingRequestMgr`: the ids of transfer requests that the module client handed to
// the file-transfer manager and still waits for, grouped by a request type the client chooses. For
// type 1 it also remembers the id text those requests belong to (`current_id`): when the client
// reports another one, every type-1 request is stopped as timed out.
//
// The registry does nothing at all (Add answers 0) while its owner, the file-transfer manager, is
// missing or not ready.
//
// Threads: the host's main thread only (the manager's home thread); no locks.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "veklib/cstring.h"

namespace wXfer {

class IFileXferClient;

class XferPengingRequestServiceSink {
 public:
  // 0. Forgets the first occurrence of the id (ascending type order).
  virtual void Remove(const Vek::CStringT<wchar_t>& id) = 0;
  // 1. The manager, or null.
  virtual void SetOwner(IFileXferClient* owner) = 0;
  // 2. Records the id under the type. 1 added, 0 when not enabled.
  [[nodiscard]] virtual int32_t Add(const Vek::CStringT<wchar_t>& id, int32_t type, int32_t ignored,
                                    const Vek::CStringT<wchar_t>& current_id) = 0;
  // 3. Moves the ids of the type into `out` (left unchanged when the type has no entry).
  virtual void TakeAll(std::vector<Vek::CStringT<wchar_t>>& out, int32_t type,
                       const Vek::CStringT<wchar_t>& current_id) = 0;
  // 4.
  virtual bool Has(int32_t type) = 0;
  // 5. The first id of the type, removed; empty when none.
  virtual Vek::CStringT<wchar_t> PopFront(int32_t type) = 0;
  // 6 and 7. Forget the current id text and stop the type-1 requests.
  virtual void ClearCurrent() = 0;
  virtual void ClearCurrentAndStop() = 0;
  // 8. ClearCurrent, then forget every other type's ids without stopping them.
  virtual void Clear() = 0;

 protected:
  ~XferPengingRequestServiceSink() = default;
};

class XferPengingRequestMgr : public XferPengingRequestServiceSink {
 public:
  // The request type whose requests belong to the current id text.
  static constexpr int32_t kCurrentIdType = 1;

  XferPengingRequestMgr() = default;
  XferPengingRequestMgr(const XferPengingRequestMgr&) = delete;
  XferPengingRequestMgr& operator=(const XferPengingRequestMgr&) = delete;
  ~XferPengingRequestMgr() = default;

  void Remove(const Vek::CStringT<wchar_t>& id) override;
  void SetOwner(IFileXferClient* owner) override { owner_ = owner; }
  [[nodiscard]] int32_t Add(const Vek::CStringT<wchar_t>& id, int32_t type, int32_t ignored,
                            const Vek::CStringT<wchar_t>& current_id) override;
  void TakeAll(std::vector<Vek::CStringT<wchar_t>>& out, int32_t type,
               const Vek::CStringT<wchar_t>& current_id) override;
  bool Has(int32_t type) override;
  Vek::CStringT<wchar_t> PopFront(int32_t type) override;
  void ClearCurrent() override;
  void ClearCurrentAndStop() override { ClearCurrent(); }
  void Clear() override;

  // The owner is set and ready.
  bool IsEnabled() const;
  // Stops every type-1 request as timed out (each exactly once), after taking the ids out.
  void StopTypeOneRequests();
  // Forgets every id and the current id text without stopping anything, enabled or not (the
  // client's termination: the manager drops its downloads' callbacks itself).
  void ForgetAll() {
    requests_.clear();
    current_id_.Empty();
  }

  const Vek::CStringT<wchar_t>& current_id() const { return current_id_; }

 private:
  std::map<int32_t, std::vector<Vek::CStringT<wchar_t>>> requests_;
  Vek::CStringT<wchar_t> current_id_;
  IFileXferClient* owner_ = nullptr;
};

}  // namespace wXfer
