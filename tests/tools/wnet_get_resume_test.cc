// wnet-get downloads that end early and the runs that follow them: the real binary and library
// against nginx, whose pace a request header chooses (so URL and resume token stay the same from run
// to run). A run killed with SIGKILL at varied points, or stopped with SIGINT or SIGTERM (a clean
// end of the module), leaves the target as it was and a partial file with its recorded bytes; the
// next run with -C - asks nginx for exactly those bytes and ends byte-identical, also after a
// second interruption during the resume; without -C - it starts over from byte 0. The same with
// --segments: a download in several ranges at once leaves holes, and the next run asks for each
// hole the store recorded.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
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
// A download in ranges: just above the smallest one the engine splits, each connection paced.
constexpr size_t kSplitSize = 50 * 1024 * 1024 + 4099;
constexpr const char* kSlowRanges = "X-Rate: 6m";

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The bytes a sparse file holds on disk (a download in ranges writes at several places at once).
int64_t StoredBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

// How one run ends early: the signal, once the partial file holds this share of the file (and,
// with `recorded_first`, once the store has recorded ranges with holes between them).
struct Interruption {
  int signal;
  double share;
  bool recorded_first = false;
};

struct ResumeCase {
  const char* name;
  std::vector<Interruption> interruptions;  // one run each, before the last run
  bool continue_runs;                       // the runs after the first give -C -
  bool old_target;                          // the target holds an older file from the start
  bool continue_first = false;              // so does the first (no earlier data: the whole file)
  int segments = 0;                         // every run gives --segments N (0: not given)
};

// What the store recorded for a download: its bytes and, for one in ranges, its slices
// (offset, bytes, whether it reached the end).
struct Recorded {
  int64_t received = -1;  // -1: no entry
  std::vector<std::vector<int64_t>> slices;
  bool last_finished = false;
};

// Where the requests of a run start (-1: the whole file, no Range), as the store's record asks:
// from the recorded bytes, or from each hole between the recorded slices and after the last; a run
// without earlier data asks for the whole file and, in N ranges, for the N - 1 slice offsets.
std::vector<int64_t> ExpectedStarts(const Recorded* earlier, int64_t size, int segments) {
  std::vector<int64_t> starts;
  if (earlier != nullptr && !earlier->slices.empty()) {
    int64_t end = 0;
    for (const std::vector<int64_t>& slice : earlier->slices) {
      if (slice[0] > end) starts.push_back(end);
      end = std::max(end, slice[0] + slice[1]);
    }
    if (end < size && !earlier->last_finished) starts.push_back(end);
  } else if (earlier != nullptr && earlier->received > 0) {
    starts.push_back(earlier->received);
  } else {
    starts.push_back(-1);
    for (int i = 1; i < segments; ++i) starts.push_back(size / segments * i);
  }
  std::sort(starts.begin(), starts.end());
  return starts;
}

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
    options.http_directives = "  map $http_x_rate $rate { default 0; \"~^[0-9]+[km]$\" $http_x_rate; }\n"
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

  // What the library recorded for `target`, as the transfer database holds it.
  Recorded RecordedFor(const std::string& target) const {
    Recorded recorded;
    Json::Value root;
    std::istringstream text(wnet_test::ReadWholeFile(folder_.File("special5/in_progress_infos.db")));
    if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &root, nullptr)) return recorded;
    for (const Json::Value& row : root["tables"]["InProgressInfos"]) {
      const Json::Value& progress = row["progress"];
      if (progress["target_path"].asString() != target) continue;
      recorded.received = progress["received_bytes"].asInt64();
      for (const Json::Value& slice : progress["received_slices"]) {
        recorded.slices.push_back({slice[0].asInt64(), slice[1].asInt64()});
        recorded.last_finished = slice[2].asBool();
      }
      std::sort(recorded.slices.begin(), recorded.slices.end());
    }
    return recorded;
  }

  // The requests a run made (its `count` lines of the log from `from`, once nginx wrote them) ask
  // for what `starts` says: ranged ones with the validator (206), whole ones without (200).
  void ExpectAskedFor(size_t from, const std::vector<int64_t>& starts) const {
    const std::vector<std::string> log = RangeLogLongerThan(from + starts.size() - 1);
    ASSERT_GE(log.size(), from + starts.size());
    std::vector<int64_t> asked;
    for (size_t i = from; i < from + starts.size(); ++i) {
      const std::string& line = log[i];
      const size_t range = line.find("|bytes=");
      if (range == std::string::npos) {
        EXPECT_NE(line.find("|-|-|200"), std::string::npos) << line;
        asked.push_back(-1);
        continue;
      }
      asked.push_back(std::stoll(line.substr(range + 7)));
      EXPECT_NE(line.find("-|\\x22"), std::string::npos) << "no If-Range: " << line;
      EXPECT_NE(line.find("|206"), std::string::npos) << line;
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, starts);
  }

  wnet_test::TestFolder folder_{"wnet-get-resume"};
  wnet_test::PrivateSyncFolder sync_;
  wnet_test::TestFolder site_{"nginx"};
  int runs_ = 0;
};

