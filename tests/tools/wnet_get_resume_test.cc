// wnet-get downloads that end early and the runs that follow them: the real binary and library
// against nginx, whose pace a request header chooses (so URL and resume token stay the same from run
// to run). A run killed with SIGKILL at varied points, or stopped with SIGINT or SIGTERM (a clean
// end of the module), leaves the target as it was and a partial file with its recorded bytes; the
// next run with -C - asks nginx for exactly those bytes and ends byte-identical, also after a
// second interruption during the resume; without -C - it starts over from byte 0.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nginx_server.h"
#include "server_process.h"
#include "test_folder.h"

namespace {

using wnet_test::NginxServer;

constexpr auto kRunBound = std::chrono::seconds(60);
constexpr size_t kSize = 1536 * 1024 + 7;
constexpr const char* kSlow = "X-Rate: 384k";  // nginx's limit_rate for requests that carry it

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

// How one run ends early: the signal, once the partial file holds this share of the file.
struct Interruption {
  int signal;
  double share;
};

struct ResumeCase {
  const char* name;
  std::vector<Interruption> interruptions;  // one run each, before the last run
  bool continue_runs;                       // the runs after the first give -C -
  bool old_target;                          // the target holds an older file from the start
  bool continue_first = false;              // so does the first (no earlier data: the whole file)
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class WnetGetResume : public ::testing::TestWithParam<ResumeCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(sync_.ok());
    ASSERT_FALSE(wnet_test::WriteSettingsFile(folder_, sync_).empty());
  }

  // nginx with the pace of the X-Rate header and a log of each request's range headers:
  // "<request>|<Range>|<If-Range>|<status>".
  static NginxServer::Options Options(const std::string& folder) {
    NginxServer::Options options;
    options.http_directives = "  map $http_x_rate $rate { default 0; \"~^[0-9]+k$\" $http_x_rate; }\n"
                              "  log_format ranges '$request|$http_range|$http_if_range|$status';\n"
                              "  access_log " + folder + "/ranges.log ranges;\n";
    options.server_directives = "    limit_rate $rate;\n";
    return options;
  }

  std::vector<std::string> RangeLog() const {
    std::vector<std::string> lines;
    std::istringstream text(wnet_test::ReadWholeFile(site_.path() + "/ranges.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // The log once it holds more than `lines` requests, or as it is after a bounded wait.
  std::vector<std::string> RangeLogLongerThan(size_t lines) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> log = RangeLog();
    while (log.size() <= lines && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = RangeLog();
    }
    return log;
  }

  // Starts wnet-get with `args`; its output goes to files of the test.
  std::unique_ptr<wnet_test::ServerProcess> Start(const std::vector<std::string>& args) {
    wnet_test::ProcessSpec spec;
    spec.binary = WNET_GET_BINARY;
    spec.args = args;
    spec.log_file = folder_.File("run-" + std::to_string(runs_++) + ".log");
    spec.env = {"WNET_SETTINGS=" + folder_.File("settings.json"), "WNET_LIBRARY=" WNET_LIBRARY_FILE};
    auto process = std::make_unique<wnet_test::ServerProcess>();
    if (!process->Start(spec)) return nullptr;
    return process;
  }

  // The bytes the library recorded for `target`, as the transfer database holds them; -1 for none.
  int64_t RecordedBytes(const std::string& target) const {
    Json::Value root;
    std::istringstream text(wnet_test::ReadWholeFile(folder_.File("special5/in_progress_infos.db")));
    if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &root, nullptr)) return -1;
    for (const Json::Value& row : root["tables"]["InProgressInfos"]) {
      if (row["progress"]["target_path"].asString() == target) return row["progress"]["received_bytes"].asInt64();
    }
    return -1;
  }

