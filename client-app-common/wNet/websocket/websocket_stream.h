// `CWebSocketBasicStream`: moves frame bytes between a channel and the upgraded connection of a
// connect-only libcurl request.
//
// Frames are sent from any thread (`WebSocketSendData`). On a plain TCP connection (no TLS to the
// server or the proxy) a frame with nothing waiting before it is written at once by the calling
// thread, on a duplicate of the connection's socket (so the descriptor stays valid whatever libcurl
// does with its own); whatever the socket does not take at once, and every frame of a TLS
// connection, is queued and written by the WebSocket worker with curl_easy_send in order, resuming
// after would-block. One writer at a time, under the queue's lock. A write error breaks the
// connection (on the worker).
//
// Reads take what is available (until would-block, at most kMaxReadBytesPerStep a step) with
// curl_easy_recv and hand it to the channel; bytes read in the same pass as the peer's close reach
// the channel before the close indication. Before each read the channel is asked whether to hold
// it (`HoldReading`: what was read before has not reached its host yet): a held connection reads
// nothing and is not polled for reading until the channel resumes it, so a host that falls behind
// makes the peer wait instead of the memory grow. When the peer ends the connection while what it
// sent before is still on its way to the host, the connection stays (not read) until the host has
// it, so that an answer the host sends to it (a close frame for a protocol failure) still goes out.
//
// Of the pongs waiting to be written, only the latest is kept: a new pong replaces one that has not
// started to go out.
//
// Threads: `WebSocketSendData`, `WebSocketClosed`, `WebSocketTerm`, `RequestLogWithSource` and
// `Invalidate` may be called from any thread; they never touch the easy handle (a wish to close is
// recorded and the worker woken, and the worker closes). Every other operation runs on the worker
// that drives the request. The channel holds the stream by a counted reference, so a send racing
// the request's end finds an invalidated stream, never a freed one.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "wNet/websocket/web_socket_handshake.h"

namespace QV_webservice::httprequest {

class CWebSocketBasicStream : public IWebSocketDataSender,
                              public std::enable_shared_from_this<CWebSocketBasicStream> {
 public:
  CWebSocketBasicStream(CQVCUrlRequest* request, std::shared_ptr<CWebSocketHandShake> handshake, int webSocket,
                        int pingEx);
  ~CWebSocketBasicStream() override;
  CWebSocketBasicStream(const CWebSocketBasicStream&) = delete;
  CWebSocketBasicStream& operator=(const CWebSocketBasicStream&) = delete;

  // IWebSocketDataSender
  ns_event_log::EventLogWithSource& RequestLogWithSource() override;
  [[nodiscard]] int WebSocketSendData(std::unique_ptr<Vek::CStringT<char>> frame) override;
  void WebSocketClosed() override;
  void WebSocketTerm() override;
  void WebSocketUnbind() override;
  void WebSocketResumeReading() override;

  // The request goes: later calls from the channel do nothing. Any thread.
  void Invalidate();

  // The most one reading step takes from the connection.
  static constexpr size_t kMaxReadBytesPerStep = 4u << 20;

  int IsWebSocketWritePending();
  // 1 while the connection holds its reading (see above).
  int IsReadHeld() const { return read_held_.load() ? 1 : 0; }
  int WebSocketCouldWrite();
  int WebSocketCouldRead();
  int WebSocketEventDriveMode(int mode);
  void SetStartWork(int started) { started_.store(started); }
  int CheckIfStartWork() const { return started_.load(); }
  int IsValid() const { return valid_.load(); }

  // One writing step and one reading step of the worker; 1 when bytes moved.
  int WebSocket_CheckSendData();
  int WebSocket_CheckRecvData();
  // Frees the frames being written and, unless `keepQueue`, the queued ones.
  void WebSocket_ClearSendingBuf(int keepQueue);
  void WebSocket_NotifyChannelConnectionGood(int mode);
  void WebSocket_BindBasicStreamDataSender();
  void WebSocket_UnBindBasicStreamDataSender();

 private:
  // Ends the connection on the worker: cancel through the driver, the close indication (unless
  // `indicate` is false), unbind, closed, socket shut down, buffers freed.
  void BreakConnection(int code, bool indicate);
  // Asks the channel whether to hold the reading; marks the connection held while it does.
  bool HoldReading(bool peerEnded);
  // Under the queue's lock: puts `frame` (a pong) in the place of a pong that waits and has not
  // started to go out; false when none waits.
  bool ReplaceWaitingPongLocked(std::unique_ptr<Vek::CStringT<char>>& frame);
  void WakeDriver();
  // On the worker once the upgrade succeeded: a plain connection gets its own descriptor for
  // writes from the sending threads.
  void EnableDirectWrites();
  // Closes that descriptor; later frames go through the worker. Under the queue's lock.
  void DropDirectWritesLocked();
  // Writes `bytes` on the duplicate descriptor, under the queue's lock with nothing queued; the
  // count written. Short of the whole when the socket would block or failed (`*again` tells them
  // apart); the worker writes the rest, and meets an error again on its own write.
  size_t WriteDirectLocked(const std::string& bytes, bool* again);

  // Guards the queue, the front frame's offset and the duplicate descriptor; held by whichever
  // thread writes.
  std::mutex queue_lock_;
  std::deque<std::unique_ptr<Vek::CStringT<char>>> queue_;  // frames not yet written whole, in order
  size_t front_offset_ = 0;                                  // bytes of the front frame already written
  int direct_fd_ = -1;                                       // duplicate of a plain connection's socket
  std::atomic<bool> direct_{false};                          // direct_fd_ is set
  bool plain_ = false;  // no TLS to the server or the proxy; worker only
  std::mutex life_lock_;  // guards request_ against Invalidate for the any-thread calls
  CQVCUrlRequest* request_;
  std::shared_ptr<CWebSocketHandShake> handshake_;
  int web_socket_;
  int ping_ex_;
  std::atomic<int> write_pending_{0};
  std::atomic<int> could_read_{0};
  std::atomic<int> event_drive_mode_{1};
  std::atomic<int> started_{0};
  std::atomic<int> close_wanted_{0};
  std::atomic<int> valid_{1};
  std::atomic<bool> read_held_{false};
  bool peer_ended_ = false;  // the peer ended the connection; the end waits for the host; worker only
};

}  // namespace QV_webservice::httprequest

using QV_webservice::httprequest::CWebSocketBasicStream;
