// The commuter engine against loopback servers: adds, control requests, settings, completion and
// failure decisions, second connections, dependences, stalls on the platform clock, batched
// progress, and its stop with sessions in every state. Judged on sink calls and on what the
// server saw.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ambit/log.h"
#include "commuter_test_util.h"
#include "loopback_http_server.h"
#include "loopback_port.h"
#include "veklib/clock.h"
#include "veklib/utf8.h"

namespace commuter_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;
using commuter::kReasonPause;
using commuter::kReasonReqOverTime;
using commuter::kReasonSignoff;

// The plain cancel reason. In the tests below it ends a running session as kCommuterCancelled with
// nothing saved, while the pause, sign-off and over-time reasons keep the resume state.
constexpr int kReasonDefault = 1;

// Counts exact matches of the path, so a retry or a resume shows as 2 and a session that never
// reached the wire as 0.
size_t RequestsFor(const LoopbackHttpServer& server, const std::string& path) {
  size_t n = 0;
  for (const auto& request : server.Requests()) n += request.path == path ? 1 : 0;
  return n;
}

TEST(CommuterEngine, RecordsAreCheckedAndIdsGeneratedInOrderOfAddition) {
  EngineHarness h;
  // This test never calls Start, so nothing ever connects to this address; only the checks of the
  // record and the bookkeeping around it are exercised.
  Transfer* t = h.NewTransfer("http://127.0.0.1:9/never");
  struct Case {
    const char* what;
    commuter::commuter_session_attr_t attr;
    CURL* easy;
    int result;
  };
  // Every row but the one without a handle passes a valid easy handle, so the record alone causes
  // the refusal. The rows can share one transfer because none of the adds is accepted.
  const Case cases[] = {
      {"plain without id", commuter::commuter_session_attr_t(L"", commuter::kKindPlain, L"", 0, 0), t->easy, -3},
      {"path ending in a slash", commuter::commuter_session_attr_t(L"a", 4, L"/tmp/dir/", 0, 0), t->easy, -3},
      {"path ending in a backslash", commuter::commuter_session_attr_t(L"a", 4, L"c:\\dir\\", 0, 0), t->easy, -3},
      {"kind 3 with a path", commuter::commuter_session_attr_t(L"a", 3, L"/tmp/x", 0, 0), t->easy, -3},
      {"no easy handle", commuter::commuter_session_attr_t(L"a", commuter::kKindPlain, L"", 0, 0), nullptr, -3},
      {"a download before its session class is built in",
       commuter::commuter_session_attr_t(L"a", commuter::kKindDownload, L"/tmp/x", 0, 0), t->easy, -3},
  };
  // The add takes a writable record, since it may write a generated id back, so each row is copied
  // out of the const table first.
  for (const Case& c : cases) {
    commuter::commuter_session_attr_t attr = c.attr;
    EXPECT_EQ(h.engine->commuter_add_session(&h.sink, c.easy, &attr, t), c.result) << c.what;
  }
  // A refused add is reported by its return value alone; the sink must not hear of a request the
  // engine never took.
  EXPECT_EQ(h.sink.Size(), 0u);
  // Records of other kinds without id get "comt:16:d9:f4:<serial>", written back, in order.
  std::vector<Transfer*> transfers;
  // The first generated id ends in 1 although a record without an id was refused above, so a
  // refused record uses up no serial.
  for (int i = 1; i <= 3; ++i) {
    transfers.push_back(h.NewTransfer("http://127.0.0.1:9/never"));
    commuter::commuter_session_attr_t attr(L"", 4, L"", 0, 0);
    ASSERT_EQ(h.engine->commuter_add_session(&h.sink, transfers.back()->easy, &attr, transfers.back()), 0);
    EXPECT_EQ(attr.session_id, L"comt:16:d9:f4:" + std::to_wstring(i));
  }
  // Never started: the stop hands each back cancelled, once.
  h.engine->commuter_stop();
  // There is no pump between the stop and these checks: the sink calls have to be finished by the
  // time commuter_stop returns.
  for (Transfer* each : transfers) {
    EXPECT_EQ(h.sink.Ops(each), (std::vector<std::string>{"will_canceled", "did_canceled"}));
    EXPECT_EQ(h.sink.Value("did_canceled", each), kReasonSignoff);
  }
  Transfer* late = h.NewTransfer("http://127.0.0.1:9/never");
  EXPECT_EQ(h.AddPlain(late, L"late"), -2);  // a stopped engine takes nothing
}

