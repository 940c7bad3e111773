/*
 * Ties one libcurl easy handle to a session: it sets the transfer's options, and its static
 * callbacks recover the object from their data pointer and pass socket, header, body, upload and
 * progress events on. A session has to be bound before the callbacks are installed, and a
 * request's own easy handle has to be released before this object goes away, since its options
 * point here. Body bytes of a memory range are gathered in engine buffers whose ownership can move
 * to the session; other bodies go straight through. Once the abort state is set, body and upload
 * data stop flowing.
 */
#include "wNet/commuter/commuter_handle.h"

#include <algorithm>
#include <cstring>

#include "ambit/log.h"
#include "veklib/clock.h"
#include "wNet/commuter/commuter_context.h"
#include "wNet/commuter/commuter_response_head.h"
#include "wNet/commuter/commuter_session.h"
#include "wNet/commuter/commuter_support.h"

namespace commuter {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// A memory range's partly filled buffer goes to the session after this long without a full one
// (so the caller sees data on the heartbeat), when it holds at least kFlushFloor bytes.
constexpr int64_t kMemoryRangeFlushAfterSeconds = 1;
constexpr size_t kFlushFloor = 64;

}  // namespace

// Wall-clock time cut down to whole seconds, the unit of all activity times here.
int64_t commuter_now_seconds() { return Vek::clock::WallMicros() / kMicrosPerSecond; }

// The private pointer lets code that holds just the CURL handle find this object.
commuter_curlhandle::commuter_curlhandle(CURL* easy) : easy_(easy) {
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
}

commuter_curlhandle::~commuter_curlhandle() {
  commuter_context& context = commuter_context::instance();
  context.give_back_buffer(buffer_);
  buffer_ = nullptr;
  if (header_copy_ != nullptr) curl_slist_free_all(header_copy_);
  if (easy_ == nullptr) return;
  if ((flags_ & kHandleEngineEasy) != 0) {
    // Reset first: the pooled handle keeps nothing that points here.
    context.keep_easy(easy_);
  }
  // A request's own easy handle was released when the handle left its session.
}

// Replaces session, index, flags and head together. A null session detaches the object but leaves
// the easy handle's private pointer as it was.
void commuter_curlhandle::bind(commuter_curlsession* session, int index, unsigned flags, commuter_response_head* head) {
  session_ = session;
  index_ = index;
  flags_ = flags;
  head_ = head;
  if (easy_ != nullptr && session != nullptr) curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
}

// Bytes still staged are dropped, not delivered, so a caller that wants them has to flush() first.
// An engine-owned easy handle keeps its options here; a request's own handle is cleared of what
// points to this object.
void commuter_curlhandle::release_easy() {
  commuter_context::instance().give_back_buffer(buffer_);
  buffer_ = nullptr;
  buffered_ = 0;
  release_upload_request();
  if (easy_ == nullptr || (flags_ & kHandleEngineEasy) != 0) return;
  // Run again elsewhere, the request's handle must not reach this object.
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, nullptr);
  // Skipped when install_callbacks() set none, so that a request in a plain session keeps the
  // callbacks it came with.
  if (callbacks_installed_) {
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 1L);
    callbacks_installed_ = false;
  }
}

void commuter_curlhandle::touch() {
  last_activity_ = commuter_now_seconds();
  if (session_ != nullptr) session_->touch(last_activity_);
}

// Prepares for a fresh transfer, whose byte counters start at 0 again. Were a peak of 5000 kept
// from the last run, progress_cb() would not see the first 5000 new bytes as activity.
void commuter_curlhandle::mark_added(bool added) {
  added_ = added;
  if (!added) return;
  if (head_ != nullptr) head_->reset();
  sampler_.restart();
  highest_upload_ = 0;
  highest_download_ = 0;
}

// Has to run before set_range(), which acts only when the recorded method is GET. PUT and DELETE
// change just the request word; how a body is sent stays as the other options have it. A kind not
// listed is recorded without touching libcurl.
void commuter_curlhandle::set_method(int kind) {
  method_ = kind;
  if (easy_ == nullptr) return;
  switch (kind) {
    case kMethodGet:
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
      break;
    case kMethodPost:
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      break;
    case kMethodHead:
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
      break;
    case kMethodPut:
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case kMethodDelete:
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    default:
      break;
  }
  // Headers parsed from an earlier response must not be taken for those of the new request.
  if (kind != kMethodKeep && head_ != nullptr) head_->reset();
}

