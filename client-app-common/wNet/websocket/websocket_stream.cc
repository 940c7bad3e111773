#include "wNet/websocket/websocket_stream.h"

#include "ambit/log.h"
#include "veklib/event_log.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/response_buffer.h"

namespace QV_webservice::httprequest {

namespace {

// The cancel reason of a connection that ended.
constexpr FS_CancelReason kEndedCancelReason = FS_CancelReason_Default;

}  // namespace

CWebSocketBasicStream::CWebSocketBasicStream(CQVCUrlRequest* request, std::shared_ptr<CWebSocketHandShake> handshake,
                                             int webSocket, int pingEx)
    : request_(request), handshake_(std::move(handshake)), web_socket_(webSocket), ping_ex_(pingEx) {}

CWebSocketBasicStream::~CWebSocketBasicStream() {
  valid_.store(0);
  WebSocket_ClearSendingBuf(0);
  request_ = nullptr;
  handshake_.reset();
}

void CWebSocketBasicStream::Invalidate() {
  std::lock_guard guard(life_lock_);
  valid_.store(0);
  request_ = nullptr;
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
  std::lock_guard guard(life_lock_);
  if (valid_.load() == 0 || request_ == nullptr || started_.load() == 0 || close_wanted_.load() != 0 ||
      (handshake_ != nullptr && handshake_->Holder().closed.load() != 0)) {
    return 0;
  }
  {
    std::lock_guard queued(queue_lock_);
    queue_.push_back(std::move(frame));
  }
  WakeDriver();
  return 1;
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
  in_flight_.clear();
  front_offset_ = 0;
  if (keepQueue != 0) return;
  std::lock_guard queued(queue_lock_);
  queue_.clear();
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
  int moved = 0;
  for (;;) {
    if (in_flight_.empty()) {
      std::lock_guard queued(queue_lock_);
      while (!queue_.empty()) {
        in_flight_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (in_flight_.empty()) break;
    // Frames go out in order, each from where a would-block stopped it.
    while (!in_flight_.empty()) {
      Vek::CStringT<char>& front = *in_flight_.front();
      const std::string& bytes = front.str();
      size_t offset = front_offset_;
      CURLcode code = CURLE_OK;
      while (offset < bytes.size()) {
        size_t sent = 0;
        code = curl_easy_send(easy, bytes.data() + offset, bytes.size() - offset, &sent);
        if (code != CURLE_OK) break;
        offset += sent;
        moved = 1;
      }
      if (code == CURLE_AGAIN) {
        write_pending_.store(1);
        front_offset_ = offset;
        return moved;
      }
      if (code != CURLE_OK) {
        WLOG(3, "Ws6nRt2LqM8", << "[CWebSocketBasicStream::WebSocket_CheckSendData] other error:" << code
                               << ", size " << bytes.size() - offset);
        BreakConnection(code, true);
        return moved;
      }
      write_pending_.store(0);
      front_offset_ = 0;
      std::unique_ptr<Vek::CStringT<char>> done = std::move(in_flight_.front());
      in_flight_.erase(in_flight_.begin());
      holder.Invoke([&done](IWebSocketConnectionCallback* cb) { cb->OnDataSent(std::move(done), 0); });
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
    bool idle = in_flight_.empty();
    if (idle) {
      std::lock_guard queued(queue_lock_);
      idle = queue_.empty();
    }
    if (idle) BreakConnection(0, false);
    return 0;
  }
  bool read = could_read_.load() != 0;
  if (!read) {
    bool queueEmpty = false;
    {
      std::lock_guard queued(queue_lock_);
      queueEmpty = queue_.empty();
    }
    read = event_drive_mode_.load() == 0 ? (queueEmpty || !in_flight_.empty()) : (queueEmpty && in_flight_.empty());
  }
  if (!read) return 0;

  auto data = std::make_unique<CQVResponse>();
  data->SetBigResponseFlag(1);
  const ConnectOnlyRead result =
      ReadConnectOnly(easy, [&data](const char* bytes, size_t length) { return data->AppendData(bytes, 1, length) != 0; });
  bool closed = result.closed;
  const bool wouldBlock = result.would_block;
  int code = result.code;
  if (!closed && !wouldBlock) {
    WLOG(1, "Ws8vDq4KmZ2", << "[CWebSocketBasicStream::WebSocket_CheckRecvData] no room for the bytes read");
    closed = true;
    code = CURLE_OUT_OF_MEMORY;
  }
  could_read_.store(0);
  const bool hadData = data->GetDataLen() != 0;
  if (hadData && holder.connection_good.load() != 0) {
    // Bytes read before the peer's close still reach the channel, before the close indication.
    holder.Invoke([&data](IWebSocketConnectionCallback* cb) { cb->OnDataReceived(std::move(data)); });
  }
  if (closed) {
    BreakConnection(code, true);
  } else if (!hadData && wouldBlock && ping_ex_ != 0) {
    holder.Invoke([](IWebSocketConnectionCallback* cb) { cb->OnPingEx(); });
  }
  return hadData ? 1 : 0;
}

void CWebSocketBasicStream::WebSocket_NotifyChannelConnectionGood(int mode) {
  if (valid_.load() == 0 || handshake_ == nullptr) return;
  event_drive_mode_.store(mode);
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
