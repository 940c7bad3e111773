// PAC scripts through both runner paths (the system engine library and the own host), with
// pacparser as the oracle for the answers, and the engine's bounds.
#include "wNet/proxy/pac/engine/pac_engine.h"
#include "wNet/proxy/pac/js_runner.h"
#include "wNet/proxy/pac/jscript_host.h"
#include "wNet/proxy/pac/pac_answer.h"

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/clock.h"
#include "win/win_error.h"

#include <gtest/gtest.h>
#include <pacparser.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// pacparser (the oracle) leaks a few bytes of its own per query.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libpacparser.so\n"; }

namespace {

struct PathCase {
  const char* name;
  int build;
};
// The two numbers sit on either side of the switch: 21999 is the last build that uses the system
// engine and 22000 the first that uses the own host.
const PathCase kPaths[] = {{"system_engine", 21999}, {"own_host", 22000}};

// Every TEST_P on this fixture runs once for each entry of kPaths, so both runner paths must meet
// the same expectations unless a test works out a code per path.
class PacPaths : public ::testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    platform::settings::Set("os.build_number", GetParam().build);
  }
  void TearDown() override { platform::settings::ClearOverrides(); }
};

// Starts and tears down pacparser for each query, so no script sees globals of an earlier one. The
// checks are EXPECT because gtest's ASSERT macros need a function that returns void.
std::string Oracle(const std::string& script, const std::string& url, const std::string& host) {
  EXPECT_EQ(pacparser_init(), 1);
  EXPECT_EQ(pacparser_parse_pac_string(script.c_str()), 1);
  char* answer = pacparser_find_proxy(url.c_str(), host.c_str());
  // The answer is copied before the cleanup, so the result does not rest on memory pacparser
  // manages. A null answer becomes a text no script here returns, so the comparison fails instead
  // of crashing.
  std::string out = answer != nullptr ? answer : "<null>";
  pacparser_cleanup();
  return out;
}

struct ScriptCase {
  const char* script;
  const char* url;
  const char* host;
};

const char* const kPlain = "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:3128; DIRECT'; }";
// The first rule that matches wins, so the order matters: a plain name such as "www" returns
// DIRECT at the first line and never reaches the localHostOrDomainIs rule.
const char* const kBranches = R"(
function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return "DIRECT";
  if (dnsDomainIs(host, ".intra.test")) return "PROXY 127.0.0.1:8081";
  if (shExpMatch(url, "http://*.shop.test/*")) return "SOCKS 127.0.0.1:1080";
  if (shExpMatch(host, "10.?.*")) return "PROXY 127.0.0.2:8080";
  if (isInNet(host, "192.168.0.0", "255.255.0.0")) return "PROXY 127.0.0.3:3128";
  if (localHostOrDomainIs(host, "www.corp.test")) return "PROXY 127.0.0.4:80";
  if (dnsDomainLevels(host) > 3) return "PROXY 127.0.0.5:80";
  if (url.substring(0, 6) == "https:") return "PROXY 127.0.0.6:443; DIRECT";
  return "DIRECT";
})";

const ScriptCase kScripts[] = {
    {kPlain, "http://127.0.0.1/a", "127.0.0.1"},
    {kBranches, "http://intranet/x", "intranet"},
    {kBranches, "http://a.intra.test/x", "a.intra.test"},
    {kBranches, "http://b.shop.test/cart", "b.shop.test"},
    {kBranches, "http://10.1.2.3/", "10.1.2.3"},
    {kBranches, "http://10.12.2.3/", "10.12.2.3"},
    {kBranches, "http://192.168.7.9/", "192.168.7.9"},
    {kBranches, "http://192.169.7.9/", "192.169.7.9"},
    {kBranches, "http://www/", "www"},
    {kBranches, "http://a.b.c.d.e/", "a.b.c.d.e"},
    {kBranches, "https://x.test/", "x.test"},
    {kBranches, "http://x.test/", "x.test"},
};

