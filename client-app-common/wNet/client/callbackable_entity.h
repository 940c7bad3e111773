// Request entities: the reference-counted records that callers emit through the request client and
// that emitters turn into requests. `CallbackableEntity` is the common part (identity, keys, the
// callback runner and the outcome words); `wNetHttpRequestEntity` describes one HTTP request and
// receives its outcome, the response itself in its `HttpResponseInfo` record.
//
// Reference counts are atomic: a callback task on one runner holds a reference while the main
// thread releases the emitter's. The last Release deletes the entity.
//
// Threads: an entity is filled by its caller, then belongs to the main thread until its callback
// runs on the runner it asks for; the two never touch it at the same time. AddRef and Release may
// be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/sensitive_string.h"
#include "wNet/request/request_listeners.h"
#include "wNet/request/request_policies.h"
#include "wNet/wnet_export.h"

namespace QV_webservice {

namespace httprequest {
class IWebSocketConnectionCallback;
}

class WNET_EXPORT CallbackableEntity {
 public:
  // Kind numbers.
  static constexpr int32_t kKindSseStream = 50013;   // a server-sent-event stream entity
  static constexpr int32_t kKindHttpRequest = 50024;  // an HTTP request entity
  // Callback-thread modes.
  static constexpr int32_t kCallbackOnEmittingRunner = 0;  // the runner of the thread that emitted it
  static constexpr int32_t kCallbackOnMainThread = 1;      // the host's main thread

  explicit CallbackableEntity(int32_t kind) : kind(kind) {}
  CallbackableEntity(const CallbackableEntity&) = delete;
  CallbackableEntity& operator=(const CallbackableEntity&) = delete;

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the entity when the last reference goes.
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t RefCount() const { return refs_.load(std::memory_order_acquire); }

  // A new entity of the same kind and contents, count 0; null when the kind cannot be copied.
  virtual CallbackableEntity* Clone() const { return nullptr; }
  // Delivers the entity to its handler, on the runner the emitter chose.
  virtual void Callback() {}

  Vek::CStringT<wchar_t> request_id;    // the id of the request made from it, set when it is emitted
  int32_t succeeded = 0;                // 1 when a completed response was delivered, 0 on failure
  int32_t kind;                         // kKindHttpRequest or kKindSseStream; other kinds are refused
  int32_t result = 0;                   // the result code written on completion
  Vek::CStringT<wchar_t> callback_key;  // DiscardRequest compares it; callback tasks carry it as key
  Vek::CStringT<wchar_t> merge_key;     // non-empty: requests of one key wait in one chain
  int32_t emit_option = 0;              // handed to the client with the entity when it is emitted
  int32_t http_status = 0;              // the status of the last response (0 when none came)
  int32_t pending = 0;                  // the caller's mark; cleared when the outcome arrives
  int32_t callback_thread_mode = kCallbackOnEmittingRunner;  // where Callback runs (the modes above)
  int32_t run_on_runner = 1;            // 0 calls back on the completing thread

 protected:
  virtual ~CallbackableEntity() = default;

 private:
  std::atomic<int32_t> refs_{0};
};

// An extra URL of a race: a delay and the URL.
struct RaceExtraUrl {
  int32_t delay = 0;
  Vek::CStringT<wchar_t> url;
};

// The race description an entity carries.
struct RaceInfo {
  // Flag bits.
  static constexpr int32_t kThirdRequest = 1;  // a third request to another URL
  static constexpr int32_t kExtraUrls = 2;     // the extra URLs
  static constexpr int32_t kInRace = 4;        // the entity takes part in a race
  std::vector<RaceExtraUrl> extra_urls;
  int32_t flags = 0;
  Vek::CStringT<wchar_t> text;
};

// A post-file entry: a file sent as a form part.
struct PostFileEntry {
  Vek::CStringT<wchar_t> field_name;
  Vek::CStringT<wchar_t> path;
  Vek::CStringT<wchar_t> content_type;
};

// The response record inside an HTTP request entity: what came back from the request. The emitter
// writes it on completion; a copy of the entity starts with an empty record. The body is either the
// record's own buffer (taken through the allocation hook and freed with the record) or a pointer at
// a buffer someone else keeps alive for as long as the entity's callback runs.
//
// Threads: as its entity's.
class WNET_EXPORT HttpResponseInfo {
 public:
  HttpResponseInfo() = default;
  HttpResponseInfo(const HttpResponseInfo&) = delete;
  HttpResponseInfo& operator=(const HttpResponseInfo&) = delete;
  // Frees the body only when the record owns it.
  virtual ~HttpResponseInfo();
  // The allocation hook: a block of `size` bytes from the C heap for a body the record will own;
  // null when none can be had.
  virtual void* Allocate(size_t size);

