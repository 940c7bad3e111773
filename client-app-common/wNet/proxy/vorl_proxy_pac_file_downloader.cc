/*
 * Answers each download request with a posted failure, and on a successful answer hands the
 * callback the PAC text last recorded. Download forwards to PostCallback, which packs copies of
 * its arguments into a task for the named runner. The task keeps only a weak reference to the
 * shared holder, where the record and its lock live.
 */
#include "wNet/proxy/vorl_proxy_pac_file_downloader.h"

#include "veklib/clock.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/task.h"
#include "wNet/common/event_driven_loop/task_location.h"

namespace VorlProxy {

VorlProxyPacFileDownloader::VorlProxyPacFileDownloader() : holder_(std::make_shared<WeakHolder>()) {}

VorlProxyPacFileDownloader::~VorlProxyPacFileDownloader() = default;

void VorlProxyPacFileDownloader::Download(const Vek::CStringT<wchar_t>& /*id*/, const std::string& url,
                                          const Callback& callback, const std::string& runner) {
  if (!callback) return;
  PostCallback(Vek::CStringT<wchar_t>(), url, std::string(), std::string(), std::string(), false, kNotAvailable,
               runner, callback);
}

void VorlProxyPacFileDownloader::PostCallback(const Vek::CStringT<wchar_t>& id, const std::string& url,
                                              const std::string& text1, const std::string& text2,
                                              const std::string& pac_text, bool success, const std::string& error,
                                              const std::string& runner, const Callback& callback) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr) return;
  std::weak_ptr<WeakHolder> weak = holder_;
  auto run = [weak, id, url, text1, text2, pac_text, success, error, callback]() {
    std::shared_ptr<WeakHolder> holder = weak.lock();
    if (holder == nullptr) return;
    // A failure leaves the record alone and passes no text on, so an earlier good download is not
    // reported as this one's.
    if (!success) {
      callback(id, std::string(), false, error);
      return;
    }
    std::string recorded;
    {
      std::lock_guard<std::mutex> guard(holder->lock);
      // A success with empty text keeps the old record, and the callback then receives that
      // earlier text. The lock ends before the callback runs, so the callback may take its time.
      if (!pac_text.empty()) holder->record = Record{pac_text, url, text1, text2, Vek::clock::MonotonicMicros()};
      recorded = holder->record.pac_text;
    }
    callback(id, recorded, true, error);
  };
  vorltask::TaskAttr attr;
  attr.name = wNet::MakeTaskLocation(__FILE__, __LINE__, kTaskName);
  std::shared_ptr<vorltask::ITask> task = vorltask::CreateVorlTask(std::move(attr), std::move(run));
  if (task != nullptr) (void)manager->PostTask(runner, task);
}

}  // namespace VorlProxy
