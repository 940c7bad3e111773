// CQVCUrlRequest: the sinks that feed the download engine's stream (128 KiB staging from the
// transfer buffer pool, back-pressure through the receive-pause state), the transfer header
// callback, the progress callbacks and the small header, IMAP and file-service sinks.
//
// The callbacks run on the thread that drives the transfer. The receive-pause state is read and
// written under the request lock; the stream handle and the buffer pool are never called while
// that lock is held (they call NotifyWriteAble, which takes it).
#include <curl/curl.h>

#include <cstring>
#include <string>

#include "ambit/log.h"
#include "veklib/string_number.h"
#include "veklib/vek_time.h"
#include "wNet/filexfer/content_range.h"
#include "wNet/filexfer/download_stream_handle.h"
#include "wNet/filexfer/url_loader_client.h"
#include "wNet/filexfer/upload_request_client.h"
#include "wNet/filexfer/xfer_buffer_pool.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/request_listeners.h"

namespace QV_webservice::httprequest {

namespace {

constexpr uint32_t kStagingBytes = static_cast<uint32_t>(wXfer::XferBufferPool::kBufferBytes);

int64_t NowSeconds() { return Vek::Time::Now().ToTimeT(); }

bool ParseNonNegative(std::string_view text, int64_t& value) {
  if (text.empty()) return false;
  int64_t parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (parsed > (INT64_MAX - (c - '0')) / 10) return false;
    parsed = parsed * 10 + (c - '0');
  }
  value = parsed;
  return true;
}

// Whether `line` is the status line of a response ("HTTP/...").
bool IsStatusLine(std::string_view line) { return line.size() >= 5 && line.substr(0, 5) == "HTTP/"; }

bool IsBlankLine(std::string_view line) { return line == "\r\n" || line == "\n"; }

// Appends a header line to the deque. A status line that follows a finished header block (an
// interim 1xx answer, a 3xx hop, a proxy's CONNECT answer) starts the list again, so the caller
// only ever reads the lines of the final response.
void PushHeaderLine(Vek::CVekSaftyDeque<std::string>& deque, std::string line) {
  if (IsStatusLine(line)) {
    bool finishedBlock = false;
    size_t seen = 0;
    const size_t total = deque.Size();
    deque.ForEachWhile([&](const std::string& existing) {
      ++seen;
      if (seen == total) finishedBlock = IsBlankLine(existing);
      return true;
    });
    if (finishedBlock) deque.Clear();
  }
  deque.PushBack(std::move(line));
}

}  // namespace

size_t CQVCUrlRequest::my_head_data_callback(char* data, size_t size, size_t count, void* headers) {
  if (headers == nullptr) return 0;
  PushHeaderLine(*static_cast<Vek::CVekSaftyDeque<std::string>*>(headers), std::string(data, size * count));
  return size * count;
}

size_t CQVCUrlRequest::my_imap_callback(char* data, size_t size, size_t count, void* response) {
  if (response == nullptr) return 0;
  static_cast<std::string*>(response)->append(data, size * count);
  return size * count;
}

size_t CQVCUrlRequest::my_write_buffer_func(char* data, size_t size, size_t count, void* requestPointer) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr || request->file_service_sink_ == nullptr) return 0;
  return request->file_service_sink_->OnData(request->request_id_, data, size * count);
}

void CQVCUrlRequest::setURLLoaderClient(const std::shared_ptr<wXfer::URLLoaderClient>& client) {
  if (url_loader_client_ != nullptr) {
    if (auto handle = url_loader_client_->GetDownloadStreamHandle()) handle->SetRequest(nullptr);
  }
  url_loader_client_ = client;
  if (url_loader_client_ == nullptr) return;
  if (auto handle = url_loader_client_->GetDownloadStreamHandle()) handle->SetRequest(this);
}

int CQVCUrlRequest::reqfw_data_arrived(char* data, unsigned length) {
  if (url_loader_client_ == nullptr) return -1;
  std::shared_ptr<wXfer::DownloadStreamHandle> handle = url_loader_client_->GetDownloadStreamHandle();
  if (handle == nullptr) return -1;
  if (handle->OnDataArrived(data, length) == -1) {
    bool asked = false;
    {
      Vek::CAutoLock guard(lock_);
      if (receive_pause_state_ == 0) {
        receive_pause_state_ = 1;
        asked = true;
      }
    }
    // A reader that drained the pipe to its resume mark before the pause was asked told nobody:
    // the pause is withdrawn, else nothing would end it.
    if (asked && handle->QueuedPieces() <= wXfer::DownloadStreamHandle::kResumeMark) ResumeCurlExe();
  }
  return 0;
}

