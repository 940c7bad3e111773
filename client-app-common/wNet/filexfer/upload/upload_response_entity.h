// The outcome of one upload request or of a whole upload (`wXfer::UploadResponseEntity`): what the
// host reads from its callback's `response`.
//
// Made with std::make_shared and handed between the delivery thread, the main thread and the host
// by std::shared_ptr; whoever holds it last frees it. Not locked: one thread at a time changes it
// (the request's delivery, then the main thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veklib/cstring.h"

namespace wXfer {

struct UploadResponseEntity {
  int32_t success = 0;         // 1 success, 0 failure
  int32_t error = 0;           // upload error code (upload_protocol.h); 0 on success
  int32_t detail = 0;          // the server's code, else the HTTP status, else the transport code, else the error
  int32_t http_status = 0;     // 0 when there was no answer
  int32_t transport_code = 0;  // libcurl's result of the request
  int32_t server_code = 0;     // "code" of the server's JSON error body
  Vek::CStringT<wchar_t> message;
  Vek::CStringT<wchar_t> etag;  // of an uploaded part
  const std::string* body_view = nullptr;                              // body.get()
  const std::vector<Vek::CStringT<char>>* header_view = nullptr;       // header_lines.get()
  int64_t bytes_uploaded = 0;
  int64_t total_bytes = 0;
  Vek::CStringT<wchar_t> id;
  std::shared_ptr<std::string> body;
  std::shared_ptr<std::vector<Vek::CStringT<char>>> header_lines;

  void SetBody(std::string text) {
    body = std::make_shared<std::string>(std::move(text));
    body_view = body.get();
  }
  void SetHeaderLines(std::shared_ptr<std::vector<Vek::CStringT<char>>> lines) {
    header_lines = std::move(lines);
    header_view = header_lines.get();
  }
};

// success 0, error = detail = code, message = text.
std::shared_ptr<UploadResponseEntity> MakeUploadErrorEntity(int32_t code, std::string_view text);

}  // namespace wXfer