TEST_P(PacPaths, AnswersMatchPacparser) {
  for (const auto& c : kScripts) {
    xqv::js_runner_t runner(c.script);
    std::string answer;
    // Fatal, as an answer is only worth comparing when the run succeeded.
    ASSERT_EQ(runner.run(c.url, c.host, answer), 0) << c.url;
    EXPECT_EQ(answer, Oracle(c.script, c.url, c.host)) << c.url;
  }
}

TEST_P(PacPaths, QueriesDoNotSeeEarlierGlobals) {
  const std::string script = R"(
var count = 0;
function FindProxyForURL(url, host) { count++; leaked = (typeof leaked == 'undefined') ? 1 : leaked + 1;
  return "PROXY 127.0.0.1:" + (8000 + count * 10 + leaked); })";
  for (int i = 0; i < 3; ++i) {
    xqv::js_runner_t runner(script);
    std::string answer;
    ASSERT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", answer), 0);
    // A fresh run has count 1 and leaked 1, so the port is 8000 + 10 + 1 = 8011. If only the
    // undeclared global survived, the second run would give 8012; if both did, 8022.
    EXPECT_EQ(answer, "PROXY 127.0.0.1:8011");
  }
  // Nor what it did to the built-in objects and the helper functions.
  const std::string builtins = R"(
String.prototype.trim = function () { return 'patched'; };
function FindProxyForURL(url, host) {
  var seen = (typeof String.prototype.mark == 'undefined' ? 0 : 1) + (Math.max(1, 2) == 2 ? 0 : 2) +
      (typeof Object.prototype.z == 'undefined' ? 0 : 4) + (isPlainHostName('a') ? 0 : 8) +
      (Array.prototype.indexOf.call([5], 5) == 0 ? 0 : 16);
  String.prototype.mark = 1; Math.max = function () { return 0; }; Object.prototype.z = 1;
  isPlainHostName = function () { return false; }; Array.prototype.indexOf = function () { return -1; };
  return "PROXY 127.0.0.1:" + (8000 + seen) + ' '.trim();
})";
  // Each change that leaked from an earlier run would add its own bit to the port: 1 for the
  // String mark, 2 for Math.max, 4 for the Object property, 8 for isPlainHostName and 16 for
  // indexOf. A surviving Math.max alone would give 8002. The "patched" suffix shows that the
  // script's own top-level change does hold within its run.
  for (int i = 0; i < 3; ++i) {
    xqv::js_runner_t runner(builtins);
    std::string answer;
    ASSERT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", answer), 0);
    EXPECT_EQ(answer, "PROXY 127.0.0.1:8000patched");
  }
}

