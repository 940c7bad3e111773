// Shared pieces of the commuter upload tests: source files of pattern bytes, an upload session
// added to the test's engine with the request's header list and callbacks, and readers of what
// the upload service saw.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "commuter_test_util.h"
#include "upload_service.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_upload_session.h"
#include "wnetutils/digest.h"

namespace commuter_test {

inline constexpr int64_t kMiB = 1048576;
// The resume-file key of the tests (32 characters, as the runner makes them).
inline constexpr char kUploadKey[] = "0123456789abcdef0123456789abcdef";

// Writes a source file of `size` pattern bytes; answers its SHA-256 (hex).
inline std::string WriteSource(const std::string& path, int64_t size, uint32_t seed = 11) {
  const std::string bytes = Pattern(static_cast<size_t>(size), seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return wnetutils::Sha256Hex(bytes);
}

// The attributes most uploads use: a user (so multi-part uploads are allowed), the form field the
// service takes, a file name.
inline commuter::commuter_mlpupld_attr_t UploadAttributes(int channel_type = 0) {
  commuter::commuter_mlpupld_attr_t upload;
  upload.channel_type = channel_type;
  upload.file_name = L"file.bin";
  upload.user_jid = L"user-1";
  upload.guid = L"guid-1";
  upload.form_field_name = "source";
  upload.content_type = "application/octet-stream";
  upload.business = "biz one";
  return upload;
}

// One upload as a request hands it to the engine: its easy handle, its header list and the lines
// and body the session passed back.
class UploadCall {
 public:
  UploadCall(EngineHarness& h, const std::string& url) : transfer_(h.NewTransfer(url)) {
    headers_ = curl_slist_append(nullptr, "X-Caller: kept");
  }
  ~UploadCall() { curl_slist_free_all(headers_); }
  UploadCall(const UploadCall&) = delete;
  UploadCall& operator=(const UploadCall&) = delete;

  // The record of a kind-2 session uploading `path` to `url`, as a request fills it.
  commuter::commuter_session_attr_t Attr(const std::wstring& id, const std::string& path, const std::string& url,
                                         const commuter::commuter_mlpupld_attr_t& upload, unsigned flags = 0,
                                         const char* key = kUploadKey) {
    commuter::commuter_session_attr_t attr(id, commuter::kKindUpload, Vek::Utf8ToWide(path),
                                           commuter::kSessionNoEngineProxy | flags, 0);
    attr.url = url;
    attr.headers = &headers_;
    attr.upload = upload;
    attr.key = Vek::CStringT<char>(key);
    attr.callbacks.write = &Transfer::Write;
    attr.callbacks.write_data = transfer_;
    attr.callbacks.header = &UploadCall::Header;
    attr.callbacks.header_data = this;
    return attr;
  }
  // Adds a kind-2 session uploading `path` to the request's URL.
  int Add(EngineHarness& h, const std::wstring& id, const std::string& path, const std::string& url,
          const commuter::commuter_mlpupld_attr_t& upload, unsigned flags = 0, const char* key = kUploadKey) {
    commuter::commuter_session_attr_t attr = Attr(id, path, url, upload, flags, key);
    return h.engine->commuter_add_session(&h.sink, transfer_->easy, &attr, transfer_);
  }
  Transfer* transfer() const { return transfer_; }
  std::string Body() const { return transfer_->Body(); }
  std::string Head() const {
    std::lock_guard<std::mutex> guard(mu_);
    return head_;
  }
  // The JSON the last answer passed back carried (null when none).
  Json::Value Answer() const {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string body = Body();
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors)) return Json::Value();
    return value;
  }

 private:
  static size_t Header(char* data, size_t size, size_t count, void* self) {
    auto* call = static_cast<UploadCall*>(self);
    std::lock_guard<std::mutex> guard(call->mu_);
    call->head_.append(data, size * count);
    return size * count;
  }

  Transfer* transfer_;
  curl_slist* headers_ = nullptr;
  mutable std::mutex mu_;
  std::string head_;
};

// What the upload service saw of one kind of request.
inline std::vector<Json::Value> ServiceRequests(const wnet_test::UploadService& service, const std::string& kind) {
  std::vector<Json::Value> out;
  for (const Json::Value& request : service.Requests(kind)) out.push_back(request);
  return out;
}

// The sizes of the parts the service stored for its only (or last) completed upload, in part order.
inline std::vector<int64_t> StoredPartSizes(const wnet_test::UploadService& service) {
  std::vector<int64_t> sizes;
  const Json::Value uploads = service.State()["uploads"];
  for (const std::string& id : uploads.getMemberNames()) {
    const Json::Value& upload = uploads[id];
    if (!upload.isMember("complete")) continue;
    std::vector<int> numbers;
    for (const std::string& n : upload["parts"].getMemberNames()) numbers.push_back(std::stoi(n));
    std::sort(numbers.begin(), numbers.end());
    sizes.clear();
    for (int n : numbers) sizes.push_back(upload["parts"][std::to_string(n)]["size"].asInt64());
  }
  return sizes;
}

// The SHA-256 of every file the service assembled or took whole, in no order.
inline std::vector<std::string> StoredDigests(const wnet_test::UploadService& service) {
  std::vector<std::string> out;
  const Json::Value state = service.State();
  for (const std::string& id : state["uploads"].getMemberNames()) {
    const Json::Value& upload = state["uploads"][id];
    if (upload.isMember("complete")) out.push_back(upload["complete"]["sha256"].asString());
  }
  for (const Json::Value& request : state["requests"]) {
    if (request["kind"].asString() != "simple") continue;
    for (const Json::Value& file : request["files"]) out.push_back(file["sha256"].asString());
  }
  return out;
}

// Bytes of part bodies the service received (whole or not), all requests.
inline int64_t PartBytesReceived(const wnet_test::UploadService& service) {
  int64_t total = 0;
  for (const Json::Value& request : service.Requests("part")) {
    for (const Json::Value& file : request["files"]) total += file["size"].asInt64();
  }
  return total;
}

// Upload resume files anywhere under `folder`.
inline int ResumeFilesUnder(const std::string& folder) {
  int count = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 10 && name.substr(name.size() - 10) == ".qxupldcfg") ++count;
  }
  return count;
}

}  // namespace commuter_test