void commuter_curlhandle::set_range(int range_index, int64_t offset, int64_t length) {
  if (method_ != kMethodGet || easy_ == nullptr) return;
  range_index_ = range_index;
  // A length of 0 clears the range, so the whole resource is asked for; the index is recorded all
  // the same.
  if (length == 0) {
    curl_easy_setopt(easy_, CURLOPT_RANGE, nullptr);
    return;
  }
  // HTTP ranges include their last byte: offset 1000 with length 500 gives "1000-1499". libcurl
  // copies the string, so a local one is enough.
  const std::string range = std::to_string(offset) + "-" + std::to_string(offset + length - 1);
  curl_easy_setopt(easy_, CURLOPT_RANGE, range.c_str());
}

// Needs a bound session. A plain session gets only the speed setting; the others have their
// traffic routed through this object, which must then stay in place until release_easy().
void commuter_curlhandle::install_callbacks(int speed) {
  if (easy_ == nullptr || session_ == nullptr) return;
  if (session_->kind() != kKindPlain) {
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &commuter_curlhandle::socket_cb);
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &commuter_curlhandle::header_cb);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &commuter_curlhandle::write_cb);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // Only uploads supply a body. The seek callback lets libcurl rewind it when the data has to be
    // sent again.
    if (session_->class_code() == kClassUpload) {
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &commuter_curlhandle::read_cb);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &commuter_curlhandle::seek_cb);
      curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    }
    // libcurl calls the progress callback only while NOPROGRESS is 0.
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &commuter_curlhandle::progress_cb);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    // Keeps a proxy's CONNECT response lines away from header_cb(), where they would mix with the
    // server's; the CONNECT status is fetched separately there.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A buffered body is taken in blocks of the engine's buffer size: libcurl reads that much at a
    // time, and a whole block goes to the session without a copy (set before the transfer starts:
    // libcurl's buffer must not change during one).
    if ((flags_ & kHandleBuffered) != 0) {
      curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(commuter_context::kBufferBytes));
    }
    // These sessions watch for stalls themselves; a plain session keeps its request's time-outs.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 0L);
    callbacks_installed_ = true;
  }
  set_speed(speed);
  if ((session_->flags() & kSessionNoEngineProxy) == 0 && session_->kind() != kKindPlain) apply_proxy();
}

void commuter_curlhandle::set_speed(int speed) {
  if (easy_ == nullptr || (flags_ & kSessionNoSpeedLimit) != 0) return;
  // Two special values select the fixed limit. Otherwise the number is bytes per second, applied
  // to each direction separately, and negatives become 0, which libcurl takes as no limit.
  const curl_off_t value = speed == kSpeedNetLimit || speed == kSpeedAdvDownloadLimit
                               ? static_cast<curl_off_t>(kLimitedBytesPerSecond)
                               : static_cast<curl_off_t>(std::max(speed, 0));
  curl_easy_setopt(easy_, CURLOPT_MAX_RECV_SPEED_LARGE, value);
  curl_easy_setopt(easy_, CURLOPT_MAX_SEND_SPEED_LARGE, value);
}

// The caller must go on with the returned list, as its first node may differ from the one passed
// in. The list stays the caller's; this object keeps only its own copy.
curl_slist* commuter_curlhandle::replace_header(curl_slist* list, const char* line) {
  if (list == nullptr || line == nullptr || easy_ == nullptr) return list;
  list = commuter_slist_replace(list, line);
  // libcurl stores the pointer, not the lines, so the list has to outlive its use. Setting it
  // before the old copy is freed also ends any use of that copy left by reapply_headers().
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
  curl_slist* copy = commuter_slist_copy(list);
  if (header_copy_ != nullptr) curl_slist_free_all(header_copy_);
  header_copy_ = copy;
  return list;
}

void commuter_curlhandle::set_url(const std::string& url) {
  url_ = url;
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
}

// Sets the URL remembered by set_url() again; false, with nothing changed, when there is none.
bool commuter_curlhandle::reapply_url() {
  if (url_.empty() || easy_ == nullptr) return false;
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  return true;
}

