// The direct-versus-proxy race: the group table and its decisions, the groups leaving the table,
// setting up a race on real request objects, a competitor moved to another host, and a racing
// request deciding through its own libcurl debug callback against the loopback server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "loopback_http_server.h"
#include "race_fakes.h"
#include "settings/settings.h"
#include "veklib/event_log.h"
#include "vekbiz/policy.h"
#include "wNet/client/connection_pk_processer.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/http_request.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/request/pending_request_mgr.h"
#include "wNet/request/trace_points.h"

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;
using race_test::Ids;
using race_test::NewRequest;
using RecordingDelegate = race_test::RecordingDelegate;
using ResultDelegate = race_test::RecordingResults;

// Drives the race through recording fakes, first with bare ids and then with real request objects.
// A group is entered under DIRECT's id; the first member whose headers are final passes and the
// rest are cancelled, while Decide tells an ending member whether others still run. A group leaves
// the table when its last member is destroyed or the group is cancelled. Later tests let the race
// build its own groups, and the last one sends a request to a loopback server so that the decision
// comes from inside a transfer.
class Options : public wNet::IRaceOptionProvider {
 public:
  void GetThirdHost(Vek::CStringT<wchar_t>& h, int value, int) override {
    h = host;
    lastValue = value;
  }
  int GetDisableDirectRace() override { return disable; }
  Vek::CStringT<wchar_t> host;
  int disable = 0;
  int lastValue = -1;
};

class Race : public ::testing::Test {
 protected:
  void SetUp() override { race_.SetDelegate(&delegate_); }
  void TearDown() override { platform::settings::ClearOverrides(); }
  RecordingDelegate delegate_;
  wConnectionPKProcesser race_;
};

TEST_F(Race, DecideWithoutFinalLetsTheLastMemberEnd) {
  race_.RegisterGroup(L"A", Ids{L"A", L"B", L"C"});
  Vek::CStringT<wchar_t> group;
  Ids others;
  // An answer of 0 means others are still running. A and B end and get 0 in turn; C is then the
  // last and gets 1, so some member always reports the end of the group.
  EXPECT_EQ(race_.Decide(L"A", 0, group, others), 0);
  EXPECT_EQ(group, Vek::CStringT<wchar_t>(L"A"));
  EXPECT_EQ(others, (Ids{L"B", L"C"}));
  EXPECT_EQ(race_.Decide(L"B", 0, group, others), 0);
  EXPECT_EQ(race_.Decide(L"C", 0, group, others), 1);
  // An id of no group is never refused and learns nothing.
  Vek::CStringT<wchar_t> none;
  Ids noOthers;
  EXPECT_EQ(race_.Decide(L"stranger", 1, none, noOthers), 1);
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_TRUE(noOthers.empty());
}

TEST_F(Race, FirstHeadersWinAndTheOthersAreCancelled) {
  struct Case {
    const char* name;
    const wchar_t* winner;
    bool directWon;
  };
  for (const Case& c : {Case{"proxy first", L"P", false}, Case{"direct first", L"D", true}}) {
    SCOPED_TRACE(c.name);
    // These locals hide the fixture's members, so each case starts with an empty table and empty
    // records.
    RecordingDelegate delegate;
    wConnectionPKProcesser race;
    race.SetDelegate(&delegate);
    race.SetSettings(1, 0);
    race.RegisterGroup(L"D", Ids{L"D", L"P"});
    EXPECT_EQ(race.OnPKResult(c.winner, 1), 1);
    // The loser is whichever of the two ids did not win.
    const Vek::CStringT<wchar_t> loser = c.directWon ? L"P" : L"D";
    EXPECT_EQ(delegate.cancelled, Ids{loser});
    EXPECT_EQ(delegate.reasons, std::vector<int>{0});
    // Starts at -1, which is neither outcome, so the query must have written it. The stored
    // setting remembers who won, and since the cases expect 0 and then 1, a stale value from the
    // first would fail the second.
    int flag = -1;
    ASSERT_TRUE(Vek::QueryBooleanPolicyValueFromMemory(wConnectionPKProcesser::kDirectFirstUserSetting, flag));
    EXPECT_EQ(flag, c.directWon ? 1 : 0);
    // A late loser is refused, and the cancel count stays at 1: its headers do not cancel the
    // winner in return.
    EXPECT_EQ(race.OnPKResult(loser, 1), 0);
    EXPECT_EQ(delegate.cancelled.size(), 1u);
    // The loser was refused, so it is not a second winner: the winner finishing alone is let go.
    Vek::CStringT<wchar_t> group;
    Ids others;
    EXPECT_EQ(race.Decide(c.winner, 0, group, others), 1);
  }
}

