// One HTTP(S) exchange on one libcurl easy handle: `CQVCUrlRequest`.
//
// Every request object owns exactly one CQVCUrlRequest by value. The caller fills it on its own
// thread (URL, verb, headers, cookies, body, download path, policies); then one thread at a time
// drives it: a worker thread (`PrepareToExecute`, the worker's multi handle, `ExecuteComplete`) or
// the caller's thread (`SyncEmitRequest`). A request may be prepared and executed several times
// (next proxy, credentials, IPv4 retry); each completion increments the emit count and each
// preparation resets the per-run state.
//
// Lifecycle map: the steps of one request, where each lives and which thread runs it.
//
//   1. Construction        curl_request.cc            the owner's thread
//      The easy handle with its defaults (time-outs, redirects, User-Agent, verbose text) and
//      the first InstallCurlCallbacks.
//   2. Building            the owner's thread, before any driver runs
//      URL, verb, headers, raw bodies ........... curl_request_building.cc
//      multipart forms, files, upload client .... curl_request_forms.cc
//      identity, cookies, session key, IMAP ..... curl_request_identity.cc
//      TLS, connection and content policies ..... curl_request_tls.cc
//      proxy list and proxy credentials ......... curl_request_proxy.cc
//      texts to sign, signature header .......... request_signing.cc
//      listeners and download clients ........... curl_request_transfer.cc
//   3. Preparation         curl_request_execution.cc  the driving thread
//      PrepareToExecute (event 38 opened, per-run state reset, proxy applied) ->
//      WrapperPreEmitRequest -> PreEmitRequest: PrepareForReadData picks the body sink
//      (curl_request_callbacks.cc) and InstallCurlCallbacks installs every libcurl callback from
//      one table (curl_request_callback_table.cc); cookies, method, body and header lists follow.
//      With the host's asynchronous proxy module, the proxy step parks the request (result 3) until
//      the adapter's answer; ContinueAfterAsyncProxy goes on (curl_request_async_proxy.cc).
//   4. Transfer            the driving thread
//      SyncEmitRequest runs curl_easy_perform here (curl_request_execution.cc); a worker adds
//      GetEasyHandle() to its multi handle instead. libcurl then calls back:
//      debug text, socket gate, redirect gate, body sinks ... curl_request_callbacks.cc
//      network timeline from the debug text ................ curl_debug_timeline.cc
//      download stream, header sinks, progress, pause ....... curl_request_transfer.cc
//      Other threads only cancel (CancelRequest) or, from the download reader, NotifyWriteAble.
//   5. Completion          curl_request_completion.cc the driving thread
//      ExecuteComplete -> AfterEmitRequest: status, connection facts, trace points, certificate
//      or proxy-authentication verdict, body and download file put in place; then event 77.
//      Gzip bodies are decoded here (curl_request_content_policy.cc).
//   6. Diagnostics         read by the owner after completion
//      trace points (trace_points.h, request_diagnostic_info.h), event-log types
//      (event_log_types.h), race stages (race_stages.h), completion codes (completion_codes.h),
//      masking of everything logged (log_masking.h).
//   Hand-over to the transfer engine instead of 3 to 5: curl_request_commuter.cc.
//   Steps 3 to 5 run on one thread at a time; in checked builds a second thread starting one of
//   them while another runs stops the process (driver_checker.h).
//
// Threads: other threads touch a request only through its locked members: cancellation, the
// CURLcode, OS error and cancel-reason readers, the proxy-authentication predicates and the
// receive-pause state take the request lock; the driver pointer takes the driver lock; the
// asynchronous-proxy callback takes its own lock. Tasks posted with `PostTask` carry copies of the
// request id, never a pointer to the request.
//
// Logging: every URL, header and body that reaches the log passes the masking of log_masking.h.
#pragma once

#include <curl/curl.h>
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "veklib/critical.h"
#include "veklib/cstring.h"
#include "veklib/event_log.h"
#include "veklib/safty_deque.h"
#include "veklib/sensitive_string.h"
#include "veklib/vek_time.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/filexfer/stream_write_able_observer.h"
#include "wNet/proxy/proxy_host.h"
#include "wNet/request/curl_event_context.h"
#include "wNet/request/curl_request_driver.h"
#include "wNet/request/driver_checker.h"
#include "wNet/request/helpers/download_file.h"
#include "wNet/request/helpers/file_stream.h"
#include "wNet/request/helpers/form_file_items.h"
#include "wNet/request/helpers/sse_parser.h"
#include "wNet/request/helpers/zip_packing.h"
#include "wNet/request/request_listeners.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wNet/request/request_policies.h"
#include "wNet/request/request_types.h"
#include "wNet/request/response_buffer.h"
#include "wNet/wnet_export.h"
#include "wbtls/curl.h"

namespace wXfer {
class URLLoaderClient;
class UploadRequestClient;
}  // namespace wXfer

namespace QV_webservice::httprequest {

struct _wRequestMasterSlaveInfo;
class AsyncProxyAdapter;

// One part of a multipart form built field by field.
struct MultipartField {
  int kind = 0;  // 0 text, 1 file stream
  Vek::CStringT<char> name;
  Vek::CStringT<char> value;
  Vek::CStringT<char> file_name;
  Vek::CStringT<char> content_type;
  int64_t size = 0;
};

class WNET_EXPORT CQVCUrlRequest : public wXfer::StreamWriteAbleObserver {
 public:
  // Connection events; the request keeps the pointer and never calls it.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnConnectionStarted(const Vek::CStringT<wchar_t>& requestId) = 0;
    virtual void OnConnectionEstablished(const Vek::CStringT<wchar_t>& requestId) = 0;
    virtual void OnConnectionClosed(const Vek::CStringT<wchar_t>& requestId) = 0;
  };

  // Content type of a raw body.
  enum EncodedType : int {
    EncodedType_FormUrlEncoded = 0,  // "application/x-www-form-urlencoded;charset=UTF-8"
    EncodedType_Protobuf = 1,        // "application/x-protobuf;charset=UTF-8"
    EncodedType_Json = 2,            // "application/json;charset=UTF-8"
    EncodedType_Xml = 3,             // "text/xml; charset=utf-8"
    EncodedType_None = 4,            // no content-type line
  };
  // Content encoding of a raw body.
  enum ContentEncodingType : int {
    ContentEncoding_None = 0,  // sent as is
    ContentEncoding_Gzip = 1,  // compressed, with "Content-Encoding: gzip"
  };

  // Bodies longer than this clear the request's time-outs.
  static constexpr uint32_t kLargeUploadBytes = 131071;
  // Completions after which retries stop.
  static constexpr int kMaxEmitCount = 8;

  CQVCUrlRequest(int downloadingRequest, int fileTransferRequest, const Vek::CStringT<wchar_t>& localSavingPath,
                 int ignoreProxy, int webSocket, int option);
  ~CQVCUrlRequest();
  CQVCUrlRequest(const CQVCUrlRequest&) = delete;
  CQVCUrlRequest& operator=(const CQVCUrlRequest&) = delete;

