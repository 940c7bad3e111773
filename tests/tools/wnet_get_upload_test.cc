// wnet-get -T as a user runs it: the real binary, loading the real libwNet.so, uploads through the
// module's file-transfer client to the upload service (node) on loopback, directly or through
// tinyproxy. What arrives is read from the service's record; each run's exit code, stdout and
// stderr are checked.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "server_process.h"
#include "test_folder.h"
#include "tinyproxy.h"
#include "upload_service.h"
#include "wnet_get_runner.h"
#include "wnetutils/digest.h"

namespace {

using wnet_test::Terminal;
using wnet_test::UploadService;
using wnet_test::WnetGetRun;

// The smallest file the engine sends with the multipart protocol (smaller ones go as one POST).
constexpr size_t kMultipartFrom = 6 * 1024 * 1024;
constexpr size_t kPartSize = 5 * 1024 * 1024;
constexpr auto kStateBound = std::chrono::seconds(60);

std::string PatternBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

class WnetGetUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or its busboy module is not installed";
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(sync_.ok());
    // The program's log, data and sync folders are the test's own.
    ASSERT_FALSE(wnet_test::WriteSettingsFile(folder_, sync_).empty());
    service_ = std::make_unique<UploadService>(folder_.File("service"));
    ASSERT_TRUE(service_->ok()) << service_->log();
  }

  WnetGetRun Run(const std::vector<std::string>& args, const std::string& terminal = {}) {
    return runner_.Run(args, {}, {}, {}, terminal);
  }
  // The file `name` in the test's folder holding `bytes`; its path.
  std::string Source(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(folder_.WriteFile(name, bytes));
    return folder_.File(name);
  }
  // Waits (bounded) until the service's record satisfies `holds`.
  bool WaitForService(const std::function<bool(const Json::Value&)>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + kStateBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds(service_->State())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The stored files the service completed (multipart) or kept as a simple upload's source, by
  // SHA-256.
  std::vector<std::string> StoredDigests() const {
    std::vector<std::string> out;
    const Json::Value state = service_->State();
    for (const Json::Value& request : state["requests"]) {
      if (request["kind"].asString() != "simple") continue;
      for (const Json::Value& file : request["files"]) {
        if (file["name"].asString() == "source") out.push_back(file["sha256"].asString());
      }
    }
    for (const std::string& id : state["uploads"].getMemberNames()) {
      const Json::Value& complete = state["uploads"][id]["complete"];
      if (complete.isObject()) out.push_back(complete["sha256"].asString());
    }
    return out;
  }
  size_t RequestCount() const { return service_->State()["requests"].size(); }

  wnet_test::TestFolder folder_{"wnet-get-upload"};
  wnet_test::PrivateSyncFolder sync_;
  wnet_test::WnetGetRunner runner_{folder_};
  std::unique_ptr<UploadService> service_;
};

