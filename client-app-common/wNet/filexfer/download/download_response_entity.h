// The response record of one download (`wXfer::DownloadResponseEntity`), its digest record
// (`wXfer::FileSha256Info`) and the interceptor face (`wXfer::IDownloadResponseInterceptor`): what
// the host reads inside `RepeatingCallBack::OnDownloadResult`, and who may take a failure over.
//
// The download factory builds the record for a finished request (wnet_download_factory.cc); the
// file-transfer manager builds one for a request that failed before it had one and completes it
// (file_transfer_manager_results.cc). It is shared through std::shared_ptr between the download
// item, the manager and the host's callbacks.
//
// Threads: built on the request hub's delivery thread, then handed to "main.thread.runner" and only
// touched there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/sensitive_string.h"

namespace wXfer {

// The file's digest as the item computed it and as the server announced it.
struct FileSha256Info {
  Vek::CStringT<wchar_t> file_sha256;      // lower-case hex SHA-256 of the saved file (empty until known)
  Vek::CStringT<wchar_t> expected_sha256;  // the "Vorl-File-SHA256" answer header, when the server sent one
};

class DownloadResponseEntity {
 public:
  // The request engine's composed code: HTTP status mod 1000 + (libcurl code mod 100) x 1000 +
  // (system error mod 20000) x 100000; or one of the manager's fixed codes.
  int32_t error_code = 0;
  int32_t http_status = 0;     // the request's return code
  int32_t transport_code = 0;  // libcurl's result
  // Every response header line, in arrival order, when the download asked to keep them.
  std::shared_ptr<std::vector<Vek::CStringT<char>>> header_lines;
  // A text of the request; wiped when the record goes. Never logged.
  Vek::CSensitiveStringT<char> request_text;
  Vek::CStringT<wchar_t> id;   // the download id
  bool host_request_flag = false;
  int64_t request_value = 0;
  int32_t download_kind = 0;   // 1 to 9, 0 when none
  int32_t request_number = 1;
  Vek::CStringT<char> certificate_info;  // the server certificate text of the request
  Vek::CStringT<char> url;
  Vek::CStringT<wchar_t> extra_text;     // not set by the download engine
  Vek::CStringT<wchar_t> save_path;      // where the file is saved
  std::shared_ptr<FileSha256Info> sha256_info;
  std::string etag;
  std::string last_modified;
  std::vector<uint8_t> body;  // the response body bytes the request kept itself

  void SetFileSha256Info(std::shared_ptr<FileSha256Info> info) { sha256_info = std::move(info); }
};

// Asked before a download failure is reported: the module client's (set on the manager) and each
// callback's own (RepeatingCallBack::interceptor).
class IDownloadResponseInterceptor {
 public:
  virtual ~IDownloadResponseInterceptor() = default;
  // True when the interceptor takes the failure over: the engine then reports nothing of it.
  virtual bool Intercept(std::shared_ptr<DownloadResponseEntity>& record) = 0;
};

}  // namespace wXfer