  const char* Body() const { return body_; }
  uint32_t BodyLength() const { return body_length_; }
  bool OwnsBody() const { return owns_body_; }
  // Points at a buffer the record does not own.
  void PointBodyAt(const char* data, uint32_t length);
  // Copies the body into a buffer of the record's own; false (and length 0) when it cannot.
  [[nodiscard]] bool CopyBody(const char* data, uint32_t length);
  void FreeBody();

  int32_t cancel_reason = 0;  // non-zero once the request was cancelled
  int32_t status = 0;         // the HTTP status
  int32_t curl_result = 0;    // libcurl's code of the transfer
  Vek::CStringT<char> primary_ip;
  int32_t keep_stream = 0;  // the request's result went to a master and slave group
  // Filled when the entity asks for headers: names to values, and every line in order.
  std::map<std::string, std::string> headers;
  std::multimap<std::string, std::string> header_list;

 private:
  const char* body_ = nullptr;
  uint32_t body_length_ = 0;
  bool owns_body_ = false;
};

class WNET_EXPORT wNetHttpRequestEntity : public CallbackableEntity {
 public:
  // Method codes of an entity (they differ from the request's verbs).
  static constexpr int32_t kMethodGet = 0;
  static constexpr int32_t kMethodPost = 1;
  static constexpr int32_t kMethodPatch = 2;
  static constexpr int32_t kMethodDelete = 3;
  static constexpr int32_t kMethodPut = 4;

  using Handler = std::function<void(wNetHttpRequestEntity&)>;

  wNetHttpRequestEntity() : CallbackableEntity(kKindHttpRequest) {}
  // Made from an outer entity: copies its callback key and merge key and keeps it counted.
  explicit wNetHttpRequestEntity(CallbackableEntity* outer);

  CallbackableEntity* Clone() const override;
  // Runs the handler, when one is set.
  void Callback() override;

  CallbackableEntity* Outer() const { return outer_; }

  Handler handler;  // what Callback runs, with the entity, once the outcome is in

