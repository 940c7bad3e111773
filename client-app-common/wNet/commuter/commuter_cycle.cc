// The commuter engine's curl thread: its loop (`run`) and one cycle of scheduling
// (`process_cycle`): queued controls and settings, admission under the handle limits, parked
// handles, stalls, more connections, finished hash work and the start of admitted sessions.
//
// Only this thread touches the multi handle, the easy handles and the sessions. The engine lock is
// held while the control queue, settings, pending list, results and the hashing thread's lists
// are read or changed; the sink is never called with it held; sessions run without it.
#include <algorithm>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "veklib/vek_time.h"
#include "wNet/commuter/commuter_assistant.h"
#include "wNet/commuter/commuter_context.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_session.h"

namespace commuter {

// Each pass schedules, polls, lets libcurl transfer and then handles finished transfers. The
// running flag is tested again between these phases, so a stop takes effect without going through
// the rest of the pass.
int commuter_curlrunner::run() {
  while (is_running()) {
    process_cycle();
    if (!is_running()) break;
    if (slow_loop_.load() == 1) (void)wait(kWaitCeilingMs);
    long timeout = -1;
    curl_multi_timeout(multi_, &timeout);
    // libcurl asking for work at once (a handle just added, data waiting) is not kept waiting.
    const int wait_ms = timeout == 0  ? 0
                        : timeout < 0 ? kWaitCeilingMs
                                      : static_cast<int>(std::clamp<long>(timeout, kWaitFloorMs, kWaitCeilingMs));
    const Vek::TimeTicks before = Vek::TimeTicks::Now();
    int ready = 0;
    // A wake from any thread interrupts the poll (curl_multi_wakeup, signal_extra).
    curl_multi_poll(multi_, nullptr, 0, wait_ms, &ready);
    clear_wake_pending();
    if (!is_running()) break;
    const int64_t waited = (Vek::TimeTicks::Now() - before).InMilliseconds();
    // Counts polls that were meant to wait yet came back early with nothing ready. The back-off
    // grows with the count up to its ceiling; any other outcome, including a poll asked not to
    // wait, resets it.
    if (ready == 0 && waited < kQuickWaitMs && wait_ms > 0) {
      // libcurl keeps answering at once with nothing to do: back off a little, still wakeable.
      if (++quick_waits_ >= kQuickWaitsBeforeBackOff) {
        (void)wait(std::min(kBackOffStepMs * quick_waits_, kBackOffCeilingMs));
      }
    } else {
      quick_waits_ = 0;
    }
    int still = 0;
    curl_multi_perform(multi_, &still);
    if (!is_running()) break;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The easy handle and result are copied out first because curl_multi_remove_handle
      // invalidates the message that holds them.
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      // The easy handle's private pointer carries its commuter_curlhandle, the only link from
      // libcurl's message back to the engine's objects.
      char* data = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
      if (data == nullptr) {
        WLOG(2, "cMtCyc0Priv", << "commuter engine: a finished easy handle without transfer handle was ignored");
        continue;
      }
      process_done(reinterpret_cast<commuter_curlhandle*>(data), result);
    }
    collect_notes();
    publish();
  }
  return 0;
}

