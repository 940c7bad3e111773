// Shared pieces of the upload suites: the process's private folders, the host loop with the request
// runner (its hub takes upload requests through the upload factory) and the file runner, a job that
// drives an UploadTransferImpl and records what it reports, and helpers for files and digests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "host/main_loop.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/runner_names.h"
#include "wNet/filexfer/upload/upload_file.h"
#include "wNet/filexfer/upload/upload_job_params.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wNet/filexfer/upload/upload_transfer.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_runner.h"
#include "wnetutils/digest.h"
#include "wnetutils/text_encoding.h"

namespace wnet_upload_test {

using wnet_test::TestFolder;
using wnet_test::WriteWholeFile;
using QV_webservice::httprequest::CQVHttpRequestRunner;
using QV_webservice::httprequest::IHttpRequest;
using QV_webservice::httprequest::IQVHttpRequestRunnerSink;

inline constexpr std::chrono::milliseconds kWait{60000};

// Bytes that differ at every position (so a shifted or repeated piece shows).
inline std::string PatternBytes(size_t size, uint32_t seed = 7) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (size_t i = 0; i < size; i += 4) {
    const uint32_t word = random();
    for (size_t k = 0; k < 4 && i + k < size; ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
  }
  return bytes;
}

inline std::string Sha256Hex(std::string_view bytes) { return wnetutils::Sha256Hex(bytes); }

// The runner's owner. Its TLS settings are the defaults, which hand verification to the library's
// verifier (it trusts "tls.ca_file" when a test sets it).
class OwnerSink : public IQVHttpRequestRunnerSink {
 public:
  void OnHttpRequestFinished(IHttpRequest* request) override {
    std::lock_guard guard(lock);
    stray.push_back(request);
  }
  int FillSSLVerifyInfo(SSLVerifyInfo_s& info) override {
    info = SSLVerifyInfo_s();
    return 1;
  }
  ~OwnerSink() override {
    for (IHttpRequest* request : stray) delete request;
  }
  std::mutex lock;
  std::vector<IHttpRequest*> stray;  // requests nobody else took (an upload request here is a fault)
};

// The host loop, the file runner and a request runner whose hub the upload factory uses.
class UploadHost {
 public:
  UploadHost() {
    vorltask::GetQXTManager()->CreateTaskRunner(vorltask::kXferDownloadTaskRunner, 33, 0, 0, 0);
    runner = std::make_unique<CQVHttpRequestRunner>(&sink, 1);
    runner->SetSink(&sink);  // as the client does: the transfer factories take TLS settings from it
    loop.SetIdleCallback([this] {
      if (runner != nullptr) runner->HeartBeat();
    });
  }
  ~UploadHost() { runner.reset(); }
  bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWait) {
    return loop.RunUntil(condition, timeout);
  }

  host::MainLoop loop;
  OwnerSink sink;
  std::unique_ptr<CQVHttpRequestRunner> runner;
};

// Drives one transfer and records its reports (bridges run on the main thread and, for progress,
// on the file runner).
class TestJob : public wXfer::UploadTransferDelegate {
 public:
  ~TestJob() override { alive->store(false); }
  void OnTransferProgressBridge(int64_t sent, int64_t total) override {
    last_sent.store(sent);
    last_total.store(total);
    progress_reports.fetch_add(1);
  }
  void OnTransferPartCompletedBridge(int32_t part, const std::shared_ptr<wXfer::UploadResponseEntity>& entity,
                                     int64_t bytes) override {
    std::lock_guard guard(lock);
    completed.push_back({part, 0, entity, bytes});
  }
  void OnTransferPartFailedBridge(int32_t part, int32_t code,
                                  const std::shared_ptr<wXfer::UploadResponseEntity>& entity) override {
    std::lock_guard guard(lock);
    failed.push_back({part, code, entity, 0});
  }
  std::shared_ptr<std::atomic<bool>> GetAliveFlag() override { return alive; }

  struct Outcome {
    int32_t part = 0;
    int32_t code = 0;
    std::shared_ptr<wXfer::UploadResponseEntity> entity;
    int64_t bytes = 0;
  };
  size_t Ends() {
    std::lock_guard guard(lock);
    return completed.size() + failed.size();
  }

  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int64_t> last_sent{-1};
  std::atomic<int64_t> last_total{-1};
  std::atomic<int> progress_reports{0};
  std::mutex lock;
  std::vector<Outcome> completed;
  std::vector<Outcome> failed;
};

inline xqv::ref_auto_ptr<wXfer::UploadUrlParameters> FileParams(const std::string& url, const std::string& path) {
  xqv::ref_auto_ptr<wXfer::UploadUrlParameters> params(new wXfer::UploadUrlParameters());
  params->url = url;
  params->source_kind = wXfer::UploadUrlParameters::kSourceFile;
  params->path = Vek::FilePath(path);
  params->id = Vek::CStringT<wchar_t>(L"upload-1");
  params->file_name = Vek::FilePath(path).BaseName().value();
  params->content_type = "application/octet-stream";
  return params;
}

// A simple upload (one part 0 covering the file) through an UploadTransferImpl.
struct SimpleUpload {
  SimpleUpload(xqv::ref_auto_ptr<wXfer::UploadUrlParameters> params, int64_t size) {
    wXfer::UploadJobParams record;
    record.id = params->id;
    record.path = params->path;
    record.source_size = size;
    record.upload_size = size;
    record.params = params;
    file = std::make_shared<wXfer::UploadFileImpl>(record);
    transfer = std::make_unique<wXfer::UploadTransferImpl>(&job, size, params->id);
    spec.parts = {{0, 0, size}};
    spec.params = params;
    spec.file = file;
    spec.parallel_parts = 1;
  }
  ~SimpleUpload() {
    transfer.reset();
    file.reset();
  }
  void Start() { transfer->Start(spec); }

  TestJob job;
  std::shared_ptr<wXfer::UploadFileImpl> file;
  std::unique_ptr<wXfer::UploadTransferImpl> transfer;
  wXfer::UploadTransferSpec spec;
};

// The content of the form part `name` in a multipart body (empty when absent).
inline bool FormPart(const std::string& body, const std::string& name, std::string& content, std::string* head = nullptr) {
  const size_t lineEnd = body.find("\r\n");
  if (lineEnd == std::string::npos) return false;
  const std::string boundary = "\r\n" + body.substr(0, lineEnd);
  size_t at = 0;
  const std::string marker = "name=\"" + name + "\"";
  while (at != std::string::npos && at < body.size()) {
    const size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) return false;
    const std::string partHead = body.substr(at, headEnd - at);
    const size_t next = body.find(boundary, headEnd + 4);
    if (next == std::string::npos) return false;
    if (partHead.find(marker) != std::string::npos) {
      content = body.substr(headEnd + 4, next - headEnd - 4);
      if (head != nullptr) *head = partHead;
      return true;
    }
    at = next + boundary.size();
  }
  return false;
}

}  // namespace wnet_upload_test
