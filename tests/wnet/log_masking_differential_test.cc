// The faster masking against its frozen predecessor (reference_log_masking.h): for texts built
// from every key the masking knows, in both cases, with every delimiter and with keys cut at every
// place, both give the same bytes for every type of debug text, and for each public function.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "reference_log_masking.h"
#include "wNet/request/log_masking.h"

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

}  // namespace
