// The event-log entries of script runs (46), downloads (47) and WPAD discoveries (48): written
// through the caller's writer with sub-source 14, and not at all without a writer, with a muted
// writer or while the log does not capture.
#include "wNet/proxy/pac/js_runner.h"
#include "wNet/proxy/pac/pac_download.h"

#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ns_event_log::EventLog;
using ns_event_log::EventLogEntry;
using ns_event_log::EventLogPhase;
using ns_event_log::EventLogPhase_Begin;
using ns_event_log::EventLogPhase_End;
using ns_event_log::EventLogPhase_None;
using ns_event_log::EventLogWithSource;
using Vek::WValue;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

constexpr int kRequestSource = 3;

// An expected entry. It holds no source, because every entry of a test must carry the same one,
// which ExpectEntries checks itself. The params are compared as a whole dictionary, so a missing
// or an extra key fails the test.
struct Want {
  int type;
  EventLogPhase phase;
  WValue::Dict params;
};

// The event log and the settings are process-wide, so each test starts from a cleared, capturing
// log and hands both back clean.
class PacEventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs against a server that
    // did not start. TearDown still runs.
    ASSERT_TRUE(server_.ok());
    EventLog::Get()->SetCapturing(true);
    EventLog::Get()->Clear();
  }
  void TearDown() override {
    // The last test switches capturing off and others override the build number and the DHCP
    // setting. Without these resets that state would leak into the next test of the process.
    EventLog::Get()->ResetCapturing();
    EventLog::Get()->Clear();
    platform::settings::ClearOverrides();
  }

  // The entries written since the last call are exactly `want`, all with the writer's identity and
  // sub-source 14.
  void ExpectEntries(const std::vector<Want>& want, const std::string& what) {
    // Copy first, then clear, both ahead of the checks: a mismatch then cannot leave its entries
    // behind for the next call to count.
    std::vector<EventLogEntry> got = EventLog::Get()->Snapshot();
    EventLog::Get()->Clear();
    // Guards the loop below, which indexes `want` by positions in `got`. ASSERT returns from this
    // helper alone, so the calling test carries on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, want[i].type) << what << " #" << i;
      EXPECT_EQ(got[i].phase, want[i].phase) << what << " #" << i;
      EXPECT_EQ(got[i].params, want[i].params)
          << what << " #" << i << " got " << got[i].params.ToJsonString() << " want " << want[i].params.ToJsonString();
      EXPECT_EQ(got[i].source.source_id, writer_.GetSource().source_id) << what;
      EXPECT_EQ(got[i].source.sub_source_type, 14) << what;
    }
  }

  LoopbackHttpServer server_;
  // The tests pass this member's address to runners and downloads that are locals of the test
  // body, so it outlives them.
  EventLogWithSource writer_{kRequestSource};
};

TEST_F(PacEventLog, DownloadsAndDiscoveries) {
  server_.SetResponse("/p.pac", ScriptedResponse::Text(200, "script"));
  const WValue::Dict begin = WValue::Dict().Set("downloader", "wininet");
  const WValue::Dict ok = WValue::Dict().Set("failed_run", false);
  struct Case {
    std::string url;
    std::vector<Want> want;
  };
  // The second path has no scripted response, so the download fails. Its begin entry is the same,
  // and its end entry adds the code 14.
  const Case cases[] = {
      {server_.Url("/p.pac"), {{47, EventLogPhase_Begin, begin}, {47, EventLogPhase_End, ok}}},
      {server_.Url("/missing.pac"),
       {{47, EventLogPhase_Begin, begin},
        {47, EventLogPhase_End, WValue::Dict().Set("failed_run", true).Set("error_code", 14)}}},
  };
  for (const auto& c : cases) {
    // A fresh object per case keeps the first download's state out of the second. The return value
    // is dropped because the log alone is under test here.
    xqv::download_t d;
    d.set_event_log(&writer_);
    (void)d.download(c.url, true);
    ExpectEntries(c.want, c.url);
  }

  // Discovery: nothing found, then found by DHCP after DNS found nothing (and then downloaded).
  xqv::download_t d;
  // One object makes both discoveries, so the second also shows that an earlier 809 does not
  // stick.
  d.set_event_log(&writer_);
  std::string location;
  EXPECT_EQ(d.detect_autoproxy_download(location), 809);
  ExpectEntries({{48, EventLogPhase_Begin, {}},
                 {48, EventLogPhase_End, WValue::Dict().Set("error_code", 809).Set("failed_run", true)}},
                "no wpad");
  platform::settings::Set("proxy.wpad.dhcp", server_.Url("/p.pac"));
  EXPECT_EQ(d.detect_autoproxy_download(location), 0);
  // The discovery is closed before the download opens: the pairs follow one another as 48, 48, 47,
  // 47 and are not nested.
  ExpectEntries({{48, EventLogPhase_Begin, {}},
                 {48, EventLogPhase_End, ok},
                 {47, EventLogPhase_Begin, begin},
                 {47, EventLogPhase_End, ok}},
                "dhcp wpad");
}