void CQVCUrlRequest::flush_xfer_buffer_data() {
  if (url_loader_client_ != nullptr && staging_buffer_ != nullptr && staging_fill_ != 0) {
    reqfw_data_arrived(staging_buffer_, staging_fill_);
  }
  staging_fill_ = 0;
}

size_t CQVCUrlRequest::xfer_write_func(char* data, size_t size, size_t count, void* requestPointer) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  const size_t total = size * count;
  if (request == nullptr) return 0;
  if (request->url_loader_client_ == nullptr || request->url_loader_client_->GetDownloadStreamHandle() == nullptr) {
    return 0;  // nowhere to put the body: the transfer fails instead of losing it
  }
  {
    // A full stream asked for a pause: libcurl keeps these bytes and hands them again on resume.
    Vek::CAutoLock guard(request->lock_);
    if (request->receive_pause_state_ == 1) {
      request->receive_pause_state_ = 2;
      ++request->receive_pause_count_;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  if (request->staging_buffer_ == nullptr) {
    {
      // Paused before asking, so that a buffer coming back at once finds the state to move.
      Vek::CAutoLock guard(request->lock_);
      request->receive_pause_state_ = 2;
      request->waiting_for_buffer_ = 1;
    }
    request->staging_buffer_ = wXfer::XferBufferPool::Instance().AcquireOrWait(request);
    Vek::CAutoLock guard(request->lock_);
    if (request->staging_buffer_ == nullptr) {
      // No buffer: pause until one is given back, never drop the bytes.
      ++request->receive_pause_count_;
      WLOG(2, "Xw5bPq8LnR2", << "[CQVCUrlRequest::xfer_write_func] no transfer buffer, receiving paused. This:"
                             << reinterpret_cast<uintptr_t>(request));
      return CURL_WRITEFUNC_PAUSE;
    }
    request->waiting_for_buffer_ = 0;
    request->receive_pause_state_ = 0;
    request->staging_fill_ = 0;
  }
  const char* source = data;
  size_t remaining = total;
  bool delivered = false;
  while (request->staging_fill_ + remaining >= kStagingBytes) {
    const uint32_t room = kStagingBytes - request->staging_fill_;
    std::memcpy(request->staging_buffer_ + request->staging_fill_, source, room);
    source += room;
    remaining -= room;
    request->reqfw_data_arrived(request->staging_buffer_, kStagingBytes);
    request->staging_fill_ = 0;
    delivered = true;
  }
  if (remaining != 0) {
    std::memcpy(request->staging_buffer_ + request->staging_fill_, source, remaining);
    request->staging_fill_ += static_cast<uint32_t>(remaining);
  }
  const int64_t now = NowSeconds();
  if (!delivered) {
    if (now > request->staging_last_delivery_ + 1) {
      request->flush_xfer_buffer_data();
    } else {
      return total;
    }
  }
  request->staging_last_delivery_ = now;
  return total;
}

size_t CQVCUrlRequest::xfer_head_data_callback(char* data, size_t size, size_t count, void* requestPointer) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  const size_t total = size * count;
  if (request == nullptr) return 0;
  const std::string line(data, total);
  PushHeaderLine(request->response_headers_, line);
  if (request->url_loader_client_ == nullptr || line != "\r\n") return total;
  long status = 0;
  curl_easy_getinfo(request->easy_, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || is_redirect(status)) return total;
  if (request->legacy_commuter_ != 0 && !request->url_loader_client_->IsRangeRequest() && status != 200) {
    return static_cast<size_t>(-1);
  }
  if (status > 206) return total;
  wXfer::URLResponseHead head;
  head.http_status = status;
  Vek::CStringT<char> value;
  int64_t number = 0;
  if (request->GetResponseHead("content-length", value) != 0 && ParseNonNegative(value.view(), number)) {
    head.content_length = number;
  }
  wXfer::ContentRange range;
  if (request->GetResponseHead("content-range", value) != 0 && wXfer::ParseContentRange(value.view(), &range)) {
    if (range.total > 0) head.total_size = range.total;
    head.range_start = range.first;
    head.range_end = range.last;
  }
  if (request->GetResponseHead("content-type", value) != 0) head.mime_type = value.str();
  if (request->GetResponseHead("etag", value) != 0) head.etag = value.str();
  if (request->GetResponseHead("last-modified", value) != 0) head.last_modified = value.str();
  request->url_loader_client_->OnReceiveResponse(head);
  return total;
}

