// The runner's smaller parts: master/slave groups, the pending-request managers, the event-driven
// pump and the task naming helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/class_registry.h"
#include "host/main_loop.h"
#include "recording_api_stub.h"
#include "runner_test_util.h"
#include "wNet/RequestHub/request_info_recording.h"
#include "wNet/common/event_driven_loop/common_event_driven_loop.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/request/master_slave_mgr.h"
#include "wNet/request/pending_request_mgr.h"
#include "wNet/request/trace_points.h"

namespace wnet_runner_test {
namespace {

using QV_webservice::CutOffPii;
using QV_webservice::CVorlPendingRequestMgr;
using QV_webservice::IParkedRequestEntity;
using QV_webservice::PendingEntityMgr;
using QV_webservice::httprequest::wMasterSlaveMgr;

// Tests the runner's helpers one at a time, without a server. Requests or entities are parked
// under a reason and a host id, then taken back, resent or failed, and the tests follow who owns
// them at each point. The pump tests turn a real main loop and count the steps it runs. The group
// manager, the recorder registration and the pump are process-wide, so tests that touch them must
// leave them as they found them.
constexpr auto kWait = std::chrono::seconds(10);

// ---- Master/slave groups ------------------------------------------------------------------------

TEST(MasterSlaveMgr, MembersJoinOnceFinishAndTheLastOneRemovesTheGroup) {
  // The manager is one shared instance, so the ids carry an "ms-" prefix of their own and the test
  // ends with its group gone.
  wMasterSlaveMgr& mgr = wMasterSlaveMgr::GetInstance();
  auto master = MakeRequest("http://127.0.0.1:9/m", L"ms-master");
  auto slave = MakeRequest("http://127.0.0.1:9/s", L"ms-slave");
  // Setting the group info is enough to register a request, as the state check below succeeds
  // without a call to AddRequest. The request whose own id equals the group key is the master; one
  // with a different id is a slave.
  master->SetMasterSlaveInfo(L"ms-master", 0);
  slave->SetMasterSlaveInfo(L"ms-master", 0);
  EXPECT_EQ(mgr.MemberState(L"ms-master", L"ms-slave"), wMasterSlaveMgr::kMemberRegistered);
  EXPECT_EQ(mgr.SetRequestFinished(L"ms-master", L"ms-slave")->code, wMasterSlaveMgr::kStatusCodeFinished);
  mgr.AddRequest(slave.get());  // registering again keeps the first record
  EXPECT_EQ(mgr.MemberState(L"ms-master", L"ms-slave"), wMasterSlaveMgr::kMemberFinished);
  EXPECT_TRUE(QV_webservice::httprequest::IsSlaveOfGroup(slave.get()));
  EXPECT_FALSE(QV_webservice::httprequest::IsSlaveOfGroup(master.get()));
  // An unknown key still answers code 2 but leaves no empty group behind.
  EXPECT_EQ(mgr.SetRequestFinished(L"ms-unknown", L"x")->code, wMasterSlaveMgr::kStatusCodeFinished);
  EXPECT_FALSE(mgr.HasGroup(L"ms-unknown"));
  // Destroying a request takes it out of its group. The finished slave leaves first and the group
  // stays for the master, whose destruction then removes it.
  slave.reset();
  EXPECT_TRUE(mgr.HasGroup(L"ms-master"));
  master.reset();
  EXPECT_FALSE(mgr.HasGroup(L"ms-master"));
}

// ---- CVorlPendingRequestMgr -------------------------------------------------------------------------

class FailSink : public QV_webservice::IVorlPendingRequestMgrSink {
 public:
  // Without a manager to re-enter, the sink just records the failed ids.
  explicit FailSink(CVorlPendingRequestMgr* reenter = nullptr) : reenter_(reenter) {}
  void RequestHandledSwitch(IHttpRequest* request, int failed) override {
    // The id is copied as a string, so the list can still be read once the request is gone.
    failed_ids.push_back(request->GetRequestID().str());
    EXPECT_EQ(failed, 1);
    // A callback that re-enters the manager: parks another session request of the new host.
    if (reenter_ != nullptr && !reentered_) {
      // Set before the nested call, so a callback that arrives during that call cannot park a
      // second request.
      reentered_ = true;
      EXPECT_EQ(reenter_->AddPendingRequest(MakeRequest("http://127.0.0.1:9/r", L"reentered").release(),
                                            PendingReason_SessionExpired, 0, L"B"),
                1);
    }
  }
  std::vector<std::wstring> failed_ids;

