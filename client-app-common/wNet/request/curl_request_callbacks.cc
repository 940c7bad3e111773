// CQVCUrlRequest: libcurl's callbacks on the thread that drives the transfer: the debug callback
// (trace points and masked traffic lines), the socket-option callback (new connections and
// redirect hops), and the body and header sinks; and the choice of the body sink at preparation.
#include <cinttypes>
#include <cstring>
#include <string>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "vorltask/runner_names.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/log_masking.h"
#include "wnetutils/vorl_url_utils.h"

namespace QV_webservice::httprequest {

namespace {

// Debug texts above this size are never copied for logging.
constexpr size_t kMaxLoggedDebugText = 4096;

const char* InfoTypeText(curl_infotype type) {
  switch (type) {
    case CURLINFO_TEXT:
      return " TEXT";
    case CURLINFO_HEADER_IN:
      return " HEADER_IN";
    case CURLINFO_HEADER_OUT:
      return " HEADER_OUT";
    case CURLINFO_DATA_IN:
      return " DATA_IN";
    case CURLINFO_DATA_OUT:
      return " DATA_OUT";
    case CURLINFO_SSL_DATA_IN:
      return " SSL_DATA_IN";
    case CURLINFO_SSL_DATA_OUT:
      return " SSL_DATA_OUT";
    case CURLINFO_END:
      return " END";
  }
  return nullptr;
}

bool IsRedirectStatus(long status) { return status >= 300 && status <= 308; }

std::string MaskUrl(std::string_view url) {
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  return utils != nullptr ? utils->MaskUrlForLog(url) : std::string(wNet::log_masking::kStars);
}

}  // namespace

int CQVCUrlRequest::PrepareForReadData() {
  if (easy_ == nullptr) return 0;
  if (downloading_request_ == 0) {
    if (legacy_commuter_ == 0) {
      if (curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CQVCUrlRequest::my_write_data_func) != CURLE_OK ||
          curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &response_) != CURLE_OK) {
        return 0;
      }
    }
    response_.Reset();
    return 1;
  }
  // A downloading request writes its body into the temporary download file.
  const Vek::CStringT<wchar_t> temporary = TemporaryDownloadPath();
  if (temporary.IsEmpty()) {
    WLOG(1, "Dw4rPz8NcE3", << "[CQVCUrlRequest::PrepareForReadData] a downloading request needs a local saving path");
    return 0;
  }
  downloading_local_file_path_ = temporary;
  if (legacy_commuter_ != 0) return 1;
  local_file_.Set(Vek::WideToUtf8(temporary.view()), easy_);
  return local_file_.DoOpenAndBind();
}

Vek::CStringT<wchar_t> CQVCUrlRequest::TemporaryDownloadPath() const {
  const bool withRequestId = master_slave_ != nullptr && legacy_commuter_ == 0;
  return MakeTemporaryDownloadPath(local_saving_path_.str(), request_id_.str(), withRequestId);
}

size_t CQVCUrlRequest::my_write_data_func(char* data, size_t size, size_t count, void* response) {
  if (response == nullptr) return 0;
  if (static_cast<CQVResponse*>(response)->AppendData(data, size, count) == 0) return 0;
  return size * count;
}

size_t CQVCUrlRequest::my_head_data_callback(char* data, size_t size, size_t count, void* headers) {
  if (headers == nullptr) return 0;
  static_cast<Vek::CVekSaftyDeque<std::string>*>(headers)->PushBack(std::string(data, size * count));
  return size * count;
}

