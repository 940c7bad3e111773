#include "wNet/commuter/commuter_download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ambit/log.h"
#include "veklib/clock.h"
#include "veklib/file_util.h"
#include "wNet/commuter/commuter_context.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_response_head.h"
#include "wNet/commuter/commuter_saver.h"
#include "wNet/commuter/commuter_support.h"

namespace commuter {

namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusPartial = 206;
constexpr int kFirstRedirect = 300;
constexpr int kLastRedirect = 399;
constexpr int kFirstClientError = 400;
constexpr size_t kNoFragment = static_cast<size_t>(-1);

}  // namespace

commuter_dnldsession::commuter_dnldsession(unsigned serial, commuter_sink_t* sink, const commuter_session_attr_t& attr,
                                           void* request)
    : commuter_curlsession(serial, sink, attr, request),
      range_offset_(attr.range_offset),
      range_length_(attr.range_length) {
  class_code_ = kClassDownload;
}

commuter_dnldsession::~commuter_dnldsession() { temporary_.close(); }

// ---- Fragments ----

int commuter_dnldsession::next_idle() const {
  if (record_ == nullptr) return -1;
  for (size_t i = 0; i < record_->fragments.size(); ++i) {
    if ((record_->fragments[i].flags & (kFragmentActive | kFragmentDone)) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool commuter_dnldsession::all_done() const {
  if (record_ == nullptr) return true;
  return std::all_of(record_->fragments.begin(), record_->fragments.end(),
                     [](const commuter_fragment& f) { return (f.flags & kFragmentDone) != 0; });
}

int64_t commuter_dnldsession::received_total() const {
  if (record_ == nullptr) return 0;
  uint64_t left = 0;
  for (const commuter_fragment& f : record_->fragments) {
    if ((f.flags & kFragmentDone) == 0) left += f.bytes_left;
  }
  const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(record_->total_size, 0));
  return left >= total ? 0 : static_cast<int64_t>(total - left);
}

void commuter_dnldsession::request_fragment(commuter_curlhandle* handle, size_t index) {
  commuter_fragment& f = record_->fragments[index];
  f.flags |= kFragmentActive;
  dirty_ = true;
  handle->set_range(static_cast<int>(index), static_cast<int64_t>(f.next_offset), static_cast<int64_t>(f.bytes_left));
  if (handle->index() >= 0 && handle->index() < kEngineHandleMax) started_at_[handle->index()] = f.next_offset;
}

void commuter_dnldsession::forget_record(bool delete_resume_file) {
  record_.reset();
  dirty_ = false;
  expected_size_ = -1;
  if (delete_resume_file && !resume_path_.empty()) {
    // A save still queued would bring the file back.
    commuter_resume_saver::instance().forget(resume_path_);
    (void)commuter_delete_file(Vek::FilePath(resume_path_));
  }
}

int commuter_dnldsession::restart_state(int wanted) const {
  return handle(1) != nullptr ? kAbortRangeNotAnswered : wanted;
}

// ---- Files ----

commuter_dnldsession::open_result commuter_dnldsession::open_files() {
  if (kind_ != kKindDownload || local_path_.empty()) return {kOpenNoRanges, 0};
  temporary_path_ = local_path_ + kDownloadTemporarySuffix;
  resume_path_ = commuter_download_resume_path(local_path_);
  const Vek::FilePath temporary(temporary_path_);
  struct stat st {};
  if (::lstat(temporary.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A link or any other kind of file could send the bytes somewhere else.
    WLOG(1, "cMtDnl0Temp", << "commuter download: the temporary file is not a regular file; refused");
    return {kOpenFresh, kCommuterWriteFailed};
  }
  files_owned_ = true;
  // Durability comes from the sync before each resume save, not from every write.
  constexpr unsigned kMode = kCommuterOpenReadWrite;
  if (!temporary_.open(temporary, kMode)) {
    if (!temporary_.open(temporary, kMode | kCommuterOpenAlways)) {
      WLOG(1, "cMtDnl1Open", << "commuter download: the temporary file cannot be made (errno " << errno << ")");
      return {kOpenFresh, kCommuterWriteFailed};
    }
    // A new temporary file: a resume file left beside it speaks of bytes that are gone.
    forget_record(true);
    return {kOpenFresh, 0};
  }
  commuter_download_record loaded;
  const commuter_resume_load load =
      commuter_load_download_resume(local_path_, key_.view(), &temporary_, commuter_now_us(), &loaded);
  if (load == kResumeFresh) {
    // Whatever an earlier transfer left must not outlive a shorter resource.
    if (!temporary_.truncate()) return {kOpenFresh, kCommuterWriteFailed};
    return {kOpenFresh, 0};
  }
  record_ = std::make_unique<commuter_download_record>(std::move(loaded));
  expected_size_ = record_->total_size;
  if (load == kResumeRecord) return {kOpenResume, 0};
  // Every fragment is on disk: only the move into place is left (a failed one is tried again).
  const int placed = place_file();
  return {kOpenComplete, placed};
}

int commuter_dnldsession::place_file() {
  if (temporary_.is_open()) {
    const int64_t size = expected_size_ >= 0 ? expected_size_ : temporary_.position();
    if (!temporary_.set_length(size)) {
      WLOG(1, "cMtDnl2Cutt", << "commuter download: the temporary file cannot be cut to its size (errno " << errno << ")");
      return kCommuterWriteFailed;
    }
    temporary_.close();
  }
  // The resume file goes with the move: a save still syncing is not waited for.
  if (!resume_path_.empty()) commuter_resume_saver::instance().forget(resume_path_);
  if (kind_ == kKindDownload && !local_path_.empty()) {
    if ((flags_ & kSessionCallerMovesFile) == 0 &&
        !Vek::ReplaceFile(Vek::FilePath(temporary_path_), Vek::FilePath(local_path_))) {
      WLOG(1, "cMtDnl4Move", << "commuter download: the finished file cannot be moved into place (errno " << errno
                             << "); kept for the next try");
      // Open again so that the record saved now is preceded by a sync of the bytes it claims.
      (void)temporary_.open(Vek::FilePath(temporary_path_), kCommuterOpenReadWrite);
      return kCommuterWriteFailed;
    }
    (void)commuter_delete_download_resume(local_path_);
  }
  forget_record(false);
  return 0;
}

int commuter_dnldsession::save_now(bool queued) {
  if (record_ == nullptr) return 0;
  if (key_.IsEmpty()) {
    // Without a key no resume file is written: nobody could read it.
    dirty_ = false;
    return 0;
  }
  std::string form;
  if (commuter_download_file_form(*record_, key_.view(), &form) != 0) {
    // No crypto utility, or a record no reader would take: the download goes on unsaved.
    if (!save_refused_) WLOG(2, "cMtDnlGForm", << "commuter download: its resume state cannot be saved");
    save_refused_ = true;
    dirty_ = false;
    return 0;
  }
  commuter_resume_saver& saver = commuter_resume_saver::instance();
  int code = 0;
  if (queued) {
    // The saver syncs a descriptor of its own: the session may close its file meanwhile.
    const int data = temporary_.is_open() ? ::fcntl(temporary_.descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    code = saver.queue(resume_path_, std::move(form), data);
  } else {
    (void)saver.settle(resume_path_, false);
    code = commuter_save_resume_now(resume_path_, form, temporary_.is_open() ? temporary_.descriptor() : -1);
  }
  if (code != 0) {
    WLOG(1, "cMtDnl5Save", << "commuter download: the resume file cannot be saved (errno " << errno << ")");
    return kCommuterWriteFailed;
  }
  dirty_ = false;
  pace_.saved(commuter_now_us());
  return 0;
}

int commuter_dnldsession::save_resume_state() { return save_now(false); }

void commuter_dnldsession::finished(int code) {
  if (!files_owned_) {
    record_.reset();
    return;
  }
  if (record_ == nullptr) temporary_.close();
  if (code != 0 && kind_ == kKindDownload && record_ == nullptr && !local_path_.empty() &&
      code != kCommuterWriteFailed) {
    // Nothing recorded: nothing to resume from.
    (void)commuter_delete_file(Vek::FilePath(temporary_path_));
  }
  if (record_ == nullptr) return;
  const bool keep = code >= 0 || code == kCommuterPaused || code == kCommuterDisabled || code == kCommuterStalled ||
                    code == kCommuterWriteFailed;
  if (keep) {
    // The record counts only bytes written whole (a failed write moved nothing on): saved now, it
    // lets the next session resume from there; a save that fails leaves the last one.
    if (dirty_) (void)save_now(false);
  } else {
    commuter_resume_saver::instance().forget(resume_path_);
    (void)commuter_delete_file(Vek::FilePath(resume_path_));
    (void)commuter_delete_file(Vek::FilePath(temporary_path_));
  }
  temporary_.close();
  record_.reset();
  dirty_ = false;
}

// ---- Start ----

commuter_started commuter_dnldsession::start_handle(commuter_curlhandle* handle, int speed) {
  const open_result opened = open_files();
  if (opened.code != 0) return {nullptr, opened.code};
  if (opened.result == kOpenComplete) return {nullptr, 0};
  phase_ = kPhaseNotStarted;
  last_activity_ = commuter_now_seconds();
  handle->install_callbacks(speed);
  handle->set_method(kMethodGet);
  int code = 0;
  if (opened.result == kOpenResume) {
    code = range_from_record(handle);
  } else if ((flags_ & kSessionMemoryRange) != 0) {
    code = memory_range(handle);
  } else if (opened.result == kOpenNoRanges) {
    code = restart_from_zero(handle);
  } else {
    const bool one = (flags_ & kSessionOneConnection) != 0;
    phase_ = one ? kPhaseWhole : kPhaseFirst;
    handle->set_range(0, 0, one ? 0 : kProbeBytes);
    started_at_[0] = started_at_[1] = 0;
  }
  if (code != 0) return {nullptr, code};
  return {handle, 0};
}

int commuter_dnldsession::range_from_record(commuter_curlhandle* handle) {
  if (record_ == nullptr || kind_ != kKindDownload) return kCommuterBadState;
  handle->set_method(kMethodGet);
  const int index = next_idle();
  if (index < 0) return kCommuterBadState;
  request_fragment(handle, static_cast<size_t>(index));
  phase_ = kPhaseFirst;
  if ((flags_ & kSessionOneConnection) != 0) resumed_mark_ = 1;
  return 0;
}

int commuter_dnldsession::restart_from_zero(commuter_curlhandle* handle) {
  if (kind_ != kKindDownload) return kCommuterBadState;
  forget_record(true);
  if (temporary_.is_open() && !temporary_.truncate()) return kCommuterWriteFailed;
  phase_ = kPhaseWhole;
  handle->set_range(0, 0, 0);
  started_at_[0] = started_at_[1] = 0;
  flags_ |= kSessionOneConnection;
  return 0;
}

int commuter_dnldsession::memory_range(commuter_curlhandle* handle) {
  if (kind_ != kKindDownload || range_length_ == 0) return kCommuterBadState;
  handle->set_range(0, static_cast<int64_t>(range_offset_), static_cast<int64_t>(range_length_));
  range_delivered_ = 0;
  phase_ = kPhaseRanged;
  return 0;
}

commuter_dnldsession::added commuter_dnldsession::add_connections(commuter_curlhandle* first, int wanted, int speed) {
  if (first == nullptr || wanted == 0 || record_ == nullptr || kind_ != kKindDownload) return {0, kCommuterBadState};
  const int cap = std::min(wanted, kEngineHandleMax);
  int active = 0;
  int idle = 0;
  for (const commuter_fragment& f : record_->fragments) {
    if ((f.flags & kFragmentDone) != 0) continue;
    ++((f.flags & kFragmentActive) != 0 ? active : idle);
  }
  const int n = std::min(std::max(cap - active, 0), idle);
  int assigned = 0;
  for (int index = 0; index < kEngineHandleMax && assigned < n; ++index) {
    commuter_curlhandle* h = handle(index);
    if (h == nullptr) {
      CURL* easy = curl_easy_duphandle(first->easy());
      if (easy == nullptr) continue;
      h = new commuter_curlhandle(easy);
      attach(h, index, kHandleEngineEasy | kHandleDeleteOnDetach);
      h->set_method(kMethodGet);
      h->install_callbacks(speed);
    } else if (h->added()) {
      continue;
    }
    request_fragment(h, static_cast<size_t>(next_idle()));
    ++assigned;
  }
  return {assigned, 0};
}

int commuter_dnldsession::wanted_handles(int running, int maximum) {
  if (!more_connections_) return 0;
  more_connections_ = false;
  const added more = add_connections(handle(0), WantedByLoad(running, maximum), current_speed_);
  if (more.code != 0 || more.count == 0) return 0;
  phase_ = kPhaseRanged;
  return more.count;
}

// ---- Callbacks ----

int commuter_dnldsession::on_socket(commuter_curlhandle* handle, curl_socket_t socket, curlsocktype purpose) {
  const int result = commuter_curlsession::on_socket(handle, socket, purpose);
  // A new connection without a record starts the whole resource again from its first byte.
  if (record_ == nullptr && temporary_.is_open()) (void)temporary_.truncate();
  touch(handle->last_activity());
  return result;
}

int commuter_dnldsession::check_partial(commuter_curlhandle* handle, const commuter_response_head& head) {
  // The bytes must start where the handle's fragment goes on (the probe: at the first byte).
  uint64_t expected = 0;
  if (record_ != nullptr) {
    const int index = handle->range_index();
    if (index < 0 || static_cast<size_t>(index) >= record_->fragments.size()) return kAbortRangeNotAnswered;
    expected = record_->fragments[static_cast<size_t>(index)].next_offset;
  }
  if (head.range_first() < 0 || static_cast<uint64_t>(head.range_first()) != expected) {
    WLOG(2, "cMtDnl6Offs", << "commuter download: a partial answer starts elsewhere than asked; restarting without ranges");
    return kAbortRangeNotAnswered;
  }
  if (record_ == nullptr) {
    // The probe's answer gives the size: without a total the resource cannot be split.
    return head.total_length() > 0 ? 0 : restart_state(kAbortSizeUnknown);
  }
  if (head.total_length() != record_->total_size) {
    WLOG(2, "cMtDnl7Totl", << "commuter download: the resource's size changed; starting afresh");
    return restart_state(kAbortValidatorChanged);
  }
  return 0;
}

int commuter_dnldsession::create_record(commuter_curlhandle* handle, const commuter_response_head& head) {
  const int64_t size = head.total_length() > 0 ? head.total_length() : head.content_length();
  commuter_download_record record;
  if (commuter_create_download_record(size, head.validator(), flags_, proxy_connect_status_, handle->range_index(),
                                      commuter_now_us(), &record) != 0) {
    // A validator that no record can keep: the download goes on without one, from its start on one
    // connection.
    WLOG(2, "cMtDnl8Rcrd", << "commuter download: no resume record can be kept for this resource");
    if ((flags_ & kSessionOneConnection) != 0) return 0;
    handle->set_abort_state(restart_state(kAbortSizeUnknown));
    return kCommuterFailed;
  }
  record_ = std::make_unique<commuter_download_record>(std::move(record));
  expected_size_ = size;
  // The file's blocks are allocated now, once: the saver's syncs then write into them instead of
  // allocating under the file's block map while this thread's writes wait for it. Without room or
  // support the writes allocate as they go (a lack of space shows at the write that meets it).
  if (temporary_.is_open() && !temporary_.reserve(size)) {
    WLOG(3, "cMtDnlHRsrv", << "commuter download: the temporary file's space is not reserved (errno " << errno << ")");
  }
  dirty_ = true;
  // The first save comes with the first second of data (or the fragment's end): a record of no
  // bytes is worth no sync.
  pace_.saved(commuter_now_us());
  return 0;
}

int commuter_dnldsession::on_headers_complete(commuter_curlhandle* handle) {
  touch(handle->last_activity());
  if (handle->method() != kMethodGet) return 0;
  commuter_response_head* head = handle->head();
  if (head == nullptr) return kCommuterBadState;
  const int status = head->status();
  if (status >= kFirstRedirect && status <= kLastRedirect) {
    if (handle->check_redirect()) {
      handle->set_abort_state(kAbortRedirectRoute);
      return kCommuterFailed;
    }
    head->reset();
    return 0;
  }
  if ((flags_ & kSessionMemoryRange) != 0) {
    // Exactly the range or nothing: a whole body or another range would hand the caller other bytes.
    if (status != kStatusPartial || head->range_first() != static_cast<int64_t>(range_offset_) ||
        (head->content_length() >= 0 && head->content_length() != static_cast<int64_t>(range_length_))) {
      WLOG(2, "cMtDnl9Memo", << "commuter download: a memory range was answered with other bytes (status " << status
                             << ")");
      handle->set_abort_state(kAbortRangeNotAnswered);
      return kCommuterFailed;
    }
  } else if (phase_ == kPhaseFirst || phase_ == kPhaseRanged) {
    // A request for credentials goes to the proxy-authentication retry, and a second connection's
    // error answer only drops that connection (its fragment goes to another): no restart.
    if (status == kHttpUnauthorized || status == kHttpProxyAuthRequired) return 0;
    if (status >= kFirstClientError && handle != this->handle(0)) return 0;
    if (status != kStatusPartial) {
      handle->set_abort_state(kAbortRangeNotAnswered);
      return kCommuterFailed;
    }
    if (head->accept_ranges() == commuter_response_head::kRangesNone) {
      handle->set_abort_state(restart_state(kAbortRangesRefused));
      return kCommuterRangesRefused;
    }
    const int refused = check_partial(handle, *head);
    if (refused != kAbortNone) {
      handle->set_abort_state(refused);
      return kCommuterFailed;
    }
  } else if (phase_ == kPhaseWhole) {
    // An error answer ends the session with its status; its body is not the resource.
    if (status >= kFirstClientError) return 0;
    if (status != kStatusOk) return kCommuterFailed;
    // The whole resource comes from its first byte: whatever a record said is replaced.
    if (record_ != nullptr) {
      forget_record(false);
      if (temporary_.is_open() && !temporary_.truncate()) {
        handle->set_abort_state(kAbortWriteFailed);
        return kCommuterWriteFailed;
      }
    }
  }
  if (record_ != nullptr) {
    if (head->validator() != record_->validator) {
      WLOG(2, "cMtDnlAVald", << "commuter download: the resource changed; starting afresh");
      handle->set_abort_state(restart_state(kAbortValidatorChanged));
      return kCommuterFailed;
    }
  } else if ((flags_ & kSessionMemoryRange) == 0) {
    if (head->content_length() > 0) {
      const int created = create_record(handle, *head);
      if (created != 0) return created;
    } else if ((flags_ & kSessionOneConnection) == 0) {
      handle->set_abort_state(restart_state(kAbortSizeUnknown));
      return kCommuterFailed;
    }
  }
  if ((flags_ & kSessionMemoryRange) != 0) {
    commuter_context::instance().queue_event(
        narrow_id_, std::make_unique<commuter_event_header_completed>(narrow_id_, handle, request_, sink_));
  } else if (sink_ != nullptr) {
    sink_->sink_commuter_request_header_completed(handle, request_);
  }
  if (phase_ == kPhaseFirst) more_connections_ = true;
  return 0;
}

int commuter_dnldsession::queue_memory_chunks(const char* data, size_t length) {
  if (range_delivered_ >= range_length_) return 0;
  size_t left = static_cast<size_t>(std::min<uint64_t>(length, range_length_ - range_delivered_));
  commuter_context& context = commuter_context::instance();
  while (left > 0) {
    char* buffer = context.take_buffer();
    if (buffer == nullptr) return kCommuterFailed;
    const size_t piece = std::min(left, commuter_context::kBufferBytes);
    std::memcpy(buffer, data, piece);
    context.queue_body(narrow_id_, {buffer, piece, callbacks_.write_data, callbacks_.write});
    data += piece;
    left -= piece;
    range_delivered_ += piece;
  }
  return 0;
}

int commuter_dnldsession::on_body(commuter_curlhandle* handle, char* data, size_t length, bool save) {
  if (data == nullptr || length == 0) return 0;
  touch(commuter_now_seconds());
  if ((flags_ & kSessionMemoryRange) != 0) {
    if (queue_memory_chunks(data, length) == 0) return 0;
    handle->set_abort_state(kAbortWriteFailed);
    return kCommuterWriteFailed;
  }
  // An error answer's body is not the resource.
  if (handle->head() != nullptr && handle->head()->status() >= kFirstClientError) return 0;
  const size_t index = record_ != nullptr && handle->range_index() >= 0 &&
                               static_cast<size_t>(handle->range_index()) < record_->fragments.size()
                           ? static_cast<size_t>(handle->range_index())
                           : kNoFragment;
  if (index != kNoFragment) {
    commuter_fragment& f = record_->fragments[index];
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, f.bytes_left));
    if (n == 0) return 0;
    char* bytes = data;
    if (sink_ != nullptr) {
      sink_->sink_commuter_request_body_received(handle, static_cast<int64_t>(f.next_offset), &bytes, &n, request_);
    }
    if (bytes == nullptr || n == 0) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, f.bytes_left));
    if (temporary_.write_at(static_cast<int64_t>(f.next_offset), bytes, n) != static_cast<int64_t>(n)) {
      WLOG(1, "cMtDnlBWrit", << "commuter download: writing the temporary file failed (errno " << errno << ")");
      handle->set_abort_state(kAbortWriteFailed);
      return kCommuterWriteFailed;
    }
    // The record moves on only for bytes written whole.
    commuter_record_tail(&f, bytes, n);
    f.next_offset += n;
    f.bytes_left -= n;
    dirty_ = true;
    // Whenever the handle is sent again (a retry, a new route), it asks for what is still missing.
    if (f.bytes_left > 0) {
      handle->set_range(static_cast<int>(index), static_cast<int64_t>(f.next_offset), static_cast<int64_t>(f.bytes_left));
    }
    if (save && f.bytes_left > 0 && pace_.due(commuter_now_us())) {
      const int saved = save_now(true);
      if (saved != 0) {
        handle->set_abort_state(kAbortWriteFailed);
        return saved;
      }
    }
    (void)handle->sample(f.next_offset);
    return 0;
  }
  if (sink_ != nullptr) sink_->sink_commuter_request_body_received(handle, -1, &data, &length, request_);
  if (data == nullptr || length == 0) return 0;
  if (callbacks_.write != nullptr) callbacks_.write(data, 1, length, callbacks_.write_data);
  if (record_ == nullptr && kind_ == kKindDownload && !local_path_.empty() && temporary_.is_open()) {
    if (temporary_.write_at(-1, data, length) != static_cast<int64_t>(length)) {
      WLOG(1, "cMtDnlCWrit", << "commuter download: writing the temporary file failed (errno " << errno << ")");
      handle->set_abort_state(kAbortWriteFailed);
      return kCommuterWriteFailed;
    }
    (void)handle->sample(static_cast<uint64_t>(temporary_.position()));
  }
  return 0;
}