  // Request description. The fields most callers set: url, method, headers, body (or form_fields,
  // post_files), local_save_path for a download, transfer_timeout_seconds, big_response,
  // callback_thread_mode and handler.
  Vek::CStringT<wchar_t> url;  // the request URL (http or https), sent as UTF-8
  int32_t method = kMethodGet;  // one of the method codes above; any other value sends POST
  // Header name to value. An entry with an empty value is sent as its name alone, so "Name:" removes
  // a header (libcurl's own ones too) and a whole line "Name: value" may be stored as a name.
  std::map<Vek::CStringT<wchar_t>, Vek::CStringT<wchar_t>> headers;
  std::map<Vek::CStringT<wchar_t>, Vek::CStringT<wchar_t>> cookies;      // sent as "Cookie: name=value;"
  std::map<Vek::CStringT<wchar_t>, Vek::CStringT<wchar_t>> form_fields;  // form parts when there is no body
  Vek::CSensitiveStringT<wchar_t> access_token;  // sent as "Authorization: Bearer <token>"
  std::string body;              // the raw body of a POST, PUT, PATCH or DELETE
  // The content-type line the library adds for the body: 0 form-urlencoded;charset=UTF-8, 1 protobuf,
  // 2 JSON, 3 XML, 4 none (libcurl's default, or the caller's own header); values above 4 count as 4.
  int32_t content_kind = 0;
  int32_t content_encoding = 0;  // 1 asks for a gzip-compressed body
  std::vector<PostFileEntry> post_files;  // files sent as form parts (field name, path, content type)
  // Files posted as the one form part "file" (several are zipped first); used without post_files.
  std::vector<Vek::CStringT<wchar_t>> file_paths;
  // Not empty: the request downloads into this file; the body goes to a temporary file beside it,
  // put in place after a 200 or 201 answer without a transfer error (else removed).
  Vek::CStringT<wchar_t> local_save_path;
  int32_t transfer_kind = 0;  // a download's transfer kind number, for its telemetry
  int32_t post_download = 0;  // 1: a download sent as POST
  int32_t max_speed = -1;     // a download's speed limit in bytes a second; -1: none
  IWPAdvDownloadingProgress* download_progress = nullptr;  // a download's progress (not owned)
  // Progress of any request, download or upload amounts (not owned); called on the transfer's
  // worker thread and on the main thread. A request with a progress listener has no overall
  // time-out unless transfer_timeout_seconds sets one.
  IWPAdvDownloadingProgress* transfer_progress = nullptr;
  uint32_t transfer_progress_mode = 0;  // handed to the request with transfer_progress
  wNet::ISSeServiceListener* sse_listener = nullptr;  // the listener of an event stream
  int32_t web_socket = 0;                 // 1: a WebSocket connect request
  int32_t web_socket_option = 0;          // the WebSocket channel's ping-ex mode
  int32_t web_socket_callback_value = 0;  // the WebSocket channel's keep-query setting
  // The WebSocket connection's channel (not owned; it outlives the request or discards it first).
  httprequest::IWebSocketConnectionCallback* connection_callback = nullptr;
  // Not empty: the request takes this id instead of a new one.
  Vek::CStringT<wchar_t> request_id_to_reuse;
  int32_t option_a = 0;            // 1: the request ignores proxies and goes direct
  ContentPolicy_s content_policy;  // decoding, placing and progress choices (request_policies.h)
  int32_t over_time_setting = 0;   // 1: the request never counts as over time
  int32_t proxy_auth_setting = 1;  // 1: only an answer with "Proxy-Authenticate" asks for proxy credentials
  int32_t unrestricted_auth = 0;   // 1: an answer without "WWW-Authenticate" skips proxy authentication
  int32_t auth_kind = 0;  // 0 none, 1 basic, 2 NTLM
  Vek::CStringT<wchar_t> user_name;          // the server credentials of auth_kind
  Vek::CSensitiveStringT<wchar_t> password;  // wiped when the entity goes
  int32_t extra_value = 0;             // kept with the request for the caller
  int32_t exclude_from_telemetry = 0;  // 1: no telemetry reports of this request
  int32_t caller_value = 0;            // kept with the request for the caller
  int32_t delay = 0;                   // milliseconds the request waits before it goes out
  uint32_t transfer_timeout_seconds = 0;  // the whole transfer's time-out; 0 keeps the request's own (120 s)
  uint32_t connect_timeout_seconds = 0;   // the connection's time-out; 0 keeps the request's own
  uint8_t http_version = 0;               // libcurl's HTTP version code, used with keep_default_version 0
  int32_t keep_default_version = 1;       // 1: HTTP/1.1, the request's default
  uint8_t no_event_log = 0;               // 1: the request writes no event-log entries
  int32_t prepare = 0;  // 1: the client's result delegate sees the request before it goes out
  int32_t persistent_transfer = 0;  // 1: a download kept apart by the worker (pausable, own speed limit)
  int32_t connect_only = 0;         // 1: connect only (libcurl's connect-only mode), no request is sent
  int32_t fips = 0;                 // 1: FIPS cipher and group lists
  int32_t contains_personal_data = 0;  // 1: received bodies are never logged
  // 1: the body may grow past 1 MiB (0x100000 bytes) in memory. Without it a body larger than that
  // ends the transfer with libcurl's code 23 (write error). Downloads into a file need no flag.
  int32_t big_response = 0;
  int32_t extended_protection = 0;  // 1: Windows extended protection for integrated authentication
  int32_t mandatory_post = 0;       // 1: form_fields go as form parts beside file_paths too
  int32_t guid_header = 0;          // 1: the request id goes as "X-Vorl-Guid"
  int32_t no_proxy_auth_prompt = 0; // 1: a proxy asking for credentials is not prompted for
  int32_t fresh_connection = 0;     // 1: a new connection, none reused
  int32_t tls_failure_report = 1;   // 0: a refused certificate is not offered to the certificate prompt
  int32_t inherited = 0;            // 1: the request is marked inherited (its clones keep the mark)
  int32_t follow_redirects = 1;     // 0: redirects are not followed
  int32_t keep_request = 0;         // 1: the result delegate is told completion mode 0 (keep), else 2
  int32_t want_headers = 0;         // 1: the response headers are copied into `response`
  RaceInfo race_info;               // the direct-versus-proxy race this request takes part in
  std::vector<custom_resolve_add_para> custom_resolves;  // host:port to address entries libcurl uses

  // Outcome: the response record, then what the request engine adds.
  HttpResponseInfo response;     // status, libcurl's code, peer, headers and body
  int32_t failure_code = 0;      // why the request failed (the kEmitFail codes of emitters.h), 0 otherwise
  uint32_t maker_error = 0;      // the request's maker error code
  int32_t http_version_used = 0; // the HTTP version the response came with
  Vek::CStringT<char> rate_limit_text;  // the rate-limit answer of the request, when it had one
  Vek::CStringT<char> effective_url;    // the last URL after redirects
  Vek::CStringT<wchar_t> download_sha256;  // a download's SHA-256 when the content policy asks for it
  int32_t download_success = 0;  // 1: the download was put in place
  uint32_t uploaded_size = 0;    // the size of the file the request posted
  Vek::CStringT<wchar_t> saved_path;  // where the download was put
  int64_t timings[4] = {-1, -1, -1, -1};  // four transfer timings of the request, -1 when unavailable

 protected:
  ~wNetHttpRequestEntity() override;

 private:
  CallbackableEntity* outer_ = nullptr;
};

}  // namespace QV_webservice