// Here libcurl borrows this object's copy, so the headers no longer depend on the caller's list.
bool commuter_curlhandle::reapply_headers() {
  if (header_copy_ == nullptr || easy_ == nullptr) return false;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_copy_);
  return true;
}

// Hands staged bytes to the session and turns its answer into a code. 0 means the buffer can be
// filled again; "taken" from a memory range means the buffer has changed owner and also counts as
// success. Anything else is a failure, passed on unchanged.
bool commuter_curlhandle::pass_buffer(size_t count, bool save, int* code) {
  *code = session_->on_body(this, buffer_, count, save);
  if (*code == kCommuterBodyTaken && (session_->flags() & kSessionMemoryRange) != 0) {
    // The queue owns the buffer now; the next write takes a fresh one.
    buffer_ = nullptr;
    *code = 0;
  }
  // Cleared on failure too, so the same bytes are never delivered twice.
  buffered_ = 0;
  return *code == 0;
}

// Delivers a block that is not yet full. Having nothing staged, or an aborted transfer, counts as
// success with 0; otherwise the result is the session's code as pass_buffer() maps it.
int commuter_curlhandle::flush(bool save) {
  if (session_ == nullptr) return kCommuterBadState;
  if (abort_state_ != kAbortNone || buffered_ == 0 || buffer_ == nullptr) return 0;
  int code = 0;
  (void)pass_buffer(buffered_, save, &code);
  return code;
}

// Returning less than the given length makes libcurl end the transfer with a write error, which is
// why each failure answers 0.
size_t commuter_curlhandle::on_write(char* data, size_t length) {
  if (data == nullptr || session_ == nullptr || abort_state_ != kAbortNone) return 0;
  if ((flags_ & kHandleBuffered) == 0) {
    return session_->on_body(this, data, length, true) != 0 ? 0 : length;
  }
  if ((session_->flags() & kSessionMemoryRange) == 0) {
    // A file download writes each block as libcurl hands it over: with libcurl reading 128 KiB at a
    // time nearly every block is whole, and staging the few short ones would cost a copy and a
    // second 128 KiB buffer per connection. Only a memory range's bytes wait in the engine's
    // buffers (the caller's queue owns them).
    if (session_->on_body(this, data, length, true) != 0) return 0;
    touch();
    return length;
  }
  size_t rest = length;
  bool passed_full = false;
  while (rest > 0) {
    if (buffer_ == nullptr) {
      buffer_ = commuter_context::instance().take_buffer();
      buffered_ = 0;
      // A missing buffer means nothing is staged, so passing these bytes directly keeps the body
      // in order.
      if (buffer_ == nullptr) {
        // No buffer to be had: the bytes go to the session as they are.
        if (session_->on_body(this, data, rest, true) != 0) return 0;
        touch();
        return length;
      }
    }
    // With blocks of 131072 bytes, 100000 staged and 40000 arriving, room is 31072: that much
    // completes the block, and the other 8928 start the next one.
    const size_t room = commuter_context::kBufferBytes - buffered_;
    // Bytes that fit exactly do not stop here, so a full block is passed on at once and never
    // waits.
    if (rest < room) break;
    std::memcpy(buffer_ + buffered_, data, room);
    data += room;
    rest -= room;
    int code = 0;
    if (!pass_buffer(commuter_context::kBufferBytes, true, &code)) return 0;
    passed_full = true;
  }
  // The loop leaves bytes over only through its break, so a buffer is present and they fit with
  // space to spare.
  if (rest > 0) {
    std::memcpy(buffer_ + buffered_, data, rest);
    buffered_ += rest;
  }
  if (passed_full) {
    touch();
  } else {
    // Both times are whole seconds, so a difference of 1 can be a short wait: 10.95 s and 11.05 s
    // count as 10 and 11.
    if (buffered_ >= kFlushFloor && commuter_now_seconds() - last_activity_ >= kMemoryRangeFlushAfterSeconds) {
      int code = 0;
      if (!pass_buffer(buffered_, true, &code)) return 0;
      touch();
    }
  }
  return length;
}