TEST_P(PacPaths, BoundedRunsFailAndTheNextRunWorks) {
  // Several scripts catch the error the engine raises and then loop on or return a normal answer.
  // An overrun must still count as a failure, so a catch block cannot turn it into a proxy or
  // DIRECT.
  const char* const kRunaway[] = {
      "function FindProxyForURL(url, host) { for(;;){} }",
      "function FindProxyForURL(url, host) { for(;;){ try { for(;;){} } catch (e) {} } }",
      "function FindProxyForURL(url, host) { try { for(;;){} } catch (e) {} return 'PROXY 127.0.0.1:1'; }",
      "function FindProxyForURL(url, host) { var a = [], s = 'x'; for(;;) { s += s; a.push(s + a.length); } }",
      "var hog = 'y'; for(;;) hog += hog;\nfunction FindProxyForURL(url, host) { return 'DIRECT'; }",
      // Native work between the interpreter's time checks: bounded by the allocator's clock look.
      "function FindProxyForURL(url, host) { var a = []; for(;;) a.push(new Array(100000).join('x') + a.length); }",
      // Catastrophic backtracking inside one match, also when the script catches the error.
      "function FindProxyForURL(url, host) {\n"
      "  return /^(a+)+$/.test(new Array(40).join('a') + '!') ? 'DIRECT' : 'PROXY 127.0.0.1:1'; }",
      "function FindProxyForURL(url, host) {\n"
      "  for(;;) { try { /^(a|aa)+$/.test(new Array(80).join('a') + '!'); } catch (e) {} } }",
      "function FindProxyForURL(url, host) {\n"
      "  try { /^(\\w+\\s?)*$/.test(new Array(40).join('word ') + '!'); } catch (e) {} return 'DIRECT'; }",
  };
  platform::settings::Set("proxy.pac.run_memory_limit_mb", 16);
  // The two paths report the same overrun with different return codes, while the last error
  // checked below is the same for both.
  const int expected = GetParam().build > 21999 ? xqv::kPacOtherFailure : xqv::kPacEngineFailed;
  for (const char* script : kRunaway) {
    platform::settings::Set("proxy.pac.run_time_limit_ms", 300);
    xqv::js_runner_t runner(script);
    std::string answer;
    EXPECT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", answer), expected) << script;
    EXPECT_EQ(xqv::get_last_errno(), win::kErrorCanNotComplete) << script;
    EXPECT_TRUE(answer.empty());
    // The 300 ms bound is meant for the runaway script only. The follow-up run must not fail just
    // because a slow build needs longer, though the 16 MB memory limit still applies to it.
    platform::settings::Set("proxy.pac.run_time_limit_ms", Json::Value());
    xqv::js_runner_t next(kPlain);
    ASSERT_EQ(next.run("http://127.0.0.1/", "127.0.0.1", answer), 0);
    EXPECT_EQ(answer, "PROXY 127.0.0.1:3128; DIRECT");
  }
}

TEST_P(PacPaths, BadScriptsFailWithACodeNotDirect) {
  const bool own = GetParam().build > 21999;
  // In order: syntax the engine does not take, a result that is no string, a missing entry
  // function, a thrown error, an unclosed body and an empty text. Each must surface as an error
  // code, because a silent DIRECT would bypass the proxy the script was meant to choose.
  const char* const scripts[] = {
      "function FindProxyForURL(url, host) { let x = 'DIRECT'; return x; }",
      "function FindProxyForURL(url, host) { return 42; }",
      "function findproxy(url, host) { return 'DIRECT'; }",
      "function FindProxyForURL(url, host) { throw new Error('no'); }",
      "function FindProxyForURL(url, host) { return 'DIRECT'; ",
      "",
  };
  for (const char* script : scripts) {
    xqv::js_runner_t runner(script);
    std::string answer;
    int rv = runner.run("http://127.0.0.1/", "127.0.0.1", answer);
    EXPECT_EQ(rv, own ? xqv::kPacOtherFailure : xqv::kPacEngineFailed) << script;
    EXPECT_TRUE(answer.empty()) << script;
  }
}

TEST_P(PacPaths, ScriptIsCompiledOncePerText) {
  const std::string script = "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:' + url.length; }";
  std::string answer;
  xqv::js_runner_t first(script);
  ASSERT_EQ(first.run("http://127.0.0.1/", "127.0.0.1", answer), 0);
  // Read after the first run, so it does not matter whether that run compiled the text or found it
  // compiled already by the other path's turn.
  uint64_t compiled = xqv::pac_engine::CompileCount();
  for (int i = 0; i < 5; ++i) {
    xqv::js_runner_t runner(script);
    ASSERT_EQ(runner.run("http://127.0.0.1/abc", "127.0.0.1", answer), 0);
    EXPECT_EQ(answer, "PROXY 127.0.0.1:20");
  }
  // An unchanged count proves that none of the five new runners compiled the script again.
  EXPECT_EQ(xqv::pac_engine::CompileCount(), compiled);
}