// Controls are applied before admission, so a session cancelled or paused while pending cannot
// start in the same cycle, and a resumed one can. Settings and work lists are copied out under the
// lock and acted on after it is released, since those steps call sinks and sessions.
void commuter_curlrunner::process_cycle() {
  if (!is_running()) return;
  std::vector<stop_entry_t> stops;
  std::vector<commuter_curlsession*> to_detach;
  std::vector<std::wstring> unknown;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!controls_.empty()) stops = take_controls_locked(&to_detach, &unknown);
  }
  // A cancel of an id the engine does not hold drops what may still be queued for it.
  for (const std::wstring& id : unknown) commuter_context::instance().forget(Vek::WideToUtf8(id));
  if (!stops.empty()) {
    // Handles leave the multi before the stop entries flush and finish their sessions, so libcurl
    // no longer drives a handle that is being wound up.
    for (commuter_curlsession* session : to_detach) detach_session_handles(session, true);
    std::vector<commuter_curlsession*> now_paused;
    for (const stop_entry_t& entry : stops) apply_stop_entry(entry, &now_paused);
    paused_.insert(paused_.end(), now_paused.begin(), now_paused.end());
  }

  int auth_status = 0;
  bool speed_changed = false;
  bool enable_changed = false;
  int speed = kSpeedNone;
  int enable = 1;
  std::vector<commuter_curlsession_dependence*> finished;
  std::vector<commuter_curlsession*> admitted;
  std::vector<commuter_curlsession*> aborted;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auth_status = proxy_auth_status_;
    proxy_auth_status_ = 0;
    // With a new proxy status the parked handles are about to be added again by retry_parked, so
    // they already count as load. With 3 running, 2 parked and a limit of 6, there is room for one
    // normal session, not three.
    int load = running_handles_.load();
    if (auth_status != 0) load += static_cast<int>(parked_.size());
    speed_changed = speed_changed_;
    enable_changed = enable_changed_;
    speed_changed_ = enable_changed_ = false;
    speed = speed_;
    enable = enable_;
    if (assistant_) finished = assistant_->take_finished_locked();
    // Disabling the engine takes the whole pending list for abort_everything, which leaves nothing
    // to admit in this cycle.
    if (enable_changed && enable == 0) {
      aborted.swap(pending_);
    } else {
      if (resort_needed_) {
        resort_needed_ = false;
        // Normal sessions come before low-priority ones, and within each group the lower serial
        // goes first. Normal 5, low 4 and normal 2 become 2, 5, 4, so a resumed session regains
        // its old place instead of queueing at the end.
        std::stable_sort(pending_.begin(), pending_.end(), [](const commuter_curlsession* a, const commuter_curlsession* b) {
          const bool a_low = (a->flags() & kSessionLowPriority) != 0;
          const bool b_low = (b->flags() & kSessionLowPriority) != 0;
          if (a_low != b_low) return !a_low;
          return a->serial() < b->serial();
        });
      }
      size_t taken = 0;
      // Admission stops at the first session that does not fit, so none behind it can overtake.
      // Each admitted session counts as one handle here, although its handle is added later in the
      // cycle.
      for (; taken < pending_.size(); ++taken) {
        const bool low = (pending_[taken]->flags() & kSessionLowPriority) != 0;
        if (!((!low && load < max_running_) || load < LowPriorityLimit(max_running_))) break;
        admitted.push_back(pending_[taken]);
        ++load;
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    }
  }
  if (auth_status != 0) retry_parked(auth_status);
  check_stalls();
  if (enable_changed && enable == 0) abort_everything(aborted);
  add_wanted_handles();
  if (speed_changed) apply_speed(speed);
  // Only the advanced download limit is handed on to starting sessions; for any other engine speed
  // they are started with kSpeedNone.
  const int start_speed = speed == kSpeedAdvDownloadLimit ? kSpeedAdvDownloadLimit : kSpeedNone;
  hand_back(finished, start_speed);
  start_admitted(admitted, start_speed);
  publish();
}

// Needs the engine lock held. It only sorts the controls and takes sessions out of their lists;
// flushing, finishing and sink calls are left to the caller, because sinks must not be called
// under this lock. A stopped running session goes to both detach and the result, a waiting one to
// the result alone.
std::vector<commuter_curlrunner::stop_entry_t> commuter_curlrunner::take_controls_locked(
    std::vector<commuter_curlsession*>* detach, std::vector<std::wstring>* unknown) {
  std::vector<stop_entry_t> stops;
  for (const control_t& control : controls_) {
    if (!is_running()) break;
    auto running = running_.find(control.session_id);
    if (running != running_.end()) {
      if (control.type == kControlCancel || control.type == kControlPause) {
        commuter_curlsession* session = running->second;
        running_.erase(running);
        detach->push_back(session);
        stops.push_back({session, control.type == kControlPause, control.value});
      }
      continue;  // a resume of a running session changes nothing
    }
    // The 3 searches both lists: bit 1 is pending_, bit 2 is paused_.
    commuter_curlsession* waiting = find_waiting_session(control.session_id, control.type, 3);
    if (waiting != nullptr && control.type == kControlResume) {
      const int state = waiting->dependence_state();
      // With hash work still under way the session returns to running_ without a handle, and
      // hand_back carries it on when the work arrives. Otherwise it goes through admission again
      // like a new session.
      if (state == kDependenceBeforeStart || state == kDependenceAfterResponse) {
        running_[waiting->session_id()] = waiting;  // its hash work goes on
      } else {
        pending_.push_back(waiting);
        resort_needed_ = true;
      }
    } else if (waiting != nullptr) {
      stops.push_back({waiting, control.type == kControlPause, control.value});
    } else if (control.type == kControlCancel) {
      unknown->push_back(control.session_id);
    }
  }
  controls_.clear();
  return stops;
}