// -T sends what the upload engine sends: one form POST whose "source" part is the file, with the
// -F fields and -H headers; the server's answer goes to stdout or -o, also through a proxy.
TEST_F(WnetGetUpload, SimpleUploadSendsTheFileAsTheEnginesFormPost) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::kTinyproxy);
  wnet_test::Tinyproxy proxy(folder_, wnet_test::Tinyproxy::Auth::kNone);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  const std::string answerFile = folder_.File("answer.json");
  struct Case {
    const char* what;
    size_t size;
    std::vector<std::string> args;  // before -T FILE URL
    bool to_file;                   // the answer went to answerFile
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {"one byte, fields and headers", 1, {"-F", "album=summer", "-F", "note=a b", "-H", "X-Trace: t-1"}, false, false},
      {"a chunk and one, the answer into a file", 32 * 1024 + 1, {"-s", "-o", answerFile}, true, false},
      {"just under the multipart size, through tinyproxy", kMultipartFrom - 1,
       {"-x", "127.0.0.1:" + std::to_string(proxy.port())}, false, true},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(service_->Reset());
    const std::string bytes = PatternBytes(c.size, seed++);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-T", Source("photo one.png", bytes), service_->Url("/vorlfile/upload?channel=3")});
    const WnetGetRun run = Run(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string answer = c.to_file ? folder_.ReadFile("answer.json") : run.out;
    EXPECT_EQ(c.to_file ? run.out : std::string(), "");
    EXPECT_NE(answer.find("\"sha256\":\"" + wnetutils::Sha256Hex(bytes) + "\""), std::string::npos) << answer;

    const Json::Value requests = service_->State()["requests"];
    ASSERT_EQ(requests.size(), 1u) << "one form POST, nothing else";
    const Json::Value& request = requests[0];
    EXPECT_EQ(request["kind"].asString(), "simple");
    EXPECT_EQ(request["method"].asString(), "POST");
    EXPECT_EQ(request["url"].asString(), "/vorlfile/upload?channel=3");
    ASSERT_EQ(request["files"].size(), 1u);
    EXPECT_EQ(request["files"][0]["name"].asString(), "source");
    EXPECT_EQ(request["files"][0]["filename"].asString(), "photo one.png");
    EXPECT_EQ(request["files"][0]["size"].asUInt64(), c.size);
    EXPECT_EQ(request["files"][0]["sha256"].asString(), wnetutils::Sha256Hex(bytes));
    if (c.via_proxy) {
      EXPECT_TRUE(request["headers"].isMember("via")) << "the upload did not pass tinyproxy";
    } else {
      EXPECT_FALSE(request["headers"].isMember("via"));
    }
    if (std::string(c.what).find("fields") != std::string::npos) {
      EXPECT_EQ(request["fields"]["album"].asString(), "summer");
      EXPECT_EQ(request["fields"]["note"].asString(), "a b");
      EXPECT_EQ(request["headers"]["x-trace"].asString(), "t-1");
    }
  }
}

