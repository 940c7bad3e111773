// `wNet::SseMessageServiceImpl`: the server-sent-event service the request client makes at
// construction and hands to the host ("vorlus.class.ISseMessageService"). It emits its streams
// through the client's runner face.
//
// Threads: the host's main thread only.
#pragma once

namespace wNet {

class IUrlRequestRunner;

inline constexpr const char* kSseMessageServiceClassId = "vorlus.class.ISseMessageService";

class SseMessageServiceImpl {
 public:
  explicit SseMessageServiceImpl(IUrlRequestRunner* runner) : runner_(runner) {}
  virtual ~SseMessageServiceImpl() = default;
  SseMessageServiceImpl(const SseMessageServiceImpl&) = delete;
  SseMessageServiceImpl& operator=(const SseMessageServiceImpl&) = delete;

  void SetRunner(IUrlRequestRunner* runner) { runner_ = runner; }
  IUrlRequestRunner* Runner() const { return runner_; }

 private:
  IUrlRequestRunner* runner_;
};

}  // namespace wNet
