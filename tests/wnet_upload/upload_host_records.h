// What a host-side upload test records and sends: a callback that keeps what an upload told the
// host, and the parameters of a file upload. Header-only and free of the library's own code, so a
// test that loads libwNet.so with dlopen uses it as well as one linked with the library.
//
// The callback is called on "main.thread.runner" (the loop the test runs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/upload/upload_item.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"

namespace wnet_upload_test {

// What one callback heard, in order ("accepted", "progress", "complete").
class RecordingUploadCallback : public wXfer::UploadCallback {
 public:
  struct End {
    Vek::CStringT<wchar_t> id;
    int32_t error = -1;
    int32_t detail = -1;
    std::shared_ptr<wXfer::UploadResponseEntity> response;
  };
  void OnUploadAccepted(const Vek::CStringT<wchar_t>& id) override {
    accepted.push_back(id);
    events.push_back("accepted");
  }
  void OnUploadProgress(const Vek::CStringT<wchar_t>& id, int64_t sent, int64_t total) override {
    (void)id;
    if (events.empty() || events.back() != "progress") events.push_back("progress");
    ++progress_calls;
    last_sent = sent;
    last_total = total;
    if (on_progress) on_progress(*this);
  }
  void OnUploadComplete(const Vek::CStringT<wchar_t>& id, int32_t error, int32_t detail) override {
    ends.push_back({id, error, detail, response});
    events.push_back("complete");
    if (on_complete) on_complete(*this);
  }

  std::vector<Vek::CStringT<wchar_t>> accepted;
  std::vector<std::string> events;
  int progress_calls = 0;
  int64_t last_sent = -1;
  int64_t last_total = -1;
  std::vector<End> ends;
  std::function<void(RecordingUploadCallback&)> on_progress;
  std::function<void(RecordingUploadCallback&)> on_complete;
};

// Parameters of a file upload of `path` to `url` under `id`.
inline xqv::ref_auto_ptr<wXfer::UploadUrlParameters> FileUploadParams(const std::string& url, const std::string& path,
                                                                      const wchar_t* id = L"up-1") {
  xqv::ref_auto_ptr<wXfer::UploadUrlParameters> params(new wXfer::UploadUrlParameters());
  params->url = url;
  params->source_kind = wXfer::UploadUrlParameters::kSourceFile;
  params->path = Vek::FilePath(path);
  params->id = Vek::CStringT<wchar_t>(id);
  params->file_name = Vek::FilePath(path).BaseName().value();
  params->content_type = "application/octet-stream";
  return params;
}

}  // namespace wnet_upload_test
