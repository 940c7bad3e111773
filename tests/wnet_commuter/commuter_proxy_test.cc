// A transfer handle's own proxy choice: the list it takes from the proxy source, the scheme it
// retries with when a raw peer (as proxy) offers several, credentials refused and parked, bounded
// attempts; through the engine: a dead first proxy skipped, tinyproxy with Basic credentials
// (refused ones reported, the handle parked, stored ones and the status notice bring success), a
// redirect to a host routed through tinyproxy, and the process's proxy provider itself.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commuter_download_util.h"
#include "loopback_port.h"
#include "proxy_detection.h"
#include "raw_socket_peer.h"
#include "settings/settings.h"
#include "tinyproxy.h"
#include "wNet/commuter/commuter_proxy.h"

namespace commuter_test {
namespace {

using commuter::commuter_curlhandle;
using commuter::commuter_curlsession;
using commuter::kDecisionFail;
using commuter::kDecisionPark;
using commuter::kDecisionRetry;

// Builds one entry of a proxy list. Without the last two arguments the entry carries an empty user
// and password.
Vek::ProxyHost_s Entry(ProxyType type, const std::string& host, unsigned port, const std::string& user = {},
                       const std::string& password = {}) {
  Vek::ProxyHost_s entry;
  entry.type = type;
  entry.host = Vek::CStringT<char>(host);
  entry.port = port;
  entry.user = Vek::CSensitiveStringT<char>(std::string_view(user));
  entry.password = Vek::CSensitiveStringT<char>(std::string_view(password));
  return entry;
}

// A proxy source scripted by the test: lists by URL, a credential store, refused credentials.
class FakeProxySource : public commuter::commuter_proxy_source {
 public:
  // Registers itself as the process's proxy source and puts null back when it goes. Tests
  // therefore keep one at a time and declare it before the handles or the engine that ask it, so
  // that it is destroyed after them.
  FakeProxySource() { commuter::commuter_set_proxy_source(this); }
  ~FakeProxySource() override { commuter::commuter_set_proxy_source(nullptr); }

  // Runs the test's script while holding mu_. A script must not call Store or Refused, which lock
  // the same non-recursive mutex; it reads the fields directly instead.
  int proxies_for(const std::string& url, std::vector<Vek::ProxyHost_s>& list) override {
    std::lock_guard<std::mutex> guard(mu_);
    // Counted before the script runs, so pending answers count too and a test can tell whether a
    // handle asked again.
    ++lookups;
    return lists ? lists(url, list) : ProxyResult_NoProxy;
  }
  int stored_credentials(int, const std::string&, unsigned, Vek::CSensitiveStringT<char>& user,
                         Vek::CSensitiveStringT<char>& password) override {
    std::lock_guard<std::mutex> guard(mu_);
    ++store_asked;
    // An empty user means that nothing is stored; the output arguments are then left as they were.
    if (stored_user.empty()) return ProxyResult_NoProxy;
    user = Vek::CSensitiveStringT<char>(std::string_view(stored_user));
    password = Vek::CSensitiveStringT<char>(std::string_view(stored_password));
    return ProxyResult_Listed;
  }
  int credentials_refused(int, const std::string& host, unsigned port, const Vek::CSensitiveStringT<char>& user,
                          const Vek::CSensitiveStringT<char>&) override {
    std::lock_guard<std::mutex> guard(mu_);
    // Noted as user@host:port, without the password, in the form the tests compare with.
    refused.push_back(std::string(user.view()) + "@" + host + ":" + std::to_string(port));
    // Offers no other credentials in return, which is why the tests expect the handle to park
    // after such a report.
    return ProxyResult_NoProxy;
  }
  // Sets both values under one lock, so a lookup on another thread cannot see the new user with
  // the old password.
  void Store(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> guard(mu_);
    stored_user = user;
    stored_password = password;
  }
  // Returns a copy made under the lock, which a test can compare while lookups go on.
  std::vector<std::string> Refused() {
    std::lock_guard<std::mutex> guard(mu_);
    return refused;
  }

