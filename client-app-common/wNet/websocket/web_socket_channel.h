// `CWebSocketChannel`: one client WebSocket connection as the host sees it. It turns a ws or wss URL
// into a connect request that the request client runs on the WebSocket worker, follows the upgrade
// and the data stream through the connection's callbacks, frames and parses messages, keeps the
// connection alive (pings, silence limit, closing and connecting time-outs), reconnects with
// back-off, and reports everything to the host's `IWebSocketSink`.
//
// Threads:
//   - host calls (InitWith, TryConnect, Close, Term, UpdateObserver, SetPingIntervalInSeconds,
//     HeartBeat) and every sink call: the host's main thread. Sink calls happen only in
//     `PumpWebSocketEvents` (from HeartBeat, a connect request's completion, and the wake-up posted
//     to the main thread's loop) and in the completion itself.
//   - `SendData`, `SendDataEx`, `GetID`, `GetState`: any thread.
//   - the `IWebSocketConnectionCallback` operations: the WebSocket worker (under the connection's
//     holder lock), `OnBindBasicStream` also the thread that builds or destroys the request. They
//     touch only the state, the event queue, the data sender slot and the runner's direct cancel.
// Back-pressure: the bytes read and not yet handed to the host are counted; past
// kMaxUndeliveredBytes the connection holds its reading (`HoldReading`), and the pump resumes it as
// the host takes them. Of the pings one read brings, only the latest is answered, once the read is
// parsed (none after a close).
// Lock order: the connection's holder lock, then this channel's locks; the channel never calls its
// data sender while holding one of its own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/event_log.h"
#include "veklib/vek_time.h"
#include "vorltask/any_value.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wNet/websocket/connect_web_socket.h"
#include "wNet/websocket/request_entity_helpers.h"
#include "wNet/websocket/web_socket_handshake.h"
#include "wNet/websocket/websocket_frame.h"
#include "wNet/wnet_export.h"

struct ml_loop_s;
struct ml_async_s;

namespace wNet {
class IUrlRequestRunner;
}

