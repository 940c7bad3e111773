// The faster masking against its frozen predecessor (reference_log_masking.h): for texts built
// from every key the masking knows, in both cases, with every delimiter and with keys cut at every
// place, and for JSON, form and header texts as servers and callers write them (whole and cut into
// pieces as libcurl hands them over), both give the same bytes for every type of debug text, for
// each public function, and for the debug callback's masking of a text in one walk.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "reference_log_masking.h"
#include "wNet/request/log_masking.h"
#include "wNet/request/log_masking_scan.h"

namespace {

// The pieces texts are made of: the keys of the masking table, the forms its scanners read, and
// the bytes that end or join values.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces = {
      "wak=", "pak=", "wpk=", "wmk=", "qx_aid=", "localIP=", "nm=\"", "\"uniq\":\"", "wpnsTk=", "QX-SESS-KEY=",
      "Proxy-Authorization:", "Authorization:", "authorization: ", "AUTHORIZATION:", "Bearer ", "Token: ",
      "access_token=", "accesstoken=", "accessToken=", "Access%5FToken=", "refresh_token=", "password=",
      "passwd=", "client_secret=", "id_token=", "code=", "license_key=", "Set-Cookie:", "set-cookie: ",
      "Cookie:", "COOKIE: ", "name=\"password\"\r\n\r\n", "name=\"license_key\"\r\n\r\n", "name=\"email\"\r\n\r\n",
      "name=\"mn\"\r\n\r\n", "name=\"deviceId\"\r\n\r\n", "name=\"access_token\"\n\n", "name=\"uname\"\r\n\r\n",
      "\"uuid\" : \"", "\"user_id\" : \"", "\"user_id\":\"", "\"userId\":\"", "\"accountid\":\"", "\"accountId\":\"",
      "\"account_id\":\"", "\"attendee_token\":\"", "\"client_id\":\"", "\"device_id\":\"", "\"accesstoken\":\"",
      "\"accessToken\":\"", "\"jid\":\"", "\"password\":", "\"Password\" : \"", "\"p\\u0061ssword\":", "\\\"password\\\"",
      "\\\"ACCESS_TOKEN\\\":\\\"", "\"authorization\":{", "\"client_secret\": 12", "X-Api-Key: ", "x-auth-token:", "Token: ", "TOKEN:",
      "\"token\":\"", "\"Secret\" : ", "\"apiKey\":\"", "\"ap\\u0069key\":", "\\\"token\\\":\\\"", "QX-CID: ", "QX-DID: ",
      "X-Auth-Wak: ", "user: ", "qx_jm_sign=", "x-qx-account-id: ", "tcp|pkg|rlb://", ":9090", "Password",
      "<EMAIL>", "</EMAIL>", "<N>", "</N>", "\"UserID\":\"", "user_id=", "cred=", "_qx_mtk_guid=", "POST ",
      "GET ", "Location: ", "HTTP/1.1 200 OK", "alice@example.com", "bob%40example.com", "/", "@", "%40", "%",
      "=", "&", ";", ":", " ", "\t", "\r\n", "\r", "\n", "\"", "'", "\\", "\x07", "{", "}", "[", "]", ",", "?",
      "+", "value", "ABCdef123", "s", "x", "\xE2\x80\xA8", "\xC3\xA9", "*****"};
  return pieces;
}

constexpr curl_infotype kTypes[] = {CURLINFO_TEXT,     CURLINFO_HEADER_IN,    CURLINFO_HEADER_OUT,
                                    CURLINFO_DATA_IN,  CURLINFO_DATA_OUT,     CURLINFO_SSL_DATA_IN,
                                    CURLINFO_SSL_DATA_OUT, CURLINFO_END};

