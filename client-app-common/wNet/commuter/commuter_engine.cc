// The commuter engine's entry points, its start and stop, the heartbeat and the process-wide
// engine pointer.
#include <algorithm>
#include <cstdio>
#include <set>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_assistant.h"
#include "wNet/commuter/commuter_context.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_resume.h"
#include "wNet/commuter/commuter_session.h"

namespace commuter {

namespace {

std::mutex& ProcessEngineLock() {
  static std::mutex* lock = new std::mutex();  // never destroyed: used until exit
  return *lock;
}

// The reference itself is unguarded, so it may be read or moved only while ProcessEngineLock is
// held.
std::shared_ptr<commuter_curlrunner>& ProcessEngine() {
  static auto* engine = new std::shared_ptr<commuter_curlrunner>();  // never destroyed
  return *engine;
}

// Guards the multi handle against a wake from another thread while the stop cleans it up.
std::mutex& WakeupLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// The result is a fixed prefix plus the serial, so serial 7 gives "comt:16:d9:f4:7". The prefix
// has 14 characters and a 32-bit serial at most 10 digits, so 48 elements leave ample room for the
// terminator.
std::wstring GeneratedId(unsigned serial) {
  wchar_t text[48];
  std::swprintf(text, sizeof(text) / sizeof(text[0]), L"comt:16:d9:f4:%u", serial);
  return text;
}

// An empty path answers false, so sessions without a local file pass this test; only a path that
// names a directory, such as "a/", is caught.
bool EndsWithSeparator(const std::wstring& path) {
  return !path.empty() && (path.back() == L'/' || path.back() == L'\\');
}

// The sessions commuter_add_session makes itself. Download and upload sessions are made by their
// own classes; until those are part of the build a record of those kinds is refused rather than
// run as a plain session, which would drop the body instead of writing the file.
commuter_curlsession* MakeSession(commuter_sink_t* sink, const commuter_session_attr_t& attr, void* request) {
  if (attr.kind == kKindDownload || attr.kind == kKindUpload) return nullptr;
  // The 0 is only a placeholder serial; add_session assigns the real one together with the
  // generated id.
  return new commuter_curlsession(0, sink, attr, request);
}

}  // namespace

// The copy is made under the lock, so the caller holds its own reference and the engine outlives
// the call even if another thread replaces it meanwhile.
std::shared_ptr<commuter_curlrunner> GetProcessCommuterEngine() {
  std::lock_guard<std::mutex> guard(ProcessEngineLock());
  return ProcessEngine();
}

void SetProcessCommuterEngine(std::shared_ptr<commuter_curlrunner> engine) {
  // Declared outside the inner block so that the previous engine is released after the lock. If
  // this was its last reference, the destructor runs commuter_stop, which joins in sink callbacks;
  // a callback that asked for the process engine would deadlock if the lock were still held.
  std::shared_ptr<commuter_curlrunner> old;
  {
    std::lock_guard<std::mutex> guard(ProcessEngineLock());
    old = std::move(ProcessEngine());
    ProcessEngine() = std::move(engine);
  }
}

std::mutex& ProcessCommuterEngineLifecycle() {
  static std::mutex* lock = new std::mutex();  // never destroyed: used until exit
  return *lock;
}

commuter_curlrunner::commuter_curlrunner() {
  std::lock_guard<std::mutex> guard(lock_);
  // commuter_stop clears this flag and commuter_start refuses without it but does not set it
  // again, so a stopped engine is not restarted; a new object is needed.
  accepting_ = true;
}

commuter_curlrunner::~commuter_curlrunner() { commuter_stop(); }

void commuter_curlrunner::signal_extra() {
  std::lock_guard<std::mutex> guard(WakeupLock());
  // The null test and the wake happen under one lock. The stop and the failure paths of
  // commuter_start clear multi_ under the same lock before cleaning the handle up, so a late wake
  // finds null rather than a freed handle.
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

int commuter_curlrunner::commuter_start() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (started_ || !accepting_) return kCommuterCannotStart;
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    WLOG(1, "cMtEng0Mult", << "commuter engine: no multi handle");
    return kCommuterCannotStart;
  }
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxConnects);
  // curl_multi_setopt is variadic and reads a long here, hence the cast. Transfers above the limit
  // wait inside libcurl for a free connection.
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kMaxRunningHandles));
  {
    std::lock_guard<std::mutex> guard(WakeupLock());
    multi_ = multi;
  }
  max_running_ = kMaxRunningHandles;
  cycle_results_.reserve(kMaxRunningHandles);
  // The assistant shares the engine's lock_ and wakes the curl thread through the callback, which
  // captures this; it must therefore be stopped before the engine goes away.
  assistant_ = std::make_unique<commuter_assistentrunner>(&lock_, [this]() { wake(true); });
  if (assistant_->start("commuter-hash") != 0) {
    assistant_.reset();
    {
      std::lock_guard<std::mutex> guard(WakeupLock());
      multi_ = nullptr;
    }
    curl_multi_cleanup(multi);
    max_running_ = 0;
    return kCommuterCannotStart;
  }
  commuter_context::instance().init();
  {
    // Set before the curl thread exists and taken back below if that thread cannot be started.
    std::lock_guard<std::mutex> guard(lock_);
    started_ = true;
  }
  if (start("commuter-curl") != 0) {
    // The undo runs backwards through the steps above. The assistant goes first because its
    // callback can still wake the engine, and multi_ is cleared before the cleanup so that such a
    // wake finds nothing.
    assistant_->stop();
    assistant_.reset();
    commuter_context::instance().cleanup();
    {
      std::lock_guard<std::mutex> guard(WakeupLock());
      multi_ = nullptr;
    }
    curl_multi_cleanup(multi);
    max_running_ = 0;
    std::lock_guard<std::mutex> guard(lock_);
    started_ = false;
    return kCommuterCannotStart;
  }
  WLOG(3, "cMtEng1Strt", << "commuter engine started");
  return 0;
}

