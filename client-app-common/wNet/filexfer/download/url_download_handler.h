// `wXfer::UrlDownloadHandler`: one running download request as its owner sees it (the resource
// downloader, resource_downloader.h, is the one implementation), the delegate face through which it
// reports (`UrlDownloadHandler::Delegate`: the in-progress transfer manager for main requests, a
// download worker for parallel slice requests) and the exported factory of slice requests.
//
// Threads: everything on "main.thread.runner". The delegate owns the downloader it receives through
// OnHandlerCreated and destroys it there, normally after OnUrlDownloadStopped.
#pragma once

#include <cstdint>
#include <memory>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "wNet/wnet_export.h"

namespace ns_event_log {
class EventLogWithSource;
}
namespace wNet {
struct FileTransferDiagnosticInfo;
}

namespace wXfer {

class DownloadCreateInfo;
class DownloadUrlParameters;
class InputStream;
class DownloadResponseEntity;

class UrlDownloadHandler {
 public:
  class Delegate {
   public:
    // 1. The response started: its create info, the stream its body arrives on, the downloader's
    //    id and its event-log source (may be null).
    virtual void OnUrlDownloadStarted(std::shared_ptr<DownloadCreateInfo> create_info,
                                      std::shared_ptr<InputStream> input_stream, uint32_t downloader_id,
                                      std::shared_ptr<ns_event_log::EventLogWithSource> event_log) = 0;
    // 2. The request ended with a non-zero completion code.
    virtual void OnUrlDownloadError(const Vek::CStringT<wchar_t>& guid, uint32_t code) = 0;
    // 3. The request has ended; called once per downloader.
    virtual void OnUrlDownloadStopped(uint32_t downloader_id) = 0;
    // 4. A new downloader; the delegate owns it from now on.
    virtual void OnHandlerCreated(std::unique_ptr<UrlDownloadHandler> handler) = 0;
    // 5. The finished request's figures and response record.
    virtual void OnUrlDownloadResponseEntity(const Vek::CStringT<wchar_t>& guid,
                                             std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
                                             std::shared_ptr<DownloadResponseEntity>& entity) = 0;
    // 6. The main request could not be configured (bad URL or scheme, refused host configuration);
    //    nothing was sent.
    virtual void OnUrlRequestConfigFaiure(const xqv::ref_auto_ptr<DownloadUrlParameters>& params) = 0;

   protected:
    ~Delegate() = default;
  };

  // 0. Cancels the request when it has not completed.
  virtual ~UrlDownloadHandler() = default;
  // 1. The download's id text.
  virtual Vek::CStringT<wchar_t> GetGuid() const = 0;
  // 2. Takes the request out of the download factory without reporting anything more: it is
  //    cancelled at the request hub and freed when the hub hands it back.
  virtual void DropRequest() = 0;
  // 3. The download's parameters (one more reference).
  virtual xqv::ref_auto_ptr<DownloadUrlParameters> GetParameters() const = 0;
  // The id this downloader reports in OnUrlDownloadStarted and OnUrlDownloadStopped; unique among
  // the live downloaders of the process.
  virtual uint32_t GetDownloaderId() const = 0;
};

class WNET_EXPORT UrlDownloadHandlerFactory {
 public:
  // A parallel slice request for `params`, already started; its reports go to `delegate`. The
  // result is owned by the caller (OnHandlerCreated is not called).
  static std::unique_ptr<UrlDownloadHandler> Create(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                                                    UrlDownloadHandler::Delegate* delegate,
                                                    std::shared_ptr<ns_event_log::EventLogWithSource> event_log);
};

}  // namespace wXfer