namespace QV_webservice {

class IBaseRequestRunner;
class IWebSocketDiagnosticObserver;

enum WebSocketState : int32_t {
  WebSocketState_None = -1,           // made, not initialised
  WebSocketState_Init = 0,            // initialised, or about to try again
  WebSocketState_Connecting = 1,      // a connect request is out
  WebSocketState_Connected = 2,       // the upgrade succeeded
  WebSocketState_Closing = 3,         // a close was sent or received, or the connection is being cut
  WebSocketState_Closed = 4,          // the connection ended
  WebSocketState_FailConnect = 5,     // the connection ended before the upgrade
  WebSocketState_SafeToClean = 6,     // the connect request finished; the service may delete it
  WebSocketState_TryToReconnect = 7,  // waiting for the next attempt
};
// "WebSocketState_None" .. "WebSocketState_TryToReconnect"; "Unknown" for anything else.
WNET_EXPORT const char* StateToString(int state);

// The host's receiver of a channel's events; every call comes on the host's main thread.
class IWebSocketSink {
 public:
  virtual ~IWebSocketSink() = default;
  // Each connect request is being built: headers to add.
  virtual void GetWebSocketExtraHeaders(const Vek::CStringT<wchar_t>& channelId,
                                        std::map<Vek::CStringT<wchar_t>, Vek::CStringT<wchar_t>>& headers) = 0;
  // 0: the connection is good; otherwise the failed attempt's close status (-1 for 0).
  virtual void OnWebSocketConnectResult(const Vek::CStringT<wchar_t>& channelId, int code) = 0;
  // A non-empty message; `type` 1 text, 2 binary. The bytes are valid during the call only.
  virtual void OnWebSocketData(const Vek::CStringT<wchar_t>& channelId, const uint8_t* data, size_t length,
                               int type) = 0;
  // A text or binary frame left the socket (`value` is 0).
  virtual void OnWebSocketDataSent(const Vek::CStringT<wchar_t>& channelId, int value) = 0;
  // A connection that had been open ended: 0 when closed locally, else the close status.
  virtual void OnWebSocketClosed(const Vek::CStringT<wchar_t>& channelId, int code) = 0;
  // In ping-ex mode, a read found nothing.
  virtual void OnWebSocketPingEx() = 0;
  // The reason of a received close, or the payload of a frame with an unknown opcode.
  virtual void OnWebSocketExtraPayload(const Vek::CStringT<wchar_t>& channelId, const uint8_t* data,
                                       size_t length) = 0;
};

class WNET_EXPORT CWebSocketChannel : public httprequest::IWebSocketConnectionCallback,
                                      public ISafeBaseUniKeyHelper<CWebSocketChannel>,
                                      private IWebSocketFrameSink {
 public:
  static constexpr int64_t kDefaultPingIntervalSeconds = 30;
  static constexpr int64_t kMinPingIntervalSeconds = 30;
  static constexpr int64_t kSilenceGraceSeconds = 15;      // silence limit: the interval plus this
  static constexpr int64_t kClosingTimeoutSeconds = 10;
  static constexpr int64_t kConnectingTimeoutMs = 20000;
  static constexpr int kTimeoutMessageType = 9;            // the main-thread signal of the connecting time-out
  static constexpr uint64_t kTimeoutMessageValue = 1;
  static constexpr uint32_t kMaxReconnectCount = 5;
  static constexpr int64_t kMaxReconnectWaitSeconds = 30;
  static constexpr int kFirstReconnectSpreadSeconds = 5;  // the first wait is 0 to 4 s
  static constexpr int kTimeoutCloseStatus = 1001;
  // Bytes read and not yet handed to the host past which the connection stops reading.
  static constexpr size_t kMaxUndeliveredBytes = 16u << 20;
  static constexpr int kNoCloseStatus = -1;
  static constexpr const char* kDefaultHeaderLine = "QX-SRC: Client_WebSocketConnect";
  static constexpr const wchar_t* kRequestTagPrefix = L"WEBSOCKET_CHANNEL_REQUEST_TAG";

  // Event-log entries (sub-source kEventLogSubSource, phase 0).
  static constexpr int32_t kEventLogSubSource = 17;
  static constexpr ns_event_log::EventLogType kEventBindStream = 92;
  static constexpr ns_event_log::EventLogType kEventTryConnect = 93;
  static constexpr ns_event_log::EventLogType kEventConnectionGood = 94;
  static constexpr ns_event_log::EventLogType kEventConnectFailed = 95;
  static constexpr ns_event_log::EventLogType kEventCloseIndication = 96;
  static constexpr ns_event_log::EventLogType kEventTerm = 97;
  static constexpr ns_event_log::EventLogType kEventStateChange = 98;
  static constexpr ns_event_log::EventLogType kEventCloseFrame = 99;

  CWebSocketChannel();
  ~CWebSocketChannel() override;
  CWebSocketChannel(const CWebSocketChannel&) = delete;
  CWebSocketChannel& operator=(const CWebSocketChannel&) = delete;

  // IWebSocketConnectionCallback (worker side).
  void OnConnectionGood() override;
  void OnDataReceived(std::unique_ptr<httprequest::CQVResponse> data) override;
  void OnDataSent(std::unique_ptr<Vek::CStringT<char>> frame, int value) override;
  void OnCloseIndication(int code) override;
  void OnPingEx() override;
  void OnBindBasicStream(std::shared_ptr<httprequest::IWebSocketDataSender> sender) override;
  bool HoldReading(bool peerEnded) override;

  // 1 when the URL is usable and the connecting time-out can be subscribed; a second call answers 0.
  [[nodiscard]] virtual int InitWith(IBaseRequestRunner* baseRunner, wNet::IUrlRequestRunner* urlRunner,
                                     IWebSocketSink* sink, const std::string& url, int pingEx, int reconnect,
                                     int keepQuery);
  virtual void AddDiagnosticDelegate(IWebSocketDiagnosticObserver* observer) { observer_ = observer; }
  // Values below 30 s become 30 s.
  virtual void SetPingIntervalInSeconds(int64_t seconds);
  // Emits a connect request carrying exactly `lines`; 1 when emitted.
  [[nodiscard]] virtual int TryConnect(const std::vector<Vek::CStringT<wchar_t>>& lines);
  // The same with the single line kDefaultHeaderLine.
  [[nodiscard]] virtual int TryConnect();
  // Sends a close frame with `code` (Connecting or Connected only: else 0) and marks the channel
  // closed locally: no reconnect follows. The connection ends once the server answers or drops it,
  // or at the closing time-out.
  virtual int Close(int code);
  // The host lets go: the connection is closed, the connect request discarded, and no sink call
  // comes afterwards. The state is kept.
  virtual void Term();
  virtual void UpdateObserver(IWebSocketSink* sink) { sink_ = sink; }
  // A text frame; 0 for no bytes.
  [[nodiscard]] virtual int SendData(const void* data, size_t length);
  // A frame of `opcode`; 1 only when it was queued on a connected stream.
  [[nodiscard]] virtual int SendDataEx(int opcode, const void* data, size_t length);
  virtual void HeartBeat(const Vek::Time& now);
  virtual Vek::CStringT<wchar_t> GetID() const;
  virtual int GetState() const;

  // Pieces the host calls reach through (public for the service and for tests).
  [[nodiscard]] int WebSocketHostURLCheck(const std::string& url);
  [[nodiscard]] int CreateWebsocketHttpRequest(const std::vector<Vek::CStringT<wchar_t>>& lines);
  void OnConnectWebSocketRequestDone(wWebService_Biz::wConnectWebSocketRequestHandler* handler);
  void PumpWebSocketEvents();
  void OnMessageHandler(int messageType, const vorltask::AnyValue& value);
  void OnTimerForCheckPingPong();
  void OnTimerForCheckClosingTimeout();
  void OnTimerForCheckConnectingTimeout();
  void OnTimerForReconnect();
  // Seconds to wait before reconnect attempt `count` + 1 (count 0: the wait drawn on entering
  // TryToReconnect).
  int64_t CalculateWaitTime(uint32_t count) const;
  [[nodiscard]] int SendWebSocketFrame(uint8_t opcode, const void* data, size_t length);
  void ParseWebSocketData(const uint8_t* data, size_t length);

  const std::string& GetUrl() const { return url_; }
  int GetCloseStatus() const { return close_status_.load(); }
  uint32_t GetReconnectCount() const { return reconnect_count_.load(); }
  const Vek::CStringT<wchar_t>& GetRequestTag() const { return request_tag_; }
  int64_t GetPingIntervalInSeconds() const { return ping_interval_; }
  wNet::RequestDiagnosticInfo& GetDiagnosticRecord() { return diagnostic_; }
  IWebSocketSink* GetSink() const { return sink_; }
  // Bytes read and not yet handed to the host, and whether the connection waits for them (any thread).
  size_t GetUndeliveredBytes() const { return undelivered_bytes_.load(); }
  bool IsReadingHeld() const { return reader_waiting_.load(); }

 private:
  enum EventType : int {
    kEventTypeConnectionGood = 1,
    kEventTypeDataReceived = 2,
    kEventTypeDataSent = 3,
    kEventTypeCloseIndication = 4,
    kEventTypePingEx = 5,
  };
  struct Event {
    int type = 0;
    int value = 0;
    std::unique_ptr<httprequest::CQVResponse> data;
  };

  // IWebSocketFrameSink: the parsed frames of the current connection, on the main thread.
  void OnWebSocketMessage(uint8_t opcode, const uint8_t* data, size_t length) override;
  void OnWebSocketPing(const uint8_t* data, size_t length) override;
  void OnWebSocketPong(const uint8_t* data, size_t length) override;
  void OnWebSocketClose(int code, const uint8_t* reason, size_t length) override;
  void OnWebSocketExtraPayload(uint8_t opcode, const uint8_t* data, size_t length) override;
  void OnWebSocketFailure(int closeCode) override;

  static void OnAsyncExec(ml_async_s* handle);
  // False when the channel was terminated (the event is dropped).
  [[nodiscard]] bool QueueEvent(int type, int value, std::unique_ptr<httprequest::CQVResponse> data = nullptr);
  // `bytes` read before reached the host (or were dropped): a connection holding its reading for
  // them reads again once they fall below the bound.
  void Delivered(size_t bytes);
  void UpdateState(WebSocketState state);
  // Moves to `to` only while the state is still `from`; false when something else moved it first.
  bool UpdateStateFrom(WebSocketState from, WebSocketState to);
  void AddLog(ns_event_log::EventLogType type, const Vek::WValue::Dict& params = {});
  std::shared_ptr<httprequest::IWebSocketDataSender> Sender();
  // Forgets the data sender and unbinds this channel from its connection; with `closeConnection`
  // the connection is closed too.
  void ReleaseSender(bool closeConnection);
  // The connection ends: forget the sender, discard the connect request.
  void EndRequest();
  void SetCloseStatusIfUnset(int code);
  void CancelCurrent();
  // Sends the close frame once per connection; later calls do nothing.
  void SendCloseFrame(int code);
  static int64_t Seconds(int64_t micros) { return micros / 1'000'000; }
  static int64_t NowMicros() { return Vek::Time::Now().ToInternalValue(); }

  int reconnect_enabled_ = 0;
  std::atomic<int64_t> reconnect_start_{0};
  std::atomic<uint32_t> reconnect_count_{0};
  int64_t first_reconnect_wait_ = 0;
  mutable std::recursive_mutex state_lock_;
  WebSocketState state_ = WebSocketState_None;
  std::string url_;
  mutable std::mutex id_lock_;
  Vek::CStringT<wchar_t> channel_id_;
  int ping_ex_ = 0;
  wNet::IUrlRequestRunner* url_runner_ = nullptr;
  int keep_query_ = 0;
  IBaseRequestRunner* base_runner_ = nullptr;
  IWebSocketSink* sink_ = nullptr;
  std::mutex sender_lock_;
  std::shared_ptr<httprequest::IWebSocketDataSender> sender_;
  bool has_log_ = false;                  // guarded by sender_lock_
  ns_event_log::EventLogWithSource log_;  // the bound connection's event-log identity
  std::unique_ptr<CWebSocketFrameParser> parser_;  // the current connection's frames; main thread
  std::atomic<int64_t> last_ping_{0};
  std::atomic<int64_t> last_send_{0};
  std::atomic<int64_t> last_receive_{0};
  std::atomic<int64_t> open_time_{0};
  std::atomic<int64_t> closing_start_{0};
  std::atomic<int> close_status_{kNoCloseStatus};
  std::atomic<int> closed_locally_{0};
  std::atomic<bool> close_frame_sent_{false};
  int64_t ping_interval_ = kDefaultPingIntervalSeconds;
  Vek::CStringT<wchar_t> request_tag_;
  int64_t message_subscription_ = -1;
  wNet::RequestDiagnosticInfo diagnostic_;
  IWebSocketDiagnosticObserver* observer_ = nullptr;
  std::mutex events_lock_;
  std::deque<Event> events_;
  std::atomic<bool> ping_ex_queued_{false};
  std::atomic<size_t> undelivered_bytes_{0};  // in data events not yet handed to the host
  std::atomic<bool> reader_waiting_{false};   // the connection holds its reading until resumed
  bool pong_due_ = false;                     // a ping of the read being parsed; main thread
  std::string pong_payload_;                  // the latest such ping's payload; main thread
  std::atomic<bool> terminated_{false};
  bool pumping_ = false;
  ml_loop_s* loop_ = nullptr;
  ml_async_s* wake_ = nullptr;
  wConnectWebSocketProtocol protocol_;
};

}  // namespace QV_webservice