// Each session and its controls are handed over before Start, so the requests meet while still
// queued, and only what is left of them decides what happens once the engine runs. Type 1 is a
// cancel whose value is the reason, 2 a pause and 3 a resume.
TEST(CommuterEngine, QueuedControlRequestsCoalesceAsTheyArrive) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  EngineHarness h;
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> controls;  // {type, value} in order
    std::vector<std::string> ops;               // what the sink hears
    // The value given with the last sink call. -999 marks the row that ends paused: it has no did
    // call yet, so no value is compared.
    int did_value;
    size_t requests;  // what the server saw
  };
  // In the first row {2, 0} then {3, 0} leave an ordinary session: one request, completed with 0.
  // In the fourth, the reasons kReasonDefault then kReasonSignoff leave one cancel that reports
  // kReasonSignoff, with no request sent. The pausing row has to stay last, because the end of the
  // test resumes the last transfer.
  const Case cases[] = {
      {"pause then resume cancel out", {{2, 0}, {3, 0}}, {"will_working", "will_completed", "did_completed"}, 0, 1},
      {"pause then cancel leaves the cancel with its reason", {{2, 0}, {1, kReasonDefault}},
       {"will_canceled", "did_canceled"}, kReasonDefault, 0},
      {"cancel then pause leaves the cancel", {{1, kReasonDefault}, {2, 0}}, {"will_canceled", "did_canceled"},
       kReasonDefault, 0},
      {"a later cancel takes its reason", {{1, kReasonDefault}, {1, kReasonSignoff}}, {"will_canceled", "did_canceled"},
       kReasonSignoff, 0},
      {"resume of a queued session changes nothing", {{3, 0}}, {"will_working", "will_completed", "did_completed"}, 0, 1},
      {"resume then pause pauses", {{3, 0}, {2, 0}}, {"will_paused"}, -999, 0},
  };
  std::vector<Transfer*> transfers;
  // Row i uses the id "c<i>" and the path "/c<i>", which is how the later loops link a row to its
  // sink calls and to its requests on the server.
  for (size_t i = 0; i < std::size(cases); ++i) {
    transfers.push_back(h.NewTransfer(server.Url("/c" + std::to_string(i))));
    ASSERT_EQ(h.AddPlain(transfers[i], L"c" + std::to_wstring(i)), 0);
    for (const auto& [type, value] : cases[i].controls) {
      ASSERT_EQ(h.engine->commuter_control_session(L"c" + std::to_wstring(i), type, value), 0);
    }
  }
  // An empty id and type 0 are malformed and answer -3. A well-formed control for an id nobody
  // holds is accepted with 0, so a caller may cancel a session that has already ended.
  EXPECT_EQ(h.engine->commuter_control_session(L"", 1, 1), -3);
  EXPECT_EQ(h.engine->commuter_control_session(L"x", 0, 1), -3);
  EXPECT_EQ(h.engine->commuter_control_session(L"unknown", 1, kReasonDefault), 0);  // nothing to cancel
  h.Start();
  // Waits for at least the expected number of calls, not for equality, so that a surplus call
  // shows up as a mismatch in the comparison below instead of as a timeout.
  ASSERT_TRUE(h.Pump([&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (h.sink.Ops(transfers[i]).size() < cases[i].ops.size()) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(h.sink.Ops(transfers[i]), cases[i].ops);
    if (cases[i].did_value != -999) {
      EXPECT_EQ(h.sink.Value(cases[i].ops.back(), transfers[i]), cases[i].did_value);
    }
    // The 0 rows prove that a session cancelled or paused while queued is dealt with before any
    // connection is made for it.
    EXPECT_EQ(RequestsFor(server, "/c" + std::to_string(i)), cases[i].requests);
  }
  // The paused one resumes on the request's own handle, kept while it was paused.
  Transfer* paused = transfers.back();
  // With six rows the id is "c5". This session has had will_paused but no did call, so the engine
  // still holds it and the resume can find it by id.
  ASSERT_EQ(h.engine->commuter_control_session(L"c" + std::to_wstring(std::size(cases) - 1), 3, 0), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({paused}));
  EXPECT_EQ(h.sink.Value("did_completed", paused), 0);
  EXPECT_EQ(paused->Body(), "ok");
  h.ExpectIdle();
}

TEST(CommuterEngine, ControlsOfRunningSessionsEndThemWithTheirReasonsCodes) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // 1000 bytes in pieces of 100 with 100 ms between them last about a second, long enough for the
  // controls to arrive while the bodies are still coming.
  server.SetDefaultResponse(ScriptedResponse::Text(200, std::string(1000, 'x')).Slow(100, 100ms));
  EngineHarness h;
  h.Start();
  // The sink's calls alone cannot tell the four cancels apart, so each row also names the code the
  // session itself finishes with and whether it was told to save its state.
  struct Case {
    const char* what;
    int type;
    int value;
    std::vector<std::string> ops;
    int finished;
    bool saved;
  };
  const Case cases[] = {
      {"cancel", 1, kReasonDefault, {"will_working", "will_canceled", "did_canceled"}, commuter::kCommuterCancelled, false},
      {"cancel to pause keeps the resume state", 1, kReasonPause, {"will_working", "will_canceled", "did_canceled"},
       commuter::kCommuterPaused, true},
      {"cancel at sign-off keeps it too", 1, kReasonSignoff, {"will_working", "will_canceled", "did_canceled"},
       commuter::kCommuterPaused, true},
      {"cancel for over-time ends as a stall", 1, kReasonReqOverTime, {"will_working", "will_canceled", "did_canceled"},
       commuter::kCommuterStalled, true},
      {"pause", 2, 0, {"will_working", "will_paused"}, commuter::kCommuterPaused, true},
  };
  std::vector<Transfer*> transfers;
  std::vector<std::unique_ptr<ProbeScript>> scripts;
  for (size_t i = 0; i < std::size(cases); ++i) {
    transfers.push_back(h.NewTransfer(server.Url("/r" + std::to_string(i))));
    scripts.push_back(std::make_unique<ProbeScript>());
    ASSERT_EQ(AddProbe(h, transfers[i], L"r" + std::to_wstring(i), scripts[i].get()), 0);
  }
  // Every response head must have arrived before a control is sent. A control that came earlier
  // would meet a queued session, and will_working would be missing from its calls.
  ASSERT_TRUE(h.Pump([&] {
    for (auto& script : scripts) {
      if (script->heads.load() == 0) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(h.engine->commuter_control_session(L"r" + std::to_wstring(i), cases[i].type, cases[i].value), 0);
  }
  ASSERT_TRUE(h.Pump([&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (h.sink.Ops(transfers[i]).size() < cases[i].ops.size()) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(h.sink.Ops(transfers[i]), cases[i].ops);
    EXPECT_EQ(scripts[i]->finished_code.load(), cases[i].finished);
    // How often a session saves is not fixed, so only the question whether it saved at all is
    // compared with the table.
    EXPECT_EQ(scripts[i]->saves.load() > 0, cases[i].saved);
  }
  // The sink is given the reason of the cancel, while the session of this same row finished with
  // kCommuterPaused: two different values for one ending.
  EXPECT_EQ(h.sink.Value("did_canceled", transfers[1]), kReasonPause);
  // A resume restarts the paused one on its own handle: the server sees it again.
  ASSERT_EQ(h.engine->commuter_control_session(L"r4", 3, 0), 0);
  // "r4" is the paused row. A pause makes no did call, so the first one to appear belongs to the
  // resumed run.
  ASSERT_TRUE(h.Pump([&] { return h.sink.DidCalls(transfers[4]) == 1; }));
  EXPECT_EQ(h.sink.Value("did_completed", transfers[4]), 0);
  // One request from before the pause and one from after the resume.
  EXPECT_EQ(RequestsFor(server, "/r4"), 2u);
  h.ExpectIdle();
}

TEST(CommuterEngine, DisablingEndsWhatExistsAndLaterSessionsRunNormally) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // A silent response keeps its session running for as long as the test needs, so the second
  // disabling surely meets one in progress.
  server.SetResponse("/slow", ScriptedResponse::Silence());
  server.SetResponse("/fast", ScriptedResponse::Text(200, "fast"));
  EngineHarness h;
  // Pending at the moment of disabling: ended at once, never sent.
  Transfer* pending = h.NewTransfer(server.Url("/fast"));
  ASSERT_EQ(h.AddPlain(pending, L"pending"), 0);
  ASSERT_EQ(h.engine->commuter_set_option(commuter::kOptionEnable, 0), 0);
  h.Start();
  ASSERT_TRUE(h.PumpUntilHandedBack({pending}));
  // A disabled session ends as completed, not cancelled, with kCommuterDisabled as its code. Since
  // it never started, will_working is missing.
  EXPECT_EQ(h.sink.Ops(pending), (std::vector<std::string>{"will_completed", "did_completed"}));
  EXPECT_EQ(h.sink.Value("did_completed", pending), commuter::kCommuterDisabled);
  // Added later (still disabled): runs as usual.
  Transfer* running = h.NewTransfer(server.Url("/slow"));
  ASSERT_EQ(h.AddPlain(running, L"running"), 0);
  // The pending session was never sent, so the first request the server counts is the running
  // one's.
  ASSERT_TRUE(h.Pump([&] { return server.RequestCount() == 1; }));
  // The option is still 0 from the first disabling, so it goes to 1 first to make the next 0 a
  // real change.
  ASSERT_EQ(h.engine->commuter_set_option(commuter::kOptionEnable, 1), 0);
  ASSERT_EQ(h.engine->commuter_set_option(commuter::kOptionEnable, 0), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({running}));
  EXPECT_EQ(h.sink.Value("did_completed", running), commuter::kCommuterDisabled);
  // The option is 0 again at this point and the session still completes with 0: disabling acts on
  // the sessions that exist at that moment and does not close the engine to new ones.
  Transfer* later = h.NewTransfer(server.Url("/fast"));
  ASSERT_EQ(h.AddPlain(later, L"later"), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({later}));
  EXPECT_EQ(h.sink.Value("did_completed", later), 0);
  EXPECT_EQ(later->Body(), "fast");
  h.ExpectIdle();
}

TEST(CommuterEngine, SpeedSettingsTable) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // 800 bytes in pieces of 100 every 150 ms take over a second, so all five sessions are still
  // running when the setting changes below.
  server.SetDefaultResponse(ScriptedResponse::Text(200, std::string(800, 's')).Slow(100, 150ms));
  EngineHarness h;
  // New sessions start at 64 KiB/s under the advanced-download limit, unlimited otherwise.
  ASSERT_EQ(h.engine->commuter_set_option(commuter::kOptionSpeed, commuter::kSpeedAdvDownloadLimit), 0);
  h.Start();
  struct Case {
    const char* what;
    int kind;
    unsigned flags;
    int own_limit;
    int speed_after_net_limit;  // the current speed once -1 is set
  };
  // Own limit 50000 without flags gives 50000 under the net limit. The same 50000 with
  // kSessionNoSpeedLimit, or on kind 5, changes nothing, and the session keeps the speed it
  // started with, kSpeedAdvDownloadLimit. Own limit -1 takes the new setting itself as its speed.
  const Case cases[] = {
      {"own positive limit", 4, 0, 50000, 50000},
      {"own negative limit follows the setting", 4, 0, -1, commuter::kSpeedNetLimit},
      {"no own limit is left alone", 4, 0, 0, commuter::kSpeedAdvDownloadLimit},
      {"exempt from speed limits", 4, commuter::kSessionNoSpeedLimit, 50000, commuter::kSpeedAdvDownloadLimit},
      {"kind 5 is left alone", 5, 0, 50000, commuter::kSpeedAdvDownloadLimit},
  };
  std::vector<std::unique_ptr<ProbeScript>> scripts;
  for (size_t i = 0; i < std::size(cases); ++i) {
    scripts.push_back(std::make_unique<ProbeScript>());
    Transfer* t = h.NewTransfer(server.Url("/s" + std::to_string(i)));
    ASSERT_EQ(AddProbe(h, t, L"s" + std::to_wstring(i), scripts[i].get(), cases[i].kind, cases[i].flags,
                       cases[i].own_limit),
              0);
  }
  ASSERT_TRUE(h.Pump([&] {
    for (auto& s : scripts) {
      if (s->heads.load() == 0) return false;
    }
    return true;
  }));
  for (auto& s : scripts) EXPECT_EQ(s->start_speed.load(), commuter::kSpeedAdvDownloadLimit);
  ASSERT_EQ(h.engine->commuter_set_option(commuter::kOptionSpeed, commuter::kSpeedNetLimit), 0);
  // The speeds are polled because the setting need not have reached the running sessions when
  // commuter_set_option returns.
  ASSERT_TRUE(h.Pump([&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (scripts[i]->current_speed.load() != cases[i].speed_after_net_limit) return false;
    }
    return true;
  }, 5s));
  // Under the net limit new sessions start unlimited.
  ProbeScript fresh;
  Transfer* t = h.NewTransfer(server.Url("/fresh"));
  ASSERT_EQ(AddProbe(h, t, L"fresh", &fresh), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({t}));
  EXPECT_EQ(fresh.start_speed.load(), commuter::kSpeedNone);
}

// After each failed attempt the sink is asked through will_failed, and its answer decides: fail,
// fail too, retry at once, or park until the proxy-authentication status changes.
TEST(CommuterEngine, FailuresFollowTheSinksAnswer) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(404, "missing"));
  // The connection drops after 3000 of the 10000 promised bytes, which curl reports as
  // CURLE_PARTIAL_FILE. The code handed to the sink is thus a curl error here and an HTTP status
  // in the 404 rows.
  server.SetResponse("/reset", ScriptedResponse::Text(200, std::string(10000, 'r')).DropAfter(3000));
  EngineHarness h;
  // Answers per path: the first answer, then fail.
  std::map<void*, int> first_answer;
  std::map<void*, int> asked;
  // Guards both maps: the engine asks from its own thread while this thread is still entering
  // answers for later transfers.
  std::mutex mu;
  h.sink.failed_answer = [&](void* request, int /*code*/) {
    std::lock_guard<std::mutex> guard(mu);
    // The count is kept per request. For "/f0" the first question is answered with a retry and the
    // second with a fail, which makes exactly 2 requests and keeps the retry from going on
    // forever.
    return asked[request]++ == 0 ? first_answer[request] : commuter::kDecisionFail;
  };
  struct Case {
    const char* what;
    std::string path;
    int answer;
    int code;
    size_t requests;
  };
  const Case cases[] = {
      {"404, fail", "/f1", commuter::kDecisionFail, 404, 1},
      {"404, fail too", "/f9", commuter::kDecisionFailToo, 404, 1},
      {"404, retry once", "/f0", commuter::kDecisionRetry, 404, 2},
      {"a reset mid-body", "/reset", commuter::kDecisionFail, CURLE_PARTIAL_FILE, 1},
  };
  h.Start();
  std::vector<Transfer*> transfers;
  for (const Case& c : cases) {
    transfers.push_back(h.NewTransfer(server.Url(c.path)));
    {
      // The answer has to be entered before the add. The engine is already running and may ask at
      // once, and a missing entry would read as 0.
      std::lock_guard<std::mutex> guard(mu);
      first_answer[transfers.back()] = c.answer;
    }
    ASSERT_EQ(h.AddPlain(transfers.back(), Vek::Utf8ToWide(c.path)), 0);
  }
  // Parked until a proxy-authentication status arrives, then tried again.
  Transfer* parked = h.NewTransfer(server.Url("/parked"));
  {
    std::lock_guard<std::mutex> guard(mu);
    first_answer[parked] = commuter::kDecisionPark;
  }
  ASSERT_EQ(h.AddPlain(parked, L"parked"), 0);
  // Parked is a state of its own: the attempt has failed and will_failed has been answered, but
  // the engine keeps the request, so no did call may have been made.
  ASSERT_TRUE(h.Pump([&] { return h.engine->stats().parked == 1; }));
  EXPECT_EQ(h.sink.DidCalls(parked), 0);
  // Setting the status releases the parked session for a second attempt. That one gets 404 again,
  // and the answer is now kDecisionFail, so it ends after 2 requests.
  ASSERT_EQ(h.engine->commuter_set_option(commuter::kOptionProxyAuth, commuter::kCommuterProxyAuthAskStore), 0);
  ASSERT_TRUE(h.Pump([&] {
    for (Transfer* t : transfers) {
      if (h.sink.DidCalls(t) != 1) return false;
    }
    return h.sink.DidCalls(parked) == 1;
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(h.sink.Value("did_completed", transfers[i]), cases[i].code);
    EXPECT_EQ(RequestsFor(server, cases[i].path), cases[i].requests);
    // A failure the sink completed is not completed twice (the mark tells the sink).
    EXPECT_EQ(h.sink.Count("will_failed", transfers[i]), static_cast<int>(cases[i].requests));
  }
  EXPECT_EQ(h.sink.Value("proxy_auth_changed", parked), commuter::kCommuterProxyAuthAskStore);
  EXPECT_EQ(RequestsFor(server, "/parked"), 2u);
  EXPECT_EQ(h.sink.Value("did_completed", parked), 404);
  h.ExpectIdle();
}

TEST(CommuterEngine, AbortStatesOfTheEnginesCallbacks) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "payload"));
  ScriptedResponse crowded = ScriptedResponse::Text(200, "crowded");
  // Running up to and including kMaxHeaders adds one header more than the bound, so the head is
  // too large whatever other headers the server sends.
  for (size_t i = 0; i <= commuter::commuter_response_head::kMaxHeaders; ++i) {
    crowded.WithHeader("X-Many-" + std::to_string(i), "v");
  }
  server.SetResponse("/crowded", crowded);
  EngineHarness h;
  h.Start();
  struct Case {
    const char* what;
    std::string path;
    int abort_state;
    int code;
    size_t requests;
  };
  // The first four rows have the session raise an abort state when the head arrives; the last
  // raises none and fails by the size of its head alone. In the retry row the first attempt is
  // aborted and the second goes through, giving code 0 and 2 requests.
  const Case cases[] = {
      {"write failure", "/a4", commuter::kAbortWriteFailed, commuter::kCommuterWriteFailed, 1},
      {"read failure", "/a3", commuter::kAbortReadFailed, commuter::kCommuterReadFailed, 1},
      {"retry: the handle goes again", "/a1", commuter::kAbortRetry, 0, 2},
      {"a state the session does not handle", "/a6", commuter::kAbortValidatorChanged, commuter::kCommuterFailed, 1},
      {"a head beyond its bounds", "/crowded", commuter::kAbortNone, commuter::kCommuterFailed, 1},
  };
  std::vector<Transfer*> transfers;
  std::vector<std::unique_ptr<ProbeScript>> scripts;
  for (const Case& c : cases) {
    scripts.push_back(std::make_unique<ProbeScript>());
    // Set before the add, because the engine is already running and the session may read its
    // script as soon as it is taken.
    scripts.back()->abort_state_on_head = c.abort_state;
    transfers.push_back(h.NewTransfer(server.Url(c.path)));
    ASSERT_EQ(AddProbe(h, transfers.back(), Vek::Utf8ToWide(c.path), scripts.back().get()), 0);
  }
  ASSERT_TRUE(h.PumpUntilHandedBack(transfers));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(h.sink.Value("did_completed", transfers[i]), cases[i].code);
    EXPECT_EQ(scripts[i]->finished_code.load(), cases[i].code);
    EXPECT_EQ(RequestsFor(server, cases[i].path), cases[i].requests);
    // An abort ends the session without asking the sink whether to retry.
    EXPECT_EQ(h.sink.Count("will_failed", transfers[i]), 0);
  }
  // The body appears once although the server was asked twice: the aborted first attempt delivered
  // nothing to the request.
  EXPECT_EQ(transfers[2]->Body(), "payload");
  h.ExpectIdle();
}