std::string MakeText(std::mt19937& random) {
  const std::vector<std::string>& pieces = Pieces();
  std::uniform_int_distribution<size_t> count(0, 24);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> action(0, 9);
  std::string text;
  const size_t n = count(random);
  for (size_t i = 0; i < n; ++i) {
    std::string piece = pieces[pick(random)];
    switch (action(random)) {
      case 0:  // a key cut short
        piece.resize(piece.size() / 2);
        break;
      case 1:  // a key in another case
        for (char& c : piece) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        break;
      case 2:  // a run of plain bytes, long enough for the wide compare paths
        piece += std::string(static_cast<size_t>(action(random)) * 7, static_cast<char>('a' + action(random)));
        break;
      default:
        break;
    }
    text += piece;
  }
  return text;
}

void ExpectSameMasking(const std::string& text) {
  for (const curl_infotype type : kTypes) {
    std::string fast = text;
    std::string reference = text;
    wNet::log_masking::RemoveSensitiveDataForLogging(fast, type);
    wnet_test::reference_masking::RemoveSensitiveDataForLogging(reference, type);
    ASSERT_EQ(fast, reference) << "type " << static_cast<int>(type) << " text [" << text << "]";
    fast = text;
    wNet::log_masking::MaskDebugText(fast, type);
    wnet_test::reference_masking::ReplaceEmailUrlPII(reference);
    ASSERT_EQ(fast, reference) << "debug text of type " << static_cast<int>(type) << " text [" << text << "]";
    std::string room;
    ASSERT_EQ(wNet::log_masking::MaskDebugText(std::string_view(text), type, room), reference)
        << "debug text of type " << static_cast<int>(type) << " masked from a view, text [" << text << "]";
  }
  std::string fast = text;
  std::string reference = text;
  wNet::log_masking::ReplaceEmailUrlPII(fast);
  wnet_test::reference_masking::ReplaceEmailUrlPII(reference);
  ASSERT_EQ(fast, reference) << "e-mail segments of [" << text << "]";
  for (const char* key : {"access_token=", "wak=", "Bearer ", "s", "ss"}) {
    for (const bool header : {false, true}) {
      fast = text;
      reference = text;
      wNet::log_masking::ReplaceValue(fast, key, "#", header);
      wnet_test::reference_masking::ReplaceValue(reference, key, "#", header);
      ASSERT_EQ(fast, reference) << "value of " << key << " in [" << text << "]";
    }
  }
  for (const char* name : {"Authorization", "x-qx-account-id", "Set-Cookie"}) {
    fast = text;
    reference = text;
    wNet::log_masking::ReplaceHeaderLineValue(fast, name, "#");
    wnet_test::reference_masking::ReplaceHeaderLineValue(reference, name, "#");
    ASSERT_EQ(fast, reference) << "header line " << name << " in [" << text << "]";
  }
}

TEST(MaskingAgainstReference, RandomTextsOfKnownKeysGiveTheSameBytes) {
  std::mt19937 random(20261217);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_NO_FATAL_FAILURE(ExpectSameMasking(MakeText(random)));
  }
}

TEST(MaskingAgainstReference, KeysAtEveryOffsetAroundTheWideCompareBlocks) {
  // Keys whose first or last byte falls on either side of a 16-byte block, with and without a
  // tail, and texts just as long as the key.
  for (const std::string key : {"Authorization:", "access_token=", "QX-SESS-KEY=", "Cookie:", "wak=", "\"jid\":\""}) {
    for (size_t offset = 0; offset < 40; ++offset) {
      for (const std::string tail : {"", "v", "secret value\r\nnext", "x; y=1"}) {
        const std::string text = std::string(offset, 'k') + key + tail;
        ASSERT_NO_FATAL_FAILURE(ExpectSameMasking(text));
        std::string upper = text;
        for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        ASSERT_NO_FATAL_FAILURE(ExpectSameMasking(upper));
      }
    }
  }
}