 private:
  CVorlPendingRequestMgr* reenter_;
  bool reentered_ = false;
};

TEST(PendingRequestMgr, CheckRetryCountCountsTwoThenRefusesAndStartsAgain) {
  CVorlPendingRequestMgr mgr;
  struct Row {
    const wchar_t* id;
    int code;
    int answer;
  };
  // The rows share one manager, so their order is part of the test. For x, 200 is refused without
  // using up a try, two 201 answers are accepted, and the 206 is the third and is refused. That
  // refusal clears the count, so the next 201 is accepted again. Codes 201 and 206 share one count
  // per id, and y starts with its own.
  const Row rows[] = {{L"", 201, 0},  {L"x", 200, 0}, {L"x", 201, 1}, {L"x", 201, 1},
                      {L"x", 206, 0}, {L"x", 201, 1}, {L"y", 206, 1}};
  for (const Row& row : rows) EXPECT_EQ(mgr.CheckRetryCount(row.id, row.code), row.answer) << row.id << " " << row.code;
}

TEST(PendingRequestMgr, AHostChangeFailsTheOldHostsSessionRequestsEvenWhenTheSinkReenters) {
  CVorlPendingRequestMgr mgr;
  FailSink sink(&mgr);
  mgr.SetSink(&sink);
  auto* a1 = MakeRequest("http://127.0.0.1:9/1", L"a1").release();
  auto* a2 = MakeRequest("http://127.0.0.1:9/2", L"a2").release();
  ASSERT_EQ(mgr.AddPendingRequest(a1, PendingReason_SessionExpired, 0, L"A"), 1);
  ASSERT_EQ(mgr.AddPendingRequest(a2, PendingReason_SessionExpired, 0, L"A"), 1);
  // The manager holds a1 now, so the raw pointer is read here while the request is still parked.
  // It is not used again after the host change below.
  EXPECT_EQ(a1->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceLifecycleState),
            RequestLifecycle_PendingStart);
  EXPECT_EQ(a1->GetDiagnosticRecord().GetTraceNumber(wNet::kTracePendingReason), 1);
  auto* b1 = MakeRequest("http://127.0.0.1:9/3", L"b1").release();
  // Parking for host B while A is current fails a1 and a2 first, in the order they were parked.
  // The callback for a1 parks one more request for B in the middle of that walk, and it must
  // neither be failed nor lost.
  ASSERT_EQ(mgr.AddPendingRequest(b1, PendingReason_SessionExpired, 0, L"B"), 1);
  EXPECT_EQ(sink.failed_ids, (std::vector<std::wstring>{L"a1", L"a2"}));
  EXPECT_EQ(mgr.CurrentHostId(), L"B");
  std::vector<IHttpRequest*> out;
  mgr.GetPendingRequests(out, PendingReason_SessionExpired, L"B");
  ASSERT_EQ(out.size(), 2u);  // the re-entered one and b1
  EXPECT_EQ(mgr.HasPendingRequests(PendingReason_SessionExpired), 0);
  // GetPendingRequests empties the manager's list and hands the requests over, so the caller has
  // to delete them.
  for (IHttpRequest* r : out) delete r;
}

// The request-info recorder as the host's registry serves it: keeps only the pending reasons.
class ReasonRecorder : public wnet_test::NullRecordingApi {
 public:
  // Calls are kept in order, so the comparison below checks the sequence as well as the values.
  void SetPendingReason(const Vek::CStringT<wchar_t>& id, int32_t reason) override {
    reasons.emplace_back(id.str(), reason);
  }
  std::vector<std::pair<std::wstring, int>> reasons;
};

TEST(PendingRequestMgr, TheRecorderLearnsWhyEachRequestWaits) {
  ReasonRecorder recorder;
  host::RegisterClassObject(wNet::kRecordingModule, wNet::kRecordingClassId, &recorder);
  // The API pointer is cached after its first lookup, so the cache has to be dropped for the new
  // registration to be seen.
  wNet::ClearRequestInfoRecordingApiCache();
  {
    CVorlPendingRequestMgr mgr;
    auto session = MakeRequest("http://127.0.0.1:9/s", L"session");
    auto retry = MakeRequest("http://127.0.0.1:9/r", L"retry");
    ASSERT_EQ(mgr.AddPendingRequest(session.get(), PendingReason_SessionExpired, 0, L"host"), 1);
    ASSERT_EQ(mgr.AddPendingRequest(retry.get(), PendingReason_NeedRetry, 0, L""), 1);
    EXPECT_EQ(recorder.reasons, (std::vector<std::pair<std::wstring, int>>{{L"session", PendingReason_SessionExpired},
                                                                          {L"retry", PendingReason_NeedRetry}}));
    // Taken back, so the manager no longer owns them.
    for (int reason : {PendingReason_SessionExpired, PendingReason_NeedRetry}) {
      std::vector<IHttpRequest*> taken;
      // The host id must match the one used for parking: the session request went in under "host",
      // the retry request under an empty id. The unique_ptrs still own both, so a request left in
      // the manager would be deleted twice.
      mgr.GetPendingRequests(taken, reason, reason == PendingReason_SessionExpired ? L"host" : L"");
      EXPECT_EQ(taken.size(), 1u);
    }
  }
  // The recorder is a local object, so both the registry and the cached pointer must let go of it
  // before the test returns.
  host::RegisterClassObject(wNet::kRecordingModule, wNet::kRecordingClassId, nullptr);
  wNet::ClearRequestInfoRecordingApiCache();
}

TEST(PendingRequestMgr, TakeOperationsAndADestroyedManagerDeletesWhatIsParked) {
  auto mgr = std::make_unique<CVorlPendingRequestMgr>();
  // With 0 as the third argument the manager takes over the pointer itself, hence the release().
  // With 1, as for "kept" below, it parks a clone.
  ASSERT_EQ(mgr->AddPendingRequest(MakeRequest("http://127.0.0.1:9/a", L"a").release(), 3, 0, L""), 1);
  ASSERT_EQ(mgr->AddPendingRequest(MakeRequest("http://127.0.0.1:9/b", L"b").release(), 3, 0, L""), 1);
  ASSERT_EQ(mgr->AddPendingRequest(MakeRequest("http://127.0.0.1:9/c", L"c").release(), 5, 0, L""), 1);
  auto keep = MakeRequest("http://127.0.0.1:9/k", L"kept");
  ASSERT_EQ(mgr->AddPendingRequest(keep.get(), 6, 1, L""), 1);  // a clone is parked; the caller keeps its own
  EXPECT_EQ(mgr->AddPendingRequest(nullptr, 3, 0, L""), 0);
  // Taking by id and reason passes ownership to the caller. A second take of the same id finds
  // nothing, even though "a" is still parked under reason 3.
  std::unique_ptr<IHttpRequest> b(mgr->TakePendingRequest(L"b", 3));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(mgr->TakePendingRequest(L"b", 3), nullptr);
  // Popping needs no id. With "b" already taken, "a" is the last one under reason 3, so the next
  // pop returns null.
  std::unique_ptr<IHttpRequest> a(mgr->PopPendingRequest(3));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetRequestID(), L"a");
  EXPECT_EQ(mgr->PopPendingRequest(3), nullptr);
  // Deletion goes by id alone and finds "c" under reason 5.
  mgr->DeleteRequest(L"c");
  EXPECT_EQ(mgr->HasPendingRequests(5), 0);
  EXPECT_EQ(mgr->HasPendingRequests(6), 1);
  mgr.reset();  // the parked clone is deleted (ASan reports a leak otherwise)
}