TEST_F(Race, GroupsLeaveTheTable) {
  // Fresh ids on each round mean that a group left behind would still be counted at the end
  // instead of being replaced.
  for (int i = 0; i < 50; ++i) {
    const std::wstring d = L"D" + std::to_wstring(i);
    const std::wstring p = L"P" + std::to_wstring(i);
    race_.RegisterGroup(d.c_str(), Ids{d.c_str(), p.c_str()});
    EXPECT_EQ(race_.OnPKResult(d.c_str(), 1), 1);
    race_.OnRaceMemberDestroyed(d.c_str());
    // One destroyed member is not enough; the group stays until the other is gone too, so a late P
    // could still be refused.
    EXPECT_EQ(race_.GroupCount(), 1u);
    race_.OnRaceMemberDestroyed(p.c_str());
  }
  EXPECT_EQ(race_.GroupCount(), 0u);

  race_.RegisterGroup(L"X", Ids{L"X", L"Y", L"Z"});
  // Y is a plain member, not the id the group was registered under, yet all three are cancelled.
  race_.CancelRaceGroup(L"Y");
  EXPECT_EQ(delegate_.inFlightCancelled, (Ids{L"X", L"Y", L"Z"}));
  EXPECT_EQ(race_.GroupCount(), 0u);
  // Its members no longer race.
  EXPECT_EQ(race_.OnPKResult(L"Z", 1), 1);
  // The group is already gone, so a second cancel adds nothing to the three recorded ids.
  race_.CancelRaceGroup(L"X");
  EXPECT_EQ(delegate_.inFlightCancelled.size(), 3u);
}

TEST_F(Race, CancelRequestsAsksTheClient) {
  race_.CancelRequests(Ids{L"a", L"b"});
  EXPECT_EQ(delegate_.cancelled, (Ids{L"a", L"b"}));
  // Cancelling by request passes reason 6, while a race's loser is cancelled with reason 0.
  EXPECT_EQ(delegate_.reasons, (std::vector<int>{6, 6}));
}

TEST(RaceUrls, RebuiltOnAnotherHost) {
  struct Case {
    const char* url;
    const char* host;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a/b?x=1", "localhost:8443", "https://localhost:8443/a/b?x=1"},
      {"http://127.0.0.1/a", "https://localhost", "https://localhost/a"},
      {"https://127.0.0.1", "third.test", "https://third.test"},
      {"https://127.0.0.1/?q", "third.test", "https://third.test?q"},
      {"no url", "third.test", "no url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(wConnectionPKProcesser::RebuildUrlOnHost(c.url, c.host).str(), c.expected);
  }
}

TEST_F(Race, CompetitorOnAnotherHostDropsTheFirstHostsSessionKey) {
  std::unique_ptr<IHttpRequest> request(NewRequest("https://127.0.0.1/api?x=1", L"T"));
  ASSERT_EQ(request->AddCookie(L"QX-SESS-KEY", Vek::CSensitiveStringT<char>("made-for-127")), 1);
  ASSERT_EQ(request->AddCookie(L"other", Vek::CSensitiveStringT<char>("kept")), 1);
  // Moves the request in place. The session key was made for the first host and must not travel to
  // another, while other cookies go along.
  race_.MoveToHost(request.get(), "localhost:9");
  EXPECT_EQ(request->GetUrl().str(), "https://localhost:9/api?x=1");
  EXPECT_EQ(request->CookieFind("QX-SESS-KEY"), 0);
  EXPECT_EQ(request->CookieFind("other"), 1);
}

TEST_F(Race, WithoutResultDelegateTheProxyCopyIsDropped) {
  // Capturing has to be on before the race is set up, or its log entry would be missing from the
  // snapshot below.
  ns_event_log::EventLog::Get()->SetCapturing(true);
  std::unique_ptr<IHttpRequest> direct(NewRequest("http://127.0.0.1/d", L"D"));
  std::unique_ptr<IHttpRequest> third(NewRequest("https://localhost/d", L"T"));
  std::unique_ptr<IHttpRequest> extra(NewRequest("https://localhost/e", L"E"));
  // A raw pointer, because the race takes this request over and disposes of it when dropping the
  // copy. The other three stay with the test.
  IHttpRequest* proxy = NewRequest("http://127.0.0.1/d", L"P");
  EXPECT_EQ(race_.InitPKInfoForWaitProxy(direct.get(), proxy, third.get(), {extra.get()}), 0);
  // Detection is asked to look at the host the race goes direct to.
  ASSERT_EQ(VorlProxy::ProxyProvider::GetInstance().PreDetectHosts().size(), 1u);
  EXPECT_EQ(VorlProxy::ProxyProvider::GetInstance().PreDetectHosts()[0].str(), "http://127.0.0.1/d");
  // The group races the rest.
  Vek::CStringT<wchar_t> group;
  Ids others;
  // P is missing from the answer: T ends, and only D and E are named as still running.
  EXPECT_EQ(race_.Decide(L"T", 0, group, others), 0);
  EXPECT_EQ(group, Vek::CStringT<wchar_t>(L"D"));
  EXPECT_EQ(others, (Ids{L"D", L"E"}));
  for (IHttpRequest* r : {direct.get(), third.get(), extra.get()}) {
    // Each member that stays is told to ask this race under its own id, and carries DIRECT's id as
    // the second text.
    const ConnectionPolicy_s policy = r->GetConnectionInfo();
    EXPECT_EQ(policy.race, 1);
    EXPECT_EQ(policy.race_check, &race_);
    EXPECT_EQ(policy.race_key, r->GetRequestID());
    EXPECT_EQ(policy.second_text, Vek::CStringT<wchar_t>(L"D"));
    EXPECT_EQ(policy.proxy_policy, 0);
    EXPECT_EQ(r->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceRaceParticipant), 1);
  }
  int inits = 0;
  for (const auto& entry : ns_event_log::EventLog::Get()->Snapshot()) {
    // The log is shared by the whole process, so entries are matched by DIRECT's source id; the
    // set-up must be logged there exactly once.
    if (entry.type == wNet::event_log::kRace && entry.source.source_id == direct->GetLogWithSource().GetSource().source_id) {
      ++inits;
    }
  }
  EXPECT_EQ(inits, 1);
}

