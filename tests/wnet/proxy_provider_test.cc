// The proxy provider's answers turned into request proxy lists, and the credential store behind
// GetAuthInfo, ProxyAuthFailed and the user's input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/main_loop.h"
#include "settings/settings.h"
#include "veklib/utf8.h"
#include "wNet/proxy/proxy_provider.h"

namespace {

using VorlProxy::ProxyProvider;

// Stands in for the UI side of the provider: it keeps each credential prompt as one string, so a
// test can check both how many prompts came and what they carried.
class RecordingSink : public VorlProxy::IProxyProviderSink {
 public:
  void PromptProxyCredentials(const Vek::CStringT<wchar_t>& host, unsigned port,
                              const Vek::CStringT<wchar_t>& message) override {
    prompts.push_back(std::wstring(host.view()) + L":" + std::to_wstring(port) + std::wstring(message.view()));
  }
  int IsDetectWaitLimited() override { return 0; }
  int IsProxyDetectDisabled() override { return 0; }
  void* GetCredentialStorage() override { return nullptr; }
  Vek::CStringT<wchar_t> GetSinkText() override { return Vek::CStringT<wchar_t>(); }
  void OnProxyDetectStatus() override {}

  std::vector<std::wstring> prompts;
};

class ProxyProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // The provider is a process-wide singleton, so stored credentials and the sink pointer outlive a
  // test body. Resetting both before and after each test keeps one test's state out of the next,
  // and drops the pointer to a sink that lived on the test's stack.
  static void Reset() {
    ProxyProvider::GetInstance().BeforeTerm();
    ProxyProvider::GetInstance().ClearAuthInfo();
    ProxyProvider::GetInstance().SetSink(nullptr);
  }
  // Flattens a list to "type host:port user/password;" per entry, so order, types and credentials
  // are compared in one string. Credentials appear only when the user is non-empty; a direct
  // entry, with no host and port 0, reads "0 :0;".
  static std::string Describe(const std::vector<Vek::ProxyHost_s>& list) {
    std::string out;
    for (const auto& entry : list) {
      out += std::to_string(entry.type) + " " + entry.host.str() + ":" + std::to_string(entry.port);
      if (!entry.user.IsEmpty()) out += " " + entry.user.Reveal().str() + "/" + entry.password.Reveal().str();
      out += ";";
    }
    return out;
  }
};

// A resolver's answer given as PAC items.
VorlProxy::ProxyInfo Answer(std::string_view items) {
  VorlProxy::ProxyInfo info;
  while (!items.empty()) {
    const size_t end = items.find(';');
    // For the last item end is npos, and substr then takes the whole remainder. A space after a
    // semicolon stays in the item and is left to FromPacString.
    const VorlProxy::ProxyServer server = VorlProxy::ProxyServer::FromPacString(items.substr(0, end));
    if (server.is_valid()) info.AddServer(server);
    if (end == std::string_view::npos) break;
    items.remove_prefix(end + 1);
  }
  // Conversion accepts the answer only with a completed status; the pending case below sets -1 and
  // gets no list.
  info.status = 0;
  return info;
}