// The build number selects the engine, and each engine logs differently. It is therefore set
// before the runners of each part are constructed.
TEST_F(PacEventLog, ScriptRuns) {
  const std::string good = "function FindProxyForURL(u, h) { return 'DIRECT'; }";
  const std::string bad = "function FindProxyForURL(u, h) { throw new Error('no'); }";

  // Own host: begin and end of every run.
  platform::settings::Set("os.build_number", 22000);
  {
    xqv::js_runner_t runner(good);
    runner.set_event_log(&writer_);
    std::string answer;
    ASSERT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", answer), 0);
    ExpectEntries({{46, EventLogPhase_Begin, WValue::Dict().Set("js_runner", "win11")},
                   {46, EventLogPhase_End, WValue::Dict().Set("ret", 0).Set("failed_run", false)}},
                  "win11 ok");
  }
  {
    xqv::js_runner_t runner(bad);
    runner.set_event_log(&writer_);
    std::string answer;
    ASSERT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", answer), 999);
    // The exact `ret` of a throwing script is not fixed here, only that it is not 0. ExpectEntries
    // compares whole dictionaries, so the entries are taken and checked by hand.
    std::vector<EventLogEntry> got = EventLog::Get()->Snapshot();
    EventLog::Get()->Clear();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].phase, EventLogPhase_End);
    EXPECT_TRUE(got[1].params.FindBool("failed_run"));
    EXPECT_NE(got[1].params.FindInt("ret"), 0);
  }

  // System engine: a successful run writes nothing; a failed one writes one entry of phase 0.
  platform::settings::Set("os.build_number", 19045);
  {
    xqv::js_runner_t runner(good);
    runner.set_event_log(&writer_);
    std::string answer;
    ASSERT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", answer), 0);
    ExpectEntries({}, "system ok");
  }
  {
    xqv::js_runner_t runner(bad);
    runner.set_event_log(&writer_);
    std::string answer;
    // The same script that gave 999 under build 22000 gives 810 here. The entry has `ret` 0
    // although the run failed, so a reader of the log must go by `failed_run` and `error_code`.
    ASSERT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", answer), 810);
    ExpectEntries({{46, EventLogPhase_None,
                    WValue::Dict().Set("error_code", 1003).Set("ret", 0).Set("failed_run", true)}},
                  "system failed");
  }

  // Download-self: the engine cannot read a web location itself, the fetched script runs.
  server_.SetResponse("/p.pac", ScriptedResponse::Text(200, good));
  {
    // The runner starts without a script. The overload of run that takes a location has to fetch
    // one from the server before it can answer.
    xqv::js_runner_t runner("");
    runner.set_event_log(&writer_);
    std::string answer;
    ASSERT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", server_.Url("/p.pac"), answer), 0);
    EXPECT_EQ(answer, "DIRECT");
    std::vector<EventLogEntry> got = EventLog::Get()->Snapshot();
    EventLog::Get()->Clear();
    // Two entries in all, the begin and the end of the run. A download pair of type 47 would have
    // made four.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].params, WValue::Dict().Set("js_runner", "win"));
    EXPECT_EQ(got[1].phase, EventLogPhase_End);
    // The defaults -1 and true are failing values, so an absent key cannot pass for a success.
    EXPECT_EQ(got[1].params.FindInt("ret", -1), 0);
    EXPECT_FALSE(got[1].params.FindBool("failed_run", true));
  }
}

TEST_F(PacEventLog, NothingWithoutAWriterMutedOrNotCapturing) {
  server_.SetResponse("/p.pac", ScriptedResponse::Text(200, "script"));
  // A successful run writes two entries under this build but none under 19045, where the run in
  // this test would prove nothing.
  platform::settings::Set("os.build_number", 22000);
  // Covers all three kinds of entry with one writer, which may be null. The ASSERT inside returns
  // from the lambda, not from the test.
  auto run_all = [&](EventLogWithSource* writer) {
    xqv::download_t d;
    d.set_event_log(writer);
    (void)d.download(server_.Url("/p.pac"), true);
    std::string location;
    (void)d.detect_autoproxy_url(location);
    xqv::js_runner_t runner("function FindProxyForURL(u, h) { return 'DIRECT'; }");
    runner.set_event_log(writer);
    std::string answer;
    ASSERT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", answer), 0);
  };
  run_all(nullptr);
  ExpectEntries({}, "no writer");
  writer_.SetDisabled(true);
  run_all(&writer_);
  ExpectEntries({}, "muted");
  // Unmuted again so that in the last run the capture switch is the one thing that holds entries
  // back.
  writer_.SetDisabled(false);
  EventLog::Get()->SetCapturing(false);
  run_all(&writer_);
  ExpectEntries({}, "not capturing");
}

}  // namespace
