/*
 * Builds the generated certificates at most once per parent process and reads values from them.
 * The first use in a process takes a file lock, then either finds a folder marked complete or runs
 * the generator script into a work folder and renames that into place. The resulting path is kept
 * for the life of the process, so later reads need neither the lock nor the script.
 */
#include "cert_fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process_folders.h"

namespace wbtls::testing {
namespace {

// Shared by the test processes of one run (each process has a temporary folder of its own).
std::string TempRoot() { return wnet_test::SharedTempFolder(); }

std::string Prefix() { return "wbtls-fixtures-" + std::to_string(getuid()) + "-"; }

// Removes the folders of runs whose ctest process is gone.
void RemoveStaleFolders() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(TempRoot(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(Prefix(), 0) != 0) continue;
    std::string rest = name.substr(Prefix().size());
    // Cutting at the dot maps a run's lock file and work folder to the same pid as its folder:
    // "4242", "4242.lock" and "4242.work-77" all give 4242.
    size_t dot = rest.find('.');
    long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
    // A name without a number parses as 0, and kill() with 0 or a negative pid would address
    // process groups, so such entries are left alone.
    if (pid <= 1 || static_cast<pid_t>(pid) == getppid()) continue;
    // Signal 0 only probes. ESRCH alone proves the process is gone; EPERM, for example, means it
    // exists under another user.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
}

bool RunScript(const std::string& script, const std::string& dir) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execl("/bin/sh", "sh", script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit keeps the child from running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }
  // Bounded: the script takes seconds; give up after 100 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Generate() {
  const char* src = std::getenv("WNET_TEST_SOURCE_DIR");
  std::string script = std::string(src ? src : WBTLS_TEST_SOURCE_DIR) + "/tests/wbtls/fixtures/make-certs.sh";
  std::string dir = TempRoot() + "/" + Prefix() + std::to_string(getppid());
  std::string lock_path = dir + ".lock";
  int fd = open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::string();
  // Longer than the script's own 100 s limit, so a waiter outlasts a holder whose script runs into
  // that limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(110);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      close(fd);
      return std::string();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string result;
  struct stat st;
  if (stat((dir + "/complete").c_str(), &st) == 0) {
    result = dir;
  } else {
    RemoveStaleFolders();
    // A sibling of the final folder, so the rename stays within one file system and no half-filled
    // folder appears under the final name.
    std::string work = dir + ".work-" + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    std::filesystem::remove_all(dir, ec);
    if (RunScript(script, work) && rename(work.c_str(), dir.c_str()) == 0) result = dir;
    else std::filesystem::remove_all(work, ec);
  }
  flock(fd, LOCK_UN);
  close(fd);
  return result;
}

}  // namespace

std::string CertsDir() {
  // A failure is kept too: the script is not retried, and every later call in this process reports
  // the failure again.
  static const std::string dir = Generate();
  EXPECT_FALSE(dir.empty()) << "certificate fixtures could not be generated";
  return dir;
}

std::string ReadFixture(const std::string& name) {
  std::ifstream in(CertsDir() + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string FactValue(const std::string& facts_file, const std::string& key) {
  std::istringstream in(ReadFixture(facts_file));
  std::string line;
  while (std::getline(in, line)) {
    size_t pos = line.find(key);
    if (pos == std::string::npos) continue;
    std::string value = line.substr(pos + key.size());
    if (value.find_first_not_of(" ") == std::string::npos && std::getline(in, line)) {
      value = line.substr(line.find_first_not_of(" "));
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
    return value;
  }
  return std::string();
}

}  // namespace wbtls::testing
