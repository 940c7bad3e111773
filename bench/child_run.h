// What the benchmarks that time child processes share: running one child (its output into a log,
// its wall time, CPU time, exit code and peak resident size from wait4), the median of runs, and the source file they
// send or serve.
//
// Header-only; the calling thread runs and waits for the child.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct ChildRun {
  bool ok = false;         // exited with 0
  double seconds = 0;      // wall time from fork to exit
  double cpu_seconds = 0;  // user and system
  long peak_kib = 0;       // the child's peak resident size
  int exit_code = -1;      // -1: did not exit (a signal, or never started)
};

// Runs argv[0] with argv (and `env` entries added to the environment), its output in `log`.
inline ChildRun RunChild(const std::vector<std::string>& argv, const std::string& log,
                         const std::vector<std::string>& env = {}) {
  ChildRun result;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    FILE* out = std::fopen(log.c_str(), "w");
    if (out != nullptr) {
      ::dup2(::fileno(out), 1);
      ::dup2(::fileno(out), 2);
    }
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peak_kib = usage.ru_maxrss;
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.ok = result.exit_code == 0;
  return result;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `mib` MiB of bytes that are not all alike, written in 1 MiB blocks.
inline bool WritePatternFile(const std::string& path, size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint32_t state = 12345;
  for (size_t m = 0; m < mib && out; ++m) {
    for (char& c : block) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(out);
}

}  // namespace bench
