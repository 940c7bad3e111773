// The host's cross-process data sync (DAL): modules register a sink per mode id, send updates
// under (mode id, key), and the other processes of the same user receive them in the sink of the
// same mode id; a process that joins asks for a full-state snapshot (GetSyncData there, SetSyncData
// here).
//
// Transport: a unix socket "proxy-sync.sock" (mode 0600) in the private folder DataFolder("dal")
// (mode 0700, "paths.dal" to move it). The first process of the user binds it and relays; the others
// connect. Every peer is checked with SO_PEERCRED: a peer of another uid is dropped and logged.
// Messages are length-prefixed JSON texts, bounded in size (kMaxMessageBytes) and nesting depth
// (kMaxJsonDepth); a peer that sends an oversized frame is dropped, a malformed message is ignored.
// Sending never waits for a peer: what its socket does not take at once waits in a buffer of its
// own, written out by the sync thread as the peer reads; a peer whose buffer would pass
// kMaxPeerBacklogBytes is dropped and logged, and the others go on.
//
// Thread-safe. Sinks are called on the sync thread, one call at a time; a sink must stay alive
// until RemoveSink (or Shutdown) returned.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace ns_dal {

class IDALIPCSink {
 public:
  virtual ~IDALIPCSink() = default;
  virtual std::string GetModeId() = 0;
  // The full state of the mode, sent to a joining process.
  virtual std::string GetSyncData() = 0;
  virtual void SetSyncData(const std::string& data) = 0;
  virtual bool IsSyncEnabled() = 0;
  virtual void Reserved5(int /*unused*/) {}
  virtual void OnSyncData(const std::string& mode_id, const std::string& key, const std::string& data) = 0;
};

class IPCHelper {
 public:
  static constexpr size_t kMaxMessageBytes = 20u << 20;
  // Bytes that may wait for one peer: two of the largest messages with their length prefixes.
  static constexpr size_t kMaxPeerBacklogBytes = 2 * (kMaxMessageBytes + 4);
  static constexpr int kMaxJsonDepth = 16;
  static constexpr const char* kSocketName = "proxy-sync.sock";

  // Registers `sink` under `mode_id` (joining the user's sync on first use) and asks the other
  // processes for a snapshot. False without a usable folder or socket: the sink then stays local.
  static bool AddSink(const std::string& mode_id, IDALIPCSink* sink);
  static void RemoveSink(const std::string& mode_id, IDALIPCSink* sink);
  // Sends one update to the other processes without waiting for them. `target` -1: every process.
  static bool SyncData(const std::string& mode_id, const std::string& key, const std::string& data, int target);
  // True while this process relays for the others (it bound the socket).
  static bool IsBroker();
  // Leaves the sync: closes the connections and stops the sync thread (tests, process exit).
  static void Shutdown();
};

// True when `text` nests arrays and objects deeper than `max_depth` (strings are skipped).
bool JsonTooDeep(const std::string& text, int max_depth);
// Reads a JSON object from outside: false for an empty text, one above kMaxMessageBytes or nested
// deeper than kMaxJsonDepth, one that does not parse, or a value other than an object.
[[nodiscard]] bool ReadBoundedJsonObject(const std::string& text, Json::Value& out);

}  // namespace ns_dal