TEST(MaskingAgainstReference, TheBenchmarkTextsGiveTheSameBytes) {
  std::string headers =
      "GET /api/v2/users/alice%40example.com/profile?access_token=eyJ.payload.sig&lang=en HTTP/1.1\r\n"
      "Authorization: Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.sig\r\n"
      "Cookie: QX-SESS-KEY=4f2a9c1d8e7b6a5f; wak=a1b2c3d4e5f6; theme=dark\r\n"
      "QX-CID: 1234567890abcdef\r\nQX-DID: device-0011223344\r\nx-qx-account-id: 998877665544\r\n\r\n";
  ExpectSameMasking(headers);
  std::string body = "{\"users\":[";
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    body += "{\"user_id\":\"u" + n + "\",\"UserID\":\"U" + n + "\",\"email\":\"p" + n + "@example.com\",\"password\":\"pw-" +
            n + "\",\"access_token\":\"tok." + n + "\",\"jid\":\"j" + n + "\"},";
  }
  ExpectSameMasking(body + "{}]}");
  ExpectSameMasking(std::string(4096, 's'));
}

// ---- Texts as servers and callers write them -------------------------------------------------

// A pick from `options`.
template <typename T>
const T& Pick(std::mt19937& random, const std::vector<T>& options) {
  return options[std::uniform_int_distribution<size_t>(0, options.size() - 1)(random)];
}

bool Chance(std::mt19937& random, int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; }

// `text` with its ASCII letters in a random case (each letter on its own).
std::string RandomCase(std::mt19937& random, std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z' && Chance(random, 30)) c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z' && Chance(random, 30)) c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A JSON name: secret names (in any case, sometimes \u-escaped), the table's names, ordinary ones.
std::string JsonName(std::mt19937& random) {
  static const std::vector<std::string> names = {
      "password", "passwd", "access_token", "accesstoken", "accessToken", "refresh_token", "id_token", "client_secret",
      "authorization", "token", "secret", "apiKey", "user_id", "userId", "UserID", "uuid", "jid", "uniq", "accountId",
      "account_id", "attendee_token", "client_id", "device_id", "email", "name", "href", "avatar", "cookie", "id",
      "tokens", "secretary", "note", "url", "data", "value"};
  std::string name = Pick(random, names);
  if (Chance(random, 20)) name = RandomCase(random, name);
  if (Chance(random, 10) && !name.empty()) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(name[0])));
    name = escaped + name.substr(1);
  }
  return name;
}

// A JSON string's contents: e-mail addresses, links, cookies, tokens, escapes.
std::string JsonStringContents(std::mt19937& random) {
  static const std::vector<std::string> values = {
      "s3cret", "alice@example.com", "bob%40example.com", "https://cdn.example.com/u/1.png", "/api/users/7/photo",
      "QX-SESS-KEY=4f2a; wak=a1b2", "Bearer eyJ.x.y", "tab\\there", "quote\\\"inside", "back\\\\slash", "\\u00e9t\\u00e9",
      "a=b&access_token=t0k&c=d", "<EMAIL>p@x.y</EMAIL>", "tcp|pkg|rlb://h:9090/x", "", "plain words here", "x"};
  std::string value = Pick(random, values);
  if (Chance(random, 15)) value += std::string(std::uniform_int_distribution<size_t>(1, 40)(random), 'v');
  return value;
}

void AppendJsonValue(std::mt19937& random, std::string& out, int depth);

void AppendJsonObject(std::mt19937& random, std::string& out, int depth) {
  out += Chance(random, 20) ? "{ " : "{";
  const int members = std::uniform_int_distribution<int>(0, 5)(random);
  for (int i = 0; i < members; ++i) {
    if (i > 0) out += Chance(random, 20) ? ", " : ",";
    // Appended piece by piece: GCC 12 sees a false overlap in a literal joined to a temporary.
    out += "\"";
    out += JsonName(random);
    out += "\"";
    out += Pick(random, std::vector<std::string>{":", ": ", " : ", " :\n"});
    AppendJsonValue(random, out, depth + 1);
  }
  out += "}";
}

