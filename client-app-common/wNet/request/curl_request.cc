// CQVCUrlRequest: construction with its defaults, destruction, the driver binding, task posting,
// the simple accessors and the masking entry points.
#include "wNet/request/curl_request.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/task.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/download_stream_handle.h"
#include "wNet/filexfer/url_loader_client.h"
#include "wNet/filexfer/xfer_buffer_pool.h"
#include "wNet/request/easy_handle_pool.h"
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

// Easy handles of finished requests, reset to libcurl's defaults, which new requests take before
// making one: making and freeing a handle is a fifth of what a request costs the thread that makes
// and deletes it. Only handles that carry nothing of their last request into the next are given
// back (CQVCUrlRequest::HandleReusable); a reset handle holds no option, header list, body or
// callback of anyone. Any thread: the lock is held only to push or pop. The pool lives until the
// process ends (its handles with it), so no request made or deleted during exit finds it gone.
class EasyHandlePool {
 public:
  static EasyHandlePool& Instance() {
    static auto* const pool = new EasyHandlePool();
    return *pool;
  }
  // An idle handle, or null when there is none.
  CURL* Take() {
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.empty()) return nullptr;
    CURL* easy = idle_.back();
    idle_.pop_back();
    return easy;
  }
  // Keeps `easy` (already reset); false when the pool is full and the caller frees it.
  bool Give(CURL* easy) {
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.size() >= kMaxIdle) return false;
    idle_.push_back(easy);
    return true;
  }

 private:
  // Enough for a host that makes each request as another one ends; a burst beyond it frees the rest.
  static constexpr size_t kMaxIdle = kMaxIdleEasyHandles;
  std::mutex lock_;
  std::vector<CURL*> idle_;
};

std::atomic<uint64_t> g_easy_handles_made{0};

}  // namespace

uint64_t EasyHandlesMadeForTesting() { return g_easy_handles_made.load(std::memory_order_relaxed); }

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
  easy_ = EasyHandlePool::Instance().Take();
  if (easy_ == nullptr) {
    easy_ = curl_easy_init();
    g_easy_handles_made.fetch_add(1, std::memory_order_relaxed);
  }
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
    if (HandleReusable()) {
      curl_easy_reset(easy_);
      if (!EasyHandlePool::Instance().Give(easy_)) curl_easy_cleanup(easy_);
    } else {
      curl_easy_cleanup(easy_);
    }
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

bool CQVCUrlRequest::HandleReusable() {
  if (handle_use_ != HandleUse::kFinished || web_socket_ != 0 || downloading_request_ != 0 ||
      file_transfer_request_ != 0 || commuter_session_ != 0 || legacy_commuter_ != 0 || imap_response_ != nullptr ||
      GetCurlErrorCode() != CURLE_OK) {
    return false;
  }
  // libcurl's account of the last transfer: one exchange over plain HTTP that left no OS error
  // behind (a reset keeps the TLS session cache and the last OS error).
  long redirects = -1;
  long osErrno = -1;
  char* scheme = nullptr;
  return curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK && redirects == 0 &&
         curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno == 0 &&
         curl_easy_getinfo(easy_, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
         strcasecmp(scheme, "http") == 0;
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
