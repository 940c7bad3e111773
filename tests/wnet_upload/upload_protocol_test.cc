// The upload protocol's texts: URLs, the status map, JSON bodies, reply readers and the checks on
// server text; the digests of a source.
#include <gtest/gtest.h>

#include <json/value.h>

#include <atomic>
#include <cstring>
#include <string>

#include "upload_test_util.h"
#include "veklib/clock.h"
#include "wNet/filexfer/upload/upload_digest.h"
#include "wNet/filexfer/upload/upload_protocol.h"

namespace wnet_upload_test {
namespace {

using namespace wXfer;

// Checks the upload protocol's text functions and digests as plain calls, with no service running.
// The URL and init-reply checks are tables: a case struct feeds a parameterised fixture, and the
// lambda closing each table turns the case's name into the test's name, so names must be unique
// within a table and hold only letters, digits and underscores. The digest tests read from memory
// through a cursor that each test owns and sets back between runs. One of them also switches the
// shared platform clock to manual and must switch it back.
struct BaseCase {
  const char* name;
  const char* url;
  const char* base;
};

class BaseUrl : public ::testing::TestWithParam<BaseCase> {};

TEST_P(BaseUrl, DropsTheQueryAndOneKnownEnding) { EXPECT_EQ(MakeBaseUrl(GetParam().url), GetParam().base); }

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseUrl,
    ::testing::Values(BaseCase{"upload_with_query", "https://h/api/upload?x=1", "https://h/api"},
                      BaseCase{"vorlfile_upload", "https://h/api/vorlfile/upload", "https://h/api"},
                      BaseCase{"other_case", "https://h/api/UPLOAD", "https://h/api/UPLOAD"},
                      BaseCase{"trailing_slash", "https://h/api/upload/", "https://h/api/upload/"},
                      BaseCase{"fragment_kept", "https://h/api/upload#f", "https://h/api/upload#f"},
                      BaseCase{"one_ending_only", "https://h/upload/upload", "https://h/upload"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PartCase {
  const char* name;
  const char* url;
  const char* upload_id;
  int part;
  bool with_number;
  bool validate;
  // An empty string stands for input from which no URL is built.
  const char* expected;
};

class PartUrl : public ::testing::TestWithParam<PartCase> {};

TEST_P(PartUrl, HostOfTheCallerAndAnEscapedUploadId) {
  const PartCase& c = GetParam();
  EXPECT_EQ(MakePartUrl(c.url, c.upload_id, c.part, c.with_number, c.validate), c.expected);
}

// Only scheme, host and port survive from the caller's URL; the host ends at the first slash,
// question mark or hash. The parameters keep a fixed order of partNumber, uploadid, validate, and
// validate is added for part 1 alone, even when the caller asks for it on part 2. Part numbers
// start at 1, so 0 gives no URL.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartUrl,
    ::testing::Values(
        PartCase{"first_with_path_and_validate", "https://h:8443/any/path?q=1", "u1", 1, true, true,
                 "https://h:8443/upload/parts?partNumber=1&uploadid=u1&validate=true"},
        PartCase{"without_path", "https://h:8443/x", "u1", 1, false, true, "https://h:8443/upload/parts?uploadid=u1&validate=true"},
        PartCase{"second_never_validates", "https://h/x", "u1", 2, true, true, "https://h/upload/parts?partNumber=2&uploadid=u1"},
        PartCase{"host_ends_at_query", "http://h?x=/y", "u1", 3, true, false, "http://h/upload/parts?partNumber=3&uploadid=u1"},
        PartCase{"host_ends_at_fragment", "http://h#/y", "u1", 3, true, false, "http://h/upload/parts?partNumber=3&uploadid=u1"},
        PartCase{"escaped_id", "http://h/", "a&b=c d/%", 1, false, false,
                 "http://h/upload/parts?uploadid=a%26b%3Dc%20d%2F%25"},
        PartCase{"no_scheme", "h/x", "u1", 1, true, false, ""},
        PartCase{"part_zero", "http://h/", "u1", 0, true, false, ""},
        PartCase{"no_id", "http://h/", "", 1, true, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The host alone has 1100 characters. The result must be empty and not a cut-off URL, which could
// still parse and lead elsewhere.
TEST(UploadProtocol, APartUrlOverItsBufferIsEmpty) {
  EXPECT_EQ(MakePartUrl("http://" + std::string(1100, 'h') + "/", "u", 1, true, false), "");
}

TEST(UploadProtocol, QueriesAreInKeyOrderAndEscaped) {
  // The pairs go in with uploadid first and come out with ops first, so the caller's order has no
  // effect on the URL.
  EXPECT_EQ(AppendQuery("https://h/api", kCompletePath, {{"uploadid", "x y"}, {"ops", "a&b"}}),
            "https://h/api/upload/complete?ops=a%26b&uploadid=x%20y");
  // With no pairs, not even the question mark is added.
  EXPECT_EQ(AppendQuery("https://h/api", kAbortPath, {}), "https://h/api/upload/abort");
}

TEST(UploadProtocol, StatusMap) {
  // Specific 4xx codes have their own results, and 500 to 599 share 36. What is left falls back to
  // 30: no status at all (0), a redirect, a plain 400, and 600, just past the 5xx range.
  const std::pair<int, int> table[] = {{200, 0},  {201, 0},  {299, 0},  {401, 33}, {403, 35}, {404, 15}, {409, 16},
                                       {413, 14}, {500, 36}, {599, 36}, {0, 30},   {302, 30}, {400, 30}, {600, 30}};
  for (const auto& [status, code] : table) EXPECT_EQ(MapUploadStatus(status), code) << status;
}

TEST(UploadProtocol, BodiesAreCompactInKeyOrder) {
  InitBodyFields fields;
  fields.file_name = "a b.bin";
  // Above the 32-bit range, so the length has to stay 64-bit all the way into the JSON text.
  fields.length = 5000000000LL;
  fields.channel_type = 7;
  fields.validate = true;
  EXPECT_EQ(MakeInitBody(fields),
            "{\"channelType\":7,\"fileName\":\"a b.bin\",\"guid\":\"\",\"length\":5000000000,\"shareJid\":\"\","
            "\"validate\":true}");
  // Part numbers become string keys and sort as text, which puts "10" between "1" and "2".
  EXPECT_EQ(MakeCompleteBody({{1, "e1"}, {2, "e2"}, {10, "e10"}}, "m"),
            "{\"etags\":{\"1\":\"e1\",\"10\":\"e10\",\"2\":\"e2\"},\"metadata\":\"m\"}");
  EXPECT_EQ(MakeAbortBody(), "{\"reason\":\"User cancelled or upload failed\"}");
  EXPECT_EQ(MakeFileMetaValue("o", "t"), "{\"ownerId\":\"o\",\"ownerType\":\"t\"}");
  // Without an owner type the whole value is empty; no half-filled object is made.
  EXPECT_EQ(MakeFileMetaValue("o", ""), "");
}

struct InitCase {
  const char* name;
  int status;
  std::string body;
  bool ok;
  // The expected start of the error text; an empty string demands that there is no error at all.
  const char* error;
  int server_code;
  std::string upload_id;
};

class InitReplies : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitReplies, AreReadAndChecked) {
  const InitCase& c = GetParam();
  const InitReply reply = ParseInitReplyText(c.status, c.body);
  EXPECT_EQ(reply.ok, c.ok);
  // Each text starts with the empty string, so the prefix test below would accept an unexpected
  // error here. The empty case is therefore compared exactly.
  if (*c.error == '\0') {
    EXPECT_EQ(reply.error, "");
  } else {
    // rfind from position 0 can match only at the start, which makes this a prefix test. The JSON
    // reader's own wording may follow the prefix.
    EXPECT_EQ(reply.error.rfind(c.error, 0), 0u) << reply.error;
  }
  EXPECT_EQ(reply.server_code, c.server_code);
  EXPECT_EQ(reply.upload_id, c.upload_id);
}

// A 201 is ok whatever its body holds, so ok does not promise an upload id. A refused id is still
// handed back in upload_id, so callers must look at ok before using it. A body over the bound is
// refused unparsed, which leaves the id empty, and 5000 nested arrays must end as a parse error.
// The literal "a\x01" "b" is split because a hex escape would take the b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitReplies,
    ::testing::Values(
        InitCase{"good", 200, R"({"uploadid":"u1","path":"/p","metadata":"m","expires_at":"t"})", true, "", 0, "u1"},
        InitCase{"numeric_id", 200, R"({"uploadid":7})", false, "Missing uploadid in response", 0, ""},
        InitCase{"empty_body", 200, "", false, "Empty response body", 0, ""},
        InitCase{"created_any_body", 201, "not json", true, "", 0, ""},
        InitCase{"server_error", 500, R"({"code":1234,"message":"busy"})", false, "busy", 1234, ""},
        InitCase{"status_without_body", 502, "", false, "HTTP status: 502", 0, ""},
        InitCase{"control_in_id", 200, "{\"uploadid\":\"a\\u0001b\"}", false, "Invalid uploadid in response", 0, std::string("a\x01" "b")},
        InitCase{"long_id", 200, "{\"uploadid\":\"" + std::string(300, 'u') + "\"}", false,
                 "Invalid uploadid in response", 0, std::string(300, 'u')},
        InitCase{"path_with_line_break", 200, R"({"uploadid":"u","path":"/a\r\nX: y"})", false,
                 "Invalid path in response", 0, "u"},
        InitCase{"over_bound", 200, "{\"uploadid\":\"u\",\"pad\":\"" + std::string(70000, 'x') + "\"}", false,
                 "Response body too large", 0, ""},
        InitCase{"deep_nesting", 200, std::string(5000, '[') + std::string(5000, ']'), false,
                 "Failed to parse JSON response: ", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UploadProtocol, InitErrorTextsNameTheReader) {
  EXPECT_EQ(ParseInitReplyText(200, "[1,").error.rfind("Failed to parse JSON response: ", 0), 0u);
}

TEST(UploadProtocol, ServerErrorReadsOnlyWhatFits) {
  std::string message;
  EXPECT_EQ(ParseServerError(R"({"code":12,"message":"m"})", message), 12);
  EXPECT_EQ(message, "m");
  // Cleared so that the "m" of the previous reply cannot be taken for this one's message.
  message.clear();
  // Values of the wrong type are ignored and not converted: the string "12" gives code 0 and the
  // number 5 gives no message.
  EXPECT_EQ(ParseServerError(R"({"code":"12","message":5})", message), 0);
  EXPECT_EQ(message, "");
  // 4294967296 is 2 to the 32nd, one more than 32 bits can hold.
  EXPECT_EQ(ParseServerError(R"({"code":4294967296})", message), 0);
  EXPECT_EQ(ParseServerError("[1]", message), 0);
  EXPECT_EQ(ParseServerError("", message), 0);
}

TEST(UploadProtocol, ServerTextChecks) {
  EXPECT_TRUE(IsAcceptableUploadId("abc-123"));
  EXPECT_FALSE(IsAcceptableUploadId(""));
  // The explicit length keeps the NUL and the b in the string; built from the bare literal it
  // would be "a", an acceptable id.
  EXPECT_FALSE(IsAcceptableUploadId(std::string("a\0b", 3)));
  EXPECT_FALSE(IsAcceptableUploadId(std::string(kMaxUploadIdBytes + 1, 'a')));
  // A path may be empty, unlike an id, and may hold spaces and tabs; line feeds and NULs are
  // refused.
  EXPECT_TRUE(IsAcceptableServerPath(""));
  EXPECT_TRUE(IsAcceptableServerPath("/a b/\tc"));
  EXPECT_FALSE(IsAcceptableServerPath("/a\nb"));
  EXPECT_FALSE(IsAcceptableServerPath(std::string("/a\0", 3)));
  EXPECT_FALSE(IsAcceptableEtag(std::string(kMaxEtagBytes + 1, 'e')));
  EXPECT_TRUE(IsHttpUrl("HTTPS://h:1/x"));
  EXPECT_TRUE(IsHttpUrl("http://user@h"));
  EXPECT_FALSE(IsHttpUrl("ftp://h/x"));
  EXPECT_FALSE(IsHttpUrl("http:///x"));
  EXPECT_FALSE(IsHttpUrl("http://h/a b"));
  EXPECT_FALSE(IsHttpUrl("file:///etc/passwd"));
}

// ---- Digests ------------------------------------------------------------------------------------

DigestReadFunction MemoryReader(const std::string& bytes, size_t& at, size_t* calls = nullptr) {
  // The bytes and the cursor are captured by reference, so both must outlive the reader, and the
  // test picks the start of the range by setting the cursor.
  return [&bytes, &at, calls](char* buffer, size_t size) -> int64_t {
    if (calls != nullptr) ++*calls;
    // The cursor must not pass the end: the subtraction is unsigned and would wrap to a huge
    // count. At the end it gives 0, which reports that no bytes are left.
    const size_t take = std::min(size, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, take);
    at += take;
    return static_cast<int64_t>(take);
  };
}

TEST(UploadDigest, Sha256OfTheBytesAskedForInBoundedBlocks) {
  const std::string bytes = PatternBytes(100000);
  size_t at = 0;
  size_t calls = 0;
  std::string hex;
  ASSERT_EQ(Sha256OfSource(MemoryReader(bytes, at, &calls), 100000, nullptr, {}, hex), DigestStatus::kOk);
  EXPECT_EQ(hex, Sha256Hex(bytes));
  // Three full blocks cover 98304 bytes and the fourth read takes the last 1696. No further read
  // is made to look for the end.
  EXPECT_EQ(calls, 4u);  // 32 KiB blocks
  at = 0;
  EXPECT_EQ(Sha256OfSource(MemoryReader(bytes, at), 100001, nullptr, {}, hex), DigestStatus::kShortRead);
  // hex still held the digest of the first run, so this shows that a failed run clears it.
  EXPECT_TRUE(hex.empty());
  EXPECT_EQ(Sha256OfSource([](char*, size_t) -> int64_t { return -1; }, 10, nullptr, {}, hex), DigestStatus::kReadError);
  // A length of 0 is refused; it does not yield the digest of empty input.
  EXPECT_EQ(Sha256OfSource(MemoryReader(bytes, at), 0, nullptr, {}, hex), DigestStatus::kFailed);
}

TEST(UploadDigest, StopFlagAndBudgetEndTheRun) {
  const std::string bytes = PatternBytes(1 << 20);
  size_t at = 0;
  std::atomic<bool> stop{true};
  std::string hex;
  EXPECT_EQ(Sha256OfSource(MemoryReader(bytes, at), bytes.size(), &stop, {}, hex), DigestStatus::kStopped);
  // A read that takes the platform clock past the budget: the run gives up at the next check.
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  // Back to the start, whatever the stopped run has read.
  at = 0;
  Sha256Budget budget;
  budget.max_micros = 10'000'000;
  // With 32 KiB blocks a check falls after every second read. The clock stands at 6 seconds at the
  // first check and 12 at the second, past the 10 allowed, long before the 1 MiB is read.
  budget.check_every_bytes = 65536;
  const auto slow = [&](char* buffer, size_t size) -> int64_t {
    Vek::clock::Advance(3'000'000);
    // A new reader for each call still continues where the last one ended, because the position
    // lives in the cursor.
    return MemoryReader(bytes, at)(buffer, size);
  };
  EXPECT_EQ(Sha256OfSource(slow, bytes.size(), nullptr, budget, hex), DigestStatus::kOverBudget);
  // The clock is shared, so later tests would run on frozen time without this. The check above is
  // an EXPECT, so a failure there still reaches this line.
  Vek::clock::UseRealClock();
}

TEST(UploadDigest, Sha1OfARangeIsBase64) {
  const std::string bytes = PatternBytes(200000);
  size_t at = 1000;
  std::string base64;
  ASSERT_EQ(Sha1Base64OfRange(MemoryReader(bytes, at), 150000, base64), DigestStatus::kOk);
  EXPECT_EQ(base64, wnetutils::Base64Encode(wnetutils::Sha1(bytes.substr(1000, 150000))));
  // SHA-1 gives 20 bytes, and base64 writes them as seven groups of four characters.
  EXPECT_EQ(base64.size(), 28u);
}

}  // namespace
}  // namespace wnet_upload_test
