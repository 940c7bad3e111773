// The requests of an upload: the REST control requests of the multipart protocol (/upload/init,
// /upload/complete, /upload/abort) with their reply readers, the upload client those requests carry
// (`wXfer::UploadRequestCallbackClient`), and what every upload request shares (creation, TLS
// settings, connection policy, the host's request delegate, extra headers).
//
// Builders and readers run on the thread that owns the request (the main thread): a built request
// belongs to the caller until it is handed to `wnet_upload_factory().StartRequest`. The callback
// client's function runs on the thread the request hub delivers finished requests on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"
#include "wNet/filexfer/upload_request_client.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wXfer {

// Request type of every upload request.
inline constexpr int kUploadRequestType = 324;

// The upload client of a control request: hands the finished request to its function (once the
// function is cleared by Detach, nothing more). Reads nothing, seeks nothing.
class UploadRequestCallbackClient : public UploadRequestClient {
 public:
  using Function = std::function<void(QV_webservice::httprequest::IHttpRequest*,
                                      const std::shared_ptr<UploadResponseEntity>&)>;
  explicit UploadRequestCallbackClient(Function function) : function_(std::move(function)) {}
  void OnResponse(QV_webservice::httprequest::IHttpRequest* request,
                  const std::shared_ptr<UploadResponseEntity>& entity) override;
  void Detach() override;
  bool WantsResponseHeaders() override { return false; }
  bool IsPartRequest() override { return false; }
  size_t ReadBody(char*, size_t) override { return 0; }
  bool SeekBody(int64_t, int) override { return false; }
  int OnUploadProgress(int64_t, int64_t) override { return 0; }

 private:
  std::mutex lock_;  // Detach against a delivery in progress
  Function function_;
};

// A new upload request (type 324) for `url` with that id; PUT or POST. Never null.
QV_webservice::httprequest::IHttpRequest* CreateUploadRequest(const std::string& url,
                                                              const Vek::CStringT<wchar_t>& requestId, bool put);
// The connection policy of upload requests: the parameters' redirect flags (both on without
// parameters).
void ApplyUploadConnectionPolicy(QV_webservice::httprequest::IHttpRequest* request, const UploadUrlParameters* params);
// TLS settings as the runner gives an emitted request: filled by the runner's sink, then adjusted
// for hosts that are not the maker's. Without a sink, or when it fills nothing, the defaults stay.
void ApplyUploadTlsSettings(QV_webservice::httprequest::IHttpRequest* request);
// The host request delegate's operations: 2 with the options when the parameters carry them,
// 3 when they carry the host request flag (each only with a delegate installed).
void ApplyHostRequestOptions(QV_webservice::httprequest::IHttpRequest* request, const UploadUrlParameters* params);
void ApplyHostRequestFlag(QV_webservice::httprequest::IHttpRequest* request, const UploadUrlParameters* params);
// The parameters' extra headers as "name: value" lines, in key order; a header whose name or value
// could break the header block (CR, LF, NUL, a colon in the name) is left out.
void AddExtraHeaders(QV_webservice::httprequest::IHttpRequest* request, const UploadUrlParameters* params);
// Adds one whole header line; false when the request refused it.
bool AddHeaderLine(QV_webservice::httprequest::IHttpRequest* request, const std::string& line);

// A part as the complete request lists it.
struct UploadedPart {
  int32_t part_number = 0;
  std::string etag;
  int64_t size = 0;
};

// Control requests; null when the parameters are missing or an argument is unusable (an upload id
// that fails its check).
QV_webservice::httprequest::IHttpRequest* BuildInitRequest(const UploadUrlParameters* params, int32_t channelType,
                                                           int64_t length, const Vek::FilePath& filePath,
                                                           const Vek::CStringT<wchar_t>& requestId);
QV_webservice::httprequest::IHttpRequest* BuildCompleteRequest(const UploadUrlParameters* params,
                                                               const std::string& uploadId,
                                                               const std::string& metadata,
                                                               const std::vector<UploadedPart>& parts,
                                                               const Vek::CStringT<wchar_t>& requestId);
// The abort request carries an upload client that drops its reply, so the reply comes back to the
// upload factory (and is freed there) like every other upload request.
QV_webservice::httprequest::IHttpRequest* BuildAbortRequest(const UploadUrlParameters* params,
                                                            const std::string& uploadId,
                                                            const Vek::CStringT<wchar_t>& requestId);

InitReply ParseInitReply(QV_webservice::httprequest::IHttpRequest* request);

struct CompleteReply {
  bool ok = false;
  std::shared_ptr<std::vector<Vek::CStringT<char>>> header_lines;
  std::string body;
  std::string error;
  int32_t server_code = 0;
  int32_t http_status = 0;
};
CompleteReply ParseCompleteReply(QV_webservice::httprequest::IHttpRequest* request);

}  // namespace wXfer
