// Gzip bodies that the content policy asked for are decoded after the transfer, in memory and as
// download files; a body named otherwise, a broken one or one that would expand beyond the limit
// stays as received.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "curl_request_test_util.h"
#include "raw_socket_peer.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "wnetutils/gzip.h"
#include "wnetutils/vorl_crypto_util.h"

namespace wnet_request_test {
namespace {

using QV_webservice::httprequest::RequestVerb_Get;
using wnet_test::RawReply;
using wnet_test::RawSocketPeer;
using wnet_test::TestFolder;

std::string Gzip(const std::string& plain) {
  std::string packed;
  EXPECT_EQ(wnetutils::GzipCompress(plain, packed), wnetutils::GzipStatus::kOk);
  return packed;
}

std::string Answer(const std::string& encoding, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Encoding: " + encoding + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct BodyCase {
  const char* name;
  std::string encoding;
  std::string body;
  std::string expected;
  int big = 0;  // the request allows big responses
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class GzipResponse : public ::testing::TestWithParam<BodyCase> {};

TEST_P(GzipResponse, DecodedOnlyWhenWholeAndBounded) {
  const BodyCase& c = GetParam();
  QV_webservice::WNetCryptoUtilImp crypto;  // the platform's crypto utility decodes
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close(Answer(c.encoding, c.body)));
  TestRequest t(peer.BaseUrl() + "/g");
  t.request.SetBigRspFlag(c.big);
  ContentPolicy_s policy;
  policy.gzip = 1;
  t.request.SetContentPolicy(policy);
  t.request.SetAsNeedParseResponseHead();
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  EXPECT_TRUE(Body(t.request) == c.expected) << Body(t.request).size() << " bytes";
}

const std::string kPlain = "{\"decoded\":true}";
const std::string kBomb = Gzip(std::string(3u << 20, 'x'));  // 3 MiB of text in a few KiB
// 20 MiB in about 20 KiB: far past what a body of its size decodes to.
const std::string kBigBomb = Gzip(std::string(20u << 20, 'x'));

// 3 MiB of text that packs about 2:1, as a large JSON answer would.
std::string LargeText() {
  std::string text(3u << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = "{}[],:\"abcdefghij0123456789"[x % 28];
  }
  return text;
}
const std::string kLargeText = LargeText();

INSTANTIATE_TEST_SUITE_P(
    Cases, GzipResponse,
    ::testing::Values(BodyCase{"Gzip", "gzip", Gzip(kPlain), kPlain},
                      BodyCase{"CapitalsNotDecoded", "GZIP", Gzip(kPlain), Gzip(kPlain)},
                      BodyCase{"BrokenKeptAsReceived", "gzip", "not gzip at all", "not gzip at all"},
                      BodyCase{"BeyondTheLimitKeptAsReceived", "gzip", kBomb, kBomb},
                      // A request that allows big responses decodes a large body, but a small body
                      // that would expand a thousandfold in memory stays as received.
                      BodyCase{"BigResponseDecoded", "gzip", Gzip(kLargeText), kLargeText, 1},
                      BodyCase{"BigResponseBombKeptAsReceived", "gzip", kBigBomb, kBigBomb, 1}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST(GzipDownload, DecodedBeforeItIsPlaced) {
  QV_webservice::WNetCryptoUtilImp crypto;
  TestFolder folder;
  ASSERT_TRUE(folder.ok());
  std::string plain(300000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 23);
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close(Answer("gzip", Gzip(plain))));
  const std::string target = folder.File("out.txt");
  TestRequest t(peer.BaseUrl() + "/d", RequestVerb_Get, 1, Vek::Utf8ToWide(target));
  ContentPolicy_s policy;
  policy.gzip = 1;
  t.request.SetContentPolicy(policy);
  t.request.SetAsNeedParseResponseHead();
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  EXPECT_EQ(t.request.IsDownloadSuccess(), 1);
  std::ifstream in(target, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  EXPECT_TRUE(read.str() == plain) << read.str().size() << " bytes";
}

}  // namespace
}  // namespace wnet_request_test
