// Told when a download stream that refused data can take more again (back-pressure release).
// Called on the download reader's thread; implementations only move a flag.
#pragma once

namespace wXfer {

class StreamWriteAbleObserver {
 public:
  virtual void NotifyWriteAble() = 0;

 protected:
  ~StreamWriteAbleObserver() = default;
};

}  // namespace wXfer
