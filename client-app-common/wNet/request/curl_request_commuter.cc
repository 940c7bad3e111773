// Hand-over of a request to the process-wide transfer engine: the session record built from the
// request's own state, and the call that adds it.
#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_codes.h"
#include "wNet/request/curl_request.h"

namespace QV_webservice::httprequest {

commuter::commuter_session_attr_t CQVCUrlRequest::BuildCommuterSession(const Vek::CStringT<wchar_t>& sessionId,
                                                                       unsigned flags,
                                                                       const Vek::CSensitiveStringT<char>& key) {
  commuter::commuter_session_attr_t attr;
  attr.url = url_.str();
  attr.session_id = sessionId.str();
  if (downloading_request_ != 0 && !local_saving_path_.IsEmpty() && encrypted_file_items_.empty()) {
    // A download to a file; the caller moves the finished file into place.
    attr.kind = commuter::kCommuterSessionDownload;
    attr.local_path = local_saving_path_.str();
    attr.flags = flags | commuter::kSessionCallerMovesFile | commuter::kSessionNoEngineProxy;
    attr.speed_limit = session_max_speed_;
  } else if (downloading_request_ != 0 && local_saving_path_.IsEmpty() && download_offset_end_ != 0) {
    // A range of a download into memory, handed to the file service sink: the request's offsets
    // (first and last byte) become an offset and a length.
    attr.kind = commuter::kCommuterSessionDownload;
    attr.flags = flags | commuter::kSessionMemoryRange | commuter::kSessionNoEngineProxy |
                 commuter::kSessionOneConnection;
    attr.range_offset = download_offset_start_;
    attr.range_length = download_offset_end_ >= download_offset_start_ ? download_offset_end_ - download_offset_start_ + 1 : 0;
    attr.callbacks.write = &CQVCUrlRequest::my_write_buffer_func;
    attr.callbacks.write_data = this;
  } else if (post_file_items_.size() == 1 && post_file_items_.front().ReadsFromFile() && post_key_values_.empty() &&
             encrypted_file_items_.empty()) {
    // One posted file: a multi-part upload of it. Its form part is named as the caller posted it
    // unless the upload attributes say otherwise.
    const PostFileItem& item = post_file_items_.front();
    attr.kind = commuter::kCommuterSessionMultipartUpload;
    attr.local_path = item.path.str();
    attr.flags = commuter::kSessionNoEngineProxy;
    attr.headers = &header_list_;
    attr.upload = mlpupld_attr_;
    if (attr.upload.form_field_name.empty()) attr.upload.form_field_name = Vek::WideToUtf8(item.name.str());
    if (attr.upload.file_name.empty()) {
      const std::wstring& path = item.path.str();
      const size_t slash = path.find_last_of(L"/\\");
      attr.upload.file_name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    }
    if (attr.upload.content_type.empty()) attr.upload.content_type = Vek::WideToUtf8(item.content_type.str());
    attr.callbacks.write = &CQVCUrlRequest::my_write_data_func;
    attr.callbacks.write_data = &response_;
  } else {
    // Any other exchange: added as it is, on the request's own callbacks.
    attr.kind = commuter::kCommuterSessionOther;
    attr.flags = downloading_request_ != 0 ? 0 : commuter::kSessionNoSpeedLimit;
    return attr;
  }
  attr.key = key;
  if (parse_response_head_ != 0) {
    attr.callbacks.header = &CQVCUrlRequest::my_head_data_callback;
    attr.callbacks.header_data = &response_headers_;
  }
  if (progress_listener_ != nullptr) {
    attr.callbacks.progress = &CQVCUrlRequest::my_adv_progress_func;
    attr.callbacks.progress_data = this;
  }
  attr.callbacks.socket = &CQVCUrlRequest::my_curl_sockopt_callback;
  attr.callbacks.socket_data = this;
  return attr;
}

int CQVCUrlRequest::addCommuterSession(commuter::commuter_sink_t* sink, const Vek::CStringT<wchar_t>& sessionId,
                                       const void* owner, unsigned flags, const Vek::CSensitiveStringT<char>& key) {
  commuter_session_ = 1;
  KeepHandleApart();  // the engine drives the handle from then on
  wNet::RecordTraceNow(diagnostic_, wNet::kTraceQueuedTime);
  commuter::commuter_session_attr_t attr = BuildCommuterSession(sessionId, flags, key);
  const std::shared_ptr<commuter::commuter_curlrunner> engine = commuter::GetProcessCommuterEngine();
  if (engine == nullptr) {
    WLOG(2, "cMs4Hd8Vq1N", << "no transfer engine runs; session of kind " << attr.kind << " not added");
    return 0;
  }
  // A download session writes the body itself (into "<path>.qxdownload", or to the write callback
  // for a range): the request's preparation, which the engine asks for before the session starts,
  // must neither open nor empty that file. Set before the engine can see the session.
  const int legacy = legacy_commuter_;
  if (attr.kind == commuter::kCommuterSessionDownload) legacy_commuter_ = 1;
  const int result = engine->commuter_add_session(sink, easy_, &attr, const_cast<void*>(owner));
  if (result != 0) {
    legacy_commuter_ = legacy;
    WLOG(2, "cMs9Lk2Tz6R", << "transfer engine refused a session of kind " << attr.kind << ": " << result);
  }
  return result == 0 ? 1 : 0;
}

}  // namespace QV_webservice::httprequest
