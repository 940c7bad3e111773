/*
 * Ties one transfer to its handle slots and passes libcurl's events on to the sink and the
 * request's callbacks. Attaching gives a slot a fresh response head and binds the handle to the
 * session; detaching undoes the binding and either deletes the handle or parks it as the spare,
 * which a later start puts back in slot 0. Derived classes change the behaviour through the
 * virtual operations, many of whose base versions just answer a neutral value. Progress either
 * goes straight to a callback or collects in one note until it is taken.
 */
#include "wNet/commuter/commuter_session.h"

#include "veklib/utf8.h"
#include "wNet/commuter/commuter_context.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_resume.h"
#include "wNet/commuter/commuter_response_head.h"

namespace commuter {

commuter_curlsession::commuter_curlsession(unsigned serial, commuter_sink_t* sink, const commuter_session_attr_t& attr,
                                           void* request)
    : serial_(serial),
      sink_(sink),
      kind_(attr.kind),
      session_id_(attr.session_id),
      narrow_id_(Vek::WideToUtf8(attr.session_id)),
      flags_(attr.flags),
      request_(request),
      header_list_(attr.headers),
      local_path_(attr.local_path),
      callbacks_(attr.callbacks),
      own_speed_limit_(attr.speed_limit),
      key_(attr.key) {}

commuter_curlsession::~commuter_curlsession() {
  // Every way out of the engine detaches the handles before the did-call; one still attached here
  // is deleted without touching its easy handle, whose request may be gone already.
  for (commuter_curlhandle*& handle : handles_) {
    delete handle;
    handle = nullptr;
  }
  // The spare is never also in a slot: start clears `spare_` before attaching it, and detach
  // empties the slot before parking it. So nothing is deleted twice here.
  delete spare_;
  spare_ = nullptr;
  if (note_ != nullptr) {
    // The link is cut first, so that this one note goes back without anything chained behind it.
    note_->next = nullptr;
    commuter_context::instance().recycle_notes(note_);
    note_ = nullptr;
  }
}

// The serial is always replaced, but an id the request brought is kept. Both forms of the id must
// change together, since `narrow_id_` is the same id in UTF-8.
void commuter_curlsession::assign(unsigned serial, const std::wstring& generated_id) {
  serial_ = serial;
  if (session_id_.empty()) {
    session_id_ = generated_id;
    narrow_id_ = Vek::WideToUtf8(generated_id);
  }
}

// ---- Virtual operations: the base behaviour ----

void commuter_curlsession::handle_detached(commuter_curlhandle* /*handle*/, int /*index*/, int /*range_index*/) {}

commuter_prepared commuter_curlsession::prepare() { return {}; }

commuter_prepared commuter_curlsession::prepare_after_response() { return {}; }

commuter_started commuter_curlsession::start_handle(commuter_curlhandle* handle, int speed) {
  handle->install_callbacks(speed);
  handle->set_method(kind_ == kKindDownload ? kMethodGet : kind_ == kKindUpload ? kMethodPost : kMethodKeep);
  return {handle, 0};
}

int commuter_curlsession::save_resume_state() { return 0; }

void commuter_curlsession::finished(int /*code*/) {}

bool commuter_curlsession::is_stalled(int64_t /*now*/) { return false; }

int commuter_curlsession::conflict_with(const commuter_curlsession& /*other*/) { return 0; }

int commuter_curlsession::wanted_handles(int /*running*/, int /*maximum*/) { return 0; }

bool commuter_curlsession::can_restart() { return false; }

bool commuter_curlsession::restart_handle(commuter_curlhandle* /*handle*/) { return false; }

int commuter_curlsession::on_socket(commuter_curlhandle* handle, curl_socket_t socket, curlsocktype purpose) {
  if (sink_ != nullptr) sink_->sink_commuter_request_socket_opened(handle, socket, request_);
  if (callbacks_.socket == nullptr) return CURL_SOCKOPT_OK;
  return callbacks_.socket(callbacks_.socket_data, socket, purpose);
}

void commuter_curlsession::on_header_line(commuter_curlhandle* /*handle*/, const char* data, size_t length) {
  if (callbacks_.header == nullptr || data == nullptr || length == 0) return;
  callbacks_.header(const_cast<char*>(data), 1, length, callbacks_.header_data);
}

int commuter_curlsession::on_headers_complete(commuter_curlhandle* /*handle*/) { return 0; }

int commuter_curlsession::on_body(commuter_curlhandle* handle, char* data, size_t length, bool /*save*/) {
  if (data == nullptr || length == 0) return 0;
  // The sink gets the addresses of `data` and `length`, so it can swap, shorten or empty the body
  // before the write callback sees it; hence the second check for null and zero below.
  if (sink_ != nullptr) sink_->sink_commuter_request_body_received(handle, -1, &data, &length, request_);
  if (callbacks_.write != nullptr && data != nullptr && length != 0) {
    callbacks_.write(data, 1, length, callbacks_.write_data);
  }
  return 0;
}

size_t commuter_curlsession::on_read(commuter_curlhandle* /*handle*/, char* /*buffer*/, size_t /*length*/) { return 0; }

void commuter_curlsession::on_progress(commuter_curlhandle* handle, curl_off_t download_total, curl_off_t downloaded,
                                       curl_off_t upload_total, curl_off_t uploaded) {
  // Activity is noted before the batching choice, so it counts even when no progress callback is
  // set or no note can be had.
  if (handle != nullptr) touch(handle->last_activity());
  if ((flags_ & kSessionBatchedProgress) == 0) {
    if (callbacks_.progress != nullptr) {
      callbacks_.progress(callbacks_.progress_data, download_total, downloaded, upload_total, uploaded);
    }
    return;
  }
  // A note is fetched only when there is something to report, and stays with the session until
  // take_changed_note hands it out; the next report then fetches another.
  if (note_ == nullptr) note_ = commuter_context::instance().new_note(*this);
  if (note_ == nullptr) return;  // no note to be had: this report is skipped
  note_->flags |= commuter_progress_note::kChanged;
  // Figures overwrite the earlier ones instead of adding up: reports of 100 and then 250 bytes
  // downloaded leave 250 for whoever takes the note.
  note_->download_total = download_total;
  note_->downloaded = downloaded;
  note_->upload_total = upload_total;
  note_->uploaded = uploaded;
}

int commuter_curlsession::on_seek(commuter_curlhandle* /*handle*/, curl_off_t /*offset*/, int /*origin*/) {
  return CURL_SEEKFUNC_CANTSEEK;
}

int commuter_curlsession::on_error(commuter_curlhandle* /*handle*/, int abort_state, int status) {
  if (abort_state == kAbortNone) return status;
  if (abort_state == kAbortRetry) return 0;
  return kCommuterFailed;
}

commuter_success commuter_curlsession::on_success(commuter_curlhandle* /*handle*/, int /*running*/, int /*maximum*/) {
  return {kActionHandleDone, 0};
}

int commuter_curlsession::apply_dependence(commuter_curlsession_dependence* /*dependence*/) { return 0; }

// ---- Non-virtual operations ----

commuter_curlhandle* commuter_curlsession::handle(int index) const {
  return index >= 0 && index < kEngineHandleMax ? handles_[index] : nullptr;
}

// The pointer is borrowed. It outlives a detach, because the head stays in its slot, but the next
// attach to the same index destroys it.
commuter_response_head* commuter_curlsession::head(int index) const {
  return index >= 0 && index < kEngineHandleMax ? heads_[index].get() : nullptr;
}

bool commuter_curlsession::attach(commuter_curlhandle* handle, int index, unsigned extra_flags) {
  if (handle == nullptr || index < 0 || index >= kEngineHandleMax) return false;
  unsigned flags = extra_flags | flags_;
  if (kind_ == kKindDownload && (!local_path_.empty() || (flags_ & kSessionMemoryRange) != 0)) {
    flags |= kHandleBuffered;
  }
  // Another handle in the slot leaves through the full detach, so its hook runs and it is deleted
  // or parked. Attaching the same handle again skips that and only renews its head and binding.
  if (handles_[index] != nullptr && handles_[index] != handle) detach(index);
  handles_[index] = handle;
  // The head must exist before bind, which receives a plain pointer to it; the session keeps the
  // ownership.
  heads_[index] = std::make_unique<commuter_response_head>(flags);
  handle->bind(this, index, flags, heads_[index].get());
  return true;
}

bool commuter_curlsession::detach(int index) {
  commuter_curlhandle* handle = this->handle(index);
  if (handle == nullptr) return false;
  // The hook runs first, while the handle is still in its slot and bound, so a derived class can
  // still read its state and its head.
  handle_detached(handle, index, handle->range_index());
  handles_[index] = nullptr;
  handle->release_easy();
  if ((handle->flags() & kHandleDeleteOnDetach) != 0) {
    delete handle;
  } else {
    // The flags survive the unbinding because start reads the ownership bits from them when it
    // attaches the spare again.
    handle->bind(nullptr, 0, handle->flags(), nullptr);
    // There is room for one spare only: an older, different one is deleted before this handle
    // takes its place.
    if (spare_ != nullptr && spare_ != handle) delete spare_;
    spare_ = handle;
  }
  return true;
}

bool commuter_curlsession::detach_if_mine(commuter_curlhandle* handle) {
  if (handle == nullptr) return false;
  for (int index = 0; index < kEngineHandleMax; ++index) {
    if (handles_[index] == handle) return detach(index);
  }
  return false;
}

bool commuter_curlsession::is_second_connection(const commuter_curlhandle* handle) const {
  if (handles_[0] == nullptr) return false;
  return handle == nullptr || handle != handles_[0];
}

bool commuter_curlsession::has_handles() const { return handles_[0] != nullptr || handles_[1] != nullptr; }

// With slot 0 empty, the spare is brought back, which is how a detached session starts again on
// the same handle. With neither, the answer is a null handle and kCommuterBadState.
commuter_started commuter_curlsession::start(int speed) {
  current_speed_ = speed;
  commuter_curlhandle* handle = handles_[0];
  if (handle == nullptr) {
    if (spare_ == nullptr) return {nullptr, kCommuterBadState};
    handle = spare_;
    spare_ = nullptr;
    // Only the two ownership flags are carried over; attach works out the rest again from the
    // session's flags, kind and path.
    attach(handle, 0, handle->flags() & (kHandleEngineEasy | kHandleDeleteOnDetach));
  }
  return start_handle(handle, speed);
}

// Both slots are emptied before `finished` runs, so a derived class finds no handles there, though
// the response heads can still be read. An empty slot is no error, as detach then just answers
// false.
void commuter_curlsession::finish(int code) {
  detach(0);
  detach(1);
  finished(code);
}

int commuter_curlsession::cipher_resume_text(std::string_view input, std::string_view associated, std::string& output,
                                             bool encipher) const {
  return commuter_cipher_text(key_.view(), input, associated, output, encipher);
}

// Ownership passes to the caller, and clearing `note_` keeps later progress from writing into a
// note already given away. A note without changes stays here.
commuter_progress_note* commuter_curlsession::take_changed_note() {
  if (note_ == nullptr || (note_->flags & commuter_progress_note::kChanged) == 0) return nullptr;
  commuter_progress_note* note = note_;
  note_ = nullptr;
  return note;
}

}  // namespace commuter
