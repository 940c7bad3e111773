/*
 * Copies HTTP request entities, delivers them to their handlers and manages the memory of the
 * response body they carry. An entity made from an outer one holds a reference on it from
 * construction to destruction, and a clone takes its own. The body pointer, its length and the
 * ownership flag change together: both ways of setting a body go through FreeBody first, so an
 * owned buffer is released once and a borrowed one is left alone.
 */
#include "wNet/client/callbackable_entity.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace QV_webservice {

// The keys are copied once, so later changes to the outer entity's keys do not reach this one.
wNetHttpRequestEntity::wNetHttpRequestEntity(CallbackableEntity* outer)
    : CallbackableEntity(kKindHttpRequest), outer_(outer) {
  if (outer_ != nullptr) {
    outer_->AddRef();
    callback_key = outer_->callback_key;
    merge_key = outer_->merge_key;
  }
}

wNetHttpRequestEntity::~wNetHttpRequestEntity() {
  if (outer_ != nullptr) outer_->Release();
}

CallbackableEntity* wNetHttpRequestEntity::Clone() const {
  // The copy has count 0, so the receiver must take a reference. Fields are copied by hand: one
  // added to the class but not here keeps its default in clones. Outcome fields such as pending,
  // result and response are left at their defaults.
  auto* copy = new (std::nothrow) wNetHttpRequestEntity(outer_);
  if (copy == nullptr) return nullptr;
  copy->handler = handler;
  copy->request_id = request_id;
  // Replaces the keys the constructor took from the outer entity, since this entity's own may
  // differ.
  copy->callback_key = callback_key;
  copy->merge_key = merge_key;
  copy->emit_option = emit_option;
  copy->callback_thread_mode = callback_thread_mode;
  copy->run_on_runner = run_on_runner;
  copy->url = url;
  copy->method = method;
  copy->headers = headers;
  copy->cookies = cookies;
  copy->form_fields = form_fields;
  copy->access_token = access_token;
  copy->body = body;
  copy->content_kind = content_kind;
  copy->content_encoding = content_encoding;
  copy->post_files = post_files;
  copy->file_paths = file_paths;
  copy->local_save_path = local_save_path;
  copy->transfer_kind = transfer_kind;
  copy->post_download = post_download;
  copy->max_speed = max_speed;
  // Listener pointers are shared with the original, so they must outlive both entities.
  copy->download_progress = download_progress;
  copy->transfer_progress = transfer_progress;
  copy->transfer_progress_mode = transfer_progress_mode;
  copy->sse_listener = sse_listener;
  copy->web_socket = web_socket;
  copy->web_socket_option = web_socket_option;
  copy->web_socket_callback_value = web_socket_callback_value;
  copy->connection_callback = connection_callback;
  copy->request_id_to_reuse = request_id_to_reuse;
  copy->option_a = option_a;
  copy->content_policy = content_policy;
  copy->over_time_setting = over_time_setting;
  copy->proxy_auth_setting = proxy_auth_setting;
  copy->unrestricted_auth = unrestricted_auth;
  copy->auth_kind = auth_kind;
  copy->user_name = user_name;
  copy->password = password;
  copy->extra_value = extra_value;
  copy->exclude_from_telemetry = exclude_from_telemetry;
  copy->caller_value = caller_value;
  copy->delay = delay;
  copy->transfer_timeout_seconds = transfer_timeout_seconds;
  copy->connect_timeout_seconds = connect_timeout_seconds;
  copy->http_version = http_version;
  copy->keep_default_version = keep_default_version;
  copy->no_event_log = no_event_log;
  copy->prepare = prepare;
  copy->persistent_transfer = persistent_transfer;
  copy->connect_only = connect_only;
  copy->fips = fips;
  copy->contains_personal_data = contains_personal_data;
  copy->big_response = big_response;
  copy->extended_protection = extended_protection;
  copy->mandatory_post = mandatory_post;
  copy->guid_header = guid_header;
  copy->no_proxy_auth_prompt = no_proxy_auth_prompt;
  copy->fresh_connection = fresh_connection;
  copy->tls_failure_report = tls_failure_report;
  copy->inherited = inherited;
  copy->follow_redirects = follow_redirects;
  copy->keep_request = keep_request;
  copy->want_headers = want_headers;
  copy->race_info = race_info;
  copy->custom_resolves = custom_resolves;
  return copy;
}

void wNetHttpRequestEntity::Callback() {
  if (handler) handler(*this);
}

HttpResponseInfo::~HttpResponseInfo() { FreeBody(); }

void* HttpResponseInfo::Allocate(size_t size) { return std::malloc(size); }

void HttpResponseInfo::FreeBody() {
  // Pairs with malloc in Allocate; an override must also return memory that free accepts.
  if (owns_body_) std::free(const_cast<char*>(body_));
  body_ = nullptr;
  body_length_ = 0;
  owns_body_ = false;
}

void HttpResponseInfo::PointBodyAt(const char* data, uint32_t length) {
  // This may free the old buffer, so data must not point into it.
  FreeBody();
  body_ = data;
  body_length_ = data != nullptr ? length : 0;
}

bool HttpResponseInfo::CopyBody(const char* data, uint32_t length) {
  FreeBody();
  // An empty body counts as success and leaves Body() null.
  if (data == nullptr || length == 0) return true;
  // Exactly length bytes, with no terminator: a 5-byte body takes 5, so readers need BodyLength().
  char* copy = static_cast<char*>(Allocate(length));
  if (copy == nullptr) return false;
  std::memcpy(copy, data, length);
  body_ = copy;
  body_length_ = length;
  owns_body_ = true;
  return true;
}

}  // namespace QV_webservice