// Rejects bad records before a session object exists, so on these paths nothing is allocated and
// the easy handle is untouched. A plain session must bring its own id, while a pathless one must
// not carry a local path.
int commuter_curlrunner::commuter_add_session(commuter_sink_t* sink, CURL* easy, commuter_session_attr_t* attr,
                                              void* request) {
  if (easy == nullptr || attr == nullptr) return kCommuterInvalid;
  if (attr->kind == kKindPlain && attr->session_id.empty()) return kCommuterInvalid;
  if (EndsWithSeparator(attr->local_path)) return kCommuterInvalid;
  if (attr->kind == kKindPathless && !attr->local_path.empty()) return kCommuterInvalid;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!accepting_) return kCommuterBadState;
  }
  commuter_curlsession* session = MakeSession(sink, *attr, request);
  if (session == nullptr) {
    WLOG(2, "cMtEng2Kind", << "commuter engine: sessions of kind " << attr->kind << " are not run by this build");
    return kCommuterInvalid;
  }
  const int result = add_session(session, easy);
  if (result == 0 && attr->session_id.empty()) attr->session_id = session->session_id();
  return result;
}

int commuter_curlrunner::add_session(commuter_curlsession* session, CURL* easy) {
  if (session == nullptr) return kCommuterInvalid;
  if (easy == nullptr) {
    delete session;
    return kCommuterInvalid;
  }
  unsigned serial = 0;
  {
    // First of two checks of accepting_. It fails early, before the handle is attached or the sink
    // hears of the session. Serials start at 1, as the counter is raised before use.
    std::lock_guard<std::mutex> guard(lock_);
    if (!accepting_) {
      delete session;
      return kCommuterBadState;
    }
    serial = ++serial_;
  }
  session->assign(serial, GeneratedId(serial));
  session->attach(new commuter_curlhandle(easy), 0, 0);
  // Called without lock_, so the sink may call back into the engine. It also comes before the
  // session enters pending_, so the curl thread cannot report on a session whose sink has not yet
  // heard that it was added.
  if (session->sink() != nullptr) session->sink()->sink_commuter_session_did_added(session, session->request());
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Second check, because the stop may have run during the sink call and already emptied
    // pending_; a session pushed after that would never be handed back. Clearing the local pointer
    // marks that the engine now owns the session.
    if (accepting_) {
      pending_.push_back(session);
      resort_needed_ = true;
      session = nullptr;
    }
  }
  if (session != nullptr) {
    // The engine stopped meanwhile: the session was never accepted.
    session->detach(0);
    delete session;
    return kCommuterBadState;
  }
  wake(true);
  return 0;
}

