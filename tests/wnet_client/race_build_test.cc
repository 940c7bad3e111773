// Building a race from a racing emitter: competitors cloned from the entity, rebuilt on their
// hosts, the PROXY copy held or dropped (with its emitter and entity clone), and the emitter's
// texts filled.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/main_loop.h"
#include "wNet/client/callbackable_entity.h"
#include "wNet/client/connection_pk_processer.h"
#include "wNet/client/emitters.h"
#include "wNet/request/http_request.h"
#include "wNet/request/pending_request_mgr.h"

namespace {

using QV_webservice::CallbackableEntity;
using QV_webservice::wBaseEmitter;
using QV_webservice::wConnectionPKEmitter;
using QV_webservice::wEmitterCreator;
using QV_webservice::wNetHttpRequestEntity;
using QV_webservice::httprequest::IHttpRequest;
using Ids = std::vector<Vek::CStringT<wchar_t>>;

// The client's emitter factory behind the race's face; owns what it is asked to send or track.
class EmitterDelegate : public wConnectionPKDelegate {
 public:
  // A sent pair carries both a request to delete and an emitter reference to release. A tracked
  // entry carries only the emitter reference, because its request stays with the race or the
  // pending manager.
  ~EmitterDelegate() override {
    for (auto& [request, emitter] : sent) {
      delete request;
      emitter->Release();
    }
    for (wBaseEmitter* emitter : tracked) emitter->Release();
  }
  // Makes the emitter from the entity first and then the request from the emitter, handing both
  // out through the reference parameters. Without an emitter it returns 0 and the request is null;
  // a success also counts in created.
  int CreateRaceRequest(CallbackableEntity* entity, wBaseEmitter*& emitter, IHttpRequest*& request) override {
    // The flags are cleared before Create because the emitter is built from the entity; this
    // yields a clone whose emitter has no race side.
    if (plainEmitters) static_cast<wNetHttpRequestEntity*>(entity)->race_info.flags = 0;
    emitter = creator.Create(entity);
    request = nullptr;
    if (emitter == nullptr) return 0;
    int flags = 0;
    request = emitter->CreateRequest(flags);
    ++created;
    return 1;
  }
  int SendRaceRequest(IHttpRequest* request, wBaseEmitter* emitter) override {
    sent.emplace_back(request, emitter);
    return 1;
  }
  int SendRequest(IHttpRequest* request) override {
    delete request;
    return 1;
  }
  // Takes the emitter reference but not the request. tracked and trackedIds grow together, so the
  // same index in both means the same request; a null argument adds to neither.
  int TrackRequest(IHttpRequest* request, wBaseEmitter* emitter) override {
    if (request == nullptr || emitter == nullptr) return 0;
    tracked.push_back(emitter);
    trackedIds.push_back(request->GetRequestID());
    return 1;
  }
  int IsRaceCandidate(IHttpRequest*) override { return 1; }
  void RequestRedetectAfterPass(int) override {}
  void CancelRaceRequest(const Vek::CStringT<wchar_t>&, FS_CancelReason, int) override {}
  void CancelInFlight(const Vek::CStringT<wchar_t>&, FS_CancelReason) override {}
  int FindEmitter(const Vek::CStringT<wchar_t>&, wBaseEmitter*&) override { return 0; }
  int FindInFlightRequest(const Vek::CStringT<wchar_t>&, IHttpRequest*&) override { return 0; }
  // Finds the emitter by the index of its id and passes the reference on to the caller, or returns
  // null for an unknown id. With ids {a, b}, taking b removes index 1 from both lists.
  wBaseEmitter* TakeEmitter(const Vek::CStringT<wchar_t>& id) override {
    for (auto it = tracked.begin(); it != tracked.end(); ++it) {
      if (trackedIds[static_cast<size_t>(it - tracked.begin())] == id) {
        wBaseEmitter* emitter = *it;
        // The id goes first because its index is computed from the iterator, which erasing from
        // tracked would invalidate.
        trackedIds.erase(trackedIds.begin() + (it - tracked.begin()));
        tracked.erase(it);
        return emitter;
      }
    }
    return nullptr;
  }
  int ServeNextEmitter(wBaseEmitter*) override { return 0; }

