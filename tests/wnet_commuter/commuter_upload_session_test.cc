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

namespace commuter_test {
namespace {

using wnet_test::UploadService;

#define SKIP_WITHOUT_SERVICE()                                                   \
  if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy missing"

class CommuterUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SERVICE();
    service_ = std::make_unique<UploadService>(h_.folder.File("service"));
    ASSERT_TRUE(service_->ok()) << service_->log();
    h_.Start();
  }
  // Uploads `size` bytes with the attributes; answers the sink's result code.
  int Upload(UploadCall& call, const std::wstring& id, int64_t size, const commuter::commuter_mlpupld_attr_t& upload,
             unsigned flags = 0, std::string* sha256 = nullptr, const std::string& name = "source.bin") {
    const std::string path = h_.folder.File(name);
    const std::string digest = WriteSource(path, size);
    if (sha256 != nullptr) *sha256 = digest;
    return Run(call, id, path, upload, flags);
  }
  int Run(UploadCall& call, const std::wstring& id, const std::string& path,
          const commuter::commuter_mlpupld_attr_t& upload, unsigned flags = 0) {
    EXPECT_EQ(call.Add(h_, id, path, service_->Url("/simple"), upload, flags), 0);
    EXPECT_TRUE(h_.PumpUntilHandedBack({call.transfer()}, std::chrono::seconds(60)));
    return h_.sink.Value("did_completed", call.transfer());
  }
  std::string Source(int64_t size, const std::string& name = "source.bin", uint32_t seed = 11) {
    const std::string path = h_.folder.File(name);
    (void)WriteSource(path, size, seed);
    return path;
  }

  EngineHarness h_;
  std::unique_ptr<UploadService> service_;
};

struct PartCase {
  const char* name;
  int64_t size;
  std::vector<int64_t> parts;
  unsigned flags;
  size_t connections;
};

class CommuterUploadParts : public CommuterUpload, public ::testing::WithParamInterface<PartCase> {};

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
  for (const Json::Value& part : ServiceRequests(*service_, "part")) {
    ports.insert(part["port"].asInt());
    EXPECT_EQ(part["method"].asString(), "PUT");
    EXPECT_EQ(part["headers"]["x-caller"].asString(), "kept");
    EXPECT_TRUE(part["headers"].isMember("vorl-file-path"));
    EXPECT_FALSE(part["fields"].isMember("partnumber"));
  }
  EXPECT_EQ(ports.size(), c.connections);
  const std::vector<Json::Value> completes = ServiceRequests(*service_, "complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0]["body"]["etags"].size(), c.parts.size());
  EXPECT_FALSE(completes[0]["headers"].isMember("vorl-file-size"));
  EXPECT_TRUE(ServiceRequests(*service_, "simple").empty());
  EXPECT_EQ(ResumeFilesUnder(h_.folder.path()), 0) << "nothing is left to resume";
  h_.ExpectIdle();
}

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
  bool with_user;
};

class CommuterUploadSingle : public CommuterUpload, public ::testing::WithParamInterface<SingleCase> {};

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
  EXPECT_EQ(posts[0]["files"][0]["sha256"].asString(), sha256);
  EXPECT_EQ(call.Answer()["sha256"].asString(), sha256);
  EXPECT_NE(call.Head().find("X-Upload-Served: simple"), std::string::npos);
}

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
  int64_t part_size;  // the service's answer (type 66)
  std::vector<int64_t> parts;
};

class CommuterUploadThird : public CommuterUpload, public ::testing::WithParamInterface<ThirdCase> {};

TEST_P(CommuterUploadThird, SendsRangesOnOneConnectionAndTheDigestsTheServiceChecks) {
  const ThirdCase& c = GetParam();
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
    EXPECT_EQ(part["headers"].isMember("vorl-file-sha1"), c.channel == 66);
    EXPECT_NE(part["url"].asString().find("&business=biz%20one"), std::string::npos);
  }
  EXPECT_EQ(ports.size(), 1u);
  const std::vector<Json::Value> completes = ServiceRequests(*service_, "complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_NE(completes[0]["url"].asString().find("&partCount=" + std::to_string(c.parts.size()) + "&business="),
            std::string::npos);
  EXPECT_EQ(completes[0]["headers"].isMember("vorl-file-sha1"), c.channel == 66);
  EXPECT_EQ(completes[0]["headers"]["content-length"].asString(), "0");
  EXPECT_EQ(call.Answer()["sha256"].asString(), sha256);
}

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
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

enum class Then { kParts, kSinglePost, kNothing, kNothingMore, kEndsAfterAPart };

struct AnswerCase {
  const char* name;
  int channel;
  std::string fault;  // JSON of the service fault
  int code;           // the session's result
  Then then;
};

class CommuterUploadAnswers : public CommuterUpload, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CommuterUploadAnswers, EndOrFallBackAsTheAnswerAllows) {
  const AnswerCase& c = GetParam();
  ASSERT_TRUE(service_->AddFault(JsonOf(c.fault)));
  UploadCall call(h_, service_->Url("/simple"));
  std::string sha256;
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
      EXPECT_FALSE(posts[0]["headers"].isMember("content-type") &&
                   posts[0]["headers"]["content-type"].asString().rfind("application/json", 0) == 0);
      EXPECT_EQ(StoredDigests(*service_), std::vector<std::string>{sha256});
      EXPECT_EQ(call.Answer()["sha256"].asString(), sha256);
      break;
    case Then::kNothing:
      EXPECT_TRUE(parts.empty());
      EXPECT_TRUE(posts.empty());
      EXPECT_TRUE(call.Body().empty()) << call.Body();
      break;
    case Then::kEndsAfterAPart:
      EXPECT_FALSE(parts.empty());
      EXPECT_TRUE(posts.empty());
      EXPECT_TRUE(ServiceRequests(*service_, "complete").empty());
      EXPECT_TRUE(call.Body().empty()) << call.Body();
      break;
    case Then::kNothingMore:  // the server had the file
      EXPECT_TRUE(parts.empty());
      EXPECT_TRUE(posts.empty());
      EXPECT_EQ(call.Answer()["stored"].asString(), "yes");
      EXPECT_NE(call.Head().find(" 201"), std::string::npos) << call.Head();
      break;
  }
  EXPECT_EQ(ResumeFilesUnder(h_.folder.path()), 0);
  h_.ExpectIdle();
}

const std::string kLongText(1100, 'p');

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

}  // namespace
}  // namespace commuter_test