// Every failure exits as curl would, with one line naming its cause; usage errors and sources the
// engine refuses send nothing.
TEST_F(WnetGetUpload, FailuresExitWithCurlsCodeAndOneLine) {
  const std::string source = Source("source.bin", PatternBytes(3 * 1024 * 1024, 5));
  // A body libcurl sends without waiting for "100 Continue": the status rows judge the answer only.
  const std::string small = Source("small.bin", PatternBytes(64 * 1024, 6));
  const std::string url = service_->Url("/up");
  const std::string refused = "http://127.0.0.1:" + std::to_string(wnet_test::PickFreeLoopbackPort()) + "/up";
  const std::string fifo = folder_.File("source.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string locked = Source("locked.bin", "secret");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // Over the multipart limit of 8 GiB: a sparse file of the test's own.
  const std::string huge = Source("huge.bin", "");
  ASSERT_EQ(::truncate(huge.c_str(), 8LL << 30), 0);
  const Json::Value serverError = [] {
    Json::Value body;
    body["code"] = 5001;
    body["message"] = "disk full";
    return body;
  }();
  const auto statusFault = [&](int status) {
    Json::Value fault;
    fault["kind"] = "simple";
    fault["action"] = "status";
    fault["status"] = status;
    fault["body"] = serverError;
    return fault;
  };
  Json::Value reset;
  reset["kind"] = "simple";
  reset["action"] = "reset";
  reset["after"] = 100000;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string message;        // the error line holds it; empty: stderr stays empty
    Json::Value fault = {};     // set on the service before the run
    bool sends = false;         // the run reaches the service
    std::string out = {};       // stdout, when it is checked
    int or_exit_code = -1;      // another code the run may end with
  };
  std::vector<Case> cases = {
      {"refused port: libcurl's code", {"-T", source, refused}, 7, "(7) Couldn't connect to server: " + refused},
      {"500 with -f", {"-f", "-T", small, url}, 22, "(22) The requested URL returned error: 500: " + url,
       statusFault(500), true},
      {"403 without -f: the answer, as curl writes it", {"-T", small, url}, 0, "", statusFault(403), true,
       "{\"code\":5001,\"message\":\"disk full\"}"},
      // A send failure, or a receive failure when libcurl hears the reset while it reads.
      {"reset mid-body: a transport failure", {"-T", source, url}, 55, ": " + url, reset, true, {}, 56},
      {"missing source", {"-T", folder_.File("absent.bin"), url}, 26,
       "(26) cannot read " + folder_.File("absent.bin") + ": source file cannot be opened: No such file or directory"},
      {"source that is not a regular file", {"-T", fifo, url}, 26, "(26) cannot read " + fifo},
      {"source over the upload limit", {"-T", huge, url}, 63, "(63) cannot upload " + huge},
      {"URL without a host", {"-T", source, "http://"}, 3, "(3) the upload cannot be made to this URL: http://"},
      {"-T with -d", {"-T", source, "-d", "x", url}, 2, "-T and -d cannot be used together"},
      {"-T onto a folder", {"-T", folder_.path(), url}, 2, "-T needs a file"},
      {"--parallel 5", {"--parallel=5", "-T", source, url}, 2, "--parallel needs a number of parts from 1 to 4"},
      {"-C at a byte", {"-C", "100", "-T", source, url}, 2, "-C takes - (continue where an earlier run stopped)"},
      {"--parallel without -T", {"--parallel", "2", url}, 2, "--parallel goes with -T"},
  };
  if (::geteuid() != 0) {  // root reads the file anyway
    cases.push_back({"unreadable source", {"-T", locked, url}, 26, "(26) cannot read " + locked});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(service_->Reset());
    if (!c.fault.isNull()) {
      ASSERT_TRUE(service_->AddFault(c.fault));
    }
    const WnetGetRun run = Run(c.args);
    if (run.exit_code != c.or_exit_code) {
      EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    }
    if (c.message.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.err.rfind("wnet-get: ", 0), 0u) << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
    if (c.exit_code != 0) {
      EXPECT_EQ(run.out, "");
    }
    if (!c.out.empty()) {
      EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(RequestCount(), c.sends ? 1u : 0u);
  }
}

// A source changed while it is sent fails with 26 (the engine's "changed" code), never with a
// file the server holds as if it were whole.
TEST_F(WnetGetUpload, SourceChangedWhileSentExits26) {
  const std::string bytes = PatternBytes(kMultipartFrom - 1, 9);
  const std::string source = Source("growing.bin", bytes);
  Json::Value slow;
  slow["kind"] = "simple";
  slow["action"] = "slow";
  slow["rate"] = 1024 * 1024;
  ASSERT_TRUE(service_->AddFault(slow));
  wnet_test::ServerProcess process;
  ASSERT_TRUE(runner_.Start(process, {"-T", source, service_->Url("/up")}));
  ASSERT_TRUE(WaitForService([](const Json::Value& s) { return s["requests"].size() == 1; }));
  ASSERT_TRUE(folder_.WriteFile("growing.bin", bytes + "more"));
  const WnetGetRun run = runner_.Collect(process);
  EXPECT_EQ(run.exit_code, 26) << run.err;
  EXPECT_NE(run.err.find("(26) cannot read " + source + ": source file changed during upload"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

// -v shows the upload's requests with secrets masked; the progress bar is drawn on a terminal only.
TEST_F(WnetGetUpload, VerboseMasksSecretsAndTheBarIsForTerminalsOnly) {
  const std::string source = Source("source.bin", PatternBytes(kMultipartFrom - 1, 11));
  const WnetGetRun verbose = Run({"-v", "-H", "Authorization: Bearer sekrit-token-123", "-T", source,
                                  service_->Url("/up")});
  EXPECT_EQ(verbose.exit_code, 0) << verbose.err;
  for (const std::string& line : {std::string("* uploading ") + source + " through the file-transfer manager",
                                  std::string("> POST /up HTTP/1.1"), std::string("> Authorization: *****"),
                                  std::string("< HTTP/1.1 200 OK")}) {
    EXPECT_NE(verbose.err.find(line), std::string::npos) << line << "\n" << verbose.err;
  }
  EXPECT_EQ(verbose.err.find("sekrit-token-123"), std::string::npos) << verbose.err;
  EXPECT_EQ(service_->Requests("simple")[0]["headers"]["authorization"].asString(), "Bearer sekrit-token-123");

  // 6 MiB at 2 MiB/s: the bar has time to draw.
  Json::Value slow;
  slow["kind"] = "simple";
  slow["action"] = "slow";
  slow["rate"] = 2 * 1024 * 1024;
  ASSERT_TRUE(service_->AddFault(slow));
  Terminal terminal(100);
  ASSERT_TRUE(terminal.ok());
  const WnetGetRun drawn = Run({"-T", source, service_->Url("/up")}, terminal.path());
  const std::string shown = terminal.Take();
  EXPECT_EQ(drawn.exit_code, 0) << shown;
  EXPECT_NE(shown.find('\r'), std::string::npos) << shown;
  EXPECT_NE(shown.find("6.0 MiB in 0:0"), std::string::npos) << shown;
  const WnetGetRun plain = Run({"-T", source, service_->Url("/up")});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err, "") << "no bar off a terminal";
}

// Large files go through the multipart protocol (init, parts, complete), in parallel as asked;
// the stored file is the source byte for byte.
TEST_F(WnetGetUpload, LargeFilesGoThroughTheMultipartProtocol) {
  struct Case {
    const char* what;
    size_t size;
    std::vector<std::string> args;
    size_t parts;
  };
  const std::vector<Case> cases = {
      {"at the multipart size, default parallelism", kMultipartFrom, {}, 2},
      {"three parts, one at a time", 2 * kPartSize + 1, {"--parallel", "1"}, 3},
      {"three parts, four at once", 3 * kPartSize, {"--parallel=4"}, 3},
  };
  unsigned seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(service_->Reset());
    const std::string bytes = PatternBytes(c.size, seed++);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-s", "-T", Source("large.bin", bytes), service_->Url("/vorlfile")});
    const WnetGetRun run = Run(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(wnetutils::Sha256Hex(bytes)), std::string::npos) << "the complete's answer: " << run.out;
    EXPECT_EQ(service_->Requests("simple").size(), 0u);
    EXPECT_EQ(service_->Requests("init").size(), 1u);
    EXPECT_EQ(service_->Requests("part").size(), c.parts);
    EXPECT_EQ(service_->Requests("complete").size(), 1u);
    EXPECT_EQ(StoredDigests(), std::vector<std::string>{wnetutils::Sha256Hex(bytes)});
  }
}

// SIGINT pauses the upload and ends the run with 130 and a line saying what the next run does (a
// run without -C - records nothing a later run continues); the next run with -C - ends with the
// whole file stored.
TEST_F(WnetGetUpload, InterruptPausesAndTheNextRunFinishes) {
  const std::string bytes = PatternBytes(2 * kPartSize + 1, 31);
  const std::string source = Source("interrupted.bin", bytes);
  Json::Value slow;
  slow["kind"] = "part";
  slow["action"] = "slow";
  slow["rate"] = 1024 * 1024;
  slow["count"] = 100;
  ASSERT_TRUE(service_->AddFault(slow));
  wnet_test::ServerProcess process;
  ASSERT_TRUE(runner_.Start(process, {"-T", source, service_->Url("/vorlfile")}));
  ASSERT_TRUE(WaitForService([](const Json::Value& s) {
    for (const Json::Value& r : s["requests"]) {
      if (r["kind"].asString() == "part") return true;
    }
    return false;
  }));
  ASSERT_EQ(::kill(process.pid(), SIGINT), 0);
  const WnetGetRun interrupted = runner_.Collect(process);
  EXPECT_EQ(interrupted.exit_code, 130) << interrupted.err;
  EXPECT_NE(interrupted.err.find("wnet-get: interrupted: the upload of " + source +
                                 " is paused (started without -C -, so the next run starts it over)"),
            std::string::npos)
      << interrupted.err;
  EXPECT_EQ(interrupted.out, "");
  EXPECT_EQ(service_->Requests("complete").size(), 0u);

  ASSERT_TRUE(service_->Reset());  // forgets the slow parts too
  const WnetGetRun again = Run({"-s", "-C", "-", "-T", source, service_->Url("/vorlfile")});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(StoredDigests(), std::vector<std::string>{wnetutils::Sha256Hex(bytes)});
}

}  // namespace

// ---- Runs ended early and the runs after them ------------------------------------------------------

// Where a run is ended while it uploads with --parallel 1.
enum class EndPoint {
  kDigest,         // while it reads the source for the digest, before any request
  kBetweenParts,   // parts 1 and 2 stored, part 3 sent but not a byte of it read
  kMidPart,        // half of part 3 read (the service reads it at a paced rate)
  kAfterComplete,  // the complete reached the service, whose answer never comes
};

struct EndedRun {
  const char* name;
  EndPoint point;
  int signal;
  bool first_continue;  // the ended run gives -C -
  bool continue_run;    // the run after it gives -C -
  size_t size;
};

void PrintTo(const EndedRun& c, std::ostream* os) { *os << c.name; }

class WnetGetUploadEnded : public WnetGetUpload, public ::testing::WithParamInterface<EndedRun> {
 protected:
  // The parts the transfer database of the runs records as held by the server (the tags of the
  // upload's entry); none without an entry. `state` gets the entry's state (-1 without one).
  std::set<int> RecordedParts(int* state = nullptr) const {
    if (state != nullptr) *state = -1;
    const std::string text = folder_.ReadFile("special5/in_progress_infos.db");
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    std::set<int> parts;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return parts;
    const Json::Value& rows = root["tables"]["UploadInfos"];
    for (const std::string& key : rows.getMemberNames()) {
      if (state != nullptr) *state = rows[key]["state"].asInt();
      std::stringstream tags(rows[key]["part_tags"].asString());
      std::string piece;
      while (std::getline(tags, piece, ',')) parts.insert(std::stoi(piece.substr(0, piece.find(':'))));
    }
    return parts;
  }
  // The part numbers of the part requests after the first `from` requests.
  std::multiset<int> PartsAfter(size_t from) const {
    std::multiset<int> parts;
    const Json::Value requests = service_->State()["requests"];
    for (Json::Value::ArrayIndex i = static_cast<Json::Value::ArrayIndex>(from); i < requests.size(); ++i) {
      if (requests[i]["kind"].asString() == "part") parts.insert(requests[i]["part"].asInt());
    }
    return parts;
  }
  size_t CountAfter(size_t from, const std::string& kind) const {
    size_t count = 0;
    const Json::Value requests = service_->State()["requests"];
    for (Json::Value::ArrayIndex i = static_cast<Json::Value::ArrayIndex>(from); i < requests.size(); ++i) {
      count += requests[i]["kind"].asString() == kind ? 1 : 0;
    }
    return count;
  }
  // Waits (bounded) until the program `pid` has read part of `source` (the digest reads it first),
  // by the offset of its descriptor of that file.
  static bool WaitUntilReading(pid_t pid, const std::string& source) {
    const auto deadline = std::chrono::steady_clock::now() + kStateBound;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code error;
      for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(fd.path(), ignored) != source) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string());
        std::string name;
        long long pos = 0;
        if (info >> name >> pos && name == "pos:" && pos > 0) return true;
      }
    }
    return false;
  }
};

