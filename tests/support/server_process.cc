#include "server_process.h"

#include "loopback_port.h"
#include "test_folder.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

extern char** environ;

namespace wnet_test {

bool BinaryAvailable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(const ProcessSpec& spec) {
  if (pid_ > 0 && !reaped_) return false;
  // Everything the child needs is prepared here: after fork() it may only make
  // async-signal-safe calls.
  std::vector<std::string> arg_storage;
  arg_storage.push_back(spec.binary);
  arg_storage.insert(arg_storage.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Entries of ProcessSpec::env replace inherited ones of the same name (getenv finds the first).
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_storage;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view inherited(*e);
    const bool replaced = std::any_of(spec.env.begin(), spec.env.end(),
                                      [&](const std::string& mine) { return nameOf(mine) == nameOf(inherited); });
    if (!replaced) env_storage.emplace_back(inherited);
  }
  env_storage.insert(env_storage.end(), spec.env.begin(), spec.env.end());
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string log = spec.log_file.empty() ? "/dev/null" : spec.log_file;
  std::string dir = spec.working_dir;
  pid_t parent = ::getpid();

  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);  // the test already ended
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (null_in >= 0) ::dup2(null_in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    // The test process may ignore or block signals; the server must see SIGTERM.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(child, child);  // also from the parent, so a fast Stop() finds the group
  pid_ = child;
  reaped_ = false;
  status_ = -1;
  log_file_ = spec.log_file;
  return true;
}

// Whether the child ended, without reaping it: while the ended leader is not reaped its process
// group id stays ours, so signalling the group can never reach a stranger.
bool ServerProcess::Exited() {
  if (pid_ <= 0 || reaped_) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid_;
}

bool ServerProcess::Running() { return !Exited(); }

bool ServerProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (!Running()) return false;
    if (LoopbackPortAccepts(port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int ServerProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  if (!Exited()) {
    ::kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!Exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The leader is alive or not yet reaped, so the group is still the child's: end whatever is
  // left in it (the leader itself after the grace time, helpers it forked), then reap.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  status_ = r == pid_ ? status : -1;
  return status_;
}

std::string ServerProcess::LogText() const { return log_file_.empty() ? std::string() : ReadWholeFile(log_file_); }

}  // namespace wnet_test