void commuter_dnldsession::on_progress(commuter_curlhandle* handle, curl_off_t download_total, curl_off_t downloaded,
                                       curl_off_t upload_total, curl_off_t uploaded) {
  if (record_ != nullptr) {
    download_total = static_cast<curl_off_t>(record_->total_size);
    downloaded = static_cast<curl_off_t>(received_total());
  }
  commuter_curlsession::on_progress(handle, download_total, downloaded, upload_total, uploaded);
}

// ---- Ends ----

int commuter_dnldsession::on_error(commuter_curlhandle* handle, int abort_state, int status) {
  if (handle == nullptr) return kCommuterBadState;
  if (++error_recoveries_ > kMaxRecoveries) return kCommuterFailed;
  switch (abort_state) {
    case kAbortNone:
      return status;
    case kAbortRangeNotAnswered:
    case kAbortRangesRefused:
    case kAbortSizeUnknown:
      // A memory range is exactly its range or nothing.
      if ((flags_ & kSessionMemoryRange) != 0) return kCommuterFailed;
      detach(1);
      return restart_from_zero(handle);
    case kAbortValidatorChanged: {
      forget_record(true);
      if (temporary_.is_open() && !temporary_.truncate()) return kCommuterWriteFailed;
      const bool one = (flags_ & kSessionOneConnection) != 0;
      phase_ = one ? kPhaseWhole : kPhaseFirst;
      handle->set_range(0, 0, one ? 0 : kProbeBytes);
      started_at_[0] = started_at_[1] = 0;
      return 0;
    }
    case kAbortRedirectRoute:
      // Handle 0 goes on alone to the new route; the fragment of a second connection is idle again.
      if (handle != this->handle(1)) detach(1);
      return 0;
    case kAbortRetry:
      return 0;
    default:
      return kCommuterFailed;
  }
}

