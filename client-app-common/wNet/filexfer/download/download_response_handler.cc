/*
 * Follows one download request from its response head to its end and reports both to a delegate. A
 * head is turned into a create info, checked against the range a resume asked for, and handed over
 * together with the body stream. The completion is reduced to one interrupt reason, which closes
 * the stream, and is followed by the entity and the final code. When no head was handed over, the
 * completion makes the create info itself, so the delegate sees a start before an end. The
 * started_ and completed_ flags keep these two steps from repeating, and the delegate pointer is
 * tested again after calls that may detach it.
 */
#include "wNet/filexfer/download/download_response_handler.h"

#include <utility>

#include "ambit/log.h"
#include "veklib/a2bt.h"
#include "veklib/vek_time.h"
#include "vorltask/runner_names.h"
#include "wNet/filexfer/download/download_create_info.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/download/response_validators.h"
#include "wNet/filexfer/download_stream_handle.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

namespace {

// HTTP statuses of a finished download request.
constexpr int kStatusOk = 200;
constexpr int kStatusCreated = 201;
constexpr int kStatusPartialContent = 206;
constexpr int kStatusNotModified = 304;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusRangeNotSatisfiable = 416;

}  // namespace

// The task key is built from the guid parameter, not from guid_: that member is declared after
// task_key_ and is not constructed yet at this point. The stream handle exists from here on, so
// the request can fetch it before any head has arrived.
DownloadResponseHandler::DownloadResponseHandler(const Vek::CStringT<wchar_t>& request_id,
                                                 const Vek::CStringT<wchar_t>& guid, const std::string& method,
                                                 Delegate* delegate, std::shared_ptr<DownloadSaveInfo> save_info,
                                                 bool is_parallel, std::vector<std::string> url_chain,
                                                 bool keep_response_headers)
    : delegate_(delegate),
      save_info_(std::move(save_info)),
      url_chain_(std::move(url_chain)),
      method_(method),
      stream_handle_(std::make_shared<DownloadStreamHandle>(guid, kStreamPauseBytes)),
      keep_response_headers_(keep_response_headers),
      is_parallel_(is_parallel),
      task_key_(Vek::A2BT<Vek::kCodePageUtf8, wchar_t, char>(guid).str() + "@response" +
                Vek::A2BT<Vek::kCodePageUtf8, wchar_t, char>(request_id).str()),
      guid_(guid) {}

// The key includes the request id, so this cancels the tasks of this request and leaves those of
// another request for the same guid alone.
DownloadResponseHandler::~DownloadResponseHandler() { CancelXferTasks(task_key_); }

int DownloadResponseHandler::ResultForStatus(int64_t http_status) {
  switch (http_status) {
    case kStatusNotModified:
      return kReasonResNotModified;
    case kStatusUnauthorized:
      return kReasonServerUnauthorized;
    case kStatusRangeNotSatisfiable:
      return kReasonRangeNotSatisfiable;
    default:
      return kReasonNone;
  }
}

bool DownloadResponseHandler::ContinuesExpectedRange(const URLResponseHead& head, const RangeExpectation& expectation) {
  if (expectation.offset <= 0) return true;
  // A resume at byte 500 answered from byte 400 is refused whatever its validators say, since its
  // bytes would land 100 too far on.
  if (head.range_start != expectation.offset) return false;
  if (!expectation.etag.empty()) {
    // A strong ETag settles the question alone, and a matching Last-Modified cannot rescue a
    // different one. A weak or absent ETag falls through to the dates, where an empty text on
    // either side refuses the range.
    if (IsStrongETag(head.etag)) return head.etag == expectation.etag;
    // No strong ETag to compare: the Last-Modified text must vouch for the same resource.
    return !expectation.last_modified.empty() && !head.last_modified.empty() &&
           head.last_modified == expectation.last_modified;
  }
  if (!expectation.last_modified.empty()) return head.last_modified == expectation.last_modified;
  return true;  // nothing to compare: the download file checks the bytes it fetches again
}