TEST_F(Race, HeldProxyCopyWaitsInThePendingManager) {
  QV_webservice::CVorlPendingRequestMgr pending;
  ResultDelegate results;
  race_.SetPendingManager(&pending);
  race_.SetResultDelegate(&results);
  // The 250 comes back below as the held copy's delay.
  race_.SetSettings(1, 250);
  std::unique_ptr<IHttpRequest> direct(NewRequest("http://127.0.0.1/d", L"D"));
  IHttpRequest* proxy = NewRequest("http://127.0.0.1/d", L"P");
  EXPECT_EQ(race_.InitPKInfoForWaitProxy(direct.get(), proxy, nullptr, {}), 1);
  EXPECT_EQ(delegate_.redetect, 1);
  EXPECT_EQ(direct->GetConnectionInfo().proxy_policy, 1);
  std::unique_ptr<IHttpRequest> held(pending.TakePendingRequest(L"P", wConnectionPKProcesser::kPendingWaitProxy));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->GetDelay(), 250);
  EXPECT_EQ(held->GetConnectionInfo().race_key, Vek::CStringT<wchar_t>(L"P"));
  // The held copy loses once DIRECT's headers went out.
  EXPECT_EQ(race_.OnPKResult(L"D", 1), 1);
  // DIRECT's win has already cancelled P, and the held copy is refused as well when it asks to go
  // on.
  EXPECT_EQ(race_.MayProceed(held.get(), nullptr), 0);
  EXPECT_EQ(delegate_.cancelled, Ids{L"P"});
}

