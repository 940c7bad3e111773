/*
 * Turns a caller's request entity into an HTTP request, copies the outcome back into the entity
 * and runs the entity's callback on the right runner. wEmitterCreator picks the emitter variant;
 * its CreateRequest builds the request, OnRequestSucceeded or OnRequestFailed stores the outcome,
 * and DoCallback delivers it, so the outcome must be stored first. The emitter holds a reference
 * to its entity for its whole life, and a further one is taken for each callback and released by
 * DoCallback_Internal. Emitters can also be linked into a chain that is released link by link.
 */
#include "wNet/client/emitters.h"

#include <new>
#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/task.h"
#include "vorltask/unique_key.h"
#include "wNet/RequestHub/request_info_recording.h"
#include "wNet/request/http_request.h"
#include "wnetutils/url_mask.h"

namespace QV_webservice {

using httprequest::IHttpRequest;

namespace {

std::string Utf8(const Vek::CStringT<wchar_t>& text) { return Vek::WideToUtf8(text.view()); }

// Runs the entity's callback, then records that it returned.
void RunEntityCallback(CallbackableEntity* entity, const Vek::CStringT<wchar_t>& id) {
  entity->Callback();
  // The id is a copy made before the callback, since the callback is free to change the entity's
  // fields.
  wNet::RecordRequestInfoCallbackReturned(id);
}

}  // namespace

// Takes a reference for the emitter's lifetime and settles which runner the callback goes to. By
// default that is the runner the emitter is created on. An entity that asks for the main thread
// gets the main runner, and so does one that asks for the emitting runner when that is the IO
// thread, so the callback doesn't run there.
wBaseEmitter::wBaseEmitter(CallbackableEntity* entity) : entity_(entity) {
  if (entity_ != nullptr) entity_->AddRef();
  runner_name_ = vorltask::GetRunnerNameOfCurrentThread();
  if (entity_ != nullptr && (entity_->callback_thread_mode == CallbackableEntity::kCallbackOnMainThread ||
                             (entity_->callback_thread_mode == CallbackableEntity::kCallbackOnEmittingRunner &&
                              runner_name_ == vorltask::kIoThreadRunner))) {
    runner_name_ = vorltask::kMainThreadRunner;
  }
}

wBaseEmitter::~wBaseEmitter() {
  if (entity_ != nullptr) entity_->Release();
}

// Walks from the head to the last link and hangs the emitter there. Returns 1 when it was added or
// is already in the chain, 0 for a null argument or a chain that is too long.
int wBaseEmitter::AppendNextEmitter(wBaseEmitter* head, wBaseEmitter* emitter) {
  if (emitter == nullptr || head == nullptr) return 0;
  wBaseEmitter* link = head;
  for (int hops = 0;; ++hops) {
    // Adding a link twice would clear its next_, cutting off what follows, and could close the
    // chain into a loop. So a duplicate counts as done and nothing is changed.
    if (link == emitter) {
      WLOG(ambit::kLogError, "EmitChainDp",
           << "wBaseEmitter::AppendNextEmitter request already in pending queue " << emitter->RequestType());
      return 1;
    }
    // Tested before the end of the chain, so a head with kMaxChainHops followers takes no more.
    // With a limit of 3, a head with two followers accepts a third, and the next emitter is
    // refused.
    if (hops >= kMaxChainHops) {
      WLOG(ambit::kLogWarning, "EmitChainLn",
           << "wBaseEmitter::AppendNextEmitter too many pending request" << emitter->RequestType());
      return 0;
    }
    if (link->next_ == nullptr) break;
    link = link->next_;
  }
  emitter->next_ = nullptr;
  link->next_ = emitter;
  return 1;
}

// Releases the links behind the head but not the head itself, which is only detached and stays
// with its owner.
void wBaseEmitter::ReleaseChain(wBaseEmitter* head) {
  if (head == nullptr) return;
  wBaseEmitter* link = head->next_;
  head->next_ = nullptr;
  while (link != nullptr) {
    // Read before Release, which deletes the link.
    wBaseEmitter* next = link->next_;
    link->next_ = nullptr;
    link->Release();
    link = next;
  }
}

// Lookup of an emitter's interfaces by id; derived emitters answer their own ids and an unknown id
// gives null.
void* wBaseEmitter::QueryEmitter(int id) { return id == kEmitterIdBase ? this : nullptr; }

int wBaseEmitter::RequestType() { return entity_ != nullptr ? entity_->kind : 0; }

EmitterExtra& wBaseEmitter::GetEmitterExtra(EmitterExtra& out) {
  out = EmitterExtra{};
  return out;
}

// There is no count: one call destroys the emitter. It must therefore have been made with new and
// must not be used afterwards.
void wBaseEmitter::Release() { delete this; }

void wBaseEmitter::OnEmitted(IHttpRequest* request) {
  (void)request;
  emit_time_ = Vek::Time::Now();
}

int wBaseEmitter::DoCallback() {
  // This reference is the one DoCallback_Internal gives back. With a null entity neither side
  // touches a count.
  if (entity_ != nullptr) entity_->AddRef();
  (void)DoCallback_Internal(entity_);
  return 0;
}

void wBaseEmitter::OnResponseStatus(IHttpRequest* request) {
  if (request == nullptr || entity_ == nullptr) return;
  entity_->http_status = request->GetHttpStatus();
}

// Tells in advance whether DoCallback_Internal will run the callback at once or post it.
// CopyResponseBody relies on this to choose between pointing at the body and copying it, so the
// conditions here must stay in step with those of `now` there.
bool wBaseEmitter::CallsBackOnCurrentThread() const {
  if (entity_ == nullptr || entity_->run_on_runner == 0) return true;
  if (runner_name_.empty()) return true;
  if (vorltask::GetRunnerNameOfCurrentThread() == runner_name_) return true;
  // Without a task manager nothing can be posted, so the callback runs on the current thread
  // whatever runner was chosen.
  return vorltask::GetQXTManager() == nullptr;
}

// Runs the entity's callback now or posts it to the chosen runner. It consumes one reference of
// the entity on each path, so the caller must take one first. Returns 0 when the callback ran or
// was posted and -1 when no task could be made or posted; in that case the callback does not run.
int wBaseEmitter::DoCallback_Internal(CallbackableEntity* entity) {
  if (entity == nullptr) return 0;
  // The recorded id is that of the emitter's own entity, also when `entity` is another one, such
  // as the outer entity in DoCallback.
  const Vek::CStringT<wchar_t> id = entity_ != nullptr ? entity_->request_id : Vek::CStringT<wchar_t>();
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  const bool now = entity->run_on_runner == 0 || runner_name_.empty() ||
                   vorltask::GetRunnerNameOfCurrentThread() == runner_name_ || manager == nullptr;
  if (now) {
    RunEntityCallback(entity, id);
    entity->Release();
    return 0;
  }
  // The task name carries the masked URL: callback task names reach the log.
  vorltask::TaskAttr attr{.name = "vorl task des, url: " + wnetutils::MaskUrlForLog(GetUrlUtf8()),
                          .unique_key = kEmitterCallbackTaskKey};
  // The entity's key is attached to the task, so that its owner can remove callbacks still waiting
  // under that key.
  if (!entity->callback_key.IsEmpty()) attr.keys.insert(vorltask::GenerateUniqueKey(Utf8(entity->callback_key)));
  // The task holds its own reference; a task dropped unrun (its key removed) releases it too.
  struct EntityRef {
    explicit EntityRef(CallbackableEntity* e) : entity(e) { entity->AddRef(); }
    ~EntityRef() { entity->Release(); }
    EntityRef(const EntityRef&) = delete;
    EntityRef& operator=(const EntityRef&) = delete;
    CallbackableEntity* entity;
  };
  // Must be made before the Release below. The caller's reference and this one overlap, so the
  // count cannot reach zero while the task waits. If the post fails, the last copy of `ref` gives
  // its reference back.
  auto ref = std::make_shared<EntityRef>(entity);
  auto task = vorltask::CreateVorlTask(std::move(attr), [ref, id] { RunEntityCallback(ref->entity, id); });
  int answer = -1;
  if (task != nullptr && manager->PostTask(runner_name_, task)) answer = 0;
  entity->Release();
  return answer;
}

void* wConnectionPKEmitter::QueryEmitter(int id) {
  // The cast comes before the conversion to void*, because a base part may lie at a different
  // address than the whole object. The caller must cast the result back to exactly the type its id
  // stands for.
  if (id == kEmitterIdBase) return static_cast<wBaseEmitter*>(this);
  if (id == kEmitterIdConnectionPK) return this;
  if (id == kEmitterIdMasterSlave) return static_cast<wMasterSlaveEmitter*>(this);
  return nullptr;
}

// Writes the entity's request_id, which CreateRequest reads. It has to be called before the
// request is built to have an effect on it.
void wConnectionPKEmitter::SetGroupId(const Vek::CStringT<wchar_t>& id) {
  if (entity_ != nullptr) entity_->request_id = id;
}

// Picks the emitter for an entity. Returns null for a null entity, for a kind other than HTTP
// request or SSE stream, and when memory runs out; otherwise the caller ends the emitter with
// Release.
wBaseEmitter* wEmitterCreator::Create(CallbackableEntity* entity) {
  if (entity == nullptr) return nullptr;
  if (entity->kind != CallbackableEntity::kKindHttpRequest && entity->kind != CallbackableEntity::kKindSseStream) {
    return nullptr;
  }
  // Both kinds carry the HTTP request entity's fields.
  auto* http = static_cast<wNetHttpRequestEntity*>(entity);
  wBaseEmitter* emitter = nullptr;
  const int32_t flags = http->race_info.flags;
  // Only the kInRace bit selects the racing variant; an entity with other flags set but not this
  // one gets the plain emitter.
  if (flags != 0 && (flags & RaceInfo::kInRace) != 0) {
    emitter = new (std::nothrow) wNet::wNetHttpRequestEmitter<wConnectionPKEmitter>(http);
  } else {
    emitter = new (std::nothrow) wNet::wNetHttpRequestEmitter<wBaseEmitter>(http);
  }
  if (emitter != nullptr) emitter->SetName(kCreatorEmitterName);
  return emitter;
}

}  // namespace QV_webservice