  wEmitterCreator creator;
  bool plainEmitters = false;
  int created = 0;
  std::vector<std::pair<IHttpRequest*, wBaseEmitter*>> sent;
  std::vector<wBaseEmitter*> tracked;
  Ids trackedIds;
};

class Options : public wNet::IRaceOptionProvider {
 public:
  void GetThirdHost(Vek::CStringT<wchar_t>& host, int, int) override { host = L"localhost:9443"; }
  int GetDisableDirectRace() override { return 0; }
};

class Results : public wNet::IRaceResultDelegate {
 public:
  void GetGroupText(Vek::CStringT<wchar_t>& text) override { text = L"g"; }
  void OnRaceRequestFailed(IHttpRequest*, const Vek::CStringT<wchar_t>&) override {}
  bool MayStartRace(IHttpRequest*) override { return true; }
};

// Builds DIRECT the way the clones are built, through the delegate's creator, and leaves the
// pending manager and result delegate unset. A test that wants the PROXY copy held must set both;
// otherwise it is dropped.
class RaceBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    entity_ = new wNetHttpRequestEntity();
    // This is the fixture's own reference, given back in TearDown, so the entity does not depend
    // on how long the emitter lives.
    entity_->AddRef();
    entity_->url = L"http://127.0.0.1:8080/api/items?x=1";
    entity_->race_info.flags = QV_webservice::RaceInfo::kInRace | QV_webservice::RaceInfo::kThirdRequest |
                               QV_webservice::RaceInfo::kExtraUrls;
    // The entry with an empty URL makes no competitor, so the list stands for one extra request
    // with a delay of 400.
    entity_->race_info.extra_urls = {{400, L"https://localhost:7443"}, {0, L""}};
    emitter_ = delegate_.creator.Create(entity_);
    ASSERT_NE(emitter_, nullptr);
    int flags = 0;
    direct_.reset(emitter_->CreateRequest(flags));
    ASSERT_NE(direct_, nullptr);
    race_.SetDelegate(&delegate_);
    race_.SetRaceOptionProvider(&options_);
    race_.SetSettings(0, 0);
  }
  void TearDown() override {
    emitter_->Release();
    entity_->Release();
  }
  // The same emitter seen through its race side, where the ids and the third URL can be read after
  // the race is built.
  wConnectionPKEmitter* Face() {
    return static_cast<wConnectionPKEmitter*>(emitter_->QueryEmitter(QV_webservice::kEmitterIdConnectionPK));
  }

  host::MainLoop loop_;
  EmitterDelegate delegate_;
  Options options_;
  wConnectionPKProcesser race_;
  wNetHttpRequestEntity* entity_ = nullptr;
  wBaseEmitter* emitter_ = nullptr;
  std::unique_ptr<IHttpRequest> direct_;
};

TEST_F(RaceBuild, CompetitorsAreClonedAndRebuiltOnTheirHosts) {
  EXPECT_EQ(race_.RecordRaceRequest(emitter_, direct_.get()), 1);
  EXPECT_EQ(delegate_.created, 3);  // extra URL, THIRD, PROXY
  ASSERT_EQ(delegate_.sent.size(), 2u);  // THIRD first, then the extra URL; PROXY is never sent from here
  IHttpRequest* third = delegate_.sent[0].first;
  IHttpRequest* extra = delegate_.sent[1].first;
  EXPECT_EQ(third->GetUrl().str(), "https://localhost:9443/api/items?x=1");
  EXPECT_EQ(third->GetDelay(), wConnectionPKProcesser::kThirdDelayMs);
  EXPECT_EQ(extra->GetUrl().str(), "https://localhost:7443/api/items?x=1");
  EXPECT_EQ(extra->GetDelay(), 400);
  wConnectionPKEmitter* face = Face();
  EXPECT_EQ(face->direct_id, direct_->GetRequestID());
  EXPECT_EQ(face->third_id, third->GetRequestID());
  EXPECT_EQ(face->third_url.str(), L"https://localhost:9443/api/items?x=1");
  EXPECT_FALSE(face->competitor_id.IsEmpty());
  // No result delegate: the PROXY copy was dropped; DIRECT, THIRD and the extra race.
  EXPECT_TRUE(delegate_.tracked.empty());
  Vek::CStringT<wchar_t> group;
  Ids others;
  // THIRD ends while others still run, so the answer is 0. The two others are DIRECT and the extra
  // request; a PROXY copy still in the group would have made three.
  EXPECT_EQ(race_.Decide(third->GetRequestID(), 0, group, others), 0);
  EXPECT_EQ(group, direct_->GetRequestID());
  EXPECT_EQ(others.size(), 2u);
  EXPECT_EQ(third->GetConnectionInfo().race_key, third->GetRequestID());
}