// ---- PendingEntityMgr ---------------------------------------------------------------------------

class Entity : public IParkedRequestEntity {
 public:
  // A non-empty id and a non-zero pending_switch are both needed for parking. The tests below
  // blank one or the other to provoke a refusal.
  explicit Entity(const wchar_t* id, int* failures = nullptr) : failures_(failures) {
    request_id = id;
    pending_switch = 1;
  }
  void OnPendingFailed() override {
    if (failures_ != nullptr) ++*failures_;
  }

 private:
  int* failures_;
};

class Owner : public QV_webservice::IBaseRequestRunner {
 public:
  explicit Owner(PendingEntityMgr* mgr) : mgr_(mgr) {}
  // The manager calls this for a parked entity once its session is ready. A return of 0 makes the
  // manager fail the entity.
  int EmitEntityRequest(IParkedRequestEntity* entity) override {
    // Re-entering while a resend runs is refused.
    removals_during_resend.push_back(mgr_->RemoveEntity(entity->request_id));
    emitted.push_back(entity->request_id.str());
    return accept;
  }
  int ActOnEntityRequest(IParkedRequestEntity*, int) override { return 0; }
  int accept = 1;
  std::vector<std::wstring> emitted;
  std::vector<int> removals_during_resend;

 private:
  PendingEntityMgr* mgr_;
};