// Finding also removes the session from its list when the control changes its state. A resume
// skips pending_, and a pause that searched pending_ in vain ends there, so with both bits set
// pausing a paused session does nothing. A cancel tries pending_ first, then paused_.
commuter_curlsession* commuter_curlrunner::find_waiting_session(const std::wstring& id, int type, int lists) {
  auto same = [&](const commuter_curlsession* session) { return session->session_id() == id; };
  if ((lists & 1) != 0 && type != kControlResume) {
    auto found = std::find_if(pending_.begin(), pending_.end(), same);
    if (found != pending_.end()) {
      commuter_curlsession* session = *found;
      if (type == kControlCancel || type == kControlPause) pending_.erase(found);
      return session;
    }
    if (type == kControlPause) return nullptr;
  }
  if ((lists & 2) != 0) {
    auto found = std::find_if(paused_.begin(), paused_.end(), same);
    if (found != paused_.end()) {
      commuter_curlsession* session = *found;
      if (type == kControlCancel || type == kControlResume) paused_.erase(found);
      return session;
    }
  }
  return nullptr;
}

// Ends or pauses one session that take_controls_locked already took off its list. A paused session
// goes into the caller's list; a cancelled or failed one gets a queued result.
void commuter_curlrunner::apply_stop_entry(const stop_entry_t& entry, std::vector<commuter_curlsession*>* paused) {
  commuter_curlsession* session = entry.session;
  int code = kCommuterCancelled;
  int failure = 0;
  const bool keeps_state = entry.pause || entry.value == kReasonPause || entry.value == kReasonSignoff ||
                           entry.value == kReasonReqOverTime || entry.value == kCommuterStalled;
  // The resume state is saved only after each handle has flushed without error, so it cannot
  // describe bytes that failed to reach the file. The first failure skips the remaining steps. A
  // cancel for another reason skips this block and finishes with kCommuterCancelled.
  if (keeps_state) {
    for (int index = 0; index < kEngineHandleMax && failure == 0; ++index) {
      if (commuter_curlhandle* handle = session->handle(index)) failure = handle->flush(false);
    }
    if (failure == 0) failure = session->save_resume_state();
    if (failure != 0) {
      code = failure;
    } else {
      code = entry.pause || entry.value == kReasonPause || entry.value == kReasonSignoff ? kCommuterPaused
                                                                                        : kCommuterStalled;
    }
  }
  session->finish(code);
  commuter_sink_t* sink = session->sink();
  auto dependence = dependences_.find(session->session_id());
  if (!entry.pause) {
    if (sink != nullptr) sink->sink_commuter_session_will_canceled(session, entry.value, session->request());
    queue_result(session, kResultCancelled, entry.value);
    // The hash work cannot be deleted here, as it may still be in progress. The mark makes
    // hand_back discard its result when it comes back.
    if (dependence != dependences_.end()) dependence->second->mark_cancelled();
  } else if (failure != 0) {
    if (sink != nullptr) sink->sink_commuter_session_will_completed(session, failure, session->request());
    queue_result(session, kResultCompleted, failure);
    if (dependence != dependences_.end()) dependence->second->mark_cancelled();
  } else {
    // The dependence is left unmarked: its hash work goes on during the pause, and hand_back
    // applies the result to the paused session.
    if (sink != nullptr) sink->sink_commuter_session_will_paused(session, session->request());
    paused->push_back(session);
  }
}

