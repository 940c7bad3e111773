// The commuter engine on the curl thread when libcurl reports a transfer done: the session goes
// on (the same handle again, more connections, a parked handle, hash work) or ends with a result
// code; and the hand-over of results, progress notes and dependences to the other threads.
#include <algorithm>

#include "ambit/log.h"
#include "wNet/commuter/commuter_assistant.h"
#include "wNet/commuter/commuter_context.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_response_head.h"
#include "wNet/commuter/commuter_session.h"

namespace commuter {

namespace {

// Lies in the failure range on purpose: a handle without a usable status must not pass for a
// success.
constexpr long kNoStatus = 500;          // the status of a handle without a usable one
constexpr long kFirstStatus = 100;
constexpr long kFirstFailureStatus = 300;

}  // namespace

// Takes the handle out of the running count, then lets either a failed flush or on_transfer_done
// decide the outcome. An outcome without a session means that the session goes on; one with a
// session ends it with the code.
void commuter_curlrunner::process_done(commuter_curlhandle* handle, CURLcode result) {
  if (handle->added()) {
    --running_handles_;
    // Clearing the mark also lets the add-more case below pick this same handle again, as it skips
    // handles that are still added.
    handle->mark_added(false);
  }
  commuter_curlsession* session = handle->session();
  if (session == nullptr) {
    WLOG(2, "cMtCmp0Orph", << "commuter engine: a finished transfer handle has no session");
    return;
  }
  // Read now because the handle may be deleted before the index is needed for the detach.
  const int index = handle->index();
  outcome_t outcome{nullptr, 0};
  const int flushed = handle->flush(true);
  if (flushed != 0) {
    outcome = {session, flushed};
  } else {
    outcome = on_transfer_done(handle, result);  // may delete `handle`
  }
  // The pending code is internal and must not reach end_running. Either a dependence is queued and
  // the session stays, or the code is replaced: by the prepared code, or by kCommuterBadState when
  // that is 0, so a missing dependence is not reported as success.
  if (outcome.ended != nullptr && outcome.code == kCommuterDependencePending) {
    const commuter_prepared prepared = outcome.ended->prepare_after_response();
    if (prepared.dependence != nullptr) {
      queue_dependence(outcome.ended, prepared.dependence, kDependenceAfterResponse);
      return;
    }
    outcome.code = prepared.code != 0 ? prepared.code : kCommuterBadState;
  }
  if (outcome.ended == nullptr) return;
  commuter_curlsession* ended = outcome.ended;
  ended->detach(index);
  if (index < kEngineHandleMax && ended->head(index) != nullptr) ended->set_last_handle_index(index);
  end_running(ended, outcome.code);
}

// A successful add keeps the session going; a refused one ends it with the caller's `code`.
commuter_curlrunner::outcome_t commuter_curlrunner::readd_or_end(commuter_curlsession* session,
                                                                  commuter_curlhandle* handle, int code) {
  if (add_handle(session, handle) == 0) return {nullptr, 0};
  return {session, code};
}

commuter_curlrunner::outcome_t commuter_curlrunner::on_transfer_done(commuter_curlhandle* handle, CURLcode result) {
  commuter_curlsession* session = handle->session();
  // The abort state is judged before `result`, because a callback that stops a transfer makes
  // libcurl report a general error that does not tell the reason.
  const int state = handle->take_abort_state();
  if (state != kAbortNone) {
    if (state == kAbortReadFailed) return {session, kCommuterReadFailed};
    if (state == kAbortWriteFailed) return {session, kCommuterWriteFailed};
    commuter_curlhandle* retry = handle;
    // These two states start over on the first handle alone. The detach may take `handle` with it,
    // so only `retry` is used from here on.
    if (state == kAbortRangeNotAnswered || state == kAbortRedirectRoute) {
      detach_session_handles(session, true);
      retry = session->handle(0);
      if (retry == nullptr) return {session, kCommuterAddFailed};
    }
    const int r = session->on_error(retry, state, 0);
    if (r != 0) return {session, r};
    return readd_or_end(session, retry, kCommuterAddFailed);
  }

  int code = static_cast<int>(result);
  if (result == CURLE_OK) {
    long status = kNoStatus;
    if (session->kind() == kKindPlain) {
      curl_easy_getinfo(handle->easy(), CURLINFO_RESPONSE_CODE, &status);
    } else if (handle->head() != nullptr) {
      status = handle->head()->status();
    }
    // A plain request that got no response code reads 0 here and becomes 500, which leads to
    // on_error. A 206 goes to on_success, while a 404 goes to on_error even though libcurl
    // reported CURLE_OK.
    if (status < kFirstStatus) status = kNoStatus;
    if (status < kFirstFailureStatus) {
      const commuter_success success = session->on_success(handle, running_handles_.load(), max_running_);
      switch (success.action) {
        case kActionGoOn: {
          if (add_handle(session, handle) == 0) return {nullptr, 0};
          // Losing the second connection is not fatal while the first handle exists: it is
          // detached and the session carries on.
          if (handle->index() == 1 && session->handle(0) != nullptr) {
            session->detach(1);
            return {nullptr, 0};
          }
          return {session, kCommuterMoreFailed};
        }
        case kActionAddMore: {
          // The code bounds the slots tried, not the handles added: 5 is cut to 2 and tries slots
          // 0 and 1, while 1 tries slot 0 only. A refused slot 0 ends the session; a refused slot
          // 1 is just detached.
          const int limit = std::min(success.code, kEngineHandleMax);
          int added = 0;
          for (int index = 0; index < limit; ++index) {
            commuter_curlhandle* more = session->handle(index);
            if (more == nullptr || more->added()) continue;
            if (add_handle(session, more) != 0) {
              if (index == 0) return {session, kCommuterMoreFailed};
              session->detach(index);
              continue;
            }
            ++added;
          }
          if (added == 0) return {session, kCommuterMoreFailed};
          return {nullptr, 0};
        }
        case kActionHandleDone:
          session->detach(handle->index());
          // The session ends only with its last handle, and the code of that last answer is the
          // one reported.
          if (session->has_handles()) return {nullptr, 0};
          return {session, success.code};
        case kActionDependence:
          return {session, kCommuterDependencePending};
        default:
          return {session, success.code};
      }
    }
    const int r = session->on_error(handle, kAbortNone, static_cast<int>(status));
    if (r == 0) return readd_or_end(session, handle, kCommuterAddFailed);
    // A non-zero answer replaces the HTTP status and still passes through the retry decisions
    // below.
    code = r;
  }

  int decision = handle->auth_retry(code);
  // The sink is asked only after the handle's own retry check answered kDecisionFail, and not for
  // a second connection, whose failure does not end the session.
  if (decision == kDecisionFail && session->sink() != nullptr && !session->is_second_connection(handle)) {
    decision = session->sink()->sink_commuter_session_will_failed(session, code, session->request());
    if (decision == kDecisionFail || decision == kDecisionFailToo) session->failure_mark_ = kFailureMark;
  }
  if (decision == kDecisionRetry) {
    if (session->class_code() == kClassUpload) {
      handle->reapply_url();
      handle->reapply_headers();
    }
    // If the add is refused, control falls through to the ending below with the original code, not
    // kCommuterAddFailed.
    if (add_handle(session, handle) == 0) return {nullptr, 0};
  } else if (decision == kDecisionPark) {
    // A parked handle is neither added nor counted as running, and its session stays open until
    // something takes it up again.
    parked_.push_back(handle);
    return {nullptr, 0};
  }
  if (session->is_second_connection(handle)) {
    session->detach(handle->index());
    return {nullptr, 0};
  }
  return {session, code};
}

// Puts the changed notes at the front of a chain linked through `next`. A session gives at most
// one note per pass, so the reversed order loses nothing.
void commuter_curlrunner::collect_notes() {
  for (auto& [id, session] : running_) {
    if (commuter_progress_note* note = session->take_changed_note()) {
      note->next = cycle_notes_;
      cycle_notes_ = note;
    }
  }
}

// Moves the lists gathered in this cycle into the shared ones under a single hold of the lock.
// With nothing gathered it skips the lock, but still updates the counts and wakes the receivers if
// deliveries wait.
void commuter_curlrunner::publish() {
  commuter_context& context = commuter_context::instance();
  if (cycle_results_.empty() && cycle_dependences_.empty() && cycle_notes_ == nullptr) {
    update_counts();
    if (context.has_deliveries()) notify_wakers();
    return;
  }
  // Notes no longer needed are chained here and recycled after the lock is released, which keeps
  // the locked part short.
  commuter_progress_note* unkept = nullptr;
  auto drop = [&unkept](commuter_progress_note* note) {
    note->next = unkept;
    unkept = note;
  };
  bool tell = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (assistant_) {
      for (commuter_curlsession_dependence* dependence : cycle_dependences_) assistant_->queue_locked(dependence);
    }
    for (commuter_progress_note* note = cycle_notes_; note != nullptr;) {
      // Read first, because both branches below overwrite the note's `next`.
      commuter_progress_note* next = note->next;
      auto mapped = notes_.find(note->session_id);
      if (mapped != notes_.end()) {
        // One note waits per session id and holds the newest totals: if it says 100 bytes
        // downloaded and a new note says 300, it is changed to 300 and the new note is dropped.
        mapped->second->download_total = note->download_total;
        mapped->second->downloaded = note->downloaded;
        mapped->second->upload_total = note->upload_total;
        mapped->second->uploaded = note->uploaded;
        drop(note);
      } else {
        note->next = nullptr;
        notes_[note->session_id] = note;
      }
      note = next;
      tell = true;
    }
    // A session that ended has nothing more to report: its waiting note is not delivered.
    for (const result_t& result : cycle_results_) {
      auto mapped = notes_.find(result.session->session_id());
      // The pointer is compared as well as the id, so a note that belongs to another session under
      // the same id is kept.
      if (mapped != notes_.end() && mapped->second->session == result.session) {
        drop(mapped->second);
        notes_.erase(mapped);
      }
    }
    if (!cycle_results_.empty()) tell = true;
    results_.insert(results_.end(), cycle_results_.begin(), cycle_results_.end());
  }
  // Comes after the lock is released, since the woken thread needs that same lock to reach its
  // queue.
  if (!cycle_dependences_.empty() && assistant_) assistant_->wake(true);
  cycle_results_.clear();
  cycle_dependences_.clear();
  cycle_notes_ = nullptr;
  context.recycle_notes(unkept);
  update_counts();
  if (tell || context.has_deliveries()) notify_wakers();
}

}  // namespace commuter
