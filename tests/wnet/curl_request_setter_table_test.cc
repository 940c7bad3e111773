// The public setters a request runner calls, one row each: the setter, and what the loopback server
// recorded or what the request reports afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"

namespace wnet_request_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

// The array holds 20 characters plus the terminating null, so the size checks below compare
// against sizeof(kBody) - 1, which is 20.
constexpr char kBody[] = "0123456789abcdefghij";  // what "/body" answers

// Keeps the request id of each call but only the latest totals, since libcurl can report progress
// many times in one transfer and only the final numbers are predictable.
class ProgressRecorder : public QV_webservice::IWPAdvDownloadingProgress {
 public:
  void OnDownloadingProgress(const Vek::CStringT<wchar_t>& requestId, double total, double now) override {
    ids.push_back(requestId);
    last_total = total;
    last_now = now;
  }
  std::vector<Vek::CStringT<wchar_t>> ids;
  double last_total = 0;
  double last_now = 0;
};

// Joins the pieces in arrival order, because a body may be handed over in several calls. The
// length starts at -1, so a listener that was not called cannot pass for one that was told 20.
class ContentRecorder : public QV_webservice::IDownloadContentListenter {
 public:
  void OnContentArrived(const Vek::CStringT<wchar_t>&, const char* data, unsigned offset, int, size_t count, int,
                        int64_t contentLength) override {
    bytes.append(data, count);
    offsets.push_back(offset);
    length = contentLength;
  }
  std::string bytes;
  std::vector<unsigned> offsets;
  int64_t length = -1;
};

// One line of the table. The loop runs set on a fresh request, emits it, compares the status and
// then hands check the requests that this row alone caused.
struct Row {
  const char* name;
  const char* path;  // what the request asks for
  // Applied to the request before it runs (answers false when the setter's own result is wrong).
  std::function<bool(CQVCUrlRequest&)> set;
  int status;  // the status SyncEmitRequest reports
  // Checks what the server recorded (every request of this row) and what the request reports.
  std::function<void(const std::vector<RecordedRequest>&, CQVCUrlRequest&)> check;
};