TEST(CommuterEngine, TheRequestsOwnHandleLeavesWithNothingOfTheEngineOnIt) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "again"));
  EngineHarness h;
  h.Start();
  ProbeScript script;
  Transfer* t = h.NewTransfer(server.Url("/own"));
  ASSERT_EQ(AddProbe(h, t, L"own", &script), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({t}));
  // Stopping first makes sure the engine's objects are gone, so any pointer left on the easy
  // handle would now lead to freed memory instead of happening to work.
  h.engine->commuter_stop();  // the session and its transfer handle are gone
  // Starts as a non-null address, so that the null found below must have come from curl and not
  // from the initial value.
  char* owner = reinterpret_cast<char*>(&script);
  ASSERT_EQ(curl_easy_getinfo(t->easy, CURLINFO_PRIVATE, &owner), CURLE_OK);
  EXPECT_EQ(owner, nullptr);
  // Run again elsewhere with its own body callback, it reaches nothing the engine installed.
  curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, &Transfer::Write);
  curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t);
  EXPECT_EQ(curl_easy_perform(t->easy), CURLE_OK);
  // "again" once through the engine and once through the direct run, both collected in the same
  // transfer.
  EXPECT_EQ(t->Body(), "againagain");
  // The 5 bytes of the engine's run only. Had its body callback stayed on the handle, the second
  // run would have raised this to 10.
  EXPECT_EQ(script.body_bytes.load(), 5);
}