// Keeps at most one queued control per session id by merging a new one into the waiting one. Pause
// then resume leaves nothing, resume then pause leaves the pause, and pause then cancel leaves the
// cancel with its reason. The answer is 0 even for an id that no session has.
int commuter_curlrunner::commuter_control_session(const std::wstring& session_id, int type, int value) {
  if (session_id.empty() || type == 0) return kCommuterInvalid;
  // Data already queued for a cancelled session is no longer delivered.
  if (type == kControlCancel) commuter_context::instance().mark_cancelled(Vek::WideToUtf8(session_id));
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto queued = std::find_if(controls_.begin(), controls_.end(),
                               [&](const control_t& control) { return control.session_id == session_id; });
    if (queued == controls_.end()) {
      controls_.push_back({session_id, type, value});
    } else if (queued->type == type || queued->type == kControlCancel) {
      // A queued cancel is never replaced by a pause or resume; a new cancel takes its reason.
      if (type == kControlCancel) queued->value = value;
    } else if (queued->type == kControlPause && type == kControlResume) {
      controls_.erase(queued);  // the two cancel out
    } else {
      queued->type = type;
      queued->value = value;
    }
  }
  wake(true);
  return 0;
}

// Stores the value for the curl thread to pick up and wakes it. An unknown type changes nothing
// but still answers 0.
int commuter_curlrunner::commuter_set_option(int type, int value) {
  if (type == kOptionSlowLoop) {
    slow_loop_.store(value);
  } else {
    std::lock_guard<std::mutex> guard(lock_);
    if (type == kOptionProxyAuth) {
      proxy_auth_status_ = value;
    } else if (type == kOptionSpeed) {
      // The flag is only ever raised here, so going from 5 to 6 and back to 5 before the curl
      // thread looks still counts as a change.
      if (speed_ != value) speed_changed_ = true;
      speed_ = value;
    } else if (type == kOptionEnable) {
      if (enable_ != value) enable_changed_ = true;
      enable_ = value;
    }
  }
  wake(true);
  return 0;
}

int commuter_curlrunner::commuter_remove_resume_file(const std::wstring& local_path) {
  return commuter_delete_download_resume(local_path) ? 0 : kCommuterFailed;
}

void commuter_curlrunner::add_delivery_waker(const void* owner, std::function<void()> waker) {
  std::lock_guard<std::mutex> guard(wakers_mu_);
  // An owner has at most one waker: registering again replaces the function instead of adding a
  // second call.
  for (auto& entry : wakers_) {
    if (entry.first == owner) {
      entry.second = std::move(waker);
      return;
    }
  }
  wakers_.emplace_back(owner, std::move(waker));
}

void commuter_curlrunner::remove_delivery_waker(const void* owner) {
  std::lock_guard<std::mutex> guard(wakers_mu_);
  wakers_.erase(std::remove_if(wakers_.begin(), wakers_.end(), [&](const auto& entry) { return entry.first == owner; }),
                wakers_.end());
}

void commuter_curlrunner::notify_wakers() {
  // Holding the lock across the calls is what lets remove_delivery_waker promise that the waker is
  // no longer running. A waker must therefore not add or remove wakers itself, since it would
  // block on this mutex.
  std::lock_guard<std::mutex> guard(wakers_mu_);
  for (auto& entry : wakers_) entry.second();
}

