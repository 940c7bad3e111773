// The request object: `IHttpRequest`, the interface every caller fills and the runner drives, and
// its one implementation `CHttpRequest`, which owns a `CQVCUrlRequest` by value and keeps a replay
// record of everything its caller set, so that it can be cloned.
//
// Threads: one thread at a time uses a request object (its creator while it is filled, the worker
// during the transfer, the main thread at delivery). What other threads read during the transfer
// is guarded inside the CQVCUrlRequest.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/guid.h"
#include "veklib/sensitive_string.h"
#include "veklib/vek_time.h"
#include "wNet/RequestHub/rate_limit_decision.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wNet/request/request_signing.h"
#include "wNet/websocket/web_socket_handshake.h"
#include "wNet/websocket/websocket_stream.h"
#include "wNet/wnet_export.h"

namespace QV_webservice::httprequest {

// The construction record of a request object.
struct HttpRequestCreateParam_s {
  // Only the type and the URL must be given; the remaining fields keep the defaults below until
  // the creator sets them. A plain request therefore starts with level 1 in extra_option, no SSE
  // listener and an empty request_id.
  HttpRequestCreateParam_s(int type, const Vek::CStringT<char>& url) : type(type), url(url) {}
  int type;
  Vek::CStringT<char> url;
  int method = 0;
  Vek::CStringT<wchar_t> second_text;  // the local file of a download
  int downloading = 0;
  int file_transfer_kind = 0;
  Vek::CStringT<wchar_t> request_id;  // empty: a new GUID
  int option_a = 0;
  int web_socket = 0;
  int web_socket_option = 0;
  int extra_option = 1;  // the priority level (2 high)
  int no_event_log = 0;
  // Held as a plain address: copying this struct copies the pointer, so the copies name the same
  // listener.
  wNet::ISSeServiceListener* sse_listener = nullptr;
  int web_socket_callback_value = 0;
};

// Request type numbers the request object tests.
inline constexpr int kRequestTypeCertInfo = 1;
inline constexpr int kRequestTypeEmitter = 890;
inline constexpr int kRequestTypePersistentTransfer = 24;

// A record of the route of a request through the workers.
struct RouteRecord {
  // CHttpRequest::AddRouteRecord takes this stamp at the moment it appends, so the records stand
  // in the order of the calls and the difference between two neighbours is the time spent in
  // between.
  Vek::Time time;
  int kind = 0;  // 0 created, 1 queued at a worker, 2 finished by a worker
  Vek::CStringT<char> worker;
};

// Everything the caller set that Clone repeats.
struct ReplayRecord {
  // One header as AddHeader receives it, minus the name, which is the key of the map that holds
  // it. The complete line and the bare value are both kept, so a replay can pass them on without
  // taking the line apart again.
  struct NamedHeader {
    Vek::CStringT<wchar_t> line;
    Vek::CStringT<wchar_t> value;
  };
  // One file part of a multipart post. Its content can come from a path on disk, from memory that
  // belongs to the caller, or from bytes held here. The difference matters for Clone: a copy of
  // this struct duplicates `bytes` but only repeats the address in `data`.
  struct FileItem {
    Vek::CStringT<wchar_t> name;
    Vek::CStringT<wchar_t> path;
    Vek::CStringT<wchar_t> content_type;
    const void* data = nullptr;  // the caller's memory block (not replayed), or null
    int64_t size = 0;
    std::string bytes;  // bytes this record owns (replayed from here)
  };

  // Separate from IHttpRequest::caller_value_, which the base setter fills. A value that lands
  // only in the base field is not part of what this record carries to a clone.
  int caller_value = 0;
  Vek::CStringT<wchar_t> caller_text;
  Vek::CStringT<wchar_t> user_agent;
  int type = 0;
  int priority = 1;
  // The sole copy of this value: CHttpRequest's SetOwnerContext and GetOwnerContext work straight
  // on the record, so there is no second field to keep in step.
  int owner_context = 0;
  Vek::CStringT<char> url;
  int verb = 0;
  Vek::CStringT<wchar_t> second_text;
  std::vector<Vek::CStringT<wchar_t>> raw_headers;
  // Sorted by name, and a name may occur more than once. Entries with the same name keep the order
  // they were added in, but the order between different names is lost: adding "X-B" and then "X-A"
  // gives "X-A" first when walking the map.
  std::multimap<Vek::CStringT<wchar_t>, NamedHeader> named_headers;
  // This pointer and the two listeners below are plain addresses. A record that is copied or
  // applied to another request names the same objects, which must then stay alive for both
  // requests.
  IWPAdvDownloadingProgress* progress = nullptr;
  IDownloadContentListenter* content_listener = nullptr;
  wNet::ISSeServiceListener* sse_listener = nullptr;
  unsigned progress_mode = 0;
  int parse_response_head = 0;
  // The post body: bytes owned by this record.
  std::string body;
  // Needed because the string alone is ambiguous: body.empty() is true both when no body was set
  // and when a body of zero bytes was set.
  bool has_body = false;
  CQVCUrlRequest::EncodedType body_type = CQVCUrlRequest::EncodedType_None;
  CQVCUrlRequest::ContentEncodingType body_encoding = CQVCUrlRequest::ContentEncoding_None;
  std::vector<Vek::CStringT<wchar_t>> post_files;
  RecordedPostPairs post_key_values;
  // The node type matters: appending to a std::list leaves the existing items where they are. A
  // vector would move them when it grows, and a short std::string keeps its characters inside the
  // object, so a pointer to its bytes would then dangle. Erasing an item ends the life of its
  // bytes as well.
  std::list<FileItem> file_items;  // a list: the libcurl request keeps pointers to their bytes
  // A multimap, so one cookie name can be recorded with several values. The values stay in the
  // sensitive string type that AddCookie receives instead of being turned into ordinary strings.
  std::multimap<Vek::CStringT<wchar_t>, Vek::CSensitiveStringT<char>> cookies;
  // Sits in the record so that it can travel with it from one request to the next;
  // GetReplayCloneCount reads it from here.
  int clone_count = 0;
  int option_a = 0;
  int web_socket = 0;
  int proxy_policy = 0;
  unsigned http_auth_type = 0;
  std::vector<wNet::FileTransferOverE2EInfo_s> encrypted_items;
  commuter::commuter_mlpupld_attr_t mlpupld_attr;
  int add_head = 0;
  int delay = 0;
  int report_tls_failure = 1;
  // In seconds. GetTransferTimeoutSeconds answers from this field, so a record left at its
  // defaults reports 30. The connection time-out is a different setting and has no field here.
  unsigned transfer_timeout = 30;
  int follow_location = 1;
  int exclude_from_telemetry = 0;
  // Construction values that a clone is built from.
  int downloading = 0;
  int file_transfer = 0;

