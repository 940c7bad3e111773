#include "wNet/websocket/websocket_stream.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ambit/log.h"
#include "veklib/event_log.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/response_buffer.h"
#include "wNet/websocket/websocket_frame.h"

namespace QV_webservice::httprequest {

namespace {

// The cancel reason of a connection that ended.
constexpr FS_CancelReason kEndedCancelReason = FS_CancelReason_Default;
// Lowest descriptor number the duplicate socket takes (stdin, stdout and stderr stay clear).
constexpr int kLowestDuplicateFd = 3;

// True for a frame (as built, FIN and opcode in its first byte) that is a pong.
bool IsPong(const Vek::CStringT<char>& frame) {
  return !frame.IsEmpty() && (static_cast<uint8_t>(frame.str()[0]) & 0x0F) == CWebSocketOpCode_Pong;
}

// True for a URL whose connection to the server carries no TLS of its own.
bool IsPlainUrl(const std::string& url) {
  return ::strncasecmp(url.c_str(), "http://", 7) == 0 || ::strncasecmp(url.c_str(), "ws://", 5) == 0;
}

}  // namespace

CWebSocketBasicStream::CWebSocketBasicStream(CQVCUrlRequest* request, std::shared_ptr<CWebSocketHandShake> handshake,
                                             int webSocket, int pingEx)
    : request_(request), handshake_(std::move(handshake)), web_socket_(webSocket), ping_ex_(pingEx) {}

CWebSocketBasicStream::~CWebSocketBasicStream() {
  valid_.store(0);
  WebSocket_ClearSendingBuf(0);
  {
    std::lock_guard queued(queue_lock_);
    DropDirectWritesLocked();
  }
  request_ = nullptr;
  handshake_.reset();
}

void CWebSocketBasicStream::Invalidate() {
  std::lock_guard guard(life_lock_);
  valid_.store(0);
  request_ = nullptr;
  std::lock_guard queued(queue_lock_);
  DropDirectWritesLocked();
}

ns_event_log::EventLogWithSource& CWebSocketBasicStream::RequestLogWithSource() {
  std::lock_guard guard(life_lock_);
  if (valid_.load() != 0 && request_ != nullptr) return request_->GetLogWithSource();
  static ns_event_log::EventLogWithSource fallback;
  return fallback;
}

void CWebSocketBasicStream::WakeDriver() {
  if (request_ == nullptr) return;
  if (QVCUrlRequestDriver* driver = request_->GetDriver()) driver->WakeUp();
}

int CWebSocketBasicStream::WebSocketSendData(std::unique_ptr<Vek::CStringT<char>> frame) {
  if (frame == nullptr || frame->IsEmpty()) return 0;
  // A frame written here is reported before anything the worker reads after it: the holder's lock
  // is held from the write to the report (it comes before the stream's locks).
  std::unique_lock<std::recursive_mutex> reportOrder;
  if (direct_.load() && handshake_ != nullptr) reportOrder = std::unique_lock(handshake_->Holder().Mutex());
  std::unique_ptr<Vek::CStringT<char>> written;
  {
    std::lock_guard guard(life_lock_);
    if (valid_.load() == 0 || request_ == nullptr || started_.load() == 0 || close_wanted_.load() != 0 ||
        (handshake_ != nullptr && handshake_->Holder().closed.load() != 0)) {
      return 0;
    }
    bool wake = true;
    {
      std::lock_guard queued(queue_lock_);
      // Only the latest of the pings that wait for an answer is answered.
      if (IsPong(*frame) && ReplaceWaitingPongLocked(frame)) return 1;
      if (reportOrder.owns_lock() && direct_fd_ >= 0 && queue_.empty()) {
        bool again = false;
        const size_t sent = WriteDirectLocked(frame->str(), &again);
        if (sent == frame->str().size()) {
          written = std::move(frame);
          wake = false;
        } else {
          front_offset_ = sent;
          if (again) write_pending_.store(1);
        }
      }
      if (frame != nullptr) queue_.push_back(std::move(frame));
    }
    if (wake) WakeDriver();
  }
  if (written != nullptr) {
    handshake_->Holder().Invoke([&written](IWebSocketConnectionCallback* cb) { cb->OnDataSent(std::move(written), 0); });
  }
  return 1;
}

bool CWebSocketBasicStream::ReplaceWaitingPongLocked(std::unique_ptr<Vek::CStringT<char>>& frame) {
  // The front frame may be part written: it stays as it is.
  for (size_t i = front_offset_ != 0 ? 1 : 0; i < queue_.size(); ++i) {
    if (IsPong(*queue_[i])) {
      queue_[i] = std::move(frame);
      return true;
    }
  }
  return false;
}

size_t CWebSocketBasicStream::WriteDirectLocked(const std::string& bytes, bool* again) {
  size_t offset = 0;
  *again = false;
  while (offset < bytes.size()) {
    const ssize_t sent = ::send(direct_fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      offset += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    *again = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    break;
  }
  return offset;
}

void CWebSocketBasicStream::EnableDirectWrites() {
  if (request_ == nullptr || !IsPlainUrl(request_->GetUrl().str()) || request_->UsesTlsProxy()) return;
  plain_ = true;
  CURL* easy = request_->GetEasyHandle();
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    return;
  }
  const int duplicate = ::fcntl(socket, F_DUPFD_CLOEXEC, kLowestDuplicateFd);
  if (duplicate < 0) return;
  std::lock_guard queued(queue_lock_);
  DropDirectWritesLocked();
  direct_fd_ = duplicate;
  direct_.store(true);
}

void CWebSocketBasicStream::DropDirectWritesLocked() {
  direct_.store(false);
  if (direct_fd_ < 0) return;
  ::close(direct_fd_);
  direct_fd_ = -1;
}

void CWebSocketBasicStream::WebSocketClosed() {
  std::lock_guard guard(life_lock_);
  if (valid_.load() == 0) return;
  close_wanted_.store(1);
  WakeDriver();
}

void CWebSocketBasicStream::WebSocketTerm() {
  WebSocketUnbind();
  std::lock_guard guard(life_lock_);
  if (valid_.load() == 0 || handshake_ == nullptr) return;
  close_wanted_.store(1);
  WakeDriver();
}

void CWebSocketBasicStream::WebSocketResumeReading() {
  std::lock_guard guard(life_lock_);
  if (valid_.load() == 0) return;
  read_held_.store(false);
  could_read_.store(1);
  WakeDriver();
}

bool CWebSocketBasicStream::HoldReading(bool peerEnded) {
  // Marked first: a resume that comes while the channel is asked is not lost.
  read_held_.store(true);
  bool hold = false;
  handshake_->Holder().Invoke([&hold, peerEnded](IWebSocketConnectionCallback* cb) { hold = cb->HoldReading(peerEnded); });
  if (!hold) read_held_.store(false);
  return hold;
}

void CWebSocketBasicStream::WebSocketUnbind() {
  // The holder's lock is taken outside the life lock: the channel's callbacks run under the
  // holder's lock and may ask for the event log, which takes the life lock.
  std::shared_ptr<CWebSocketHandShake> handshake;
  {
    std::lock_guard guard(life_lock_);
    if (valid_.load() == 0) return;
    handshake = handshake_;
  }
  if (handshake != nullptr) handshake->Holder().Set(nullptr);
}

int CWebSocketBasicStream::IsWebSocketWritePending() {
  return valid_.load() != 0 && web_socket_ != 0 ? write_pending_.load() : 0;
}

int CWebSocketBasicStream::WebSocketCouldWrite() {
  if (valid_.load() == 0) return 0;
  write_pending_.store(0);
  return 1;
}

int CWebSocketBasicStream::WebSocketCouldRead() {
  if (valid_.load() == 0) return 0;
  could_read_.store(1);
  return 1;
}

int CWebSocketBasicStream::WebSocketEventDriveMode(int mode) {
  if (valid_.load() == 0) return 0;
  event_drive_mode_.store(mode);
  return 1;
}

void CWebSocketBasicStream::WebSocket_ClearSendingBuf(int keepQueue) {
  std::lock_guard queued(queue_lock_);
  if (keepQueue == 0) {
    queue_.clear();
  } else if (front_offset_ != 0 && !queue_.empty()) {
    queue_.pop_front();  // the frame being written
  }
  front_offset_ = 0;
}

void CWebSocketBasicStream::BreakConnection(int code, bool indicate) {
  if (indicate) {
    WLOG(3, "Ws3kPq8NvT5", << "[CWebSocketBasicStream::WebSocket_CheckRecvData] websocket connection broken, CURL error:"
                           << code);
  }
  if (QVCUrlRequestDriver* driver = request_->GetDriver()) driver->CancelRequest(request_->GetRequestID(), kEndedCancelReason);
  CWebSocketHandShake::CallbackHolder& holder = handshake_->Holder();
  if (indicate) holder.Invoke([code](IWebSocketConnectionCallback* cb) { cb->OnCloseIndication(code); });
  holder.Set(nullptr);
  holder.closed.store(1);
  {
    std::lock_guard queued(queue_lock_);
    DropDirectWritesLocked();
  }
  handshake_->CloseConnection();
  write_pending_.store(0);
  WebSocket_ClearSendingBuf(0);
}

int CWebSocketBasicStream::WebSocket_CheckSendData() {
  if (valid_.load() == 0 || handshake_ == nullptr || web_socket_ == 0 || request_ == nullptr) return 0;
  CURL* easy = request_->GetEasyHandle();
  CWebSocketHandShake::CallbackHolder& holder = handshake_->Holder();
  if (easy == nullptr || holder.handshake_sent.load() == 0 || started_.load() == 0) return 0;
  if (holder.closed.load() != 0) return 0;
  // As on the sending threads: each frame's report before anything read after it went out.
  std::lock_guard reportOrder(holder.Mutex());
  int moved = 0;
  for (;;) {
    std::vector<std::unique_ptr<Vek::CStringT<char>>> done;
    CURLcode code = CURLE_OK;
    size_t left = 0;
    bool blocked = false;
    {
      std::lock_guard queued(queue_lock_);
      if (queue_.empty()) break;
      // Frames go out in order, each from where a would-block stopped it.
      while (!queue_.empty()) {
        const std::string& bytes = queue_.front()->str();
        size_t offset = front_offset_;
        while (offset < bytes.size()) {
          size_t sent = 0;
          code = curl_easy_send(easy, bytes.data() + offset, bytes.size() - offset, &sent);
          if (code != CURLE_OK) break;
          offset += sent;
          moved = 1;
        }
        front_offset_ = offset;
        if (code != CURLE_OK) {
          left = bytes.size() - offset;
          break;
        }
        write_pending_.store(0);
        front_offset_ = 0;
        done.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (code == CURLE_AGAIN) {
        write_pending_.store(1);
        blocked = true;
      }
    }
    for (std::unique_ptr<Vek::CStringT<char>>& frame : done) {
      holder.Invoke([&frame](IWebSocketConnectionCallback* cb) { cb->OnDataSent(std::move(frame), 0); });
    }
    if (blocked) return moved;
    if (code != CURLE_OK) {
      WLOG(3, "Ws6nRt2LqM8", << "[CWebSocketBasicStream::WebSocket_CheckSendData] other error:" << code << ", size "
                             << left);
      BreakConnection(code, true);
      return moved;
    }
  }
  if (close_wanted_.load() != 0) {
    // Everything queued before the close is out: the connection ends here.
    BreakConnection(0, false);
  }
  return moved;
}

int CWebSocketBasicStream::WebSocket_CheckRecvData() {
  if (valid_.load() == 0 || handshake_ == nullptr || web_socket_ == 0 || request_ == nullptr) return 0;
  CURL* easy = request_->GetEasyHandle();
  CWebSocketHandShake::CallbackHolder& holder = handshake_->Holder();
  if (easy == nullptr || holder.handshake_sent.load() == 0 || holder.closed.load() != 0) return 0;
  if (close_wanted_.load() != 0 && holder.connection_good.load() != 0) {
    // A channel that let go of the connection reads nothing more; the send step closes it.
    bool idle = false;
    {
      std::lock_guard queued(queue_lock_);
      idle = queue_.empty();
    }
    if (idle) BreakConnection(0, false);
    return 0;
  }
  if (peer_ended_) {
    // The peer ended the connection while what it sent before was on its way to the host; the end
    // comes once the host has it (the host may answer it first).
    if (HoldReading(true)) return 0;
    BreakConnection(0, true);
    return 0;
  }
  bool read = could_read_.load() != 0;
  if (!read) {
    bool queueEmpty = false;
    {
      std::lock_guard queued(queue_lock_);
      queueEmpty = queue_.empty();
    }
    // What is left queued after the send step is a write stopped by would-block.
    read = event_drive_mode_.load() == 0 ? (queueEmpty || write_pending_.load() != 0) : queueEmpty;
  }
  if (!read) return 0;
  if (HoldReading(false)) return 0;

  auto data = std::make_unique<CQVResponse>();
  data->SetBigResponseFlag(1);
  const ConnectOnlyRead result =
      ReadConnectOnly(easy, [&data](const char* bytes, size_t length) { return data->AppendData(bytes, 1, length) != 0; },
                      plain_, kMaxReadBytesPerStep);
  bool closed = result.closed;
  const bool wouldBlock = result.would_block;
  int code = result.code;
  if (!closed && !wouldBlock && !result.limited) {
    WLOG(1, "Ws8vDq4KmZ2", << "[CWebSocketBasicStream::WebSocket_CheckRecvData] no room for the bytes read");
    closed = true;
    code = CURLE_OUT_OF_MEMORY;
  }
  // A step that stopped at its bound goes on at the next one.
  could_read_.store(result.limited ? 1 : 0);
  const bool hadData = data->GetDataLen() != 0;
  if (hadData && holder.connection_good.load() != 0) {
    // Bytes read before the peer's close still reach the channel, before the close indication.
    holder.Invoke([&data](IWebSocketConnectionCallback* cb) { cb->OnDataReceived(std::move(data)); });
  }
  if (closed) {
    if (code == CURLE_OK && HoldReading(true)) {
      peer_ended_ = true;  // an orderly end with bytes still on their way to the host
    } else {
      BreakConnection(code, true);
    }
  } else if (!hadData && wouldBlock && ping_ex_ != 0) {
    holder.Invoke([](IWebSocketConnectionCallback* cb) { cb->OnPingEx(); });
  }
  return hadData ? 1 : 0;
}

void CWebSocketBasicStream::WebSocket_NotifyChannelConnectionGood(int mode) {
  if (valid_.load() == 0 || handshake_ == nullptr) return;
  event_drive_mode_.store(mode);
  EnableDirectWrites();
  CWebSocketHandShake::CallbackHolder& holder = handshake_->Holder();
  holder.Invoke([&holder](IWebSocketConnectionCallback* cb) {
    holder.connection_good.store(1);
    cb->OnConnectionGood();
  });
}

void CWebSocketBasicStream::WebSocket_BindBasicStreamDataSender() {
  if (valid_.load() == 0 || handshake_ == nullptr) return;
  std::shared_ptr<IWebSocketDataSender> self = shared_from_this();
  handshake_->Holder().Invoke([&self](IWebSocketConnectionCallback* cb) { cb->OnBindBasicStream(self); });
}

void CWebSocketBasicStream::WebSocket_UnBindBasicStreamDataSender() {
  if (handshake_ == nullptr) return;
  handshake_->Holder().Invoke([](IWebSocketConnectionCallback* cb) { cb->OnBindBasicStream(nullptr); });
}

}  // namespace QV_webservice::httprequest