commuter_success commuter_dnldsession::on_success(commuter_curlhandle* handle, int running, int maximum) {
  if (handle == nullptr || maximum == 0) return {kActionEnd, kCommuterBadState};
  if ((flags_ & kSessionMemoryRange) != 0) {
    if (range_delivered_ != range_length_) {
      WLOG(2, "cMtDnlDShrt", << "commuter download: a memory range ended short");
      return {kActionEnd, kCommuterFailed};
    }
    return {kActionHandleDone, 0};
  }
  if (record_ != nullptr) {
    const int index = handle->range_index();
    if (index < 0 || static_cast<size_t>(index) >= record_->fragments.size()) return {kActionHandleDone, kCommuterBadState};
    commuter_fragment& f = record_->fragments[static_cast<size_t>(index)];
    if ((f.flags & kFragmentActive) == 0 || (f.flags & kFragmentDone) != 0) return {kActionHandleDone, kCommuterBadState};
    f.flags &= static_cast<uint16_t>(~kFragmentActive);
    if (f.bytes_left == 0 && f.next_offset != 0) f.flags |= kFragmentDone;
    dirty_ = true;
    // A fragment's end is saved, unless it was the last: the file is moved at once then (and the
    // record saved only when that fails). An answer that ended inside its fragment (the probe) is
    // progress like any other block: saved when a save is due.
    const bool save = (f.flags & kFragmentDone) != 0 || pace_.due(commuter_now_us());
    if (save && !all_done() && save_now(true) != 0) return {kActionEnd, kCommuterWriteFailed};
    const int slot = handle->index();
    if ((f.flags & kFragmentDone) == 0 && slot >= 0 && slot < kEngineHandleMax && f.next_offset == started_at_[slot]) {
      // The answer ended without a byte of its fragment: asking again would loop for ever.
      WLOG(2, "cMtDnlENone", << "commuter download: an answer brought nothing of its fragment");
      return {kActionEnd, kCommuterFailed};
    }
  }
  if (phase_ == kPhaseFirst) {
    phase_ = kPhaseNotStarted;
    if (record_ != nullptr) {
      const added more = add_connections(handle, WantedByLoad(running, maximum), current_speed_);
      if (more.code != 0) return {kActionHandleDone, more.code};
      if (more.count > 0) {
        phase_ = kPhaseRanged;
        return {kActionAddMore, more.count};
      }
      // None was added: under load the fragments left go on this handle (below).
    }
  }
  if (record_ != nullptr) {
    const int next = next_idle();
    if (next >= 0) {
      request_fragment(handle, static_cast<size_t>(next));
      return {kActionGoOn, 0};
    }
    if (!all_done()) return {kActionHandleDone, 0};
  }
  const int placed = place_file();
  if (placed != 0) {
    // The next session finds every fragment done and only moves the file.
    dirty_ = true;
    (void)save_now(false);
    return {kActionEnd, placed};
  }
  return {kActionHandleDone, 0};
}

bool commuter_dnldsession::is_stalled(int64_t now) {
  if (dependence_state_ == kDependenceBeforeStart || dependence_state_ == kDependenceAfterResponse) return false;
  return now >= last_activity_ + kStallSeconds;
}

void commuter_dnldsession::handle_detached(commuter_curlhandle* /*handle*/, int /*index*/, int range_index) {
  if (record_ == nullptr || range_index < 0 || static_cast<size_t>(range_index) >= record_->fragments.size()) return;
  commuter_fragment& f = record_->fragments[static_cast<size_t>(range_index)];
  if ((f.flags & kFragmentDone) == 0) f.flags &= static_cast<uint16_t>(~kFragmentActive);
}

int commuter_dnldsession::conflict_with(const commuter_curlsession& other) {
  if (local_path_.empty() || other.local_path() != local_path_) return 0;
  WLOG(2, "cMtDnlFSame", << "commuter download: another running download writes the same local path; refused");
  return kCommuterDuplicate;
}

}  // namespace commuter