  // Declaring a destructor stops the language from generating move operations, so std::move on a
  // record makes a full copy. The copied file items then have byte buffers at new addresses, and
  // pointers taken into the source's items do not refer to the copy.
  ~ReplayRecord();
};

// The request interface every caller fills and hands to the runner. Its virtual operations stand
// in the one slot order callers bind to; keep new ones at the end of CHttpRequest.
class WNET_EXPORT IHttpRequest {
 public:
  // Virtual because requests are handled through this interface, for example the pointer Clone
  // returns; deleting through it must reach the implementation's destructor, which has a libcurl
  // request to tear down.
  virtual ~IHttpRequest() = default;
  virtual int SyncEmitRequest() = 0;
  // This default drops the continuation, and it will never be called. An implementation whose
  // preparation can finish later has to override it, or its caller waits for nothing.
  virtual void SetAsyncContinuation(std::function<void(PrepareEmitResult)> continuation) { (void)continuation; }
  // Returns the same result type that ContinueAfterAsyncProxy returns and that the asynchronous
  // continuation receives. A new PrepareEmitResult value must therefore be handled at all three
  // points, not just where this call is made.
  virtual PrepareEmitResult PrepareToExecute() = 0;
  virtual void SetAsyncCallback(std::function<void()> callback) = 0;
  virtual bool IsAsyncProxyResolved() = 0;
  virtual PrepareEmitResult ContinueAfterAsyncProxy() = 0;
  // Takes the CURLcode the transfer ended with, so it belongs after the transfer. It reports
  // through three channels, the return value and the two reference arguments, and a caller needs
  // variables for both even if it reads one.
  virtual int ExecuteComplete(CURLcode result, int& success, int& second) = 0;
  virtual void SetProxyTunnel(const Vek::CStringT<char>& tunnel) = 0;
  virtual void SetAsNeedParseResponseHead() = 0;
  // The values of every response header named `key`; 1 when any.
  virtual int GetResponseHead(const Vek::CStringT<char>& key, std::vector<Vek::CStringT<char>>& values) = 0;
  // The value of the first response header named `key`; 1 when found.
  virtual int GetResponseHead(const Vek::CStringT<char>& key, Vek::CStringT<char>& value) = 0;
  // A map holds one value per name, so a response that repeats a header, as Set-Cookie commonly
  // is, cannot be represented in full; use the multimap form for that. Both maps compare keys by
  // exact bytes, so "ETag" and "etag" are different keys although HTTP treats the names as equal.
  virtual void GetAllResponseHead(std::map<std::string, std::string>& out) = 0;
  virtual void GetAllResponseHead(std::multimap<std::string, std::string>& out) = 0;
  // Unlike the two forms above, this returns a reference to the container and not a filled copy.
  // Changes made through it reach the request's own data, and the reference must not be kept after
  // the request is gone.
  virtual Vek::CVekSaftyDeque<std::string>& GetAllResponseHead() = 0;
  // The default accepts the flag and reports 1 without storing anything, so a return of 1 from an
  // implementation that does not override it is no proof that the flag took effect.
  virtual int SetMandatoryAddPostKeyValue(int flag) {
    (void)flag;
    return 1;
  }
  virtual void SetHttpStatus(int status) = 0;
  virtual int GetHttpStatus() = 0;
  virtual const char* GetResponseData() = 0;
  virtual uint32_t GetResponseDataLen() = 0;
  virtual int GetPostData(void*& data, unsigned& length) = 0;
  virtual bool HasPendingCurlControlEvent() = 0;
  virtual void ResumeCurlExe() = 0;
  virtual void ToggleReceiveState() = 0;
  virtual const Vek::CStringT<char>& GetRedirectUrl() = 0;
  virtual void SetCompoundWinCondition(int condition) = 0;
  // Returns the callback object together with the two numbers to report to it, so that one call
  // gives the caller all it needs for a progress notification.
  virtual IWPAdvDownloadingProgress* GetAdvDownloadingProgress(double& total, double& now) = 0;
  virtual IDownloadContentListenter* GetDownloadingContentListener(double& total, double& now) = 0;
  virtual int IsDownloadingReq() = 0;
  virtual const Vek::CStringT<char>& GetSessionKey() = 0;
  // The argument is a long because curl_easy_setopt is variadic and reads its numeric options as
  // long. On platforms where long is wider than int, passing an int on to it would hand over the
  // wrong number of bytes.
  virtual void EnableALTSVC(long controlBits) = 0;
  virtual void RemoveALTSVC() = 0;
  virtual const Vek::CStringT<char>& GetExtraText() = 0;
  virtual void SetConnectOnly() = 0;
  virtual const Vek::CStringT<char>& GetReturnJSSessionID() = 0;
  // The two forms differ in the string type on both sides, so encoding a sensitive text also
  // yields a sensitive one. The result is marked nodiscard because a caller that ignores a failure
  // would go on to use an `out` that may not hold the encoded text.
  [[nodiscard]] virtual int UrlEncode(const Vek::CSensitiveStringT<char>& text, Vek::CSensitiveStringT<char>& out) = 0;
  [[nodiscard]] virtual int UrlEncode(const Vek::CStringT<char>& text, Vek::CStringT<char>& out) = 0;
  virtual const Vek::CStringT<char>& GetUrl() = 0;
  virtual int GetVerb() = 0;
  virtual void SetEnableWinExtendProtectedAuth() = 0;
  virtual void SetExpectedHTTPVersion(int httpVersion) = 0;
  virtual int GetExpectedHTTPVersion() = 0;
  virtual int GetUsedHttpVersion() = 0;
  // The raw libcurl handle, still owned by the request: do not clean it up. libcurl does not allow
  // one easy handle to be used from two threads at once, so the one-thread rule for the request
  // covers this pointer too.
  virtual CURL* GetEasyHandle() = 0;
  virtual void GetMimeTypeFromExt(const Vek::CStringT<char>& ext, Vek::CStringT<char>& mimeType) = 0;
  virtual uint8_t AmIOrphaned() = 0;
  virtual void SetFIPSRequired(uint8_t required) = 0;
  virtual uint8_t IsFIPSRequired() = 0;
  virtual const Vek::CStringT<wchar_t>& GetOriginalMasterRequestID() = 0;
  virtual void QuickExitRequest() = 0;
  virtual bool CheckTimeoutStrategyWorked() = 0;
  // Returns a copy, which stays good after the request is destroyed or given another id.
  // RequestIdText below avoids the copy at the price of that guarantee.
  virtual Vek::CStringT<wchar_t> GetRequestID() const;
  virtual void SetRequestID(const Vek::CStringT<wchar_t>& id) = 0;
  // Stores in the base field alone. ReplayRecord has a caller_value and a caller_text of its own,
  // so an implementation that wants these two settings to survive Clone must override both setters
  // and write the record as well.
  virtual void SetCallerValue(int value) { caller_value_ = value; }
  virtual void SetCallerText(const Vek::CStringT<wchar_t>& text) { caller_text_ = text; }
  virtual int GetDelay() = 0;
  virtual void SetDelay(int delayMs) = 0;
  virtual int IsDelayed() = 0;
  virtual void SetIsEmitted(int emitted) = 0;
  virtual void SetLimited(int limited) = 0;
  virtual void EndDelay() = 0;
  virtual void GetObjectIdText(Vek::CStringT<char>& out) = 0;
  virtual void ResetLocalFile() = 0;
  // An untyped pointer that may be null, and is null in CHttpRequest, as is the form below that
  // takes a kind. GetDiagnosticRecord gives the typed record.
  virtual void* GetDiagnosticInfo() = 0;
  virtual void RequestCanceling(FS_CancelReason reason) = 0;
  virtual int IsRequestCanceling() = 0;
  virtual const std::list<RouteRecord>& GetRouteRecords() = 0;
  // Appends a route record {now, kind, worker} (workers, on their thread).
  virtual void AddRouteRecord(int kind, const Vek::CStringT<char>& worker) { (void)kind; (void)worker; }
  // The construction type (request kind).
  int GetRequestType() const { return type_; }
  // The start stamp the client's time-out and proxy-wait passes measure from.
  Vek::Time StartStamp() const { return created_; }
  // Moves the zero point of LifeMilliSeconds, so created_ is no longer the time of construction
  // after this. Example: built at 0 ms, renewed at 5000 ms and measured at 5200 ms gives an age of
  // 200 ms, not 5200, and the time-out passes start counting afresh.
  void RenewStartStamp() { created_ = Vek::Time::Now(); }
  void SetInherited(int flag) { inherited_ = flag; }
  // A request that runs over its time is cancelled (and completed again) rather than left running.
  void SetCancelWhenTimeout(int flag) { cancel_when_timeout_ = flag; }
  int IsCancelWhenTimeout() const { return cancel_when_timeout_; }
  // Milliseconds from creation (or the end of the delay) to `now`; 0 when negative.
  int64_t LifeMilliSeconds(const Vek::Time& now) const {
    // The difference is negative when `now` was read before the stamp was set, as can happen when
    // a pass reads the clock once and a request is renewed afterwards. With `now` at 1000 ms and
    // the stamp at 1040 ms the result is -40, which is reported as age 0 so that callers can
    // compare it with a limit directly.
    const int64_t ms = (now - created_).InMilliseconds();
    return ms < 0 ? 0 : ms;
  }
  virtual int IsWebSocketWritePending() = 0;
  // 1 while a WebSocket connection holds its reading (its host has not taken what was read): the
  // worker then does not poll the socket for reading. Worker only.
  virtual int IsWebSocketReadHeld() { return 0; }
  virtual int WebSocketCouldWrite() = 0;
  virtual int WebSocketCouldRead() = 0;
  virtual int WebSocketEventDriveMode(int mode) = 0;
  virtual void SetExtraValue(int value) = 0;
  virtual int GetExtraValue() = 0;
  virtual void SetOwnerContext(int value) = 0;
  virtual int GetOwnerContext() = 0;
  virtual int NeedClearProxyAuthInfo() = 0;
  virtual int FailedForTriedTooManyTimes() = 0;
  virtual int FailedForProxyNeedAuth() = 0;
  virtual int FailedForProxyConnectionFailed() = 0;
  virtual int NeedPromptProxyAuth() = 0;
  virtual void SetNoProxyAuthPrompt() = 0;
  virtual int IsNoProxyAuthPrompt() = 0;
  virtual int GetProxyInfo(ProxyType& type, Vek::CStringT<char>& host, unsigned& port, Vek::CStringT<char>& user,
                           Vek::CSensitiveStringT<char>& password) = 0;
  virtual int FailedForWaitingProxyConfig() = 0;
  virtual void NotifyCancelToInputAuth() = 0;
  virtual bool CanOverTime() = 0;
  virtual void* GetDiagnosticInfo(int kind) = 0;
  // Does nothing but occupy a slot. Removing it would shift the operations declared after it by
  // one, and a caller bound to the present slot order would then reach the wrong function.
  virtual void Reserved(int first, int second) {
    (void)first;
    (void)second;
  }
  virtual int IsConnectionPolicyFlagged() = 0;
  virtual void SetUserAgent(const Vek::CStringT<wchar_t>& userAgent) = 0;
  virtual void SetHttpAuthType(unsigned type) = 0;
  virtual const Vek::CStringT<wchar_t>& GetLocalAddress() = 0;
  virtual const Vek::CStringT<wchar_t>& GetLocalSavingPath() = 0;
  virtual int AddEncryptedFileItem(const wNet::FileTransferOverE2EInfo_s& item) = 0;
  virtual int IsDownloadSuccess() = 0;
  virtual unsigned GetUploadedFileSize() = 0;
  virtual int IsFileTransferRequest() = 0;
  virtual void CancelRequest(FS_CancelReason reason) = 0;
  virtual FS_CancelReason GetCancelReason() = 0;
  virtual int GetCurlErrorCode() = 0;
  virtual Vek::CStringT<char> GetCurlErrorMessage() = 0;
  virtual Vek::CStringT<char> GetCurrCertInfo() = 0;
  virtual void InitCurlErrorCode(int code) = 0;
  virtual int SetAccessToken(const Vek::CSensitiveStringT<wchar_t>& token) = 0;
  virtual int SetUsernamePassword(const Vek::CStringT<wchar_t>& user, const Vek::CSensitiveStringT<wchar_t>& password) = 0;
  virtual int SetFollowLocation(int follow) = 0;
  virtual int GetReplayCloneCount() = 0;
  virtual void InitSSLVerifyInfo(SSLVerifyInfo_s& info) = 0;
  virtual uint32_t GetMakerErrorCode() = 0;
  virtual int NeedReportTLSVerifyFailure() = 0;
  virtual void SetNeedReportTLSVerifyFailure(int report) = 0;
  virtual void SetExcludeFromTelemetry(int exclude) = 0;
  virtual int IsExcludedFromTelemetry() = 0;
  virtual int SetTransferTimeoutSeconds(unsigned seconds) = 0;
  virtual unsigned GetTransferTimeoutSeconds() = 0;
  virtual void SetConnectionTimeout(unsigned seconds) = 0;
  virtual int GetTLSVersion() = 0;
  virtual void SetConnectionPolicy(const ConnectionPolicy_s& policy) = 0;
  virtual ConnectionPolicy_s GetConnectionInfo() = 0;
  virtual const wNet::RequestMonitorInfo_s& GetMonitorInfoW() = 0;
  virtual void SetContentPolicy(const ContentPolicy_s& policy) = 0;
  virtual ContentPolicy_s GetContentPolicy() = 0;
  virtual void add_custom_resolver(const custom_resolve_add_para& entry) = 0;
  virtual void GetPrimaryIP(Vek::CStringT<char>& ip) = 0;
  virtual int UseIPv6() = 0;
  virtual void SetIPTypePreference(int preference) = 0;
  virtual int GetIPTypePreference() = 0;
  virtual void SetMaxSpeed(int bytesPerSecond) = 0;
  virtual int GetSessionMaxSpeed() = 0;
  virtual void SetTransferSpeed(int bytesPerSecond) = 0;
  virtual int IsWebSocketRequest() = 0;
  // When comparing the answer use CURL_SOCKET_BAD, libcurl's mark for no socket. A test for a
  // negative value does not work everywhere: on Windows the socket type is unsigned.
  virtual curl_socket_t CurlConnectOnlySock() = 0;
  virtual void SetWebSocketObserver(void* observer) = 0;
  virtual void* GetWebSocketObserver() = 0;
  virtual int GetPriority() = 0;
  virtual void SetPriority(int priority) = 0;
  virtual void AttachDriver(QVCUrlRequestDriver* driver) = 0;
  virtual int WebSocket_CheckSendData() = 0;
  virtual int WebSocket_CheckRecvData() = 0;
  virtual int WebSocket_SendHandShake() = 0;
  virtual const Vek::CStringT<wchar_t>& GetDownloadFileSha256() = 0;
  virtual int IsMakerServiceRequest() = 0;
  virtual void ClearFileStream() = 0;
  // Hands the request to the transfer engine; 1 when the engine took it.
  [[nodiscard]] virtual int addCommuterSession(commuter::commuter_sink_t* sink, unsigned mode,
                                               const Vek::CSensitiveStringT<char>& key) = 0;
  virtual void legacyCommuterLogic() = 0;
  virtual void SetNeedAddVorlHead(int flag) = 0;
  virtual int GetNeedAddVorlHead() = 0;
  virtual int ParseCookies(const std::set<Vek::CStringT<char>>& names,
                           std::map<Vek::CStringT<char>, CQVCUrlRequest::CookieItem_s>& out) = 0;
  virtual int SignRequest(SignPairs& pairs, Vek::CStringT<char>& names, Vek::CStringT<wchar_t>& header,
                          const Vek::CSensitiveStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& uri) = 0;
  virtual void SetCallerText2(const Vek::CStringT<wchar_t>& text) { caller_text2_ = text; }
  virtual const Vek::CStringT<wchar_t>& GetCallerText2() { return caller_text2_; }
  virtual int SetDownloadingProgress(IWPAdvDownloadingProgress* progress, unsigned mode) = 0;
  virtual unsigned GetContentOffset() = 0;
  virtual int SetUploadingCallbacks() = 0;
  virtual void UnpauseCurlRead() = 0;
  virtual void BeginMultipartForm() = 0;
  virtual void AddMultipartTextField(const Vek::CStringT<char>& name, const Vek::CStringT<char>& value) = 0;
  virtual void AddMultipartFileStream(const Vek::CStringT<char>& name, const Vek::CStringT<char>& fileName,
                                      const Vek::CStringT<char>& contentType, int64_t size) = 0;
  virtual void SetBigRspFlag(int flag) = 0;
  // The four AddPostFile overloads are told apart by argument count alone: 4, 6, 3 and 1. A new
  // overload with one of those counts could make existing calls ambiguous, since the leading
  // arguments are all wide strings.
  virtual int AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                          const Vek::CStringT<wchar_t>& contentType, const Vek::CStringT<char>& data) = 0;
  // Takes a bare address, so the length has to come along, split into two 32-bit parts; the string
  // form above carries its own length. The replay record's item for such a block keeps the address
  // and not the bytes, so the block must stay valid for as long as the request uses it.
  virtual int AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                          const Vek::CStringT<wchar_t>& contentType, const void* data, uint32_t sizeLow,
                          uint32_t sizeHigh) = 0;
  virtual int AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                          const Vek::CStringT<wchar_t>& contentType) = 0;
  virtual int AddPostFile(const Vek::CStringT<wchar_t>& path) = 0;
  // Returns a raw pointer to a separate request. The type itself does not say who deletes it, so
  // wrap it in an owning pointer at the point where the ownership is known.
  virtual IHttpRequest* Clone() = 0;
  virtual int RemovePostKeyValue(const Vek::CStringT<wchar_t>& name) = 0;
  virtual void SetUrl(const Vek::CStringT<char>& url) = 0;
  virtual void SetAsNeedFreshConnection() = 0;
  virtual void SetAsNeedParseSSLVersion() = 0;
  virtual void ChangeDefaultSSLHandshakeVersion() = 0;
  // The length is a 32-bit count of bytes on the usual platforms, so a body of 4 GiB or more
  // cannot be passed through here. The type and the encoding have fields in the replay record
  // beside the body.
  virtual int AddPostContent(const void* data, unsigned length, int copy, CQVCUrlRequest::EncodedType type,
                             CQVCUrlRequest::ContentEncodingType encoding) = 0;
  // Attaches the channel (null detaches it) and hands it the connection's data sender.
  virtual void SetWebSocketConnectionCallback(IWebSocketConnectionCallback* callback) = 0;
  virtual void WebSocket_BindBasicStreamDataSender() = 0;
  virtual void SetSessionKey(const Vek::CStringT<char>& key) = 0;
  virtual void SetSensitiveText(const Vek::CSensitiveStringT<char>& text) = 0;
  virtual int UpdateHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                           const Vek::CStringT<wchar_t>& value, int onlyIfPresent) = 0;
  virtual int RemoveHeader(const Vek::CStringT<wchar_t>& name) = 0;
  virtual void SetExtraText(const Vek::CStringT<char>& text) = 0;
  // The record is taken by non-const reference, so a caller must not count on it being unchanged
  // afterwards. Pass a copy if the original is needed again.
  virtual int ApplyReplayRecord(ReplayRecord& record) = 0;
  virtual int AddPostKeyValue(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& value) = 0;
  virtual int AddPostKeyValueSensitive(const Vek::CStringT<wchar_t>& name, const Vek::CSensitiveStringT<char>& value) = 0;
  virtual int AddHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                        const Vek::CStringT<wchar_t>& value) = 0;
  virtual int AddCookie(const Vek::CStringT<wchar_t>& name, const Vek::CSensitiveStringT<char>& value) = 0;
  virtual int RemoveCookie(const Vek::CStringT<wchar_t>& name) = 0;
  virtual void SetContainPIIInfo(int flag) = 0;
  // The answer 0 here means that the implementation has no such check as much as that nothing was
  // blocked; CHttpRequest asks its libcurl request instead.
  virtual int IsExtendedCredentialGuardBlocked() { return 0; }
  virtual wNet::RequestDiagnosticInfo& GetDiagnosticRecord() = 0;
  virtual ns_event_log::EventLogWithSource& GetLogWithSource() = 0;
  virtual int HeaderFind(const char* text) = 0;
  virtual int CookieFind(const char* name) = 0;
  virtual int FormKeyFind(const char* key) = 0;
  virtual void SetMasterSlaveInfo(const Vek::CStringT<wchar_t>& key, int state) = 0;
  virtual void ResetMasterSlaveInfo(const Vek::CStringT<wchar_t>& key, int state) = 0;
  virtual void SetConnectionEventDelegate(CQVCUrlRequest::Delegate* delegate) = 0;
  virtual std::shared_ptr<_wRequestMasterSlaveInfo> GetMasterSlaveInfo() = 0;
  virtual void setURLLoaderClient(const std::shared_ptr<wXfer::URLLoaderClient>& client) = 0;
  virtual std::shared_ptr<wXfer::URLLoaderClient> getURLLoaderClient() = 0;
  virtual void setResUploaderClient(const std::shared_ptr<wXfer::UploadRequestClient>& client) = 0;
  virtual std::shared_ptr<wXfer::UploadRequestClient> getResUploaderClient() = 0;
  virtual std::shared_ptr<wNet::FileTransferDiagnosticInfo> GetFileTransferDiagnostics() = 0;
  virtual uint8_t IsCommuterCancelMarked() = 0;
  virtual void MarkCommuterCancel() = 0;
  virtual int GetResponseCode() = 0;
  // This default forgets the decision. An implementation that should report it later has to
  // override the setter, GetRateLimitDecision and GetRateLimitText together, otherwise they
  // contradict each other.
  virtual void SetRateLimitDecision(const wNet::RateLimitDecision& decision) { (void)decision; }
  // Returns by reference, so the default needs an object that outlives the call; returning a local
  // one would leave the caller with a dangling reference.
  virtual const wNet::RateLimitDecision& GetRateLimitDecision();
  virtual Vek::CStringT<char> GetRateLimitText() { return Vek::CStringT<char>(); }

  // The libcurl request this object drives (the worker's handle, the runner, tests). Not a slot.
  CQVCUrlRequest& CurlRequest() { return *curl_request_; }
  // The persistent-transfer (advanced-download) flag: set by the emitters for transfers the worker
  // keeps apart (pausable, own speed limit); Clone carries it. Not slots.
  void SetPersistentTransfer(int flag) { persistent_transfer_ = flag != 0 ? 1 : 0; }
  int IsPersistentTransfer() const { return persistent_transfer_; }
  // The request event record's first-emit step (the runner calls it for every request it is
  // handed; only the first call of an object records). Not a slot.
  void RecordFirstEmit();
  // The log form of GetUrl() (the URL utility's mask; empty without one), made once for the URL
  // it was made from: the lines and keys of one request ask for it several times. Not a slot; the
  // thread that drives the request only.
  const Vek::CStringT<char>& MaskedUrlForLog();
  // The id without a copy (GetRequestID's text), and in UTF-8; valid while the request lives and
  // its id is not set again.
  const Vek::CStringT<wchar_t>& RequestIdText() const { return request_id_text_; }
  const std::string& RequestIdUtf8() const { return request_id_utf8_; }

 protected:
  // The id texts are built in a chain: the GUID from `requestId`, the wide text from the GUID, the
  // UTF-8 text from the wide one. The id that is read back is thus the GUID's own spelling, which
  // need not match the caller's string character for character. `curlRequest` points at a member
  // that is not constructed yet, so its address may be stored here but nothing may be called on
  // it.
  explicit IHttpRequest(int type, const Vek::CStringT<wchar_t>& requestId, CQVCUrlRequest* curlRequest)
      : type_(type),
        guid_(requestId),
        request_id_text_(guid_.GetStr(0)),
        request_id_utf8_(Vek::WideToUtf8(request_id_text_.view())),
        created_(Vek::Time::Now()),
        curl_request_(curlRequest) {}

  int type_;
  int delay_ = 0;
  // Starts at -1, a value no HTTP response carries, so "no status yet" can be told from a real
  // one. It changes through SetHttpStatus; GetResponseCode is a separate answer that comes from
  // the libcurl request.
  int http_status_ = -1;
  Vek::CStringT<char> session_key_;
  Vek::CStringT<char> extra_text_;
  int inherited_tag_ = 0;
  // Must stay declared before the two text fields. Members are initialised in the order of
  // declaration, whatever the constructor's list says, and request_id_text_ reads guid_ while
  // request_id_utf8_ reads request_id_text_; moving one of them up would read an object that has
  // not been built.
  Vek::VekGUID guid_;
  // The id's text (the GUID's, or the one set in its place), made once: the id is read many
  // times per request.
  Vek::CStringT<wchar_t> request_id_text_;
  std::string request_id_utf8_;  // the same in UTF-8, for the lines and keys that carry it
  uint8_t commuter_cancel_mark_ = 0;
  void* web_socket_observer_ = nullptr;
  int caller_value_ = 0;
  Vek::CStringT<wchar_t> caller_text_;
  Vek::Time created_;
  int word_ = 0;
  int inherited_ = 0;
  Vek::CStringT<wchar_t> caller_text2_;
  int persistent_transfer_ = 0;
  int fresh_connection_ = 0;
  int cancel_when_timeout_ = 0;

 private:
  // Belongs to the object and not to the replay record, so a clone starts with false and records a
  // first emit of its own. Being atomic, it also makes this class impossible to copy.
  std::atomic<bool> first_emit_recorded_{false};
  CQVCUrlRequest* curl_request_;  // the implementation's own member; lives as long as this object
  Vek::CStringT<char> masked_url_;     // MaskedUrlForLog's answer, for masked_url_of_
  Vek::CStringT<char> masked_url_of_;
  // Tells "not made yet" from "made, and empty". Both strings start empty, so for a request with
  // an empty URL a comparison with masked_url_of_ alone would match before anything was made, and
  // an empty mask is itself a possible result.
  bool masked_url_made_ = false;
};