int CQVCUrlRequest::my_curl_debug_callback(CURL* handle, curl_infotype type, char* data, size_t size,
                                           void* requestPointer) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr) return 0;
  request->UpdateTimeoutByStage(type);
  if (request->diagnostic_ == nullptr) return 0;
  wNet::RequestDiagnosticInfo* diagnostic = request->diagnostic_;
  const auto address = reinterpret_cast<uintptr_t>(request);
  if (!diagnostic->HasTracePoint(wNet::kTraceRequestAddress)) {
    wNet::RecordTraceText(diagnostic, wNet::kTraceRequestAddress, std::to_string(address));
  }
  const std::string_view text(data != nullptr ? data : "", data != nullptr ? size : 0);

  if (type == CURLINFO_HEADER_IN) {
    wNet::RecordTraceNow(diagnostic, wNet::kTraceFirstHeaderTime);
    char* ip = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0') {
      long port = 0;
      curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port);
      if (port > 65535) {
        WLOG(1, "Dg7hWq2LkS5", << "Invalid port=" << port << " this=" << address);
        return 0;
      }
      const std::string ipText(ip);
      diagnostic->SetConnectedIp(Vek::Utf8ToWide(ipText),
                                 ipText.find(':') != std::string::npos ? L"IPv6" : L"IPv4");
    }
    if (request->connection_policy_.race_sink != nullptr && !request->race_header_reported_) {
      request->race_header_reported_ = true;
      IRequestRaceObserver* sink = request->connection_policy_.race_sink;
      const Vek::CStringT<wchar_t> id = request->request_id_;
      PostTask(vorltask::kMainThreadRunner, [sink, id]() { sink->OnRequestStage(id, 2); });
    }
  } else if (type == CURLINFO_TEXT) {
    if (text.find("SSL certificate verify ok") != std::string_view::npos && request->IsCertTestingRequest() != 0) {
      if (QVCUrlRequestDriver* driver = request->GetDriver()) {
        driver->CancelRequest(request->request_id_, FS_CancelReason_Default);
        return 0;
      }
    }
    if (request->ipv6_ == 0 && text.find("Trying [") != std::string_view::npos) request->ipv6_ = 1;
  }

  // A new request phase (a body going out without form files, or the header of a GET, which also
  // starts every redirect hop) begins with an empty list of response header lines.
  if (!request->response_headers_.IsEmpty()) {
    const bool newPhase = (type == CURLINFO_DATA_OUT && request->post_file_items_.empty()) ||
                          (type == CURLINFO_HEADER_OUT && request->verb_ == RequestVerb_Get);
    if (newPhase) {
      WLOG(4, "Dh3jYm8QpT1", << "[my_curl_debug_callback] This:" << address << " type:" << static_cast<int>(type));
      request->response_headers_.Clear();
    }
  }

  if (type == CURLINFO_DATA_IN) {
    if (request->connection_policy_.race_sink != nullptr && !request->race_data_reported_) {
      request->race_data_reported_ = true;
      IRequestRaceObserver* sink = request->connection_policy_.race_sink;
      const Vek::CStringT<wchar_t> id = request->request_id_;
      PostTask(vorltask::kMainThreadRunner, [sink, id]() { sink->OnRequestStage(id, 1); });
    }
    wNet::RecordTraceNow(diagnostic, wNet::kTraceFirstDataTime);
    if (request->downloading_request_ != 0 && request->download_start_tick_.is_null()) {
      request->download_start_tick_ = Vek::TimeTicks::Now();
    }
  }

  if (text.empty()) return 0;
  const bool skipped = type == CURLINFO_SSL_DATA_IN || type == CURLINFO_SSL_DATA_OUT ||
                       (type == CURLINFO_DATA_IN && request->downloading_request_ != 0);
  if (skipped) return 0;
  const char* typeText = InfoTypeText(type);
  if (text.size() <= kMaxLoggedDebugText && typeText != nullptr &&
      !(request->contains_pii_ != 0 && type == CURLINFO_DATA_IN)) {
    std::string masked(text);
    wNet::log_masking::RemoveSensitiveDataForLogging(masked, type);
    wNet::log_masking::ReplaceEmailUrlPII(masked);
    WLOG(3, "Dk5nBv1XcR7", << "[CURL-LOG] This:" << address << typeText << ": " << masked);
  }
  request->event_ctx_.response_header_count = static_cast<int>(request->response_headers_.Size());
  return 0;
}

void CQVCUrlRequest::UpdateTimeoutByStage(curl_infotype type) {
  const bool applies = (downloading_request_ != 0 && !local_saving_path_.IsEmpty()) || url_loader_client_ != nullptr;
  if (!applies || easy_ == nullptr) return;
  if (type == CURLINFO_HEADER_OUT && transfer_timeout_stage_ == 0) {
    // The server has 30 seconds to answer once the request has gone out.
    transfer_timeout_stage_ = 1;
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 30000L);
  } else if (type == CURLINFO_HEADER_IN && transfer_timeout_stage_ != 0) {
    transfer_timeout_stage_ = 0;
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 0L);
  }
}

int CQVCUrlRequest::my_curl_sockopt_callback(void* requestPointer, curl_socket_t socket, curlsocktype purpose) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr) return CURL_SOCKOPT_OK;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    // A new connection: the body sink starts again from nothing.
    if (request->local_file_.IsOpen()) {
      request->local_file_.Rewind();
    } else if (request->dec_stream_ != nullptr) {
      request->dec_stream_->Reset(0);
    } else {
      request->response_.Reset();
    }
  }
  long status = 0;
  char* effective = nullptr;
  curl_easy_getinfo(request->easy_, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(request->easy_, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string effectiveUrl = effective != nullptr ? effective : "";
  const bool redirect = IsRedirectStatus(status) && !effectiveUrl.empty() && effectiveUrl != request->url_.str();
  if (redirect) {
    wNet::RecordTraceInt(request->diagnostic_, wNet::kTraceRedirected, 1);
    wNet::RecordTraceText(request->diagnostic_, wNet::kTraceRedirectUrl, MaskUrl(effectiveUrl));
    Vek::WValue::Dict params;
    params.Set("source_url", MaskUrl(request->url_.view())).Set("redirect_url", MaskUrl(effectiveUrl));
    request->event_log_.AddEntry(69, 0, ns_event_log::EventLogPhase_None, params);
  }
  WLOG(4, "Sk2vNf6TpQ8", << " fd: " << socket << " purpose:" << static_cast<int>(purpose)
                         << " This:" << reinterpret_cast<uintptr_t>(request) << " response_code:" << status);
  request->event_log_.AddEntry(61, 0, ns_event_log::EventLogPhase_None);
  return CURL_SOCKOPT_OK;
}

}  // namespace QV_webservice::httprequest
