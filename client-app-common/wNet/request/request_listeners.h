// The listeners a request feeds while its transfer runs: download progress, received content,
// server-sent events and the file service sink.
//
// Called on the thread that drives the request's transfer (inside libcurl's callbacks); a listener
// outlives the request's transfer and must not call back into the request. The server-sent-event
// listener also hears the end of its stream, on the thread that emitted the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"

namespace QV_webservice {

// Download or upload progress of a request (the master request key for a request of a group).
class IWPAdvDownloadingProgress {
 public:
  virtual ~IWPAdvDownloadingProgress() = default;
  virtual void OnDownloadingProgress(const Vek::CStringT<wchar_t>& requestId, double total, double now) = 0;
};

// Every received block of a request's body.
class IDownloadContentListenter {
 public:
  virtual ~IDownloadContentListenter() = default;
  virtual void OnContentArrived(const Vek::CStringT<wchar_t>& requestId, const char* data, unsigned offset,
                                int reserved1, size_t count, int reserved2, int64_t contentLength) = 0;
};

// The file service's sink: the size of a download and bytes of a memory-range download.
class IVorlFileServiceSink {
 public:
  virtual ~IVorlFileServiceSink() = default;
  virtual void OnFileSize(const Vek::CStringT<wchar_t>& path, int64_t size) = 0;
  // Answers the bytes taken (fewer ends the transfer).
  virtual size_t OnData(const Vek::CStringT<wchar_t>& requestId, const char* data, size_t length) = 0;
};

}  // namespace QV_webservice

namespace wNet {

// The JSON data of each server-sent event of a request, in order, then the end of the stream.
// Counted (`xqv::ref_auto_ptr`): whoever keeps a stream's listener holds a reference.
//
// OnSseMessage runs on the request's worker thread while the transfer reads; it must not cancel
// or change the stream it hears (it runs under the lock that a cancel takes to detach it).
// OnSseStreamEnd runs once per stream on the thread that emitted it, after the last OnSseMessage;
// it may open a new stream.
class ISSeServiceListener : public xqv::ref_count_it {
 public:
  virtual void OnSseMessage(const Vek::CStringT<wchar_t>& requestId, const std::string& data) = 0;
  // `result`: the request's result word (its error code when the transfer broke off); `success`:
  // the server answered and ended the stream without a transfer error.
  virtual void OnSseStreamEnd(int32_t result, bool success, const Vek::CStringT<wchar_t>& requestId) {
    (void)result;
    (void)success;
    (void)requestId;
  }

 protected:
  ~ISSeServiceListener() override = default;
};

}  // namespace wNet