void AppendJsonValue(std::mt19937& random, std::string& out, int depth) {
  const int kind = std::uniform_int_distribution<int>(0, depth > 3 ? 3 : 6)(random);
  switch (kind) {
    case 0:
    case 1:
      out += "\"";
      out += JsonStringContents(random);
      out += "\"";
      break;
    case 2:
      out += std::to_string(std::uniform_int_distribution<int>(-5000, 90000)(random));
      break;
    case 3:
      out += Pick(random, std::vector<std::string>{"true", "false", "null", "12.5e3", "-0.25"});
      break;
    case 4: {
      out += "[";
      const int items = std::uniform_int_distribution<int>(0, 4)(random);
      for (int i = 0; i < items; ++i) {
        if (i > 0) out += ",";
        AppendJsonValue(random, out, depth + 1);
      }
      out += "]";
      break;
    }
    case 5: {  // JSON carried inside a JSON string
      std::string inner;
      AppendJsonObject(random, inner, depth + 1);
      std::string escaped;
      for (const char c : inner) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
      }
      out += "\"" + escaped + "\"";
      break;
    }
    default:
      AppendJsonObject(random, out, depth + 1);
  }
}

std::string JsonText(std::mt19937& random) {
  std::string text;
  AppendJsonObject(random, text, 0);
  return text;
}

// A form body: URL-encoded pairs, or multipart parts.
std::string FormText(std::mt19937& random) {
  static const std::vector<std::string> keys = {
      "password", "passwd", "access_token", "Access%5FToken", "%61ccess_token", "accesstoken", "accessToken",
      "refresh_token", "id_token", "client_secret", "code", "license_key", "user", "lang", "grant_type", "redirect_uri",
      "user_id", "email", "state", "x+y", "a[b]", "mn", "deviceId", "uname"};
  static const std::vector<std::string> values = {
      "pw", "S3CR3T", "eyJ.pay.sig", "p%40example.com", "a@b.c", "https%3A%2F%2Fh%2Fcb", "/x/y", "a'b\"c", "", "1",
      "QX-SESS-KEY=k", "x+y+z", "%E2%80%A8"};
  std::string text;
  if (Chance(random, 70)) {
    const int pairs = std::uniform_int_distribution<int>(1, 8)(random);
    for (int i = 0; i < pairs; ++i) {
      if (i > 0) text += "&";
      text += Pick(random, keys) + "=" + Pick(random, values);
    }
    return text;
  }
  const std::string boundary = "------------------------a8258392237ce8c6";
  const int parts = std::uniform_int_distribution<int>(1, 4)(random);
  const std::string lineEnd = Chance(random, 80) ? "\r\n" : "\n";
  for (int i = 0; i < parts; ++i) {
    text += "--" + boundary + lineEnd + "Content-Disposition: form-data; name=\"" + Pick(random, keys) + "\"" + lineEnd +
            lineEnd + Pick(random, values) + lineEnd;
  }
  return text + "--" + boundary + "--" + lineEnd;
}

