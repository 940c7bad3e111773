// `wXfer::IFileXferClient`: the host's interface to file transfers, handed out for the class id
// "vorlus.class.IFileXferClient". The file-transfer manager implements it
// (file_transfer_manager_impl.h).
//
// Threads: the manager's home thread is the thread that constructed it (the host's main thread,
// "main.thread.runner"). DownloadUrl, CancelDownload, IgnoreDownload and PauseDownload may be called
// from any thread: off the home thread, or before the manager is ready, they are queued and run on
// the home thread later. ResumeDownload, StopDownload, GetDownloadItem and PauseDownloadsOfOwner act
// only on the home thread once the manager is ready and answer 0 or null otherwise. Everything else
// is called on the home thread.
#pragma once

#include <cstdint>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"

namespace wXfer {

class DownloadItem;
class DownloadUrlParameters;
class IDownloadResponseInterceptor;
class RepeatingCallBack;
class XferPengingRequestMgr;

class IFileXferClient {
 public:
  // 0.
  virtual ~IFileXferClient() = default;
  // 1. Accepts or queues a download; `id` receives the download id (derived from the save path
  //    when there is one). 1 accepted or queued, 0 refused.
  virtual int DownloadUrl(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                          const xqv::ref_auto_ptr<RepeatingCallBack>& callback, Vek::CStringT<wchar_t>& id) = 0;
  // 2. 1 done or queued, 0 otherwise. The callbacks of the id hear nothing more.
  virtual int CancelDownload(const Vek::CStringT<wchar_t>& id) = 0;
  // 3. The download goes on; its callbacks hear nothing more. 1 done or queued.
  virtual int IgnoreDownload(const Vek::CStringT<wchar_t>& id) = 0;
  // 4. Pauses (suspend keeps the callbacks, a plain pause drops them). 1 done or queued.
  virtual int PauseDownload(const Vek::CStringT<wchar_t>& id, bool suspend) = 0;
  // 5. Resumes an interrupted or suspended download. 1 done.
  virtual int ResumeDownload(const Vek::CStringT<wchar_t>& id) = 0;
  // 6. Stops the download and reports it: (id, 21, 5003) when timed out, else (id, 0, code).
  virtual int StopDownload(const Vek::CStringT<wchar_t>& id, bool timed_out, int32_t code) = 0;
  // 7. The item of the id, or null. Valid until the next task of the home thread.
  virtual DownloadItem* GetDownloadItem(const Vek::CStringT<wchar_t>& id) = 0;
  // 8. Pauses every download one of whose callbacks has this owner; `scope` must be 0. The OR of
  //    the pause results.
  virtual int PauseDownloadsOfOwner(const Vek::CStringT<wchar_t>& owner, int32_t scope) = 0;
  // 9. The host finished starting: the manager creates its task runners.
  virtual void NotifyAfterInit() = 0;
  // 10. The host is ending: every download stops, queued calls are dropped unreported.
  virtual void NotifyBeforeTerm() = 0;
  // 11. Does nothing.
  virtual void Reserved() = 0;
  // 12. The module client's interceptor (null removes it); not owned.
  virtual void SetDownloadResponseInterceptor(IDownloadResponseInterceptor* interceptor) = 0;
  // 13. Initialised and not stopping.
  virtual bool IsReady() = 0;
  // 14. The module client's pending transfer-request registry; not owned.
  virtual void SetXferPendingRequestMgr(XferPengingRequestMgr* registry) = 0;
  // 15. The id of the remembered advanced download; empty when none.
  virtual Vek::CStringT<wchar_t> GetAdvancedDownloadId() = 0;
  // 16 to 20: the upload operations (UploadUrl, CancelUpload, PauseUpload, ResumeUpload,
  // GetUploadItem) follow here.
};

}  // namespace wXfer