void CQVCUrlRequest::ResumeCurlExe() {
  Vek::CAutoLock guard(lock_);
  if (receive_pause_state_ == 2) {
    receive_pause_state_ = 3;
  } else if (receive_pause_state_ == 1) {
    // The stream drained before the pause took effect: no pause is needed any more (else the
    // transfer would pause with nobody left to wake it).
    receive_pause_state_ = 0;
  }
}

bool CQVCUrlRequest::HasPendingCurlControlEvent() {
  Vek::CAutoLock guard(lock_);
  return receive_pause_state_ == 1 || receive_pause_state_ == 3 || upload_resume_requested_ != 0;
}

void CQVCUrlRequest::ToggleReceiveState() {
  const wNet::DriverChecker::Scope driving = driver_checker_.Enter("ToggleReceiveState");
  int action = 0;  // 1 pause, 2 resume
  bool resumeSend = false;
  bool receivePaused = false;
  {
    Vek::CAutoLock guard(lock_);
    resumeSend = upload_resume_requested_ != 0;
    upload_resume_requested_ = 0;
    if (receive_pause_state_ == 1) {
      receive_pause_state_ = 2;
      ++receive_pause_count_;
      action = 1;
    } else if (receive_pause_state_ == 3) {
      receive_pause_state_ = 0;
      action = 2;
    } else if (receive_pause_state_ != 2) {
      receive_pause_state_ = 0;
    }
    receivePaused = receive_pause_state_ == 2;
  }
  // Outside the lock: resuming hands the kept bytes to the write callback at once.
  if (easy_ == nullptr) return;
  if (action == 1) curl_easy_pause(easy_, CURLPAUSE_RECV);
  if (action == 2) curl_easy_pause(easy_, CURLPAUSE_CONT);
  // The body is read again; a receive pause in force stays.
  if (resumeSend && action == 0) curl_easy_pause(easy_, receivePaused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

void CQVCUrlRequest::UnpauseCurlRead() {
  {
    Vek::CAutoLock guard(lock_);
    if (easy_ == nullptr) return;
    upload_resume_requested_ = 1;
  }
  // Under the driver lock: a worker that detaches itself (a finished request) is never woken late.
  Vek::CAutoLock guard(driver_lock_);
  if (driver_ != nullptr) driver_->WakeUpForControlEvent();
}

bool CQVCUrlRequest::CheckTimeoutStrategyWorked() {
  Vek::CAutoLock guard(lock_);
  return transfer_timeout_stage_ != 0 && curl_code_ == CURLE_OPERATION_TIMEDOUT;
}

int CQVCUrlRequest::GetReceivePauseState() {
  Vek::CAutoLock guard(lock_);
  return receive_pause_state_;
}

int CQVCUrlRequest::GetReceivePauseCount() {
  Vek::CAutoLock guard(lock_);
  return receive_pause_count_;
}

int CQVCUrlRequest::SetDownloadingProgress(IWPAdvDownloadingProgress* listener, unsigned /*mode*/) {
  progress_listener_ = listener;
  return ApplyProgressListener(listener != nullptr);
}

int CQVCUrlRequest::SetContentProgress(IDownloadContentListenter* listener, unsigned offset) {
  content_listener_ = listener;
  content_offset_ = offset;
  return ApplyProgressListener(listener != nullptr);
}

int CQVCUrlRequest::ApplyProgressListener(bool hasListener) {
  if (easy_ == nullptr) return 0;
  // The callbacks follow the listener (InstallCurlCallbacks); a listened transfer has no time-out.
  if (InstallCurlCallbacks() != 0 && hasListener) curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 0L);
  return 1;
}

int CQVCUrlRequest::TrackTransferProgress(void* requestPointer, curl_off_t downloadTotalBytes,
                                          curl_off_t downloadNowBytes, curl_off_t uploadTotalBytes,
                                          curl_off_t uploadNowBytes, bool notifyListener) {
  const auto downloadTotal = static_cast<double>(downloadTotalBytes);
  const auto downloadNow = static_cast<double>(downloadNowBytes);
  const auto uploadTotal = static_cast<double>(uploadTotalBytes);
  const auto uploadNow = static_cast<double>(uploadNowBytes);
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr) return 0;
  // This callback runs on the thread that drives the handle: an asked-for pause or resume of a
  // download is carried out here too (its listener replaces the synchronous emit's own probe).
  if (request->HasPendingCurlControlEvent()) request->ToggleReceiveState();
  IWPAdvDownloadingProgress* listener = notifyListener ? request->progress_listener_ : nullptr;
  const auto notify = [&](double total, double now) {
    if (listener == nullptr) return;
    const Vek::CStringT<wchar_t>& id = !request->first_master_request_id_.IsEmpty() && request->master_slave_ != nullptr
                                           ? request->first_master_request_id_
                                           : request->request_id_;
    listener->OnDownloadingProgress(id, total, now);
  };
  if ((downloadTotal > 0.001 && downloadNow > 0.001) || request->content_policy_.progress_without_totals != 0) {
    notify(downloadTotal, downloadNow);
    request->last_total_ = downloadTotal;
    request->last_now_ = downloadNow;
  } else if (uploadTotal > 0.001 && uploadNow > 0.001) {
    notify(uploadTotal, uploadNow);
    request->last_total_ = uploadTotal;
    request->last_now_ = uploadNow;
  }
  return 0;
}