TEST_P(WnetGetResume, TheNextRunAsksForTheRecordedBytesAndEndsByteIdentical) {
  WNET_SKIP_UNLESS_BINARY(NginxServer::kBinary);
  const ResumeCase& c = GetParam();
  const bool in_ranges = c.segments > 1;
  const size_t size = in_ranges ? kSplitSize : kSize;
  NginxServer nginx(site_.path(), Options(site_.path()));
  const std::string data = RandomBytes(size, 11);
  ASSERT_TRUE(nginx.WriteFile("files/f.bin", data));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  const std::string url = nginx.Url("/files/f.bin");
  const std::string target = folder_.File("f.bin");
  const std::string partial = target + ".crdownload";
  const std::string old = "an older file that stays until the download is whole\n";
  if (c.old_target) {
    ASSERT_TRUE(wnet_test::WriteWholeFile(target, old));
  }
  // Every run of a case gives the same options but the pace (and -C - where the case says).
  const auto argsFor = [&](bool paced, bool continues) {
    std::vector<std::string> args = {"-s", "-o", target, url};
    if (paced) args.insert(args.begin(), {"-H", in_ranges ? kSlowRanges : kSlow});
    if (c.segments > 0) args.insert(args.begin(), {"--segments", std::to_string(c.segments)});
    if (continues) args.insert(args.begin(), {"-C", "-"});
    return args;
  };

  Recorded recorded;
  for (size_t i = 0; i < c.interruptions.size(); ++i) {
    const Interruption& stop = c.interruptions[i];
    SCOPED_TRACE("run " + std::to_string(i));
    const bool continues = (i > 0 && c.continue_runs) || c.continue_first;
    const size_t requests_before = RangeLog().size();
    std::unique_ptr<wnet_test::ServerProcess> run = Start(argsFor(true, continues));
    ASSERT_NE(run, nullptr);
    // Ranges are written at several places at once: what the partial file holds on disk counts.
    const auto held = [&] { return in_ranges ? StoredBytes(partial) : FileSize(partial); };
    const int64_t wanted = static_cast<int64_t>(stop.share * static_cast<double>(size));
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    const auto reached = [&] {
      return held() >= wanted && (!stop.recorded_first || RecordedFor(target).slices.size() > 1);
    };
    while (!reached() && run->Running() && std::chrono::steady_clock::now() < deadline) {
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
    ExpectAskedFor(requests_before, ExpectedStarts(continues ? &recorded : nullptr, static_cast<int64_t>(size), c.segments));
    recorded = RecordedFor(target);
    // What the store recorded is in the partial file.
    const int64_t partial_size = FileSize(partial);
    EXPECT_LE(recorded.received, partial_size);
    for (const std::vector<int64_t>& slice : recorded.slices) EXPECT_LE(slice[0] + slice[1], partial_size);
    if (stop.signal != SIGKILL) {
      EXPECT_GT(recorded.received, 0);  // a clean end writes what arrived
      if (in_ranges) {
        EXPECT_GT(recorded.slices.size(), 1u);  // with the holes between the ranges
      }
    }
  }

  // The last run, at full pace for one connection; ranges keep theirs, so that they are asked for
  // before the first range can fill its hole.
  const size_t requests_before = RangeLog().size();
  std::unique_ptr<wnet_test::ServerProcess> run = Start(argsFor(in_ranges, c.continue_runs));
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->WaitForExit(kRunBound));
  const int status = run->Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << wnet_test::ReadWholeFile(folder_.File("run-" + std::to_string(runs_ - 1) + ".log"));
  EXPECT_TRUE(wnet_test::ReadWholeFile(target) == data);
  EXPECT_EQ(FileSize(partial), -1);
  const std::vector<int64_t> starts =
      ExpectedStarts(c.continue_runs ? &recorded : nullptr, static_cast<int64_t>(size), c.segments);
  ExpectAskedFor(requests_before, starts);
  EXPECT_EQ(RangeLog().size(), requests_before + starts.size()) << "one request a hole, or the whole file";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, WnetGetResume,
    ::testing::Values(ResumeCase{"killed_early", {{SIGKILL, 0.2}}, true, false},
                      ResumeCase{"killed_late", {{SIGKILL, 0.75}}, true, false},
                      ResumeCase{"sigint_with_continue_from_the_first_run", {{SIGINT, 0.4}}, true, false, true},
                      ResumeCase{"sigterm_over_an_older_file", {{SIGTERM, 0.4}}, true, true},
                      ResumeCase{"killed_again_during_the_resume", {{SIGKILL, 0.3}, {SIGINT, 0.7}}, true, false},
                      ResumeCase{"run_again_without_continue", {{SIGKILL, 0.5}}, false, false},
                      ResumeCase{"ranges_killed_early", {{SIGKILL, 0.1}}, true, false, false, 3},
                      ResumeCase{"ranges_killed_with_holes", {{SIGKILL, 0.5, true}}, true, false, false, 3},
                      ResumeCase{"ranges_sigint_over_an_older_file", {{SIGINT, 0.4}}, true, true, false, 3},
                      ResumeCase{"ranges_killed_again_during_the_resume", {{SIGKILL, 0.3, true}, {SIGKILL, 0.8}},
                                 true, false, false, 4}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

}  // namespace