// The curl thread's list sizes come from atomics, because those lists may not be read from other
// threads. They are loaded one by one, before the lock, so the figures need not belong to the same
// moment.
commuter_engine_stats commuter_curlrunner::stats() {
  commuter_engine_stats s;
  s.running_handles = running_handles_.load();
  s.most_running_handles = most_running_handles_.load();
  s.running = running_count_.load();
  s.paused = paused_count_.load();
  s.parked = parked_count_.load();
  s.dependences = dependence_count_.load();
  std::lock_guard<std::mutex> guard(lock_);
  s.pending = pending_.size();
  s.results_waiting = results_.size();
  s.notes_waiting = notes_.size();
  return s;
}

// Reads lists without a lock, so it may run only on the curl thread, or in the stop after both
// threads ended.
void commuter_curlrunner::update_counts() {
  running_count_.store(running_.size());
  paused_count_.store(paused_.size());
  parked_count_.store(parked_.size());
  dependence_count_.store(dependences_.size());
}

// ---- Heartbeat ----------------------------------------------------------------------------------

void commuter_curlrunner::deliver_results(std::vector<result_t>& results) {
  commuter_context& context = commuter_context::instance();
  for (const result_t& result : results) {
    commuter_curlsession* session = result.session;
    context.forget(session->narrow_id());
    if (commuter_sink_t* sink = session->sink()) {
      if (result.kind == kResultCancelled) {
        sink->sink_commuter_session_did_canceled(session, result.code, session->request());
      } else {
        sink->sink_commuter_session_did_completed(session, result.code, session->request());
      }
    }
    // The engine's ownership ends here, right after the did-call; a sink must not keep the session
    // pointer beyond that call.
    delete session;
  }
  results.clear();
}

void commuter_curlrunner::commuter_heartbeat() {
  // Held during all sink calls below, and taken before lock_ here as in commuter_stop. A sink must
  // not call commuter_heartbeat or commuter_stop from a callback, as this mutex is not recursive.
  std::lock_guard<std::mutex> delivering(delivery_mu_);
  commuter_progress_note* delivered = nullptr;
  commuter_progress_note* dropped = nullptr;
  std::vector<result_t> results;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& entry : notes_) {
      const std::wstring& id = entry.first;
      // Progress is dropped for a session whose cancel or pause is still queued, so the caller
      // sees no progress for a session it has just stopped.
      const bool held_back = std::any_of(controls_.begin(), controls_.end(), [&](const control_t& control) {
        return control.session_id == id && (control.type == kControlCancel || control.type == kControlPause);
      });
      commuter_progress_note*& list = held_back ? dropped : delivered;
      entry.second->next = list;
      list = entry.second;
    }
    notes_.clear();
    // Notes and results are taken in one locked step and delivered after unlocking, so callbacks
    // may queue new work.
    results.swap(results_);
  }
  commuter_context& context = commuter_context::instance();
  // The order matters: events and body data first, then progress, and results last, because
  // deliver_results deletes the sessions that the notes point to.
  context.deliver_events();
  context.deliver_body();
  for (commuter_progress_note* note = delivered; note != nullptr; note = note->next) {
    if (note->sink != nullptr) {
      note->sink->sink_commuter_session_progress_changed(note->session, note->download_total, note->downloaded,
                                                         note->upload_total, note->uploaded, note->request);
    }
    if (note->progress != nullptr) {
      note->progress(note->progress_data, note->download_total, note->downloaded, note->upload_total, note->uploaded);
    }
  }
  context.recycle_notes(delivered);
  context.recycle_notes(dropped);
  deliver_results(results);
}

// ---- Stop ---------------------------------------------------------------------------------------

void commuter_curlrunner::end_for_stop(commuter_curlsession* session, std::vector<result_t>* results) {
  // As a cancel with reason Signoff: what is buffered reaches the files and the resume state is
  // saved before the files close, so a later session resumes with every byte written.
  int code = kCommuterCancelled;
  int failure = 0;
  // The first failure ends the flushing and skips the save, and becomes the code the session
  // finishes with. If handle 0 answers -12, handle 1 is not flushed and the session finishes with
  // -12; with no failure it finishes as paused. The sink hears the Signoff reason in both cases.
  for (int index = 0; index < kEngineHandleMax && failure == 0; ++index) {
    if (commuter_curlhandle* handle = session->handle(index)) failure = handle->flush(false);
  }
  if (failure == 0) failure = session->save_resume_state();
  code = failure == 0 ? kCommuterPaused : failure;
  session->finish(code);
  commuter_context::instance().mark_cancelled(session->narrow_id());
  if (commuter_sink_t* sink = session->sink()) {
    sink->sink_commuter_session_will_canceled(session, kReasonSignoff, session->request());
  }
  results->push_back({session, kResultCancelled, kReasonSignoff});
}

