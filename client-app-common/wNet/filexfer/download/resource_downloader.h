// `wXfer::ResourceDownloader`: turns one download request record into one request of the request
// engine and follows it until it ends. It decides the request type, the Range and validator headers
// and every request option, attaches a DownloadResponseHandler as the request's URL-loader client,
// hands the request to the download factory (which queues it at the request hub), and relays to its
// delegate the response start, a non-zero completion code, the response record and the end.
//
// The main request of a download is made by the in-progress transfer manager (CreateMain); every
// parallel slice request by a download worker through UrlDownloadHandlerFactory::Create.
//
// Threads: everything on "main.thread.runner". The request runs on a request worker; the
// downloader touches it only before the hand-over and, through the download factory, to cancel it.
// Destroying a downloader whose request has not completed cancels the request; afterwards no call
// reaches the delegate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "veklib/guid.h"
#include "wNet/filexfer/download/download_response_handler.h"
#include "wNet/filexfer/download/url_download_handler.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wXfer {

class ResourceDownloader final : public UrlDownloadHandler, public DownloadResponseHandler::Delegate {
 public:
  // Request type of a download without a known kind.
  static constexpr int32_t kDefaultRequestType = 890;
  // Entity kind of file-transfer requests: the request hub runs them in its lane "w_xfer".
  static constexpr int32_t kXferEntityKind = 50029;

  // The main request of a download, started at once; `creator_flag` is copied into the create info
  // (1: the response makes a new item).
  static std::unique_ptr<ResourceDownloader> CreateMain(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                                        UrlDownloadHandler::Delegate* delegate, uint8_t creator_flag,
                                                        std::shared_ptr<ns_event_log::EventLogWithSource> event_log);

  ResourceDownloader(UrlDownloadHandler::Delegate* delegate, uint8_t creator_flag);
  ~ResourceDownloader() override;
  ResourceDownloader(const ResourceDownloader&) = delete;
  ResourceDownloader& operator=(const ResourceDownloader&) = delete;

  void Start(const xqv::ref_auto_ptr<DownloadUrlParameters>& params, bool is_parallel,
             std::shared_ptr<ns_event_log::EventLogWithSource> event_log);

  // UrlDownloadHandler.
  Vek::CStringT<wchar_t> GetGuid() const override { return guid_; }
  void DropRequest() override;
  xqv::ref_auto_ptr<DownloadUrlParameters> GetParameters() const override;
  uint32_t GetDownloaderId() const override { return downloader_id_; }

  // DownloadResponseHandler::Delegate.
  void OnResponseStarted(std::shared_ptr<DownloadCreateInfo> create_info,
                         std::shared_ptr<DownloadStreamHandle> stream_handle) override;
  void OnResponseCompleted(uint32_t code) override;
  void OnResponseEntityReady(std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
                             std::shared_ptr<DownloadResponseEntity>& entity) override;
  std::shared_ptr<ns_event_log::EventLogWithSource> GetEventLog() override { return event_log_; }

  // The request type of a download kind (1 to 9); kDefaultRequestType without one.
  static int32_t MapDownloadKindToRequestType(const DownloadUrlParameters& params);
  // The download kind of a request type (the inverse); 0 for any other type.
  static int32_t DownloadKindOfRequestType(int type);
  // The Range and validator header lines the parameters ask for, in the order they are added:
  // {name, value} pairs.
  static std::vector<std::pair<std::string, std::string>> RangeHeaders(const DownloadUrlParameters& params);
  // Whether `url` is one a download may fetch: an http or https URL with a host.
  static bool IsDownloadableUrl(std::string_view url);
  // The text of the request id the request carries ("requestId" of the event-log entries).
  Vek::CStringT<wchar_t> request_id_text() const { return request_id_text_; }

 private:
  QV_webservice::httprequest::IHttpRequest* BuildDownloadRequest();
  bool ConfigureDownloadRequest(QV_webservice::httprequest::IHttpRequest* request);
  void WriteEvent(int32_t type, int64_t value, const char* value_name);

  UrlDownloadHandler::Delegate* delegate_;
  std::shared_ptr<DownloadResponseHandler> response_handler_;
  uint8_t creator_flag_;
  Vek::CStringT<wchar_t> guid_;
  bool completion_reported_ = false;
  bool request_sent_ = false;
  Vek::VekGUID m_UrlLoaderReqID;
  Vek::CStringT<wchar_t> request_id_text_;
  std::shared_ptr<ns_event_log::EventLogWithSource> event_log_;
  xqv::ref_auto_ptr<DownloadUrlParameters> download_url_parameters;
  const uint32_t downloader_id_;
};

}  // namespace wXfer
