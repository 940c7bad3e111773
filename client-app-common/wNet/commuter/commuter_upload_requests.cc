// The requests of an upload as a transfer handle sends them: the single form POST of a whole file
// and the init, part and complete requests of the multi-part protocol ("third" variants included).
//
// Every builder sets its own method, so a handle that sent a part (PUT) sends a following init or
// complete as a POST, and a form POST never keeps a custom verb. Form contents come from the
// session's on_read through libcurl's mime callbacks, with 64-bit lengths. The easy handle points
// only at lists and forms the transfer handle owns; they are dropped from it before it leaves the
// engine (the request's own handle may run again elsewhere).
//
// Threads: the curl thread only.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "veklib/utf8.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_session.h"
#include "wNet/commuter/commuter_support.h"
#include "wNet/filexfer/upload/upload_protocol.h"

namespace commuter {

namespace {

constexpr int kChannelThird = 64;         // the "third" endpoints
constexpr int kChannelThirdHashed = 66;   // the "third" endpoints with per-part SHA-1 digests

// Removes a Content-Type header from a list.
constexpr char kNoContentType[] = "Content-Type:";
// In a list libcurl sends, an empty Expect header stops its "Expect: 100-continue".
constexpr char kNoExpect[] = "Expect:";

bool IsThird(int channel) { return channel == kChannelThird || channel == kChannelThirdHashed; }

std::string HeaderLine(const char* name, const std::string& value) { return std::string(name) + ": " + value; }

// Sets `line` in a list the caller owns; false when an allocation failed (the list is unchanged).
bool SetHeader(curl_slist** list, const std::string& line) {
  curl_slist* changed = commuter_slist_replace(*list, line.c_str());
  if (changed == nullptr) return false;
  *list = changed;
  return true;
}

// The body goes out at once, without waiting for a "100 Continue" (as the request engine sends
// its own posts): the list ends with the empty "Expect:" that tells libcurl so.
bool SendWithoutExpect(curl_slist** list) {
  for (curl_slist* at = *list; at != nullptr; at = at->next) {
    if (std::strcmp(at->data, kNoExpect) == 0) return true;
  }
  curl_slist* grown = curl_slist_append(*list, kNoExpect);
  if (grown == nullptr) return false;
  *list = grown;
  return true;
}

// A list that frees itself unless released.
struct OwnedList {
  curl_slist* list = nullptr;
  ~OwnedList() { curl_slist_free_all(list); }
  curl_slist* release() {
    curl_slist* out = list;
    list = nullptr;
    return out;
  }
};

struct OwnedForm {
  curl_mime* form = nullptr;
  ~OwnedForm() { curl_mime_free(form); }
};

}  // namespace

size_t commuter_curlhandle::form_read_cb(char* buffer, size_t size, size_t count, void* data_handle) {
  auto* handle = static_cast<commuter_curlhandle*>(data_handle);
  if (handle == nullptr || buffer == nullptr || handle->session_ == nullptr || handle->abort_state_ != kAbortNone) {
    return CURL_READFUNC_ABORT;
  }
  const size_t got = handle->session_->on_read(handle, buffer, size * count);
  // A read the session refused (short source) ends the transfer now, not at the form's end.
  if (got == 0 && handle->abort_state_ != kAbortNone) return CURL_READFUNC_ABORT;
  return got;
}

int commuter_curlhandle::form_seek_cb(void* data_handle, curl_off_t offset, int origin) {
  auto* handle = static_cast<commuter_curlhandle*>(data_handle);
  if (handle == nullptr || handle->session_ == nullptr) return CURL_SEEKFUNC_FAIL;
  return handle->session_->on_seek(handle, offset, origin);
}

bool commuter_curlhandle::use_headers(const curl_slist* headers) {
  curl_slist* copy = commuter_slist_copy(headers);
  if (headers != nullptr && copy == nullptr) return false;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, copy);
  part_headers_.reset(copy);
  return true;
}