int CQVCUrlRequest::my_adv_progress_func(void* request, curl_off_t downloadTotal, curl_off_t downloadNow,
                                         curl_off_t uploadTotal, curl_off_t uploadNow) {
  return TrackTransferProgress(request, downloadTotal, downloadNow, uploadTotal, uploadNow, true);
}

int CQVCUrlRequest::my_content_progress_func(void* request, curl_off_t downloadTotal, curl_off_t downloadNow,
                                             curl_off_t uploadTotal, curl_off_t uploadNow) {
  return TrackTransferProgress(request, downloadTotal, downloadNow, uploadTotal, uploadNow, false);
}

int CQVCUrlRequest::curl_xferinfo_canceling_cb(void* requestPointer, curl_off_t, curl_off_t, curl_off_t,
                                               curl_off_t) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr) return 0;
  return request->GetCancelReason() != FS_CancelReason_None ? 1 : 0;
}

size_t CQVCUrlRequest::my_read_stream_func_for_upload_client(char* buffer, size_t size, size_t count,
                                                             void* client) {
  // Without a client nobody would ever resume a pause: the transfer fails instead.
  if (client == nullptr) return CURL_READFUNC_ABORT;
  return static_cast<wXfer::UploadRequestClient*>(client)->ReadBody(buffer, size * count);
}

int CQVCUrlRequest::my_seek_callback_for_upload_client(void* client, curl_off_t offset, int origin) {
  if (client == nullptr) return CURL_SEEKFUNC_FAIL;
  return static_cast<wXfer::UploadRequestClient*>(client)->SeekBody(offset, origin) ? CURL_SEEKFUNC_OK
                                                                                    : CURL_SEEKFUNC_FAIL;
}

int CQVCUrlRequest::my_progress_callback_for_upload_client(void* requestPointer, curl_off_t, curl_off_t,
                                                           curl_off_t uploadTotal, curl_off_t uploadNow) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr) return 0;
  // This thread drives the handle: an asked-for resume of the body is carried out here too.
  if (request->HasPendingCurlControlEvent()) request->ToggleReceiveState();
  if (request->synchronous_emit_ && request->GetCancelReason() != FS_CancelReason_None) return 1;
  const std::shared_ptr<wXfer::UploadRequestClient>& client = request->upload_client_;
  return client != nullptr ? client->OnUploadProgress(uploadNow, uploadTotal) : 0;
}

}  // namespace QV_webservice::httprequest
