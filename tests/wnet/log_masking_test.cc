// Masking of request traffic: the documented key rules and a table of secrets that must never
// survive in a logged text.
#include "wNet/request/log_masking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wNet::log_masking {
namespace {

std::string Value(std::string text, const char* key, const char* replacement, bool header) {
  ReplaceValue(text, key, replacement, header);
  return text;
}

TEST(ReplaceValue, PlainModeStopsAtDelimiters) {
  EXPECT_EQ(Value("a?access_token=abc&b=1", "access_token=", "*****", false), "a?access_token=*****&b=1");
  EXPECT_EQ(Value("x=1 y=2", "x=", "#", false), "x=# y=2");
  EXPECT_EQ(Value("k=v\r\nnext", "k=", "#", false), "k=#\r\nnext");
  EXPECT_EQ(Value("k=v'q", "k=", "#", false), "k=#'q");
  EXPECT_EQ(Value("k=v\"q", "k=", "#", false), "k=#\"q");
  EXPECT_EQ(Value(std::string("k=v\x07q"), "k=", "#", false), std::string("k=#\x07q"));
  EXPECT_EQ(Value("k=tail", "k=", "#", false), "k=#");
}

TEST(ReplaceValue, HeaderModeRunsToSemicolonThenCrlf) {
  EXPECT_EQ(Value("wak=a b c; other=1", "wak=", "*****", true), "wak=*****; other=1");
  EXPECT_EQ(Value("wak=a b\r\nHost: h", "wak=", "*****", true), "wak=*****\r\nHost: h");
  EXPECT_EQ(Value("wak=a b", "wak=", "*****", true), "wak=*****");
}

TEST(ReplaceValue, EveryOccurrenceAndNullArguments) {
  EXPECT_EQ(Value("t=1&t=2", "t=", "*", false), "t=*&t=*");
  EXPECT_EQ(Value("t=1", nullptr, "*", false), "t=1");
  EXPECT_EQ(Value("t=1", "t=", nullptr, false), "t=1");
  EXPECT_EQ(Value("t=1", "", "*", false), "t=1");
  EXPECT_EQ(Value("none", "t=", "*", false), "none");
  // A replacement that contains the key does not loop.
  EXPECT_EQ(Value("t=1 t=2", "t=", "t=", false), "t=t= t=t=");
}

std::string Email(std::string text) {
  ReplaceEmailUrlPII(text);
  return text;
}

TEST(ReplaceEmailUrlPII, MasksSegmentsHoldingAddresses) {
  EXPECT_EQ(Email("user@example.com"), "*****");
  EXPECT_EQ(Email("https://h/users/a%40b.com/photo"), "https://h/users*****/photo");
  EXPECT_EQ(Email("https://h/a@b/c@d/e"), "https://h**********/e");
  EXPECT_EQ(Email(""), "");
  EXPECT_EQ(Email("https://h/plain/path"), "https://h/plain/path");
}

std::string Masked(std::string text, curl_infotype type) {
  RemoveSensitiveDataForLogging(text, type);
  ReplaceEmailUrlPII(text);
  return text;
}

TEST(RemoveSensitiveDataForLogging, SessionKeyStarsDependOnType) {
  EXPECT_NE(Masked("GET / HTTP/1.1\r\nCookie: QX-SESS-KEY=abc\r\n", CURLINFO_HEADER_OUT).find("QX-SESS-KEY=******"),
            std::string::npos);
  std::string text = "QX-SESS-KEY=abc";
  RemoveSensitiveDataForLogging(text, CURLINFO_TEXT);
  EXPECT_EQ(text, "QX-SESS-KEY=*****");
}

TEST(RemoveSensitiveDataForLogging, OtherMethodsKeepCommonHeaderRules) {
  const std::string text = Masked("PATCH /x HTTP/1.1\r\nQX-CID: 12345\r\nx-qx-account-id: 99\r\n", CURLINFO_HEADER_OUT);
  EXPECT_EQ(text.find("12345"), std::string::npos);
  EXPECT_EQ(text.find("99"), std::string::npos);
}

TEST(RemoveSensitiveDataForLogging, ResponseBodyRules) {
  EXPECT_EQ(Masked("tcp|pkg|rlb://host:9090/secret/part", CURLINFO_DATA_IN), "tcp|pkg|rlb://host:9090******");
  EXPECT_EQ(Masked("<EMAIL>x@y</EMAIL><N>Name</N>", CURLINFO_DATA_IN), "<EMAIL>******</EMAIL><N>******</N>");
  EXPECT_EQ(Masked("{\"jid\":\"abc\"}", CURLINFO_DATA_IN), "{\"jid\":\"****\"}");
}

// Every row: a text of the given type and the secrets that must not be found after masking.
struct Row {
  const char* name;
  curl_infotype type;
  std::string text;
  std::vector<std::string> secrets;
};

TEST(RemoveSensitiveDataForLogging, NoSecretSurvivesInTheTable) {
  const std::vector<Row> rows = {
      {"basic", CURLINFO_HEADER_OUT, "GET /a HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
       {"dXNlcjpwYXNz"}},
      {"basic lower case", CURLINFO_HEADER_OUT, "GET /a HTTP/1.1\r\nauthorization: Basic dXNlcjpwYXNz\r\n\r\n",
       {"dXNlcjpwYXNz"}},
      {"bearer", CURLINFO_HEADER_OUT, "POST /a HTTP/1.1\r\nAuthorization: Bearer eyJhbGciOi.payload.sig\r\n\r\n",
       {"eyJhbGciOi", "payload", "sig"}},
      {"proxy basic", CURLINFO_HEADER_OUT,
       "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic cHJveHk6c2VjcmV0\r\n\r\n", {"cHJveHk6c2VjcmV0"}},
      {"digest", CURLINFO_HEADER_OUT,
       "GET / HTTP/1.1\r\nAuthorization: Digest username=\"bob\", response=\"6629fae4\"\r\n\r\n",
       {"bob", "6629fae4"}},
      {"http2 text", CURLINFO_TEXT, "h2h3 [authorization: Basic dXNlcjpwYXNz]\n", {"dXNlcjpwYXNz"}},
      {"session cookie", CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nCookie: a=1;QX-SESS-KEY=k3y;wak=w4k;\r\n\r\n",
       {"k3y", "w4k"}},
      {"other cookie", CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nCookie: JSESSIONID=s3ss10n\r\n\r\n", {"s3ss10n"}},
      {"set cookie", CURLINFO_HEADER_IN, "Set-Cookie: cred=t0k3n; Path=/; HttpOnly\r\n", {"t0k3n"}},
      {"get token", CURLINFO_HEADER_OUT, "GET /api?access_token=S3CR3T&x=1 HTTP/1.1\r\n\r\n", {"S3CR3T"}},
      {"put token", CURLINFO_HEADER_OUT, "PUT /api?access_token=S3CR3T&x=1 HTTP/1.1\r\n\r\n", {"S3CR3T"}},
      {"delete token", CURLINFO_HEADER_OUT, "DELETE /api?access_token=S3CR3T HTTP/1.1\r\n\r\n", {"S3CR3T"}},
      {"post token", CURLINFO_HEADER_OUT, "POST /api?accessToken=S3CR3T HTTP/1.1\r\n\r\n", {"S3CR3T"}},
      {"redirect text", CURLINFO_TEXT, "Issue another request to this URL: 'https://h/cb?access_token=S3CR3T'\n",
       {"S3CR3T"}},
      {"location token", CURLINFO_HEADER_IN, "Location: https://h/cb?access_token=S3CR3T&state=1\r\n", {"S3CR3T"}},
      {"json password in", CURLINFO_DATA_IN, "{\"Password\":\"s3cret\"}", {"s3cret"}},
      {"json password spaced", CURLINFO_DATA_IN, "{ \"password\" : \"s3 cret\\\"x\" }", {"s3", "cret"}},
      {"json password out", CURLINFO_DATA_OUT, "{\"user\":\"u\",\"password\":\"s3cret\"}", {"s3cret"}},
      {"json escaped", CURLINFO_DATA_OUT, "{\"body\":\"{\\\"password\\\":\\\"s3cret\\\"}\"}", {"s3cret"}},
      {"form password", CURLINFO_DATA_OUT, "user=u&password=s3cret&x=1", {"s3cret"}},
      {"form token", CURLINFO_DATA_OUT, "access_token=S3CR3T&x=1", {"S3CR3T"}},
      {"multipart password", CURLINFO_DATA_OUT,
       "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\ns3cret\r\n--b--", {"s3cret"}},
      {"json ids", CURLINFO_DATA_OUT, "{\"userId\":\"u123\",\"accountId\":\"a456\",\"client_id\":\"c789\"}",
       {"u123", "a456", "c789"}},
      {"email path", CURLINFO_HEADER_OUT, "GET /users/alice%40example.com/avatar HTTP/1.1\r\n\r\n",
       {"alice", "example.com"}},
      {"email at", CURLINFO_HEADER_IN, "Location: https://h/u/bob@example.org/x\r\n", {"bob", "example.org"}},
      {"email body", CURLINFO_DATA_IN, "<EMAIL>carol@example.net</EMAIL>", {"carol"}},
      {"local ip", CURLINFO_TEXT, "localIP=10.1.2.3 next", {"10.1.2.3"}},
      {"account header", CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nx-qx-account-id: acc42\r\nQX-DID: dev7\r\n\r\n",
       {"acc42", "dev7"}},
      {"license", CURLINFO_HEADER_OUT, "POST /a?license_key=L1C HTTP/1.1\r\n\r\n", {"L1C"}},
      // Keys in any case and percent-encoding.
      {"query key case", CURLINFO_HEADER_OUT, "GET /a?Access_Token=S3CR3T&x=1 HTTP/1.1\r\n\r\n", {"S3CR3T"}},
      {"query key encoded", CURLINFO_HEADER_OUT, "GET /a?access%5Ftoken=S3CR3T&x=1 HTTP/1.1\r\n\r\n", {"S3CR3T"}},
      {"query key encoded lower hex", CURLINFO_HEADER_OUT, "GET /a?%61ccess_token=S3CR3T HTTP/1.1\r\n\r\n",
       {"S3CR3T"}},
      {"form key case", CURLINFO_DATA_OUT, "user=u&PASSWORD=S3CR3T", {"S3CR3T"}},
      {"location key encoded", CURLINFO_HEADER_IN, "Location: https://h/cb?Access%5FToken=S3CR3T\r\n", {"S3CR3T"}},
      // id_token everywhere.
      {"query id token", CURLINFO_HEADER_OUT, "GET /cb?id_token=eyJ1.pay.sig&s=1 HTTP/1.1\r\n\r\n", {"eyJ1", "pay"}},
      {"form id token", CURLINFO_DATA_OUT, "id_token=eyJ1.pay.sig&s=1", {"eyJ1", "pay"}},
      {"json id token", CURLINFO_DATA_IN, "{\"id_token\":\"eyJ1.pay.sig\"}", {"eyJ1", "pay"}},
      // Form bodies of a token exchange.
      {"form exchange", CURLINFO_DATA_OUT,
       "grant_type=authorization_code&code=C0D3X&client_secret=CL13NT&password=PW0RD&redirect_uri=x",
       {"C0D3X", "CL13NT", "PW0RD"}},
      {"form exchange response", CURLINFO_DATA_IN, "refresh_token=R3FR&access_token=4CC3SS", {"R3FR", "4CC3SS"}},
      {"redirect with code", CURLINFO_HEADER_IN, "Location: https://app/cb?state=s&code=C0D3X\r\n", {"C0D3X"}},
      // JSON values that are numbers, keys written with \u escapes, strings with escaped quotes.
      {"json number", CURLINFO_DATA_OUT, "{\"password\": 918273645, \"n\": 1}", {"918273645"}},
      {"json object value", CURLINFO_DATA_IN, "{\"client_secret\":{\"v\":\"CL13NT\"}}", {"CL13NT"}},
      {"json escaped key", CURLINFO_DATA_OUT, "{\"p\\u0061ssword\":\"S3CR3T\"}", {"S3CR3T"}},
      {"json escaped key upper", CURLINFO_DATA_OUT, "{\"\\u0050ASSWORD\":\"S3CR3T\"}", {"S3CR3T"}},
      {"json escaped quote", CURLINFO_DATA_IN, "{\"password\":\"ab\\\"S3CR3T\\\"cd\"}", {"S3CR3T", "cd"}},
      {"json nested escaped quote", CURLINFO_DATA_OUT,
       "{\"body\":\"{\\\"password\\\":\\\"ab\\\\\\\"S3CR3T\\\"}\"}", {"S3CR3T"}},
      {"json authorization", CURLINFO_DATA_OUT, "{\"url\":\"/x\",\"Authorization\":\"Bearer T0K3N\"}", {"T0K3N"}},
      {"json piece starting inside a string", CURLINFO_DATA_IN, "ab\",\"password\":\"S3CR3T\"}", {"S3CR3T"}},
      // API keys and tokens in headers of any case, and JSON members named token, secret or apiKey.
      {"api key header", CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nX-Api-Key: K3YV4L\r\nHost: h\r\n\r\n", {"K3YV4L"}},
      {"api key header lower", CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nx-api-key:K3YV4L\r\n\r\n", {"K3YV4L"}},
      {"auth token header", CURLINFO_HEADER_OUT, "PUT / HTTP/1.1\r\nX-Auth-Token: T0K3N\r\n\r\n", {"T0K3N"}},
      {"token header on a get", CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nToken: T0K3N\r\n\r\n", {"T0K3N"}},
      {"token header upper", CURLINFO_HEADER_IN, "TOKEN: T0K3N\r\n", {"T0K3N"}},
      {"json token", CURLINFO_DATA_IN, "{\"token\":\"T0K3N\",\"n\":1}", {"T0K3N"}},
      {"json secret", CURLINFO_DATA_OUT, "{\"Secret\" : \"S3CR3T\"}", {"S3CR3T"}},
      {"json api key", CURLINFO_DATA_OUT, "{\"apiKey\":\"K3YV4L\"}", {"K3YV4L"}},
      {"json api key any case", CURLINFO_DATA_IN, "{\"APIKEY\": 4242}", {"4242"}},
      {"json escaped token", CURLINFO_DATA_OUT, "{\"body\":\"{\\\"token\\\":\\\"T0K3N\\\"}\"}", {"T0K3N"}},
      // A quote inside a query value does not end its masking.
      {"quote in query value", CURLINFO_HEADER_OUT, "GET /a?access_token=ab'S3CR3T&x=1 HTTP/1.1\r\n\r\n",
       {"S3CR3T"}},
      {"quote in text url", CURLINFO_TEXT, "Issue another request to this URL: 'https://h/?code=ab\"S3CR3T'\n",
       {"S3CR3T"}},
      // A header-mode value stops at its line's end, never at a ";" of a later line.
      {"header value on its line", CURLINFO_HEADER_IN,
       "Set-Cookie: wak=1\r\nProxy-Authorization: Basic ab;S3CR3T\r\n", {"S3CR3T"}},
  };
  for (const Row& row : rows) {
    const std::string masked = Masked(row.text, row.type);
    for (const std::string& secret : row.secrets) {
      EXPECT_EQ(masked.find(secret), std::string::npos) << row.name << ": " << masked;
    }
  }
}

TEST(RemoveSensitiveDataForLogging, AuthorizationMaskedToEndOfLineOnly) {
  const std::string masked =
      Masked("GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nHost: example\r\n\r\n", CURLINFO_HEADER_OUT);
  EXPECT_EQ(masked, "GET / HTTP/1.1\r\nAuthorization: *****\r\nHost: example\r\n\r\n");
}

TEST(RemoveSensitiveDataForLogging, JsonValueMaskedInsideItsQuotes) {
  EXPECT_EQ(Masked("{\"Password\":\"s3cret\",\"n\":1}", CURLINFO_DATA_OUT), "{\"Password\":\"*****\",\"n\":1}");
}

// What stays readable around a masked value: the key, the other pairs and members.
TEST(RemoveSensitiveDataForLogging, OnlyTheSecretValuesChange) {
  struct Case {
    curl_infotype type;
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {CURLINFO_DATA_OUT, "a=1&Client%5FSecret=x'y&b=2", "a=1&Client%5FSecret=*****&b=2"},
      {CURLINFO_DATA_OUT, "{\"password\": 12.5e3, \"b\": 2}", "{\"password\": *****, \"b\": 2}"},
      {CURLINFO_DATA_OUT, "{\"\\u0070assword\":\"a\\\"b\",\"b\":2}", "{\"\\u0070assword\":\"*****\",\"b\":2}"},
      {CURLINFO_DATA_IN, "{\"authorization\":\"Basic x\",\"zipcode\":\"12345\"}",
       "{\"authorization\":\"*****\",\"zipcode\":\"12345\"}"},
      {CURLINFO_HEADER_OUT, "GET /a?zipcode=12345&code=abc HTTP/1.1\r\n", "GET /a?zipcode=12345&code=***** HTTP/1.1\r\n"},
      {CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nX-Api-Key: k1\r\nX-Request-Id: 42\r\n",
       "GET / HTTP/1.1\r\nX-Api-Key: *****\r\nX-Request-Id: 42\r\n"},
      {CURLINFO_DATA_IN, "{\"token\":\"t\",\"tokens\":3,\"secretary\":\"s\",\"apiKey\":7}",
       "{\"token\":\"*****\",\"tokens\":3,\"secretary\":\"s\",\"apiKey\":*****}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Masked(c.text, c.type), c.masked) << c.text;
}

}  // namespace
}  // namespace wNet::log_masking