int commuter_curlhandle::post_json(const std::string& url, const Json::Value* body, const curl_slist* headers) {
  const std::string text = body != nullptr ? wXfer::CompactJson(*body) : std::string();
  if (body != nullptr && text.empty()) return kCommuterBadState;
  if (!use_headers(headers)) return kCommuterBadState;
  set_url(url);
  // The form goes off the easy handle before it is freed.
  if (form_ != nullptr) curl_easy_setopt(easy_, CURLOPT_MIMEPOST, nullptr);
  form_.reset();
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, text.c_str());
  method_ = kMethodPost;
  return 0;
}

void commuter_curlhandle::release_upload_request() {
  if (easy_ == nullptr) return;
  if (form_ != nullptr) {
    curl_easy_setopt(easy_, CURLOPT_MIMEPOST, nullptr);
    form_.reset();
  }
  if (part_headers_ != nullptr) {
    curl_slist* own = session_ != nullptr && session_->header_list() != nullptr ? *session_->header_list() : nullptr;
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, own);
    part_headers_.reset();
  }
}

int commuter_curlhandle::set_form_upload(int64_t size, const std::string& digest, const commuter_mlpupld_attr_t& attr,
                                         curl_slist** headers) {
  if (easy_ == nullptr || size <= 0) return kCommuterBadState;
  OwnedForm form;
  form.form = curl_mime_init(easy_);
  curl_mimepart* part = form.form != nullptr ? curl_mime_addpart(form.form) : nullptr;
  if (part == nullptr) return kCommuterFailed;
  const std::string file_name = Vek::WideToUtf8(attr.file_name);
  if ((!attr.form_field_name.empty() && curl_mime_name(part, attr.form_field_name.c_str()) != CURLE_OK) ||
      (!file_name.empty() && curl_mime_filename(part, file_name.c_str()) != CURLE_OK) ||
      (!attr.content_type.empty() && curl_mime_type(part, attr.content_type.c_str()) != CURLE_OK) ||
      curl_mime_data_cb(part, static_cast<curl_off_t>(size), &commuter_curlhandle::form_read_cb,
                        &commuter_curlhandle::form_seek_cb, nullptr, this) != CURLE_OK) {
    return kCommuterFailed;
  }
  if (headers != nullptr && !digest.empty()) {
    char length[64];
    std::snprintf(length, sizeof(length), "%s: %" PRId64, wXfer::kHeaderFileSize, size);
    if (!SetHeader(headers, length) || !SetHeader(headers, HeaderLine(wXfer::kHeaderFileSha256, digest))) {
      return kCommuterFailed;
    }
  }
  OwnedList list;
  list.list = commuter_slist_copy(headers != nullptr ? *headers : nullptr);
  if (headers != nullptr && *headers != nullptr && list.list == nullptr) return kCommuterBadState;
  // The form's own type (with its boundary) goes on the wire, whatever the caller's list says.
  list.list = commuter_slist_replace(list.list, kNoContentType);
  if (!SendWithoutExpect(&list.list)) return kCommuterBadState;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list.list);
  part_headers_.reset(list.release());
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy_, CURLOPT_MIMEPOST, form.form);
  form_.reset(form.form);
  form.form = nullptr;
  method_ = kMethodPost;
  return 0;
}

int commuter_curlhandle::set_init_request(const std::string& url, int64_t size, const std::string& digest,
                                          const commuter_mlpupld_attr_t& attr, const curl_slist* headers) {
  if (url.empty() || easy_ == nullptr || size <= 0) return kCommuterBadState;
  // The caller's extra members stay unless the protocol's own have the same names.
  Json::Value body = attr.json.isObject() ? attr.json : Json::Value(Json::objectValue);
  body["channelType"] = attr.channel_type;
  body["length"] = Json::Int64(size);
  body["fileName"] = Vek::WideToUtf8(attr.file_name);
  body["userJid"] = Vek::WideToUtf8(attr.user_jid);
  body["guid"] = Vek::WideToUtf8(attr.guid);
  body["shareJid"] = Vek::WideToUtf8(attr.share_jid);
  if (!attr.content_type.empty()) body["contentType"] = attr.content_type;
  if (!digest.empty()) body["digest"] = digest;
  return post_json(url, &body, headers);
}