void commuter_curlrunner::retry_parked(int status) {
  std::vector<commuter_curlhandle*> parked;
  parked.swap(parked_);
  // Counted as parked no longer before any sink hears of its retry: whoever waits for a parked
  // handle after that news waits for the handle to be parked again, not for this one.
  parked_count_.store(0);
  // Compares pointer values only and never follows the handle, which may already be freed. It is
  // asked afresh for each handle because ending a session further down removes it from running_,
  // and its second handle must then be skipped.
  auto still_held = [this](commuter_curlhandle* handle) {
    for (auto& [id, session] : running_) {
      if (session->handle(0) == handle || session->handle(1) == handle) return true;
    }
    return false;
  };
  for (commuter_curlhandle* handle : parked) {
    // A handle of a session that ended meanwhile may be gone: only held handles are touched.
    if (!still_held(handle)) continue;
    commuter_curlsession* session = handle->session();
    // The sink deals with the new status itself when the session declined the engine's proxy, is
    // plain, or its handle found no proxy. In the other cases the engine retries the proxy.
    if ((session->flags() & kSessionNoEngineProxy) != 0 || session->kind() == kKindPlain || !handle->proxy_found()) {
      if (commuter_sink_t* sink = session->sink()) {
        sink->sink_commuter_request_proxy_auth_changed(handle, status, session->request());
        // A request prepared again has its own callbacks back on the easy handle.
        if (session->kind() != kKindPlain) handle->install_callbacks(session->current_speed());
      }
    } else {
      handle->retry_proxy(status);
    }
    if (session->class_code() == kClassUpload) {
      handle->reapply_url();
      handle->reapply_headers();
    }
    if (add_handle(session, handle) != 0) {
      // Losing the second connection is survivable while the first handle exists, so only that
      // handle is dropped. A failure of the first handle ends the session.
      if (handle->index() == 1 && session->handle(0) != nullptr) {
        session->detach(1);
      } else {
        end_running(session, kCommuterAddFailed);
      }
    }
  }
}

void commuter_curlrunner::check_stalls() {
  if (running_.empty()) return;
  const int64_t now = commuter_now_seconds();
  // Stalled sessions are collected first because end_running erases from running_, which would
  // invalidate the iterator of the loop above.
  std::vector<commuter_curlsession*> stalled;
  for (auto& [id, session] : running_) {
    if (session->is_stalled(now)) stalled.push_back(session);
  }
  for (commuter_curlsession* session : stalled) {
    bool restarted = false;
    if (session->can_restart()) {
      for (int index = 0; index < kEngineHandleMax; ++index) {
        commuter_curlhandle* handle = session->handle(index);
        if (handle == nullptr || !handle->added() || (handle->flags() & kHandleEngineEasy) == 0) continue;
        // The handle must leave the multi before it is restarted and added again. The count drops
        // here and rises again in add_handle, so a successful restart leaves it unchanged.
        if (curl_multi_remove_handle(multi_, handle->easy()) == CURLM_OK) --running_handles_;
        handle->mark_added(false);
        if (session->restart_handle(handle) && add_handle(session, handle) == 0) restarted = true;
      }
    }
    // One restarted handle is enough to keep the session; only when none could be restarted does
    // it end as stalled.
    if (restarted) continue;
    WLOG(2, "cMtCyc1Stal", << "commuter session " << session->serial() << " stalled");
    // What was written stays resumable: buffered bytes reach the file and the state is saved.
    detach_session_handles(session, true);
    for (int index = 0; index < kEngineHandleMax; ++index) {
      if (commuter_curlhandle* handle = session->handle(index)) (void)handle->flush(false);
    }
    (void)session->save_resume_state();
    end_running(session, kCommuterStalled);
  }
}

void commuter_curlrunner::abort_everything(std::vector<commuter_curlsession*>& pending) {
  // Works on a copy because end_running removes each session from running_ while the loop goes on.
  std::vector<commuter_curlsession*> running;
  for (auto& [id, session] : running_) running.push_back(session);
  for (commuter_curlsession* session : running) end_running(session, kCommuterDisabled);
  running_.clear();
  // Sessions still waiting are neither in running_ nor in the multi, so there is nothing to
  // detach: the sink is told and the result queued directly.
  for (commuter_curlsession* session : pending) {
    if (commuter_sink_t* sink = session->sink()) {
      sink->sink_commuter_session_will_completed(session, kCommuterDisabled, session->request());
    }
    queue_result(session, kResultCompleted, kCommuterDisabled);
  }
  pending.clear();
}

void commuter_curlrunner::add_wanted_handles() {
  std::vector<commuter_curlsession*> sessions;
  for (auto& [id, session] : running_) sessions.push_back(session);
  for (commuter_curlsession* session : sessions) {
    // The handle count is read again for each session, so connections added for one session reduce
    // what the next one sees as free.
    const int wanted = session->wanted_handles(running_handles_.load(), max_running_);
    if (wanted != 0) (void)add_more_handles(session, wanted);
  }
}