// Acts on outgoing connections only. A new connection starts the response over, so staged bytes
// and parsed headers are discarded while the buffer itself is kept for reuse. The session's answer
// goes to libcurl and decides whether the connection is used.
int commuter_curlhandle::socket_cb(void* data, curl_socket_t socket, curlsocktype purpose) {
  auto* handle = static_cast<commuter_curlhandle*>(data);
  if (handle == nullptr || purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  handle->socket_ = socket;
  handle->buffered_ = 0;
  handle->touch();
  if (handle->head_ != nullptr) handle->head_->reset();
  if (handle->session_ == nullptr) return CURL_SOCKOPT_OK;
  return handle->session_->on_socket(handle, socket, purpose);
}

// libcurl delivers one header line per call. The head parses it before the session sees it, so the
// session finds the parsed head up to date. Without a head no line counts as complete, and
// on_headers_complete() is not called.
size_t commuter_curlhandle::header_cb(char* data, size_t size, size_t count, void* data_handle) {
  auto* handle = static_cast<commuter_curlhandle*>(data_handle);
  const size_t length = size * count;
  if (handle == nullptr || handle->session_ == nullptr) return 0;
  commuter_response_head::line_result line = commuter_response_head::line_result::more;
  if (handle->head_ != nullptr) line = handle->head_->parse_line(data, length);
  if (line == commuter_response_head::line_result::refused) {
    WLOG(2, "cMtHnd0Head", << "response head refused: more than " << commuter_response_head::kMaxHeaders
                           << " headers or " << commuter_response_head::kMaxHeadBytes << " bytes");
    // Besides ending this callback with 0, the state makes later body, upload and flush calls stop
    // as well.
    handle->abort_state_ = kAbortHeadRefused;
    return 0;
  }
  handle->session_->on_header_line(handle, data, length);
  if (line == commuter_response_head::line_result::complete) {
    handle->touch();
    long connect = 0;
    // Passed on before on_headers_complete(), so the session already has the proxy's status there;
    // it is 0 when no CONNECT was made.
    curl_easy_getinfo(handle->easy_, CURLINFO_HTTP_CONNECTCODE, &connect);
    handle->session_->set_proxy_connect_status(connect);
    if (handle->session_->on_headers_complete(handle) != 0) return 0;
  }
  return length;
}

size_t commuter_curlhandle::write_cb(char* data, size_t size, size_t count, void* data_handle) {
  auto* handle = static_cast<commuter_curlhandle*>(data_handle);
  if (handle == nullptr) return 0;
  return handle->on_write(data, size * count);
}

// libcurl reads a result of 0 as the end of the upload body.
size_t commuter_curlhandle::read_cb(char* buffer, size_t size, size_t count, void* data_handle) {
  auto* handle = static_cast<commuter_curlhandle*>(data_handle);
  if (handle == nullptr || buffer == nullptr || handle->session_ == nullptr || handle->abort_state_ != kAbortNone) {
    return 0;
  }
  return handle->session_->on_read(handle, buffer, size * count);
}

// Without a session the rewind cannot be done, and FAIL makes libcurl fail the transfer.
int commuter_curlhandle::seek_cb(void* data_handle, curl_off_t offset, int origin) {
  auto* handle = static_cast<commuter_curlhandle*>(data_handle);
  if (handle == nullptr || handle->session_ == nullptr) return CURL_SEEKFUNC_FAIL;
  return handle->session_->on_seek(handle, offset, origin);
}

// libcurl calls this even when nothing moves, so only a count above its peak is activity:
// downloads of 4000, 4000 and 4500 touch the handle on the first and third call.
int commuter_curlhandle::progress_cb(void* data_handle, curl_off_t download_total, curl_off_t downloaded,
                                     curl_off_t upload_total, curl_off_t uploaded) {
  auto* handle = static_cast<commuter_curlhandle*>(data_handle);
  if (handle == nullptr || handle->session_ == nullptr) return 0;
  if (uploaded > handle->highest_upload_ || downloaded > handle->highest_download_) {
    handle->highest_upload_ = std::max(handle->highest_upload_, uploaded);
    handle->highest_download_ = std::max(handle->highest_download_, downloaded);
    handle->touch();
  }
  // Runs on idle calls too, so the session hears from a stalled transfer. The 0 returned
  // afterwards lets the transfer go on; another value could abort it.
  handle->session_->on_progress(handle, download_total, downloaded, upload_total, uploaded);
  return 0;
}

}  // namespace commuter