int DownloadResponseHandler::ReasonForCompletion(const URLLoaderCompletionStatus& status, bool write_error,
                                                 const URLResponseHead* head, bool explicit_range) {
  // Tested first because a refused write can also leave a failed status or a non-zero curl code,
  // which would hide the local cause behind a network reason.
  if (write_error) return kReasonCurlWriteError;
  switch (status.response_code) {
    case kStatusOk:
    case kStatusCreated:
    case kStatusPartialContent:
      break;
    case kStatusNotModified:
      return kReasonResNotModified;
    case kStatusRangeNotSatisfiable:
      return kReasonRangeNotSatisfiable;
    // Covers a request without any answer as well as statuses such as 500.
    default:
      return kReasonNetworkFailed;
  }
  // A 2xx head followed by a failed transfer is never a complete body.
  if (status.curl_code == kCurlPartialFile) return kReasonContentLengthMismatch;
  if (status.curl_code != 0) return kReasonNetworkFailed;
  // range_end is the last byte, inclusive: 0-999 of 1000 gives 1000 < 1000 and passes, while 0-499
  // gives 500 < 1000 and is short. A caller that set its own range expects to stop before the
  // total, so it is exempt, and an unknown end or total skips the check.
  if (head != nullptr && head->http_status == kStatusPartialContent && !explicit_range && head->range_end >= 0 &&
      head->total_size > 0 && head->range_end + 1 < head->total_size) {
    return kReasonContentLengthMismatch;  // the server sent less than the rest of the file
  }
  return kReasonNone;
}

int DownloadResponseHandler::StreamStatusForReason(int reason) {
  switch (reason) {
    case kReasonNone:
      return kNetworkRequestOk;
    case kReasonNetworkFailed:
      return kNetworkRequestNetworkFailed;
    case kReasonCurlWriteError:
      return kNetworkRequestWriteError;
    case kReasonContentLengthMismatch:
      return kNetworkRequestShortBody;
    default:
      return kNetworkRequestOk;  // no file was made for these answers; the item acts on the result
  }
}

void DownloadResponseHandler::OnReceiveResponse(const URLResponseHead& head) {
  WLOG(ambit::kLogInfo, "2QQpbYTuieG", << "Header Complete,Will Start Download Management=" << " identity " << task_key_);
  // The task captures a copy of the head, as the caller's reference need not outlast this call. A
  // strong pointer in the queue would postpone the destructor, which is what cancels the queued
  // tasks.
  std::weak_ptr<DownloadResponseHandler> weak = weak_from_this();
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "dld OnReceiveResponse"), task_key_,
                     [weak, head] {
                       if (std::shared_ptr<DownloadResponseHandler> self = weak.lock()) self->ProcessHead(head);
                     });
}

void DownloadResponseHandler::ProcessHead(const URLResponseHead& head) {
  if (delegate_ == nullptr) return;
  create_info_ = BuildCreateInfo(head, true);
  // Kept because the check for a short 206 can be made only at completion, after this call's
  // argument is gone.
  head_ = head;
  has_head_ = true;
  WLOG(ambit::kLogInfo, "2QQpbYTuieH",
       << "Header Complete,real Start Download Management result=" << static_cast<int>(create_info_->result)
       << " started=" << started_ << " identity=" << task_key_);
  // A refused range is handed over too, with its reason as the result. A further head replaces the
  // stored one but does not start the delegate twice.
  if (!started_) HandOver();
}

std::shared_ptr<DownloadCreateInfo> DownloadResponseHandler::BuildCreateInfo(const URLResponseHead& head,
                                                                             bool answered) {
  auto info = std::make_shared<DownloadCreateInfo>(Vek::Time::Now(), save_info_);
  int result = ResultForStatus(head.http_status);
  // A download from byte 0 has nothing to splice onto, so its answer skips these checks.
  if (answered && result == kReasonNone && save_info_ != nullptr && save_info_->offset > 0) {
    // With a resume at 500, a 200 answer moves the offset back to 0. The save info is shared, so
    // its other holders see the change, and it must happen before the create info is handed over.
    if (head.http_status != kStatusPartialContent) {
      // The server ignored the range: this answer is the whole file, written from byte 0.
      save_info_->offset = 0;
      save_info_->file_offset = -1;
    } else if (!ContinuesExpectedRange(head, expectation_)) {
      // Another range or another version of the resource: never spliced onto the partial file.
      result = kReasonServerNoRange;
    }
  }
  info->result = static_cast<DownloadInterruptReason>(result);
  // An unknown length is reported as 0, not as a negative number.
  info->total_bytes = head.content_length > 0 ? head.content_length : 0;
  info->total_size = head.total_size;
  info->method = method_;
  info->url_chain = url_chain_;
  // Read after the range checks, so it shows 0 when the server sent the whole file instead of the
  // range.
  info->save_info_offset = save_info_ != nullptr ? save_info_->offset : 0;
  info->resume_option = save_info_ != nullptr && save_info_->legacy_mode;
  info->keep_response_headers = keep_response_headers_;
  info->mime_type = head.mime_type;
  info->original_mime_type = head.mime_type;
  info->handler_flag = true;
  TakeResponseValidators(&head, info.get());
  return info;
}

