// The command line of the request-rate benchmarks (runner_vs_libcurl, client_requests): how many
// requests, the warm-up, a smoke pass, and the row and side to measure alone (for profilers, with
// WNET_BENCH_WRAP as child_process.h says).
//
//   [--requests N] [--warm-up N] [--smoke] [--log-level L] [--in-flight K] [--body x|json] [--side S]
//
// An option without its value, or one this list does not know, is passed over (the benchmark runs
// its defaults).
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

struct RowArgs {
  long count = 20000;   // timed requests per row and side
  long warm_up = -1;    // requests before the timing; -1: the benchmark's own default
  bool smoke = false;   // a few requests per row, judging only that each got its body
  int log_level = 3;    // the memory log's level (the host's usual level)
  int only_in_flight = 0;  // 0: every row
  std::string only_body;   // empty: both bodies
  std::string only_side;   // empty: both sides
};

// `smokeCount` is the timed requests per row and side of a --smoke pass.
inline RowArgs ParseRowArgs(int argc, char** argv, long smokeCount) {
  RowArgs out;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(arg, "--smoke") == 0) {
      out.smoke = true;
      out.count = smokeCount;
    } else if (!hasValue) {
      continue;
    } else if (std::strcmp(arg, "--requests") == 0) {
      out.count = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(arg, "--warm-up") == 0) {
      out.warm_up = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(arg, "--log-level") == 0) {
      out.log_level = std::atoi(argv[++i]);
    } else if (std::strcmp(arg, "--in-flight") == 0) {
      out.only_in_flight = std::atoi(argv[++i]);
    } else if (std::strcmp(arg, "--body") == 0) {
      out.only_body = argv[++i];
    } else if (std::strcmp(arg, "--side") == 0) {
      out.only_side = argv[++i];
    }
  }
  return out;
}

}  // namespace bench
