// The host's structured event log (ns_event_log) and the per-component writer EventLogWithSource.
//
// An entry is an event type number, the identity of the source that wrote it (source type,
// sub-source type, source id), a phase and a dictionary of parameters. Entries are kept in memory,
// the newest kEventLogCapacity of them, where tests and the host read and clear them.
//
// Entries are accepted only while the log is capturing. Capturing follows the settings key
// "event_log.capturing" (default on); SetCapturing() overrides it (tests, host programs).
//
// Parameters must never carry secrets or personal data in the clear: callers mask URLs and leave
// out credentials before they add an entry.
//
// Thread-safe: any thread may write, read, clear or switch capturing at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ambit/record_ring.h"
#include "veklib/wvalue.h"

namespace ns_event_log {

// Event type numbers are the callers' (47 proxy download, 76 request started, ...).
using EventLogType = int32_t;

enum EventLogPhase : int32_t {
  EventLogPhase_None = 0,   // a single event without a span
  EventLogPhase_Begin = 1,  // the start of a span
  EventLogPhase_Step = 2,   // a step inside a span
  EventLogPhase_End = 3,    // the end of a span
};

// Source types used by the library: 3 a request, 4 the request client, 5 a download.
using EventLogSourceType = int32_t;

// The identity of a writer.
struct EventLogSource {
  EventLogSourceType source_type = 0;
  int32_t sub_source_type = 0;  // 14 proxy queries, 15 proxy detection, 16 request completion, ...
  uint64_t source_id = 0;       // unique per writer; 0 = no identity

  friend bool operator==(const EventLogSource&, const EventLogSource&) = default;
};

struct EventLogEntry {
  EventLogType type = 0;
  EventLogSource source;
  EventLogPhase phase = EventLogPhase_None;
  Vek::WValue::Dict params;
  int64_t wall_micros = 0;  // platform clock, microseconds since 1970
  uint64_t sequence = 0;    // increases by one per accepted entry, process-wide
};

inline constexpr size_t kEventLogCapacity = 4096;

class EventLog {
 public:
  // The process-wide log. Never null in this platform.
  static EventLog* Get();

  // Lock-free: any thread, as often as it writes.
  bool IsCapturing() const;
  // Overrides the settings value until ResetCapturing().
  void SetCapturing(bool capturing);
  void ResetCapturing();

  // Adds one entry when capturing; answers whether it was kept. Prefer EventLogWithSource::AddEntry.
  // `params` is moved into the entry: a caller done with its dictionary hands it over with std::move.
  bool AddEntryInternal(EventLogType type, const EventLogSource& source, EventLogPhase phase,
                        Vek::WValue::Dict params);
  // AddEntryInternal with the parameters given as the compact JSON text of their dictionary (what
  // Vek::WValue::Dict::ToJsonString writes, see Vek::JsonObjectText; empty for none). The entry
  // keeps the text, a fraction of a dictionary's size, and reads back as the dictionary.
  bool AddEntryTextInternal(EventLogType type, const EventLogSource& source, EventLogPhase phase,
                            std::string params_json);

  // The kept entries, oldest first.
  std::vector<EventLogEntry> Snapshot() const;
  // Entries dropped because the log was full, since the last Clear().
  uint64_t DroppedCount() const;
  void Clear();

 private:
  EventLog() = default;
  ~EventLog();

  // An entry as the log keeps it: the header, followed in the ring by its parameters' JSON text
  // (empty for none), or with the dictionary it was given (owned; null when given as text).
  struct KeptHeader {
    EventLogType type;
    EventLogPhase phase;
    EventLogSource source;
    int64_t wall_micros;
    uint64_t sequence;
    Vek::WValue::Dict* params;
    uint32_t size;  // bytes of the text after the header
  };
  bool Keep(KeptHeader header, std::string_view params_json);
  static EventLogEntry ToEntry(const KeptHeader& kept, std::string_view params_json);
  void DropOldestLocked();

  mutable std::mutex mu_;
  ambit::RecordRing<KeptHeader> ring_;  // at most kEventLogCapacity entries
  uint64_t next_sequence_ = 1;
  uint64_t dropped_ = 0;
  std::atomic<int> capture_override_{-1};  // -1 follow the settings, 0 off, 1 on
  // The settings value as last read, kept with the settings generation it was read at (see
  // platform::settings::KeptAnswer). Every entry asks, so the value is read again only when the
  // settings may have changed.
  mutable std::atomic<uint64_t> settings_capturing_{0};
};

// EventLog::Get()->IsCapturing().
bool IsCapturing();

// A component's writer: its source identity plus a disabled switch and a pending-event word.
// Copies keep the identity (the same source id) and the switches.
// Thread-safe: a request's writer is used from its worker thread and from the main thread.
class EventLogWithSource {
 public:
  explicit EventLogWithSource(EventLogSourceType source_type = 0);
  EventLogWithSource(const EventLogWithSource& other);
  EventLogWithSource& operator=(const EventLogWithSource& other);

  EventLogSource GetSource() const;
  // Takes over another writer's identity (source type, sub-source type and source id).
  void UpdateSource(const EventLogSource& source);
  void SetSubSourceType(int32_t sub_source_type);
  int32_t GetSubSourceType() const;

  // A disabled (muted) writer writes nothing.
  void SetDisabled(bool disabled);
  bool IsDisabled() const;
  // A word the owner may use to remember an event it still has to write; AddEntry clears it.
  void SetPendingEvent(int32_t word);
  int32_t GetPendingEvent() const;

  // Writes one entry with this writer's identity, unless disabled and only while the log captures.
  // Clears the pending-event word when not disabled. Answers whether the entry was kept.
  // `params` is moved into the entry (pass std::move of a dictionary no longer needed).
  bool AddEntry(EventLogType type, EventLogPhase phase, Vek::WValue::Dict params = {});
  // Sets the sub-source type first (when not disabled), then AddEntry.
  bool AddEntry(EventLogType type, int32_t sub_source_type, EventLogPhase phase, Vek::WValue::Dict params = {});
  // AddEntry with the parameters as the compact JSON text of their dictionary (see
  // EventLog::AddEntryTextInternal): the same entry, written without building a dictionary.
  bool AddEntryText(EventLogType type, EventLogPhase phase, std::string params_json = {});
  bool AddEntryText(EventLogType type, int32_t sub_source_type, EventLogPhase phase, std::string params_json = {});
  // AddEntryText with the parameters' text made by `make` (a callable answering std::string) only
  // for an entry the log keeps: while it does not capture, the text is never built.
  template <typename MakeText>
  bool AddEntryMade(EventLogType type, EventLogPhase phase, MakeText&& make) {
    EventLogSource source;
    if (!ClaimEntry(source)) return false;
    return EventLog::Get()->AddEntryTextInternal(type, source, phase, make());
  }

 private:
  // The first step of every entry: false when disabled; else clears the pending-event word, copies
  // the source and answers whether the log captures.
  bool ClaimEntry(EventLogSource& source);

  mutable std::mutex mu_;
  EventLogSource source_;
  bool disabled_ = false;
  int32_t pending_event_ = 0;
};

}  // namespace ns_event_log
