// Request signing: HMAC-SHA256 against RFC 4231, the canonical texts, a non-ASCII key against the
// openssl tool, the texts the host signs itself and the signature header.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <string>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "server_process.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "wNet/request/request_signing.h"

namespace wnet_request_test {
namespace {

using QV_webservice::httprequest::HmacSha256;
using QV_webservice::httprequest::RecordedPostPairs;
using QV_webservice::httprequest::SignCanonicalText;
using QV_webservice::httprequest::SignPairs;

// Writes the high four bits of a byte first, so 0xb0 becomes "b0" and 32 bytes give 64 lowercase
// digits, the form in which the expected MACs below are spelled.
std::string Hex(const std::array<uint8_t, 32>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Base64(const std::array<uint8_t, 32>& bytes) {
  // 32 bytes encode to 44 Base64 characters (eleven groups of four, the last one padded); the 45th
  // place holds the terminating zero EVP_EncodeBlock writes, which the conversion to std::string
  // relies on.
  char out[45] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), bytes.data(), 32);
  return out;
}

TEST(RequestSigning, Rfc4231Vectors) {
  std::string key4;
  // The bytes 0x01 to 0x19 in order, 25 in all.
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  // The keys fall on both sides of SHA-256's 64-byte block: those of 4, 20 and 25 bytes are padded
  // with zeros, those of 131 bytes are hashed first. The last row also has data longer than a
  // block.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(HmacSha256(c.key.data(), c.key.size(), c.data.data(), c.data.size())), c.mac);
  }
}