// Needs create_info_ to be set, since the log line reads it before the delegate is tested.
void DownloadResponseHandler::HandOver() {
  WLOG(ambit::kLogInfo, "2Q6csyIhW7C", << "result=" << static_cast<int>(create_info_->result) << " id=" << task_key_);
  if (delegate_ == nullptr) return;
  // Set before the call, so no member is touched after the delegate returns.
  started_ = true;
  delegate_->OnResponseStarted(create_info_, stream_handle_);
}

void DownloadResponseHandler::OnComplete(const URLLoaderCompletionStatus& status,
                                         std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
                                         std::shared_ptr<DownloadResponseEntity> entity) {
  std::weak_ptr<DownloadResponseHandler> weak = weak_from_this();
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadResponseHandler::OnComplete"), task_key_, [weak, status, diagnostics = std::move(diagnostics), entity = std::move(entity)] {
                       if (std::shared_ptr<DownloadResponseHandler> self = weak.lock()) {
                         self->ProcessCompletion(status, diagnostics, entity);
                       }
                     });
}

void DownloadResponseHandler::ProcessCompletion(const URLLoaderCompletionStatus& status,
                                                std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
                                                std::shared_ptr<DownloadResponseEntity> entity) {
  // Marking the completion before any delegate call keeps a repeated one from closing the stream
  // or reporting again.
  if (delegate_ == nullptr || completed_) return;
  completed_ = true;
  const bool explicit_range = save_info_ != nullptr && save_info_->HasExplicitRange();
  // Without a head there is no range to judge, and the null pointer skips that check.
  const int reason = ReasonForCompletion(status, write_error_.load(), has_head_ ? &head_ : nullptr, explicit_range);
  WLOG(ambit::kLogInfo, "2Q6csyIz7FA",
       << "pump curl complete to main thread, reason=" << reason << " errorcode=" << status.vorl_error_code
       << " identity=" << task_key_);
  // The stream gets its final status before the delegate hears of the end, so a delegate that
  // looks at it then finds it completed.
  stream_handle_->Complete(StreamStatusForReason(reason));
  if (started_) {
    delegate_->OnResponseEntityReady(std::move(diagnostics), entity);
    if (delegate_ == nullptr) return;  // detached inside the call
    // A reason of none reports 0 even if the status carries an error code.
    delegate_->OnResponseCompleted(reason != kReasonNone ? static_cast<uint32_t>(status.vorl_error_code) : 0u);
    return;
  }
  // The response never started (no answer, or an answer without a 2xx head): the delegate still
  // gets a create info, with the failure as its result.
  if (create_info_ == nullptr) create_info_ = BuildCreateInfo(URLResponseHead(), false);
  // The reason can be 0 here, for a 200 status whose head was never processed. It becomes 20, so a
  // download that did not start is not taken for a success.
  create_info_->result = static_cast<DownloadInterruptReason>(reason != kReasonNone ? reason : kReasonNetworkFailed);
  HandOver();
  if (delegate_ == nullptr) return;
  delegate_->OnResponseEntityReady(std::move(diagnostics), entity);
  if (delegate_ == nullptr) return;
  // 0 means success to the delegate, so a missing error code is replaced.
  delegate_->OnResponseCompleted(status.vorl_error_code != 0 ? static_cast<uint32_t>(status.vorl_error_code)
                                                             : kCodeRequestSetupFailed);
}

void DownloadResponseHandler::Detach() {
  // Cancelling removes what is still queued; clearing the pointer stops a ProcessCompletion that
  // is running now and called the delegate that detached.
  CancelXferTasks(task_key_);
  delegate_ = nullptr;
}

}  // namespace wXfer
