// A server binary of the system (nginx, tinyproxy, squid, openssl s_server or ocsp, dnsmasq) run
// as a child process for one test, with its output captured to a log file, and stopped on
// teardown: SIGTERM to its process group, then SIGKILL when it has not ended within the grace
// time. The child dies with the test process (PR_SET_PDEATHSIG), so a crashed test leaves no
// server behind.
//
// Thread-compatible: one thread drives an instance.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace wnet_test {

struct ProcessSpec {
  std::string binary;               // absolute path
  std::vector<std::string> args;    // without argv[0]
  std::string working_dir;          // empty: the test's own
  std::string log_file;             // stdout and stderr go here (empty: /dev/null)
  std::vector<std::string> env;     // "NAME=value" entries added to (or replacing in) the test's environment
};

// True when `path` names an executable file.
bool BinaryAvailable(const std::string& path);

// Skips the running test when `path` is not an executable file. Use in the test body (or SetUp).
#define WNET_SKIP_UNLESS_BINARY(path)                                                      \
  do {                                                                                     \
    if (!::wnet_test::BinaryAvailable(path)) GTEST_SKIP() << (path) << " is not installed"; \
  } while (0)

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();  // Stop()
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the child; false when one already runs or the fork failed. A binary that cannot be
  // executed shows as a child that ended at once (Running() false, exit status 127).
  bool Start(const ProcessSpec& spec);
  // Waits until 127.0.0.1:`port` accepts connections; false when the child ended or `timeout`
  // passed first.
  bool WaitForPort(int port, std::chrono::milliseconds timeout);
  // True while the child has not ended.
  bool Running();
  // Waits until the child ends by itself (for one-shot tools); false when `timeout` passed first.
  // Stop() then reaps it and gives its status.
  bool WaitForExit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  // Stops the child and its process group (SIGTERM, then SIGKILL after `grace`) and reaps it.
  // Returns the wait status (as waitpid gives it), or -1 when nothing ran. Idempotent.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // The captured output so far.
  std::string LogText() const;

 private:
  bool Exited();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string log_file_;
};

}  // namespace wnet_test