TEST(CommuterEngine, ASecondConnectionThatFailsBesideHandleZeroIsDroppedQuietly) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // Six pieces of 500 bytes, 100 ms apart, keep the first connection busy while the second one is
  // refused.
  server.SetResponse("/main", ScriptedResponse::Text(200, std::string(3000, 'm')).Slow(500, 100ms));
  // A port of our own that nobody listens on: the second connection is refused at once.
  const int closed = wnet_test::PickFreeLoopbackPort();
  ASSERT_GT(closed, 0);
  EngineHarness h;
  h.Start();
  ProbeScript script;
  script.second_url = "http://127.0.0.1:" + std::to_string(closed) + "/second";
  Transfer* t = h.NewTransfer(server.Url("/main"));
  ASSERT_EQ(AddProbe(h, t, L"two", &script), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({t}));
  EXPECT_EQ(h.sink.Value("did_completed", t), 0);
  // Two will_perform calls prove that the second connection was really tried; without this check
  // the test would also pass if it had never been opened.
  EXPECT_EQ(h.sink.Count("will_perform", t), 2);  // both connections joined
  EXPECT_EQ(h.sink.Count("will_failed", t), 0);   // the second one's failure asked nobody
  EXPECT_EQ(t->Body(), std::string(3000, 'm'));
  EXPECT_EQ(RequestsFor(server, "/main"), 1u);
  h.ExpectIdle();
}