void commuter_curlrunner::apply_speed(int value) {
  for (auto& [id, session] : running_) {
    const int limit = session->own_speed_limit();
    if ((session->flags() & kSessionNoSpeedLimit) != 0 || limit == 0 || session->kind() == kKindPathless ||
        session->kind() == kKindFixedSpeed) {
      continue;
    }
    // With kSpeedNone the speed becomes 0. Otherwise a positive limit of the session wins over the
    // engine's value, and a negative one takes the engine's value; a limit of 0 was skipped above.
    const int speed = value == kSpeedNone ? 0 : limit > 0 ? limit : value;
    session->set_current_speed(speed);
    for (int index = 0; index < kEngineHandleMax; ++index) {
      if (commuter_curlhandle* handle = session->handle(index)) handle->set_speed(speed);
    }
  }
}

// Takes ownership of the finished hash work: whichever branch runs, the dependence is deleted at
// the end of its turn.
void commuter_curlrunner::hand_back(std::vector<commuter_curlsession_dependence*>& finished, int speed) {
  for (commuter_curlsession_dependence* dependence : finished) {
    const std::wstring id = dependence->session_id();
    auto mapped = dependences_.find(id);
    // The id alone is not enough, since queue_dependence may have replaced the entry with newer
    // work for the same id. Comparing pointers keeps an old result from being applied or from
    // erasing the newer entry.
    const bool current = mapped != dependences_.end() && mapped->second == dependence;
    if (current) dependences_.erase(mapped);
    auto running = running_.find(id);
    auto paused = std::find_if(paused_.begin(), paused_.end(),
                               [&](const commuter_curlsession* session) { return session->session_id() == id; });
    if (!current || dependence->is_cancelled()) {
      // Nobody waits for it any more.
    } else if (running != running_.end()) {
      commuter_curlsession* session = running->second;
      const int r = session->apply_dependence(dependence);
      // A result of 0 means the session can start now. If start then returns neither code nor
      // handle, nothing is left to transfer and the session ends with 0.
      if (r == 0) {
        if (commuter_sink_t* sink = session->sink()) sink->sink_commuter_session_will_working(session, session->request());
        const commuter_started started = session->start(speed);
        int code = started.code;
        if (code == 0 && started.handle != nullptr) code = add_handle(session, started.handle);
        if (code != 0 || started.handle == nullptr) end_running(session, code);
      } else if (r == kCommuterDependencePending) {
        commuter_curlhandle* handle = session->handle(0);
        const int code = handle == nullptr ? kCommuterBadState : add_handle(session, handle);
        if (code != 0) end_running(session, code);
      } else {
        end_running(session, r);
      }
    } else if (paused != paused_.end()) {
      commuter_curlsession* session = *paused;
      const int r = session->apply_dependence(dependence);
      // A paused session takes the result in silence and waits for its resume; only a real error
      // ends it now.
      if (r != 0 && r != kCommuterDependencePending) {
        paused_.erase(paused);
        if (commuter_sink_t* sink = session->sink()) {
          sink->sink_commuter_session_will_completed(session, r, session->request());
        }
        queue_result(session, kResultCompleted, r);
      }
    }
    delete dependence;
  }
  finished.clear();
}

// Takes each admitted session through conflict check, preparation and start. It enters running_
// once its handle is in the multi or its hash work is queued; any other outcome falls through to
// the end of the loop, where it is finished and its result queued.
void commuter_curlrunner::start_admitted(std::vector<commuter_curlsession*>& admitted, int speed) {
  for (commuter_curlsession* session : admitted) {
    int code = check_conflicts(session);
    if (code == 0) {
      const commuter_prepared prepared = session->prepare();
      code = prepared.code;
      if (code != 0) {
        delete prepared.dependence;
      } else if (prepared.dependence != nullptr) {
        // No handle exists yet. The entry in running_ lets controls and hand_back find the session
        // while the hash work runs.
        running_[session->session_id()] = session;
        queue_dependence(session, prepared.dependence, kDependenceBeforeStart);
        continue;
      }
    }
    if (code == 0) {
      if (commuter_sink_t* sink = session->sink()) sink->sink_commuter_session_will_working(session, session->request());
      const commuter_started started = session->start(speed);
      code = started.code;
      if (code == 0 && started.handle != nullptr) {
        code = add_handle(session, started.handle);
        if (code == 0) {
          running_[session->session_id()] = session;
          continue;
        }
      }
      // No handle and no code: nothing was left to transfer (ends with 0).
    }
    finish_session(session, code);
    queue_result(session, kResultCompleted, code);
  }
  admitted.clear();
}

