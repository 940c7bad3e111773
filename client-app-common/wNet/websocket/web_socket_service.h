// The WebSocket service and channel as the request client holds and makes them: the service is a
// member of the client (initialised with a sink, driven by the heartbeat, terminated at shutdown);
// channels are made and destroyed through the client's internal interface. Both report diagnostics
// to an observer.
//
// Threads: the host's main thread only.
#pragma once

#include <cstdint>

#include "veklib/cstring.h"
#include "veklib/vek_time.h"

namespace wNet {
class IUrlRequestRunner;
}

namespace QV_webservice {

class IBaseRequestRunner;
class IWebSocketDiagnosticObserver;

// The web-service layer's sink of WebSocket events.
class IWebSocketServiceSink {
 public:
  virtual ~IWebSocketServiceSink() = default;
};

class CWebSocketService {
 public:
  CWebSocketService() = default;
  virtual ~CWebSocketService() = default;
  CWebSocketService(const CWebSocketService&) = delete;
  CWebSocketService& operator=(const CWebSocketService&) = delete;

  void InitWith(IWebSocketServiceSink* sink, wNet::IUrlRequestRunner* runner, IBaseRequestRunner* baseRunner,
                int value);
  void Heartbeat(const Vek::Time& now);
  void Term();

  IWebSocketDiagnosticObserver* diagnostic_observer = nullptr;

  bool Initialised() const { return sink_ != nullptr; }
  uint64_t Heartbeats() const { return heartbeats_; }

 private:
  IWebSocketServiceSink* sink_ = nullptr;
  wNet::IUrlRequestRunner* runner_ = nullptr;
  IBaseRequestRunner* base_runner_ = nullptr;
  uint64_t heartbeats_ = 0;
};

class CWebSocketChannel {
 public:
  CWebSocketChannel();
  virtual ~CWebSocketChannel() = default;
  CWebSocketChannel(const CWebSocketChannel&) = delete;
  CWebSocketChannel& operator=(const CWebSocketChannel&) = delete;

  void AddDiagnosticDelegate(IWebSocketDiagnosticObserver* observer) { observer_ = observer; }
  void Stop(int value) {
    (void)value;
    stopped_ = true;
  }
  void ReleaseChannel() { observer_ = nullptr; }
  const Vek::CStringT<char>& GetID() const { return id_; }

 private:
  IWebSocketDiagnosticObserver* observer_ = nullptr;
  Vek::CStringT<char> id_;
  bool stopped_ = false;
};

}  // namespace QV_webservice
