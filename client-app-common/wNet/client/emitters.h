// Request emitters: an emitter adapts one request entity to one request object. It builds the
// request from the entity, copies the outcome back into the entity and runs the entity's callback
// on the runner the entity asks for. The request client chains emitters of one key behind one
// another through their `next` links.
//
// Threads: emitters are created, served and completed on the host's main thread. Callback tasks
// run on the recorded runner and hold their own entity reference, never the emitter.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "veklib/cstring.h"
#include "veklib/vek_time.h"
#include "wNet/client/callbackable_entity.h"

namespace QV_webservice {

namespace httprequest {
class IHttpRequest;
}

// Interface identifiers answered by QueryEmitter.
inline constexpr int kEmitterIdBase = 50001;
inline constexpr int kEmitterIdMasterSlave = 50003;
inline constexpr int kEmitterIdHttpRequest = 50013;
inline constexpr int kEmitterIdConnectionPK = 50027;

// Codes handed to OnRequestFailed.
inline constexpr int kEmitFailRunnerRefused = 1;    // the runner refused the request
inline constexpr int kEmitFailNoRequest = 2;        // the emitter built no request
inline constexpr int kEmitFailOverTime = 4;         // the request ran over its time
inline constexpr int kEmitFailFailed = 5;           // the request failed
inline constexpr int kEmitFailRaceLost = 8;         // another member of its race already won
inline constexpr int kEmitFailRaceEnded = 9;        // its race member ended without winning
inline constexpr int kEmitFailProxyWait = 10;       // it failed while waiting for proxy detection
inline constexpr int kEmitFailRateLimited = 11;     // refused by rate limiting

// The task key of emitter callbacks (removed at shutdown).
inline constexpr uint64_t kEmitterCallbackTaskKey = 25;
// The name of emitters made by wEmitterCreator.
inline constexpr const wchar_t* kCreatorEmitterName = L"wnet_creator";

// Out flags of CreateRequest.
inline constexpr int kEmitFlagPrepare = 1;  // offer the request to the result delegate first
// Outcome flags of DoCallback and the result delegate.
inline constexpr int kOutcomeKeepRegistered = 1;  // a follow-up request of the same emitter comes
inline constexpr int kOutcomeSkipCallback = 2;    // do not run DoCallback
inline constexpr int kOutcomeKeepEmitter = 4;     // do not release the emitter

struct EmitterExtra {
  int32_t values[3] = {0, 0, 0};
};

class wBaseEmitter {
 public:
  explicit wBaseEmitter(CallbackableEntity* entity);
  wBaseEmitter(const wBaseEmitter&) = delete;
  wBaseEmitter& operator=(const wBaseEmitter&) = delete;

  // Appends `emitter` at the end of the chain that starts at `head`. 1 appended (or already
  // there, which logs an error); 0 for a null emitter or a chain longer than kMaxChainHops.
  static int AppendNextEmitter(wBaseEmitter* head, wBaseEmitter* emitter);
  static constexpr int kMaxChainHops = 10000;
  // Releases every emitter behind `head` and clears its next link; the head stays.
  static void ReleaseChain(wBaseEmitter* head);

  virtual void* QueryEmitter(int id);
  virtual int RequestType();
  // The request for the entity, owned by the caller; null when none can be built.
  virtual httprequest::IHttpRequest* CreateRequest(int& flags) = 0;
  virtual EmitterExtra& GetEmitterExtra(EmitterExtra& out);
  virtual int GetCompletionMode() = 0;
  virtual void OnRequestSucceeded(httprequest::IHttpRequest* request) = 0;
  virtual void OnRequestFailed(int code, httprequest::IHttpRequest* request) = 0;
  virtual void OnRequestCancelled() = 0;
  // Deletes the emitter.
  virtual void Release();
  virtual void OnEmitted(httprequest::IHttpRequest* request);
  virtual void OnSent() {}
  // Runs the entity's callback (now or as a task); answers the outcome flags to add.
  virtual int DoCallback();
  virtual std::string GetUrlUtf8() { return std::string(); }
  virtual void OnResponseStatus(httprequest::IHttpRequest* request);
  virtual void OnRequestHook(httprequest::IHttpRequest* request) { (void)request; }
  virtual bool HasResponseListener() { return false; }

  CallbackableEntity* Entity() const { return entity_; }
  wBaseEmitter* Next() const { return next_; }
  void SetNext(wBaseEmitter* next) { next_ = next; }
  const Vek::CStringT<wchar_t>& Name() const { return name_; }
  void SetName(const Vek::CStringT<wchar_t>& name) { name_ = name; }
  const std::string& RunnerName() const { return runner_name_; }
  Vek::Time EmitTime() const { return emit_time_; }
  // The emitter has an entity with a non-empty merge key: it may wait in a chain.
  bool HasValidKey() const { return entity_ != nullptr && !entity_->merge_key.IsEmpty(); }