TEST_P(PacPaths, ScriptTextsAreNotLogged) {
  const std::string secret = "s3cretPassw0rd";
  const std::string script = "function FindProxyForURL(url, host) { return 'PROXY user:" + secret + "@127.0.0.1:80'; }";
  // Leaves only the lines this run writes for the search below.
  ambit::ClearMemoryLog();
  xqv::js_runner_t runner(script);
  std::string answer;
  ASSERT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", answer), 0);
  // The credentials must reach the caller unchanged. This also shows that the script really ran,
  // without which the log check would prove nothing.
  EXPECT_EQ(answer, "PROXY user:" + secret + "@127.0.0.1:80");
  for (const auto& line : ambit::MemoryLogSnapshot()) EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

// The script sees an https (or wss) URL as scheme, host and port only: path, query and user
// information (tokens) never reach it; other URLs reach it whole.
TEST_P(PacPaths, SecureUrlsReachTheScriptWithoutPathOrQuery) {
  struct Case {
    const char* url;
    const char* seen;
  };
  // The scheme comes out in lower case, and an explicit port stays even when it is the default, as
  // in "[::1]:443". A backslash ends the host like a slash does, and a query right after the host
  // is replaced by "/". The last two rows show that http and ws URLs are not cut.
  const Case cases[] = {
      {"https://127.0.0.1/a/b?token=s3cret#frag", "https://127.0.0.1/"},
      {"https://user:pw@127.0.0.1:8443/x?y=1", "https://127.0.0.1:8443/"},
      {"HTTPS://127.0.0.1?only=query", "https://127.0.0.1/"},
      {"https://[::1]:443/p", "https://[::1]:443/"},
      {"https://127.0.0.1\\evil/path?x", "https://127.0.0.1/"},
      {"wss://127.0.0.1:9443/chat?session=abc", "wss://127.0.0.1:9443/"},
      {"http://127.0.0.1/a/b?token=kept#frag", "http://127.0.0.1/a/b?token=kept#frag"},
      {"ws://127.0.0.1/chat?room=1", "ws://127.0.0.1/chat?room=1"},
  };
  // Returning the URL makes the answer exactly what the script was given.
  const std::string script = "function FindProxyForURL(url, host) { return url; }";
  for (const auto& c : cases) {
    xqv::js_runner_t runner(script);
    std::string answer;
    ASSERT_EQ(runner.run(c.url, "127.0.0.1", answer), 0) << c.url;
    EXPECT_EQ(answer, c.seen) << c.url;
  }
}

// The path's name becomes the end of the test name, as in
// "Paths/PacPaths.AnswersMatchPacparser/own_host". gtest accepts only letters, digits and
// underscores there, so new names in kPaths must keep to these.
INSTANTIATE_TEST_SUITE_P(Paths, PacPaths, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacRunner, DownloadSelfOnTheOwnHostIsRefused) {
  platform::settings::Set("os.build_number", 22000);
  xqv::js_runner_t runner("");
  std::string answer;
  // The refusal has its own code, unlike the 999 that the system engine path gives for a missing
  // file.
  EXPECT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", "file:///nonexistent/x.pac", answer), xqv::kPacScriptRefused);
  // This test has no fixture to clear the overrides, so it must do so itself.
  platform::settings::ClearOverrides();
}

TEST(JscriptHost, QueryContract) {
  char* proxy = nullptr;
  uint32_t len = 0;
  // The loaded script is state shared between calls, so one left by an earlier test has to go
  // before the query without a script can be tried.
  ASSERT_TRUE(xqv::jscript_release_script());
  EXPECT_EQ(xqv::jscript_get_proxy_info("http://127.0.0.1/", "127.0.0.1", 9, &proxy, &len), xqv::kHrCanNotComplete);
  EXPECT_EQ(xqv::get_last_errno(), win::kErrorCanNotComplete);

  ASSERT_TRUE(xqv::jscript_load_script(kPlain));
  // The length argument describes the host: 3 is too short for the four characters of "abcd". The
  // next call passes 4, which gets beyond that check and fails on the null result pointer instead.
  EXPECT_EQ(xqv::jscript_get_proxy_info("http://127.0.0.1/", "abcd", 3, &proxy, &len), xqv::kHrInsufficientBuffer);
  EXPECT_EQ(xqv::get_last_errno(), win::kErrorInsufficientBuffer);
  EXPECT_EQ(xqv::jscript_get_proxy_info("http://127.0.0.1/", "abcd", 4, nullptr, &len), xqv::kHrInvalidArg);
  EXPECT_EQ(xqv::get_last_errno(), win::kErrorInvalidParameter);
  std::string long_host(2000, 'h');
  // A length of 1024 is accepted although the host has 2000 characters, so a long host does not
  // fail the query.
  ASSERT_EQ(xqv::jscript_get_proxy_info("http://h/", long_host.c_str(), 1024, &proxy, &len), xqv::kHrOk);
  EXPECT_EQ(std::string(proxy), "PROXY 127.0.0.1:3128; DIRECT");
  // The length includes the terminating null: the answer has 28 characters, so len is 29.
  EXPECT_EQ(len, std::string(proxy).size() + 1);
  // A successful query hands the buffer to the caller, who releases it with GlobalFree.
  GlobalFree(proxy);

  // Loading succeeds, since the wrong result type only shows once the function is called by the
  // query.
  ASSERT_TRUE(xqv::jscript_load_script("function FindProxyForURL(url, host) { return 1; }"));
  EXPECT_EQ(xqv::jscript_get_proxy_info("http://127.0.0.1/", "127.0.0.1", 9, &proxy, &len), xqv::kHrTypeMismatch);
  xqv::jscript_release_script();
}

TEST(PacHelpers, StandardFunctions) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // The date and time rows span a whole week, year and day, so they hold whenever the test runs.
  // Only the type of myIpAddress is checked, because its value depends on the machine. In
  // shExpMatch a dot and a plus are literal, so 'a.b' does not match 'axb'. The /120 prefix covers
  // the 96 leading bits of a mapped address plus 24 bits of IPv4, which leaves just the last octet
  // free.
  const Case cases[] = {
      {"shExpMatch('a.b.c', '*.b.*')", "true"},
      {"shExpMatch('axb', 'a.b')", "false"},
      {"shExpMatch('a+b', 'a+b')", "true"},
      {"shExpMatch('abc', 'a?c')", "true"},
      {"isInNetEx('10.1.2.3', '10.1.0.0/16')", "true"},
      {"isInNetEx('10.2.2.3', '10.1.0.0/16')", "false"},
      {"isInNet('10.1.2.3', '10.2.0.0', '255.255.0.0')", "false"},
      {"isInNetEx('2001:db8::1', '2001:db8::/32')", "true"},
      {"isInNetEx('2001:db9::1', '2001:db8::/32')", "false"},
      {"isInNetEx('::ffff:10.0.0.1', '::ffff:10.0.0.0/120')", "true"},
      {"dnsResolve('127.0.0.1')", "127.0.0.1"},
      {"isResolvable('127.0.0.1')", "true"},
      {"typeof myIpAddress()", "string"},
      {"dnsDomainLevels('a.b.c')", "2"},
      {"localHostOrDomainIs('www', 'www.corp.test')", "true"},
      {"weekdayRange('XYZ')", "false"},
      {"weekdayRange('SUN', 'SAT')", "true"},
      {"dateRange('JAN', 'DEC')", "true"},
      {"timeRange(0, 0, 0, 23, 59, 59)", "true"},
  };
  for (const auto& c : cases) {
    // String() turns a boolean into "true" or "false"; FindProxyForURL has to return a string, and
    // a bare boolean would fail the run.
    std::string script = std::string("function FindProxyForURL(url, host) { return String(") + c.expr + "); }";
    std::string answer;
    ASSERT_EQ(xqv::pac_engine::FindProxy(xqv::pac_engine::BuildSource(script), "http://127.0.0.1/", "127.0.0.1",
                                         answer),
              xqv::pac_engine::Status::kOk)
        << c.expr;
    EXPECT_EQ(answer, c.want) << c.expr;
  }
}