// A request or response header block.
std::string HeaderText(std::mt19937& random) {
  static const std::vector<std::string> firstLines = {
      "GET /api/v2/users/alice%40example.com/profile?access_token=eyJ.p.s&lang=en HTTP/1.1",
      "POST /login?license_key=L1C&next=/home HTTP/1.1", "PUT /a?Access_Token=S3CR3T HTTP/1.1",
      "DELETE /u/bob@example.com HTTP/1.1", "HTTP/1.1 302 Found", "HTTP/1.1 200 OK"};
  static const std::vector<std::string> lines = {
      "Host: 127.0.0.1:8080", "Authorization: Bearer eyJhbGciOi.payload.sig", "authorization:Basic dXNlcjpwYXNz",
      "Proxy-Authorization: Basic cHJveHk6c2VjcmV0", "Cookie: QX-SESS-KEY=4f2a9c; wak=a1b2; theme=dark",
      "Set-Cookie: cred=t0k3n; Path=/; HttpOnly", "set-cookie: _qx_mtk_guid=g1; qx_jm_sign=s2", "X-Api-Key: K3YV4L",
      "x-auth-token: T0K3N", "Token: t", "QX-CID: 1234", "QX-DID: dev", "X-Auth-Wak: w", "user: someone",
      "x-qx-account-id: 99", "Location: https://h/u/bob@example.org/x?code=C0D3&state=s",
      "Location: /cb?access_token=a%40b", "Content-Type: application/json", "Accept: */*", "localIP=10.1.2.3 x",
      "X-Trace: 00-4bf92f35-01"};
  const std::string lineEnd = Chance(random, 85) ? "\r\n" : "\n";
  std::string text = Pick(random, firstLines) + lineEnd;
  const int count = std::uniform_int_distribution<int>(1, 9)(random);
  for (int i = 0; i < count; ++i) text += (Chance(random, 15) ? RandomCase(random, Pick(random, lines)) : Pick(random, lines)) + lineEnd;
  if (Chance(random, 30)) return "Location: https://h/a@b/c?wak=1" + lineEnd;
  return text + lineEnd;
}

// `text` whole, and pieces of it as libcurl may cut a body: a random start and end.
std::vector<std::string> WholeAndPieces(std::mt19937& random, const std::string& text) {
  std::vector<std::string> out = {text};
  for (int i = 0; i < 3 && !text.empty(); ++i) {
    const size_t a = std::uniform_int_distribution<size_t>(0, text.size())(random);
    const size_t b = std::uniform_int_distribution<size_t>(0, text.size())(random);
    out.push_back(text.substr(std::min(a, b), std::max(a, b) - std::min(a, b)));
  }
  return out;
}

// A text longer than the room the masking keeps between texts (its scan lets go of that room), and
// texts after it on the same thread: each gives the reference's bytes.
TEST(MaskingAgainstReference, TextsAfterALongOneGiveTheSameBytes) {
  std::string records;
  while (records.size() < 80 * 1024) records += "{\"token\":\"tk\",\"email\":\"a@b.c\",\"access_token\":\"at\"},";
  const std::string texts[] = {records, "{\"token\":\"t1\",\"access_token\":\"a1\"}", records + records,
                               "access_token=x&\"token\":\"t2\"", "\"token\":\"t3\""};
  for (const std::string& text : texts) ASSERT_NO_FATAL_FAILURE(ExpectSameMasking(text));
}

// The byte-at-a-time walk (what a processor without AVX2 runs) gives the bytes the wide one gives.
TEST(MaskingAgainstReference, TheNarrowWalkGivesTheSameBytes) {
  wNet::log_masking::UseWideWalk(false);
  std::mt19937 random(20270106);
  for (int i = 0; i < 3000; ++i) {
    std::string text = MakeText(random);
    if (i % 3 == 0) text += JsonText(random);
    if (i % 3 == 1) text += HeaderText(random);
    ASSERT_NO_FATAL_FAILURE(ExpectSameMasking(text)) << "narrow walk";
  }
  wNet::log_masking::UseWideWalk(true);
}

TEST(MaskingAgainstReference, JsonFormAndHeaderTextsGiveTheSameBytes) {
  std::mt19937 random(20270105);
  struct Corpus {
    const char* name;
    std::string (*make)(std::mt19937&);
  };
  const Corpus corpora[] = {{"json", &JsonText}, {"form", &FormText}, {"headers", &HeaderText}};
  for (const Corpus& corpus : corpora) {
    SCOPED_TRACE(corpus.name);
    for (int i = 0; i < 1500; ++i) {
      std::string text = corpus.make(random);
      // Now and then several texts of the corpus one after another (a body of many records).
      while (Chance(random, 25)) {
        if (Chance(random, 50)) text += "\n";
        text += corpus.make(random);
      }
      for (const std::string& piece : WholeAndPieces(random, text)) ASSERT_NO_FATAL_FAILURE(ExpectSameMasking(piece));
    }
  }
}

}  // namespace
