// CQVCUrlRequest: construction with its defaults, destruction, the driver binding, task posting,
// the simple accessors and the masking entry points.
#include "wNet/request/curl_request.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/task.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/download_stream_handle.h"
#include "wNet/filexfer/url_loader_client.h"
#include "wNet/filexfer/xfer_buffer_pool.h"
#include "wNet/request/helpers/cipher_stream_factory.h"
#include "wNet/request/helpers/user_agent.h"
#include "wNet/request/log_masking.h"
#include "wnetutils/vorl_url_utils.h"

namespace QV_webservice::httprequest {

namespace {

// The key of the library's own request tasks.
constexpr vorltask::QXTUniqueKey kRequestTaskKey = wNet::kLibraryTaskKey;
// The only schemes a request speaks, for its URL and for every redirect (WebSocket URLs connect
// as http and https). Any other URL fails at once with CURLE_UNSUPPORTED_PROTOCOL (1); only a
// request given an IMAP command also speaks imap (SetIMAPCommand).
constexpr const char* kRequestProtocols = "http,https";

}  // namespace

CQVCUrlRequest::CQVCUrlRequest(int downloadingRequest, int fileTransferRequest,
                               const Vek::CStringT<wchar_t>& localSavingPath, int ignoreProxy, int webSocket,
                               int option)
    : downloading_request_(downloadingRequest),
      file_transfer_request_(fileTransferRequest),
      web_socket_(webSocket),
      ignore_proxy_(ignoreProxy),
      option_(option),
      local_saving_path_(localSavingPath) {
  event_ctx_.event_log = &event_log_;
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    WLOG(1, "Cq4dR7nT2wX", << "CQVCUrlRequest::CQVCUrlRequest Failed to create CURL object" << ", "
                           << "m_errorBuff" << " = " << error_buffer_);
    return;
  }
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, kRequestProtocols);
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, kRequestProtocols);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
  if (web_socket_ == 0) SetTransferTimeout(120);
  SetDefaultUserAgent();
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy_, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
  (void)InstallCurlCallbacks();  // a refused option shows again, and fails, at preparation
}

CQVCUrlRequest::~CQVCUrlRequest() {
  // 1. The asynchronous proxy resolution is cancelled and the adapter dropped.
  ReleaseAsyncProxy();
  // The transfer clients and the buffer pool forget this request before it goes.
  wXfer::XferBufferPool::Instance().RemoveWaiter(this);
  if (url_loader_client_ != nullptr) {
    if (auto handle = url_loader_client_->GetDownloadStreamHandle()) handle->SetRequest(nullptr);
  }
  wXfer::XferBufferPool::Instance().Release(staging_buffer_);
  staging_buffer_ = nullptr;
  // 2. Form, posted paths, handle and body.
  post_file_paths_.clear();
  if (easy_ != nullptr) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  curl_mime_free(form_);  // after the handle that used it
  form_ = nullptr;
  FreePostData();
  // 3. Header lists, the zip file built for the body, the deciphering streams.
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  curl_slist_free_all(proxy_header_list_);
  proxy_header_list_ = nullptr;
  zip_archive_.reset();
  CVorlEncDecFileStreamFactory::FreeDecFileStream(dec_stream_);
  dec_stream_ = nullptr;
  for (Vek::IVorlDecFileStream* stream : dec_streams_) CVorlEncDecFileStreamFactory::FreeDecFileStream(stream);
  dec_streams_.clear();
  // 4. Resolve list and the driver.
  curl_slist_free_all(custom_resolve_list_);
  custom_resolve_list_ = nullptr;
  AttachDriver(nullptr);
  // 5. Secrets are wiped before the members go.
  cookie_wpk_.Empty();
  cookie_mtg_track_id_.Empty();
  cookie_wak_.Empty();
  proxy_user_.Empty();
  proxy_password_.Empty();
  session_key_.Empty();
  ClearFileStream();
}

void CQVCUrlRequest::SetDefaultUserAgent() {
  if (easy_ == nullptr) return;
  user_agent_ = QV_webservice::CQXUserAgentUtil().GetDefaultUserAgent(std::string());
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent_.c_str());
}

void CQVCUrlRequest::AttachDriver(QVCUrlRequestDriver* driver) {
  Vek::CAutoLock guard(driver_lock_);
  driver_ = driver;
}

QVCUrlRequestDriver* CQVCUrlRequest::GetDriver() {
  Vek::CAutoLock guard(driver_lock_);
  return driver_;
}