TEST_F(ProxyProviderTest, AnswersBecomeListsEndingWithDirect) {
  struct Case {
    const char* answer;
    ProxyResult result;
    const char* list;
  };
  // A lone DIRECT yields no list at all. Otherwise a leading DIRECT moves behind the proxies, one
  // in the middle keeps its place without a second being appended, and a list without one gains it
  // at the end. The unparsable "bogus" item is dropped, and the user "a b" comes out as "a%20b"
  // with an empty password after the slash.
  const Case cases[] = {
      {"PROXY 127.0.0.1:3128", ProxyResult_Listed, "1 127.0.0.1:3128;0 :0;"},
      {"DIRECT", ProxyResult_NoProxy, ""},
      {"PROXY 127.0.0.1:1; DIRECT", ProxyResult_Listed, "1 127.0.0.1:1;0 :0;"},
      {"DIRECT; PROXY 127.0.0.1:1", ProxyResult_Listed, "1 127.0.0.1:1;0 :0;"},
      {"PROXY 127.0.0.1:1; DIRECT; SOCKS5 127.0.0.1:2", ProxyResult_Listed, "1 127.0.0.1:1;0 :0;3 127.0.0.1:2;"},
      {"HTTPS 127.0.0.1:4; SOCKS 127.0.0.1:5; bogus", ProxyResult_Listed, "4 127.0.0.1:4;2 127.0.0.1:5;0 :0;"},
      {"PROXY a b@127.0.0.1:6", ProxyResult_Listed, "1 127.0.0.1:6 a%20b/;0 :0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Conversion also stores credentials found in an answer, so each case starts from an empty
    // store.
    ProxyProvider::GetInstance().ClearAuthInfo();
    const VorlProxy::ProxyInfo info = Answer(c.answer);
    Vek::arrProxysWithRet_s out;
    ProxyProvider::GetInstance().ConvertFromProxyInfoToProxyHost(&info, out);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(Describe(out.proxys), c.list);
  }
  // An answer not from a completed resolution is no list.
  VorlProxy::ProxyInfo pending = Answer("PROXY 127.0.0.1:1");
  pending.status = -1;
  Vek::arrProxysWithRet_s out;
  // Preset to the opposite value, so the check below passes only if the conversion writes the
  // result itself.
  out.result = ProxyResult_Listed;
  ProxyProvider::GetInstance().ConvertFromProxyInfoToProxyHost(&pending, out);
  EXPECT_EQ(out.result, ProxyResult_NoProxy);
  EXPECT_TRUE(out.proxys.empty());
}

TEST_F(ProxyProviderTest, StoredCredentialsWinAndAnswerCredentialsAreLearnt) {
  ProxyProvider& provider = ProxyProvider::GetInstance();
  // The final 0 means the user confirmed the input; a cancelled prompt passes 1. The password
  // consists of characters that have meaning in a proxy URL, to exercise the escaping.
  provider.UserInputUsernamePasswordForProxy(L"127.0.0.1", 7, L"user name", Vek::CSensitiveStringT<wchar_t>(L":@%;"), 0);
  VorlProxy::ProxyInfo info;
  // Port 7 already has stored credentials, which must override "other:pw"; port 8 has none, so
  // "learnt:pw" is used and remembered.
  info.AddServer(VorlProxy::ProxyServer::FromURI("other:pw@127.0.0.1:7", VorlProxy::ProxyServer::SCHEME_HTTP));
  info.AddServer(VorlProxy::ProxyServer::FromURI("learnt:pw@127.0.0.1:8", VorlProxy::ProxyServer::SCHEME_HTTP));
  info.status = 0;
  Vek::arrProxysWithRet_s out;
  provider.ConvertFromProxyInfoToProxyHost(&info, out);
  ASSERT_EQ(out.result, ProxyResult_Listed);
  // Credentials are percent-encoded in the list: the space becomes %20, and ":@%;" becomes
  // %3A%40%25%3B.
  EXPECT_EQ(Describe(out.proxys), "1 127.0.0.1:7 user%20name/%3A%40%25%3B;1 127.0.0.1:8 learnt/pw;0 :0;");
  Vek::CSensitiveStringT<char> user;
  Vek::CSensitiveStringT<char> password;
  EXPECT_EQ(provider.GetAuthInfo(ProxyType_Http, "127.0.0.1", 8, user, password), ProxyResult_Listed);
  EXPECT_EQ(user, "learnt");
  // Both strings still hold the port 8 credentials here, so the emptiness check shows that a
  // failed lookup clears its outputs.
  EXPECT_EQ(provider.GetAuthInfo(ProxyType_Http, "127.0.0.1", 9, user, password), ProxyResult_NoProxy);
  EXPECT_TRUE(user.IsEmpty() && password.IsEmpty());
}

TEST_F(ProxyProviderTest, RejectedCredentialsAreForgottenAndTheSinkIsAskedOnTheMainThread) {
  // The loop has to exist before ProxyAuthFailed is called, because the prompt is then queued to
  // it rather than delivered inside the call.
  host::MainLoop loop;
  RecordingSink sink;
  ProxyProvider& provider = ProxyProvider::GetInstance();
  provider.SetSink(&sink);
  struct Case {
    const char* stored_password;  // null: nothing stored
    const char* rejected_password;
    ProxyResult result;
    bool still_stored;
    bool prompted;
  };
  // A rejection removes the stored entry only if the password matches it, raw or encoded. A
  // mismatch such as "older" means the store has changed since that attempt, so the result is
  // Listed and nobody is prompted.
  const Case cases[] = {
      {"p w", "p w", ProxyResult_NoProxy, false, true},     // the stored ones, raw
      {"p w", "p%20w", ProxyResult_NoProxy, false, true},   // the stored ones, URL-encoded
      {"p w", "older", ProxyResult_Listed, true, false},    // others remain to retry with
      {nullptr, "any", ProxyResult_NoProxy, false, true},   // nothing stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rejected_password);
    provider.ClearAuthInfo();
    sink.prompts.clear();
    if (c.stored_password != nullptr) {
      provider.UserInputUsernamePasswordForProxy(L"127.0.0.1", 3128, L"u",
                                                 Vek::CSensitiveStringT<wchar_t>(std::wstring_view(Vek::Utf8ToWide(c.stored_password))), 0);
    }
    EXPECT_EQ(provider.ProxyAuthFailed(ProxyType_Http, "127.0.0.1", 3128, "u", c.rejected_password), c.result);
    EXPECT_TRUE(sink.prompts.empty());  // never on the calling thread while a main loop exists
    // Delivers the queued prompt, and gives an unwanted one time to show up in the case that
    // expects none.
    loop.RunFor(std::chrono::milliseconds(30));
    Vek::CSensitiveStringT<char> user;
    Vek::CSensitiveStringT<char> password;
    EXPECT_EQ(provider.GetAuthInfo(ProxyType_Http, "127.0.0.1", 3128, user, password) == ProxyResult_Listed,
              c.still_stored);
    EXPECT_EQ(sink.prompts.size(), c.prompted ? 1u : 0u);
    // EXPECT_EQ does not stop the test, so the emptiness check keeps a missing prompt from
    // indexing an empty vector.
    if (c.prompted && !sink.prompts.empty()) {
      EXPECT_EQ(sink.prompts[0], L"127.0.0.1:3128");
    }
  }
}

TEST_F(ProxyProviderTest, CancelledInputChangesNothingAndPortsAreDistinct) {
  ProxyProvider& provider = ProxyProvider::GetInstance();
  provider.UserInputUsernamePasswordForProxy(L"127.0.0.1", 1, L"u", Vek::CSensitiveStringT<wchar_t>(L"p"), 1);
  Vek::CSensitiveStringT<char> user;
  Vek::CSensitiveStringT<char> password;
  EXPECT_EQ(provider.GetAuthInfo(ProxyType_Http, "127.0.0.1", 1, user, password), ProxyResult_NoProxy);
  provider.UserInputUsernamePasswordForProxy(L"127.0.0.1", 1, L"u", Vek::CSensitiveStringT<wchar_t>(L"p"), 0);
  // A second input for the same host and port replaces the first: the store stays at one entry and
  // returns "v" and "q".
  provider.UserInputUsernamePasswordForProxy(L"127.0.0.1", 1, L"v", Vek::CSensitiveStringT<wchar_t>(L"q"), 0);
  EXPECT_EQ(provider.AuthInfoStore().size(), 1u);
  EXPECT_EQ(provider.GetAuthInfo(ProxyType_Http, "127.0.0.1", 1, user, password), ProxyResult_Listed);
  EXPECT_EQ(user, "v");
  EXPECT_EQ(password, "q");
  EXPECT_EQ(provider.GetAuthInfo(ProxyType_Http, "127.0.0.1", 2, user, password), ProxyResult_NoProxy);
  // Hosts are matched as text, so "localhost" does not find the entry for 127.0.0.1.
  EXPECT_EQ(provider.GetAuthInfo(ProxyType_Http, "localhost", 1, user, password), ProxyResult_NoProxy);
}

}  // namespace