namespace wNet {

using QV_webservice::CallbackableEntity;
using QV_webservice::wNetHttpRequestEntity;
using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::CQVCUrlRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;

namespace {

std::string Utf8(const Vek::CStringT<wchar_t>& text) { return Vek::WideToUtf8(text.view()); }

// The request verb of an entity's method code.
int VerbOfMethod(int32_t method) {
  switch (method) {
    case wNetHttpRequestEntity::kMethodGet:
      return QV_webservice::httprequest::RequestVerb_Get;
    case wNetHttpRequestEntity::kMethodPost:
      return QV_webservice::httprequest::RequestVerb_Post;
    case wNetHttpRequestEntity::kMethodPatch:
      return QV_webservice::httprequest::RequestVerb_Patch;
    case wNetHttpRequestEntity::kMethodDelete:
      return QV_webservice::httprequest::RequestVerb_Delete;
    case wNetHttpRequestEntity::kMethodPut:
      return QV_webservice::httprequest::RequestVerb_Put;
    // An unknown method code is sent as POST and not rejected.
    default:
      return QV_webservice::httprequest::RequestVerb_Post;
  }
}

// Decides whether CreateRequest looks at the body and form fields at all. Method codes 1 to 4
// pass; for codes such as 0 or 5 both are skipped without an error.
bool HasBodyMethod(int32_t method) { return method >= 1 && method <= 4; }

// "X-Vorl-Guid": the request id without its braces.
void AddGuidHeader(IHttpRequest* request) {
  Vek::CStringT<wchar_t> id = request->GetRequestID();
  // Only the opening brace is checked; the last character is dropped with it. "{ab-cd}" has length
  // 7, so Mid(1, 5) gives "ab-cd". An id without a leading brace is sent as it is.
  if (id.GetLength() > 1 && id.StartsWith(L"{")) id = id.Mid(1, id.GetLength() - 2);
  const Vek::CStringT<wchar_t> name = L"X-Vorl-Guid";
  Vek::CStringT<wchar_t> line = name;
  line += L": ";
  line += id;
  request->AddHeader(line, name, id);
}

}  // namespace

template <typename Base>
void* wNetHttpRequestEmitter<Base>::QueryEmitter(int id) {
  // Answers for this layer only and leaves other ids to the base, so the racing variant still
  // offers the interfaces of wConnectionPKEmitter.
  if (id == QV_webservice::kEmitterIdHttpRequest) return this;
  return Base::QueryEmitter(id);
}

template <typename Base>
IHttpRequest* wNetHttpRequestEmitter<Base>::CreateRequest(int& flags) {
  // Builds the request in steps: creation parameters, connection policy, headers, body or form,
  // cookies, files and single options. The caller gets a new request, or null without an entity,
  // when memory runs out, or when the body or a file is refused. On a refusal the half-built
  // request is deleted first.
  wNetHttpRequestEntity* entity = http_entity_;
  if (entity == nullptr) return nullptr;
  // The bit is added to what the caller passed in; other flags are left as they were.
  if (entity->prepare != 0) flags |= QV_webservice::kEmitFlagPrepare;
  const int verb = VerbOfMethod(entity->method);
  HttpRequestCreateParam_s param(QV_webservice::httprequest::kRequestTypeEmitter, Utf8(entity->url));
  param.no_event_log = entity->no_event_log;
  param.sse_listener = entity->sse_listener;
  if (!entity->request_id_to_reuse.IsEmpty()) param.request_id = entity->request_id_to_reuse;
  // A save path alone makes this a download. The verb then comes from post_download, GET or POST,
  // and not from the entity's method, and the web socket fields are not passed on.
  const bool download = !entity->local_save_path.IsEmpty();
  if (!download) {
    param.method = verb;
    param.option_a = entity->option_a;
    param.web_socket = entity->web_socket;
    param.web_socket_option = entity->web_socket_option;
    param.web_socket_callback_value = entity->web_socket_callback_value;
  } else {
    param.downloading = 1;
    param.file_transfer_kind = entity->transfer_kind;
    param.second_text = entity->local_save_path;
    param.method = entity->post_download != 0 ? QV_webservice::httprequest::RequestVerb_Post
                                              : QV_webservice::httprequest::RequestVerb_Get;
  }
  auto* request = new (std::nothrow) CHttpRequest(param);
  if (request == nullptr) return nullptr;

  ConnectionPolicy_s policy;
  policy.no_overtime = entity->over_time_setting;
  policy.strict_auth = entity->proxy_auth_setting;
  // A download sets this to 1 whatever the entity says in unrestricted_auth.
  policy.skip_auth = download ? 1 : entity->unrestricted_auth;
  request->SetConnectionPolicy(policy);

  if (download) {
    if (entity->persistent_transfer != 0) request->SetPersistentTransfer(1);
    // -1 stands for no limit given and leaves the request's own setting; any other value, 0
    // included, is passed on.
    if (entity->max_speed != -1) request->SetMaxSpeed(entity->max_speed);
    if (entity->download_progress != nullptr) request->SetDownloadingProgress(entity->download_progress, 0);
  }
  for (const auto& entry : entity->custom_resolves) request->add_custom_resolver(entry);
  if (entity->connect_only != 0) request->SetConnectOnly();
  if (entity->transfer_progress != nullptr) {
    request->SetDownloadingProgress(entity->transfer_progress, entity->transfer_progress_mode);
  }
  request->SetExtraValue(entity->extra_value);
  request->SetAsNeedParseResponseHead();
  request->SetContentPolicy(entity->content_policy);
  request->SetContainPIIInfo(entity->contains_personal_data);
  if (entity->fips != 0) request->SetFIPSRequired(1);
  if (entity->auth_kind == 1 || entity->auth_kind == 2) {
    // libcurl's CURLAUTH_BASIC and CURLAUTH_NTLM.
    request->SetHttpAuthType(entity->auth_kind == 1 ? 1u : 8u);
    // Credentials are only passed with one of the two explicit schemes; for another auth_kind the
    // user name and password of the entity are not used.
    if (!entity->user_name.IsEmpty()) (void)request->SetUsernamePassword(entity->user_name, entity->password);
  }
  // Hook of the emitter that runs before the entity's own headers are added, while the request
  // already has its policy and options.
  OnBeforeHeaders(entity, request);
  for (const auto& [name, value] : entity->headers) {
    if (name.IsEmpty()) continue;
    // Without a value the name is handed over as the complete header line, so no colon is added.
    // With a value the line is put together: "Accept" and "text/html" give "Accept: text/html".
    if (value.IsEmpty()) {
      request->AddHeader(name, Vek::CStringT<wchar_t>(), Vek::CStringT<wchar_t>());
      continue;
    }
    Vek::CStringT<wchar_t> line = name;
    line += L": ";
    line += value;
    request->AddHeader(line, name, value);
  }
  if (!entity->access_token.IsEmpty()) (void)request->SetAccessToken(entity->access_token);
  request->SetBigRspFlag(entity->big_response);
  // A non-empty body takes precedence: the form fields, and the OnBeforeForm hook, are used only
  // when the body is empty.
  if (HasBodyMethod(entity->method) && !entity->body.empty()) {
    // Larger kinds are cut to 4 before the cast to the enum below, so 7 is treated as 4.
    const int kind = entity->content_kind > 4 ? 4 : entity->content_kind;
    const auto encoding = entity->content_encoding == 1 ? CQVCUrlRequest::ContentEncoding_Gzip
                                                        : CQVCUrlRequest::ContentEncoding_None;
    if (request->AddPostContent(entity->body.data(), static_cast<unsigned>(entity->body.size()), 1,
                                static_cast<CQVCUrlRequest::EncodedType>(kind), encoding) == 0) {
      delete request;
      return nullptr;
    }
  } else if (HasBodyMethod(entity->method)) {
    OnBeforeForm(entity, request);
    for (const auto& [name, value] : entity->form_fields) {
      // A field with an empty name or an empty value is left out without an error. The cookies
      // below follow the same rule.
      if (!name.IsEmpty() && !value.IsEmpty()) request->AddPostKeyValue(name, value);
    }
  }
  for (const auto& [name, value] : entity->cookies) {
    if (!name.IsEmpty() && !value.IsEmpty()) {
      const Vek::CSensitiveStringT<char> text(std::string_view(Utf8(value)));
      request->AddCookie(name, text);
    }
  }
  // A post file the request refuses (no path, field name or content type) fails the build: the
  // request would otherwise go out without it and look sent. Whether each file can be read is the
  // request's check when it is prepared (a read error then).
  bool filesTaken = true;
  for (const auto& entry : entity->post_files) {
    // The && stops at the first refusal: once filesTaken is false, later files are not added, as
    // the request is going to be deleted anyway.
    filesTaken = filesTaken && request->AddPostFile(entry.field_name, entry.path, entry.content_type) != 0;
  }
  // The plain paths are a fallback, used only when the entity lists no post files with field names
  // and content types.
  if (entity->post_files.empty()) {
    for (const auto& path : entity->file_paths) {
      filesTaken = filesTaken && !path.IsEmpty() && request->AddPostFile(path) != 0;
    }
  }
  if (!filesTaken) {
    WLOG(ambit::kLogError, "EmitPostFil", << "a post file of the entity has no path, field name or content type; "
                                          << "no request is made");
    delete request;
    return nullptr;
  }
  if (entity->extended_protection != 0) request->SetEnableWinExtendProtectedAuth();
  if (entity->mandatory_post != 0) request->SetMandatoryAddPostKeyValue(1);
  if (entity->caller_value != 0) request->SetCallerValue(entity->caller_value);
  if (entity->guid_header != 0) AddGuidHeader(request);
  request->SetOwnerContext(entity->kind);
  if (entity->delay > 0) request->SetDelay(entity->delay);
  // Here and in several options below, 0 means not set, and the request then keeps its own default
  // instead of receiving a zero.
  if (entity->transfer_timeout_seconds != 0) (void)request->SetTransferTimeoutSeconds(entity->transfer_timeout_seconds);
  request->SetNeedAddVorlHead(0);
  if (entity->no_proxy_auth_prompt != 0) request->SetNoProxyAuthPrompt();
  if (entity->fresh_connection != 0) request->SetAsNeedFreshConnection();
  // The test is reversed here: the request is only told when reporting is turned off. A non-zero
  // field leaves the request's setting alone. Redirects below work the same way.
  if (entity->tls_failure_report == 0) request->SetNeedReportTLSVerifyFailure(0);
  request->SetExcludeFromTelemetry(entity->exclude_from_telemetry);
  // http_version counts only when keep_default_version is 0; otherwise the value in the entity is
  // ignored.
  if (entity->keep_default_version == 0) request->SetExpectedHTTPVersion(entity->http_version);
  if (entity->connect_timeout_seconds != 0) request->SetConnectionTimeout(entity->connect_timeout_seconds);
  if (entity->inherited != 0) request->SetInherited(1);
  if (entity->follow_redirects == 0) request->SetFollowLocation(0);
  if (!entity->request_id.IsEmpty()) request->SetRequestID(entity->request_id);
  // Binds the channel last: it is handed the connection's data sender at once.
  if (entity->web_socket != 0 && entity->connection_callback != nullptr) {
    request->SetWebSocketConnectionCallback(entity->connection_callback);
  }
  return request;
}

template <typename Base>
int wNetHttpRequestEmitter<Base>::GetCompletionMode() {
  // The && binds before the ?:, so the answer is 2 only for an entity that does not keep its
  // request. A missing entity gives 0.
  return http_entity_ != nullptr && http_entity_->keep_request == 0 ? 2 : 0;
}

template <typename Base>
void wNetHttpRequestEmitter<Base>::CopyResponseBody(IHttpRequest* request) {
  wNetHttpRequestEntity* entity = http_entity_;
  const char* data = request->GetResponseData();
  // A null buffer always goes with length 0, whatever length the request reports.
  const uint32_t length = data != nullptr ? request->GetResponseDataLen() : 0;
  // The request's buffer is freed with the request, right after delivery: only a callback that
  // runs now may look at it in place; a later one gets a copy of its own.
  if (this->CallsBackOnCurrentThread()) {
    entity->response.PointBodyAt(data, length);
    return;
  }
  // A failed copy is logged and nothing more: the outcome is still delivered and the callback
  // still runs.
  if (!entity->response.CopyBody(data, length)) {
    WLOG(ambit::kLogError, "EmitBodyCpy", << "response body of " << length << " bytes could not be copied");
  }
}

template <typename Base>
void wNetHttpRequestEmitter<Base>::CopyOutcome(IHttpRequest* request) {
  // Shared by success and failure, so a failed request also hands over its status, curl code, body
  // and, if wanted, headers.
  wNetHttpRequestEntity* entity = http_entity_;
  QV_webservice::HttpResponseInfo& response = entity->response;
  response.curl_result = request->GetCurlErrorCode();
  response.status = request->GetHttpStatus();
  entity->http_status = response.status;
  entity->maker_error = request->GetMakerErrorCode();
  entity->rate_limit_text = request->GetRateLimitText();
  CopyResponseBody(request);
  request->GetPrimaryIP(response.primary_ip);
  entity->http_version_used = request->GetUsedHttpVersion();
  if (entity->want_headers != 0) {
    // Both containers are emptied first, so that headers from an earlier delivery into the same
    // entity don't mix with the new ones.
    response.headers.clear();
    response.header_list.clear();
    request->GetAllResponseHead(response.headers);
    request->GetAllResponseHead(response.header_list);
  }
}

template <typename Base>
void wNetHttpRequestEmitter<Base>::OnRequestSucceeded(IHttpRequest* request) {
  if (request == nullptr || http_entity_ == nullptr) return;
  wNetHttpRequestEntity* entity = http_entity_;
  request->ClearFileStream();
  // The flags are set before DoCallback runs, which copies `succeeded` to the outer entity.
  entity->succeeded = 1;
  entity->pending = 0;
  CopyOutcome(request);
  entity->download_sha256 = request->GetDownloadFileSha256();
  entity->download_success = request->IsDownloadSuccess();
  entity->saved_path = request->GetLocalSavingPath();
  entity->uploaded_size = request->GetUploadedFileSize();
}

template <typename Base>
void wNetHttpRequestEmitter<Base>::OnRequestFailed(int code, IHttpRequest* request) {
  if (http_entity_ == nullptr) return;
  http_entity_->succeeded = 0;
  // The code is kept also without a request: a caller whose emit was queued learns why it failed.
  http_entity_->failure_code = code;
  // Without a request there is no outcome to copy. The response fields and `pending` keep their
  // values, and only the failure code tells what happened.
  if (request == nullptr) return;
  http_entity_->pending = 0;
  CopyOutcome(request);
}

template <typename Base>
void wNetHttpRequestEmitter<Base>::OnRequestCancelled() {
  // Marks the response only; `succeeded`, `pending` and the failure code are left to the other
  // handlers.
  if (http_entity_ != nullptr) http_entity_->response.cancel_reason = 1;
}

template <typename Base>
int wNetHttpRequestEmitter<Base>::DoCallback() {
  // Delivers to the entity and, if GetSecondEntity agrees, to its outer entity as well. It returns
  // 0 even when a callback could not be posted.
  wNetHttpRequestEntity* entity = http_entity_;
  if (entity == nullptr) return 0;
  CallbackableEntity* outer = entity->Outer();
  if (outer != nullptr) {
    // Copied before either callback runs, so that the outer entity already shows the outcome when
    // the first one looks at it.
    outer->succeeded = entity->succeeded;
    outer->result = entity->result;
    outer->request_id = entity->request_id;
  }
  // One reference for the call below, which consumes it. The outer entity gets its own further
  // down, because its callback may be posted separately and run later.
  entity->AddRef();
  (void)this->DoCallback_Internal(entity);
  CallbackableEntity* second = nullptr;
  // GetSecondEntity only decides whether there is a second callback; the callback itself goes to
  // the outer entity.
  if (GetSecondEntity(second) && outer != nullptr) {
    outer->AddRef();
    (void)this->DoCallback_Internal(outer);
  }
  return 0;
}

template <typename Base>
std::string wNetHttpRequestEmitter<Base>::GetUrlUtf8() {
  return http_entity_ != nullptr ? Utf8(http_entity_->url) : std::string();
}

template <typename Base>
bool wNetHttpRequestEmitter<Base>::HasResponseListener() {
  // True when the entity has an SSE listener, a download progress receiver or a web socket
  // connection callback; one of them is enough.
  return http_entity_ != nullptr && (http_entity_->sse_listener != nullptr || http_entity_->download_progress != nullptr ||
                                     http_entity_->connection_callback != nullptr);
}

template <typename Base>
void wNetHttpRequestEmitter<Base>::SetEffectiveUrl(const Vek::CStringT<char>& url) {
  if (http_entity_ != nullptr) http_entity_->effective_url = url;
}

template <typename Base>
const QV_webservice::RaceInfo& wNetHttpRequestEmitter<Base>::GetRaceInfo() {
  // The method returns a reference, so the case without an entity needs an object that outlives
  // the call. This one is static and stays at its default values.
  static const QV_webservice::RaceInfo kNone;
  return http_entity_ != nullptr ? http_entity_->race_info : kNone;
}

// The template's bodies are in this source file, so other sources can only link to the variants
// instantiated here. Another base class needs a line of its own.
template class wNetHttpRequestEmitter<QV_webservice::wBaseEmitter>;
template class wNetHttpRequestEmitter<QV_webservice::wConnectionPKEmitter>;

}  // namespace wNet