TEST(PendingEntityMgr, ParksAtMostTwiceInARowPerReasonAndRefusesBadEntities) {
  int failures = 0;
  Entity e(L"e", &failures);
  Entity noSwitch(L"n");
  noSwitch.pending_switch = 0;
  Entity noId(L"");
  // Declared after the entities so that it is destroyed before them, because it is given pointers
  // to these local objects.
  PendingEntityMgr mgr;
  EXPECT_EQ(mgr.AddPendingEntity(nullptr, 1, L"A"), 0);
  EXPECT_EQ(mgr.AddPendingEntity(&noSwitch, 1, L"A"), 0);
  EXPECT_EQ(mgr.AddPendingEntity(&noId, 1, L"A"), 0);
  ASSERT_EQ(mgr.AddPendingEntity(&e, 1, L"A"), 1);
  EXPECT_NE(e.options & IParkedRequestEntity::kPendingMark, 0u);
  EXPECT_EQ(mgr.AddPendingEntity(&e, 1, L"A"), 0);  // already parked
  ASSERT_EQ(mgr.RemoveEntity(L"e"), 1);
  ASSERT_EQ(mgr.AddPendingEntity(&e, 1, L"A"), 1);  // parked again after being taken: count 2
  ASSERT_EQ(mgr.RemoveEntity(L"e"), 1);
  // RemoveEntity forgot the budget: the next park starts at 1 again.
  ASSERT_EQ(mgr.AddPendingEntity(&e, 1, L"A"), 1);
  EXPECT_EQ(failures, 0);
  // Clearing reports a failure to what is still parked, whereas the earlier removals reported
  // none. It also takes the pending mark off the entity, so it no longer looks parked.
  mgr.ClearAll();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(e.options & IParkedRequestEntity::kPendingMark, 0u);
}

