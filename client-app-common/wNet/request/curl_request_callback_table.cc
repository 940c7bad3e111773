// CQVCUrlRequest: the one place that installs libcurl's callbacks on the request's easy handle.
//
// Setters only record what the caller wants (listeners, clients, head parsing, the IMAP reply);
// `InstallCurlCallbacks` turns that state into callbacks at construction and again at every
// preparation, so whoever reads this file sees every callback a transfer can run and why.
//
// Every callback below runs on the thread that drives the transfer (the worker, or the caller of
// SyncEmitRequest) while libcurl performs it; none may block on another thread.
#include "wNet/request/curl_request.h"

namespace QV_webservice::httprequest {

namespace {

// libcurl's transfer-information callback of a synchronous emit: ends the transfer once the
// request is cancelled, and carries out an asked-for receive pause or resume (this thread drives
// the handle, as the worker does for asynchronous requests).
int SyncCancelProbe(void* requestPointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request->GetCancelReason() != FS_CancelReason_None) return 1;
  if (request->HasPendingCurlControlEvent()) request->ToggleReceiveState();
  return 0;
}

}  // namespace

CQVCUrlRequest::BodySink CQVCUrlRequest::ChooseBodySink() const {
  if (content_listener_ != nullptr) return BodySink::kContentListener;
  if (IsSseRequest()) return BodySink::kServerSentEvents;
  if (downloading_request_ == 0) return legacy_commuter_ != 0 ? BodySink::kNone : BodySink::kResponseBuffer;
  if (url_loader_client_ != nullptr) return BodySink::kDownloadStream;
  if (!encrypted_file_items_.empty()) return BodySink::kDecipheringStream;
  if (legacy_commuter_ != 0) return BodySink::kNone;
  return BodySink::kDownloadFile;
}

int CQVCUrlRequest::InstallCurlCallbacks() {
  if (easy_ == nullptr) return 0;
  bool accepted = true;
  auto set = [this, &accepted](CURLoption option, auto value) {
    accepted = curl_easy_setopt(easy_, option, value) == CURLE_OK && accepted;
  };

  // Always. Debug text: trace points, race notices, masked traffic lines (touches the diagnostic
  // record, the response-header deque, the race words of the connection policy under the lock).
  set(CURLOPT_DEBUGFUNCTION, &CQVCUrlRequest::my_curl_debug_callback);
  set(CURLOPT_DEBUGDATA, this);
  // Always. Every new socket: restarts the body sink, runs the redirect gate.
  set(CURLOPT_SOCKOPTFUNCTION, &CQVCUrlRequest::my_curl_sockopt_callback);
  set(CURLOPT_SOCKOPTDATA, this);
  // Always. Every request sent, reused connections included: redirect gate, cookie origin.
  set(CURLOPT_PREREQFUNCTION, &CQVCUrlRequest::my_curl_prereq_callback);
  set(CURLOPT_PREREQDATA, this);

  // Body: the first sink whose condition holds (ChooseBodySink); each touches only its sink.
  const BodySink sink = ChooseBodySink();
  switch (sink) {
    case BodySink::kContentListener:  // a content listener: bytes go to it as they come
      set(CURLOPT_WRITEFUNCTION, &CQVCUrlRequest::my_write_content_func);
      set(CURLOPT_WRITEDATA, this);
      break;
    case BodySink::kServerSentEvents:  // an event-stream listener: the event parser
      set(CURLOPT_WRITEFUNCTION, &CQVCUrlRequest::sse_detail_content_func);
      set(CURLOPT_WRITEDATA, this);
      break;
    case BodySink::kResponseBuffer:  // any other non-download: the response buffer
      set(CURLOPT_WRITEFUNCTION, &CQVCUrlRequest::my_write_data_func);
      set(CURLOPT_WRITEDATA, &response_);
      break;
    case BodySink::kDownloadStream:  // a download with a URL-loader client: the staging buffer
      set(CURLOPT_WRITEFUNCTION, &CQVCUrlRequest::xfer_write_func);
      set(CURLOPT_WRITEDATA, this);
      break;
    case BodySink::kDecipheringStream:  // an enciphered download: the deciphering stream
      set(CURLOPT_WRITEFUNCTION, &CQVCUrlRequest::my_write_stream_func);
      set(CURLOPT_WRITEDATA, this);
      break;
    case BodySink::kDownloadFile:  // a download: the temporary file, once it is open
      if (local_file_.IsOpen()) {
        set(CURLOPT_WRITEFUNCTION, &LocalFileInstance::WriteToFile);
        set(CURLOPT_WRITEDATA, &local_file_);
      }
      break;
    case BodySink::kNone:  // legacy commuter requests: the transfer engine brings its own sink
      break;
  }

  // Headers: the first row whose condition holds; otherwise libcurl's default (none kept).
  if (imap_response_ != nullptr) {  // an IMAP command: the reply text the caller gave
    set(CURLOPT_HEADERFUNCTION, &CQVCUrlRequest::my_imap_callback);
    set(CURLOPT_HEADERDATA, imap_response_);
  } else if (url_loader_client_ != nullptr && (sink == BodySink::kDownloadStream || parse_response_head_ != 0)) {
    // the download stream: the header deque, and the response head handed to the client
    set(CURLOPT_HEADERFUNCTION, &CQVCUrlRequest::xfer_head_data_callback);
    set(CURLOPT_HEADERDATA, this);
  } else if (parse_response_head_ != 0) {  // head parsing asked for: the header deque only
    set(CURLOPT_HEADERFUNCTION, &CQVCUrlRequest::my_head_data_callback);
    set(CURLOPT_HEADERDATA, &response_headers_);
  }

  // Transfer information: the first row whose condition holds; otherwise progress is off.
  if (upload_callbacks_ != 0 && upload_client_ != nullptr) {  // the upload client's progress
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &CQVCUrlRequest::my_progress_callback_for_upload_client);
    set(CURLOPT_XFERINFODATA, this);  // the request: it carries out a resume, then tells the client
  } else if (progress_listener_ != nullptr) {  // a progress listener: amounts, the listener told
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &CQVCUrlRequest::my_adv_progress_func);
    set(CURLOPT_XFERINFODATA, this);
  } else if (content_listener_ != nullptr) {  // a content listener: amounts only
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &CQVCUrlRequest::my_content_progress_func);
    set(CURLOPT_XFERINFODATA, this);
  } else if (synchronous_emit_ && upload_client_ == nullptr) {
    // SyncEmitRequest: cancellation and the receive pause (the lock-guarded state only)
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &SyncCancelProbe);
    set(CURLOPT_XFERINFODATA, this);
  } else {
    set(CURLOPT_NOPROGRESS, 1L);
  }

  // Upload streams: the upload client reads and rewinds the bytes of multipart file fields.
  if (upload_client_ != nullptr && !multipart_fields_.empty()) {
    set(CURLOPT_READFUNCTION, &CQVCUrlRequest::my_read_stream_func_for_upload_client);
    set(CURLOPT_READDATA, upload_client_.get());
  }
  if (upload_callbacks_ != 0 && upload_client_ != nullptr) {
    set(CURLOPT_SEEKFUNCTION, &CQVCUrlRequest::my_seek_callback_for_upload_client);
    set(CURLOPT_SEEKDATA, upload_client_.get());
  }
  return accepted ? 1 : 0;
}

}  // namespace QV_webservice::httprequest
