/*
 * Keeps a process-wide, bounded log of entries in a ring under one mutex, and gives components
 * writers that stamp their identity on what they log. A writer takes its own mutex to check its
 * switch and copy its source, releases it, and only then calls the log, so the two mutexes are
 * never held together. The log checks that it is capturing before it builds a header; Keep then
 * adds the time and sequence number and pushes. Parameters arrive as a dictionary, held through an
 * owning raw pointer, or as JSON text held in the ring, and Snapshot turns both back into
 * dictionaries.
 */
#include "veklib/event_log.h"

#include <atomic>
#include <utility>

#include "settings/settings.h"
#include "veklib/clock.h"

namespace ns_event_log {
namespace {

constexpr const char* kCapturingKey = "event_log.capturing";

// Starts at 1 because a source id of 0 means no identity.
std::atomic<uint64_t> g_next_source_id{1};

}  // namespace

EventLog* EventLog::Get() {
  static EventLog* log = new EventLog();  // never destroyed: writers may run during exit
  return log;
}

bool EventLog::IsCapturing() const {
  // No lock: every writer asks, from any thread. The override, then the settings value as last
  // read, which stays current while the settings generation it was read at is in force.
  const int override = capture_override_.load(std::memory_order_acquire);
  // The only negative value stored is -1, so 0 and 1 answer here without a look at the settings.
  if (override >= 0) return override == 1;
  return platform::settings::KeptAnswer(settings_capturing_,
                                        [] { return platform::settings::GetBool(kCapturingKey, true); });
}

void EventLog::SetCapturing(bool capturing) { capture_override_.store(capturing ? 1 : 0, std::memory_order_release); }

void EventLog::ResetCapturing() { capture_override_.store(-1, std::memory_order_release); }

EventLog::~EventLog() { Clear(); }

bool EventLog::AddEntryInternal(EventLogType type, const EventLogSource& source, EventLogPhase phase,
                                Vek::WValue::Dict params) {
  // A refused entry takes no sequence number and does not count as dropped.
  if (!IsCapturing()) return false;
  // The braces zero the header, so params stays null unless a dictionary is attached;
  // DropOldestLocked and ToEntry rely on that.
  KeptHeader header{};
  header.type = type;
  header.source = source;
  header.phase = phase;
  // An empty dictionary is kept as no text at all.
  if (!params.empty()) header.params = new Vek::WValue::Dict(std::move(params));
  return Keep(header, {});
}

bool EventLog::AddEntryTextInternal(EventLogType type, const EventLogSource& source, EventLogPhase phase,
                                    std::string params_json) {
  if (!IsCapturing()) return false;
  KeptHeader header{};
  header.type = type;
  header.source = source;
  header.phase = phase;
  // Only the exact text "{}" is turned into no text; "{ }" would be stored and parsed later. The
  // view borrows from params_json, which outlives the call to Keep.
  return Keep(header, params_json == "{}" ? std::string_view() : std::string_view(params_json));
}

// The caller holds mu_ and the ring is not empty. The header has the only pointer to the
// dictionary, so it is freed before the pop; for text entries the pointer is null and the delete
// does nothing.
void EventLog::DropOldestLocked() {
  delete ring_.Front().params;
  ring_.PopFront();
}

bool EventLog::Keep(KeptHeader header, std::string_view params_json) {
  // Read before the lock, so an entry with a higher sequence number can carry a slightly earlier
  // time. Order entries by sequence, which is assigned under the same lock as the push.
  header.wall_micros = Vek::clock::WallMicros();
  std::lock_guard<std::mutex> lock(mu_);
  header.sequence = next_sequence_++;
  // Room is made before the push: with 4096 entries held, the next one evicts the oldest, leaving
  // 4095, and the push brings the ring back to 4096.
  if (ring_.size() == kEventLogCapacity) {
    DropOldestLocked();
    ++dropped_;
  }
  ring_.Push(header, params_json);
  return true;
}

EventLogEntry EventLog::ToEntry(const KeptHeader& kept, std::string_view params_json) {
  EventLogEntry entry;
  entry.type = kept.type;
  entry.source = kept.source;
  entry.phase = kept.phase;
  if (kept.params != nullptr) {
    // Copied, not moved, because the ring still owns the dictionary and later snapshots need it.
    entry.params = *kept.params;
  } else if (!params_json.empty()) {
    Vek::WValue value;
    // Text that does not parse, or is not an object, leaves params empty; the entry is still
    // reported.
    if (Vek::WValue::FromJsonString(params_json, &value)) {
      if (auto dict = value.GetDict()) entry.params = std::move(*dict);
    }
  }
  entry.wall_micros = kept.wall_micros;
  entry.sequence = kept.sequence;
  return entry;
}

// Texts are parsed while the lock is held, so writers wait until the whole snapshot is built.
std::vector<EventLogEntry> EventLog::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<EventLogEntry> out;
  out.reserve(ring_.size());
  ring_.ForEach([&out](const KeptHeader& kept, std::string_view text) { out.push_back(ToEntry(kept, text)); });
  return out;
}

