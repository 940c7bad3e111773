// The upload rows of bench/commuter_transfers: one file uploaded to the loopback upload service
// (node, tests/support/upload_server.js) by two sides, each in a child process of its own:
//   engine   the request through the request runner in commuter mode: the whole file's SHA-256,
//            an init, parts of 5 MiB on two connections, a complete
//   runner   the same request as one form POST on the runner's own worker (the plain path)
// The engine's digest is measured apart (the same SHA-256 over the file, timed alone): it is the
// difference between the two sides, so the engine's rate is also given without it.
// The service checks each part's digest as it streams in (a single POST's too) but, for the
// measured rows, not the whole file a second time at complete; arrival whole is judged from the
// parts' digests against the source's pieces. Target (reported, not enforced): the engine at least
// 0.8x the runner. With `smoke` a small file is sent and only its arrival whole (its SHA-256 at the
// service) is judged.
#pragma once

#include <string>

namespace commuter_bench {

// Prints the upload table; answers the number of sides that failed. The sides take turns `reps`
// times and each figure is that side's median run (peak RSS: the largest). `only_row` and
// `only_side` (empty: all) pick a row and a side; `client_cpu` (-1: none) pins the sides to it and
// the next.
int RunUploadRows(bool smoke, int reps, const std::string& only_row, const std::string& only_side, int client_cpu);

}  // namespace commuter_bench
