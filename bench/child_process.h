// Each side of a benchmark runs in a child process of its own, so that its peak memory and its
// threads are its own.
//
// A child is a fork of the benchmark. Under WNET_BENCH_WRAP (a command such as
// "valgrind --tool=callgrind --separate-threads=yes") it is instead this program run again, under
// that command, with "--child <kind> <args...>": its main hands those to the same side and prints
// the result with PrintResultLine. WNET_BENCH_WRAP_KIND, when set, wraps the children of that kind
// only (for example "runner"). bench/count-instructions drives it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace bench {

// This program's own path (popen runs a shell, whose /proc/self is the shell's).
inline std::string SelfPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The command WNET_BENCH_WRAP asks children of `kind` to run under; empty when they are not wrapped.
inline std::string WrapCommand(const std::string& kind) {
  const char* wrap = std::getenv("WNET_BENCH_WRAP");
  const char* only = std::getenv("WNET_BENCH_WRAP_KIND");
  if (wrap == nullptr || *wrap == '\0' || (only != nullptr && *only != '\0' && kind != only)) return {};
  return wrap;
}

// WrapCommand(kind) split at spaces, its first word made a path (/usr/bin/ when it names none): the
// words to put before a child's own argv when it is started with exec (child_run.h).
inline std::vector<std::string> WrapWords(const std::string& kind) {
  const std::string wrap = WrapCommand(kind);
  std::vector<std::string> words;
  size_t at = 0;
  while (at < wrap.size()) {
    const size_t end = std::min(wrap.find(' ', at), wrap.size());
    if (end > at) words.push_back(wrap.substr(at, end - at));
    at = end + 1;
  }
  if (!words.empty() && words[0].find('/') == std::string::npos) words[0] = "/usr/bin/" + words[0];
  return words;
}

// The marker of the line a wrapped child hands its result back on.
inline constexpr const char* kResultMarker = "bench-child-result ";

// Prints `result` as one line of hexadecimal bytes after the marker (a wrapped child's answer).
template <typename Result>
void PrintResultLine(const Result& result) {
  static_assert(std::is_trivially_copyable_v<Result>);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&result);
  std::printf("%s", kResultMarker);
  for (size_t i = 0; i < sizeof result; ++i) std::printf("%02x", bytes[i]);
  std::printf("\n");
  std::fflush(stdout);
}

// Reads the result line from a wrapped child's output; other lines are passed on to stdout.
template <typename Result>
bool ReadResultLine(FILE* from, Result& result) {
  static_assert(std::is_trivially_copyable_v<Result>);
  bool found = false;
  char line[8192];
  const size_t marker = std::strlen(kResultMarker);
  while (std::fgets(line, sizeof line, from) != nullptr) {
    if (std::strncmp(line, kResultMarker, marker) != 0) {
      std::fputs(line, stdout);
      continue;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(&result);
    found = std::strlen(line) >= marker + 2 * sizeof result;
    for (size_t i = 0; found && i < sizeof result; ++i) {
      unsigned value = 0;
      found = std::sscanf(line + marker + 2 * i, "%2x", &value) == 1;
      bytes[i] = static_cast<unsigned char>(value);
    }
  }
  return found;
}

// Runs `side` (returning a trivially copyable result) in a forked child. False when the child did
// not hand back a whole result or did not exit with 0. `peakMib`, when given, is the child's peak
// resident size.
template <typename Result, typename Side>
bool RunInChild(Side side, Result& out, double* peakMib = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Result r = side();
    (void)!::write(fds[1], &r, sizeof(r));
    ::close(fds[1]);
    std::_Exit(0);
  }
  ::close(fds[1]);
  const bool whole = ::read(fds[0], &out, sizeof(out)) == static_cast<ssize_t>(sizeof(out));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (peakMib != nullptr) *peakMib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return whole && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs one side in a child: a fork running `side`, or, when children of `kind` are wrapped, this
// program under the wrap command with "--child <kind> <args...>". The peak memory of a wrapped
// child is the wrapper's and is reported as 0.
template <typename Result, typename Side>
bool RunSide(const std::string& kind, const std::vector<std::string>& args, Side side, Result& out,
             double* peakMib = nullptr) {
  const std::string wrap = WrapCommand(kind);
  if (wrap.empty()) return RunInChild(side, out, peakMib);
  std::string command = wrap + " '" + SelfPath() + "' --child '" + kind + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  std::fflush(stdout);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  const bool found = ReadResultLine(pipe, out);
  const int status = ::pclose(pipe);
  if (peakMib != nullptr) *peakMib = 0;
  return found && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