TEST(CommuterEngine, ADependenceRunsOnTheHashingThreadBeforeTheStart) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "after hashing"));
  EngineHarness h;
  h.Start();
  // Keeps the dependence's work unfinished until the test opens it, so the state in between can be
  // looked at without relying on timing.
  std::atomic<bool> gate{false};
  ProbeScript script;
  script.dependence = true;
  script.gate = &gate;
  Transfer* t = h.NewTransfer(server.Url("/dep"));
  ASSERT_EQ(AddProbe(h, t, L"dep", &script), 0);
  // Waits until the engine counts the dependence, so that the checks for no request and no
  // will_working are made while the work is known to be outstanding.
  ASSERT_TRUE(h.Pump([&] { return h.engine->stats().dependences == 1; }));
  EXPECT_EQ(server.RequestCount(), 0u);  // nothing is sent while the work runs
  EXPECT_EQ(h.sink.Count("will_working", t), 0);
  gate.store(true);
  ASSERT_TRUE(h.PumpUntilHandedBack({t}));
  // The work runs once and its outcome is applied once, and only then does the session start and
  // send its request.
  EXPECT_EQ(script.dependence_runs.load(), 1);
  EXPECT_EQ(script.applied.load(), 1);
  EXPECT_NE(script.dependence_thread, std::this_thread::get_id());
  EXPECT_EQ(h.sink.Value("did_completed", t), 0);
  EXPECT_EQ(t->Body(), "after hashing");
  EXPECT_EQ(h.engine->stats().dependences, 0u);
  h.ExpectIdle();
}