TEST(PendingEntityMgr, SessionReadyEntitiesAreResentOrFailedAndAHostChangeFailsAll) {
  int failures = 0;
  Entity a(L"a", &failures);
  Entity b(L"b", &failures);
  Entity c(L"c", &failures);
  Entity d(L"d", &failures);
  PendingEntityMgr mgr;
  Owner owner(&mgr);
  mgr.SetOwner(&owner);
  EXPECT_EQ(mgr.ProcessSessionReadyEntities(1, L"A"), 0);  // nothing parked
  ASSERT_EQ(mgr.AddPendingEntity(&a, 1, L"A"), 1);
  ASSERT_EQ(mgr.AddPendingEntity(&b, 1, L"A"), 1);
  // Both entities are resent in parking order. The owner tries to remove each one during its own
  // resend and gets 0, so the set cannot change under the walk.
  EXPECT_EQ(mgr.ProcessSessionReadyEntities(1, L"A"), 1);
  EXPECT_EQ(owner.emitted, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(owner.removals_during_resend, (std::vector<int>{0, 0}));
  EXPECT_EQ(failures, 0);
  owner.accept = 0;
  ASSERT_EQ(mgr.AddPendingEntity(&c, 1, L"A"), 1);
  // The result is 1 although the owner refuses c: it tells that entities were processed, not that
  // they were accepted.
  EXPECT_EQ(mgr.ProcessSessionReadyEntities(1, L"A"), 1);
  EXPECT_EQ(failures, 1);  // refused by the owner
  ASSERT_EQ(mgr.AddPendingEntity(&a, 1, L"A"), 1);
  EXPECT_EQ(mgr.AddPendingEntity(&b, 4, L"A"), 0);  // parked for another reason before: refused
  ASSERT_EQ(mgr.AddPendingEntity(&d, 4, L"A"), 1);
  EXPECT_EQ(mgr.ProcessSessionReadyEntities(1, L"B"), 0);  // host changed: everything failed
  // One failure came from c, and the host change adds a and d, which makes 3. Entity d was parked
  // under reason 4, so the change reaches beyond the reason asked for. The refused parking of b
  // adds no failure.
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(mgr.ParkedCount(), 0u);
}

TEST(PendingEntityMgr, EraseEntityByIdDeletesTheFirstMatch) {
  PendingEntityMgr mgr;
  // No variable here keeps the entity, so the erase below has to delete it as well as unlink it.
  ASSERT_EQ(mgr.AddPendingEntity(new Entity(L"gone"), 2, L""), 1);
  QV_webservice::EraseEntityById(mgr, L"gone");
  EXPECT_EQ(mgr.ParkedCount(), 0u);
}

TEST(CutOffPii, KeepsTheFirstHalf) {
  EXPECT_EQ(CutOffPii(L""), L"");
  EXPECT_EQ(CutOffPii(L"abcdef"), L"abc...");
  // Half of five is rounded down by integer division, so two characters stay. An empty text gets
  // no dots.
  EXPECT_EQ(CutOffPii(L"abcde"), L"ab...");
}

// ---- The pump -----------------------------------------------------------------------------------

TEST(TaskLocation, JoinsPathLineAndName) {
  EXPECT_EQ(wNet::MakeTaskLocation("a/b.cc", 140, "N"), "a/b.cc:140:N");
  int x = 0;
  const std::string named = wNet::MakeTaskNameWithPointer(&x, "Pump");
  EXPECT_NE(named.find(":Pump"), std::string::npos);
  // The address differs from run to run, so just the prefix and the name are checked. rfind with
  // position 0 tests whether the text starts with "0x".
  EXPECT_EQ(named.rfind("0x", 0), 0u);
}

struct PumpFixture : testing::Test {
  // The pump is process-wide and its callbacks refer to locals of the test body. Stopping it here,
  // while the loop member still exists, keeps them from being called later.
  void TearDown() override { wNet::CommonEventDrivenLoop::Stop(); }
  host::MainLoop loop;
};

TEST_F(PumpFixture, TwoWakeupsPostOneTaskAndNoWorkPostsNothing) {
  std::atomic<int> work{0};
  int steps = 0;
  wNet::CommonEventDrivenLoop::Start("main.thread.runner", [&] { return work.load() > 0; }, [&] {
    ++steps;
    // Clearing the work lets the check after the step answer no, so the task ends without posting
    // itself again.
    work.store(0);
  });
  wNet::CommonEventDrivenLoop::Wakeup();
  EXPECT_FALSE(wNet::CommonEventDrivenLoop::IsScheduled());
  work.store(1);
  wNet::CommonEventDrivenLoop::Wakeup();
  // The first of these wake-ups sets the scheduled mark, and the second sees it and posts nothing,
  // which is why one step is expected.
  wNet::CommonEventDrivenLoop::Wakeup();
  EXPECT_TRUE(wNet::CommonEventDrivenLoop::IsScheduled());
  ASSERT_TRUE(loop.RunUntil([&] { return !wNet::CommonEventDrivenLoop::IsScheduled(); }, kWait));
  EXPECT_EQ(steps, 1);
}

TEST_F(PumpFixture, AWakeupThatRacesTheEndOfAStepIsNotLost) {
  // The has-work callback reports no work at the step's first look; the signal comes right then
  // (from another thread), while the task still holds the scheduled mark.
  std::atomic<int> work{1};
  std::atomic<int> steps{0};
  std::atomic<int> looks{0};
  wNet::CommonEventDrivenLoop::Start(
      "main.thread.runner",
      [&] {
        // fetch_add returns the old value, so look 0 is the check made by the first Wakeup and
        // look 1 is the one that follows the first step.
        const int look = looks.fetch_add(1);
        if (look == 1) {
          // Inside the step: new work arrives and is signalled; the wake-up sees the mark and
          // posts nothing.
          std::thread([&] {
            // The work is stored before the signal, so a look made after the wake-up finds it. The
            // join makes sure that both have happened before the stale "no work" answer is
            // returned.
            work.store(1);
            wNet::CommonEventDrivenLoop::Wakeup();
          }).join();
          return false;
        }
        return work.load() > 0;
      },
      [&] {
        steps.fetch_add(1);
        work.store(0);
      });
  wNet::CommonEventDrivenLoop::Wakeup();
  // The second step can come about if the pump looks again after dropping its mark. The first step
  // sets work to 0, the thread sets it back to 1, and the new look finds it and posts another
  // task.
  ASSERT_TRUE(loop.RunUntil([&] { return steps.load() == 2; }, kWait));
  ASSERT_TRUE(loop.RunUntil([&] { return !wNet::CommonEventDrivenLoop::IsScheduled(); }, kWait));
}

TEST_F(PumpFixture, NoStepRunsAfterThePumpIsStopped) {
  std::atomic<int> steps{0};
  wNet::CommonEventDrivenLoop::Start("main.thread.runner", [] { return true; }, [&] { steps.fetch_add(1); });
  wNet::CommonEventDrivenLoop::Wakeup();
  // The wake-up has already posted a task, and the loop has not turned yet. As the work check
  // answers true every time, a task that ignored the stop would run a step.
  wNet::CommonEventDrivenLoop::Stop();
  EXPECT_FALSE(wNet::CommonEventDrivenLoop::IsEnabled());
  // There is no condition to wait for when nothing should happen, so the loop is turned twice to
  // give a leftover task its chance.
  loop.RunOnce();
  loop.RunOnce();
  EXPECT_EQ(steps.load(), 0);
}

TEST_F(PumpFixture, ABusyPumpRepostsItselfOnThePlatformPeriod) {
  std::atomic<int> steps{0};
  wNet::CommonEventDrivenLoop::Start("main.thread.runner", [&] { return steps.load() < 3; }, [&] { steps.fetch_add(1); });
  // One wake-up has to yield all three steps: after steps 1 and 2 the check still finds work and
  // the task is posted again, and after step 3 it answers no.
  wNet::CommonEventDrivenLoop::Wakeup();
  ASSERT_TRUE(loop.RunUntil([&] { return steps.load() == 3; }, kWait));
  ASSERT_TRUE(loop.RunUntil([&] { return !wNet::CommonEventDrivenLoop::IsScheduled(); }, kWait));
  // Checked again once the mark is gone, since the first wait ends as soon as the count reaches 3
  // and would not notice a later step.
  EXPECT_EQ(steps.load(), 3);
}

}  // namespace
}  // namespace wnet_runner_test