// A duplicate id is refused for every kind, but plain sessions skip the comparison that follows.
// Others are compared only with running sessions of the same class and kind, and the first
// conflict decides. Because start_admitted fills running_ as it goes, two clashing sessions
// admitted in one cycle are caught as well.
int commuter_curlrunner::check_conflicts(commuter_curlsession* session) {
  if (running_.count(session->session_id()) != 0) return kCommuterDuplicate;
  if (session->kind() == kKindPlain) return 0;
  for (auto& [id, other] : running_) {
    if (other->class_code() != session->class_code() || other->kind() != session->kind()) continue;
    const int code = session->conflict_with(*other);
    if (code != 0) return code;
  }
  return 0;
}

int commuter_curlrunner::add_handle(commuter_curlsession* session, commuter_curlhandle* handle) {
  if (session == nullptr || handle == nullptr) return kCommuterBadState;
  if (curl_multi_add_handle(multi_, handle->easy()) != CURLM_OK) return kCommuterAddFailed;
  handle->mark_added(true);
  const int now = ++running_handles_;
  int most = most_running_handles_.load();
  // Raises the recorded maximum without a lock. With 4 recorded and 5 running it stores 5; if
  // another thread changed the value meanwhile, the failed exchange reloads it and the test is
  // repeated.
  while (now > most && !most_running_handles_.compare_exchange_weak(most, now)) {
  }
  // The sink hears of the handle before any of its data moves, since transfers advance only in
  // curl_multi_perform on this same thread.
  if (commuter_sink_t* sink = session->sink()) sink->sink_commuter_request_will_perform(handle, session->request());
  return 0;
}

// Adds idle handles the session already has, up to the count asked for. One that libcurl refuses
// is detached from the session and not counted, so the loop goes on to the next index.
int commuter_curlrunner::add_more_handles(commuter_curlsession* session, int count) {
  const int limit = std::min(count, kEngineHandleMax);
  int added = 0;
  for (int index = 0; index < kEngineHandleMax && added < limit; ++index) {
    commuter_curlhandle* handle = session->handle(index);
    if (handle == nullptr || handle->added()) continue;
    if (add_handle(session, handle) != 0) {
      session->detach(index);
      continue;
    }
    ++added;
  }
  return added;
}

// Takes the handles out of the multi but leaves them with the session, so they can still be
// flushed afterwards. Handles that are not added are passed over, which makes a second call for
// the same session harmless to the running count.
void commuter_curlrunner::detach_session_handles(commuter_curlsession* session, bool from_parked) {
  for (int index = 0; index < kEngineHandleMax; ++index) {
    commuter_curlhandle* handle = session->handle(index);
    if (handle == nullptr) continue;
    if (handle->added()) {
      if (curl_multi_remove_handle(multi_, handle->easy()) == CURLM_OK) --running_handles_;
      handle->mark_added(false);
    }
    if (from_parked) parked_.erase(std::remove(parked_.begin(), parked_.end(), handle), parked_.end());
  }
}

void commuter_curlrunner::finish_session(commuter_curlsession* session, int code) {
  session->finish(code);
  if (commuter_sink_t* sink = session->sink()) sink->sink_commuter_session_will_completed(session, code, session->request());
}

// Handles leave the multi first, then the session leaves running_, and only then do finish and the
// sink run. The pointer test keeps another session registered under the same id in place.
void commuter_curlrunner::end_running(commuter_curlsession* session, int code) {
  detach_session_handles(session, true);
  auto running = running_.find(session->session_id());
  if (running != running_.end() && running->second == session) running_.erase(running);
  finish_session(session, code);
  queue_result(session, kResultCompleted, code);
}

void commuter_curlrunner::queue_result(commuter_curlsession* session, int kind, int code) {
  // Whatever path ends a session, its handles leave it before its did-call: the request may be
  // deleted as soon as it is handed back.
  session->detach(0);
  session->detach(1);
  cycle_results_.push_back({session, kind, code});
}

// The stored state tells take_controls_locked whether a resumed session still waits for hash work,
// and the map lets a stop mark that work as cancelled. An older entry for the same id is
// overwritten, not deleted; hand_back frees it when it returns.
void commuter_curlrunner::queue_dependence(commuter_curlsession* session, commuter_curlsession_dependence* dependence,
                                           int state) {
  session->set_dependence_state(state);
  dependences_[session->session_id()] = dependence;
  cycle_dependences_.push_back(dependence);
}

}  // namespace commuter