void CQVCUrlRequest::PostTask(const std::string& runnerName, std::function<void()>&& task) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr || !task) return;
  vorltask::TaskAttr attr;
  attr.name = wNet::MakeTaskLocation(__FILE__, 2569, "");
  attr.unique_key = kRequestTaskKey;
  attr.immediate = 1;
  std::shared_ptr<vorltask::ITask> posted = vorltask::CreateVorlTask(std::move(attr), std::move(task));
  if (posted) manager->PostTask(runnerName, posted);
}

void CQVCUrlRequest::SetExpectedHTTPVersion(int httpVersion) {
  if (easy_ == nullptr) return;
  if (curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(httpVersion & 0xFF)) == CURLE_OK) {
    expected_http_version_ = httpVersion;
  }
}

int CQVCUrlRequest::GetProtocolVersion() {
  long version = 0;
  if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
  return static_cast<int>(version & 0xFF);
}

int CQVCUrlRequest::GetPostData(void*& data, unsigned& length) const {
  if (post_.data == nullptr || post_.length == 0) return 0;
  data = post_.data;
  length = post_.length;
  return 1;
}

IWPAdvDownloadingProgress* CQVCUrlRequest::GetAdvDownloadingProgress(double& total, double& now) const {
  total = last_total_;
  now = last_now_;
  return progress_listener_;
}

IDownloadContentListenter* CQVCUrlRequest::GetDownloadingContentListener(double& total, double& now) const {
  total = last_total_;
  now = last_now_;
  return content_listener_;
}

void CQVCUrlRequest::ResetLocalFile() { local_file_.Rewind(); }

int CQVCUrlRequest::GetCurlErrorCode() {
  Vek::CAutoLock guard(lock_);
  return curl_code_;
}

void CQVCUrlRequest::InitCurlErrorCode(int code) {
  Vek::CAutoLock guard(lock_);
  curl_code_ = code;
}

Vek::CStringT<char> CQVCUrlRequest::GetCurlErrorMessage() {
  return curl_easy_strerror(static_cast<CURLcode>(GetCurlErrorCode()));
}

int CQVCUrlRequest::GetSystemErrorCode() {
  Vek::CAutoLock guard(lock_);
  return os_errno_;
}

Vek::CStringT<char> CQVCUrlRequest::GetCurrCertInfo() {
  Vek::CAutoLock guard(lock_);
  return cert_info_text_;
}

FS_CancelReason CQVCUrlRequest::GetCancelReason() {
  Vek::CAutoLock guard(lock_);
  return cancel_reason_;
}

Vek::CStringT<char> CQVCUrlRequest::CheckCAPath(const Vek::CStringT<wchar_t>& /*path*/) const {
  return Vek::CStringT<char>();
}

void CQVCUrlRequest::NotifyWriteAble() {
  bool resumed = false;
  {
    Vek::CAutoLock guard(lock_);
    resumed = receive_pause_state_ == 2;
  }
  ResumeCurlExe();
  if (!resumed) return;
  // The paused transfer waits in its worker's poll, which no socket of its own wakes: the worker is
  // woken now (under the driver lock, so a worker detaching itself waits for this call).
  Vek::CAutoLock guard(driver_lock_);
  if (driver_ != nullptr) driver_->WakeUp();
}

namespace {
std::atomic<bool> g_security_issue_resolve_710{false};
}  // namespace

void CQVCUrlRequest::SetSecurityIssueResolve710(bool on) { g_security_issue_resolve_710.store(on); }

bool CQVCUrlRequest::SecurityIssueResolve710() { return g_security_issue_resolve_710.load(); }

const Vek::CStringT<char>& CQVCUrlRequest::MaskedUrlForLog() const {
  // Asked at preparation and again at completion, for the same URL.
  if (masked_url_made_ && masked_url_of_ == url_) return masked_url_for_log_;
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  masked_url_for_log_ = utils != nullptr ? Vek::CStringT<char>(utils->MaskUrlForLog(url_.view())) : Vek::CStringT<char>();
  masked_url_of_ = url_;
  masked_url_made_ = utils != nullptr;
  return masked_url_for_log_;
}

void CQVCUrlRequest::ReplaceValue(Vek::CStringT<char>& text, const char* key, const char* replacement,
                                  bool headerMode) {
  std::string work = text.str();
  wNet::log_masking::ReplaceValue(work, key, replacement, headerMode);
  text = std::move(work);
}

void CQVCUrlRequest::ReplaceEmailUrlPII(Vek::CStringT<char>& text) {
  std::string work = text.str();
  wNet::log_masking::ReplaceEmailUrlPII(work);
  text = std::move(work);
}

void CQVCUrlRequest::RemoveSensitiveDataForLogging(Vek::CStringT<char>& text, curl_infotype type) {
  std::string work = text.str();
  wNet::log_masking::RemoveSensitiveDataForLogging(work, type);
  text = std::move(work);
}

}  // namespace QV_webservice::httprequest
