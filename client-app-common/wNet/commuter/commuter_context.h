// `commuter_context`: the commuter engine's process-wide helper. It lends 128 KiB body buffers
// (through the file-transfer buffer pool, which keeps at most 16 free), pools progress notes and
// the engine's duplicated easy handles, holds body data and events that must be delivered on the
// heartbeat thread (memory-range downloads), remembers which session ids were cancelled so that
// their queued data is dropped, and knows the base folder of upload resume files.
//
// The object is made on first use and never deleted; `init` and `cleanup` bracket each start and
// stop of the engine. Delivery order on the heartbeat: events first, then body data, so a
// memory-range download's data reaches its caller only after the sink heard that its head
// completed (chunks queued before that wait in the held map until the event's delivery releases
// them).
//
// Threads: any thread may call. Four locks: pools (buffers, notes, easy handles), body, events,
// cancelled ids. The only nesting is body, then cancelled ids; callbacks and event deliveries run
// without any of them.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace commuter {

class commuter_curlsession;
class commuter_curlhandle;
class commuter_sink_t;

// One batched progress report of a session (sessions with kSessionBatchedProgress), pooled.
struct commuter_progress_note {
  static constexpr uint32_t kChanged = 0x1;

  uint32_t flags = 0;
  std::wstring session_id;
  commuter_progress_note* next = nullptr;
  curl_off_t download_total = 0;
  curl_off_t downloaded = 0;
  curl_off_t upload_total = 0;
  curl_off_t uploaded = 0;
  commuter_sink_t* sink = nullptr;
  commuter_curlsession* session = nullptr;
  void* request = nullptr;
  curl_xferinfo_callback progress = nullptr;
  void* progress_data = nullptr;
};

// Body bytes waiting for the heartbeat thread: a pooled buffer and where it goes.
struct commuter_body_chunk {
  char* data = nullptr;
  size_t length = 0;
  void* user_data = nullptr;
  curl_write_callback write = nullptr;
};

// Something to tell on the heartbeat thread.
class commuter_event {
 public:
  virtual ~commuter_event() = default;
  virtual void deliver() = 0;
};

// A memory-range download's head completed: the sink hears it, then the session's held body
// chunks are released for delivery. The handle is passed on for identification only: it may be
// gone by the time the event is delivered.
class commuter_event_header_completed : public commuter_event {
 public:
  commuter_event_header_completed(std::string session_id, commuter_curlhandle* handle, void* request,
                                  commuter_sink_t* sink)
      : session_id_(std::move(session_id)), handle_(handle), request_(request), sink_(sink) {}
  void deliver() override;

 private:
  std::string session_id_;
  commuter_curlhandle* handle_;
  void* request_;
  commuter_sink_t* sink_;
};

class commuter_context {
 public:
  static constexpr size_t kBufferBytes = 131072;
  static constexpr size_t kNotesPerBlock = 32;
  static constexpr size_t kKeptEasyHandles = 16;
  // The host's special folder that holds upload resume files.
  static constexpr int kResumeBaseFolder = 5;

  static commuter_context& instance();

  // From the engine's start: reads the base folder.
  void init();
  // From the engine's stop: cleans up the pooled easy handles, frees free buffers, drops what is
  // still queued, forgets the cancelled ids and frees the note blocks once no note is out.
  void cleanup();

  // A 131072-byte buffer, or null when none can be had.
  char* take_buffer();
  void give_back_buffer(char* buffer);

  // A cleared note for the session filled from it; null for a session without id.
  commuter_progress_note* new_note(const commuter_curlsession& session);
  // Clears every note of the list and returns the whole list to the pool.
  void recycle_notes(commuter_progress_note* list);

  // An easy handle the engine made, reset, kept for reuse while fewer than kKeptEasyHandles are
  // kept (else cleaned up).
  void keep_easy(CURL* easy);

  void queue_body(const std::string& id, commuter_body_chunk chunk);
  void release_body(const std::string& id);
  void queue_event(const std::string& id, std::unique_ptr<commuter_event> event);
  void deliver_events();
  void deliver_body();
  // True when any event or ready body waits.
  bool has_deliveries();

  void mark_cancelled(const std::string& id);
  bool is_cancelled(const std::string& id);
  // Delivers (unless cancelled) or drops everything queued for the id and forgets the id.
  void forget(const std::string& id);

  // The folder of upload resume files (empty before init or when the host has none).
  std::wstring base_folder();

  // Counters for tests and diagnostics.
  struct counters {
    size_t buffers_out = 0;    // lent and not given back
    size_t notes_out = 0;      // handed out and not recycled
    size_t notes_allocated = 0;
    size_t easy_kept = 0;
  };
  counters snapshot();

 private:
  commuter_context() = default;
  void drop_chunks(std::vector<commuter_body_chunk>& chunks);
  void pass_chunks(std::vector<commuter_body_chunk>& chunks);

  std::mutex pools_lock_;
  std::deque<CURL*> easy_pool_;
  std::vector<std::unique_ptr<commuter_progress_note[]>> note_blocks_;
  commuter_progress_note* free_notes_ = nullptr;
  size_t buffers_out_ = 0;
  size_t notes_out_ = 0;
  std::wstring base_folder_;

  std::mutex body_lock_;
  std::map<std::string, std::vector<commuter_body_chunk>> ready_;
  std::map<std::string, std::vector<commuter_body_chunk>> held_;

  std::mutex events_lock_;
  std::map<std::string, std::vector<std::unique_ptr<commuter_event>>> events_;

  std::mutex cancelled_lock_;
  std::multiset<std::string> cancelled_;
};

}  // namespace commuter
