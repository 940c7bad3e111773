// Upload sessions of the commuter engine against the loopback upload service: the single form POST,
// multi-part uploads with their part sizes and connections, the "third" variants, what the init
// answer may say, missing ETags, restarts and fall-backs, resume from the record, and two uploads of
// one file. Every stored file's SHA-256 is compared with its source.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "commuter_upload_test_util.h"
#include "test_folder.h"
#include "veklib/clock.h"
#include "wnetutils/vorl_crypto_util.h"

namespace commuter_test {
namespace {

using wnet_test::UploadService;

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper
// function it would leave only the helper. A skip raised in SetUp also keeps the test body from
// running.
#define SKIP_WITHOUT_SERVICE()                                                   \
  if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy missing"

// Members are destroyed in reverse order, so the service goes first, then the harness with the
// folder the service writes into, and the crypto object last. Keep this declaration order:
// service_ is built from h_.folder, and the crypto object has to outlive any engine work that
// still touches a resume file.
class CommuterUpload : public ::testing::Test {
 protected:
  // The service must be up before the engine starts, and both share the harness's folder. After a
  // skip service_ stays null, and after a failed ASSERT the engine is not started. In both cases
  // gtest does not run the body, so the tests may dereference service_ without a check.
  void SetUp() override {
    SKIP_WITHOUT_SERVICE();
    service_ = std::make_unique<UploadService>(h_.folder.File("service"));
    ASSERT_TRUE(service_->ok()) << service_->log();
    h_.Start();
  }
  // Uploads `size` bytes with the attributes; answers the sink's result code.
  int Upload(UploadCall& call, const std::wstring& id, int64_t size, const commuter::commuter_mlpupld_attr_t& upload,
             unsigned flags = 0, std::string* sha256 = nullptr, const std::string& name = "source.bin") {
    // The source is written anew on each call, and the digest handed out is the one of exactly
    // these bytes. A test that uploads the same file twice must therefore write it itself and use
    // Run or Add, because a second write would change the file's modification time.
    const std::string path = h_.folder.File(name);
    const std::string digest = WriteSource(path, size);
    if (sha256 != nullptr) *sha256 = digest;
    return Run(call, id, path, upload, flags);
  }
  // Adds the upload, pumps the main loop until the transfer is handed back, and reads the code the
  // sink got with did_completed. The checks are EXPECTs because gtest's ASSERTs work only in
  // functions returning void. After a timeout the function therefore still returns, and the
  // caller's comparison runs on whatever the sink holds.
  int Run(UploadCall& call, const std::wstring& id, const std::string& path,
          const commuter::commuter_mlpupld_attr_t& upload, unsigned flags = 0) {
    EXPECT_EQ(call.Add(h_, id, path, service_->Url("/simple"), upload, flags), 0);
    EXPECT_TRUE(h_.PumpUntilHandedBack({call.transfer()}, std::chrono::seconds(60)));
    return h_.sink.Value("did_completed", call.transfer());
  }
  // Gives only the path. Tests that also need the digest call WriteSource on the same path
  // afterwards; that second write decides which bytes are uploaded, so the digest must be taken
  // from it and not from this call.
  std::string Source(int64_t size, const std::string& name = "source.bin", uint32_t seed = 11) {
    const std::string path = h_.folder.File(name);
    (void)WriteSource(path, size, seed);
    return path;
  }

