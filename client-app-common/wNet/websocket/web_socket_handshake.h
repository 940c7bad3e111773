// The WebSocket faces a request object forwards to: the handshake `CWebSocketHandShake`, the stream
// `CWebSocketBasicStream` and the callback `IWebSocketHandShakeCallBack` through which the handshake
// reports its end.
//
// These carry the operations and flags the request object uses. Sending the handshake builds its
// request text; framing and the channel's traffic come with the WebSocket subsystem, so until then
// the data steps move nothing and answer 0.
//
// Threads: used by the thread that drives the owning request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace QV_webservice::httprequest {
class CQVCUrlRequest;
}

class IWebSocketHandShakeCallBack {
 public:
  virtual ~IWebSocketHandShakeCallBack() = default;
  // The handshake ended: `result` non-zero when it succeeded; `bytes` read beyond the handshake.
  virtual void OnHandShakeFinished(int result, int unused, int64_t bytes) = 0;
};

class CWebSocketHandShake {
 public:
  using ConnectionCallback = std::function<void(int)>;

  CWebSocketHandShake(QV_webservice::httprequest::CQVCUrlRequest* request, IWebSocketHandShakeCallBack* callback,
                      int option, int callbackValue);

  // Builds the handshake request for the request's URL; 1 when it was built.
  int SendHandShake();
  // The receive step; 0 while nothing was read.
  int WebSocket_CheckRecvData();
  void SetConnectionCallback(ConnectionCallback callback) { connection_callback_ = std::move(callback); }
  const ConnectionCallback& GetConnectionCallback() const { return connection_callback_; }
  // Tells the request object's callback that the handshake ended.
  void Finish(int result, int64_t bytes);

  int event_drive_mode = 0;
  int read_ready = 0;
  const std::string& handshake_text() const { return handshake_text_; }
  int option() const { return option_; }
  int callback_value() const { return callback_value_; }

 private:
  QV_webservice::httprequest::CQVCUrlRequest* request_;  // the owner's, outlives this
  IWebSocketHandShakeCallBack* callback_;
  int option_;
  int callback_value_;
  ConnectionCallback connection_callback_;
  std::string handshake_text_;
};

class CWebSocketBasicStream {
 public:
  CWebSocketBasicStream(QV_webservice::httprequest::CQVCUrlRequest* request, CWebSocketHandShake* handshake, int option,
                        int callbackValue);

  int WebSocket_CheckSendData() { return 0; }
  int WebSocket_CheckRecvData() { return 0; }
  int IsWebSocketWritePending() { return 0; }
  int WebSocketCouldWrite() { return could_write_; }
  int WebSocketCouldRead() { return could_read_; }
  int WebSocketEventDriveMode(int mode) {
    event_drive_mode_ = mode;
    return 1;
  }
  void WebSocket_BindBasicStreamDataSender() { sender_bound_ = 1; }
  void WebSocket_UnBindBasicStreamDataSender() { sender_bound_ = 0; }
  void WebSocket_NotifyChannelConnectionGood(int64_t remaining) {
    connection_good_ = 1;
    remaining_bytes_ = remaining;
    could_write_ = 1;
    could_read_ = 1;
  }
  void SetStartWork(int started) { started_ = started; }
  int CheckIfStartWork() const { return started_; }
  int IsValid() const { return valid_; }

  int sender_bound() const { return sender_bound_; }
  int connection_good() const { return connection_good_; }
  int64_t remaining_bytes() const { return remaining_bytes_; }
  int event_drive_mode() const { return event_drive_mode_; }

 private:
  int started_ = 0;
  int valid_ = 1;
  int sender_bound_ = 0;
  int connection_good_ = 0;
  int64_t remaining_bytes_ = 0;
  int could_write_ = 0;
  int could_read_ = 0;
  int event_drive_mode_ = 0;
};
