// The detection thread's PAC file downloader: `VorlIPACDownloader` and its one implementation
// `VorlProxyPacFileDownloader`.
//
// This downloader has no transfer engine: every download is answered asynchronously, on the runner
// the caller names, with a failure "xfer is not available". The answer travels as a task that
// holds only a weak reference, so a downloader deleted before the task runs gets no callback.
//
// Threads: Download on the owner's thread (the detection thread); the answer task on the named
// runner. The record of the last good download is shared with the tasks under its own lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "veklib/cstring.h"

namespace VorlProxy {

class VorlIPACDownloader {
 public:
  // (id, PAC text, success, error text).
  using Callback = std::function<void(const Vek::CStringT<wchar_t>& id, const std::string& pac_text, bool success,
                                      const std::string& error)>;

  virtual ~VorlIPACDownloader() = default;
  virtual void Download(const Vek::CStringT<wchar_t>& id, const std::string& url, const Callback& callback,
                        const std::string& runner) = 0;
  virtual bool IsEmptyText(const Vek::CStringT<wchar_t>& text) { return text.IsEmpty(); }
};

class VorlProxyPacFileDownloader final : public VorlIPACDownloader {
 public:
  // The error text of every download.
  static constexpr const char* kNotAvailable = "xfer is not available";
  // The name of the answer task.
  static constexpr const char* kTaskName = "VorlProxyPacFileDownloader PostCallback";

  VorlProxyPacFileDownloader();
  ~VorlProxyPacFileDownloader() override;

  // The id given is not passed on: the callback always receives an empty id.
  void Download(const Vek::CStringT<wchar_t>& id, const std::string& url, const Callback& callback,
                const std::string& runner) override;
  // Posts the answer to `runner`; nothing without a task manager.
  void PostCallback(const Vek::CStringT<wchar_t>& id, const std::string& url, const std::string& text1,
                    const std::string& text2, const std::string& pac_text, bool success, const std::string& error,
                    const std::string& runner, const Callback& callback);

 private:
  struct Record {
    std::string pac_text;
    std::string url;
    std::string text1;
    std::string text2;
    int64_t ticks = 0;
  };
  // Held by posted tasks through weak references: expired once the downloader is gone. The
  // record lives in it, so a task never touches the downloader object itself.
  struct WeakHolder {
    std::mutex lock;
    Record record;
  };

  std::shared_ptr<WeakHolder> holder_;
};

}  // namespace VorlProxy