  QV_webservice::WNetCryptoUtilImp crypto_;  // enciphers the resume files
  EngineHarness h_;
  std::unique_ptr<UploadService> service_;
};

// One file size with the exact split it must give. `parts` lists the stored sizes in part order,
// and `connections` is the number of different client ports the service must see, not merely an
// upper limit.
struct PartCase {
  const char* name;
  int64_t size;
  std::vector<int64_t> parts;
  unsigned flags;
  size_t connections;
};
// gtest finds this overload by argument-dependent lookup and prints the case's name on a failure.
// Without it the struct would be shown as raw bytes.
void PrintTo(const PartCase& c, std::ostream* os) { *os << c.name; }


// CommuterUpload already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base and make the fixture
// ambiguous.
class CommuterUploadParts : public CommuterUpload, public ::testing::WithParamInterface<PartCase> {};

// Checks a multi-part upload from both ends: what the service stored and was asked for, and what
// the caller got back. The caller must see only the answer to the complete request, with neither
// the init's nor the parts' answers mixed into its head or body.
TEST_P(CommuterUploadParts, SplitsTheFileAndTheServiceAssemblesItWhole) {
  const PartCase& c = GetParam();
  UploadCall call(h_, service_->Url("/simple"));
  std::string sha256;
  ASSERT_EQ(Upload(call, L"parts", c.size, UploadAttributes(), c.flags, &sha256), 0);
  EXPECT_EQ(StoredPartSizes(*service_), c.parts);
  EXPECT_EQ(StoredDigests(*service_), std::vector<std::string>{sha256});
  // The init announced the file and its digest; the caller got the complete request's answer.
  const std::vector<Json::Value> inits = ServiceRequests(*service_, "init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0]["body"]["digest"].asString(), sha256);
  EXPECT_EQ(inits[0]["body"]["length"].asInt64(), c.size);
  EXPECT_EQ(inits[0]["body"]["fileName"].asString(), "file.bin");
  EXPECT_FALSE(inits[0]["body"].isMember("validate"));
  EXPECT_EQ(call.Answer()["sha256"].asString(), sha256);
  EXPECT_NE(call.Head().find("X-Upload-Served: complete"), std::string::npos) << call.Head();
  EXPECT_EQ(call.Head().find("x-qx-etag"), std::string::npos) << "part answers stay inside";
  // Parts went on at most the allowed connections; the caller's own header went with every request.
  std::set<int> ports;
  // Each open client connection has its own local port, so the set of ports counts the connections
  // used. With 16 MiB and no flag, four part requests must come from two ports, which also means
  // that connections are reused from part to part.
  for (const Json::Value& part : ServiceRequests(*service_, "part")) {
    ports.insert(part["port"].asInt());
    EXPECT_EQ(part["method"].asString(), "PUT");
    EXPECT_EQ(part["headers"]["x-caller"].asString(), "kept");
    EXPECT_TRUE(part["headers"].isMember("vorl-file-path"));
    EXPECT_FALSE(part["fields"].isMember("partnumber"));
  }
  // An exact match: in the cases that allow two connections the second one must really have
  // carried a part, and with kSessionOneConnection all parts must share one port.
  EXPECT_EQ(ports.size(), c.connections);
  const std::vector<Json::Value> completes = ServiceRequests(*service_, "complete");
  ASSERT_EQ(completes.size(), 1u);
  // The complete request names one ETag for each part. A part that was stored but left out of the
  // list would show here, even if the number of part requests were right.
  EXPECT_EQ(completes[0]["body"]["etags"].size(), c.parts.size());
  EXPECT_FALSE(completes[0]["headers"].isMember("vorl-file-size"));
  EXPECT_TRUE(ServiceRequests(*service_, "simple").empty());
  EXPECT_EQ(ResumeFilesUnder(h_.folder.path()), 0) << "nothing is left to resume";
  h_.ExpectIdle();
}

// Parts are 5 MiB, and a tail under 1 MiB is added to the part before it. For 10.5 MiB the split 5
// + 5 + 0.5 becomes 5 + 5.5, while 16 MiB keeps its tail of exactly 1 MiB as a fourth part. 6 MiB
// is the smallest size here that is split at all, into 5 + 1. The last case repeats 16 MiB with
// the one-connection flag to show that the flag changes the ports but not the split.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CommuterUploadParts,
    ::testing::Values(PartCase{"six", 6 * kMiB, {5 * kMiB, kMiB}, 0, 2},
                      PartCase{"ten_and_a_half_tail_joins", 10 * kMiB + kMiB / 2, {5 * kMiB, 5 * kMiB + kMiB / 2}, 0, 2},
                      PartCase{"fifteen_and_a_half_tail_joins", 15 * kMiB + kMiB / 2,
                               {5 * kMiB, 5 * kMiB, 5 * kMiB + kMiB / 2}, 0, 2},
                      PartCase{"sixteen_tail_of_one_stays", 16 * kMiB, {5 * kMiB, 5 * kMiB, 5 * kMiB, kMiB}, 0, 2},
                      PartCase{"one_connection", 16 * kMiB, {5 * kMiB, 5 * kMiB, 5 * kMiB, kMiB},
                               commuter::kSessionOneConnection, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct SingleCase {
  const char* name;
  int64_t size;
  // False clears user_jid in the attributes, which alone must be enough to rule out a multi-part
  // upload.
  bool with_user;
};
void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }


class CommuterUploadSingle : public CommuterUpload, public ::testing::WithParamInterface<SingleCase> {};

// Small files and uploads without a user skip the init and go straight to the form POST. The
// missing vorl-file-sha256 and vorl-file-size headers are the sign that no digest was made
// beforehand; the fall-back after an init, tested further down, does send them.
TEST_P(CommuterUploadSingle, GoesAsOneFormPostWithoutHashing) {
  const SingleCase& c = GetParam();
  commuter::commuter_mlpupld_attr_t upload = UploadAttributes();
  if (!c.with_user) upload.user_jid.clear();
  UploadCall call(h_, service_->Url("/simple"));
  std::string sha256;
  ASSERT_EQ(Upload(call, L"single", c.size, upload, 0, &sha256), 0);
  EXPECT_TRUE(ServiceRequests(*service_, "init").empty());
  const std::vector<Json::Value> posts = ServiceRequests(*service_, "simple");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["method"].asString(), "POST");
  EXPECT_EQ(posts[0]["url"].asString(), "/simple");
  EXPECT_FALSE(posts[0]["headers"].isMember("vorl-file-sha256"));
  EXPECT_FALSE(posts[0]["headers"].isMember("vorl-file-size"));
  EXPECT_EQ(posts[0]["headers"]["x-caller"].asString(), "kept");
  ASSERT_EQ(posts[0]["files"].size(), 1u);
  EXPECT_EQ(posts[0]["files"][0]["filename"].asString(), "file.bin");
  EXPECT_EQ(posts[0]["files"][0]["contentType"].asString(), "application/octet-stream");
  // This digest is the service's own, taken over the file part it received, so it proves that the
  // bytes inside the form arrived unchanged.
  EXPECT_EQ(posts[0]["files"][0]["sha256"].asString(), sha256);
  EXPECT_EQ(call.Answer()["sha256"].asString(), sha256);
  EXPECT_NE(call.Head().find("X-Upload-Served: simple"), std::string::npos);
}

// The limit is 6 MiB: one byte less still goes as one POST. Split by the 5 MiB rule, that file
// would have a tail one byte short of 1 MiB, which would join the first part and leave a single
// part anyway. The 7 MiB case is large enough for parts and is held back only by the missing user.
INSTANTIATE_TEST_SUITE_P(Cases, CommuterUploadSingle,
                         ::testing::Values(SingleCase{"five_mib", 5 * kMiB, true},
                                           SingleCase{"just_below_six", 6 * kMiB - 1, true},
                                           SingleCase{"no_user", 7 * kMiB, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The third variants ----

struct ThirdCase {
  const char* name;
  int channel;
  int64_t size;
  // Zero means that the case names no size of its own; the test then puts 5 MiB into the init
  // answer.
  int64_t part_size;  // the service's answer (type 66)
  std::vector<int64_t> parts;
};
void PrintTo(const ThirdCase& c, std::ostream* os) { *os << c.name; }


class CommuterUploadThird : public CommuterUpload, public ::testing::WithParamInterface<ThirdCase> {};

// For channels 64 and 66 the protocol differs from the default one: parts carry a content-range,
// the business value travels in each URL, and the complete request has no body. No one-connection
// flag is passed, so the single port checked below comes from the channel itself.
TEST_P(CommuterUploadThird, SendsRangesOnOneConnectionAndTheDigestsTheServiceChecks) {
  const ThirdCase& c = GetParam();
  // The fault mechanism serves here to shape a good answer: the init still succeeds, but carries
  // the part size set by the case. It has to be registered before the upload starts, since the
  // init is the first request the session sends.
  Json::Value fault(Json::objectValue);
  fault["kind"] = "init";
  fault["action"] = "partsize";
  fault["value"] = Json::Int64(c.part_size != 0 ? c.part_size : 5 * kMiB);
  ASSERT_TRUE(service_->AddFault(fault));
  UploadCall call(h_, service_->Url("/simple"));
  std::string sha256;
  ASSERT_EQ(Upload(call, L"third", c.size, UploadAttributes(c.channel), 0, &sha256), 0);
  EXPECT_EQ(StoredPartSizes(*service_), c.parts);
  EXPECT_EQ(StoredDigests(*service_), std::vector<std::string>{sha256});
  const std::vector<Json::Value> inits = ServiceRequests(*service_, "init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0]["url"].asString(), "/third/upload/init?business=biz%20one");
  std::set<int> ports;
  for (const Json::Value& part : ServiceRequests(*service_, "part")) {
    ports.insert(part["port"].asInt());
    EXPECT_TRUE(part["headers"].isMember("content-range"));
    EXPECT_FALSE(part["headers"].isMember("vorl-file-size"));
    // The SHA-1 header must be present on channel 66 and absent on 64, so the comparison checks
    // both directions. The same holds for the complete request below.
    EXPECT_EQ(part["headers"].isMember("vorl-file-sha1"), c.channel == 66);
    EXPECT_NE(part["url"].asString().find("&business=biz%20one"), std::string::npos);
  }
  EXPECT_EQ(ports.size(), 1u);
  const std::vector<Json::Value> completes = ServiceRequests(*service_, "complete");
  ASSERT_EQ(completes.size(), 1u);
  // The text after the number matters: with "&business=" included, an expected count of 3 cannot
  // match a URL that says 30. For 12 MiB in 5 MiB parts the URL must hold
  // "&partCount=3&business=".
  EXPECT_NE(completes[0]["url"].asString().find("&partCount=" + std::to_string(c.parts.size()) + "&business="),
            std::string::npos);
  EXPECT_EQ(completes[0]["headers"].isMember("vorl-file-sha1"), c.channel == 66);
  // The default variant lists its ETags in the body of the complete request. Here the body is
  // empty, and the length must still be announced as zero.
  EXPECT_EQ(completes[0]["headers"]["content-length"].asString(), "0");
  EXPECT_EQ(call.Answer()["sha256"].asString(), sha256);
}

// Channel 64 splits like the default: 12 MiB gives 5 + 5 + 2, and a half MiB tail joins the part
// before it. Channel 66 takes the size from the init answer and cuts strictly by it: 12 MiB at 3
// MiB gives four equal parts, and 6.5 MiB gives 3 + 3 + 0.5, with the short tail left as its own
// part.
INSTANTIATE_TEST_SUITE_P(
    Channels, CommuterUploadThird,
    ::testing::Values(ThirdCase{"sixty_four", 64, 12 * kMiB, 0, {5 * kMiB, 5 * kMiB, 2 * kMiB}},
                      ThirdCase{"sixty_four_tail_joins", 64, 10 * kMiB + kMiB / 2, 0, {5 * kMiB, 5 * kMiB + kMiB / 2}},
                      ThirdCase{"sixty_six_server_parts", 66, 12 * kMiB, 3 * kMiB, {3 * kMiB, 3 * kMiB, 3 * kMiB, 3 * kMiB}},
                      ThirdCase{"sixty_six_short_tail_stays", 66, 6 * kMiB + kMiB / 2, 3 * kMiB,
                                {3 * kMiB, 3 * kMiB, kMiB / 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What the server answers ----

Json::Value JsonOf(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // A text that does not parse is reported here as a test failure, but the function still returns
  // the value, so the caller goes on. The text is printed to show which case was mistyped.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// What must follow the faulted answer. kNothing means that the session ends with no upload request
// and an empty body for the caller; kNothingMore also sends nothing, but hands the init's own
// answer to the caller as the result. kEndsAfterAPart means that at least one part was sent, but
// neither a complete request nor a fall-back POST followed.
enum class Then { kParts, kSinglePost, kNothing, kNothingMore, kEndsAfterAPart };

struct AnswerCase {
  const char* name;
  int channel;
  std::string fault;  // JSON of the service fault
  int code;           // the session's result
  Then then;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }


class CommuterUploadAnswers : public CommuterUpload, public ::testing::WithParamInterface<AnswerCase> {};

// Each case spoils one answer and checks three things: the session's code, which requests
// followed, and what reached the caller. An init that fails or lacks a field leads to the plain
// POST and still ends with 0, whereas a refusal or a value that must not be used ends the session
// with an error.
TEST_P(CommuterUploadAnswers, EndOrFallBackAsTheAnswerAllows) {
  const AnswerCase& c = GetParam();
  ASSERT_TRUE(service_->AddFault(JsonOf(c.fault)));
  UploadCall call(h_, service_->Url("/simple"));
  std::string sha256;
  // Above the 6 MiB limit, so that an init is sent at all. Split by default this gives parts of 5
  // and 2 MiB, so the part cases have a real multi-part upload to break.
  constexpr int64_t kSize = 7 * kMiB;
  EXPECT_EQ(Upload(call, L"answers", kSize, UploadAttributes(c.channel), 0, &sha256), c.code);
  const std::vector<Json::Value> posts = ServiceRequests(*service_, "simple");
  const std::vector<Json::Value> parts = ServiceRequests(*service_, "part");
  switch (c.then) {
    case Then::kParts:
      EXPECT_TRUE(posts.empty());
      EXPECT_EQ(StoredDigests(*service_), std::vector<std::string>{sha256});
      break;
    case Then::kSinglePost:
      // The fall-back carries the digest that was made for the init.
      EXPECT_TRUE(parts.empty());
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0]["headers"]["vorl-file-sha256"].asString(), sha256);
      EXPECT_EQ(posts[0]["headers"]["vorl-file-size"].asString(), std::to_string(kSize));
      // The init's body was JSON, but this POST is a form. rfind with position 0 tests for a
      // prefix, so a type followed by a charset would be caught too.
      EXPECT_FALSE(posts[0]["headers"].isMember("content-type") &&
                   posts[0]["headers"]["content-type"].asString().rfind("application/json", 0) == 0);
      EXPECT_EQ(StoredDigests(*service_), std::vector<std::string>{sha256});
      EXPECT_EQ(call.Answer()["sha256"].asString(), sha256);
      break;
    case Then::kNothing:
      EXPECT_TRUE(parts.empty());
      EXPECT_TRUE(posts.empty());
      // The answer that ended the session must not leak to the caller. In the 403 case the service
      // does send a body, and the caller still gets only the code.
      EXPECT_TRUE(call.Body().empty()) << call.Body();
      break;
    case Then::kEndsAfterAPart:
      EXPECT_FALSE(parts.empty());
      EXPECT_TRUE(posts.empty());
      // A part without a usable ETag cannot be listed in the complete request, so the session must
      // stop before sending one. It does not fall back to a single POST either.
      EXPECT_TRUE(ServiceRequests(*service_, "complete").empty());
      EXPECT_TRUE(call.Body().empty()) << call.Body();
      break;
    case Then::kNothingMore:  // the server had the file
      EXPECT_TRUE(parts.empty());
      EXPECT_TRUE(posts.empty());
      // The service's 201 answer to the init doubles as the upload's result: both its status line
      // and its body must reach the caller as if the file had just been sent.
      EXPECT_EQ(call.Answer()["stored"].asString(), "yes");
      EXPECT_NE(call.Head().find(" 201"), std::string::npos) << call.Head();
      break;
  }
  // Holds for every outcome above, including the one where a part had already been sent: an answer
  // that cannot be used leaves no record behind. This differs from the broken transfers tested
  // further down, where the record is kept for the next session.
  EXPECT_EQ(ResumeFilesUnder(h_.folder.path()), 0);
  h_.ExpectIdle();
}

const std::string kLongText(1100, 'p');

// A missing or non-string field, an empty or non-JSON body and a 500 lead to the single POST; a
// 403 ends the session with 403. Values that are present but unusable end it with
// kCommuterAnswerLacks: line breaks, NULs, ids or paths of 1100 characters, an answer beyond 65536
// bytes. A part size of 1 would cut 7 MiB into 7340032 parts, a multiple of 65536, so a 16-bit
// counter would read 0. A size beyond the file is accepted, even though 5000000000 does not fit
// into 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Init, CommuterUploadAnswers,
    ::testing::Values(
        AnswerCase{"already_stored", 0, R"({"kind":"init","action":"status","status":201,"body":{"stored":"yes"}})", 0,
                   Then::kNothingMore},
        AnswerCase{"no_upload_id", 0, R"({"kind":"init","action":"status","status":200,"body":{"metadata":"m"}})", 0,
                   Then::kSinglePost},
        AnswerCase{"no_metadata", 0, R"({"kind":"init","action":"status","status":200,"body":{"uploadid":"u1"}})", 0,
                   Then::kSinglePost},
        AnswerCase{"upload_id_a_number", 0,
                   R"({"kind":"init","action":"status","status":200,"body":{"uploadid":5,"metadata":"m"}})", 0,
                   Then::kSinglePost},
        AnswerCase{"not_json", 0, R"({"kind":"init","action":"status","status":200,"body":"<html>"})", 0,
                   Then::kSinglePost},
        AnswerCase{"empty", 0, R"({"kind":"init","action":"status","status":200,"body":""})", 0, Then::kSinglePost},
        AnswerCase{"server_error", 0, R"({"kind":"init","action":"status","status":500,"body":{"code":7}})", 0,
                   Then::kSinglePost},
        AnswerCase{"forbidden", 0, R"({"kind":"init","action":"status","status":403,"body":{"code":7}})", 403,
                   Then::kNothing},
        AnswerCase{"path_with_line_break", 0, R"({"kind":"init","action":"path","value":"/a
X-Injected: 1"})",
                   commuter::kCommuterAnswerLacks, Then::kNothing},
        AnswerCase{"path_with_nul", 0, R"({"kind":"init","action":"path","valueHex":"2f610062"})",
                   commuter::kCommuterAnswerLacks, Then::kNothing},
        AnswerCase{"path_over_a_kib", 0, R"({"kind":"init","action":"path","value":")" + kLongText + R"("})",
                   commuter::kCommuterAnswerLacks, Then::kNothing},
        AnswerCase{"upload_id_with_line_break", 0, R"({"kind":"init","action":"uploadid","value":"u
1"})",
                   commuter::kCommuterAnswerLacks, Then::kNothing},
        // A usable id travels percent-encoded in every URL (the service decodes it to find the upload).
        AnswerCase{"upload_id_with_reserved_characters", 0,
                   R"({"kind":"init","action":"uploadid","value":"u 1&partNumber=9+x/%z#"})", 0, Then::kParts},
        AnswerCase{"third_upload_id_with_reserved_characters", 64,
                   R"({"kind":"init","action":"uploadid","value":"u 1&business=x+y/%z#"})", 0, Then::kParts},
        AnswerCase{"upload_id_too_long", 0, R"({"kind":"init","action":"uploadid","value":")" + kLongText + R"("})",
                   commuter::kCommuterAnswerLacks, Then::kNothing},
        AnswerCase{"answer_over_64_kib", 0,
                   R"({"kind":"init","action":"status","status":200,"body":{"uploadid":"u","metadata":"m","pad":")" +
                       std::string(70000, 'x') + R"("}})",
                   commuter::kCommuterAnswerLacks, Then::kNothing},
        AnswerCase{"part_size_wraps_the_count", 66, R"({"kind":"init","action":"partsize","value":1})",
                   commuter::kCommuterAnswerLacks, Then::kNothing},
        AnswerCase{"part_size_negative", 66, R"({"kind":"init","action":"partsize","value":-5})",
                   commuter::kCommuterAnswerLacks, Then::kNothing},
        AnswerCase{"part_size_beyond_the_file", 66, R"({"kind":"init","action":"partsize","value":5000000000})", 0,
                   Then::kParts},
        AnswerCase{"part_without_etag", 0, R"({"kind":"part","action":"etag","value":""})",
                   commuter::kCommuterAnswerLacks, Then::kEndsAfterAPart},
        AnswerCase{"part_etag_over_a_kib", 0, R"({"kind":"part","action":"badetag"})", commuter::kCommuterAnswerLacks,
                   Then::kEndsAfterAPart}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Recoveries ----

// The part numbers of the part requests the service saw from request `from` on.
std::vector<int> PartNumbersFrom(const UploadService& service, size_t from) {
  std::vector<int> numbers;
  const std::vector<Json::Value> parts = ServiceRequests(service, "part");
  // Tests take the number of part requests so far as `from` and look at what came later. If
  // nothing came later the result is empty.
  for (size_t i = from; i < parts.size(); ++i) numbers.push_back(parts[i]["part"].asInt());
  return numbers;
}

// A fault without a count strikes once, so the first complete request fails and the second goes
// through. The session must recover inside the same call: it asks for a new upload with a second
// init, sends the parts again, and the caller sees only a result of 0.
TEST_F(CommuterUpload, CompleteAnswered500StartsAgainWithANewInit) {
  ASSERT_TRUE(service_->AddFault(JsonOf(R"({"kind":"complete","action":"status","status":500,"body":{"code":1}})")));
  UploadCall call(h_, service_->Url("/simple"));
  std::string sha256;
  ASSERT_EQ(Upload(call, L"again", 11 * kMiB, UploadAttributes(), 0, &sha256), 0);
  EXPECT_EQ(ServiceRequests(*service_, "init").size(), 2u);
  EXPECT_EQ(ServiceRequests(*service_, "complete").size(), 2u);
  // The service assembled the file before its first answer failed: twice the same bytes.
  EXPECT_EQ(StoredDigests(*service_), (std::vector<std::string>{sha256, sha256}));
  EXPECT_EQ(call.Answer()["sha256"].asString(), sha256);
  EXPECT_EQ(ResumeFilesUnder(h_.folder.path()), 0);
}

// The reset hits part 2 while the other connection is at work on its own part. The upload must go
// on with the remaining connection, send part 2 once more, and still give the normal split of 5 +
// 5 + 5 + 1.
TEST_F(CommuterUpload, AFailingSecondConnectionsPartIsTakenAgainByTheFirst) {
  ASSERT_TRUE(service_->AddFault(JsonOf(R"({"kind":"part","part":2,"action":"reset","after":200000})")));
  UploadCall call(h_, service_->Url("/simple"));
  std::string sha256;
  ASSERT_EQ(Upload(call, L"second", 16 * kMiB, UploadAttributes(), 0, &sha256), 0);
  const std::vector<int> numbers = PartNumbersFrom(*service_, 0);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 2), 2) << "part 2 was sent again";
  EXPECT_EQ(StoredPartSizes(*service_), (std::vector<int64_t>{5 * kMiB, 5 * kMiB, 5 * kMiB, kMiB}));
  EXPECT_EQ(StoredDigests(*service_), std::vector<std::string>{sha256});
  // The sink heard of no failure: a second connection drops out quietly.
  EXPECT_EQ(h_.sink.Count("will_failed", call.transfer()), 0);
  h_.ExpectIdle();
}

TEST_F(CommuterUpload, TwoUploadsOfOneFileTheSecondGoesAsOnePost) {
  // The first is slowed so that it still runs when the second is admitted.
  ASSERT_TRUE(service_->AddFault(JsonOf(R"({"kind":"part","count":2,"action":"slow","rate":8000000})")));
  const std::string path = Source(11 * kMiB);
  const std::string sha256 = WriteSource(path, 11 * kMiB);
  UploadCall first(h_, service_->Url("/simple"));
  UploadCall second(h_, service_->Url("/simple"));
  ASSERT_EQ(first.Add(h_, L"first", path, service_->Url("/simple"), UploadAttributes()), 0);
  // Seeing a part request proves that the first session is past its init and busy with the file.
  // Adding the second upload earlier would leave open which of the two gets the multi-part road.
  ASSERT_TRUE(h_.Pump([&] { return !ServiceRequests(*service_, "part").empty(); }));
  ASSERT_EQ(second.Add(h_, L"second", path, service_->Url("/simple"), UploadAttributes()), 0);
  ASSERT_TRUE(h_.PumpUntilHandedBack({first.transfer(), second.transfer()}, std::chrono::seconds(60)));
  EXPECT_EQ(h_.sink.Value("did_completed", first.transfer()), 0);
  EXPECT_EQ(h_.sink.Value("did_completed", second.transfer()), 0);
  // One init and one form POST for two finished uploads: the second neither waits for the first
  // nor joins it, and both callers get a 0. The file is therefore stored twice with the same
  // digest.
  EXPECT_EQ(ServiceRequests(*service_, "init").size(), 1u);
  EXPECT_EQ(ServiceRequests(*service_, "simple").size(), 1u);
  EXPECT_EQ(StoredDigests(*service_), (std::vector<std::string>{sha256, sha256}));
}

// A first session that ends on a fault in part 2 keeps its record; the next one sends the rest.
struct FaultCase {
  const char* name;
  std::string fault;
  int code;  // of the first session; 0: any libcurl failure
  // True for the case where nothing fails by itself: the service just stops reading, and the test
  // has to move the clock until the engine gives up.
  bool stall;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }


class CommuterUploadFaults : public CommuterUpload, public ::testing::WithParamInterface<FaultCase> {};

// The first session uses one connection, so part 1 is finished before part 2 meets the fault, and
// the record's content is known. Of the four parts of a 16 MiB file the next session must then
// send exactly 2, 3 and 4.
TEST_P(CommuterUploadFaults, TheNextSessionSendsOnlyTheUnfinishedParts) {
  const FaultCase& c = GetParam();
  ASSERT_TRUE(service_->AddFault(JsonOf(c.fault)));
  const std::string path = Source(16 * kMiB);
  const std::string sha256 = WriteSource(path, 16 * kMiB);
  UploadCall first(h_, service_->Url("/simple"));
  ASSERT_EQ(first.Add(h_, L"first", path, service_->Url("/simple"), UploadAttributes(), commuter::kSessionOneConnection),
            0);
  if (c.stall) {
    ASSERT_TRUE(h_.Pump([&] { return PartNumbersFrom(*service_, 0).size() == 2; }));
    // Real time has to pass here so that part 2 gets under way and runs into the stall before the
    // clock is taken over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The manual clock starts at the present wall time, so the switch itself is no jump that the
    // engine could take for a stall.
    Vek::clock::UseManualClock(Vek::clock::WallMicros());
    // Whatever still flows into the socket's buffers moves the activity: the clock moves on until
    // the stall is seen.
    const bool ended = h_.Pump([&] {
      (void)Vek::clock::Advance(30 * 1000000LL);
      // One did call means that the session has ended, whichever way; the code is compared further
      // down. The check follows the clock's step, so each round gives the engine 30 more seconds
      // of idle time.
      return h_.sink.DidCalls(first.transfer()) == 1;
    });
    // The real clock is restored before the ASSERT, which would return at once on a failure and
    // leave the manual clock in place for the tests that follow.
    Vek::clock::UseRealClock();
    ASSERT_TRUE(ended);
  } else {
    ASSERT_TRUE(h_.PumpUntilHandedBack({first.transfer()}, std::chrono::seconds(60)));
  }
  const int code = h_.sink.Value("did_completed", first.transfer());
  if (c.code != 0) {
    EXPECT_EQ(code, c.code);
  } else {
    // Any positive code below 100 will do, because the exact libcurl error for a reset depends on
    // whether it came while sending or while receiving.
    EXPECT_GT(code, 0);
    EXPECT_LT(code, 100) << "a libcurl failure";
  }
  EXPECT_EQ(ResumeFilesUnder(h_.folder.path()), 1);
  // The reset cases allow two strikes, and the first session may have used only one. A strike left
  // over would hit part 2 of the next session and break the resume that is under test.
  ASSERT_TRUE(service_->ClearFaults());
  // Counted after the first session is over, because libcurl's own repeat can add a request: the
  // log may hold parts 1, 2 or 1, 2, 2 by now.
  const size_t before = ServiceRequests(*service_, "part").size();

  UploadCall next(h_, service_->Url("/simple"));
  ASSERT_EQ(next.Add(h_, L"next", path, service_->Url("/simple"), UploadAttributes(), commuter::kSessionOneConnection),
            0);
  ASSERT_TRUE(h_.PumpUntilHandedBack({next.transfer()}, std::chrono::seconds(60)));
  EXPECT_EQ(h_.sink.Value("did_completed", next.transfer()), 0);
  // Still one init in total, counted over both sessions: the second session took the upload id
  // from the record and went straight to the parts.
  EXPECT_EQ(ServiceRequests(*service_, "init").size(), 1u) << "no new init";
  EXPECT_EQ(PartNumbersFrom(*service_, before), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(StoredDigests(*service_), std::vector<std::string>{sha256});
  EXPECT_EQ(next.Answer()["sha256"].asString(), sha256);
  EXPECT_EQ(ResumeFilesUnder(h_.folder.path()), 0);
  h_.ExpectIdle();
}

// All faults name part 2, the first part that has a finished one before it. The resets come at 0,
// 100000 and 4000000, below the 5242880 bytes of the part, so part 2 is unfinished in each case
// and must be sent again from its start.
INSTANTIATE_TEST_SUITE_P(
    InPartTwo, CommuterUploadFaults,
    ::testing::Values(
        FaultCase{"server_error", R"({"kind":"part","part":2,"action":"status","status":503,"body":{"code":2}})", 503,
                  false},
        // Twice: libcurl sends a request again by itself once when a reused connection died.
        FaultCase{"reset_at_once", R"({"kind":"part","part":2,"count":2,"action":"reset","after":0})", 0, false},
        FaultCase{"reset_early", R"({"kind":"part","part":2,"count":2,"action":"reset","after":100000})", 0, false},
        FaultCase{"reset_late", R"({"kind":"part","part":2,"count":2,"action":"reset","after":4000000})", 0, false},
        FaultCase{"stall", R"({"kind":"part","part":2,"action":"stall","after":100000})", commuter::kCommuterStalled,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two rounds on one path. The first stops an upload and resumes it with the file untouched; the
// second stops it again, changes the file's bytes, and must not use the record, since parts of the
// old and the new content would otherwise be joined into one file.
TEST_F(CommuterUpload, AStoppedUploadResumesWithTheRestAndAChangedFileStartsAfresh) {
  // Parts are slowed so that the stop comes while part 2 runs.
  ASSERT_TRUE(service_->AddFault(JsonOf(R"({"kind":"part","count":1,"part":2,"action":"slow","rate":2000000})")));
  const std::string path = Source(16 * kMiB);
  std::string sha256 = WriteSource(path, 16 * kMiB);
  UploadCall first(h_, service_->Url("/simple"));
  ASSERT_EQ(first.Add(h_, L"first", path, service_->Url("/simple"), UploadAttributes(), commuter::kSessionOneConnection),
            0);
  // Two part requests on one connection mean that part 1 is done and part 2 is running. A stop any
  // earlier would leave the record without a finished part.
  ASSERT_TRUE(h_.Pump([&] { return PartNumbersFrom(*service_, 0).size() == 2; }));
  // A stop as the engine's owner signs off: what was sent is kept.
  ASSERT_EQ(h_.engine->commuter_control_session(L"first", commuter::kControlCancel, commuter::kReasonSignoff), 0);
  ASSERT_TRUE(h_.PumpUntilHandedBack({first.transfer()}));
  EXPECT_EQ(h_.sink.Value("did_canceled", first.transfer()), commuter::kReasonSignoff);
  EXPECT_EQ(ResumeFilesUnder(h_.folder.path()), 1);

  size_t before = ServiceRequests(*service_, "part").size();
  UploadCall resumed(h_, service_->Url("/simple"));
  ASSERT_EQ(resumed.Add(h_, L"resumed", path, service_->Url("/simple"), UploadAttributes()), 0);
  ASSERT_TRUE(h_.PumpUntilHandedBack({resumed.transfer()}, std::chrono::seconds(60)));
  EXPECT_EQ(h_.sink.Value("did_completed", resumed.transfer()), 0);
  EXPECT_EQ(ServiceRequests(*service_, "init").size(), 1u);
  std::vector<int> numbers = PartNumbersFrom(*service_, before);
  // This session was added without the one-connection flag, so parts may reach the service in a
  // varying order. Sorting makes the check one of which parts were sent, not when.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(StoredDigests(*service_), std::vector<std::string>{sha256});

  // The same path with other bytes (and another modification time): a new upload from the start.
  ASSERT_TRUE(service_->Reset());
  // The fault from the first round had a count of 1 and was used up there, so the slow part 2 has
  // to be set again.
  ASSERT_TRUE(service_->AddFault(JsonOf(R"({"kind":"part","count":1,"part":2,"action":"slow","rate":2000000})")));
  UploadCall stopped(h_, service_->Url("/simple"));
  ASSERT_EQ(stopped.Add(h_, L"stopped", path, service_->Url("/simple"), UploadAttributes(),
                        commuter::kSessionOneConnection),
            0);
  ASSERT_TRUE(h_.Pump([&] { return PartNumbersFrom(*service_, 0).size() == 2; }));
  ASSERT_EQ(h_.engine->commuter_control_session(L"stopped", commuter::kControlCancel, commuter::kReasonSignoff), 0);
  ASSERT_TRUE(h_.PumpUntilHandedBack({stopped.transfer()}));
  // Lets the file's modification time move on before the rewrite. The size stays at 16 MiB, so
  // size alone could not tell the new file from the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sha256 = WriteSource(path, 16 * kMiB, 99);
  UploadCall fresh(h_, service_->Url("/simple"));
  ASSERT_EQ(fresh.Add(h_, L"fresh", path, service_->Url("/simple"), UploadAttributes()), 0);
  ASSERT_TRUE(h_.PumpUntilHandedBack({fresh.transfer()}, std::chrono::seconds(60)));
  EXPECT_EQ(h_.sink.Value("did_completed", fresh.transfer()), 0);
  // The log was cleared by Reset, so these two are the init of the stopped upload and that of the
  // fresh one. The second must announce the new digest, and the only file stored afterwards is the
  // new one.
  EXPECT_EQ(ServiceRequests(*service_, "init").size(), 2u);
  EXPECT_EQ(ServiceRequests(*service_, "init")[1]["body"]["digest"].asString(), sha256);
  EXPECT_EQ(StoredDigests(*service_), std::vector<std::string>{sha256});
  // The record left by the stopped upload is gone as well, not only the one the fresh upload made
  // for itself.
  EXPECT_EQ(ResumeFilesUnder(h_.folder.path()), 0);
}

// Unlike a cancel, a pause keeps the session and its transfer: the same call goes on after the
// resume and gets its one result at the end, without a second init.
TEST_F(CommuterUpload, APausedUploadResumesWithTheRest) {
  ASSERT_TRUE(service_->AddFault(JsonOf(R"({"kind":"part","count":1,"part":2,"action":"slow","rate":2000000})")));
  const std::string path = Source(16 * kMiB);
  const std::string sha256 = WriteSource(path, 16 * kMiB);
  UploadCall call(h_, service_->Url("/simple"));
  ASSERT_EQ(call.Add(h_, L"paused", path, service_->Url("/simple"), UploadAttributes(), commuter::kSessionOneConnection),
            0);
  ASSERT_TRUE(h_.Pump([&] { return PartNumbersFrom(*service_, 0).size() == 2; }));
  ASSERT_EQ(h_.engine->commuter_control_session(L"paused", commuter::kControlPause, 0), 0);
  ASSERT_TRUE(h_.Pump([&] { return h_.sink.Count("will_paused", call.transfer()) == 1; }));
  // Counted once the sink has heard of the pause, so the broken-off request for part 2 falls
  // before the mark. The parts after it are 2, 3 and 4 because part 2 is sent again as a whole.
  const size_t before = ServiceRequests(*service_, "part").size();
  ASSERT_EQ(h_.engine->commuter_control_session(L"paused", commuter::kControlResume, 0), 0);
  ASSERT_TRUE(h_.PumpUntilHandedBack({call.transfer()}, std::chrono::seconds(60)));
  EXPECT_EQ(h_.sink.Value("did_completed", call.transfer()), 0);
  EXPECT_EQ(ServiceRequests(*service_, "init").size(), 1u);
  EXPECT_EQ(PartNumbersFrom(*service_, before), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(StoredDigests(*service_), std::vector<std::string>{sha256});
  EXPECT_EQ(call.Answer()["sha256"].asString(), sha256);
  h_.ExpectIdle();
}

// The file stays unchanged, so the record's age is the only reason for not using it. A clock set
// 24 hours ahead puts it past the limit without any waiting.
TEST_F(CommuterUpload, AResumeFileOlderThanItsDayStartsAfresh) {
  ASSERT_TRUE(service_->AddFault(JsonOf(R"({"kind":"part","count":1,"part":2,"action":"slow","rate":2000000})")));
  const std::string path = Source(11 * kMiB);
  const std::string sha256 = WriteSource(path, 11 * kMiB);
  UploadCall first(h_, service_->Url("/simple"));
  ASSERT_EQ(first.Add(h_, L"old", path, service_->Url("/simple"), UploadAttributes(), commuter::kSessionOneConnection),
            0);
  ASSERT_TRUE(h_.Pump([&] { return PartNumbersFrom(*service_, 0).size() == 2; }));
  ASSERT_EQ(h_.engine->commuter_control_session(L"old", commuter::kControlCancel, commuter::kReasonSignoff), 0);
  ASSERT_TRUE(h_.PumpUntilHandedBack({first.transfer()}));
  EXPECT_EQ(ResumeFilesUnder(h_.folder.path()), 1);
  // A day later (23 hours is the most a record lives).
  Vek::clock::UseManualClock(Vek::clock::WallMicros() + 24LL * 3600 * 1000000);
  UploadCall later(h_, service_->Url("/simple"));
  ASSERT_EQ(later.Add(h_, L"later", path, service_->Url("/simple"), UploadAttributes()), 0);
  // The result is kept in a variable so that the real clock is back before the ASSERT can leave
  // the test.
  const bool done = h_.PumpUntilHandedBack({later.transfer()}, std::chrono::seconds(60));
  Vek::clock::UseRealClock();
  ASSERT_TRUE(done);
  EXPECT_EQ(h_.sink.Value("did_completed", later.transfer()), 0);
  // The second init shows that the old record was passed over. Only the later upload was
  // completed, so the file is stored once, and no record remains, the outdated one included.
  EXPECT_EQ(ServiceRequests(*service_, "init").size(), 2u);
  EXPECT_EQ(StoredDigests(*service_), std::vector<std::string>{sha256});
  EXPECT_EQ(ResumeFilesUnder(h_.folder.path()), 0);
}

// ---- The dynamic upload speed control ----

// The control runs when the feature toggle says "true" and the record permits it.
TEST(CommuterUploadSpeedToggle, TheControlRunsOnlyWithTheToggleOnAndTheRecordsPermission) {
  struct Case {
    const char* name;
    Json::Value toggle;
    int permission;
    bool on;
  };
  // Only the exact string "true" together with permission 1 turns the control on. Each other row
  // changes one of the two: the permission is 0, or the toggle is "false", missing (a null value)
  // or written "TRUE".
  const Case cases[] = {
      {"on", "true", 1, true},           {"on_but_not_permitted", "true", 0, false},
      {"off", "false", 1, false},        {"absent", Json::Value(), 1, false},
      {"not_exactly_true", "TRUE", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::settings::Set("toggle.web.ENABLE_DYNAMIC_ADJUST_UPLOAD_SPEED", c.toggle);
    commuter::commuter_session_attr_t attr(L"t", commuter::kKindUpload, L"/tmp/none", 0, 0);
    attr.dynamic_speed = c.permission;
    // The session is only constructed, never started, so null arguments and a path that is never
    // opened are enough. The toggle is set before construction, so the test holds whether the
    // session reads it there or on the query.
    commuter::commuter_upldsession session(1, nullptr, attr, nullptr);
    EXPECT_EQ(session.dynamic_speed(), c.on);
  }
  // Settings outlive the test, so the toggle is put back to null; otherwise the last row's value
  // would stay in force for later tests in the same process.
  platform::settings::Set("toggle.web.ENABLE_DYNAMIC_ADJUST_UPLOAD_SPEED", Json::Value());
}

}  // namespace
}  // namespace commuter_test
