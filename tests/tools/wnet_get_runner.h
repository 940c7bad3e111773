// Running the real wnet-get binary (loading the real libwNet.so) from a test: its settings, stdin,
// stdout and stderr are files of the test's folder; the run is bounded. Run waits for the end;
// Start leaves the program running (the caller signals or waits for it, then Collect). A Terminal
// stands in for the user's, to see what the program draws there.
//
// Thread-compatible: one thread drives a test's runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_process.h"
#include "test_folder.h"

namespace wnet_test {

inline constexpr auto kWnetGetRunBound = std::chrono::seconds(60);

// A pseudo-terminal of the test's own: a child writes to its far end (path()); what arrives is
// read on a thread of the test until Take().
class Terminal {
 public:
  explicit Terminal(unsigned short columns) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof(name)) != 0) {
      return;
    }
    path_ = name;
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    (void)::ioctl(master_, TIOCSWINSZ, &size);
    // The test keeps the far end open too, so the near end never reads as hung up between writers.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;
    reader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        pollfd p{master_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready > 0 && (p.revents & POLLIN) != 0) {
          const ssize_t n = ::read(master_, chunk, sizeof(chunk));
          if (n > 0) {
            std::lock_guard lock(mutex_);
            text_.append(chunk, static_cast<size_t>(n));
            continue;
          }
        }
        if (stop_.load()) return;  // nothing more to read
      }
    });
  }
  ~Terminal() {
    (void)Take();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return reader_.joinable(); }
  const std::string& path() const { return path_; }
  // Everything written so far, once the writers are gone.
  std::string Take() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string text_;
};

struct WnetGetRun {
  int exit_code = -1;  // -1: did not end by itself within the bound
  std::string out;
  std::string err;
};

// The settings file the program reads is the folder's "settings.json"; `runs` numbers each run's
// files.
class WnetGetRunner {
 public:
  explicit WnetGetRunner(const TestFolder& folder) : folder_(folder) {}

  // Starts wnet-get with `args`; `input` is its stdin, `cwd` (when given) its working folder,
  // `terminal` (when given) the terminal its stderr goes to.
  bool Start(ServerProcess& process, const std::vector<std::string>& args, std::vector<std::string> env = {},
             const std::string& input = {}, std::string cwd = {}, const std::string& terminal = {}) {
    const std::string out = folder_.File("stdout-" + std::to_string(runs_));
    const std::string err = folder_.File("stderr-" + std::to_string(runs_));
    const std::string in = "stdin-" + std::to_string(runs_);
    if (!folder_.WriteFile(in, input)) return false;
    terminal_ = !terminal.empty();
    ++runs_;
    ProcessSpec spec;
    spec.binary = "/bin/sh";
    const std::string errTo = terminal.empty() ? err : terminal;
    spec.args = {"-c", "exec \"$0\" \"$@\" <'" + folder_.File(in) + "' >'" + out + "' 2>'" + errTo + "'",
                 WNET_GET_BINARY};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = {"WNET_SETTINGS=" + folder_.File("settings.json"), "WNET_LIBRARY=" WNET_LIBRARY_FILE};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.working_dir = std::move(cwd);
    return process.Start(spec);
  }
  // Waits up to `bound` for the program started last, ends it and answers what it left.
  WnetGetRun Collect(ServerProcess& process, std::chrono::milliseconds bound = kWnetGetRunBound) {
    WnetGetRun result;
    const bool ended = process.WaitForExit(bound);
    const int status = process.Stop();
    if (ended && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = folder_.ReadFile("stdout-" + std::to_string(runs_ - 1));
    if (!terminal_) result.err = folder_.ReadFile("stderr-" + std::to_string(runs_ - 1));
    return result;
  }
  WnetGetRun Run(const std::vector<std::string>& args, std::vector<std::string> env = {}, const std::string& input = {},
                 std::string cwd = {}, const std::string& terminal = {}) {
    ServerProcess process;
    if (!Start(process, args, std::move(env), input, std::move(cwd), terminal)) return {};
    return Collect(process);
  }

 private:
  const TestFolder& folder_;
  int runs_ = 0;
  bool terminal_ = false;
};

}  // namespace wnet_test
