// The listeners a request feeds while its transfer runs: download progress, received content,
// server-sent events and the file service sink.
//
// Called on the thread that drives the request's transfer (inside libcurl's callbacks); a listener
// outlives the request's transfer and must not call back into the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// The JSON data of each server-sent event of a request, in order.
class ISSeServiceListener {
 public:
  virtual ~ISSeServiceListener() = default;
  virtual void OnSseMessage(const Vek::CStringT<wchar_t>& requestId, const std::string& data) = 0;
};

}  // namespace wNet