int commuter_curlhandle::set_part_request(const std::string& url, int64_t file_size, int part_index, int64_t part_size,
                                          int64_t part_offset, const std::string& path, const std::string& metadata,
                                          const commuter_mlpupld_attr_t& attr, const curl_slist* headers) {
  if (url.empty() || easy_ == nullptr || part_index < 0) return kCommuterBadState;
  if (file_size <= 0 || part_size <= 0 || part_offset < 0 || part_offset >= file_size ||
      part_size > file_size - part_offset) {
    return kCommuterBadState;
  }
  const bool third = IsThird(attr.channel_type);
  const bool numbered = !third && path.empty();
  if (numbered && metadata.empty()) return kCommuterBadState;
  OwnedList list;
  list.list = commuter_slist_copy(headers);
  if (headers != nullptr && list.list == nullptr) return kCommuterBadState;
  list.list = commuter_slist_replace(list.list, kNoContentType);
  if (!SendWithoutExpect(&list.list)) return kCommuterBadState;
  if (third) {
    if (!SetHeader(&list.list, commuter_content_range_header(static_cast<uint64_t>(part_offset),
                                                             static_cast<uint64_t>(part_offset + part_size - 1),
                                                             file_size))) {
      return kCommuterBadState;
    }
  } else {
    if (!SetHeader(&list.list, HeaderLine(wXfer::kHeaderFileSize, std::to_string(part_size))) ||
        (!path.empty() && !SetHeader(&list.list, HeaderLine(wXfer::kHeaderFilePath, path)))) {
      return kCommuterBadState;
    }
  }
  OwnedForm form;
  form.form = curl_mime_init(easy_);
  if (form.form == nullptr) return kCommuterFailed;
  if (numbered) {
    curl_mimepart* number = curl_mime_addpart(form.form);
    curl_mimepart* meta = curl_mime_addpart(form.form);
    if (number == nullptr || meta == nullptr || curl_mime_name(number, wXfer::kFieldPartNumber) != CURLE_OK ||
        curl_mime_data(number, std::to_string(part_index + 1).c_str(), CURL_ZERO_TERMINATED) != CURLE_OK ||
        curl_mime_name(meta, wXfer::kFieldMetadata) != CURLE_OK ||
        curl_mime_data(meta, metadata.data(), metadata.size()) != CURLE_OK) {
      return kCommuterFailed;
    }
  }
  curl_mimepart* content = curl_mime_addpart(form.form);
  const std::string file_name = Vek::WideToUtf8(attr.file_name);
  if (content == nullptr || curl_mime_name(content, wXfer::kFieldPartFile) != CURLE_OK ||
      (!file_name.empty() && curl_mime_filename(content, file_name.c_str()) != CURLE_OK) ||
      curl_mime_data_cb(content, static_cast<curl_off_t>(part_size), &commuter_curlhandle::form_read_cb,
                        &commuter_curlhandle::form_seek_cb, nullptr, this) != CURLE_OK) {
    return kCommuterFailed;
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list.list);
  part_headers_.reset(list.release());
  set_url(url);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy_, CURLOPT_MIMEPOST, form.form);
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PUT");
  form_.reset(form.form);
  form.form = nullptr;
  range_index_ = part_index;
  method_ = kMethodPut;
  return 0;
}

int commuter_curlhandle::set_complete_request(const std::string& url, const std::string& metadata,
                                              const Json::Value& etags, const curl_slist* headers) {
  if (url.empty() || easy_ == nullptr || metadata.empty() || !etags.isObject() || etags.empty()) {
    return kCommuterBadState;
  }
  Json::Value body(Json::objectValue);
  body["metadata"] = metadata;
  body["etags"] = etags;
  return post_json(url, &body, headers);
}

int commuter_curlhandle::set_third_complete_request(const std::string& url, const curl_slist* headers) {
  if (url.empty() || easy_ == nullptr) return kCommuterBadState;
  return post_json(url, nullptr, headers);  // no body: Content-Length 0
}

}  // namespace commuter