TEST(PacHelpers, DateFollowsThePlatformClock) {
  // 2021-03-04T05:06:07Z, a Thursday.
  Vek::clock::UseManualClock(1614834367000000LL);
  std::string answer;
  auto status = xqv::pac_engine::FindProxy(
      xqv::pac_engine::BuildSource("function FindProxyForURL(u, h) { return new Date().toISOString() + "
                                   "weekdayRange('THU', 'GMT') + dateRange(2021, 'GMT'); }"),
      "http://127.0.0.1/", "127.0.0.1", answer);
  // Set back before the first ASSERT, which would leave the test on failure and keep the clock
  // frozen for later tests.
  Vek::clock::UseRealClock();
  ASSERT_EQ(status, xqv::pac_engine::Status::kOk);
  // The two trailing "true" are the results of weekdayRange and dateRange, joined to the date
  // text.
  EXPECT_EQ(answer, "2021-03-04T05:06:07.000Ztruetrue");
}

TEST(PacEngine, ConcurrentRunsFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. good may be
    // captured by reference, as every thread is joined before it is read or goes out of scope.
    threads.emplace_back([&good, t] {
      for (int i = 0; i < 20; ++i) {
        std::string answer;
        auto st = xqv::pac_engine::FindProxy(
            xqv::pac_engine::BuildSource("function FindProxyForURL(u, h) { return 'PROXY ' + h + ':80'; }"),
            "http://127.0.0." + std::to_string(t) + "/", "127.0.0." + std::to_string(t), answer);
        // Each thread asks for its own host, so an answer mixed up between threads fails the
        // comparison and is not counted. With 4 threads of 20 runs, only 80 means that every
        // answer was right.
        if (st == xqv::pac_engine::Status::kOk && answer == "PROXY 127.0.0." + std::to_string(t) + ":80") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace

namespace {

// Bounds that are already passed when the run starts, on the compile path and on the query path:
// every engine step fails cleanly (no abort), and the engine works again afterwards.
TEST(PacEngine, BoundsHitOutsideTheScriptFailCleanly) {
  using xqv::pac_engine::Status;
  // Run once under the default limits so that its text is already compiled. The later limited runs
  // of it then fail on the query path and not while compiling.
  const std::string cached = xqv::pac_engine::BuildSource("function FindProxyForURL(u, h) { return 'DIRECT'; }");
  std::string answer;
  ASSERT_EQ(xqv::pac_engine::FindProxy(cached, "http://127.0.0.1/", "127.0.0.1", answer), Status::kOk);
  struct Case {
    xqv::pac_engine::Limits limits;
    Status want;
  };
  // Limits holds microseconds first and bytes second. The first row allows 1 microsecond with
  // ample memory, the second 2 seconds with a single byte, so each row can hit only one bound.
  const Case cases[] = {
      {{1, 64u << 20}, Status::kTimedOut},
      {{2000000, 1}, Status::kOutOfMemory},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter makes a text the engine has not seen, so this run has to take the compile path.
    const std::string fresh =
        xqv::pac_engine::BuildSource("function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:" +
                                     std::to_string(++n) + "'; }");
    EXPECT_EQ(xqv::pac_engine::FindProxy(fresh, "http://127.0.0.1/", "127.0.0.1", answer, c.limits), c.want);
    EXPECT_EQ(xqv::pac_engine::FindProxy(cached, "http://127.0.0.1/", "127.0.0.1", answer, c.limits), c.want);
    // The default limits apply again, which shows that neither failed run damaged the engine or
    // the compiled script.
    ASSERT_EQ(xqv::pac_engine::FindProxy(cached, "http://127.0.0.1/", "127.0.0.1", answer), Status::kOk);
    EXPECT_EQ(answer, "DIRECT");
  }
}

}  // namespace

namespace {

// Runs that allocate as they loop end at their deadline: the run is cut where it stands, with no
// error handler, finalizer or collection of what it built running past its bound.
TEST(PacEngine, RunsEndAtTheirDeadlineHoweverTheyAllocate) {
  using xqv::pac_engine::Status;
  // The scripts differ in where the time goes: inside try blocks, in top-level code before any
  // query, in a chain nested as deep as the loop has run, in large buffers and in finalizers. This
  // local list hides the kScripts of the pacparser comparison.
  const char* const kScripts[] = {
      "function FindProxyForURL(u, h) { var a = []; for (;;) { try { a.push({x: a.length}); } catch (e) {} } }",
      "var a = []; for (;;) a.push([a.length]);\nfunction FindProxyForURL(u, h) { return 'DIRECT'; }",
      "function FindProxyForURL(u, h) { var o = null; for (;;) o = {n: o}; }",
      "function FindProxyForURL(u, h) { var a = []; for (;;) a.push(new ArrayBuffer(1000)); }",
      "function FindProxyForURL(u, h) { var a = []; for (;;) { try { a.push(new Array(100000)); } catch (e) {} } }",
      // Finalizers that never end, run by the collector and by reference counting.
      "function FindProxyForURL(u, h) {\n"
      "  for (var i = 0;; i++) { var o = {}; Duktape.fin(o, function () { for (;;) {} }); o = null; } }",
      "function FindProxyForURL(u, h) { var keep = [];\n"
      "  for (;;) { var o = {k: keep}; Duktape.fin(o, function () { try { for (;;) keep.push({}); } catch (e) {} });\n"
      "    keep.push(o); } }",
  };
  constexpr int64_t kBoundMs = 500;
  // The run works at most a fifth more than its bound (the thread's processor time, a little more
  // for the clock's steps); on the wall it gets more for a busy machine's scheduling.
  constexpr int64_t kAllowedWorkMs = kBoundMs * 6 / 5 + 50;
  constexpr int64_t kAllowedWallMs = kBoundMs * 6 / 5 + 1000;
  // The time limit is in microseconds, hence the factor of 1000; the memory limit is 32 MB.
  const xqv::pac_engine::Limits limits{kBoundMs * 1000, 32u << 20};
  // Counts the processor time of the calling thread only, so the check covers work that FindProxy
  // does on this thread and ignores time spent waiting for a processor.
  auto thread_cpu_ms = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  };
  for (const char* script : kScripts) {
    std::string answer;
    // Built before the clocks are read, so that only FindProxy is measured.
    const std::string source = xqv::pac_engine::BuildSource(script);
    const int64_t work_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    const Status status = xqv::pac_engine::FindProxy(source, "http://127.0.0.1/", "127.0.0.1", answer, limits);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(thread_cpu_ms() - work_start, kAllowedWorkMs) << script;
    EXPECT_LE(took.count(), kAllowedWallMs) << script;
    // Either bound may come first: a script that allocates quickly can use up its 32 MB well
    // before 500 ms have passed.
    EXPECT_TRUE(status == Status::kTimedOut || status == Status::kOutOfMemory) << xqv::pac_engine::StatusText(status)
                                                                               << ": " << script;
    ASSERT_EQ(xqv::pac_engine::FindProxy(xqv::pac_engine::BuildSource(kPlain), "http://127.0.0.1/", "127.0.0.1",
                                         answer),
              Status::kOk);
    EXPECT_EQ(answer, "PROXY 127.0.0.1:3128; DIRECT");
  }
}

// Distinct large scripts: what the engine keeps compiled stays inside the memory cap, and every
// script still answers.
TEST(PacEngine, CompiledScriptsStayInsideTheMemoryCap) {
  using xqv::pac_engine::Status;
  // Starts from a reset engine, so that scripts from earlier tests do not count towards the size.
  xqv::pac_engine::Reset();
  const xqv::pac_engine::Limits limits{5'000'000, 8u << 20};
  // A comment of 1 MB makes each script large without changing its answer. Sixteen such texts come
  // to twice the 8 MB cap, so the engine cannot simply keep them all.
  const std::string padding = "\n// " + std::string(1u << 20, 'p') + "\n";
  for (int i = 0; i < 16; ++i) {
    // The port makes each text distinct, and it also shows that the answer comes from this script
    // and not from another compiled one.
    const std::string script =
        "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:" + std::to_string(8000 + i) + "'; }" + padding;
    std::string answer;
    ASSERT_EQ(xqv::pac_engine::FindProxy(xqv::pac_engine::BuildSource(script), "http://127.0.0.1/", "127.0.0.1",
                                         answer, limits),
              Status::kOk)
        << i;
    EXPECT_EQ(answer, "PROXY 127.0.0.1:" + std::to_string(8000 + i));
    // Checked after every run, because the cap must hold while the scripts pile up and not only at
    // the end.
    EXPECT_LE(xqv::pac_engine::CachedScriptBytes(), limits.memory_bytes) << i;
  }
  // A script larger than the compiled scripts' share is compiled every time and never kept.
  const std::string huge = "function FindProxyForURL(u, h) { return 'DIRECT'; }\n// " + std::string(3u << 20, 'h');
  std::string answer;
  const uint64_t before = xqv::pac_engine::CompileCount();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(xqv::pac_engine::FindProxy(xqv::pac_engine::BuildSource(huge), "http://127.0.0.1/", "127.0.0.1", answer,
                                         limits),
              Status::kOk);
  }
  // Two runs add two compilations. Had the first run kept the script, the count would have risen
  // by only 1.
  EXPECT_EQ(xqv::pac_engine::CompileCount(), before + 2);
  EXPECT_LE(xqv::pac_engine::CachedScriptBytes(), limits.memory_bytes);
}

// An answer of many items comes back with its first items only.
TEST(PacEngine, AnAnswerKeepsItsFirstItems) {
  using xqv::pac_engine::kMaxAnswerItems;
  struct Case {
    const char* separator;
    size_t items;
    size_t want;
  };
  // Two rows go over the limit, one meets it exactly and must not lose an item, and one stays well
  // below it. The separators vary because the cut has to work for commas as well as semicolons.
  const Case cases[] = {{"; ", 20000, kMaxAnswerItems}, {",", 5000, kMaxAnswerItems},
                        {";", kMaxAnswerItems, kMaxAnswerItems}, {";", 3, 3}};
  for (const auto& c : cases) {
    // Ports count up from 1, so the items can be told apart and their order checked.
    const std::string script = "function FindProxyForURL(u, h) { var s = []; for (var i = 0; i < " +
                               std::to_string(c.items) + "; i++) s.push('PROXY 127.0.0.1:' + (i % 60000 + 1));" +
                               " return s.join('" + c.separator + "'); }";
    std::string answer;
    // The limits are generous, so that building 20000 items ends on the item limit and not on time
    // or memory.
    ASSERT_EQ(xqv::pac_engine::FindProxy(xqv::pac_engine::BuildSource(script), "http://127.0.0.1/", "127.0.0.1",
                                         answer, xqv::pac_engine::Limits{10'000'000, 64u << 20}),
              xqv::pac_engine::Status::kOk);
    const char separator = c.separator[0];
    // No item contains the separator, so the number of separators plus one is the number of items:
    // "a;b;c" has two and counts as 3.
    EXPECT_EQ(static_cast<size_t>(std::count(answer.begin(), answer.end(), separator)) + 1, c.want) << c.items;
    // rfind from position 0 only matches at the very start, so this checks that the kept items are
    // the first ones, in their order and with the script's own separator.
    EXPECT_EQ(answer.rfind("PROXY 127.0.0.1:1" + std::string(c.separator) + "PROXY 127.0.0.1:2", 0), 0u);
    // The cut must fall before a separator, or the answer would end in an empty item.
    EXPECT_NE(answer.back(), separator);
  }
}

}  // namespace