  // A request of the log asked for the bytes from `offset` with a validator (206), or, for an
  // offset of 0 or less, for the whole file (200).
  static void ExpectAskedFor(const std::string& line, int64_t offset) {
    if (offset > 0) {
      EXPECT_NE(line.find("|bytes=" + std::to_string(offset) + "-|"), std::string::npos) << line;
      EXPECT_NE(line.find("|206"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find("|-|-|200"), std::string::npos) << line;
    }
  }

  wnet_test::TestFolder folder_{"wnet-get-resume"};
  wnet_test::PrivateSyncFolder sync_;
  wnet_test::TestFolder site_{"nginx"};
  int runs_ = 0;
};

TEST_P(WnetGetResume, TheNextRunAsksForTheRecordedBytesAndEndsByteIdentical) {
  WNET_SKIP_UNLESS_BINARY(NginxServer::kBinary);
  const ResumeCase& c = GetParam();
  NginxServer nginx(site_.path(), Options(site_.path()));
  const std::string data = RandomBytes(kSize, 11);
  ASSERT_TRUE(nginx.WriteFile("files/f.bin", data));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  const std::string url = nginx.Url("/files/f.bin");
  const std::string target = folder_.File("f.bin");
  const std::string old = "an older file that stays until the download is whole\n";
  if (c.old_target) {
    ASSERT_TRUE(wnet_test::WriteWholeFile(target, old));
  }

  int64_t recorded = -1;
  for (size_t i = 0; i < c.interruptions.size(); ++i) {
    const Interruption& stop = c.interruptions[i];
    SCOPED_TRACE("run " + std::to_string(i));
    std::vector<std::string> args = {"-s", "-H", kSlow, "-o", target, url};
    if ((i > 0 && c.continue_runs) || c.continue_first) args.insert(args.begin(), {"-C", "-"});
    const size_t requests_before = RangeLog().size();
    std::unique_ptr<wnet_test::ServerProcess> run = Start(args);
    ASSERT_NE(run, nullptr);
    const int64_t wanted = static_cast<int64_t>(stop.share * static_cast<double>(kSize));
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    while (FileSize(target + ".crdownload") < wanted && run->Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(run->Running()) << "the run ended before it was interrupted";
    ASSERT_EQ(::kill(run->pid(), stop.signal), 0);
    ASSERT_TRUE(run->WaitForExit(kRunBound));
    const int status = run->Stop();
    if (stop.signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 128 + stop.signal);  // the module ended cleanly first
    }
    // Meanwhile the target is as it was.
    if (c.old_target) {
      EXPECT_EQ(wnet_test::ReadWholeFile(target), old);
    } else {
      EXPECT_EQ(FileSize(target), -1);
    }
    // A run that continues asked for what the store held when it started. nginx logs a request
    // once it finds the connection gone, which a paced answer may only notice a little later.
    const std::vector<std::string> log = RangeLogLongerThan(requests_before);
    ASSERT_GT(log.size(), requests_before);
    ExpectAskedFor(log[requests_before], i > 0 && c.continue_runs ? recorded : -1);
    const int64_t partial = FileSize(target + ".crdownload");
    recorded = RecordedBytes(target);
    EXPECT_LE(recorded, partial);
    if (stop.signal != SIGKILL) {
      EXPECT_GT(recorded, 0);  // a clean end writes what arrived
    }
  }

  // The last run, at full pace.
  std::vector<std::string> args = {"-s", "-o", target, url};
  if (c.continue_runs) args.insert(args.begin(), {"-C", "-"});
  const size_t requests_before = RangeLog().size();
  std::unique_ptr<wnet_test::ServerProcess> run = Start(args);
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->WaitForExit(kRunBound));
  const int status = run->Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << wnet_test::ReadWholeFile(folder_.File("run-" + std::to_string(runs_ - 1) + ".log"));
  EXPECT_TRUE(wnet_test::ReadWholeFile(target) == data);
  EXPECT_EQ(FileSize(target + ".crdownload"), -1);
  const std::vector<std::string> log = RangeLogLongerThan(requests_before);
  ASSERT_EQ(log.size(), requests_before + 1) << "one request, continued or whole";
  ExpectAskedFor(log.back(), c.continue_runs ? recorded : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, WnetGetResume,
    ::testing::Values(ResumeCase{"killed_early", {{SIGKILL, 0.2}}, true, false},
                      ResumeCase{"killed_late", {{SIGKILL, 0.75}}, true, false},
                      ResumeCase{"sigint_with_continue_from_the_first_run", {{SIGINT, 0.4}}, true, false, true},
                      ResumeCase{"sigterm_over_an_older_file", {{SIGTERM, 0.4}}, true, true},
                      ResumeCase{"killed_again_during_the_resume", {{SIGKILL, 0.3}, {SIGINT, 0.7}}, true, false},
                      ResumeCase{"run_again_without_continue", {{SIGKILL, 0.5}}, false, false}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

}  // namespace
