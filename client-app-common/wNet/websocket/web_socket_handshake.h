// The WebSocket upgrade of a connect-only libcurl request: `CWebSocketHandShake` with its
// `CWebSocketHandShake::CallbackHolder`, the faces the channel and the request object meet it
// through, and the pure pieces of the upgrade (`GenerateWebSocketKey`, `ParseStatusLine`, the request
// text and the judgement of the response head).
//
// Once libcurl reports the connect done, the worker writes the upgrade request (resuming after
// would-block), reads the response head (at most 64 KiB) and accepts it only when the status line
// comes first and reads "HTTP/1.1 101", "Sec-WebSocket-Accept" is exactly the digest of the key sent,
// "Upgrade" names websocket, "Connection" holds the token "upgrade", and no extension or subprotocol
// was picked that the request did not offer. Bytes after the head are frame data for the channel.
//
// Threads: the handshake's steps run on the WebSocket worker. The holder's callback is set and
// cleared from the channel's thread too, under the holder's lock; its flags are atomic. The pure
// functions run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "veklib/cstring.h"

namespace ns_event_log {
class EventLogWithSource;
}

namespace QV_webservice::httprequest {

class CQVCUrlRequest;
class CQVResponse;

// The channel's face towards its connection's data stream.
class IWebSocketDataSender {
 public:
  virtual ~IWebSocketDataSender() = default;
  // The event-log source of the channel's entries.
  virtual ns_event_log::EventLogWithSource& RequestLogWithSource() = 0;
  // Sends one whole frame: written at once from the calling thread when the connection is plain TCP,
  // nothing waits before it and the socket takes it; else queued for the worker. 1 when written or
  // queued, 0 when refused (empty frame, the upgrade not done yet, the connection closing or gone).
  // A frame written at once is reported (`OnDataSent`) from inside this call: the caller holds no
  // lock of its own that its connection callback takes.
  [[nodiscard]] virtual int WebSocketSendData(std::unique_ptr<Vek::CStringT<char>> frame) = 0;
  // The channel closed: the worker closes the connection once the frames queued before are out.
  virtual void WebSocketClosed() = 0;
  // The channel lets go: nothing more reaches it, and the worker closes the connection.
  virtual void WebSocketTerm() = 0;
  // The channel lets go and the connection lives on: nothing more reaches the channel.
  virtual void WebSocketUnbind() {}
  // The channel took enough of what was read: a connection holding its reading reads again. Any
  // thread.
  virtual void WebSocketResumeReading() {}
};

// What the connection reports to its channel. Called on the worker under the holder's lock; the
// `OnDataSent` of a frame written at once comes on the sending thread, from inside
// `WebSocketSendData`, under the same lock. An implementation returns at once and calls nothing of
// the handshake's holder.
class IWebSocketConnectionCallback {
 public:
  virtual ~IWebSocketConnectionCallback() = default;
  // The upgrade succeeded; frames may flow.
  virtual void OnConnectionGood() = 0;
  // Bytes read from the connection, in order (the callee owns them).
  virtual void OnDataReceived(std::unique_ptr<CQVResponse> data) = 0;
  // The connection ended: the HTTP status of a refused upgrade, -1 for an unreadable or over-long
  // response head, else the libcurl code (0 for an orderly close by the peer).
  virtual void OnCloseIndication(int code) = 0;
  // In ping-ex mode, a read that found nothing.
  virtual void OnPingEx() = 0;
  // A frame was written whole (the callee owns it).
  virtual void OnDataSent(std::unique_ptr<Vek::CStringT<char>> frame, int code) = 0;
  // The connection's data sender (a counted reference), or null when the request goes.
  virtual void OnBindBasicStream(std::shared_ptr<IWebSocketDataSender> sender) = 0;
  // Asked before each read: true when the connection should not read now, because what it read
  // before has not reached the host yet (past the channel's bound, or any of it once the peer
  // ended the connection). A connection told so waits for `WebSocketResumeReading`.
  virtual bool HoldReading(bool peerEnded) {
    (void)peerEnded;
    return false;
  }
};

// The request object's face: told how the upgrade ended.
class IWebSocketHandShakeCallBack {
 public:
  virtual ~IWebSocketHandShakeCallBack() = default;
  virtual void OnHandShakeResult(int success, int pingEx, int eventDriveMode) = 0;
};

// Shuts down the socket a connect-only easy handle keeps (libcurl closes it with the handle), so the
// peer sees the connection end at once. On the thread that drives the handle.
void ShutdownConnectOnlyConnection(void* easy);

// What one reading step of a connect-only connection found.
struct ConnectOnlyRead {
  bool would_block = false;  // everything available was read
  bool closed = false;       // the peer closed (code 0) or the connection broke (the libcurl code)
  bool limited = false;      // `maxBytes` were taken; more may be waiting
  int code = 0;              // libcurl's code of the last receive call
};
// Reads with curl_easy_recv until would-block, the connection ends, `maxBytes` were taken, or
// `take` refuses a piece (returns false: the reading stops there, neither blocked nor closed). On a
// `plainSocket` (no TLS layer that could hold bytes back) a read shorter than asked counts as
// would-block, saving the call that would only say so. On the driving thread.
ConnectOnlyRead ReadConnectOnly(void* easy, const std::function<bool(const char* data, size_t length)>& take,
                                bool plainSocket = false, size_t maxBytes = SIZE_MAX);

// A fresh "Sec-WebSocket-Key": 16 random bytes in Base64 (24 characters).
std::string GenerateWebSocketKey();
// The "Sec-WebSocket-Accept" value that answers `key`.
std::string WebSocketAcceptFor(std::string_view key);
// The status code of an "HTTP/1.1" status line ("HTTP/1.1 101 Switching Protocols" gives 101); 0 for
// any other line.
int ParseStatusLine(std::string_view line);

// The upgrade request for `url` (ws, wss, http or https), or empty when the URL cannot be split.
// The query is kept only with `keepQuery` or `pingEx`; `headerLines` follow the fixed lines.
std::string BuildWebSocketUpgradeRequest(const std::string& url, int pingEx, int keepQuery, const std::string& key,
                                         const std::vector<std::string>& headerLines);

// How a response head was judged.
struct WebSocketUpgradeVerdict {
  bool accepted = false;
  int status = 0;          // the status code; 0 when the first line is no HTTP/1.1 status line
  std::string reason;      // why it was refused
};
// Judges the response head `head` (up to, without, its blank line) of an upgrade that sent `key` and
// offered the subprotocols named in `offeredProtocols` (none when empty).
WebSocketUpgradeVerdict JudgeWebSocketUpgradeResponse(std::string_view head, std::string_view key,
                                                      const std::vector<std::string>& offeredProtocols);

class CWebSocketHandShake {
 public:
  // The longest response head accepted.
  static constexpr size_t kMaxResponseHead = 64 * 1024;
  // Close-indication code of a response head that could not be read.
  static constexpr int kUnreadableHeadCode = -1;