TEST(CurlRequestSetters, EachSetterShowsOnTheWireOrInTheRequest) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/body", ScriptedResponse::Text(200, kBody));
  server.SetResponse("/moved", ScriptedResponse::Redirect(302, "/body"));
  // Both recorders are declared outside the row loop, so they outlive the requests that hold
  // pointers to them; each request ends with its own iteration.
  ProgressRecorder progress;
  ContentRecorder content;

  const std::vector<Row> rows = {
      {"SetUserAgent", "/body", [](CQVCUrlRequest& r) { r.SetUserAgent(L"wnet-setter-test/2.0"); return true; }, 200,
       [](const auto& seen, CQVCUrlRequest&) { EXPECT_EQ(seen[0].Header("User-Agent"), "wnet-setter-test/2.0"); }},
      {"SetUsernamePassword (Basic by default)", "/body",
       [](CQVCUrlRequest& r) {
         // Basic needs no challenge: libcurl joins the two as user:pw, encodes that in Base64 and
         // sends dXNlcjpwdw== with the first request.
         r.SetUsernamePassword(L"user", Vek::CSensitiveStringT<wchar_t>(L"pw"));
         return true;
       },
       200, [](const auto& seen, CQVCUrlRequest&) { EXPECT_EQ(seen[0].Header("Authorization"), "Basic dXNlcjpwdw=="); }},
      {"SetHttpAuthType Digest waits for a challenge", "/body",
       [](CQVCUrlRequest& r) {
         // Digest needs a nonce from a 401 answer before it can compute anything. The server
         // answers 200 at once, so the credentials stay unsent.
         r.SetHttpAuthType(CURLAUTH_DIGEST);
         r.SetUsernamePassword(L"user", Vek::CSensitiveStringT<wchar_t>(L"pw"));
         return true;
       },
       200, [](const auto& seen, CQVCUrlRequest&) { EXPECT_FALSE(seen[0].HasHeader("Authorization")); }},
      {"SetFollowLocation 0 stops at the redirect", "/moved", [](CQVCUrlRequest& r) { r.SetFollowLocation(0); return true; },
       302, [](const auto& seen, CQVCUrlRequest& r) {
         // With following off, the 302 is itself the final answer: the emit still succeeds, and no
         // request for /body is recorded.
         EXPECT_EQ(seen.size(), 1u);
         EXPECT_EQ(r.GetResponseCode(), 302);
       }},
      {"SetFollowLocation 1 follows it", "/moved", [](CQVCUrlRequest& r) { r.SetFollowLocation(1); return true; }, 200,
       [](const auto& seen, CQVCUrlRequest& r) {
         // The redirect and its target are recorded separately, so the size has to be asserted
         // before seen[1] is read.
         ASSERT_EQ(seen.size(), 2u);
         EXPECT_EQ(seen[1].path, "/body");
         EXPECT_EQ(Body(r), kBody);
       }},
      {"RemoveCookie", "/body",
       [](CQVCUrlRequest& r) {
         // The && chain runs left to right and stops at the first wrong result, so both cookies
         // exist before one is removed. Removing an absent or empty name answers 0, and CookieFind
         // ignores case: "KEEP" finds "keep".
         return r.AddCookie(L"keep", Vek::CSensitiveStringT<char>("1")) == 1 &&
                r.AddCookie(L"drop", Vek::CSensitiveStringT<char>("2")) == 1 && r.RemoveCookie(L"drop") == 1 &&
                r.RemoveCookie(L"absent") == 0 && r.RemoveCookie(L"") == 0 && r.CookieFind("KEEP") == 1 &&
                r.CookieFind("drop") == 0;
       },
       200, [](const auto& seen, CQVCUrlRequest&) { EXPECT_EQ(seen[0].Header("Cookie"), "keep=1;"); }},
      {"SetMaxSpeed is kept for the runner", "/body", [](CQVCUrlRequest& r) { r.SetMaxSpeed(4096); return true; }, 200,
       [](const auto&, CQVCUrlRequest& r) { EXPECT_EQ(r.GetSessionMaxSpeed(), 4096); }},
      {"SetConnectionTimeout leaves a quick exchange alone", "/body",
       [](CQVCUrlRequest& r) { r.SetConnectionTimeout(5); return true; }, 200,
       [](const auto&, CQVCUrlRequest& r) { EXPECT_EQ(Body(r), kBody); }},
      {"SetDownloadingProgress", "/body",
       [&progress](CQVCUrlRequest& r) { return r.SetDownloadingProgress(&progress, 0) == 1; }, 200,
       [&progress](const auto&, CQVCUrlRequest&) {
         // back() needs at least one call. The last call must show the finished transfer, 20 of 20
         // bytes.
         ASSERT_FALSE(progress.ids.empty());
         EXPECT_EQ(progress.ids.back(), L"request-under-test");
         EXPECT_EQ(progress.last_total, static_cast<double>(sizeof(kBody) - 1));
         EXPECT_EQ(progress.last_now, static_cast<double>(sizeof(kBody) - 1));
       }},
      {"SetContentProgress", "/body", [&content](CQVCUrlRequest& r) { return r.SetContentProgress(&content, 7) == 1; },
       200, [&content](const auto&, CQVCUrlRequest& r) {
         // The offset given to the setter comes back unchanged with each piece; it is not advanced
         // by the bytes already delivered, so any number of pieces report 7.
         EXPECT_EQ(content.bytes, kBody);
         EXPECT_EQ(content.length, static_cast<int64_t>(sizeof(kBody) - 1));
         for (unsigned offset : content.offsets) EXPECT_EQ(offset, 7u);
         EXPECT_EQ(r.GetContentOffset(), 7u);
         EXPECT_EQ(r.GetResponseDataLen(), 0u);  // the listener took the body
       }},
      {"Progress setters without a listener", "/body",
       [](CQVCUrlRequest& r) { return r.SetDownloadingProgress(nullptr, 0) == 1 && r.SetContentProgress(nullptr, 0) == 1; },
       200, [](const auto&, CQVCUrlRequest& r) { EXPECT_EQ(Body(r), kBody); }},
      {"SetAsNeedFreshConnection", "/body", [](CQVCUrlRequest& r) { r.SetAsNeedFreshConnection(1); return true; }, 200,
       [](const auto& seen, CQVCUrlRequest&) { EXPECT_EQ(seen.size(), 1u); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The server's record grows over the whole table, so this count marks where the row begins.
    // The first four rows cause one request each; the row that follows the redirect therefore
    // starts at 4 and gets entries 4 and 5.
    const size_t before = server.RequestCount();
    TestRequest t(server.Url(row.path));
    ASSERT_TRUE(row.set(t.request));
    int status = 0;
    // The result 1 means that the exchange completed, not that the HTTP status was a success: the
    // row stopping at a 302 passes here too.
    ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << curl_easy_strerror(static_cast<CURLcode>(t.request.GetCurlErrorCode()));
    EXPECT_EQ(status, row.status);
    const std::vector<RecordedRequest> all = server.Requests();
    row.check(std::vector<RecordedRequest>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), t.request);
  }
}

TEST(CurlRequestSetters, UrlCodingFormsAgree) {
  struct Case {
    std::string text;
    int plus_as_space;
    std::string decoded;
  };
  // A plus becomes a space only when the flag is 1, while %20 does so either way. The third row is
  // a three-byte UTF-8 character and a slash; the slash is no hex digit, so it also ends the \xAC
  // escape.
  const std::vector<Case> cases = {
      {"a%20b+c", 1, "a b c"},
      {"a%20b+c", 0, "a b+c"},
      {"%E2%82%AC%2F", 0, "\xE2\x82\xAC/"},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    // The old content must be replaced even when the input is empty; otherwise the last case would
    // still read "stale".
    Vek::CStringT<char> out("stale");
    ASSERT_EQ(CQVCUrlRequest::UrlDecode_s(Vek::CStringT<char>(c.text), out, c.plus_as_space), 1) << c.text;
    EXPECT_EQ(out.str(), c.decoded) << c.text;
    // Encoding the decoded text with and without a handle gives the same, and decodes back.
    CQVCUrlRequest request(0, 0, L"", 0, 0, 0);
    Vek::CStringT<char> encoded;
    Vek::CStringT<char> encodedStatic;
    ASSERT_EQ(request.UrlEncode(out, encoded), 1);
    ASSERT_EQ(CQVCUrlRequest::UrlEncode_s(out, encodedStatic), 1);
    EXPECT_EQ(encoded.str(), encodedStatic.str());
    Vek::CStringT<char> back;
    // Decoding with the flag at 0 leaves a plus alone, so "a b c" returns intact only if the
    // encoder did not write its spaces as plus signs.
    ASSERT_EQ(CQVCUrlRequest::UrlDecode_s(encoded, back, 0), 1);
    EXPECT_EQ(back.str(), c.decoded);
  }
}

}  // namespace
}  // namespace wnet_request_test