TEST(CommuterEngine, ASilentTransferStallsWhenThePlatformClockMovesOn) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // The head and a little body, then silence.
  server.SetResponse("/quiet", ScriptedResponse::Text(200, std::string(1000, 'q')).Slow(10, 30s));
  // From here the platform clock moves only when Advance is called. It is switched before the
  // engine exists, so every time the engine takes belongs to the same clock.
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  {
    // The inner block destroys the engine before the real clock returns, so no session is ever
    // measured partly on one clock and partly on the other.
    EngineHarness h;
    h.Start();
    ProbeScript script;
    script.stall_after = 27;
    Transfer* t = h.NewTransfer(server.Url("/quiet"));
    ASSERT_EQ(AddProbe(h, t, L"quiet", &script), 0);
    // Some body must have come in first, so that what stalls is a transfer in progress and not one
    // still connecting.
    ASSERT_TRUE(h.Pump([&] { return script.body_bytes.load() > 0; }));
    EXPECT_EQ(h.sink.DidCalls(t), 0);
    // Advance takes microseconds: 30 * 1000000 is 30 seconds, just past the 27 set in stall_after.
    ASSERT_TRUE(Vek::clock::Advance(int64_t{30} * 1000000));
    // The server sends 10 of 1000 bytes and then pauses for 30 real seconds, so an end within this
    // limit can only come from the stall decision.
    ASSERT_TRUE(h.Pump([&] { return h.sink.DidCalls(t) == 1; }, 10s));
    EXPECT_EQ(h.sink.Value("did_completed", t), commuter::kCommuterStalled);
    EXPECT_EQ(h.sink.Value("will_completed", t), commuter::kCommuterStalled);
    EXPECT_GT(script.saves.load(), 0);  // what was written stays resumable
    h.ExpectIdle();
  }
  Vek::clock::UseRealClock();
  server.Stop();
}

TEST(CommuterEngine, BatchedProgressReachesTheHeartbeatOnceWithTheLatestNumbers) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/notes", ScriptedResponse::Text(200, std::string(4000, 'n')).Slow(500, 80ms));
  server.SetResponse("/quick", ScriptedResponse::Text(200, "q"));
  EngineHarness h;
  h.Start();
  // The thread of each report is kept next to its number, to prove that reports arrive on the
  // thread that runs the heartbeat. The mutex keeps the record sound even if a report came from
  // elsewhere.
  struct Progress {
    std::mutex mu;
    std::vector<curl_off_t> seen;
    std::vector<std::thread::id> threads;
  } progress;
  // Captures nothing, so that it converts to a plain function pointer; its state comes in through
  // progress_data. Returning 0 lets the transfer go on, as in curl's own progress callbacks.
  auto report = [](void* data, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) -> int {
    auto* p = static_cast<Progress*>(data);
    std::lock_guard<std::mutex> guard(p->mu);
    p->seen.push_back(now);
    p->threads.push_back(std::this_thread::get_id());
    return 0;
  };
  Transfer* t = h.NewTransfer(server.Url("/notes"));
  commuter::commuter_session_attr_t attr(L"notes", 4, L"", commuter::kSessionBatchedProgress, 0);
  attr.callbacks.progress = report;
  attr.callbacks.progress_data = &progress;
  ProbeScript script;
  // Added directly instead of through AddProbe because the record carries callbacks. The test
  // never deletes the session; once added, it is the engine's to end.
  ASSERT_EQ(h.engine->add_session(new ProbeSession(attr, t, &h.sink, &script, h.engine.get()), t->easy), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({t}));
  {
    std::lock_guard<std::mutex> guard(progress.mu);
    ASSERT_FALSE(progress.seen.empty());
    // Never more reports than heartbeats, all on this thread, never going back.
    EXPECT_LE(progress.seen.size(), static_cast<size_t>(h.heartbeats));
    for (size_t i = 0; i < progress.seen.size(); ++i) {
      EXPECT_EQ(progress.threads[i], std::this_thread::get_id());
      if (i > 0) {
        EXPECT_GE(progress.seen[i], progress.seen[i - 1]);
      }
    }
  }
  EXPECT_EQ(h.sink.Count("progress", t), static_cast<int>(progress.seen.size()));

  // A note still waiting when its session ends is dropped, not delivered.
  Progress quiet;
  Transfer* q = h.NewTransfer(server.Url("/quick"));
  commuter::commuter_session_attr_t quick(L"quick", 4, L"", commuter::kSessionBatchedProgress, 0);
  quick.callbacks.progress = report;
  quick.callbacks.progress_data = &quiet;
  ProbeScript quick_script;
  ASSERT_EQ(h.engine->add_session(new ProbeSession(quick, q, &h.sink, &quick_script, h.engine.get()), q->easy), 0);
  // WaitFor only waits, while Pump also runs heartbeats. The session therefore finishes with its
  // result still undelivered, which is the moment at which a leftover note could be seen.
  ASSERT_TRUE(WaitFor([&] { return h.engine->stats().results_waiting != 0; }));  // no heartbeat meanwhile
  EXPECT_EQ(h.engine->stats().notes_waiting, 0u);
  ASSERT_TRUE(h.PumpUntilHandedBack({q}));
  EXPECT_TRUE(quiet.seen.empty());
  h.ExpectIdle();
  h.engine->commuter_stop();
  // Counted in the shared context, not in the engine: the dropped notes must have been given back
  // as well as the delivered ones.
  EXPECT_EQ(commuter::commuter_context::instance().snapshot().notes_out, 0u);
}