// The one implementation of IHttpRequest: owns its libcurl request by value and forwards most
// operations to it; keeps the replay record that Clone repeats.
class WNET_EXPORT CHttpRequest : public IHttpRequest, public IWebSocketHandShakeCallBack {
 public:
  explicit CHttpRequest(const HttpRequestCreateParam_s& param);
  ~CHttpRequest() override;
  // A copy would be wired to its source: the base holds a pointer to this object's curl_, and
  // curl_ points at this object's diagnostic_. Use Clone, which makes a new object with its own
  // members.
  CHttpRequest(const CHttpRequest&) = delete;
  CHttpRequest& operator=(const CHttpRequest&) = delete;

  int SyncEmitRequest() override;
  void SetAsyncContinuation(std::function<void(PrepareEmitResult)> continuation) override;
  PrepareEmitResult PrepareToExecute() override;
  void SetAsyncCallback(std::function<void()> callback) override { curl_.SetAsyncCallback(std::move(callback)); }
  bool IsAsyncProxyResolved() override { return curl_.IsAsyncProxyResolved(); }
  PrepareEmitResult ContinueAfterAsyncProxy() override { return curl_.ContinueAfterAsyncProxy(); }
  int ExecuteComplete(CURLcode result, int& success, int& second) override;
  // Handed to the libcurl request alone; the replay record has no field for the tunnel. Setters of
  // this inline, forwarding kind change the live request, and a setting that must survive a replay
  // needs a field in ReplayRecord as well.
  void SetProxyTunnel(const Vek::CStringT<char>& tunnel) override { curl_.SetProxyTunnel(tunnel); }
  void SetAsNeedParseResponseHead() override;
  int GetResponseHead(const Vek::CStringT<char>& key, std::vector<Vek::CStringT<char>>& values) override {
    return curl_.GetResponseHead(key, values);
  }
  int GetResponseHead(const Vek::CStringT<char>& key, Vek::CStringT<char>& value) override {
    return curl_.GetResponseHead(key, value);
  }
  // All three overloads are overridden here because a derived declaration hides every base
  // overload of the same name. Dropping one would make it unreachable through a CHttpRequest,
  // though still callable through the interface.
  void GetAllResponseHead(std::map<std::string, std::string>& out) override { curl_.GetAllResponseHead(out); }
  void GetAllResponseHead(std::multimap<std::string, std::string>& out) override { curl_.GetAllResponseHead(out); }
  Vek::CVekSaftyDeque<std::string>& GetAllResponseHead() override { return curl_.GetAllResponseHead(); }
  int SetMandatoryAddPostKeyValue(int flag) override;
  void SetHttpStatus(int status) override { http_status_ = status; }
  int GetHttpStatus() override { return http_status_; }
  const char* GetResponseData() override { return curl_.GetResponseData(); }
  uint32_t GetResponseDataLen() override { return curl_.GetResponseDataLen(); }
  int GetPostData(void*& data, unsigned& length) override { return curl_.GetPostData(data, length); }
  bool HasPendingCurlControlEvent() override;
  void ResumeCurlExe() override { curl_.ResumeCurlExe(); }
  void ToggleReceiveState() override { curl_.ToggleReceiveState(); }
  const Vek::CStringT<char>& GetRedirectUrl() override { return curl_.GetRedirectUrl(); }
  void SetCompoundWinCondition(int condition) override { curl_.SetCompoundWinCondition(condition); }
  IWPAdvDownloadingProgress* GetAdvDownloadingProgress(double& total, double& now) override {
    return curl_.GetAdvDownloadingProgress(total, now);
  }
  IDownloadContentListenter* GetDownloadingContentListener(double& total, double& now) override {
    return curl_.GetDownloadingContentListener(total, now);
  }
  int IsDownloadingReq() override { return curl_.IsDownloadingReq(); }
  // A reference to the stored key, not a copy: the next SetSessionKey changes the text behind it,
  // so copy the key if the old value is still needed.
  const Vek::CStringT<char>& GetSessionKey() override { return session_key_; }
  void EnableALTSVC(long controlBits) override { curl_.EnableALTSVC(controlBits); }
  void RemoveALTSVC() override { curl_.RemoveALTSVC(); }
  const Vek::CStringT<char>& GetExtraText() override { return extra_text_; }
  void SetConnectOnly() override { curl_.SetConnectOnly(); }
  const Vek::CStringT<char>& GetReturnJSSessionID() override { return curl_.GetReturnJSSessionID(); }
  int UrlEncode(const Vek::CSensitiveStringT<char>& text, Vek::CSensitiveStringT<char>& out) override {
    return curl_.UrlEncode(text, out);
  }
  int UrlEncode(const Vek::CStringT<char>& text, Vek::CStringT<char>& out) override { return curl_.UrlEncode(text, out); }
  const Vek::CStringT<char>& GetUrl() override { return curl_.GetUrl(); }
  int GetVerb() override { return curl_.GetVerb(); }
  // The interface offers no way to turn this off again: the argument passed on is always 1.
  void SetEnableWinExtendProtectedAuth() override { curl_.SetEnableWinExtendProtectedAuth(1); }
  void SetExpectedHTTPVersion(int httpVersion) override { curl_.SetExpectedHTTPVersion(httpVersion); }
  int GetExpectedHTTPVersion() override { return curl_.GetExpectedHTTPVersion(); }
  int GetUsedHttpVersion() override;
  CURL* GetEasyHandle() override { return curl_.GetEasyHandle(); }
  void GetMimeTypeFromExt(const Vek::CStringT<char>& ext, Vek::CStringT<char>& mimeType) override;
  uint8_t AmIOrphaned() override { return curl_.AmIOrphaned(); }
  // Only noted in this object; the setter does not forward it to curl_. Code that depends on it
  // has to ask IsFIPSRequired.
  void SetFIPSRequired(uint8_t required) override { fips_ = required; }
  uint8_t IsFIPSRequired() override { return fips_; }
  const Vek::CStringT<wchar_t>& GetOriginalMasterRequestID() override { return curl_.GetOriginalMasterRequestID(); }
  void QuickExitRequest() override { curl_.QuickExitRequest(); }
  bool CheckTimeoutStrategyWorked() override { return curl_.CheckTimeoutStrategyWorked(); }
  // The id exists as a wide text and as a UTF-8 text, handed out by RequestIdText and
  // RequestIdUtf8. Both have to change together, or log lines and keys would name the same request
  // differently. References obtained earlier from those two must not be used across this call.
  void SetRequestID(const Vek::CStringT<wchar_t>& id) override;
  // Overrides the base setter because the replay record has its own caller_value; see the note at
  // IHttpRequest::SetCallerValue. The same goes for the text below.
  void SetCallerValue(int value) override;
  void SetCallerText(const Vek::CStringT<wchar_t>& text) override;
  int GetDelay() override { return delay_; }
  void SetDelay(int delayMs) override;
  // Derived from delay_ and not from a flag of its own: any nonzero delay counts as delayed, so a
  // delay of 250 ms answers 1 and a delay of 0 answers 0.
  int IsDelayed() override { return delay_ != 0 ? 1 : 0; }
  void SetIsEmitted(int emitted) override { curl_.SetIsEmitted(emitted); }
  void SetLimited(int limited) override { curl_.SetLimited(limited); }
  void EndDelay() override;
  void GetObjectIdText(Vek::CStringT<char>& out) override;
  void ResetLocalFile() override { curl_.ResetLocalFile(); }
  // Always null here, so a caller working through the interface has to test the pointer before
  // using it.
  void* GetDiagnosticInfo() override { return nullptr; }
  void RequestCanceling(FS_CancelReason reason) override { curl_.RequestCanceling(reason); }
  int IsRequestCanceling() override { return curl_.IsRequestCanceling(); }
  const std::list<RouteRecord>& GetRouteRecords() override { return routes_; }
  void AddRouteRecord(int kind, const Vek::CStringT<char>& worker) override {
    // No lock is taken: the append relies on the rule that one thread at a time uses a request.
    // The list grows by one with each call, so a request passed between several workers keeps its
    // full path, and earlier records do not move.
    routes_.push_back(RouteRecord{Vek::Time::Now(), kind, worker});
  }
  int IsWebSocketWritePending() override;
  int IsWebSocketReadHeld() override;
  int WebSocketCouldWrite() override;
  int WebSocketCouldRead() override;
  int WebSocketEventDriveMode(int mode) override;
  void SetExtraValue(int value) override { extra_value_ = value; }
  int GetExtraValue() override { return extra_value_; }
  // Written to the replay record and nowhere else, so a copy of the record takes the value along.
  void SetOwnerContext(int value) override { record_.owner_context = value; }
  int GetOwnerContext() override { return record_.owner_context; }
  int NeedClearProxyAuthInfo() override { return curl_.NeedClearProxyAuthInfo(); }
  int FailedForTriedTooManyTimes() override { return curl_.FailedForTriedTooManyTimes(); }
  int FailedForProxyNeedAuth() override { return curl_.FailedForProxyNeedAuth(); }
  int FailedForProxyConnectionFailed() override { return curl_.FailedForProxyConnectionFailed(); }
  int NeedPromptProxyAuth() override { return curl_.NeedPromptProxyAuth(); }
  // A one-way switch: nothing in this class's interface sets it back to 0. It has no field in the
  // replay record, so the record alone does not carry it to another request.
  void SetNoProxyAuthPrompt() override { no_proxy_auth_prompt_ = 1; }
  int IsNoProxyAuthPrompt() override { return no_proxy_auth_prompt_; }
  int GetProxyInfo(ProxyType& type, Vek::CStringT<char>& host, unsigned& port, Vek::CStringT<char>& user,
                   Vek::CSensitiveStringT<char>& password) override {
    return curl_.GetProxyInfo(type, host, port, user, password);
  }
  int FailedForWaitingProxyConfig() override { return curl_.FailedForWaitingProxyConfig(); }
  void NotifyCancelToInputAuth() override { curl_.NotifyCancelToInputAuth(); }
  bool CanOverTime() override { return curl_.CanOverTime(); }
  void* GetDiagnosticInfo(int /*kind*/) override { return nullptr; }
  int IsConnectionPolicyFlagged() override { return connection_policy_flag_; }
  void SetUserAgent(const Vek::CStringT<wchar_t>& userAgent) override;
  void SetHttpAuthType(unsigned type) override;
  const Vek::CStringT<wchar_t>& GetLocalAddress() override { return curl_.GetLocalAddress(); }
  const Vek::CStringT<wchar_t>& GetLocalSavingPath() override { return curl_.GetLocalSavingPath(); }
  int AddEncryptedFileItem(const wNet::FileTransferOverE2EInfo_s& item) override;
  int IsDownloadSuccess() override { return curl_.IsDownloadSuccess(); }
  unsigned GetUploadedFileSize() override { return curl_.GetUploadedFileSize(); }
  int IsFileTransferRequest() override { return curl_.IsFileTransferRequest(); }
  void CancelRequest(FS_CancelReason reason) override;
  FS_CancelReason GetCancelReason() override { return curl_.GetCancelReason(); }
  int GetCurlErrorCode() override { return curl_.GetCurlErrorCode(); }
  Vek::CStringT<char> GetCurlErrorMessage() override { return curl_.GetCurlErrorMessage(); }
  Vek::CStringT<char> GetCurrCertInfo() override { return curl_.GetCurrCertInfo(); }
  void InitCurlErrorCode(int code) override { curl_.InitCurlErrorCode(code); }
  int SetAccessToken(const Vek::CSensitiveStringT<wchar_t>& token) override;
  int SetUsernamePassword(const Vek::CStringT<wchar_t>& user, const Vek::CSensitiveStringT<wchar_t>& password) override;
  int SetFollowLocation(int follow) override;
  int GetReplayCloneCount() override { return record_.clone_count; }
  void InitSSLVerifyInfo(SSLVerifyInfo_s& info) override { curl_.InitSSLVerifyInfo(info); }
  uint32_t GetMakerErrorCode() override;
  int NeedReportTLSVerifyFailure() override;
  void SetNeedReportTLSVerifyFailure(int report) override { record_.report_tls_failure = report; }
  // Lives in the replay record, so a request made by replaying this one can stay out of telemetry
  // as well.
  void SetExcludeFromTelemetry(int exclude) override { record_.exclude_from_telemetry = exclude; }
  int IsExcludedFromTelemetry() override { return record_.exclude_from_telemetry; }
  int SetTransferTimeoutSeconds(unsigned seconds) override;
  unsigned GetTransferTimeoutSeconds() override { return record_.transfer_timeout; }
  // Not the same limit as SetTransferTimeoutSeconds: that one is kept in the replay record and can
  // be read back, this one goes straight to the libcurl request and has no getter here.
  void SetConnectionTimeout(unsigned seconds) override { curl_.SetConnectionTimeout(seconds); }
  int GetTLSVersion() override { return curl_.GetTLSVersion(); }
  void SetConnectionPolicy(const ConnectionPolicy_s& policy) override;
  ConnectionPolicy_s GetConnectionInfo() override { return curl_.GetConnectionInfo(); }
  const wNet::RequestMonitorInfo_s& GetMonitorInfoW() override { return curl_.GetMonitorInfoW(); }
  void SetContentPolicy(const ContentPolicy_s& policy) override { curl_.SetContentPolicy(policy); }
  ContentPolicy_s GetContentPolicy() override { return curl_.GetContentPolicy(); }
  // Forwarded without being recorded: the replay record has no list of resolver entries to repeat.
  void add_custom_resolver(const custom_resolve_add_para& entry) override { curl_.add_custom_resolver(entry); }
  void GetPrimaryIP(Vek::CStringT<char>& ip) override { ip = curl_.GetPrimaryIP(); }
  int UseIPv6() override { return curl_.UseIPv6() ? 1 : 0; }
  void SetIPTypePreference(int preference) override { curl_.SetIPTypePreference(preference); }
  int GetIPTypePreference() override { return curl_.GetIPTypePreference(); }
  void SetMaxSpeed(int bytesPerSecond) override { curl_.SetMaxSpeed(bytesPerSecond); }
  int GetSessionMaxSpeed() override { return curl_.GetSessionMaxSpeed(); }
  void SetTransferSpeed(int bytesPerSecond) override { curl_.SetTransferSpeed(bytesPerSecond); }
  int IsWebSocketRequest() override { return curl_.IsWebSocketRequest(); }
  curl_socket_t CurlConnectOnlySock() override { return curl_.CurlConnectOnlySock(); }
  // An opaque pointer that is stored and returned, never dereferenced or freed by this class.
  // Whoever reads it back must cast it to the same type it was set from and make sure the observer
  // is still alive.
  void SetWebSocketObserver(void* observer) override { web_socket_observer_ = observer; }
  void* GetWebSocketObserver() override { return web_socket_observer_; }
  int GetPriority() override { return record_.priority; }
  // Changes the record alone. The libcurl request is not told, so the new level has an effect only
  // where someone reads GetPriority afterwards.
  void SetPriority(int priority) override { record_.priority = priority; }
  void AttachDriver(QVCUrlRequestDriver* driver) override { curl_.AttachDriver(driver); }
  int WebSocket_CheckSendData() override;
  int WebSocket_CheckRecvData() override;
  int WebSocket_SendHandShake() override;
  const Vek::CStringT<wchar_t>& GetDownloadFileSha256() override { return curl_.GetDownloadFileSha256(); }
  int IsMakerServiceRequest() override;
  void ClearFileStream() override { curl_.ClearFileStream(); }
  int addCommuterSession(commuter::commuter_sink_t* sink, unsigned mode, const Vek::CSensitiveStringT<char>& key) override {
    // Adds two things the interface's call does not have: a copy of this request's id and the
    // request itself. The session can thus refer back to this object.
    return curl_.addCommuterSession(sink, GetRequestID(), this, mode, key);
  }
  void legacyCommuterLogic() override { curl_.legacyCommuterLogic(); }
  void SetNeedAddVorlHead(int flag) override;
  int GetNeedAddVorlHead() override { return record_.add_head; }
  int ParseCookies(const std::set<Vek::CStringT<char>>& names,
                   std::map<Vek::CStringT<char>, CQVCUrlRequest::CookieItem_s>& out) override {
    return curl_.ParseCookies(names, out);
  }
  int SignRequest(SignPairs& pairs, Vek::CStringT<char>& names, Vek::CStringT<wchar_t>& header,
                  const Vek::CSensitiveStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& uri) override;
  int SetDownloadingProgress(IWPAdvDownloadingProgress* progress, unsigned mode) override;
  unsigned GetContentOffset() override { return curl_.GetContentOffset(); }
  int SetUploadingCallbacks() override { return curl_.SetUploadingCallbacks(); }
  void UnpauseCurlRead() override { curl_.UnpauseCurlRead(); }
  // The three multipart calls build their form in the libcurl request and leave no trace in the
  // replay record, in contrast to the file parts that the record keeps in file_items.
  void BeginMultipartForm() override { curl_.BeginMultipartForm(); }
  void AddMultipartTextField(const Vek::CStringT<char>& name, const Vek::CStringT<char>& value) override {
    curl_.AddMultipartTextField(name, value);
  }
  void AddMultipartFileStream(const Vek::CStringT<char>& name, const Vek::CStringT<char>& fileName,
                              const Vek::CStringT<char>& contentType, int64_t size) override {
    // Passes a size but neither a path nor any bytes: the content of this part has to be supplied
    // separately while the request is sent, and it has to match the size announced here.
    curl_.AddMultipartFileStream(name, fileName, contentType, size);
  }
  void SetBigRspFlag(int flag) override { curl_.SetBigRspFlag(flag); }
  int AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                  const Vek::CStringT<wchar_t>& contentType, const Vek::CStringT<char>& data) override;
  int AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                  const Vek::CStringT<wchar_t>& contentType, const void* data, uint32_t sizeLow,
                  uint32_t sizeHigh) override;
  int AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                  const Vek::CStringT<wchar_t>& contentType) override;
  int AddPostFile(const Vek::CStringT<wchar_t>& path) override;
  // Cannot use the copy constructor, which is deleted. The replay record is the source: its
  // construction values serve to build the new object, and ApplyReplayRecord is the operation that
  // puts the recorded settings on a request. A new caller setting that should be cloned therefore
  // needs a record field and a line in that replay. The persistent-transfer flag lives outside the
  // record and has to be carried over separately.
  IHttpRequest* Clone() override;
  int RemovePostKeyValue(const Vek::CStringT<wchar_t>& name) override;
  // The two masked forms of the URL are each stored beside the URL they were made from, so they
  // need no clearing here: after a change that stored URL no longer matches and the mask is made
  // again.
  void SetUrl(const Vek::CStringT<char>& url) override;
  void SetAsNeedFreshConnection() override { curl_.SetAsNeedFreshConnection(1); }
  void SetAsNeedParseSSLVersion() override { curl_.SetAsNeedParseSSLVersion(); }
  void ChangeDefaultSSLHandshakeVersion() override { curl_.ChangeDefaultSSLHandshakeVersion(); }
  int AddPostContent(const void* data, unsigned length, int copy, CQVCUrlRequest::EncodedType type,
                     CQVCUrlRequest::ContentEncodingType encoding) override;
  void SetWebSocketConnectionCallback(IWebSocketConnectionCallback* callback) override;
  void WebSocket_BindBasicStreamDataSender() override;
  void SetSessionKey(const Vek::CStringT<char>& key) override { session_key_ = key; }
  // Stored in this object and not passed to curl_; there is no field for it in the replay record.
  void SetSensitiveText(const Vek::CSensitiveStringT<char>& text) override { sensitive_text_ = text; }
  int UpdateHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                   const Vek::CStringT<wchar_t>& value, int onlyIfPresent) override;
  int RemoveHeader(const Vek::CStringT<wchar_t>& name) override;
  void SetExtraText(const Vek::CStringT<char>& text) override { extra_text_ = text; }
  int ApplyReplayRecord(ReplayRecord& record) override;
  int AddPostKeyValue(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& value) override;
  int AddPostKeyValueSensitive(const Vek::CStringT<wchar_t>& name, const Vek::CSensitiveStringT<char>& value) override;
  int AddHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                const Vek::CStringT<wchar_t>& value) override;
  int AddCookie(const Vek::CStringT<wchar_t>& name, const Vek::CSensitiveStringT<char>& value) override;
  int RemoveCookie(const Vek::CStringT<wchar_t>& name) override;
  void SetContainPIIInfo(int flag) override { curl_.SetContainPIIInfo(flag); }
  int IsExtendedCredentialGuardBlocked() override { return curl_.IsExtendedCredentialGuardBlocked() ? 1 : 0; }
  // Returns the live record for writing. The libcurl request points at this same object, so what
  // it notes during the transfer and what a caller adds through this reference end up in one
  // place.
  wNet::RequestDiagnosticInfo& GetDiagnosticRecord() override { return diagnostic_; }
  ns_event_log::EventLogWithSource& GetLogWithSource() override { return curl_.GetLogWithSource(); }
  int HeaderFind(const char* text) override { return curl_.HeaderFind(text); }
  int CookieFind(const char* name) override { return curl_.CookieFind(name); }
  int FormKeyFind(const char* key) override { return curl_.FormKeyFind(key); }
  void SetMasterSlaveInfo(const Vek::CStringT<wchar_t>& key, int state) override;
  void ResetMasterSlaveInfo(const Vek::CStringT<wchar_t>& key, int state) override;
  void SetConnectionEventDelegate(CQVCUrlRequest::Delegate* delegate) override {
    curl_.SetConnectionEventDelegate(delegate);
  }
  std::shared_ptr<_wRequestMasterSlaveInfo> GetMasterSlaveInfo() override { return curl_.SharedMasterSlaveInfo(); }
  void setURLLoaderClient(const std::shared_ptr<wXfer::URLLoaderClient>& client) override {
    curl_.setURLLoaderClient(client);
  }
  std::shared_ptr<wXfer::URLLoaderClient> getURLLoaderClient() override { return curl_.getURLLoaderClient(); }
  void setResUploaderClient(const std::shared_ptr<wXfer::UploadRequestClient>& client) override {
    curl_.setResUploaderClient(client);
  }
  std::shared_ptr<wXfer::UploadRequestClient> getResUploaderClient() override { return curl_.getResUploaderClient(); }
  std::shared_ptr<wNet::FileTransferDiagnosticInfo> GetFileTransferDiagnostics() override {
    // Comes from the diagnostic record and not from curl_, and is shared, so the file transfer
    // part can outlive the request in the hands of whoever asked for it.
    return diagnostic_.GetFileTransferDiagnosticInfo();
  }
  uint8_t IsCommuterCancelMarked() override { return commuter_cancel_mark_; }
  // Nothing in this class clears the mark again, so a marked object should not be reused for a
  // second try. The mark is not in the replay record, so the record does not pass it on.
  void MarkCommuterCancel() override { commuter_cancel_mark_ = 1; }
  int GetResponseCode() override { return curl_.GetResponseCode(); }
  void SetRateLimitDecision(const wNet::RateLimitDecision& decision) override { rate_limit_ = decision; }
  const wNet::RateLimitDecision& GetRateLimitDecision() override { return rate_limit_; }
  Vek::CStringT<char> GetRateLimitText() override { return rate_limit_.ToText(); }

  // The operations only the implementation has, after the interface's.
  virtual void MarkAsCertTestingRequest();
  // Marked nodiscard, so a failed addition cannot be overlooked by accident. The line goes to the
  // libcurl request only, while AddHeader also records what it adds.
  [[nodiscard]] virtual int AddProxyHeader(const Vek::CStringT<wchar_t>& line) { return curl_.AddProxyHeader(line); }
  virtual int SetContentProgress(IDownloadContentListenter* listener, unsigned mode);
  virtual void SetDownloadingReq(int flag) { curl_.SetDownloadingReq(flag); }
  virtual void SetLocalSavingPath(const Vek::CStringT<wchar_t>& path) { curl_.SetlocalSavingPath(path); }
  virtual void setCommuterMlpupldattr(const commuter::commuter_mlpupld_attr_t& attr);
  virtual void SetFileServiceSink(IVorlFileServiceSink* sink) { curl_.SetFileServiceSink(sink); }
  virtual void SetDownloadOffset(uint64_t start, uint64_t end) { curl_.SetDownloadOffset(start, end); }
  // Supplies the request id, which the libcurl request takes as an argument for this report.
  virtual void SinkFileSize() { curl_.SinkFileSize(GetRequestID()); }
  // Tells whether a target is set. Calling an empty std::function throws std::bad_function_call,
  // so this is the question to ask before relying on a notification.
  virtual int HasNotificationCallback() { return notification_ ? 1 : 0; }
  virtual int CallNotificationCallback(int value);
  // Replaces the earlier callback, and an empty function removes it. Whatever the callback
  // captures lives until it is replaced or the request is destroyed, so capturing an owning
  // pointer to this request would keep the request alive for good.
  virtual void SetNotificationCallback(std::function<void(int)> callback) { notification_ = std::move(callback); }

  // IWebSocketHandShakeCallBack
  void OnHandShakeResult(int success, int pingEx, int eventDriveMode) override;

  // The master/slave key and state given last (SetMasterSlaveInfo).
  const std::pair<Vek::CStringT<wchar_t>, int>& MasterSlaveInfo() const { return master_slave_; }
  // The live record, read-only and not copied. Later setters on the request show through the
  // reference, so copy the record if a fixed state is needed.
  const ReplayRecord& GetReplayRecord() const { return record_; }

 private:
  void Initialize(const HttpRequestCreateParam_s& param);
  void RecordLifecycle(int state);
  // The log form of `url` (masked, e-mail segments too) for the lines of this request's life,
  // made once for the URL it was made from. The thread that owns the request only.
  const Vek::CStringT<char>& LogUrl(const Vek::CStringT<char>& url);
  // A header line into the replay record (what AddHeader adds there).
  void RecordHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                    const Vek::CStringT<wchar_t>& value);
  // AddHeader (the replay record and the libcurl request) for a line kept made in UTF-8 too.
  int AddMadeHeader(const Vek::CStringT<wchar_t>& line, const std::string& utf8Line,
                    const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& value,
                    const std::string& utf8Value);

  Vek::CSensitiveStringT<char> sensitive_text_;
  int no_proxy_auth_prompt_ = 0;
  uint8_t fips_ = 0;
  // Members are destroyed in reverse order, so with this position the record still exists while
  // curl_ runs its destructor. Moving it below curl_ would leave that pointer dangling during the
  // teardown.
  wNet::RequestDiagnosticInfo diagnostic_;  // before the libcurl request, which points at it
  CQVCUrlRequest curl_;
  // The handshake reports back through OnHandShakeResult, which this class implements as the
  // callback. Both shared pointers start out empty, so code that is reached by other kinds of
  // request has to test them before use.
  std::shared_ptr<CWebSocketHandShake> handshake_;
  std::shared_ptr<CWebSocketBasicStream> stream_;
  ReplayRecord record_;
  int extra_value_ = 0;
  int connection_policy_flag_ = 0;
  std::function<void(int)> notification_;
  // Starts as an empty key with state 0, because a default-made pair sets its int to zero.
  // MasterSlaveInfo gives that answer as long as nothing else has been stored.
  std::pair<Vek::CStringT<wchar_t>, int> master_slave_;
  std::list<RouteRecord> routes_;
  wNet::RateLimitDecision rate_limit_;
  Vek::CStringT<char> log_url_;     // LogUrl's answer, for log_url_of_
  Vek::CStringT<char> log_url_of_;
  // Plays the same part for log_url_ that masked_url_made_ plays in the base class. The two caches
  // stay separate because this form masks e-mail segments too, so the same URL can have two
  // different log texts.
  bool log_url_made_ = false;
};

}  // namespace QV_webservice::httprequest