 protected:
  virtual ~wBaseEmitter();
  // Runs the entity's callback on the recorded runner, consuming `entity` (one reference).
  // 0 when the callback ran or was posted, -1 when no task could be made.
  int DoCallback_Internal(CallbackableEntity* entity);
  // Whether a callback run now would run on the current thread.
  bool CallsBackOnCurrentThread() const;

  CallbackableEntity* entity_;
  wBaseEmitter* next_ = nullptr;
  Vek::CStringT<wchar_t> name_;
  std::string runner_name_;
  Vek::Time emit_time_;
};

// The face of emitters that take part in a group of racing requests.
class wMasterSlaveEmitter {
 public:
  virtual ~wMasterSlaveEmitter() = default;
};

// The emitter of a racing request.
class wConnectionPKEmitter : public wMasterSlaveEmitter, public wBaseEmitter {
 public:
  explicit wConnectionPKEmitter(CallbackableEntity* entity) : wBaseEmitter(entity) {}
  void* QueryEmitter(int id) override;
  void OnSent() override { OnRaceIds(direct_id, competitor_id, third_id); }
  virtual void SetGroupId(const Vek::CStringT<wchar_t>& id);
  virtual void SetEffectiveUrl(const Vek::CStringT<char>& url) { (void)url; }
  virtual void OnRaceIds(const Vek::CStringT<wchar_t>& a, const Vek::CStringT<wchar_t>& b,
                         const Vek::CStringT<wchar_t>& c) {
    (void)a;
    (void)b;
    (void)c;
  }
  virtual void OnGroupRejected(httprequest::IHttpRequest* request) { (void)request; }
  virtual const RaceInfo& GetRaceInfo() { return own_race_info_; }

  Vek::CStringT<wchar_t> direct_id, direct_url, competitor_id, competitor_url, third_id, third_url;

 protected:
  RaceInfo own_race_info_;
  int32_t reserved_ = 5;
};

}  // namespace QV_webservice

namespace wNet {

// The concrete emitter over a wNetHttpRequestEntity; Base is wBaseEmitter or wConnectionPKEmitter.
template <typename Base>
class wNetHttpRequestEmitter : public Base {
 public:
  explicit wNetHttpRequestEmitter(QV_webservice::wNetHttpRequestEntity* entity) : Base(entity), http_entity_(entity) {}

  void* QueryEmitter(int id) override;
  QV_webservice::httprequest::IHttpRequest* CreateRequest(int& flags) override;
  int GetCompletionMode() override;
  void OnRequestSucceeded(QV_webservice::httprequest::IHttpRequest* request) override;
  void OnRequestFailed(int code, QV_webservice::httprequest::IHttpRequest* request) override;
  void OnRequestCancelled() override;
  int DoCallback() override;
  std::string GetUrlUtf8() override;
  bool HasResponseListener() override;
  void SetEffectiveUrl(const Vek::CStringT<char>& url);
  const QV_webservice::RaceInfo& GetRaceInfo();
  virtual bool IsReady() { return true; }
  virtual void OnBeforeHeaders(QV_webservice::wNetHttpRequestEntity* entity,
                               QV_webservice::httprequest::IHttpRequest* request) {
    (void)entity;
    (void)request;
  }
  virtual void OnBeforeForm(QV_webservice::wNetHttpRequestEntity* entity,
                            QV_webservice::httprequest::IHttpRequest* request) {
    (void)entity;
    (void)request;
  }
  virtual bool GetSecondEntity(QV_webservice::CallbackableEntity*& out) {
    out = nullptr;
    return true;
  }

 private:
  void CopyOutcome(QV_webservice::httprequest::IHttpRequest* request);
  void CopyResponseBody(QV_webservice::httprequest::IHttpRequest* request);

  QV_webservice::wNetHttpRequestEntity* http_entity_;  // the same entity as Base's, uncounted
};

extern template class wNetHttpRequestEmitter<QV_webservice::wBaseEmitter>;
extern template class wNetHttpRequestEmitter<QV_webservice::wConnectionPKEmitter>;

}  // namespace wNet

namespace QV_webservice {

// The emitter factory.
class wEmitterCreator {
 public:
  wEmitterCreator() = default;
  virtual ~wEmitterCreator() = default;
  // A new emitter for the entity (the caller's until Release), or null for a null entity or one of
  // another kind.
  virtual wBaseEmitter* Create(CallbackableEntity* entity);
  // The set's entry for `version`, or the set's end.
  virtual std::set<int>::const_iterator FindHttpVersion(int version) const { return versions_.find(version); }
  std::set<int>::const_iterator HttpVersionsEnd() const { return versions_.end(); }
  void AddHttpVersion(int version) { versions_.insert(version); }

 private:
  std::set<int> versions_{2, 4};
};

}  // namespace QV_webservice