// Brings sessions into seven states one by one: running, paused, hashing, parked, finished but
// undelivered, held inside a sink call, and pending. A single stop then has to end them all. The
// order of the setup matters, as later steps would disturb earlier states.
TEST(CommuterEngine, StopEndsEverySessionItHoldsOnceAndLeavesNoThread) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/running", ScriptedResponse::Silence());
  server.SetResponse("/paused", ScriptedResponse::Silence());
  server.SetResponse("/done", ScriptedResponse::Text(200, "done"));
  server.SetResponse("/parked", ScriptedResponse::Text(407, "who are you"));
  // Held by pointer so that the harness can be destroyed within the test, before the shared
  // context is asked for buffers still out.
  auto h = std::make_unique<EngineHarness>();
  h->Start();
  // Stays false to the end, so the stop has to end a dependence whose gate never opens.
  std::atomic<bool> never{false};
  ProbeScript running_script, paused_script, hashing_script, done_script, blocked_script;
  hashing_script.dependence = true;
  hashing_script.gate = &never;
  Transfer* running = h->NewTransfer(server.Url("/running"));
  Transfer* paused = h->NewTransfer(server.Url("/paused"));
  Transfer* hashing = h->NewTransfer(server.Url("/hashing"));
  Transfer* done = h->NewTransfer(server.Url("/done"));
  Transfer* parked = h->NewTransfer(server.Url("/parked"));
  ASSERT_EQ(AddProbe(*h, running, L"running", &running_script), 0);
  ASSERT_EQ(AddProbe(*h, paused, L"paused", &paused_script), 0);
  ASSERT_EQ(AddProbe(*h, hashing, L"hashing", &hashing_script), 0);
  // Answers every failure by parking. Of these paths only "/parked" returns an error status, so it
  // is the one that parks.
  h->sink.failed_answer = [](void*, int) { return commuter::kDecisionPark; };
  ASSERT_EQ(h->AddPlain(parked, L"parked"), 0);
  ASSERT_TRUE(h->Pump([&] {
    return RequestsFor(server, "/running") == 1 && RequestsFor(server, "/paused") == 1 &&
           h->engine->stats().parked == 1 && h->engine->stats().dependences == 1;
  }));
  ASSERT_EQ(h->engine->commuter_control_session(L"paused", 2, 0), 0);
  ASSERT_TRUE(h->Pump([&] { return h->sink.Count("will_paused", paused) == 1; }));
  // A result that waits for a heartbeat that never comes.
  ASSERT_EQ(AddProbe(*h, done, L"done", &done_script), 0);
  // From here to the stop there must be no Pump: its heartbeat would deliver the waiting result
  // and the state would be lost.
  ASSERT_TRUE(WaitFor([&] { return h->engine->stats().results_waiting == 1; }));
  // A pending one: the curl thread is held inside a sink call while it is added.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  Transfer* blocker = h->NewTransfer(server.Url("/done"));
  Transfer* pending = h->NewTransfer(server.Url("/never-sent"));
  // Runs on the curl thread and holds it there for the blocker alone. While it is held, the engine
  // cannot start anything that is added.
  h->sink.on_will_working = [&](void* request) {
    if (request != blocker) return;
    held.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  ASSERT_EQ(AddProbe(*h, blocker, L"blocker", &blocked_script), 0);
  while (!held.load()) std::this_thread::sleep_for(1ms);
  // Added while the curl thread is stuck, so it can only wait in the queue.
  ASSERT_EQ(h->AddPlain(pending, L"pending"), 0);
  // The stop waits for the curl thread, which is held until release is set below. Called on this
  // thread it would never return.
  std::thread stopper([&] { h->engine->commuter_stop(); });
  // Gives the stop time to begin before the curl thread is let go; released first, that thread
  // could start the pending session and send its request.
  std::this_thread::sleep_for(50ms);
  release.store(true);
  stopper.join();

  const size_t calls = h->sink.Size();
  for (Transfer* t : {running, paused, hashing, parked, pending, blocker}) {
    EXPECT_EQ(h->sink.Count("did_canceled", t), 1);
    EXPECT_EQ(h->sink.Count("did_completed", t), 0);
    EXPECT_EQ(h->sink.Value("did_canceled", t), kReasonSignoff);
    EXPECT_EQ(h->sink.Count("will_canceled", t), 1);
  }
  // A session that had already finished keeps its own result: the stop delivers the waiting
  // completion with code 0 instead of cancelling it.
  EXPECT_EQ(h->sink.DidCalls(done), 1);
  EXPECT_EQ(h->sink.Value("did_completed", done), 0);
  // Running ones flushed and saved as a pause does, then ended keeping their state.
  EXPECT_EQ(running_script.finished_code.load(), commuter::kCommuterPaused);
  EXPECT_GT(running_script.saves.load(), 0);
  EXPECT_EQ(RequestsFor(server, "/never-sent"), 0u);
  // Nothing after the stop: not from a heartbeat, not from the engine's threads.
  h->engine->commuter_heartbeat();
  // The total was taken right after the stop, so a single late call of any kind to the sink would
  // show here.
  EXPECT_EQ(h->sink.Size(), calls);
  EXPECT_EQ(ThreadsNamed("commuter-"), 0);
  h.reset();
  EXPECT_EQ(commuter::commuter_context::instance().snapshot().buffers_out, 0u);
}

