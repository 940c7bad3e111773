/*
 * Lends pooled memory and queues per-session work behind four mutexes; the queues are emptied by
 * taking their contents out under the lock, unlocking, and only then running callbacks or freeing
 * memory. A body chunk enters through queue_body, waits in held_ until release_body gives its id
 * an entry in ready_, and leaves through deliver_body, which calls its write callback and returns
 * its buffer to the pool. Events wait in events_ for deliver_events. forget ends an id: it empties
 * the id's queues and removes its cancelled mark.
 */
#include "wNet/commuter/commuter_context.h"

#include <new>

#include "veklib/special_folder.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/commuter/commuter_session.h"
#include "wNet/filexfer/xfer_buffer_pool.h"

namespace commuter {

static_assert(commuter_context::kBufferBytes == wXfer::XferBufferPool::kBufferBytes,
              "the engine's body buffers are the file-transfer pool's");

// The release runs even with a null sink; without it the session's chunks would stay in held_
// until forget drops them.
void commuter_event_header_completed::deliver() {
  if (sink_ != nullptr) sink_->sink_commuter_request_header_completed(handle_, request_);
  commuter_context::instance().release_body(session_id_);
}

commuter_context& commuter_context::instance() {
  static commuter_context* context = new commuter_context();  // never destroyed: used until exit
  return *context;
}

void commuter_context::init() {
  const Vek::CStringT<wchar_t> folder = Vek::CFileName::GetSpecialDirectory(kResumeBaseFolder, 1, false);
  std::lock_guard<std::mutex> guard(pools_lock_);
  base_folder_ = folder.str();
}

void commuter_context::cleanup() {
  std::deque<CURL*> easy;
  {
    std::lock_guard<std::mutex> guard(pools_lock_);
    easy.swap(easy_pool_);
  }
  for (CURL* handle : easy) curl_easy_cleanup(handle);
  std::map<std::string, std::vector<commuter_body_chunk>> ready;
  std::map<std::string, std::vector<commuter_body_chunk>> held;
  {
    std::lock_guard<std::mutex> guard(body_lock_);
    ready.swap(ready_);
    held.swap(held_);
  }
  // Runs without body_lock_ held. The chunks go back through give_back_buffer, which takes
  // pools_lock_ for itself, so that mutex must not be held here either.
  for (auto* map : {&ready, &held}) {
    for (auto& [id, chunks] : *map) drop_chunks(chunks);
  }
  std::map<std::string, std::vector<std::unique_ptr<commuter_event>>> events;
  {
    std::lock_guard<std::mutex> guard(events_lock_);
    events.swap(events_);
  }
  events.clear();
  {
    std::lock_guard<std::mutex> guard(cancelled_lock_);
    cancelled_.clear();
  }
  // Comes after the queued chunks were dropped, so their buffers are already back in the pool when
  // it is drained.
  wXfer::XferBufferPool::Instance().Drain();
  std::lock_guard<std::mutex> guard(pools_lock_);
  // A note still out points into one of these blocks, so a single one keeps them all allocated,
  // and the free list stays usable.
  if (notes_out_ == 0) {
    free_notes_ = nullptr;
    note_blocks_.clear();
  }
}

char* commuter_context::take_buffer() {
  char* buffer = wXfer::XferBufferPool::Instance().Acquire();
  // A failed acquire is not counted, which matches give_back_buffer ignoring null.
  if (buffer != nullptr) {
    std::lock_guard<std::mutex> guard(pools_lock_);
    ++buffers_out_;
  }
  return buffer;
}

void commuter_context::give_back_buffer(char* buffer) {
  if (buffer == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(pools_lock_);
    if (buffers_out_ > 0) --buffers_out_;
  }
  wXfer::XferBufferPool::Instance().Release(buffer);
}

commuter_progress_note* commuter_context::new_note(const commuter_curlsession& session) {
  if (session.session_id().empty()) return nullptr;
  commuter_progress_note* note = nullptr;
  {
    std::lock_guard<std::mutex> guard(pools_lock_);
    // An empty free list is refilled by a block of 32 linked back to front: block[31] becomes the
    // head and is handed out first, leaving 31 free. The notes never move afterwards, since
    // note_blocks_ holds only pointers to the arrays.
    if (free_notes_ == nullptr) {
      std::unique_ptr<commuter_progress_note[]> block(new (std::nothrow) commuter_progress_note[kNotesPerBlock]);
      if (!block) return nullptr;
      for (size_t i = 0; i < kNotesPerBlock; ++i) {
        block[i].next = free_notes_;
        free_notes_ = &block[i];
      }
      note_blocks_.push_back(std::move(block));
    }
    note = free_notes_;
    free_notes_ = note->next;
    ++notes_out_;
  }
  // Off the free list the note belongs to this caller alone, so it is filled without the lock. The
  // sink, session and request pointers are borrowed, not owned.
  note->flags = 0;
  note->session_id = session.session_id();
  note->next = nullptr;
  note->download_total = note->downloaded = note->upload_total = note->uploaded = 0;
  note->sink = session.sink();
  note->session = const_cast<commuter_curlsession*>(&session);
  note->request = session.request();
  note->progress = session.callbacks().progress;
  note->progress_data = session.callbacks().progress_data;
  return note;
}

// One pass clears the notes and finds the tail, so the list is spliced onto the free list in one
// step under the lock. Recycling 3 notes with 5 out leaves 2; the count stops at 0 instead of
// wrapping.
void commuter_context::recycle_notes(commuter_progress_note* list) {
  if (list == nullptr) return;
  size_t count = 0;
  commuter_progress_note* last = nullptr;
  for (commuter_progress_note* note = list; note != nullptr; note = note->next) {
    note->flags = 0;
    note->session_id.clear();
    note->sink = nullptr;
    note->session = nullptr;
    note->request = nullptr;
    note->progress = nullptr;
    note->progress_data = nullptr;
    last = note;
    ++count;
  }
  std::lock_guard<std::mutex> guard(pools_lock_);
  last->next = free_notes_;
  free_notes_ = list;
  notes_out_ = notes_out_ >= count ? notes_out_ - count : 0;
}

void commuter_context::keep_easy(CURL* easy) {
  if (easy == nullptr) return;
  curl_easy_reset(easy);
  {
    std::lock_guard<std::mutex> guard(pools_lock_);
    if (easy_pool_.size() < kKeptEasyHandles) {
      easy_pool_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

// The mere presence of an entry in ready_, even an empty one, marks the id as released; without
// one the chunk is held.
void commuter_context::queue_body(const std::string& id, commuter_body_chunk chunk) {
  std::lock_guard<std::mutex> guard(body_lock_);
  auto ready = ready_.find(id);
  if (ready != ready_.end()) {
    ready->second.push_back(chunk);
  } else {
    held_[id].push_back(chunk);
  }
}

void commuter_context::release_body(const std::string& id) {
  std::lock_guard<std::mutex> guard(body_lock_);
  // The lookup creates the entry even when nothing is held, so later chunks of this id go straight
  // to ready_.
  std::vector<commuter_body_chunk>& ready = ready_[id];
  auto held = held_.find(id);
  if (held == held_.end()) return;
  ready.insert(ready.end(), held->second.begin(), held->second.end());
  held_.erase(held);
}

void commuter_context::queue_event(const std::string& id, std::unique_ptr<commuter_event> event) {
  if (!event) return;
  std::lock_guard<std::mutex> guard(events_lock_);
  events_[id].push_back(std::move(event));
}

// Swapping the map out lets an event's deliver take other locks or queue new events, which wait
// for the next call. Order is kept within an id; between ids it follows the map's key order.
void commuter_context::deliver_events() {
  std::map<std::string, std::vector<std::unique_ptr<commuter_event>>> events;
  {
    std::lock_guard<std::mutex> guard(events_lock_);
    if (events_.empty()) return;
    events.swap(events_);
  }
  for (auto& [id, list] : events) {
    if (is_cancelled(id)) continue;  // dropped: deleted with the map
    for (auto& event : list) event->deliver();
  }
}

void commuter_context::deliver_body() {
  std::vector<commuter_body_chunk> deliver;
  std::vector<commuter_body_chunk> drop;
  {
    std::lock_guard<std::mutex> guard(body_lock_);
    if (ready_.empty()) return;
    for (auto& [id, chunks] : ready_) {
      if (chunks.empty()) continue;
      std::vector<commuter_body_chunk>& into = is_cancelled(id) ? drop : deliver;
      into.insert(into.end(), chunks.begin(), chunks.end());
      // Only the vector is emptied. Erasing the entry would send the id's next chunks back to
      // held_.
      chunks.clear();
    }
  }
  pass_chunks(deliver);
  drop_chunks(drop);
}

bool commuter_context::has_deliveries() {
  {
    std::lock_guard<std::mutex> guard(events_lock_);
    if (!events_.empty()) return true;
  }
  std::lock_guard<std::mutex> guard(body_lock_);
  for (const auto& [id, chunks] : ready_) {
    if (!chunks.empty()) return true;
  }
  return false;
}

// Incomplete chunks are skipped, but their buffers are returned too. A buffer goes back to the
// pool after the loop, so a write callback must not keep the pointer.
void commuter_context::pass_chunks(std::vector<commuter_body_chunk>& chunks) {
  for (commuter_body_chunk& chunk : chunks) {
    if (chunk.write != nullptr && chunk.data != nullptr && chunk.length != 0) {
      chunk.write(chunk.data, 1, chunk.length, chunk.user_data);
    }
  }
  drop_chunks(chunks);
}

void commuter_context::drop_chunks(std::vector<commuter_body_chunk>& chunks) {
  for (commuter_body_chunk& chunk : chunks) give_back_buffer(chunk.data);
  chunks.clear();
}

void commuter_context::mark_cancelled(const std::string& id) {
  std::lock_guard<std::mutex> guard(cancelled_lock_);
  cancelled_.insert(id);
}

bool commuter_context::is_cancelled(const std::string& id) {
  std::lock_guard<std::mutex> guard(cancelled_lock_);
  return cancelled_.count(id) != 0;
}

// Events go first because delivering a completed head moves held chunks to ready_, where the next
// step picks them up. Whatever is still in held_ then had no such event and is dropped. Removing
// the ready_ entry makes a reused id start as held again.
void commuter_context::forget(const std::string& id) {
  const bool cancelled = is_cancelled(id);
  std::vector<std::unique_ptr<commuter_event>> events;
  {
    std::lock_guard<std::mutex> guard(events_lock_);
    auto found = events_.find(id);
    if (found != events_.end()) {
      events.swap(found->second);
      events_.erase(found);
    }
  }
  if (!cancelled) {
    for (auto& event : events) event->deliver();
  }
  events.clear();
  std::vector<commuter_body_chunk> ready;
  std::vector<commuter_body_chunk> held;
  {
    std::lock_guard<std::mutex> guard(body_lock_);
    auto found = ready_.find(id);
    if (found != ready_.end()) {
      ready.swap(found->second);
      ready_.erase(found);
    }
    auto kept = held_.find(id);
    if (kept != held_.end()) {
      held.swap(kept->second);
      held_.erase(kept);
    }
  }
  if (cancelled) {
    drop_chunks(ready);
  } else {
    pass_chunks(ready);
  }
  drop_chunks(held);
  std::lock_guard<std::mutex> guard(cancelled_lock_);
  // Erasing by key removes every copy in the multiset, so an id marked twice is forgotten in one
  // go.
  cancelled_.erase(id);
}

std::wstring commuter_context::base_folder() {
  std::lock_guard<std::mutex> guard(pools_lock_);
  return base_folder_;
}

commuter_context::counters commuter_context::snapshot() {
  std::lock_guard<std::mutex> guard(pools_lock_);
  counters c;
  c.buffers_out = buffers_out_;
  c.notes_out = notes_out_;
  c.notes_allocated = note_blocks_.size() * kNotesPerBlock;
  c.easy_kept = easy_pool_.size();
  return c;
}

}  // namespace commuter