TEST(RequestSigning, CanonicalTextsAndNames) {
  const std::wstring key = L"k";
  // The expected signature is computed without SignCanonicalText, from the canonical text spelled
  // out in the table; its one-byte key "k" is the UTF-8 form of the L"k" passed below.
  auto macOf = [](const std::string& text) { return Base64(HmacSha256("k", 1, text.data(), text.size())); };
  struct Case {
    const char* name;
    SignPairs pairs;
    RecordedPostPairs request_pairs;
    const char* canonical;
    const char* names;
  };
  // Each text is the path, an "&" and the key=value pairs joined by "&" in key order. Without
  // pairs the "&" after the path stays. When both sources hold the key "a", the request's 9
  // replaces the 1 and the name is listed once.
  const Case cases[] = {
      {"no pairs", {}, {}, "request-uri=/a&", ""},
      {"ordered by key", {{L"b", "2"}, {L"a", "1"}}, {}, "request-uri=/a&a=1&b=2", "a,b"},
      {"the request's post pair wins", {{L"a", "1"}}, {{L"a", Vek::CSensitiveStringT<char>("9")}},
       "request-uri=/a&a=9", "a"},
      {"request pairs join", {{L"b", "2"}}, {{L"c", Vek::CSensitiveStringT<char>("3")}}, "request-uri=/a&b=2&c=3", "b,c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignPairs pairs = c.pairs;
    Vek::CStringT<char> names;
    // The caller supplies the header's name; signing appends the Base64 text to what is already
    // there.
    Vek::CStringT<wchar_t> header(L"QX-NSGN: ");
    ASSERT_EQ(SignCanonicalText(pairs, c.request_pairs, names, header, Vek::CSensitiveStringT<wchar_t>(L"k"), L"/a"), 1);
    EXPECT_EQ(names.str(), c.names);
    EXPECT_EQ(Vek::WideToUtf8(header.view()), "QX-NSGN: " + macOf(c.canonical));
    // 9 characters for "QX-NSGN: " and 44 for the Base64 of a 32-byte MAC.
    EXPECT_EQ(header.GetLength(), 9 + 44);
  }
  SignPairs pairs;
  // Both outputs start with text in them, so a refused call that cleared or appended to either
  // would show.
  Vek::CStringT<char> names("untouched");
  Vek::CStringT<wchar_t> header(L"h");
  // An empty key, and on the next line an empty path, is refused with 0 before either output is
  // touched.
  EXPECT_EQ(SignCanonicalText(pairs, {}, names, header, Vek::CSensitiveStringT<wchar_t>(), L"/a"), 0);
  EXPECT_EQ(SignCanonicalText(pairs, {}, names, header, Vek::CSensitiveStringT<wchar_t>(L"k"), L""), 0);
  EXPECT_EQ(names.str(), "untouched");
  EXPECT_EQ(header.view(), L"h");
}

TEST(RequestSigning, NonAsciiKeyUsesAllItsUtf8Bytes) {
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  WNET_SKIP_UNLESS_BINARY("/usr/bin/openssl");
  // The accented and Cyrillic letters take two bytes each in UTF-8, so a key length counted in
  // wide characters would cut off the key's tail and give another MAC.
  const std::wstring key = L"cl\u00e9-\u043a\u043b\u044e\u0447";  // 14 UTF-8 bytes, 9 characters
  SignPairs pairs{{L"n", "v"}};
  Vek::CStringT<char> names;
  Vek::CStringT<wchar_t> header;
  ASSERT_EQ(SignCanonicalText(pairs, {}, names, header, Vek::CSensitiveStringT<wchar_t>(std::wstring_view(key)), L"/p"), 1);
  // Written without a newline at the end, since openssl hashes each byte of the file and one more
  // would change the MAC.
  ASSERT_TRUE(folder.WriteFile("canonical", "request-uri=/p&n=v"));
  wnet_test::ServerProcess openssl;
  wnet_test::ProcessSpec spec;
  spec.binary = "/usr/bin/openssl";
  // With -binary the tool writes the raw 32 bytes instead of a line of hex text. The key goes in
  // as UTF-8, the encoding the signing is expected to use.
  spec.args = {"dgst", "-sha256", "-binary", "-out", folder.File("mac"), "-hmac", Vek::WideToUtf8(key),
               folder.File("canonical")};
  spec.log_file = folder.File("openssl.log");
  ASSERT_TRUE(openssl.Start(spec));
  ASSERT_TRUE(openssl.WaitForExit(std::chrono::seconds(20)));
  EXPECT_EQ(openssl.Stop(), 0) << openssl.LogText();
  const std::string mac = folder.ReadFile("mac");
  // Must stop the test on a mismatch: the copy below writes as many bytes as the file held into an
  // array of 32.
  ASSERT_EQ(mac.size(), 32u);
  std::array<uint8_t, 32> bytes{};
  std::copy(mac.begin(), mac.end(), bytes.begin());
  // The header started out empty, so it holds the Base64 text alone, with no name before it.
  EXPECT_EQ(Vek::WideToUtf8(header.view()), Base64(bytes));
}

TEST(RequestSigning, TextsTheHostSigns) {
  // The request is only filled in here and not emitted, so nothing has to listen at this address.
  TestRequest t("http://127.0.0.1:1/s");
  t.request.SetUserAgent(L"  Agent/1 ");
  ASSERT_EQ(t.request.AddHeader(L"QX-CAP: cap ", L"QX-CAP", L"cap "), 1);
  ASSERT_EQ(t.request.AddHeader(L"QX-CID: cid", L"QX-CID", L"cid"), 1);
  Vek::CStringT<char> header;
  t.request.GenSignString_Header(header);
  // The user agent comes first, then the two header values, joined without separators and with the
  // blanks around them trimmed.
  EXPECT_EQ(header.str(), "Agent/1capcid");

  ASSERT_EQ(t.request.AddCookie(L"wpk", Vek::CSensitiveStringT<char>(" w ")), 1);
  ASSERT_EQ(t.request.AddCookie(L"_QX_MTG_TRACK_ID", Vek::CSensitiveStringT<char>("m")), 1);
  Vek::CSensitiveStringT<char> cookies;
  t.request.GenSignString_Cookie(cookies);
  EXPECT_EQ(cookies, "wm");
  ASSERT_EQ(t.request.AddCookie(L"wak", Vek::CSensitiveStringT<char>("k")), 1);
  t.request.GenSignString_Cookie(cookies);
  // The second call replaces the earlier text; appending would have given "wmwmk".
  EXPECT_EQ(cookies, "wmk");

  // While the request has no post data the output keeps what it held, hence the seeded text.
  Vek::CSensitiveStringT<char> post("unchanged");
  t.request.GenSignString_PostData(post);
  EXPECT_EQ(post, "unchanged");
  ASSERT_EQ(t.request.AddPostKeyValue(L"b", L"2"), 1);
  ASSERT_EQ(t.request.AddPostKeyValue(L"A", L"1"), 1);
  ASSERT_EQ(t.request.AddPostKeyValue(L"c", L"3"), 1);
  t.request.GenSignString_PostData(post);
  // The values follow the order of their keys (A, b, c), not the order of adding, which would give
  // "213".
  EXPECT_EQ(post, "123");
  std::string raw = "raw-body";
  ASSERT_EQ(t.request.AddPostContent(raw.data(), static_cast<unsigned>(raw.size()), 1,
                                     CQVCUrlRequest::EncodedType_Json, CQVCUrlRequest::ContentEncoding_None),
            1);
  t.request.GenSignString_PostData(post);
  // Once a raw body is set it alone is the text, although the three pairs were added before it.
  EXPECT_EQ(post, "raw-body");
}

TEST(RequestSigning, SignatureHeaderTwiceLeavesTheSecond) {
  wnet_test::LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/signed", wnet_test::ScriptedResponse::Text(200, "ok"));
  TestRequest t(server.Url("/signed"));
  t.request.AddSignatureHead("");  // nothing
  t.request.AddSignatureHead("QX-NSGN: first");
  t.request.AddSignatureHead("QX-NSGN: second");
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
  ASSERT_EQ(server.RequestCount(), 1u);
  int count = 0;
  const auto requests = server.Requests();
  // Counts the header in what the server received, because looking up a single value by name would
  // not reveal a duplicate.
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "QX-NSGN") ++count;
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(server.Requests()[0].Header("QX-NSGN"), "second");
}

}  // namespace
}  // namespace wnet_request_test
