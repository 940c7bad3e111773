// Pending-request managers: requests (`CVorlPendingRequestMgr`) and request entities
// (`PendingEntityMgr`) that cannot go out now wait under a `PendingReason` until the client takes
// them back, resends or fails them. Both know the current host id: requests parked for an expired
// session (reason 1) belong to one host, and a different host id flushes every request of the old
// one. `CutOffPii` shortens an identifier for logs.
//
// Walks over a group always move the group out first, so a callback that re-enters the manager
// (parks, takes or clears) cannot break the walk.
//
// Threads: both managers are used on the host's main thread only and have no lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "veklib/cstring.h"
#include "wNet/request/request_types.h"

namespace QV_webservice {

namespace httprequest {
class IHttpRequest;
}

// Told about parked requests the manager gives up (a host change or a clear).
class IVorlPendingRequestMgrSink {
 public:
  virtual ~IVorlPendingRequestMgrSink() = default;
  // `failed` is 1: the request failed while pending. The manager deletes it after the call.
  virtual void RequestHandledSwitch(httprequest::IHttpRequest* request, int failed) = 0;
};

// A request entity as the pending-entity manager sees it (the parked-entity face).
class IParkedRequestEntity {
 public:
  // Bit 0 of the options word: set while the entity is parked.
  static constexpr uint64_t kPendingMark = 1;

  virtual ~IParkedRequestEntity() = default;
  // Reserved for the entity's own use.
  virtual void OnEntityReserved() {}
  // The entity failed while pending: its completion runs without further change.
  virtual void OnPendingFailed() = 0;

  // Kinds whose own error code a delivery keeps when the status is not 200.
  static constexpr int32_t kKindOwnCodeLow = 150;
  static constexpr int32_t kKindOwnCodeHigh = 199;
  // The kind that also receives the request's libcurl code.
  static constexpr int32_t kKindWantsCurlError = 13;

  Vek::CStringT<wchar_t> request_id;
  int32_t pending_switch = 0;  // non-zero lets the entity be parked
  uint64_t options = 0;
  // Written by a delivery: the error code (0 success), the libcurl code (kind 13 only), and the
  // name-lookup, connect, TLS and total times in milliseconds (-1 unavailable).
  int32_t kind = 0;
  int32_t error_code = 0;
  int32_t curl_error = 0;
  int64_t timings[4] = {-1, -1, -1, -1};
};

// The face through which parked entities are emitted again (the client implements it).
class IBaseRequestRunner {
 public:
  virtual ~IBaseRequestRunner() = default;
  // Re-emits the entity; non-zero when it was taken (the runner owns it then).
  virtual int EmitEntityRequest(IParkedRequestEntity* entity) = 0;
  virtual int ActOnEntityRequest(IParkedRequestEntity* entity, int action) = 0;
};

class CVorlPendingRequestMgr {
 public:
  // Codes for which CheckRetryCount counts.
  static constexpr int kRetryCodeA = 201;
  static constexpr int kRetryCodeB = 206;
  // Retries allowed per id.
  static constexpr int kMaxRetries = 2;

  CVorlPendingRequestMgr() = default;
  // Deletes every request still parked (reason-1 ones through the sink first).
  virtual ~CVorlPendingRequestMgr();
  CVorlPendingRequestMgr(const CVorlPendingRequestMgr&) = delete;
  CVorlPendingRequestMgr& operator=(const CVorlPendingRequestMgr&) = delete;

  virtual int CheckRetryCount(const Vek::CStringT<wchar_t>& id, int code);
  virtual void SetSink(IVorlPendingRequestMgrSink* sink) { sink_ = sink; }
  // 1 when something was parked (the manager owns it then).
  [[nodiscard]] virtual int AddPendingRequest(httprequest::IHttpRequest* request, int reason, int clone,
                                              const Vek::CStringT<wchar_t>& hostId);
  virtual void GetPendingRequests(std::vector<httprequest::IHttpRequest*>& out, int reason,
                                  const Vek::CStringT<wchar_t>& hostId);
  virtual int HasPendingRequests(int reason);
  virtual httprequest::IHttpRequest* PopPendingRequest(int reason);
  virtual httprequest::IHttpRequest* TakePendingRequest(const Vek::CStringT<wchar_t>& id, int reason);
  virtual void ResetHostId();
  virtual void ResetHostIdAndFlush() { ResetHostId(); }
  virtual void ClearAll();
  virtual void DeleteRequest(const Vek::CStringT<wchar_t>& id);

  const Vek::CStringT<wchar_t>& CurrentHostId() const { return current_host_id_; }

 private:
  void FlushSessionGroup();

  std::map<int, std::vector<httprequest::IHttpRequest*>> groups_;
  Vek::CStringT<wchar_t> current_host_id_;
  IVorlPendingRequestMgrSink* sink_ = nullptr;
  std::map<Vek::CStringT<wchar_t>, int> retry_counts_;
};

class PendingEntityMgr {
 public:
  // Parks per id and reason before the next one is refused.
  static constexpr int kMaxParks = 2;

  PendingEntityMgr() = default;
  // Fails every entity still parked.
  ~PendingEntityMgr();
  PendingEntityMgr(const PendingEntityMgr&) = delete;
  PendingEntityMgr& operator=(const PendingEntityMgr&) = delete;

  void SetOwner(IBaseRequestRunner* owner) { owner_ = owner; }
  // 1 when parked (the manager holds it until taken, resent or failed).
  [[nodiscard]] int AddPendingEntity(IParkedRequestEntity* entity, int reason, const Vek::CStringT<wchar_t>& hostId);
  int ProcessSessionReadyEntities(int resend, const Vek::CStringT<wchar_t>& hostId);
  // Takes the entity out (not deleted); 0 for an empty id, while busy, or when not found.
  int RemoveEntity(const Vek::CStringT<wchar_t>& id);
  void ClearAll();

  size_t ParkedCount() const;
  bool IsParked(const Vek::CStringT<wchar_t>& id) const { return ids_.count(id) != 0; }

 private:
  friend void EraseEntityById(PendingEntityMgr& manager, const Vek::CStringT<wchar_t>& id);
  void FailGroup(int reason);
  bool HostChanged(const Vek::CStringT<wchar_t>& hostId);

  struct RetryEntry {
    int count = 0;
    int reason = 0;
  };

  IBaseRequestRunner* owner_ = nullptr;
  std::map<int, std::vector<IParkedRequestEntity*>> groups_;
  std::set<Vek::CStringT<wchar_t>> ids_;
  std::map<Vek::CStringT<wchar_t>, RetryEntry> retries_;
  Vek::CStringT<wchar_t> current_host_id_;
  int busy_ = 0;
};

// Removes the first parked entity with that id and deletes it (the client's cancel).
void EraseEntityById(PendingEntityMgr& manager, const Vek::CStringT<wchar_t>& id);

// The first half of the text followed by "..."; empty stays empty.
Vek::CStringT<wchar_t> CutOffPii(const Vek::CStringT<wchar_t>& text);

}  // namespace QV_webservice
