// Uploads killed mid-way: a child process drives a runner and the engine through one upload
// request; the test kills it (SIGKILL) at a point of the upload and starts a new child, which must
// bring the service a byte-identical file, moving less than the whole file where the first one
// had finished parts. The children share the test's settings: the property store that keeps the
// resume-file key, and the resume folder. With the store wiped between two children the old resume
// file cannot be read and the upload starts afresh, still byte-identical.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "commuter_upload_test_util.h"
#include "server_process.h"
#include "test_folder.h"

namespace commuter_test {
namespace {

using wnet_test::ServerProcess;
using wnet_test::UploadService;

constexpr int64_t kSize = 16 * kMiB;

struct KillCase {
  const char* name;
  std::vector<std::string> faults;  // JSON of service faults
  bool hold_hashing;
  // True once the first child is where it is to be killed.
  std::function<bool(const UploadService&, const std::string& child_output)> at_kill_point;
  bool moves_less;    // the second child sends fewer part bytes than the file has
  bool wipe_store;    // the property store goes between the children
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

size_t PartsStarted(const UploadService& service, int number) {
  size_t n = 0;
  for (const Json::Value& part : service.Requests("part")) n += part["part"].asInt() == number ? 1 : 0;
  return n;
}

// Parts slowed so that every kill point lasts long enough to be hit.
const std::string kSlowParts = R"({"kind":"part","count":8,"action":"slow","rate":6000000})";

class CommuterUploadKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(CommuterUploadKilled, ANewChildFinishesWithAByteIdenticalFile) {
  if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy missing";
  const std::string child_binary = COMMUTER_UPLOAD_CHILD;
  WNET_SKIP_UNLESS_BINARY(child_binary);
  const KillCase& c = GetParam();
  wnet_test::TestFolder folder;
  UploadService service(folder.File("service"));
  ASSERT_TRUE(service.ok()) << service.log();
  const std::string source = folder.File("source.bin");
  const std::string sha256 = WriteSource(source, kSize);
  // The children's own settings: the property store and the resume folder are the test's.
  const std::string settings = folder.File("settings.json");
  ASSERT_TRUE(folder.WriteFile("settings.json", R"({"paths":{"data":")" + folder.File("data") + R"(","special5":")" +
                                                    folder.File("resume") + R"("}})"));
  auto spec = [&](const std::string& log, bool hold) {
    wnet_test::ProcessSpec s{child_binary, {service.Url("/simple"), source}, "", folder.File(log), {}};
    if (hold) s.args.push_back("hold-hashing");
    s.env.push_back("WNET_SETTINGS=" + settings);
    return s;
  };
  for (const std::string& fault : c.faults) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    ASSERT_TRUE(reader->parse(fault.data(), fault.data() + fault.size(), &value, &errors));
    ASSERT_TRUE(service.AddFault(value));
  }

  ServerProcess first;
  ASSERT_TRUE(first.Start(spec("first.log", c.hold_hashing)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!c.at_kill_point(service, first.LogText())) {
    ASSERT_TRUE(first.Running()) << first.LogText();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the kill point never came";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(first.pid(), SIGKILL);
  (void)first.Stop();
  if (c.wipe_store) std::filesystem::remove_all(folder.File("data"));
  const size_t inits_before = service.Requests("init").size();
  const int64_t part_bytes_before = PartBytesReceived(service);

  ServerProcess second;
  ASSERT_TRUE(second.Start(spec("second.log", false)));
  ASSERT_TRUE(second.WaitForExit(std::chrono::seconds(90))) << second.LogText();
  EXPECT_EQ(second.Stop(), 0) << second.LogText();
  const std::string output = second.LogText();
  EXPECT_NE(output.find("result 200 0 "), std::string::npos) << output;
  EXPECT_NE(output.find(sha256), std::string::npos) << output;
  // Every file the service completed is the source (a killed complete may have stored it too).
  const std::vector<std::string> digests = StoredDigests(service);
  ASSERT_FALSE(digests.empty());
  for (const std::string& digest : digests) EXPECT_EQ(digest, sha256);
  const int64_t moved = PartBytesReceived(service) - part_bytes_before;
  if (c.moves_less) {
    EXPECT_LT(moved, kSize);
    EXPECT_EQ(service.Requests("init").size(), inits_before) << "resumed, not started again";
  }
  if (c.wipe_store) {
    EXPECT_EQ(service.Requests("init").size(), inits_before + 1) << "a fresh start";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, CommuterUploadKilled,
    ::testing::Values(
        KillCase{"while_hashing", {}, true,
                 [](const UploadService&, const std::string& out) { return out.find("hashing") != std::string::npos; },
                 false, false},
        KillCase{"in_part_one", {kSlowParts}, false,
                 [](const UploadService& s, const std::string&) { return PartsStarted(s, 1) == 1; }, false, false},
        KillCase{"between_parts", {kSlowParts}, false,
                 [](const UploadService& s, const std::string&) { return PartsStarted(s, 3) == 1; }, true, false},
        KillCase{"during_complete", {kSlowParts, R"({"kind":"complete","action":"noanswer"})"}, false,
                 [](const UploadService& s, const std::string&) { return s.Requests("complete").size() == 1; }, true,
                 false},
        KillCase{"between_parts_store_wiped", {kSlowParts}, false,
                 [](const UploadService& s, const std::string&) { return PartsStarted(s, 3) == 1; }, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace commuter_test