  // Assigned without the lock, so a test sets it before it makes a handle or starts the engine
  // that may call it. Left empty, the source answers that there is no proxy.
  std::function<int(const std::string& url, std::vector<Vek::ProxyHost_s>& list)> lists;
  int lookups = 0;
  int store_asked = 0;
  std::string stored_user;
  std::string stored_password;
  std::vector<std::string> refused;

 private:
  std::mutex mu_;
};

// One handle in a session of its own (kind 4, the engine's proxy choice), outside any engine.
struct LoneHandle {
  // The address goes into attr before the session is made from it, and into the curl handle as
  // well. The handle is then attached at index 0, the index the destructor detaches. Tests drive
  // it by calling its methods directly.
  explicit LoneHandle(const std::string& url, unsigned flags = 0, int kind = 4)
      : attr(L"lone", kind, L"", flags, 0), easy(curl_easy_init()) {
    attr.url = url;
    session = std::make_unique<commuter_curlsession>(1, nullptr, attr, nullptr);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals, for example for timeouts in name lookups.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    handle = new commuter_curlhandle(easy);
    session->attach(handle, 0, 0);
  }
  // Undoes the constructor from the outside in: the handle leaves the session, the session goes,
  // and the curl handle under both is cleaned up last.
  ~LoneHandle() {
    session->detach(0);
    session.reset();
    curl_easy_cleanup(easy);
  }
  commuter::commuter_session_attr_t attr;
  CURL* easy;
  std::unique_ptr<commuter_curlsession> session;
  commuter_curlhandle* handle;
};

TEST(CommuterProxyChoice, TheListIsTakenFromTheSourceOnceItIsFinal) {
  FakeProxySource source;
  struct Case {
    const char* name;
    int result;
    std::vector<Vek::ProxyHost_s> list;
    int type;  // the proxy in use
    std::string host;
    size_t kept;  // entries kept
    // False just for the pending answer, which must not be taken as the final list.
    bool resolved;
  };
  // In the third row four entries shrink to two: the direct ones at the end go and the first proxy
  // is used. The last row shrinks to nothing, which leaves the same state as having no proxy.
  const std::vector<Case> cases = {
      {"direct", ProxyResult_NoProxy, {}, ProxyType_Direct, "", 0, true},
      {"pending", ProxyResult_Pending, {Entry(ProxyType_Http, "127.0.0.1", 8)}, ProxyType_Direct, "", 0, false},
      {"trailing direct entries are dropped",
       ProxyResult_Listed,
       {Entry(ProxyType_Http, "127.0.0.1", 8), Entry(ProxyType_Socks5, "127.0.0.1", 9), Entry(ProxyType_Direct, "", 0),
        Entry(ProxyType_Direct, "", 0)},
       ProxyType_Http,
       "127.0.0.1",
       2,
       true},
      {"a list of direct entries only goes direct", ProxyResult_Listed, {Entry(ProxyType_Direct, "", 0)}, ProxyType_Direct, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source.lists = [&c](const std::string&, std::vector<Vek::ProxyHost_s>& list) {
      // Fills the list for the pending row too, so the test shows that entries coming with an
      // unfinished answer are not kept.
      list.insert(list.end(), c.list.begin(), c.list.end());
      return c.result;
    };
    source.lookups = 0;
    LoneHandle lone("http://127.0.0.1:1/x");
    lone.handle->apply_proxy();
    const commuter::commuter_proxy_state& state = lone.handle->proxy_state();
    EXPECT_EQ(state.type, c.type);
    EXPECT_EQ(state.host, c.host);
    EXPECT_EQ(state.list.size(), c.kept);
    EXPECT_EQ(state.resolved, c.resolved);
    // Applying again must not ask the source once the list is final, so lookups stays at 1; a
    // pending answer is asked for a second time, giving 2.
    lone.handle->apply_proxy();
    EXPECT_EQ(source.lookups, c.resolved ? 1 : 2);  // a pending answer is asked for again
  }
}

// The proxy is a raw peer answering the head of each case; what auth_retry makes of it.
TEST(CommuterProxyChoice, AuthRetryPicksTheStrongestOfferedSchemeThenParks) {
  FakeProxySource source;
  struct Case {
    const char* name;
    std::string reply;
    int code;  // what the engine hands auth_retry (the status)
    // The address of the identity provider, compared by the handle with a bearer challenge; empty
    // in the rows that do not use it.
    std::string identity_setting;
    int first;
    // The schemes left to libcurl after the first decision. CURLAUTH_ANY means that the reply did
    // not narrow them down.
    unsigned long mask;
    // In the rows that fail at once this second decision is not reached, as the second transfer is
    // skipped.
    int second;  // a second refusal on the same handle
  };
  // Ends without the blank line, so that the rows can add their challenges before closing the
  // head.
  const std::string k407 = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n";
  // Digest is listed after Basic and still wins, so strength decides and not the order in the
  // reply. A 403 is retried just when it carries a proxy challenge, and the mask then stays as it
  // was. The 401 whose challenge holds the configured address fails without a retry.
  const std::vector<Case> cases = {
      {"NTLM and Basic offered", k407 + "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n", 407, "",
       kDecisionRetry, CURLAUTH_NTLM, kDecisionPark},
      {"Digest and Basic offered",
       k407 + "Proxy-Authenticate: Basic realm=\"p\"\r\nProxy-Authenticate: Digest realm=\"p\", nonce=\"abc\"\r\n\r\n", 407,
       "", kDecisionRetry, CURLAUTH_DIGEST, kDecisionPark},
      {"Basic only", k407 + "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n", 407, "", kDecisionRetry, CURLAUTH_BASIC,
       kDecisionPark},
      {"403 without a challenge", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 403, "", kDecisionFail,
       CURLAUTH_ANY, kDecisionFail},
      {"403 with a proxy challenge", "HTTP/1.1 403 Forbidden\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
       403, "", kDecisionRetry, CURLAUTH_ANY, kDecisionPark},
      {"a bearer challenge of the identity provider",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer authorization_uri=\"https://id.test/account\"\r\n"
       "Content-Length: 0\r\n\r\n",
       401, "id.test/account", kDecisionFail, CURLAUTH_ANY, kDecisionFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wnet_test::RawSocketPeer proxy;
    ASSERT_TRUE(proxy.ok());
    proxy.SetReply(wnet_test::RawReply::Close(c.reply));
    const unsigned port = static_cast<unsigned>(proxy.port());
    source.lists = [port](const std::string&, std::vector<Vek::ProxyHost_s>& list) {
      // The entry has credentials from the start, so the second refusal has a user to report.
      list.push_back(Entry(ProxyType_Http, "127.0.0.1", port, "someone", "wrong"));
      return ProxyResult_Listed;
    };
    // The source lives across the rows, so reports of the row before would otherwise show up in
    // this one.
    source.refused.clear();
    platform::settings::Set(commuter::kIdentityProviderSetting, c.identity_setting);
    LoneHandle lone("http://127.0.0.1:1/x");
    // The handle has taken its proxy when this returns: there is no apply_proxy call here, and the
    // request below still reaches the peer. It comes before the transfer so that the handle sees
    // the reply.
    lone.handle->install_callbacks(0);
    // The result is not looked at; the row passes its status to auth_retry itself, in the place of
    // the engine.
    curl_easy_perform(lone.easy);
    ASSERT_TRUE(proxy.WaitForRequests(1, std::chrono::seconds(5)));
    // A request sent to a proxy names the whole address in its first line, where a direct one
    // would start with "GET /x".
    EXPECT_EQ(proxy.Requests()[0].rfind("GET http://127.0.0.1:1/x ", 0), 0u);  // it went through the proxy
    EXPECT_EQ(lone.handle->auth_retry(c.code), c.first);
    EXPECT_EQ(lone.handle->proxy_state().auth_mask, c.mask);
    // The first refusal may just mean that the wrong scheme was tried, so the credentials are not
    // reported yet.
    EXPECT_TRUE(source.refused.empty());
    if (c.first == kDecisionRetry) {
      curl_easy_perform(lone.easy);
      EXPECT_EQ(lone.handle->auth_retry(c.code), c.second);
      // One report after two refusals: the credentials count as wrong once they failed with the
      // retry as well.
      EXPECT_EQ(source.Refused(), std::vector<std::string>{"someone@127.0.0.1:" + std::to_string(port)});
    }
  }
  // The setting belongs to the process, and the last row left an address in it that later tests
  // must not see.
  platform::settings::Set(commuter::kIdentityProviderSetting, Json::Value());
}

TEST(CommuterProxyChoice, RetriesAreBoundedAndOnlyForTheEnginesOwnChoice) {
  FakeProxySource source;
  std::vector<Vek::ProxyHost_s> many;
  // Twelve proxies on ports 100 to 111, more than the retries allowed, so it is the bound and not
  // the end of the list that stops the handle.
  for (unsigned i = 0; i < 12; ++i) many.push_back(Entry(ProxyType_Http, "127.0.0.1", 100 + i));
  source.lists = [&many](const std::string&, std::vector<Vek::ProxyHost_s>& list) {
    list = many;
    return ProxyResult_Listed;
  };
  {
    // Each failure takes the next proxy; the eighth call gives up.
    LoneHandle lone("http://127.0.0.1:1/x");
    lone.handle->apply_proxy();
    for (unsigned i = 1; i <= 7; ++i) {
      EXPECT_EQ(lone.handle->auth_retry(CURLE_COULDNT_CONNECT), kDecisionRetry) << i;
      // The first failure moves from port 100 to 101 and the seventh reaches 107. The eighth call
      // fails although ports 108 to 111 were not tried.
      EXPECT_EQ(lone.handle->proxy_state().port, 100 + i);
    }
    EXPECT_EQ(lone.handle->auth_retry(CURLE_COULDNT_CONNECT), kDecisionFail);
  }
  {
    // The last proxy failing leaves a direct connection.
    source.lists = [](const std::string&, std::vector<Vek::ProxyHost_s>& list) {
      list.push_back(Entry(ProxyType_Http, "127.0.0.1", 7));
      return ProxyResult_Listed;
    };
    LoneHandle lone("http://127.0.0.1:1/x");
    lone.handle->apply_proxy();
    // auth_retry takes an HTTP status as well as a curl result; a 502 counts against the proxy in
    // the same way as a refused connection.
    EXPECT_EQ(lone.handle->auth_retry(502), kDecisionRetry);
    EXPECT_EQ(lone.handle->proxy_state().type, ProxyType_Direct);
    // Without a proxy in use the same 502 has no other route to try, so it is final.
    EXPECT_EQ(lone.handle->auth_retry(502), kDecisionFail);
  }
  {
    // A pending answer is asked for again and the transfer retried.
    source.lists = [](const std::string&, std::vector<Vek::ProxyHost_s>&) { return ProxyResult_Pending; };
    source.lookups = 0;
    LoneHandle lone("http://127.0.0.1:1/x");
    lone.handle->apply_proxy();
    EXPECT_EQ(lone.handle->auth_retry(CURLE_COULDNT_CONNECT), kDecisionRetry);
    // One lookup comes from apply_proxy and the second from auth_retry.
    EXPECT_EQ(source.lookups, 2);
  }
  // Handles that do not choose their own proxy never retry here.
  source.lists = [&many](const std::string&, std::vector<Vek::ProxyHost_s>& list) {
    list = many;
    return ProxyResult_Listed;
  };
  // Two ways to leave the choice to others: the session flag on an otherwise normal kind, and the
  // plain kind without flags. Both get the long list, so a retry would have had a proxy to move
  // to.
  for (const auto& [flags, kind] : std::vector<std::pair<unsigned, int>>{{commuter::kSessionNoEngineProxy, 4},
                                                                         {0u, commuter::kKindPlain}}) {
    LoneHandle lone("http://127.0.0.1:1/x", flags, kind);
    lone.handle->apply_proxy();
    EXPECT_EQ(lone.handle->auth_retry(407), kDecisionFail);
  }
  // Negotiate is passed over even where it is offered: next to Basic the answer is Basic, and
  // alone it is 0, no scheme.
  EXPECT_EQ(commuter::commuter_strongest_proxy_scheme(CURLAUTH_NEGOTIATE | CURLAUTH_BASIC), CURLAUTH_BASIC);
  EXPECT_EQ(commuter::commuter_strongest_proxy_scheme(CURLAUTH_NEGOTIATE), 0ul);
}

// A port nothing listens on.
int DeadPort() {
  // The peer takes a port of its own and gives it up on Stop. The number is read before that,
  // while the peer still listens.
  wnet_test::RawSocketPeer peer;
  const int port = peer.port();
  peer.Stop();
  return port;
}

TEST(CommuterProxyEngine, ADeadFirstProxyIsSkipped) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::kTinyproxy);
  wnet_test::TestFolder folder;
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string data = Pattern(5 * 1048576 + 1, 71);
  peer.Set(data, "\"d\"");
  wnet_test::Tinyproxy tinyproxy(folder, wnet_test::Tinyproxy::Auth::kNone);
  ASSERT_TRUE(tinyproxy.ok());
  FakeProxySource source;
  const unsigned dead = static_cast<unsigned>(DeadPort());
  const unsigned live = static_cast<unsigned>(tinyproxy.port());
  source.lists = [dead, live](const std::string&, std::vector<Vek::ProxyHost_s>& list) {
    // The order matters: the dead proxy comes first, so the download has to fail there before it
    // reaches the live one.
    list.push_back(Entry(ProxyType_Http, "127.0.0.1", dead));
    list.push_back(Entry(ProxyType_Http, "127.0.0.1", live));
    return ProxyResult_Listed;
  };
  const std::string path = folder.File("out.bin");
  EXPECT_EQ(DownloadOnce(peer.Url(), path, 0, peer.Url()), 0);
  EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
  // A matching hash alone would not prove the route, since a handle that runs out of proxies goes
  // direct and could reach the peer as well. The log shows that the live proxy carried the
  // request.
  EXPECT_NE(tinyproxy.log().find("GET http://127.0.0.1:"), std::string::npos);
}

TEST(CommuterProxyEngine, BasicCredentialsRefusedParkTheHandleUntilStoredOnesArrive) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::kTinyproxy);
  wnet_test::TestFolder folder;
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string data = Pattern(6 * 1048576 + 3, 72);
  peer.Set(data, "\"b\"");
  wnet_test::Tinyproxy tinyproxy(folder, wnet_test::Tinyproxy::Auth::kBasic);
  ASSERT_TRUE(tinyproxy.ok());
  FakeProxySource source;
  const unsigned port = static_cast<unsigned>(tinyproxy.port());
  // The provider lists a proxy with the credentials it has: stored ones once there are some.
  source.lists = [&source, port](const std::string&, std::vector<Vek::ProxyHost_s>& list) {
    // Reads the fields without locking because proxies_for already holds the mutex here. Until
    // Store is called the proxy gets a wrong pair; afterwards a new lookup would list the right
    // one.
    const std::string user = source.stored_user.empty() ? "intruder" : source.stored_user;
    const std::string password = source.stored_user.empty() ? "guess" : source.stored_password;
    list.push_back(Entry(ProxyType_Http, "127.0.0.1", port, user, password));
    return ProxyResult_Listed;
  };
  DownloadHarness h;
  h.Start();
  Transfer* t = h.NewTransfer(peer.Url());
  const std::string path = folder.File("out.bin");
  ASSERT_EQ(AddDownload(h, t, L"basic", path, 0, peer.Url()), 0);
  // Parking happens on the engine's side some time after the download is added, so the test polls
  // the engine's count for up to 20 seconds.
  ASSERT_TRUE(WaitFor([&] { return h.engine->stats().parked == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(source.Refused(), std::vector<std::string>{"intruder@127.0.0.1:" + std::to_string(port)});
  // Parked is not finished: the sink must not have been told of an end yet.
  EXPECT_EQ(h.sink.DidCalls(t), 0);
  EXPECT_EQ(peer.Ranges().size(), 0u);  // nothing got through
  // The store is filled before the notice below. The other way round, the handle could wake, find
  // the store still empty and be refused again.
  source.Store(wnet_test::kProxyUser, wnet_test::kProxyPassword);
  // Tells the engine to ask the store for credentials, which is what sets the parked handle going
  // again without the download being added anew.
  ASSERT_EQ(h.engine->commuter_set_option(commuter::kOptionProxyAuth, commuter::kCommuterProxyAuthAskStore), 0);
  ASSERT_TRUE(h.PumpUntilHandedBack({t}, std::chrono::seconds(60)));
  EXPECT_EQ(h.sink.Value("did_completed", t), 0);
  EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
  // The new pair must have been asked from the store. At least once is enough, as several handles
  // or attempts may ask.
  EXPECT_GE(source.store_asked, 1);
}

TEST(CommuterProxyEngine, ARedirectToAHostRoutedThroughTinyproxySwitchesRoute) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::kTinyproxy);
  wnet_test::TestFolder folder;
  RangePeer target;
  ASSERT_TRUE(target.ok());
  const std::string data = Pattern(5 * 1048576 + 7, 73);
  target.Set(data, "\"r\"");
  wnet_test::LoopbackHttpServer origin;
  ASSERT_TRUE(origin.ok());
  origin.SetResponse("/go", wnet_test::ScriptedResponse::Redirect(302, target.Url()));
  wnet_test::Tinyproxy tinyproxy(folder, wnet_test::Tinyproxy::Auth::kNone);
  ASSERT_TRUE(tinyproxy.ok());
  FakeProxySource source;
  // Cuts the path off the target's address, which leaves scheme, host and port as the prefix that
  // is routed through the proxy.
  const std::string routed = target.Url().substr(0, target.Url().find("/res"));
  const unsigned port = static_cast<unsigned>(tinyproxy.port());
  source.lists = [routed, port](const std::string& url, std::vector<Vek::ProxyHost_s>& list) {
    // The origin's own address gets no proxy, so the first request goes direct and the route
    // changes with the redirect.
    if (url.rfind(routed, 0) != 0) return ProxyResult_NoProxy;
    list.push_back(Entry(ProxyType_Http, "127.0.0.1", port));
    return ProxyResult_Listed;
  };
  const std::string path = folder.File("out.bin");
  // As the request engine adds it: the engine chooses no proxy, except for a redirect's new route.
  EXPECT_EQ(DownloadOnce(origin.Url("/go"), path, commuter::kSessionNoEngineProxy, std::string(),
                         [](CURL* easy) { curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L); }),
            0);
  EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
  // The target could also be reached directly on the loopback, so the proxy's log is needed to
  // show that the redirect took the new route.
  EXPECT_NE(tinyproxy.log().find("GET " + target.Url()), std::string::npos) << tinyproxy.log();
}

// The process's own proxy provider (manual rules naming tinyproxy) routes a download of the
// engine's own choice.
TEST(CommuterProxyEngine, TheProcesssProxyProviderRoutesTheEnginesChoice) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::kTinyproxy);
  wnet_test::TestFolder folder;
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string data = Pattern(5 * 1048576, 74);
  peer.Set(data, "\"p\"");
  wnet_test::Tinyproxy tinyproxy(folder, wnet_test::Tinyproxy::Auth::kNone);
  ASSERT_TRUE(tinyproxy.ok());
  // No FakeProxySource is made in this test, so the lookup goes to the process's own provider, and
  // the rule naming tinyproxy has to be in place before the download starts.
  wnet_test::ScopedManualProxy manual("127.0.0.1:" + std::to_string(tinyproxy.port()));
  ASSERT_TRUE(manual.ok());
  const std::string path = folder.File("out.bin");
  EXPECT_EQ(DownloadOnce(peer.Url(), path, 0, peer.Url()), 0);
  EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
  // Shows that the rule was used: without it the download could succeed directly with the same
  // hash.
  EXPECT_NE(tinyproxy.log().find("GET " + peer.Url()), std::string::npos) << tinyproxy.log();
}

}  // namespace
}  // namespace commuter_test