  // The channel's callback and the connection's one-way flags, shared with the data stream.
  class CallbackHolder {
   public:
    void Set(IWebSocketConnectionCallback* callback);
    // The lock `Invoke` takes (recursive): held around a write and its report, it keeps a frame's
    // `OnDataSent` ahead of whatever the connection reports after the frame left.
    std::recursive_mutex& Mutex() { return lock_; }
    // Runs `fn` with the callback under the lock when one is set; false when none is.
    template <typename Fn>
    bool Invoke(Fn&& fn) {
      std::lock_guard guard(lock_);
      if (callback_ == nullptr) return false;
      fn(callback_);
      return true;
    }

    std::atomic<int> handshake_sent{0};
    std::atomic<int> connection_good{0};
    std::atomic<int> closed{0};

   private:
    std::recursive_mutex lock_;
    IWebSocketConnectionCallback* callback_ = nullptr;
  };

  CWebSocketHandShake(CQVCUrlRequest* request, IWebSocketHandShakeCallBack* callback, int connectOnly, int pingEx,
                      int keepQuery);
  ~CWebSocketHandShake();
  CWebSocketHandShake(const CWebSocketHandShake&) = delete;
  CWebSocketHandShake& operator=(const CWebSocketHandShake&) = delete;

  // Makes the easy handle connect only (through a proxy as a tunnel) with no time limits.
  void SetConnectOnlyMode();
  // Writes the upgrade request; 1 when it was built (its write may still be in progress).
  int WebSocket_SendHandShakeRequest();
  // Goes on writing an upgrade request stopped by would-block.
  int WebSocket_CheckSendData();
  // 1 while part of the upgrade request waits for the socket to take it. Worker only.
  int IsWritePending() const;
  // Reads and judges the response; 1 when something was read.
  int WebSocket_CheckRecvData();

  // Closes the connection the easy handle keeps (the socket is shut down; libcurl closes it with
  // the handle). Worker only.
  void CloseConnection();

  // Binds the channel's callback (null unbinds it) and keeps a copy for clones of the request.
  void SetConnectionCallback(IWebSocketConnectionCallback* callback) {
    callback_copy_.store(callback);
    holder_.Set(callback);
  }
  IWebSocketConnectionCallback* GetConnectionCallback() const { return callback_copy_.load(); }
  CallbackHolder& Holder() { return holder_; }
  const std::string& RequestText() const { return request_text_; }
  const std::string& Key() const { return key_; }

  std::atomic<int> could_read{0};
  std::atomic<int> event_drive_mode{1};
  int ping_ex() const { return ping_ex_; }

 private:
  void Broken(int code);
  void Refuse(int code, const std::string& reason);
  void HandleHead(size_t blankLine);

  CQVCUrlRequest* request_;
  IWebSocketHandShakeCallBack* callback_;
  int connect_only_;
  int ping_ex_;
  int keep_query_;
  std::vector<std::string> header_lines_;
  std::string key_;
  std::string request_text_;
  size_t request_written_ = 0;
  std::string head_;
  std::atomic<IWebSocketConnectionCallback*> callback_copy_{nullptr};
  CallbackHolder holder_;
};

}  // namespace QV_webservice::httprequest

using QV_webservice::httprequest::CWebSocketHandShake;
using QV_webservice::httprequest::IWebSocketHandShakeCallBack;