TEST_F(Race, StartRaceRequestOnlyWhenTheResultDelegateAllows) {
  QV_webservice::CVorlPendingRequestMgr pending;
  ResultDelegate results;
  Options options;
  options.host = L"localhost:9443";
  race_.SetPendingManager(&pending);
  race_.SetRaceOptionProvider(&options);
  std::unique_ptr<IHttpRequest> direct(NewRequest("http://127.0.0.1:8080/p?x=1", L"D"));
  int made = 0;
  wRaceRequestParams params;
  params.direct = direct.get();
  params.creator = [&made](const Vek::CStringT<wchar_t>& url) -> IHttpRequest* {
    // Numbering requests as they are made gives predictable ids, which is how the PROXY copy can
    // be fetched below as C2.
    const std::wstring id = L"C" + std::to_wstring(++made);
    // Narrows character by character, which keeps the text intact because these URLs are plain
    // ASCII.
    HttpRequestCreateParam_s param(7, std::string(url.str().begin(), url.str().end()));
    auto* r = new CHttpRequest(param);
    r->SetRequestID(id.c_str());
    return r;
  };
  int taken = 0;
  // Returns true on each call and counts them, so the test can see how often an outcome is
  // delivered.
  params.resultCallback = [&taken](IHttpRequest*, int) { return ++taken > 0; };
  params.proxyUrl = L"http://127.0.0.1:8080/p?x=1";
  params.optionValue = 77;
  params.flags = wRaceRequestParams::kThird | wRaceRequestParams::kProxyCopy | wRaceRequestParams::kExtraUrls;
  // The second entry has no URL and makes no request, leaving one extra competitor with a delay of
  // 300.
  params.extraUrls = {{300, L"https://localhost:1/e"}, {0, L""}};

  EXPECT_FALSE(race_.StartRaceRequest(params));  // no result delegate
  race_.SetResultDelegate(&results);
  results.allow = false;
  EXPECT_FALSE(race_.StartRaceRequest(params));
  // Both refusals, for a missing result delegate and for one that says no, come before the creator
  // is called, so no request is made.
  EXPECT_EQ(made, 0);
  results.allow = true;
  ASSERT_TRUE(race_.StartRaceRequest(params));
  EXPECT_EQ(options.lastValue, 77);
  ASSERT_EQ(delegate_.sent.size(), 2u);  // THIRD and the one extra URL; the PROXY copy is held
  EXPECT_EQ(delegate_.sent[0]->GetUrl().str(), "https://localhost:9443/p?x=1");
  EXPECT_EQ(delegate_.sent[0]->GetDelay(), wConnectionPKProcesser::kThirdDelayMs);
  EXPECT_EQ(delegate_.sent[1]->GetDelay(), 300);
  std::unique_ptr<IHttpRequest> held(pending.TakePendingRequest(L"C2", wConnectionPKProcesser::kPendingWaitProxy));
  ASSERT_NE(held, nullptr);

  // The outcome goes to the result callback once, after the race let the member go.
  EXPECT_EQ(race_.OnPKResult(L"D", 1), 1);
  // The policy is a copy, so it must be set back to take effect. DIRECT is never really sent here;
  // the test marks it as passed by hand before taking the result.
  ConnectionPolicy_s policy = direct->GetConnectionInfo();
  policy.race_passed = 1;
  direct->SetConnectionPolicy(policy);
  EXPECT_EQ(race_.TakeRaceResult(direct.get(), 0), 1);
  EXPECT_EQ(taken, 1);
  // The first call used up the outcome, so a repeat finds none and returns 0.
  EXPECT_EQ(race_.TakeRaceResult(direct.get(), 0), 0);
}

TEST_F(Race, RacingRequestDecidesFromItsOwnDebugCallback) {
  wnet_test::LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(wnet_test::ScriptedResponse::Text(200, "direct"));
  std::unique_ptr<IHttpRequest> direct(NewRequest(server.Url("/d"), L"D"));
  race_.SetSettings(1, 0);
  // P exists only as an id; the table needs no request object to count or cancel a member.
  race_.RegisterGroup(L"D", Ids{L"D", L"P"});
  ConnectionPolicy_s policy;
  policy.race = 1;
  policy.race_check = &race_;
  policy.race_key = L"D";
  policy.second_text = L"D";
  // The policy must be in place before the request is sent, as it is what leads the transfer to
  // the race.
  direct->SetConnectionPolicy(policy);
  ASSERT_EQ(direct->SyncEmitRequest(), 1);
  EXPECT_EQ(direct->GetHttpStatus(), 200);
  // The test never sets this flag: the request got it during the transfer, when the race let it
  // through and cancelled P.
  EXPECT_EQ(direct->GetConnectionInfo().race_passed, 1);
  EXPECT_EQ(delegate_.cancelled, Ids{L"P"});
  EXPECT_EQ(race_.OnPKResult(L"P", 1), 0);
  // Nothing destroys P's request, since there is none, so the test reports both members itself to
  // empty the table.
  race_.OnRaceMemberDestroyed(L"D");
  race_.OnRaceMemberDestroyed(L"P");
  EXPECT_EQ(race_.GroupCount(), 0u);
}

}  // namespace