  // ---- Driver, tasks and simple accessors --------------------------------------------------
  void AttachDriver(QVCUrlRequestDriver* driver);
  QVCUrlRequestDriver* GetDriver();
  // Posts `task` to the named runner under the library's request-task key (32).
  static void PostTask(const std::string& runnerName, std::function<void()>&& task);

  void SetExpectedHTTPVersion(int httpVersion);
  // The libcurl HTTP version (CURL_HTTP_VERSION_*) asked for.
  int GetExpectedHTTPVersion() const { return expected_http_version_; }

  ns_event_log::EventLogWithSource& GetLogWithSource() { return event_log_; }
  wNet::CurlEventContext& GetEventCtx() { return event_ctx_; }
  const Vek::CStringT<wchar_t>& GetRequestID() const { return request_id_; }
  std::vector<Vek::CStringT<wchar_t>> GetCachedHeaders() const { return cached_headers_; }
  void SetAsCertTestingRequest(int flag) { cert_testing_ = flag; }
  // Non-zero for a certificate-testing request (cancelled once the certificate is verified).
  int IsCertTestingRequest() const { return cert_testing_; }
  std::shared_ptr<wXfer::URLLoaderClient> getURLLoaderClient() const { return url_loader_client_; }
  std::shared_ptr<wXfer::UploadRequestClient> getResUploaderClient() const { return upload_client_; }
  // True once an event-stream listener was set (also after it was detached).
  bool IsSseRequest() const { return sse_request_.load(std::memory_order_acquire); }
  // Makes the request an event-stream request (a non-null listener), or detaches the listener
  // (null); always 1. Any thread: event delivery runs under the same lock, so once this returns
  // the previous listener hears nothing more from this request.
  int SetSSeMessageListenter(wNet::ISSeServiceListener* listener);
  void UpdateProxyPolicy(int policy) { proxy_policy_override_ = policy; }
  // The caller's speed limit in bytes per second; -1 when none was set.
  int GetSessionMaxSpeed() const { return session_max_speed_; }
  unsigned GetContentOffset() const { return content_offset_; }
  const Vek::CStringT<char>& GetReturnJSSessionID() const { return returned_cred_cookie_; }
  unsigned GetUploadedFileSize() const { return uploaded_size_; }
  // Non-zero for a file-transfer request (construction flag).
  int IsFileTransferRequest() const { return file_transfer_request_; }
  // The HTTP status of the last completion; 0 before one (or without an answer).
  int GetResponseCode() const { return http_status_; }
  const wNet::RequestMonitorInfo_s& GetMonitorInfoW() const { return monitor_; }
  void legacyCommuterLogic() { legacy_commuter_ = 1; }
  // Hands the request to the process-wide transfer engine instead of a worker (the runner's choice
  // for commuter requests). 1 when the engine took the session (the request comes back through
  // `sink`); 0 when it refused it or none runs. On the thread that owns the request. `key`
  // enciphers the session's resume files; it is kept only in wiped strings.
  [[nodiscard]] int addCommuterSession(commuter::commuter_sink_t* sink, const Vek::CStringT<wchar_t>& sessionId,
                                       const void* owner, unsigned flags, const Vek::CSensitiveStringT<char>& key);
  // The session record that addCommuterSession hands over; no engine is involved.
  commuter::commuter_session_attr_t BuildCommuterSession(const Vek::CStringT<wchar_t>& sessionId, unsigned flags,
                                                         const Vek::CSensitiveStringT<char>& key);
  // 1 once addCommuterSession handed the request to the transfer engine.
  int IsCommuterSession() const { return commuter_session_; }
  // The transfer engine writes this download's body and keeps its temporary and resume files for a
  // later resume: the request leaves them alone when it fails.
  bool EngineWritesDownload() const {
    return commuter_session_ != 0 && legacy_commuter_ != 0 && downloading_request_ != 0;
  }
  void setCommuterMlpupldattr(const commuter::commuter_mlpupld_attr_t& attr) { mlpupld_attr_ = attr; }
  void SetDownloadOffset(uint64_t start, uint64_t end) {
    download_offset_start_ = start;
    download_offset_end_ = end;
  }
  void SetFileServiceSink(IVorlFileServiceSink* sink) { file_service_sink_ = sink; }
  // Non-zero for a downloading request (the body goes to a file or stream).
  int IsDownloadingReq() const { return downloading_request_; }
  void SetDownloadingReq(int flag) { downloading_request_ = flag; }
  void SetlocalSavingPath(const Vek::CStringT<wchar_t>& path) { local_saving_path_ = path; }
  const Vek::CStringT<wchar_t>& GetLocalSavingPath() const { return local_saving_path_; }
  const Vek::CStringT<wchar_t>& GetDownloadFileSha256() const { return download_sha256_; }
  // 1 once a download completed whole and was put in place; else 0.
  int IsDownloadSuccess() const { return download_success_; }
  const Vek::CStringT<wchar_t>& GetLocalAddress() const { return local_address_; }
  void SetCompoundWinCondition(int condition) { compound_win_condition_ = condition; }
  void SetAsOrphanedJob(uint8_t flag) { orphaned_ = flag; }
  // Non-zero once the request was marked as an orphaned job (its owner no longer waits).
  uint8_t AmIOrphaned() const { return orphaned_; }
  const Vek::CStringT<wchar_t>& GetOriginalMasterRequestID() const { return first_master_request_id_; }
  _wRequestMasterSlaveInfo* GetMasterSlaveInfo() const { return master_slave_.get(); }
  void SetMasterSlaveInfo(std::shared_ptr<_wRequestMasterSlaveInfo> info) { master_slave_ = std::move(info); }
  // The HTTP version of the last transfer: the low 8 bits of CURLINFO_HTTP_VERSION.
  int GetProtocolVersion();
  void SetConnectionEventDelegate(Delegate* delegate) { delegate_ = delegate; }
  const Vek::CStringT<char>& GetRedirectUrl() const { return redirect_url_; }
  std::string GetPrimaryIP() const { return primary_ip_; }
  // True when libcurl tried an IPv6 address for this request.
  bool UseIPv6() const { return ipv6_ == 1; }
  void SetRequestDiagnosticObj(wNet::RequestDiagnosticInfo* record) { diagnostic_ = record; }
  wNet::RequestDiagnosticInfo* GetRequestDiagnosticObj() const { return diagnostic_; }
  const Vek::CStringT<char>& GetUrl() const { return url_; }
  RequestVerb GetVerb() const { return verb_; }
  // The raw post body; 1 with data and length set, 0 when there is none.
  int GetPostData(void*& data, unsigned& length) const;
  IWPAdvDownloadingProgress* GetAdvDownloadingProgress(double& total, double& now) const;
  IDownloadContentListenter* GetDownloadingContentListener(double& total, double& now) const;
  void QuickExitRequest() { quick_exit_ = 1; }
  void ResetLocalFile();
  // The CURLcode of the last transfer (under the request lock); 0 before one.
  int GetCurlErrorCode();
  void InitCurlErrorCode(int code);
  Vek::CStringT<char> GetCurlErrorMessage();
  // The OS error number of the last transfer (under the request lock); 0 when none.
  int GetSystemErrorCode();
  Vek::CStringT<char> GetCurrCertInfo();
  const Json::Value& GetCertInfoJson() const { return cert_info_json_; }
  const char* GetResponseData() const { return response_.GetData(); }
  uint32_t GetResponseDataLen() const { return response_.GetDataLen(); }
  CQVResponse& GetResponse() { return response_; }
  // The reason CancelRequest gave (under the request lock); FS_CancelReason_None while not cancelled.
  FS_CancelReason GetCancelReason();
  Vek::CStringT<char> CheckCAPath(const Vek::CStringT<wchar_t>& path) const;
  // The request's easy handle (null when it could not be created); for the worker's multi handle.
  CURL* GetEasyHandle() const { return easy_; }