void commuter_curlrunner::commuter_stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only the first call gets past this point, so the destructor may call it again after an
    // explicit stop.
    if (!accepting_) return;
    accepting_ = false;
  }
  clear_running();
  if (assistant_) assistant_->stop();
  // Once both threads have ended, the lists reserved for the curl thread can be used here without
  // a lock.
  stop();
  std::lock_guard<std::mutex> delivering(delivery_mu_);
  commuter_context& context = commuter_context::instance();

  // The same dependence can be reachable from more than one of the three places, so a set collects
  // them and each is deleted once.
  std::set<commuter_curlsession_dependence*> dependences;
  if (assistant_) {
    for (commuter_curlsession_dependence* dependence : assistant_->take_all()) dependences.insert(dependence);
  }
  for (auto& [id, dependence] : dependences_) dependences.insert(dependence);
  dependences_.clear();
  for (commuter_curlsession_dependence* dependence : cycle_dependences_) dependences.insert(dependence);
  cycle_dependences_.clear();
  for (commuter_curlsession_dependence* dependence : dependences) delete dependence;

  std::vector<result_t> queued;
  std::vector<commuter_curlsession*> pending;
  // Undelivered notes from the unfinished cycle and from notes_ are chained into one list and
  // recycled; the stop reports no further progress.
  commuter_progress_note* notes = cycle_notes_;
  cycle_notes_ = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    queued.swap(results_);
    pending.swap(pending_);
    controls_.clear();
    for (auto& [id, note] : notes_) {
      note->next = notes;
      notes = note;
    }
    notes_.clear();
  }
  context.recycle_notes(notes);
  // Results already published come before those of the unfinished cycle, which keeps the order in
  // which the sessions ended. They retain their own kind and code, so a session that completed
  // before the stop is still reported as completed.
  queued.insert(queued.end(), cycle_results_.begin(), cycle_results_.end());
  cycle_results_.clear();

  std::vector<result_t> stopped;
  for (auto& [id, session] : running_) {
    // Only running sessions are detached first; paused and pending ones go straight to
    // end_for_stop.
    detach_session_handles(session, false);
    end_for_stop(session, &stopped);
  }
  running_.clear();
  parked_.clear();
  for (commuter_curlsession* session : paused_) end_for_stop(session, &stopped);
  paused_.clear();
  for (commuter_curlsession* session : pending) end_for_stop(session, &stopped);
  update_counts();

  deliver_results(queued);
  deliver_results(stopped);

  if (multi_ != nullptr) {
    CURLM* multi = multi_;
    {
      // Cleared under the lock before the cleanup, for signal_extra's sake. libcurl wants easy
      // handles out of a multi handle before it is cleaned up, so this follows the detaching
      // above.
      std::lock_guard<std::mutex> guard(WakeupLock());
      multi_ = nullptr;
    }
    curl_multi_cleanup(multi);
  }
  assistant_.reset();
  bool was_started = false;
  max_running_ = 0;
  running_handles_.store(0);
  {
    std::lock_guard<std::mutex> guard(lock_);
    was_started = started_;
    started_ = false;
    proxy_auth_status_ = 0;
    speed_changed_ = enable_changed_ = false;
    speed_ = kSpeedNone;
    enable_ = 1;
  }
  slow_loop_.store(0);
  // An engine that never started did not initialise the context, so it must not clean it up
  // either.
  if (was_started) {
    context.cleanup();
    WLOG(3, "cMtEng3Stop", << "commuter engine stopped");
  }
}

}  // namespace commuter