// A run with -C - ended by SIGKILL at varied points, or by SIGINT (a paused upload), is continued
// by the next run with -C -: no second init, only the parts the database does not record reach
// the service, and the stored file is the source byte for byte. A run ended before it had an
// upload, one without -C - (its key is its own), or one followed by a run without -C -, is
// followed by a fresh upload of every part.
TEST_P(WnetGetUploadEnded, TheNextRunSendsOnlyWhatTheRecordLacks) {
  const EndedRun& c = GetParam();
  const std::string bytes = PatternBytes(c.size, 50);
  const std::string source = Source("ended.bin", bytes);
  const size_t parts = (c.size + kPartSize - 1) / kPartSize;
  Json::Value fault;
  fault["kind"] = "part";
  fault["part"] = 3;
  if (c.point == EndPoint::kBetweenParts) {
    fault["action"] = "stall";
  } else if (c.point == EndPoint::kMidPart) {
    fault["action"] = "slow";
    fault["rate"] = 2 * 1024 * 1024;
  } else if (c.point == EndPoint::kAfterComplete) {
    fault["kind"] = "complete";
    fault.removeMember("part");
    fault["action"] = "noanswer";
  }
  if (c.point != EndPoint::kDigest) {
    ASSERT_TRUE(service_->AddFault(fault));
  }
  const std::vector<std::string> args = {"--parallel", "1", "-T", source, service_->Url("/vorlfile")};
  std::vector<std::string> first = args;
  if (c.first_continue) first.insert(first.begin(), {"-C", "-"});
  wnet_test::ServerProcess process;
  ASSERT_TRUE(runner_.Start(process, first));
  switch (c.point) {
    case EndPoint::kDigest:
      ASSERT_TRUE(WaitUntilReading(process.pid(), source));
      break;
    case EndPoint::kBetweenParts:
    case EndPoint::kMidPart: {
      const double share = c.point == EndPoint::kMidPart ? 0.5 : 0;
      ASSERT_TRUE(WaitForService([&](const Json::Value& s) {
        for (const Json::Value& r : s["requests"]) {
          if (r["kind"].asString() == "part" && r["part"].asInt() == 3 &&
              (share == 0 || r["received"].asDouble() >= share * kPartSize)) {
            return true;
          }
        }
        return false;
      }));
      break;
    }
    case EndPoint::kAfterComplete:
      ASSERT_TRUE(WaitForService([](const Json::Value& s) {
        for (const std::string& id : s["uploads"].getMemberNames()) {
          if (s["uploads"][id]["complete"].isObject()) return true;
        }
        return false;
      }));
      break;
  }
  ASSERT_EQ(::kill(process.pid(), c.signal), 0);
  const WnetGetRun ended = runner_.Collect(process);
  if (c.signal == SIGINT) {
    EXPECT_EQ(ended.exit_code, 130) << ended.err;
    EXPECT_NE(ended.err.find(c.first_continue ? "is paused (-C - continues it)" : "the next run starts it over"),
              std::string::npos)
        << ended.err;
  }
  const size_t before = RequestCount();
  const size_t inits = service_->Requests("init").size();
  if (c.point == EndPoint::kDigest) {
    ASSERT_EQ(inits, 0u) << "the run got past its digest before it was ended";
  }
  int state = -1;
  const std::set<int> recorded = RecordedParts(&state);
  if (c.signal == SIGINT) {
    EXPECT_EQ(state, 4) << "paused";
  }
  if (c.point == EndPoint::kAfterComplete) {
    EXPECT_EQ(recorded.size(), parts);
  } else if (c.point != EndPoint::kDigest) {
    EXPECT_TRUE(recorded.count(1) == 1 && recorded.count(3) == 0) << recorded.size();
  }
  ASSERT_TRUE(service_->ClearFaults());

  std::vector<std::string> again = args;
  if (c.continue_run) again.insert(again.begin(), {"-C", "-"});
  const WnetGetRun rerun = Run(again);
  ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
  const bool continued = c.first_continue && c.continue_run && inits == 1;
  EXPECT_EQ(CountAfter(before, "init"), continued ? 0u : 1u);
  std::multiset<int> expected;
  for (int part = 1; part <= static_cast<int>(parts); ++part) {
    if (!continued || recorded.count(part) == 0) expected.insert(part);
  }
  EXPECT_EQ(PartsAfter(before), expected);
  EXPECT_EQ(CountAfter(before, "complete"), 1u);
  EXPECT_NE(rerun.out.find(wnetutils::Sha256Hex(bytes)), std::string::npos) << rerun.out;
  const std::vector<std::string> stored = StoredDigests();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back(), wnetutils::Sha256Hex(bytes));
  EXPECT_TRUE(RecordedParts().empty()) << "a finished upload leaves no entry";
}

INSTANTIATE_TEST_SUITE_P(
    Points, WnetGetUploadEnded,
    ::testing::Values(EndedRun{"killed_during_the_digest", EndPoint::kDigest, SIGKILL, true, true, 64 << 20},
                      EndedRun{"killed_between_parts", EndPoint::kBetweenParts, SIGKILL, true, true, 3 * kPartSize + 1},
                      EndedRun{"killed_with_part_3_half_read", EndPoint::kMidPart, SIGKILL, true, true, 64 << 20},
                      EndedRun{"interrupted_with_part_3_half_read", EndPoint::kMidPart, SIGINT, true, true,
                               3 * kPartSize + 1},
                      EndedRun{"killed_after_the_complete_reached_the_service", EndPoint::kAfterComplete, SIGKILL,
                               true, true, 3 * kPartSize + 1},
                      EndedRun{"killed_then_a_run_without_continue", EndPoint::kMidPart, SIGKILL, true, false,
                               3 * kPartSize + 1},
                      EndedRun{"interrupted_run_without_continue_then_continue", EndPoint::kMidPart, SIGINT, false,
                               true, 3 * kPartSize + 1}),
    [](const ::testing::TestParamInfo<EndedRun>& info) { return std::string(info.param.name); });
