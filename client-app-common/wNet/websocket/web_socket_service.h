// `CWebSocketService`: the registry through which the host holds WebSocket channels by id. It
// creates and connects a channel for a URL, routes sends, closes and ping settings to it, drives
// every channel's heartbeat and deletes channels that have finished (at most one per heartbeat).
// The request client owns one as a member; more are made and destroyed through its internal
// interface.
//
// Threads: the host's main thread only (the registry has no lock), except `SendData` and
// `SendDataEx`, which only read the registry and may run on another thread while no channel is
// being opened or removed.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "veklib/cstring.h"
#include "veklib/vek_time.h"
#include "wNet/websocket/web_socket_channel.h"
#include "wNet/wnet_export.h"

namespace wNet {
class IUrlRequestRunner;
}

namespace QV_webservice {

class IBaseRequestRunner;
class IWebSocketDiagnosticObserver;

// The host's face of a WebSocket service (operations in slot order).
class IWebSocketService {
 public:
  virtual int OpenWith(const std::string& url, Vek::CStringT<wchar_t>& channelId, int pingEx, int reconnect,
                       IWebSocketSink* sink, int keepQuery) = 0;
  virtual void Close(const Vek::CStringT<wchar_t>& channelId, int code) = 0;
  virtual int SendData(const Vek::CStringT<wchar_t>& channelId, const void* data, size_t length) = 0;
  virtual int SendDataEx(int opcode, const Vek::CStringT<wchar_t>& channelId, const void* data, size_t length) = 0;
  virtual void SetPingIntervalInSeconds(const Vek::CStringT<wchar_t>& channelId, int64_t seconds) = 0;
  virtual void TermWithChannelId(const Vek::CStringT<wchar_t>& channelId) = 0;
  virtual void InitWith(IWebSocketSink* sink, wNet::IUrlRequestRunner* urlRunner, IBaseRequestRunner* baseRunner,
                        void* reserved) = 0;
  virtual void Term() = 0;
  virtual void Heartbeat(const Vek::Time& now) = 0;

 protected:
  ~IWebSocketService() = default;
};

class WNET_EXPORT CWebSocketService : public IWebSocketService {
 public:
  CWebSocketService() = default;
  // Terminates and deletes the channels still registered.
  virtual ~CWebSocketService();
  CWebSocketService(const CWebSocketService&) = delete;
  CWebSocketService& operator=(const CWebSocketService&) = delete;

  // Makes and connects a channel; 1 with its id in `channelId`, 0 (nothing kept) when the URL is
  // refused or the connect request cannot be emitted.
  [[nodiscard]] int OpenWith(const std::string& url, Vek::CStringT<wchar_t>& channelId, int pingEx, int reconnect,
                             IWebSocketSink* sink, int keepQuery) override;
  void Close(const Vek::CStringT<wchar_t>& channelId, int code) override;
  [[nodiscard]] int SendData(const Vek::CStringT<wchar_t>& channelId, const void* data, size_t length) override;
  [[nodiscard]] int SendDataEx(int opcode, const Vek::CStringT<wchar_t>& channelId, const void* data,
                               size_t length) override;
  void SetPingIntervalInSeconds(const Vek::CStringT<wchar_t>& channelId, int64_t seconds) override;
  // The channel stops reporting and its request is discarded; it stays registered until `Term`.
  void TermWithChannelId(const Vek::CStringT<wchar_t>& channelId) override;
  // A non-null `sink` becomes the default sink; the runners are kept for every channel. `reserved`
  // is not read.
  void InitWith(IWebSocketSink* sink, wNet::IUrlRequestRunner* urlRunner, IBaseRequestRunner* baseRunner,
                void* reserved) override;
  // Terminates and deletes every channel.
  void Term() override;
  // Deletes the first finished channel in id order and ends there; the others get their heartbeat.
  void Heartbeat(const Vek::Time& now) override;
  virtual void AddDiagnosticObserver(IWebSocketDiagnosticObserver* observer) { diagnostic_observer = observer; }
  CWebSocketChannel* FindChannelWithID(const Vek::CStringT<wchar_t>& channelId) const;

  size_t ChannelCount() const { return channels_.size(); }
  bool Initialised() const { return url_runner_ != nullptr; }

  IWebSocketDiagnosticObserver* diagnostic_observer = nullptr;

 private:
  IWebSocketSink* default_sink_ = nullptr;
  wNet::IUrlRequestRunner* url_runner_ = nullptr;
  IBaseRequestRunner* base_runner_ = nullptr;
  std::map<Vek::CStringT<wchar_t>, CWebSocketChannel*> channels_;
};

}  // namespace QV_webservice