uint64_t EventLog::DroppedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

// KeptHeader has no destructor to free its dictionary, so entries are dropped one by one first.
// The sequence goes on: after ten entries and a Clear, the next is number 11.
void EventLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  while (ring_.size() > 0) DropOldestLocked();
  ring_.Clear();
  dropped_ = 0;
}

bool IsCapturing() { return EventLog::Get()->IsCapturing(); }

EventLogWithSource::EventLogWithSource(EventLogSourceType source_type) {
  source_.source_type = source_type;
  // Relaxed order is enough, since the atomic add alone makes the ids distinct and no other data
  // depends on it.
  source_.source_id = g_next_source_id.fetch_add(1, std::memory_order_relaxed);
}

// Only the other writer needs locking, as no thread can use this one yet. No new id is drawn from
// the counter.
EventLogWithSource::EventLogWithSource(const EventLogWithSource& other) {
  std::lock_guard<std::mutex> lock(other.mu_);
  source_ = other.source_;
  disabled_ = other.disabled_;
  pending_event_ = other.pending_event_;
}

// The locks are taken one after the other, never nested, so a = b and b = a on two threads cannot
// deadlock.
EventLogWithSource& EventLogWithSource::operator=(const EventLogWithSource& other) {
  if (this == &other) return *this;
  EventLogSource source;
  bool disabled;
  int32_t pending;
  {
    std::lock_guard<std::mutex> lock(other.mu_);
    source = other.source_;
    disabled = other.disabled_;
    pending = other.pending_event_;
  }
  std::lock_guard<std::mutex> lock(mu_);
  source_ = source;
  disabled_ = disabled;
  pending_event_ = pending;
  return *this;
}

EventLogSource EventLogWithSource::GetSource() const {
  std::lock_guard<std::mutex> lock(mu_);
  return source_;
}

void EventLogWithSource::UpdateSource(const EventLogSource& source) {
  std::lock_guard<std::mutex> lock(mu_);
  source_ = source;
}

void EventLogWithSource::SetSubSourceType(int32_t sub_source_type) {
  std::lock_guard<std::mutex> lock(mu_);
  source_.sub_source_type = sub_source_type;
}

int32_t EventLogWithSource::GetSubSourceType() const {
  std::lock_guard<std::mutex> lock(mu_);
  return source_.sub_source_type;
}

void EventLogWithSource::SetDisabled(bool disabled) {
  std::lock_guard<std::mutex> lock(mu_);
  disabled_ = disabled;
}

bool EventLogWithSource::IsDisabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return disabled_;
}

void EventLogWithSource::SetPendingEvent(int32_t word) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_event_ = word;
}

int32_t EventLogWithSource::GetPendingEvent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_event_;
}

bool EventLogWithSource::AddEntry(EventLogType type, EventLogPhase phase, Vek::WValue::Dict params) {
  EventLogSource source;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (disabled_) return false;
    // Cleared even when the log then refuses the entry because it is not capturing; a disabled
    // writer returns earlier and keeps its word.
    pending_event_ = 0;
    source = source_;
  }
  return EventLog::Get()->AddEntryInternal(type, source, phase, std::move(params));
}

// The answer can be outdated by the time the text is made, so AddEntryTextInternal asks again
// before it keeps anything. When the writer is disabled, source is left untouched.
bool EventLogWithSource::ClaimEntry(EventLogSource& source) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (disabled_) return false;
    pending_event_ = 0;
    source = source_;
  }
  return EventLog::Get()->IsCapturing();
}

bool EventLogWithSource::AddEntryText(EventLogType type, EventLogPhase phase, std::string params_json) {
  EventLogSource source;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (disabled_) return false;
    pending_event_ = 0;
    source = source_;
  }
  return EventLog::Get()->AddEntryTextInternal(type, source, phase, std::move(params_json));
}

// The lock ends before the shorter overload is called, because that one locks mu_ again and a
// std::mutex cannot be locked twice by one thread.
bool EventLogWithSource::AddEntryText(EventLogType type, int32_t sub_source_type, EventLogPhase phase,
                                      std::string params_json) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (disabled_) return false;
    source_.sub_source_type = sub_source_type;
  }
  return AddEntryText(type, phase, std::move(params_json));
}

bool EventLogWithSource::AddEntry(EventLogType type, int32_t sub_source_type, EventLogPhase phase,
                                  Vek::WValue::Dict params) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (disabled_) return false;
    // The value stays with the writer: after a call with 16, later entries written without a
    // sub-source type carry 16 too.
    source_.sub_source_type = sub_source_type;
  }
  return AddEntry(type, phase, std::move(params));
}

}  // namespace ns_event_log