// The thread machinery alone: every wake reaches the thread, however they interleave.
class CountingRunner : public commuter::commuter_threadrunner {
 public:
  // The stop belongs in this destructor and not only in the base: the thread runs this class's
  // run() and uses its members, which are gone by the time a base destructor starts.
  ~CountingRunner() override { stop(); }
  std::atomic<int> queued{0};
  std::atomic<int> seen{0};

 protected:
  int run() override {
    while (is_running()) {
      (void)wait(60000);  // only a wake ends this wait in time
      // Copies the newest number instead of counting wakes, so two wakes that fall together still
      // leave seen up to date.
      seen.store(queued.load());
    }
    return 0;
  }
};

TEST(CommuterThreadRunner, NoWakeIsLostAndStopJoins) {
  CountingRunner runner;
  ASSERT_EQ(runner.start("commuter-test"), 0);
  // Called from the test's thread and not from inside run(), wait answers -3 without waiting.
  EXPECT_EQ(runner.wait(0), -3);
  for (int round = 1; round <= 200; ++round) {
    // The number is stored before the wake. The other way round, the thread could wake, copy the
    // old number and go back to a 60-second wait.
    runner.queued.store(round);
    runner.wake(true);
    // Far below the 60000 ms wait in run(), so a lost wake fails its round instead of being hidden
    // when that wait times out.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runner.seen.load() != round && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(runner.seen.load(), round);
  }
  EXPECT_EQ(ThreadsNamed("commuter-test"), 1);
  runner.stop();
  EXPECT_TRUE(runner.is_stopped());
  EXPECT_EQ(ThreadsNamed("commuter-test"), 0);
}

// A thread that does not end at once: its run ignores the stop until released.
class HeldRunner : public commuter::commuter_threadrunner {
 public:
  ~HeldRunner() override { stop(); }
  // Has to be set before the runner is destroyed: run() looks at nothing else, so the stop in the
  // destructor would otherwise wait for good.
  std::atomic<bool> release{false};

 protected:
  int run() override {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return 0;
  }
};

TEST(CommuterThreadRunner, AThreadSlowToEndIsWaitedForAndLoggedNeverKilled) {
  auto slow_lines = [] {
    int n = 0;
    for (const ambit::LogEntry& entry : ambit::MemoryLogSnapshot()) {
      n += entry.message.find("commuter-held takes longer than") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  // Empties the log so that the count of slow-join lines starts at 0 and covers this test only.
  ambit::ClearMemoryLog();
  {
    HeldRunner runner;
    ASSERT_EQ(runner.start("commuter-held"), 0);
    std::atomic<bool> stopped{false};
    // The stop blocks until the held thread ends, so it needs a thread of its own. The flag is set
    // only after it returns, which shows below whether it is still waiting.
    std::thread stopper([&] {
      runner.stop();
      stopped.store(true);
    });
    // The platform clock moves on in steps: the wait is logged once it passed the mark (measured
    // from a moment after the stop began), never before.
    ASSERT_TRUE(WaitFor([&] { return !runner.is_running(); }));
    int64_t advanced_ms = 0;
    // The clock advances in steps because the stop may read its starting time a little after
    // is_running turns false, and an advance made before that reading would not count. The cap of
    // 20 times the mark ends the loop if no line ever appears.
    while (slow_lines() == 0 && advanced_ms < 20 * commuter::kSlowJoinMs) {
      ASSERT_TRUE(Vek::clock::Advance(int64_t{100} * 1000));
      advanced_ms += 100;
      (void)WaitFor([&] { return slow_lines() != 0; }, 20ms);
    }
    EXPECT_EQ(slow_lines(), 1);
    // The line may not come before kSlowJoinMs has passed on the platform clock; the steps needed
    // beyond that only make up for the stop's later start.
    EXPECT_GE(advanced_ms, commuter::kSlowJoinMs);
    // Logged, and the thread is still there, waited for.
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(ThreadsNamed("commuter-held"), 1);
    // Moves past the mark a second time with the thread still held. The count of 1 checked after
    // the join shows that one slow stop is logged once, however long it lasts.
    ASSERT_TRUE(Vek::clock::Advance(int64_t{commuter::kSlowJoinMs} * 1000));
    runner.release.store(true);
    stopper.join();
    EXPECT_TRUE(runner.is_stopped());
    EXPECT_EQ(ThreadsNamed("commuter-held"), 0);
    EXPECT_EQ(slow_lines(), 1);
  }
  Vek::clock::UseRealClock();
}

}  // namespace
}  // namespace commuter_test
