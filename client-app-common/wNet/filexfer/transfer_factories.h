// The process-wide completion sinks of downloads and uploads (`wXfer::wnet_download_factory`,
// `wXfer::wnet_upload_factory`). The request runner writes their hub and sink pointers; the
// transfer engines read them when a transfer completes.
//
// Thread-safe: the fields are read and written under each factory's lock (Lock()).
#pragma once

#include <mutex>

namespace wXfer {

struct TransferFactory {
  void* hub = nullptr;   // the runner's request hub, or null
  void* sink = nullptr;  // the runner's owner sink, or null
  std::mutex& Lock() { return lock; }
  std::mutex lock;
};

// The download completion sink.
TransferFactory& wnet_download_factory();
// The upload completion sink.
TransferFactory& wnet_upload_factory();

}  // namespace wXfer