  // ---- Building the request ----------------------------------------------------------------
  void SetUrl(const Vek::CStringT<char>& url) { url_ = url; }
  void SetVerb(RequestVerb verb, const Vek::CStringT<wchar_t>& requestId);
  // Applies the stored URL (CURLOPT_URL); 1 when libcurl accepts it, 0 otherwise.
  [[nodiscard]] int SetRequestURL();
  void SetUserAgent(const Vek::CStringT<wchar_t>& userAgent);
  void SetHttpAuthType(unsigned authType);
  void SetFollowLocation(int follow);
  void SetUsernamePassword(const Vek::CStringT<wchar_t>& user, const Vek::CSensitiveStringT<wchar_t>& password);
  void SetAsNeedFreshConnection(int fresh);
  // Appends a request header line. 0 for an empty line or when the list cannot grow; 1 when the
  // header list exists (also when a second "QX-CID" is ignored).
  [[nodiscard]] int AddHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                const Vek::CStringT<wchar_t>& value);
  // AddHeader for a line the caller keeps made in UTF-8 too, with its value (`utf8Value`), as the
  // lines every request carries are: the same checks and effects without converting them again.
  [[nodiscard]] int AddMadeHeader(const Vek::CStringT<wchar_t>& line, const std::string& utf8Line,
                                  const Vek::CStringT<wchar_t>& name, const std::string& utf8Value);
  // Appends a line sent to the proxy only; 0 for an empty line, else whether the list exists.
  [[nodiscard]] int AddProxyHeader(const Vek::CStringT<wchar_t>& line);
  // 1 when some request header line contains `text`, else 0.
  int HeaderFind(const char* text) const;
  // Sets a request cookie (replacing one of that name); 1, or 0 when name or value is empty.
  [[nodiscard]] int AddCookie(const Vek::CStringT<wchar_t>& name, const Vek::CSensitiveStringT<char>& value);
  // 1 when the cookie was there and is gone; 0 when the name is empty or absent.
  int RemoveCookie(const Vek::CStringT<wchar_t>& name);
  // The raw body: borrowed, or copied when `copy` is non-zero. 1 when stored; 0 when a copy failed.
  [[nodiscard]] int AddPostContent(void* data, unsigned length, int copy, EncodedType encodedType,
                     ContentEncodingType contentEncoding);
  // A file posted as the form part "file" (several files are zipped first); always 1.
  int AddPostFile(const Vek::CStringT<wchar_t>& path);
  // A file posted as its own form part; 1 when every text is non-empty, else 0.
  [[nodiscard]] int AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                  const Vek::CStringT<wchar_t>& contentType);
  // A memory block (kept alive by the caller until the request is done) posted as a form part.
  [[nodiscard]] int AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                  const Vek::CStringT<wchar_t>& contentType, const void* data, int64_t size);
  // A form key value; 1, or 0 when key or value is empty.
  [[nodiscard]] int AddPostKeyValue(const Vek::CStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& value);
  // The same with a secret value (wiped with the request).
  [[nodiscard]] int AddPostKeyValueSensitive(const Vek::CStringT<wchar_t>& key, const Vek::CSensitiveStringT<wchar_t>& value);
  // 1 when a posted form key equals `key` without regard to case, else 0.
  int FormKeyFind(const char* key) const;
  // 1 when a request cookie's name equals `name` without regard to case, else 0.
  int CookieFind(const char* name) const;
  // Replaces the first header line holding `name` with `line` (or appends it); 1, or 0 when line
  // or name is empty.
  int UpdateHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                   const Vek::CStringT<wchar_t>& value);
  void SetAccessToken(const Vek::CSensitiveStringT<wchar_t>& token);
  void SetEnableWinExtendProtectedAuth(int enable);
  void SetEnableHandleRedirectProxy(int enable);
  void SetConnectOnly();
  void SetIMAPCommand(const std::string& command, std::string& response);
  void SetMandatoryAddPostKeyValue(int flag) { mandatory_add_post_key_value_ = flag; }
  void BeginMultipartForm();
  void AddMultipartTextField(const Vek::CStringT<char>& name, const Vek::CStringT<char>& value);
  // A field whose bytes come from the upload client (setResUploaderClient).
  void AddMultipartFileStream(const Vek::CStringT<char>& name, const Vek::CStringT<char>& fileName,
                              const Vek::CStringT<char>& contentType, int64_t size);
  // Asks for the upload client's progress and seek callbacks (no time-out then); 0 without a
  // handle, else 1.
  int SetUploadingCallbacks();
  // An enciphered file to send or receive; 1 when accepted, 0 for an unusable item.
  [[nodiscard]] int AddEncryptedFileItem(const wNet::FileTransferOverE2EInfo_s& item);
  void SetAsNeedParseResponseHead();
  // 1 with `value` set when the header line's name equals `key` without regard to case; 0 when
  // line or key is empty, the line has no ":" or another name.
  static int ParseHeadWithKeyForLine(const Vek::CStringT<char>& line, const Vek::CStringT<char>& key,
                                     Vek::CStringT<char>& value);
  // The value of the first response header named `key`; 1 when found, else 0.
  int GetResponseHead(const Vek::CStringT<char>& key, Vek::CStringT<char>& value);
  // The values of every response header named `key`, in order; 1 when any, else 0.
  int GetResponseHead(const Vek::CStringT<char>& key, std::vector<Vek::CStringT<char>>& values);
  Vek::CVekSaftyDeque<std::string>& GetAllResponseHead() { return response_headers_; }
  void GetAllResponseHead(std::multimap<std::string, std::string>& out);
  void GetAllResponseHead(std::map<std::string, std::string>& out);
  // A cookie the server set (ParseCookies).
  struct CookieItem_s {
    Vek::CStringT<char> value;
    Vek::CStringT<char> domain;
    Vek::CStringT<char> path;
    int http_only = 0;
    int secure = 0;
    int64_t expires = 0;
  };
  // The cookies named in `names` that the server set; always 1.
  int ParseCookies(const std::set<Vek::CStringT<char>>& names, std::map<Vek::CStringT<char>, CookieItem_s>& out);
  void SinkFileSize(const Vek::CStringT<wchar_t>& path);
  // Percent-encoding on the request's handle (`out` emptied first): 1 done or empty input, 0 when
  // escaping failed. The _s forms need no handle; UrlDecode_s turns "+" into a blank when asked.
  [[nodiscard]] int UrlEncode(const Vek::CStringT<char>& text, Vek::CStringT<char>& out);
  [[nodiscard]] int UrlEncode(const Vek::CSensitiveStringT<char>& text, Vek::CSensitiveStringT<char>& out);
  [[nodiscard]] static int UrlEncode_s(const Vek::CStringT<char>& text, Vek::CStringT<char>& out);
  [[nodiscard]] static int UrlEncode_s(const Vek::CSensitiveStringT<char>& text, Vek::CSensitiveStringT<char>& out);
  [[nodiscard]] static int UrlDecode_s(const Vek::CStringT<char>& text, Vek::CStringT<char>& out, int plusAsSpace);
  // A copy of the response header lines, in the order received.
  std::vector<std::string> GetResponseHeaderLines();
  // A copy of the request's own header lines, in order (a WebSocket upgrade writes them itself).
  std::vector<std::string> GetRequestHeaderLines() const;
  // The URL libcurl is given: the request's, with ws and wss as http and https for a WebSocket request.
  std::string TransportUrl() const;

  // ---- Signing (texts the host signs itself, and its signature header) ---------------------------
  // User-Agent, "QX-CAP", then "QX-JACID" and "QX-CID" when set; trimmed, no separators.
  void GenSignString_Header(Vek::CStringT<char>& out);
  // The cookies "wpk", "_QX_MTG_TRACK_ID", then "wak" when set; trimmed, no separators.
  void GenSignString_Cookie(Vek::CSensitiveStringT<char>& out);
  // The raw body, else the post values in case-insensitive key order; unchanged without either.
  void GenSignString_PostData(Vek::CSensitiveStringT<char>& out);
  // Replaces the first header line holding `marker` with `line`, or appends it; nothing for an
  // empty line. The one place header lines are replaced (the bearer token and UpdateHeader too).
  void DoUpdateHead(const Vek::CStringT<char>& line, const Vek::CStringT<char>& marker);
  // The signature header line (marker "QX-NSGN"): a second one replaces the first.
  void AddSignatureHead(const Vek::CStringT<char>& line);

  // ---- TLS and connection settings -----------------------------------------------------------
  // Hands verification to the TLS library: libcurl's own peer and host checks go off and the TLS
  // binding's verifier decides.
  void InitSSLVerifyInfo(SSLVerifyInfo_s& info);
  // Reads the version from libcurl's "SSL connection using <version> / <cipher>" text; `text`
  // holds `size` bytes and needs no terminator. Worker thread.
  void ParseSSLVersion(curl_infotype type, const char* text, unsigned size);
  void SetExtendedCredentialGuardBlocked(bool blocked) { extended_credential_guard_blocked_ = blocked ? 1 : 0; }
  void InitSSLVerifyInfo_WBTLS(SSLVerifyInfo_s& info);
  // The TLS settings the last InitSSLVerifyInfo gave the request's connections. Not while the
  // request runs on a worker.
  const wbtls::TLSConfig& GetTLSSettings() const { return tls_.Config(); }
  void SetConnectionPolicy(const ConnectionPolicy_s& policy);
  ConnectionPolicy_s GetConnectionInfo();
  void SetContentPolicy(const ContentPolicy_s& policy);
  const ContentPolicy_s& GetContentPolicy() const { return content_policy_; }
  void SetMaxSpeed(int bytesPerSecond) { session_max_speed_ = bytesPerSecond; }
  void SetIsInDelay(int flag);
  void SetIsEmitted(int flag);
  void SetTransferTimeout(unsigned seconds);
  void SetConnectionTimeout(unsigned seconds);
  void SetBigRspFlag(int flag) { response_.SetBigResponseFlag(flag); }
  void SetNeedAddVorlHead(int flag) { need_add_identity_headers_ = flag; }
  void SetContainPIIInfo(int flag) { contains_pii_ = flag; }
  // Non-zero when the request's bodies hold personal data (received data is not logged).
  int GetContailPIIInfo() const { return contains_pii_; }
  void SetIPTypePreference(int preference);
  // The IP family preference (libcurl's CURL_IPRESOLVE_* plus one; 3 lets libcurl choose).
  int GetIPTypePreference() const { return ip_type_preference_; }
  // Non-zero for a WebSocket request (construction flag).
  int IsWebSocketRequest() const { return web_socket_; }
  void ReadMonitorInfo();
  // libcurl's TLS floor becomes "TLS 1.x" (CURLOPT_SSLVERSION 1).
  void ChangeDefaultSSLHandshakeVersion();
  // Asks the debug callback to note the negotiated TLS version.
  void SetAsNeedParseSSLVersion();
  // The negotiated TLS version (wNet::TLSVersion), under the request lock.
  int GetTLSVersion();
  // The CURLOPT_RESOLVE text of `entry`: "+" unless permanent, host, ":", port, ":", the non-empty
  // addresses joined by ","; false (and `out` unusable) for an empty host, port 0 or no address.
  [[nodiscard]] static bool custom_resolve_add_para_to_string(const custom_resolve_add_para& entry, std::string& out);
  // Adds the entry to the request's resolve list; a refused entry changes nothing.
  void add_custom_resolver(const custom_resolve_add_para& entry);
  // With the HTTP/3 bit (0x20) outside process type 34: asks libcurl for HTTP/3.
  void EnableALTSVC(long controlBits);
  void RemoveALTSVC();
  // Receive speed cap in bytes per second (0 none).
  void SetTransferSpeed(int bytesPerSecond);
  // Caps the receive speed at 64 KiB/s while limited; libcurl is only told of a change.
  void SetLimited(int limited);
  // The receive limit last handed to libcurl in bytes per second (0: none).
  curl_off_t GetReceiveSpeedLimit() const { return receive_speed_limit_; }
  // The connect-only socket of a WebSocket request; CURL_SOCKET_BAD otherwise.
  curl_socket_t CurlConnectOnlySock();

  // ---- Proxy list and proxy authentication -----------------------------------------------------
  // Applies the current or first proxy to `easy`: 1 when a proxy was applied, otherwise the
  // negation of `proxyRequired` (0 for a missing handle).
  [[nodiscard]] int AddProxyInfo(void* easy, const Vek::CStringT<char>& url, void* context, int proxyRequired);
  // Removes every proxy option from `easy`; 1, or 0 without a handle.
  static int ClearProxyInfo(void* easy);
  // Takes a resolved proxy list: true when a proxy was applied, otherwise !proxyRequired; false
  // for an empty list.
  [[nodiscard]] bool SetProxyList(const std::vector<Vek::ProxyHost_s>& list, ProxyResult result, int proxyRequired);
  void ClearProxyInfoForAsync(ProxyResult result);
  // The proxy in use with its credentials; 1 when the request goes through a proxy, else 0.
  int GetProxyInfo(ProxyType& type, Vek::CStringT<char>& host, unsigned& port, Vek::CStringT<char>& user,
                   Vek::CSensitiveStringT<char>& password);
  void SetProxyTunnel(const Vek::CStringT<char>& tunnel);
  // True when the way to the proxy is TLS (an HTTPS proxy, or a tunnel through one). Worker only.
  bool UsesTlsProxy() const { return proxy_type_ == ProxyType_Https || !proxy_tunnel_.IsEmpty(); }
  // The proxy-authentication predicates a retry decides on (under the request lock), each 1 or 0:
  // stored credentials must be dropped; the proxy asked for credentials; the proxy could not be
  // reached; a prompt may be shown (the offered schemes did not change silently); the proxy
  // configuration is still pending; the request completed kMaxEmitCount times.
  int NeedClearProxyAuthInfo();
  int FailedForProxyNeedAuth();
  int FailedForProxyConnectionFailed();
  int NeedPromptProxyAuth();
  int FailedForWaitingProxyConfig();
  int FailedForTriedTooManyTimes();
  void NotifyCancelToInputAuth();
  unsigned long GetProxyAuthMask();
  // How often the request completed (under the request lock).
  int GetEmitCount();
  // Whether a redirect from `origin` to `target` needs another proxy than the origin's: through the
  // proxy provider, or (_V2) through the asynchronous proxy module's synchronous resolution.
  static bool CheckIfProxyNeedHandle(Vek::CStringT<char> origin, Vek::CStringT<char> target, int redirected);
  static bool CheckIfProxyNeedHandle_V2(Vek::CStringT<char> origin, Vek::CStringT<char> target, int redirected);

  // ---- Execution -------------------------------------------------------------------------------
  PrepareEmitResult PrepareToExecute(void* context);
  void SetAsyncContinuation(std::function<void(PrepareEmitResult)> continuation);
  void SetAsyncCallback(std::function<void()> callback);
  // True once an asynchronous proxy resolution has answered (never in this build: no adapter).
  bool IsAsyncProxyResolved();
  // Resumes a preparation after the asynchronous proxy answered; PrepareEmitResult_Fail without one.
  PrepareEmitResult ContinueAfterAsyncProxy();
  void SetPolicyViolationURL();
  void ClearAsyncProxyResolutionStartTime();
  void RequestCanceling(FS_CancelReason reason);
  // 1 once RequestCanceling was called, else 0 (under the request lock).
  int IsRequestCanceling();
  void CancelRequest(FS_CancelReason reason);
  // True when the request may run past its time limit: emitted, not delayed, not WebSocket, not
  // waiting for proxy credentials or configuration, and the policy allows it.
  bool CanOverTime();
  // Runs the whole exchange on the caller's thread: preparation, transfer, completion. 1 when the
  // transfer succeeded and was completed (status set); 0 when preparation or the transfer failed
  // (status untouched; the CURLcode and the completion records are kept all the same).
  [[nodiscard]] int SyncEmitRequest(int& status);

  // ---- Completion ------------------------------------------------------------------------------
  int ExecuteComplete(CURLcode code, int& status);

  // ---- Log masking -----------------------------------------------------------------------------
  static void ReplaceValue(Vek::CStringT<char>& text, const char* key, const char* replacement, bool headerMode);
  static void ReplaceEmailUrlPII(Vek::CStringT<char>& text);
  static void RemoveSensitiveDataForLogging(Vek::CStringT<char>& text, curl_infotype type);

  // ---- Back-pressure ---------------------------------------------------------------------------
  void NotifyWriteAble() override;

  // ---- libcurl callbacks -------------------------------------------------------------------------
  // Results as libcurl expects them: the debug callback always 0; the socket-option callback
  // CURL_SOCKOPT_OK or CURL_SOCKOPT_ERROR (refused); sinks the bytes taken (less ends the transfer,
  // xfer_head_data_callback -1 aborts); progress callbacks 0 (curl_xferinfo_canceling_cb 1 to abort
  // a cancelled request); the upload client's seek callback CURL_SEEKFUNC_*.
  static int my_curl_debug_callback(CURL* handle, curl_infotype type, char* data, size_t size, void* request);
  static int my_curl_sockopt_callback(void* request, curl_socket_t socket, curlsocktype purpose);
  static size_t my_write_data_func(char* data, size_t size, size_t count, void* response);
  static size_t my_head_data_callback(char* data, size_t size, size_t count, void* headers);
  // Runs before every request libcurl sends (redirect hops and reused connections included):
  // the redirect gate judges the hop. CURL_PREREQFUNC_OK or CURL_PREREQFUNC_ABORT.
  static int my_curl_prereq_callback(void* request, char* primaryIp, char* localIp, int primaryPort,
                                     int localPort);
  static size_t my_imap_callback(char* data, size_t size, size_t count, void* response);
  static size_t my_write_buffer_func(char* data, size_t size, size_t count, void* request);
  static size_t xfer_write_func(char* data, size_t size, size_t count, void* request);
  static size_t xfer_head_data_callback(char* data, size_t size, size_t count, void* request);
  // libcurl's transfer-information callbacks (64-bit amounts; the listener gets them as doubles).
  static int my_adv_progress_func(void* request, curl_off_t downloadTotal, curl_off_t downloadNow,
                                  curl_off_t uploadTotal, curl_off_t uploadNow);
  static int my_content_progress_func(void* request, curl_off_t downloadTotal, curl_off_t downloadNow,
                                      curl_off_t uploadTotal, curl_off_t uploadNow);
  // The two progress callbacks above: records the amounts and, when asked, tells the listener.
  static int TrackTransferProgress(void* request, curl_off_t downloadTotal, curl_off_t downloadNow,
                                   curl_off_t uploadTotal, curl_off_t uploadNow, bool notifyListener);
  static int curl_xferinfo_canceling_cb(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static size_t sse_detail_content_func(char* data, size_t size, size_t count, void* request);
  static size_t my_write_stream_func(char* data, size_t size, size_t count, void* request);
  static size_t my_write_content_func(char* data, size_t size, size_t count, void* request);
  static size_t my_read_stream_func_for_upload_client(char* buffer, size_t size, size_t count, void* client);
  static int my_seek_callback_for_upload_client(void* client, curl_off_t offset, int origin);
  static int my_progress_callback_for_upload_client(void* request, curl_off_t downloadTotal, curl_off_t downloadNow,
                                                    curl_off_t uploadTotal, curl_off_t uploadNow);
  static bool is_redirect(long status) { return status >= 300 && status <= 308; }

  // ---- Transfer clients, listeners and the receive pause ------------------------------------------
  int SetDownloadingProgress(IWPAdvDownloadingProgress* listener, unsigned mode);
  int SetContentProgress(IDownloadContentListenter* listener, unsigned offset);
  // The download engine's client; its stream handle learns that this request feeds it.
  void setURLLoaderClient(const std::shared_ptr<wXfer::URLLoaderClient>& client);
  void setResUploaderClient(const std::shared_ptr<wXfer::UploadRequestClient>& client) { upload_client_ = client; }
  // Drops the file streams of the request's forms.
  void ClearFileStream();
  // Hands bytes to the client's stream handle; -1 without a client. A full handle asks for a pause.
  int reqfw_data_arrived(char* data, unsigned length);
  // Delivers what the staging buffer holds (the transfer ended or paused).
  void flush_xfer_buffer_data();
  void ResumeCurlExe();
  // Whether the driving thread has to call ToggleReceiveState (a pause or resume is asked for).
  bool HasPendingCurlControlEvent();
  // On the driving thread: carries out an asked-for pause or resume.
  void ToggleReceiveState();
  // Resumes a request body whose upload client answered "pause": any thread. The driving thread
  // carries it out (curl_easy_pause is never called here): the worker is woken for it, or a
  // synchronous emit's transfer callback picks it up. Nothing without a handle.
  void UnpauseCurlRead();
  // True when the download's 30-second answer limit was armed and the transfer timed out (28).
  bool CheckTimeoutStrategyWorked();
  // Receive-pause state: 0 running, 1 pause requested, 2 paused, 3 resume requested.
  int GetReceivePauseState();
  // How often the transfer was paused for back-pressure since construction.
  int GetReceivePauseCount();

  // ---- Identity ------------------------------------------------------------------------------------
  // Attaches the session key: the cookie "QX-SESS-KEY" with `cookieValue`, the plain key kept
  // (wiped with the request), identity headers on. Neither value is ever logged.
  void AttachSessionKey(const Vek::CSensitiveStringT<char>& key, const Vek::CSensitiveStringT<char>& cookieValue);
  void SetSessionKey(const Vek::CSensitiveStringT<char>& key) { session_key_ = key; }
  // The host's "SecurityIssueResolve710" switch: the redirect gate also counts credentials found
  // on the request (session-key cookie, bearer token) when identity headers are off. Process-wide.
  static void SetSecurityIssueResolve710(bool on);
  static bool SecurityIssueResolve710();
  // The group information shared with the other members (null outside a group).
  std::shared_ptr<_wRequestMasterSlaveInfo> SharedMasterSlaveInfo() const { return master_slave_; }
  // True when the extended credential guard refused a redirect hop of this request.
  bool IsExtendedCredentialGuardBlocked() const { return extended_credential_guard_blocked_ != 0; }

 private:
  // Hands libcurl a receive limit (0: none) and remembers it; nothing without an easy handle.
  void SetReceiveSpeedLimit(curl_off_t bytesPerSecond);

  struct PostBody {
    void* data = nullptr;
    uint32_t length = 0;
    int owner = 0;  // 0 borrowed, 1 compressed buffer, 2 own copy
    EncodedType encoded_type = EncodedType_None;
    ContentEncodingType content_encoding = ContentEncoding_None;
  };

  // Where libcurl writes the response body; the first kind whose condition holds (ChooseBodySink).
  enum class BodySink {
    kContentListener,    // a content listener takes the bytes as they come
    kServerSentEvents,   // an event-stream listener: the bytes go through the event parser
    kResponseBuffer,     // any other non-download: the response buffer
    kDownloadStream,     // a download with a URL-loader client: the staging buffer, then its stream
    kDecipheringStream,  // an enciphered download: the deciphering stream into the temporary file
    kDownloadFile,       // a download: the temporary download file
    kNone,               // a legacy commuter request: the transfer engine brings its own sink
  };
  BodySink ChooseBodySink() const;
  // Installs every libcurl callback the request's state asks for (curl_request_callback_table.cc);
  // 1 when libcurl accepted each one, 0 without a handle or when it refused one.
  [[nodiscard]] int InstallCurlCallbacks();
  // A download's temporary path and its file or deciphering stream; 1 ready, 0 with an error line.
  [[nodiscard]] int PrepareDownloadTarget();
  // True when the local saving path may receive the download (PlacementTargetUsable) and nothing
  // or a regular file is at its temporary file; otherwise the error code becomes CURLE_WRITE_ERROR.
  [[nodiscard]] bool DownloadTargetUsable();
  // True when nothing or a regular file is at `target`, or a folder for a file transfer (which is
  // then placed beside it under a time-stamped name); otherwise false with an error line.
  [[nodiscard]] static bool PlacementTargetUsable(const std::string& target, bool fileTransfer);
  // The shared half of SetDownloadingProgress and SetContentProgress: 0 without a handle, else 1.
  int ApplyProgressListener(bool hasListener);
  // The steps of my_curl_debug_callback, one per kind of fact libcurl reports; false ends the call.
  bool OnDebugHeaderIn(CURL* handle, std::string_view text);
  bool OnDebugText(std::string_view text);
  void ClearHeadersOnNewPhase(curl_infotype type);
  void DecideConnectionRace(CURL* handle);
  void OnDebugDataIn();
  void LogDebugText(curl_infotype type, std::string_view text);
  // Tells the race sink (when the connection policy has one) of `stage` through a main-thread task
  // carrying a copy of the request id; with `reportedOnce`, only the first time for this attempt.
  void NotifyRaceStage(int stage, bool* reportedOnce);
  void SetDefaultUserAgent();
  PrepareEmitResult WrapperPreEmitRequest();
  int PreEmitRequest();
  int DoSyncEmitRequest(CURLcode& code);
  void ApplyTimestampHeader();
  // AddHeader's steps once the line is in UTF-8; `utf8Value` is the value's, or null to convert it.
  int AddHeaderLine(const Vek::CStringT<wchar_t>& line, const std::string& utf8Line,
                    const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& value,
                    const std::string* utf8Value);
  // Applies the method and body once; false when a posted file cannot be read (missing,
  // unreadable, or not a regular file): the request must then fail, never go out without it.
  [[nodiscard]] bool SetPostInformation();
  // SetPostInformation's one pass.
  [[nodiscard]] bool ApplyPostInformation();
  void FreePostData();
  void ProcessPostContent();
  [[nodiscard]] bool PostFilePathsAsForm();
  bool HasVorlCredentials() const;
  void AddSHA256Header(const Vek::CStringT<wchar_t>& path);
  void AddSHA256Header(const void* data, int64_t size);
  // 1 when a key of `named` equals `name` without regard to case (form keys, cookies), else 0.
  static int HasNameNoCase(const std::map<Vek::CStringT<wchar_t>, Vek::CSensitiveStringT<char>>& named,
                           const char* name);
  // The "Vorl-File-Size" and "Vorl-File-SHA256" lines of one posted part.
  void AddFileDigestHeaders(int64_t size, const std::string& sha256Hex);
  void BuildCurlMultipartFromFields();
  // Each adds its parts to the form; false when a file of theirs cannot be read.
  [[nodiscard]] bool PostFileItems(curl_mime*& form);
  [[nodiscard]] bool PostEncryptedFileItems(curl_mime*& form);
  void AddKeyValuesToForm(curl_mime*& form);
  // Feeds the event parser; false once an event outgrew its bound (the stream is given up).
  bool ProcessSSEBuffer(std::string_view bytes);
  // The redirect gate: 1 refuses the hop. `socket` is -1 when judged before a request is sent.
  // Before a redirect hop to another origin goes out: drops the caller's cookies from the handle.
  void KeepCookiesWithTheirOrigin();
  int JudgeRedirectHop(curl_socket_t socket, int purpose);
  // The proxy-consistency test of a redirect hop, through the path this request resolved with.
  bool RedirectNeedsOtherProxy(const std::string& effectiveUrl, bool redirected);
  // Replaces the first header line holding `name` with `line`, or appends it.
  void DoUpdateHead(const char* name, const std::string& line);
  int PrepareForReadData();
  // Downloads: 30 seconds for the server's answer once the request went out, no limit afterwards.
  void UpdateTimeoutByStage(curl_infotype type);
  // Step 6.1 of the preparation: starts the asynchronous resolution when the host's module is on.
  // Answers 3 (pending), 4 (unavailable), 0 when the module is not used for this attempt.
  PrepareEmitResult StartAsyncProxyResolve(int proxyRequired);
  // The proxy-required refusal after an asynchronous answer: violation URL, event 38 ended, result 2.
  PrepareEmitResult AsyncProxyViolation();
  // Cancels and forgets the asynchronous resolution (destruction).
  void ReleaseAsyncProxy();
  // Cancels a pending asynchronous resolution; any thread.
  void CancelAsyncProxy();
  // Applies the current proxy to the handle.
  int ApplyCurrentProxyInfo(void* easy, const Vek::CStringT<char>& url, const Vek::Time* start, const char* caller);
  ProxyResult GetNextProxy(int dropCurrent);
  bool IsProxyNeedAuth(int httpStatus, long connectStatus, unsigned long authAvail);
  // The completion of one transfer (ExecuteComplete), in the steps below; 1 when it ran, 0
  // without a handle. `status` becomes the HTTP status (or the legacy commuter's reading of it).
  int AfterEmitRequest(int& status);
  int ReadCompletionStatus(int code);
  // Primary IP, OS error, local interface and libcurl's timings; returns the OS error.
  int ReadConnectionFacts();
  void RecordCompletionTrace(int status, int code, int osErrno);
  void ReadReturnedCredentialCookie();
  // Uploaded-file history, content policy and the download file, by the transfer's status.
  void FinishResponseBody(int status);
  void RecordDownloadRate();
  void AfterEmitRequest_HandleProxyAuth(int status, int osError);
  void AfterEmitRequest_GetCertInfo();
  void AfterEmitRequest_HandleDownloadingReq();
  // Decodes a gzip body (content policy); 1 when one was decoded.
  int AfterEmitRequest_HandleContentPolicy();
  void ReadLocalInterface();
  void AppendUploadHistory(const Vek::CStringT<wchar_t>& path);
  void RecordCompletionEvent();
  // The completion entry's parameters as the JSON text of their dictionary.
  std::string CompletionEventParams();
  bool IsCancelled();
  std::vector<std::string> ResponseHeaderValues(const char* name);
  // The temporary download file (wide), or empty.
  Vek::CStringT<wchar_t> TemporaryDownloadPath() const;
  // Puts the finished temporary file at the target; false when it could not be placed.
  bool PlaceDownloadedFile(const std::string& temporary, const std::string& target, bool fileTransfer,
                           std::string& placedAt);
  // The log form of url_, made once for the URL it was made from (the driving thread only).
  const Vek::CStringT<char>& MaskedUrlForLog() const;
  // Whether the handle may serve another request after curl_easy_reset without anything of this
  // request reaching it: the last transfer ended well on a worker's multi handle as one plain-HTTP
  // exchange (no TLS session, no redirect, no proxy, no OS error), with nothing else ever done with it.
  bool HandleReusable();
  void KeepHandleApart() { handle_use_ = HandleUse::kKeptApart; }

  // 1. Handle and identity
  CURL* easy_ = nullptr;
  // What the handle went through, for its reuse (HandleReusable): a transfer of a worker's multi
  // handle that began at PrepareToExecute and ended at ExecuteComplete, or a use that may leave
  // something in the handle a reset keeps (a proxy, a connection of its own, its own transfer).
  enum class HandleUse : uint8_t { kUnused, kInTransfer, kFinished, kKeptApart };
  HandleUse handle_use_ = HandleUse::kUnused;
  Vek::CStringT<wchar_t> request_id_;
  Vek::CStringT<wchar_t> first_master_request_id_;
  std::shared_ptr<_wRequestMasterSlaveInfo> master_slave_;
  Vek::CStringT<char> url_;
  mutable Vek::CStringT<char> masked_url_for_log_;  // MaskedUrlForLog's answer, for masked_url_of_
  mutable Vek::CStringT<char> masked_url_of_;
  mutable bool masked_url_made_ = false;
  RequestVerb verb_ = RequestVerb_Get;
  wNet::RequestDiagnosticInfo* diagnostic_ = nullptr;  // not owned
  ns_event_log::EventLogWithSource event_log_{3};
  wNet::CurlEventContext event_ctx_;
  QVCUrlRequestDriver* driver_ = nullptr;
  Vek::CCritical driver_lock_;
  Delegate* delegate_ = nullptr;

  // 2. Kind and options
  int downloading_request_ = 0;
  int file_transfer_request_ = 0;
  int web_socket_ = 0;
  int ignore_proxy_ = 0;
  int option_ = 0;  // stored for the caller
  int cert_testing_ = 0;
  int expected_http_version_ = CURL_HTTP_VERSION_1_1;
  int ip_type_preference_ = 3;
  int compound_win_condition_ = 2;
  int session_max_speed_ = -1;
  uint8_t orphaned_ = 0;
  int need_add_identity_headers_ = 1;
  int contains_pii_ = 0;
  uint8_t extended_credential_guard_blocked_ = 0;
  int quick_exit_ = 0;
  int handle_redirect_proxy_ = 0;
  int parse_response_head_ = 0;
  int legacy_commuter_ = 0;
  int commuter_session_ = 0;
  std::string* imap_response_ = nullptr;  // the caller's reply text of an IMAP command (SetIMAPCommand)
  int upload_callbacks_ = 0;              // SetUploadingCallbacks asked for the upload client's callbacks
  bool synchronous_emit_ = false;         // SyncEmitRequest is preparing: the cancel probe is installed
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Vek::CStringT<char> user_agent_;
  Vek::CStringT<char> qx_cap_value_;
  Vek::CStringT<char> qx_jacid_value_;
  Vek::CStringT<char> qx_cid_value_;

  // 3. Headers, cookies and bodies
  curl_slist* header_list_ = nullptr;
  std::vector<Vek::CStringT<wchar_t>> cached_headers_;
  bool has_qx_cid_header_ = false;  // a "QX-CID" line was added: a second one is passed over
  curl_slist* proxy_header_list_ = nullptr;
  std::map<Vek::CStringT<wchar_t>, Vek::CSensitiveStringT<char>> cookies_;
  Vek::CSensitiveStringT<char> cookie_wpk_;
  Vek::CSensitiveStringT<char> cookie_mtg_track_id_;
  Vek::CSensitiveStringT<char> cookie_wak_;
  PostBody post_;
  std::vector<std::unique_ptr<Vek::IVorlFileStream>> file_streams_;  // sources of posted file parts
  std::map<Vek::CStringT<wchar_t>, Vek::CSensitiveStringT<char>> post_key_values_;
  std::vector<Vek::CStringT<wchar_t>> post_file_paths_;
  std::vector<PostFileItem> post_file_items_;
  std::vector<wNet::FileTransferOverE2EInfo_s> encrypted_file_items_;
  std::vector<MultipartField> multipart_fields_;
  curl_mime* form_ = nullptr;  // the multipart form of posted files
  std::unique_ptr<PostZipArchive> zip_archive_;  // the zip file built from the posted files
  // 0 not yet, 1 applied, kPostBodyRefused when a posted file could not be read.
  static constexpr int kPostBodyRefused = -1;
  int post_information_applied_ = 0;
  int mandatory_add_post_key_value_ = 0;
  curl_slist* custom_resolve_list_ = nullptr;

  // 4. Response
  CQVResponse response_;
  Vek::CVekSaftyDeque<std::string> response_headers_;
  int http_status_ = 0;
  std::string primary_ip_;
  int ipv6_ = 0;
  Vek::CStringT<wchar_t> local_address_;
  Vek::CStringT<char> returned_cred_cookie_;
  Json::Value cert_info_json_{Json::objectValue};
  Vek::CStringT<char> cert_info_text_;
  QV_webservice::SseEventParser sse_parser_;
  int receive_pause_count_ = 0;
  int waiting_for_buffer_ = 0;  // paused until the transfer buffer pool gives a buffer back
  int gate_judged_hop_ = -1;    // redirect count of the hop the gate judged last
  int gate_verdict_ = 0;        // its verdict (1 refused)
  Vek::CSensitiveStringT<char> session_key_;
  int receive_pause_state_ = 0;
  int upload_resume_requested_ = 0;  // UnpauseCurlRead asked for the body to be read again
  Vek::CStringT<char> redirect_url_;
  bool race_header_reported_ = false;  // the race sink heard of the first header of this attempt
  bool race_data_reported_ = false;    // ... and of the first body data
  // The peer address last given to the diagnostics record in this attempt (and that record):
  // libcurl reports it with every response header line, and it seldom changes.
  const wNet::RequestDiagnosticInfo* connected_ip_record_ = nullptr;
  std::string connected_ip_text_;
  // Trace points the debug callback records at most once into a record (whose slots are never
  // cleared): once one was handed to `trace_once_record_`, later texts pass it without the
  // diagnostics lock. Driving thread only.
  static constexpr uint8_t kOnceRequestAddress = 1;
  static constexpr uint8_t kOnceFirstHeaderTime = 2;
  static constexpr uint8_t kOnceFirstDataTime = 4;
  const wNet::RequestDiagnosticInfo* trace_once_record_ = nullptr;
  uint8_t trace_once_done_ = 0;
  // True the first time `bit` is asked for the current record.
  bool TraceOnce(uint8_t bit) {
    if (trace_once_record_ != diagnostic_) {
      trace_once_record_ = diagnostic_;
      trace_once_done_ = 0;
    }
    if ((trace_once_done_ & bit) != 0) return false;
    trace_once_done_ = static_cast<uint8_t>(trace_once_done_ | bit);
    return true;
  }
  int tls_version_ = wNet::TLSVersion_Other;
  int parse_ssl_version_ = 0;

  // 5. Proxy
  int proxy_policy_override_ = 0;
  std::vector<Vek::ProxyHost_s> proxy_list_;
  int proxy_list_given_ = 0;
  ProxyResult proxy_result_ = ProxyResult_NoProxy;
  ProxyType proxy_type_ = ProxyType_Direct;
  Vek::CStringT<char> proxy_host_;
  unsigned proxy_port_ = 0;
  Vek::CSensitiveStringT<char> proxy_user_;
  Vek::CSensitiveStringT<char> proxy_password_;
  unsigned long proxy_auth_mask_ = CURLAUTH_ANY;
  int need_clear_auth_info_ = 0;
  int failed_for_proxy_need_auth_ = 0;
  int prompt_suppressed_ = 0;
  int auth_mask_changed_ = 0;
  int failed_for_proxy_connection_ = 0;
  int emit_count_ = 0;
  // Shared with the adapter's completion callback, which may run on the resolve service's thread
  // while this request goes away: the callback reaches only this slot, never the request.
  struct AsyncCallbackSlot {
    Vek::CCritical lock;
    std::function<void()> callback;
    std::shared_ptr<AsyncProxyAdapter> adapter;  // also read by CancelRequest on other threads
  };
  std::shared_ptr<AsyncProxyAdapter> async_adapter_;
  uint8_t async_used_ = 0;
  Vek::Time async_start_time_;
  int async_in_progress_ = 0;
  std::shared_ptr<AsyncCallbackSlot> async_slot_ = std::make_shared<AsyncCallbackSlot>();
  std::function<void(PrepareEmitResult)> async_continuation_;
  // The asynchronous answer listed proxies and no DIRECT entry: the request never goes direct.
  int async_list_requires_proxy_ = 0;
  Vek::CStringT<char> proxy_tunnel_;

  // 6. TLS and connection
  wbtls::Curl tls_;
  ConnectionPolicy_s connection_policy_;
  ContentPolicy_s content_policy_;
  wNet::RequestMonitorInfo_s monitor_;
  int in_delay_ = 0;
  int emitted_ = 0;
  int limited_ = 0;
  curl_off_t receive_speed_limit_ = 0;

  // 7. Downloads, uploads and progress
  Vek::CStringT<wchar_t> local_saving_path_;
  Vek::CStringT<wchar_t> downloading_local_file_path_;
  LocalFileInstance local_file_;
  Vek::IVorlDecFileStream* dec_stream_ = nullptr;
  std::vector<Vek::IVorlDecFileStream*> dec_streams_;
  int download_success_ = 0;
  Vek::CStringT<wchar_t> download_sha256_;
  uint64_t download_offset_start_ = 0;
  uint64_t download_offset_end_ = 0;
  IWPAdvDownloadingProgress* progress_listener_ = nullptr;
  IDownloadContentListenter* content_listener_ = nullptr;
  unsigned content_offset_ = 0;
  // Written by the transfer's thread, read by the client's progress pass on the main thread.
  std::atomic<double> last_total_{0};
  std::atomic<double> last_now_{0};
  IVorlFileServiceSink* file_service_sink_ = nullptr;
  // Taken around each event delivery and by SetSSeMessageListenter.
  std::mutex sse_listener_lock_;
  wNet::ISSeServiceListener* sse_listener_ = nullptr;
  std::atomic<bool> sse_request_{false};
  std::shared_ptr<wXfer::URLLoaderClient> url_loader_client_;
  std::shared_ptr<wXfer::UploadRequestClient> upload_client_;
  char* staging_buffer_ = nullptr;
  uint32_t staging_fill_ = 0;
  int64_t staging_last_delivery_ = 0;
  int transfer_timeout_stage_ = 0;
  Vek::TimeTicks download_start_tick_;
  uint32_t uploaded_size_ = 0;
  commuter::commuter_mlpupld_attr_t mlpupld_attr_;

  // 8. Results and cancellation
  int curl_code_ = 0;
  int os_errno_ = 0;
  int canceling_ = 0;
  FS_CancelReason cancel_reason_ = FS_CancelReason_None;
  int cancelled_ = 0;

  // Fires when a second thread starts a driving operation while one runs (driver_checker.h).
  wNet::DriverChecker driver_checker_;

  // Guards the emit count, CURLcode, OS error, certificate text, proxy result and authentication
  // flags, the canceling and cancelled flags, the cancel reason and the receive-pause state.
  Vek::CCritical lock_;
};

}  // namespace QV_webservice::httprequest