TEST_F(RaceBuild, HeldProxyCopyIsTrackedAndParked) {
  QV_webservice::CVorlPendingRequestMgr pending;
  Results results;
  race_.SetPendingManager(&pending);
  race_.SetResultDelegate(&results);
  EXPECT_EQ(race_.RecordRaceRequest(emitter_, direct_.get()), 1);
  ASSERT_EQ(delegate_.tracked.size(), 1u);
  // Request ids are made during creation, so the test learns the PROXY id from the emitter.
  const Vek::CStringT<wchar_t> proxyId = Face()->competitor_id;
  EXPECT_EQ(pending.HasPendingRequests(wConnectionPKProcesser::kPendingWaitProxy), 1);
  // A registered member: the race decides for it.
  EXPECT_EQ(race_.OnPKResult(direct_->GetRequestID(), 0), 1);
  // Taking the request moves ownership from the manager to the test, which therefore wraps it at
  // once.
  std::unique_ptr<IHttpRequest> held(pending.TakePendingRequest(proxyId, wConnectionPKProcesser::kPendingWaitProxy));
  ASSERT_NE(held, nullptr);
  // DIRECT has been let through just above, so the held copy may no longer go out.
  EXPECT_EQ(race_.MayProceed(held.get(), nullptr), 0);
}

TEST_F(RaceBuild, HeldCopyFailingReachesItsEmitterWithCode10) {
  QV_webservice::CVorlPendingRequestMgr pending;
  Results results;
  race_.SetPendingManager(&pending);
  race_.SetResultDelegate(&results);
  ASSERT_EQ(race_.RecordRaceRequest(emitter_, direct_.get()), 1);
  ASSERT_EQ(delegate_.tracked.size(), 1u);
  auto* proxyEntity = static_cast<wNetHttpRequestEntity*>(delegate_.tracked[0]->Entity());
  // The failure releases the emitter, and the entity could go with it. This extra reference keeps
  // it readable for the failure_code check and is given back afterwards.
  proxyEntity->AddRef();
  const Vek::CStringT<wchar_t> proxyId = Face()->competitor_id;
  // Kept as a raw pointer because FailRaceRequest deletes the request; a unique_ptr here would
  // delete it twice.
  IHttpRequest* held = pending.TakePendingRequest(proxyId, wConnectionPKProcesser::kPendingWaitProxy);
  ASSERT_NE(held, nullptr);
  // Detection failed: the copy fails, its emitter is told and released, the request deleted.
  race_.FailRaceRequest(held, 1, 7);
  EXPECT_EQ(proxyEntity->failure_code, wConnectionPKProcesser::kFailWhileWaiting);
  // The race fetched the emitter through TakeEmitter, which empties the list.
  EXPECT_TRUE(delegate_.tracked.empty());
  proxyEntity->Release();
  // The others race on without it.
  Vek::CStringT<wchar_t> group;
  Ids others;
  // THIRD and the extra request are still running, so DIRECT is not the last one and gets 0.
  EXPECT_EQ(race_.Decide(direct_->GetRequestID(), 0, group, others), 0);
}

TEST_F(RaceBuild, ProxyCopyWithoutRaceFaceGoesWithItsEmitter) {
  QV_webservice::CVorlPendingRequestMgr pending;
  Results results;
  race_.SetPendingManager(&pending);
  race_.SetResultDelegate(&results);
  delegate_.plainEmitters = true;  // the clones' emitters cannot race
  // Losing the PROXY copy does not fail the build: the call still returns 1, with nothing tracked
  // and nothing waiting.
  EXPECT_EQ(race_.RecordRaceRequest(emitter_, direct_.get()), 1);
  EXPECT_TRUE(delegate_.tracked.empty());
  EXPECT_EQ(pending.HasPendingRequests(wConnectionPKProcesser::kPendingWaitProxy), 0);
  // Nothing of the dropped copy stays (LeakSanitizer checks its emitter, request and entity clone).
}

TEST_F(RaceBuild, NonRacingEmittersBuildNothing) {
  // A fresh entity has no race flags set, so its emitter does not take part in a race.
  wNetHttpRequestEntity* plain = new wNetHttpRequestEntity();
  plain->AddRef();
  wBaseEmitter* emitter = delegate_.creator.Create(plain);
  ASSERT_NE(emitter, nullptr);
  EXPECT_EQ(race_.RecordRaceRequest(emitter, direct_.get()), 1);
  EXPECT_EQ(race_.CheckRaceRegistration(emitter, direct_.get()), 1);
  // Both calls return 1 for racing emitters as well as others; the count of 0 is what proves that
  // no competitor was made.
  EXPECT_EQ(delegate_.created, 0);
  emitter->Release();
  plain->Release();
}

}  // namespace
