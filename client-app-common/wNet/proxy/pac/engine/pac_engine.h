// The bounded PAC engine core on a private duktape.
//
// Each script text is compiled once (together with the PAC helper functions) to bytecode and
// kept; every query then runs in a fresh global environment loaded from that bytecode, so no query
// sees what an earlier one left in the script's globals.
//
// Bounds of a run:
//   - time: the deadline (platform clock) is looked at by duktape's interrupt counter, by the
//     regular-expression matcher and by the allocator. Once it has passed, the run is cut where it
//     stands: control jumps straight back to the engine, which drops the whole heap by freeing its
//     blocks wholesale. Nothing of the script runs after its deadline (no error handler, no
//     finalizer, no garbage collection of what it built), so a run ends within a small slack of
//     its bound however it allocates.
//   - memory: one cap covers the engine's heap and its compiled scripts. The scripts kept compiled
//     take at most a quarter of it (least recently used go first; a script larger than that is
//     compiled for every run and not kept); the heap may use the rest. An allocation past it is
//     refused, and a run that ends in such a refusal fails and drops its heap.
//   - the answer: at most kMaxAnswerItems items come back; the rest is dropped and logged.
// Name resolution inside a run (dns_resolve, myIpAddress) uses the run's remaining time.
//
// What the script sees of the URL: an https or wss URL is handed over as its scheme, host and
// port with the path "/" (no user information, path, query or fragment), as browsers do; other
// URLs are handed over unchanged.
//
// Any thread may call; runs are serialised by one process-wide lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xqv::pac_engine {

struct Limits {
  int64_t time_micros = 0;  // wall time of one run (compile and query)
  size_t memory_bytes = 0;  // the engine's heap and its compiled scripts together
};

// The most items (separated by ";", or by "," when there is no ";") an answer keeps.
inline constexpr size_t kMaxAnswerItems = 100;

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
// Bytes held by the compiled scripts kept (their source and bytecode).
uint64_t CachedScriptBytes();

// The URL as FindProxyForURL receives it (see above).
std::string UrlForScript(const std::string& url);
// Keeps the first `max_items` items of a proxy answer; true when some were dropped.
bool KeepFirstAnswerItems(std::string& answer, size_t max_items);

// A short digest of a script text for log lines (its length and an FNV-1a hash); never the text.
std::string ScriptDigest(const std::string& script);

}  // namespace xqv::pac_engine
