// The bounded PAC engine core on a private duktape.
//
// Each script text is compiled once (together with the PAC helper functions) to bytecode and
// kept; every query then runs in a fresh global environment loaded from that bytecode, so no query
// sees what an earlier one left in the script's globals. A run is bounded in time (the deadline is
// checked by duktape's interrupt counter, on the platform clock) and in memory (a counting
// allocator refuses past the cap); a run that hits a bound fails and the heap it touched is
// dropped, so the next run starts clean. Name resolution inside a run (dns_resolve, myIpAddress)
// uses the run's remaining time.
//
// Any thread may call; runs are serialised by one process-wide lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xqv::pac_engine {

struct Limits {
  int64_t time_micros = 0;  // wall time of one run (compile and query)
  size_t memory_bytes = 0;  // live bytes of the engine's heap
};

// Settings "proxy.pac.run_time_limit_ms" (default 2000) and "proxy.pac.run_memory_limit_mb"
// (default 64).
Limits DefaultLimits();

enum class Status {
  kOk,           // the answer text was produced
  kNoScript,     // the script text is empty
  kCompileError, // the script does not compile (syntax error, unsupported syntax such as `let`)
  kNoFunction,   // the script defines no function FindProxyForURL
  kScriptError,  // the script threw an error
  kNotString,    // FindProxyForURL answered something other than a string
  kTimedOut,     // the run passed its time bound
  kOutOfMemory,  // the run passed its memory cap
};
const char* StatusText(Status status);

// The PAC helper functions followed by `script`: the source FindProxy runs.
std::string BuildSource(const std::string& script);

// Runs FindProxyForURL(url, host) of `source` (made by BuildSource).
[[nodiscard]] Status FindProxy(const std::string& source, const std::string& url, const std::string& host,
                               std::string& answer, const Limits& limits = DefaultLimits());

// Forgets every compiled script and the heap (tests and shutdown).
void Reset();

// The number of script texts compiled since the start of the process (tests check the cache).
uint64_t CompileCount();

// A short digest of a script text for log lines (its length and an FNV-1a hash); never the text.
std::string ScriptDigest(const std::string& script);

}  // namespace xqv::pac_engine
