/*
 * Drives a client WebSocket from URL check to close, as a state machine shared by the host's main
 * thread and the connection's worker. TryConnect emits a request, and the worker's callbacks
 * change the state and put events in a locked queue. PumpWebSocketEvents empties that queue on the
 * main thread, feeding received bytes to the frame parser, whose callbacks call the sink or answer
 * the peer. HeartBeat runs the pump and then the timers for silence, closing and reconnecting.
 * InitWith must succeed before TryConnect, and Term ends both directions for good. When the
 * request finishes, its completion drains the queue, reports the outcome and may start the wait
 * for another attempt.
 */
#include "wNet/websocket/web_socket_channel.h"

#include <cmath>

#include "ambit/log.h"
#include "ambit/w_rand.h"
#include "veklib/guid.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/runner_names.h"
#include "wNet/client/client_faces.h"
#include "wNet/request/request_types.h"
#include "wNet/request/response_buffer.h"
#include "wNet/request/trace_points.h"
#include "wNet/request/url_helpers.h"
#include "wlooper/ml_loop.h"
#include "wnetutils/url_mask.h"

namespace QV_webservice {

namespace {

// Trace points of the channel's diagnostic record.
constexpr int kTraceChannelId = wNet::kTraceRequestId;       // 1
constexpr int kTraceUrl = wNet::kTraceUrl;                   // 9
constexpr int kTraceWebSocketMark = wNet::kTraceWebSocketMark;  // 69
constexpr int kTraceOpenTime = 71;
constexpr int kTraceClosingTime = 72;
constexpr int kTraceLifetimeMs = 73;

// Cancel reason of the channel's own cancels.
constexpr FS_CancelReason kChannelCancelReason = FS_CancelReason_Default;

std::string Utf8(const Vek::CStringT<wchar_t>& text) { return Vek::WideToUtf8(text.view()); }

// The query as the log may show it: values masked.
std::string MaskedQuery(const std::string& query) {
  // The masker works on whole URLs, so the query is hung on a dummy one and cut out again after
  // the first question mark. If the masked result has no question mark, the fixed mask text is
  // returned, so the raw query does not reach the log.
  if (query.empty()) return query;
  const std::string masked = wnetutils::MaskUrlForLog("http://h/?" + query);
  const size_t mark = masked.find('?');
  return mark == std::string::npos ? std::string(wnetutils::kMaskText) : masked.substr(mark + 1);
}

}  // namespace

const char* StateToString(int state) {
  switch (state) {
    case WebSocketState_None:
      return "WebSocketState_None";
    case WebSocketState_Init:
      return "WebSocketState_Init";
    case WebSocketState_Connecting:
      return "WebSocketState_Connecting";
    case WebSocketState_Connected:
      return "WebSocketState_Connected";
    case WebSocketState_Closing:
      return "WebSocketState_Closing";
    case WebSocketState_Closed:
      return "WebSocketState_Closed";
    case WebSocketState_FailConnect:
      return "WebSocketState_FailConnect";
    case WebSocketState_SafeToClean:
      return "WebSocketState_SafeToClean";
    case WebSocketState_TryToReconnect:
      return "WebSocketState_TryToReconnect";
    default:
      return "Unknown";
  }
}

CWebSocketChannel::CWebSocketChannel()
    : ISafeBaseUniKeyHelper<CWebSocketChannel>(Vek::VekGUID().GetStrA().str(), true) {
  // The wake-up belongs to a main-runner loop, so an event queued by the worker is pumped on the
  // main thread even between heartbeats.
  loop_ = ml_loop_create(ML_LOOP_KIND_MAIN_RUNNER);
  wake_ = ml_async_create(loop_, &CWebSocketChannel::OnAsyncExec);
  ml_async_set_data(wake_, this);
  wNet::RecordTraceInt(&diagnostic_, kTraceWebSocketMark, 1);
}

CWebSocketChannel::~CWebSocketChannel() {
  // Term comes first because it sets terminated_, after which QueueEvent turns events away instead
  // of posting to wake_. The wake-up is freed before the loop it was created on.
  Term();
  // Once these return no wake-up runs.
  ml_async_free(wake_);
  ml_loop_release(loop_);
  wake_ = nullptr;
  loop_ = nullptr;
  RemoveTasks();
  sink_ = nullptr;
  url_runner_ = nullptr;
  base_runner_ = nullptr;
  std::lock_guard guard(events_lock_);
  events_.clear();
}

// ---- Host side ----------------------------------------------------------------------------------

int CWebSocketChannel::InitWith(IBaseRequestRunner* baseRunner, wNet::IUrlRequestRunner* urlRunner,
                                IWebSocketSink* sink, const std::string& url, int pingEx, int reconnect,
                                int keepQuery) {
  {
    std::lock_guard guard(state_lock_);
    // No transition leads back to None, so even a first call that failed on its URL uses up the
    // one initialisation.
    if (state_ != WebSocketState_None) return 0;
  }
  UpdateState(WebSocketState_Init);
  base_runner_ = baseRunner;
  url_runner_ = urlRunner;
  sink_ = sink;
  ping_ex_ = pingEx;
  reconnect_enabled_ = reconnect;
  // ping_ex_ and keep_query_ must be set before WebSocketHostURLCheck runs below, since they
  // decide whether the query stays in the URL.
  keep_query_ = keepQuery;
  url_ = url;
  wNet::RecordTraceText(&diagnostic_, kTraceUrl, Vek::CStringT<char>(url));
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) {
    message_subscription_ = manager->SubscribeMessage(
        vorltask::kMainThreadRunner, kTimeoutMessageType, vorltask::QXTUniqueKeySet{GetUniqueKey()},
        [this](int type, const vorltask::AnyValue& value) { OnMessageHandler(type, value); });
  }
  // This also catches a null manager, because message_subscription_ starts at -1. Without the
  // subscription a stuck attempt would never get its time-out signal, so the channel refuses to
  // start.
  if (message_subscription_ <= 0) {
    message_subscription_ = -1;
    return 0;
  }
  return WebSocketHostURLCheck(url);
}

int CWebSocketChannel::WebSocketHostURLCheck(const std::string& url) {
  if (url.empty()) return 0;
  Vek::CStringT<char> scheme, host, path, query, port;
  if (!httprequest::ParseUrlComponentsWithPort(Vek::CStringT<char>(url), scheme, host, path, query, port)) {
    WLOG(ambit::kLogError, "WsChUrlBad1", << "%WebSocket% Failed to parse URL.");
    return 0;
  }
  // Queries carry tokens: the log shows the URL and the query masked.
  WLOG(ambit::kLogInfo, "WsChUrlChk1",
       << "%WebSocket% URL:" << wnetutils::MaskUrlForLog(url) << " Schema:" << scheme.str() << " Domain:" << host.str()
       << " Resource:" << wnetutils::MaskUrlForLog("/" + path.str()) << " Params:" << MaskedQuery(query.str())
       << " Port:" << port.str());
  if (scheme.IsEmpty() || host.IsEmpty()) return 0;
  std::string rebuilt;
  if (scheme.CompareNoCase("wss") == 0) {
    rebuilt = "https://";
  } else if (scheme.CompareNoCase("ws") == 0) {
    rebuilt = "http://";
  } else {
    // Other schemes are refused, http and https included, so callers must pass a ws or wss URL.
    return 0;
  }
  rebuilt += host.str();
  if (!port.IsEmpty()) rebuilt += ":" + port.str();
  rebuilt += "/" + path.str();
  // The query is dropped by default; ping-ex mode or keep_query_ keeps it, so the example above
  // would then end in ?x=1.
  if ((ping_ex_ != 0 || keep_query_ != 0) && !query.IsEmpty()) rebuilt += "?" + query.str();
  url_ = rebuilt;
  return 1;
}

void CWebSocketChannel::SetPingIntervalInSeconds(int64_t seconds) {
  ping_interval_ = seconds < kMinPingIntervalSeconds ? kMinPingIntervalSeconds : seconds;
}

int CWebSocketChannel::TryConnect() {
  return TryConnect({Vek::CStringT<wchar_t>(Vek::Utf8ToWide(kDefaultHeaderLine))});
}

int CWebSocketChannel::TryConnect(const std::vector<Vek::CStringT<wchar_t>>& lines) {
  const int state = GetState();
  // Init is the one state an attempt may start from: InitWith sets it for the first and
  // OnTimerForReconnect for later ones. This stops a second request while one is out.
  if (state != WebSocketState_Init || base_runner_ == nullptr || terminated_.load()) {
    AddLog(kEventConnectFailed, Vek::WValue::Dict()
                                    .Set("failure_reason", "invalid_state_or_null_runner")
                                    .Set("current_state", StateToString(state)));
    return 0;
  }
  AddLog(kEventTryConnect);
  // The state moves to Connecting inside this call and only after a successful emit. On failure it
  // is still Init, so the host may call TryConnect again.
  const int created = CreateWebsocketHttpRequest(lines);
  WLOG(ambit::kLogInfo, "WsChTryCon1",
       << "[CWebSocketChannel::TryConnect] Emit request, URL: " << wnetutils::MaskUrlForLog(url_)
       << " ID:" << Utf8(GetID()) << " success:" << created);
  if (created == 0) AddLog(kEventConnectFailed, Vek::WValue::Dict().Set("failure_reason", "create_request_failed"));
  return created;
}

int CWebSocketChannel::CreateWebsocketHttpRequest(const std::vector<Vek::CStringT<wchar_t>>& lines) {
  // Shared by all channels, so each request gets its own tag and EndRequest discards by tag
  // without touching another channel's request. The first number used is 1.
  static std::atomic<uint32_t> counter{0};
  const uint32_t number = counter.fetch_add(1) + 1;
  auto* handler = new (std::nothrow) ConnectWebSocketHandler(
      [this](wWebService_Biz::wConnectWebSocketRequestHandler* h) { OnConnectWebSocketRequestDone(h); });
  if (handler == nullptr) return 0;
  // This method's own reference; every return below gives it back, as releaseBoth does for handler
  // and entity together once both exist.
  handler->AddRef();
  if (url_runner_ == nullptr) {
    handler->Release();
    return 0;
  }
  request_tag_ = Vek::CStringT<wchar_t>(std::wstring(kRequestTagPrefix) + std::to_wstring(number));
  const Vek::CStringT<wchar_t> id = GetID();
  handler->callback_key = request_tag_;
  handler->url = url_;
  handler->account_id = Utf8(GetAccountIdFromAppStore());
  handler->extra_header_lines = lines;
  handler->channel = this;
  handler->ping_ex = ping_ex_;
  handler->keep_query = keep_query_;
  // Empty on the first attempt. A reconnect passes the earlier id along, so the host can keep
  // following the channel under the same id.
  if (!id.IsEmpty()) handler->channel_id_to_reuse = id;

  auto* entity = new (std::nothrow) ConnectWebSocketEntity(handler, &protocol_, &wConnectWebSocketProtocol::OnResponse);
  if (entity == nullptr) {
    handler->Release();
    return 0;
  }
  entity->AddRef();
  // The sink is asked anew for each attempt, before BuildRequest, so that the entity already holds
  // the host's headers when the request is built.
  if (sink_ != nullptr) {
    std::map<Vek::CStringT<wchar_t>, Vek::CStringT<wchar_t>> headers;
    sink_->GetWebSocketExtraHeaders(id, headers);
    for (const auto& [name, value] : headers) entity->headers[name] = value;
  }
  auto releaseBoth = [&] {
    entity->Release();
    handler->Release();
  };
  if (protocol_.BuildRequest(handler, entity) == 0) {
    releaseBoth();
    return 0;
  }
  // Each attempt reports its own codes.
  close_status_.store(kNoCloseStatus);
  // These resets must come before the emit, because the worker may call back before EmitRequest
  // returns and a later reset would wipe what it stored. A close_frame_sent_ left true would also
  // keep SendCloseFrame silent on the new connection.
  close_frame_sent_.store(false);
  closing_start_.store(0);
  if (url_runner_->EmitRequest(entity) == 0) {
    releaseBoth();
    return 0;
  }
  // OnConnectWebSocketRequestDone compares this id with the channel's own to recognise its
  // request.
  handler->request_id = entity->request_id;
  {
    std::lock_guard guard(id_lock_);
    channel_id_ = entity->request_id;
  }
  // The worker may already have finished the upgrade (Connected) before the emit returned here:
  // Connecting must not overwrite that, or sends are refused on a good connection.
  (void)UpdateStateFrom(WebSocketState_Init, WebSocketState_Connecting);
  (void)vorltask::QXTPostDelayMessageToMainThread(kTimeoutMessageType, vorltask::AnyValue(kTimeoutMessageValue),
                                                  vorltask::QXTUniqueKeySet{GetUniqueKey()}, kConnectingTimeoutMs);
  wNet::RecordTraceText(&diagnostic_, kTraceChannelId, Vek::CStringT<char>(Utf8(entity->request_id)));
  releaseBoth();
  return 1;
}

// Ends an attempt on the main thread: drains the queue, reports to the sink, lets go of the
// connection and, if allowed, enters the reconnect wait. The order matters, since the sink must
// see the queued data before it hears of the end.
void CWebSocketChannel::OnConnectWebSocketRequestDone(wWebService_Biz::wConnectWebSocketRequestHandler* handler) {
  if (handler == nullptr || terminated_.load()) return;
  const Vek::CStringT<wchar_t> id = GetID();
  // A completion that belongs to another request is ignored. An empty id is let through, as the
  // handler receives its id only after the emit returned.
  if (!handler->request_id.IsEmpty() && handler->request_id != id) return;
  const int result = handler->response_.result_;
  WLOG(ambit::kLogInfo, "WsChReqDone",
       << "[CWebSocketChannel::OnConnectWebSocketRequestDone] ChannelID:" << Utf8(id) << " Error:" << result);
  // Delivers what the worker queued before the request ended, including a close indication, whose
  // code must be in close_status_ before it is read below.
  PumpWebSocketEvents();
  // A sink call made by the pump may have called Term, after which the host must hear nothing
  // more. The same test is repeated after the sink calls below.
  if (terminated_.load()) return;
  if (result != 0) {
    AddLog(kEventConnectFailed, Vek::WValue::Dict().Set("failure_reason", "http_request_failed"));
    SetCloseStatusIfUnset(result);
  }
  const int state = GetState();
  if (sink_ != nullptr) {
    const int status = close_status_.load();
    // Either state means the upgrade never succeeded, so the host gets a connect result instead of
    // a close. After a connecting time-out it receives 1001; a status of 0 is turned into -1
    // because 0 would mean a good connection.
    if (state == WebSocketState_Connecting || state == WebSocketState_FailConnect) {
      sink_->OnWebSocketConnectResult(id, status == 0 ? -1 : status);
    } else {
      // A close the host asked for is reported as 0 whatever status was stored. A connection cut
      // for silence gives 1001.
      sink_->OnWebSocketClosed(id, closed_locally_.load() != 0 ? 0 : status);
    }
  }
  if (terminated_.load()) return;
  UpdateState(WebSocketState_SafeToClean);
  if (handler->keep_stream != 0) {
    // The stream lives on in a master and slave group: this channel only lets go of it.
    ReleaseSender(false);
  } else {
    EndRequest();
  }
  // The sender is already released here, so the wait starts without a connection. From now on
  // OnTimerForReconnect, run by the heartbeat, decides when to try again.
  if (reconnect_enabled_ != 0 && closed_locally_.load() == 0) {
    UpdateState(WebSocketState_TryToReconnect);
    reconnect_start_.store(NowMicros());
    if (reconnect_count_.load() == 0) first_reconnect_wait_ = ambit::w_rand() % kFirstReconnectSpreadSeconds;
  }
}

int CWebSocketChannel::Close(int code) {
  // Set before the state test, so the mark stays even when the call answers 0. The completion
  // reads it to report 0 and to skip the reconnect wait.
  closed_locally_.store(1);
  const int state = GetState();
  if (state != WebSocketState_Connecting && state != WebSocketState_Connected) return 0;
  // Entering Closing starts the clock of OnTimerForCheckClosingTimeout, which cuts the connection
  // if the peer has not ended it after 10 seconds.
  UpdateState(WebSocketState_Closing);
  if (state == WebSocketState_Connecting) {
    // No upgraded stream to carry a close frame: the attempt just ends.
    CancelCurrent();
    return 1;
  }
  SendCloseFrame(code);
  return 1;
}

void CWebSocketChannel::Term() {
  // The exchange lets the body run once, although the destructor calls Term again. The flag goes
  // up before EndRequest, so a completion set off by the discard returns at once.
  if (terminated_.exchange(true)) return;
  EndRequest();
  if (message_subscription_ > 0) {
    if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) (void)manager->UnsubscribeMessage(message_subscription_);
  }
  message_subscription_ = -1;
  // QueueEvent tests terminated_ under this same lock, so no event can be added after the queue is
  // cleared.
  std::lock_guard guard(events_lock_);
  events_.clear();
  undelivered_bytes_.store(0);
}

void CWebSocketChannel::EndRequest() {
  // Must come before ReleaseSender, because AddLog writes nothing once the sender is gone.
  if (Sender() != nullptr) AddLog(kEventTerm);
  ReleaseSender(true);
  if (url_runner_ != nullptr && !request_tag_.IsEmpty()) (void)url_runner_->DiscardRequest(request_tag_, 0);
}

int CWebSocketChannel::SendData(const void* data, size_t length) {
  if (data == nullptr || length == 0) return 0;
  return SendDataEx(CWebSocketOpCode_Text, data, length);
}

int CWebSocketChannel::SendDataEx(int opcode, const void* data, size_t length) {
  if (GetState() != WebSocketState_Connected) return 0;
  // Counts as outgoing traffic for the ping timer, though not as a sign that the peer is alive.
  last_send_.store(NowMicros());
  return SendWebSocketFrame(static_cast<uint8_t>(opcode), data, length);
}

Vek::CStringT<wchar_t> CWebSocketChannel::GetID() const {
  std::lock_guard guard(id_lock_);
  return channel_id_;
}

int CWebSocketChannel::GetState() const {
  std::lock_guard guard(state_lock_);
  return state_;
}

void CWebSocketChannel::HeartBeat(const Vek::Time& now) {
  (void)now;
  // The pump goes first so that data already waiting refreshes last_receive_ before the silence
  // check. Otherwise a busy main thread could make a live connection look silent.
  PumpWebSocketEvents();
  OnTimerForCheckPingPong();
  OnTimerForCheckClosingTimeout();
  OnTimerForReconnect();
}

void CWebSocketChannel::OnMessageHandler(int messageType, const vorltask::AnyValue& value) {
  uint64_t number = 0;
  // The value must be held as exactly uint64_t, the type the time-out was posted with; other
  // messages are ignored.
  if (messageType != kTimeoutMessageType || !std::holds_alternative<uint64_t>(value)) return;
  if (!vorltask::AnyValueToUInt64(value, &number) || number != kTimeoutMessageValue) return;
  OnTimerForCheckConnectingTimeout();
}

// ---- Timers -------------------------------------------------------------------------------------

void CWebSocketChannel::OnTimerForCheckPingPong() {
  if (GetState() != WebSocketState_Connected || terminated_.load()) return;
  const int64_t now = NowMicros();
  const int64_t sinceReceive = Seconds(now - last_receive_.load());
  // Seconds are whole and rounded down: with the default 30 s interval the limit is 45, so 45.9 s
  // counts as 45 and passes, and the cut comes at 46 s.
  if (sinceReceive > ping_interval_ + kSilenceGraceSeconds) {
    SetCloseStatusIfUnset(kTimeoutCloseStatus);
    UpdateState(WebSocketState_Closing);
    CancelCurrent();
    return;
  }
  // In ping-ex mode no ping frame is sent, but the silence limit above still applies.
  if (ping_ex_ != 0) return;
  const int64_t sinceSend = Seconds(now - last_send_.load());
  // Quiet in either direction is enough for a ping. A host that sends constantly to a peer that
  // says nothing still pings after 30 s, well before the cut.
  if (sinceReceive < ping_interval_ && sinceSend < ping_interval_) return;
  // Heartbeats may come far more often than the interval, so this holds pings at least one
  // interval apart.
  if (Seconds(now - last_ping_.load()) < ping_interval_) return;
  (void)SendWebSocketFrame(CWebSocketOpCode_Ping, nullptr, 0);
  last_ping_.store(now);
}

void CWebSocketChannel::OnTimerForCheckClosingTimeout() {
  const int64_t start = closing_start_.load();
  if (start == 0 || terminated_.load()) return;
  const int64_t now = NowMicros();
  if (Seconds(now - start) < kClosingTimeoutSeconds) return;
  SetCloseStatusIfUnset(kTimeoutCloseStatus);
  CancelCurrent();
  // Restarting the clock spaces repeated cancels 10 seconds apart instead of issuing one on every
  // heartbeat.
  closing_start_.store(now);
}

void CWebSocketChannel::OnTimerForCheckConnectingTimeout() {
  const int64_t opened = open_time_.load();
  if (opened == 0 || GetState() != WebSocketState_Connecting || terminated_.load()) return;
  // Every attempt posts its own signal: one left from an earlier attempt comes early for a later
  // attempt and is ignored.
  const int64_t now = NowMicros();
  // Microseconds become milliseconds here. If an attempt fails after 5 s and the next starts at 8
  // s, the first signal arrives at 20 s, finds 12000 ms elapsed and returns; the second attempt's
  // own signal follows later.
  if ((now - opened) / 1000 < kConnectingTimeoutMs) return;
  SetCloseStatusIfUnset(kTimeoutCloseStatus);
  CancelCurrent();
  open_time_.store(now);
}

int64_t CWebSocketChannel::CalculateWaitTime(uint32_t count) const {
  if (count == 0) return first_reconnect_wait_;
  // Gives 7, 9, 13 and 21 seconds for counts 1 to 4, and 37 for count 5. That last value is above
  // kMaxReconnectWaitSeconds, so after five failed reconnects in a row no further one is made.
  const auto wait = static_cast<int64_t>(std::pow(2.0, static_cast<double>(count)) + 5);
  WLOG(ambit::kLogInfo, "WsChRecGap1", << " % websocket % " << " gap is " << wait);
  return wait;
}

void CWebSocketChannel::OnTimerForReconnect() {
  if (reconnect_enabled_ == 0 || GetState() != WebSocketState_TryToReconnect || terminated_.load()) return;
  const uint32_t count = reconnect_count_.load();
  if (count > kMaxReconnectCount) return;
  const int64_t wait = CalculateWaitTime(count);
  if (wait > kMaxReconnectWaitSeconds) return;
  const int64_t age = Seconds(NowMicros() - reconnect_start_.load());
  // The age must exceed the wait in whole seconds, so a wait of 7 ends when the age reads 8. A
  // negative age, from a system clock set back, counts as due instead of stretching the wait.
  if (age >= 0 && age <= wait) return;
  CancelCurrent();
  // TryConnect refuses any state but Init. This also zeroes the opening and closing clocks of the
  // last attempt.
  UpdateState(WebSocketState_Init);
  // Counted first: a connection that turns good at once resets the count after this.
  reconnect_count_.fetch_add(1);
  (void)TryConnect();
  reconnect_start_.store(NowMicros());
}

void CWebSocketChannel::CancelCurrent() {
  if (url_runner_ != nullptr) url_runner_->CancelRequest(GetID(), kChannelCancelReason, 0);
}

void CWebSocketChannel::SetCloseStatusIfUnset(int code) {
  // The first cause wins: after a time-out stored 1001, the error that the resulting cancel
  // produces does not replace it.
  int expected = kNoCloseStatus;
  (void)close_status_.compare_exchange_strong(expected, code);
}

// ---- Worker side --------------------------------------------------------------------------------

void CWebSocketChannel::OnConnectionGood() {
  AddLog(kEventConnectionGood);
  // Silence is counted from this connection, before any heartbeat can see it connected: the
  // heartbeat's silence check may run before the pump delivers the connect event, and must not
  // measure from an earlier connection (or from zero) and cut this one at once.
  const int64_t now = NowMicros();
  last_receive_.store(now);
  last_send_.store(now);
  UpdateState(WebSocketState_Connected);
  // A good connection clears the back-off, so the next loss begins again with the short random
  // wait.
  reconnect_count_.store(0);
  (void)QueueEvent(kEventTypeConnectionGood, 0);
}

void CWebSocketChannel::OnDataReceived(std::unique_ptr<httprequest::CQVResponse> data) {
  if (data == nullptr) return;
  const size_t bytes = data->GetDataLen();
  // Counted before queueing, because the pump may take the event at once on the main thread, and
  // subtracting first would wrap the unsigned count. If the queue refuses the event, the bytes are
  // taken off again.
  undelivered_bytes_.fetch_add(bytes);
  if (!QueueEvent(kEventTypeDataReceived, 0, std::move(data))) Delivered(bytes);
}

bool CWebSocketChannel::HoldReading(bool peerEnded) {
  // Marked before the count is read; the pump counts down before it looks at the mark: whichever
  // comes second sees the other, so a resume is never missed.
  reader_waiting_.store(true);
  const size_t waiting = undelivered_bytes_.load();
  // Reading stops at 16,777,216 waiting bytes. Once the peer has ended, a single waiting byte is
  // enough to hold it.
  if (waiting >= kMaxUndeliveredBytes || (peerEnded && waiting != 0)) return true;
  reader_waiting_.store(false);
  return false;
}

void CWebSocketChannel::Delivered(size_t bytes) {
  if (bytes == 0) return;
  // fetch_sub returns the count before the subtraction, so taking bytes off again gives what this
  // very call left behind.
  const size_t left = undelivered_bytes_.fetch_sub(bytes) - bytes;
  // The exchange lets one caller claim the mark, so a held reader is resumed once for each hold.
  if (left >= kMaxUndeliveredBytes || !reader_waiting_.load() || !reader_waiting_.exchange(false)) return;
  // Outside the channel's locks: this takes the connection's.
  if (auto sender = Sender()) sender->WebSocketResumeReading();
}

void CWebSocketChannel::OnDataSent(std::unique_ptr<Vek::CStringT<char>> frame, int value) {
  // Only received bytes count as the peer being alive: the host's own sends (ping-ex mode
  // included) never refresh last receive.
  if (frame == nullptr || frame->IsEmpty()) return;
  // The low four bits of a frame's first byte are its opcode: 0x81, a final text frame, gives 1.
  // Pings, pongs and closes cause no event for the host.
  const uint8_t opcode = static_cast<uint8_t>(frame->str()[0]) & 0x0F;
  if (opcode == CWebSocketOpCode_Text || opcode == CWebSocketOpCode_Binary) (void)QueueEvent(kEventTypeDataSent, value);
}

void CWebSocketChannel::OnCloseIndication(int code) {
  AddLog(kEventCloseIndication, Vek::WValue::Dict().Set("close_code", code));
  // The state records whether the upgrade had happened, and the completion later uses it to choose
  // between a failed connect and a close.
  if (GetState() == WebSocketState_Connecting) {
    AddLog(kEventConnectFailed, Vek::WValue::Dict().Set("failure_reason", "connection_closed_during_connecting"));
    UpdateState(WebSocketState_FailConnect);
  } else {
    UpdateState(WebSocketState_Closed);
  }
  if (url_runner_ != nullptr) url_runner_->CancelRunnerRequest(GetID(), kChannelCancelReason);
  (void)QueueEvent(kEventTypeCloseIndication, code);
}

void CWebSocketChannel::OnPingEx() {
  // One waiting ping-ex event says it all.
  if (ping_ex_queued_.exchange(true)) return;
  (void)QueueEvent(kEventTypePingEx, 0);
}

void CWebSocketChannel::OnBindBasicStream(std::shared_ptr<httprequest::IWebSocketDataSender> sender) {
  // A null sender is how the stream is unbound; it clears the slot and logs nothing.
  const bool bound = sender != nullptr;
  {
    std::lock_guard guard(sender_lock_);
    sender_ = sender;
    if (bound) {
      log_ = sender->RequestLogWithSource();
      has_log_ = true;
    }
  }
  // Logged outside the block because AddLog takes sender_lock_, which is not recursive.
  if (bound) {
    AddLog(kEventBindStream, Vek::WValue::Dict().Set("is_ping_ex", ping_ex_).Set("enable_reconnect", reconnect_enabled_));
  }
}

bool CWebSocketChannel::QueueEvent(int type, int value, std::unique_ptr<httprequest::CQVResponse> data) {
  {
    std::lock_guard guard(events_lock_);
    if (terminated_.load()) return false;
    events_.push_back(Event{type, value, std::move(data)});
  }
  (void)ml_async_post(wake_);
  return true;
}

// ---- Events -------------------------------------------------------------------------------------

void CWebSocketChannel::OnAsyncExec(ml_async_s* handle) {
  if (auto* channel = static_cast<CWebSocketChannel*>(ml_async_get_data(handle))) channel->PumpWebSocketEvents();
}

void CWebSocketChannel::PumpWebSocketEvents() {
  // A sink call may pump again (through a heartbeat it runs): the outer pump goes on in order.
  if (pumping_) return;
  pumping_ = true;
  for (;;) {
    Event event;
    {
      // Held only while one event is taken out. The sink then runs without the lock, so the worker
      // can go on queueing and a sink call may use the channel.
      std::lock_guard guard(events_lock_);
      if (events_.empty() || terminated_.load()) break;
      event = std::move(events_.front());
      events_.pop_front();
    }
    // Cleared before the sink is called, so a ping-ex that arrives during the call queues a new
    // event.
    if (event.type == kEventTypePingEx) ping_ex_queued_.store(false);
    const size_t bytes = event.data != nullptr ? event.data->GetDataLen() : 0;
    if (sink_ == nullptr) {
      // Without a sink the bytes are dropped but still counted off, or a held reader would never
      // resume.
      Delivered(bytes);
      continue;
    }
    const Vek::CStringT<wchar_t> id = GetID();
    switch (event.type) {
      case kEventTypeConnectionGood:
        // A new parser for each connection keeps a half-received frame of the last one from being
        // joined to the new stream.
        parser_ = std::make_unique<CWebSocketFrameParser>(static_cast<IWebSocketFrameSink*>(this), WebSocketMaxMessageBytes(), Utf8(id), &diagnostic_);
        last_receive_.store(NowMicros());
        last_send_.store(NowMicros());
        sink_->OnWebSocketConnectResult(id, 0);
        break;
      case kEventTypeDataReceived:
        last_receive_.store(NowMicros());
        if (event.data != nullptr) {
          ParseWebSocketData(reinterpret_cast<const uint8_t*>(event.data->GetData()), event.data->GetDataLen());
        }
        // Counted off after parsing, so bytes the host is still working on keep holding the reader
        // back.
        Delivered(bytes);
        break;
      case kEventTypeDataSent:
        sink_->OnWebSocketDataSent(id, event.value);
        break;
      case kEventTypeCloseIndication:
        // The worker already cancelled the request (OnCloseIndication). A second cancel by id from
        // here could reach the worker after the request ended and cut short the next attempt,
        // which reuses the id.
        if (event.value != 0) SetCloseStatusIfUnset(event.value);
        break;
      case kEventTypePingEx:
        sink_->OnWebSocketPingEx();
        break;
      default:
        break;
    }
  }
  pumping_ = false;
}

void CWebSocketChannel::UpdateState(WebSocketState state) {
  // The lock is recursive because UpdateStateFrom calls in while holding it. AddLog then takes
  // sender_lock_ inside it, so UpdateState must not be called with sender_lock_ held.
  std::lock_guard guard(state_lock_);
  AddLog(kEventStateChange, Vek::WValue::Dict().Set("from_state", StateToString(state_)).Set("to_state", StateToString(state)));
  state_ = state;
  const Vek::Time now = Vek::Time::Now();
  switch (state) {
    case WebSocketState_Init:
      // Zero switches off the connecting and closing time-outs, which both return when their start
      // time is 0.
      open_time_.store(0);
      closing_start_.store(0);
      break;
    case WebSocketState_Connecting:
    case WebSocketState_Connected:
      closing_start_.store(0);
      // Connected overwrites the time set by Connecting, so the lifetime recorded at closing runs
      // from the upgrade.
      open_time_.store(now.ToInternalValue());
      wNet::RecordTraceText(&diagnostic_, kTraceOpenTime, wNet::FormatTraceTime(now));
      break;
    case WebSocketState_Closing:
    case WebSocketState_Closed: {
      // Moving on from Closing to Closed restarts this clock and records the closing time and
      // lifetime again.
      closing_start_.store(now.ToInternalValue());
      wNet::RecordTraceText(&diagnostic_, kTraceClosingTime, wNet::FormatTraceTime(now));
      const int64_t lifetimeMs = (now.ToInternalValue() - open_time_.load()) / 1000;
      if (lifetimeMs > 0) wNet::RecordTraceInt64(&diagnostic_, kTraceLifetimeMs, lifetimeMs);
      break;
    }
    default:
      break;
  }
}

bool CWebSocketChannel::UpdateStateFrom(WebSocketState from, WebSocketState to) {
  // Test and change happen under one hold of the lock, so the worker cannot slip a new state in
  // between.
  std::lock_guard guard(state_lock_);
  if (state_ != from) return false;
  UpdateState(to);
  return true;
}

void CWebSocketChannel::AddLog(ns_event_log::EventLogType type, const Vek::WValue::Dict& params) {
  std::lock_guard guard(sender_lock_);
  // Entries go to the bound connection's log, so those made while no sender is bound are dropped.
  if (!has_log_ || sender_ == nullptr) return;
  (void)log_.AddEntry(type, kEventLogSubSource, ns_event_log::EventLogPhase_None, params);
}

std::shared_ptr<httprequest::IWebSocketDataSender> CWebSocketChannel::Sender() {
  std::lock_guard guard(sender_lock_);
  // The returned copy keeps the sender alive for the caller even if ReleaseSender empties the slot
  // meanwhile, and lets it be called without the lock.
  return sender_;
}

void CWebSocketChannel::ReleaseSender(bool closeConnection) {
  std::shared_ptr<httprequest::IWebSocketDataSender> sender;
  {
    std::lock_guard guard(sender_lock_);
    // The swap empties the slot in one step, so when two calls race, one gets the sender and the
    // other returns.
    sender.swap(sender_);
  }
  if (sender == nullptr) return;
  // Outside the channel's locks: this takes the connection's holder lock.
  if (closeConnection) {
    sender->WebSocketTerm();
  } else {
    sender->WebSocketUnbind();
  }
}

// ---- Frames -------------------------------------------------------------------------------------

int CWebSocketChannel::SendWebSocketFrame(uint8_t opcode, const void* data, size_t length) {
  // Bit 0x08 marks the control opcodes, 8 for close, 9 for ping and 10 for pong. They are logged,
  // while text and binary frames pass without a line here.
  if ((opcode & 0x08) != 0) {
    WLOG(ambit::kLogInfo, "WsChSendCtl",
         << "[CWebSocketChannel::SendWebSocketFrame] ID: " << Utf8(GetID()) << " State:" << GetState()
         << " opcode:" << static_cast<int>(opcode) << " length:" << length);
  }
  if (opcode == CWebSocketOpCode_Close) AddLog(kEventCloseFrame, Vek::WValue::Dict().Set("opcode", "close"));
  std::shared_ptr<httprequest::IWebSocketDataSender> sender = Sender();
  if (sender == nullptr) return 0;
  auto frame = std::make_unique<Vek::CStringT<char>>(BuildWebSocketFrame(opcode, data, length));
  return sender->WebSocketSendData(std::move(frame)) != 0 ? 1 : 0;
}

void CWebSocketChannel::SendCloseFrame(int code) {
  // Both our own Close and the reply to a peer's close end up here, so a close we began is not
  // answered with a second frame.
  if (close_frame_sent_.exchange(true)) return;
  // The code travels high byte first: 1000 is 0x03E8 and becomes 03 E8. A negative code means
  // there is none, and the frame then goes out with an empty payload.
  const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  (void)SendWebSocketFrame(CWebSocketOpCode_Close, payload, code >= 0 ? 2 : 0);
}

void CWebSocketChannel::ParseWebSocketData(const uint8_t* data, size_t length) {
  // Reached when the connect event was taken while no sink was set, since the pump skips making
  // the parser then.
  if (parser_ == nullptr) {
    parser_ = std::make_unique<CWebSocketFrameParser>(static_cast<IWebSocketFrameSink*>(this), WebSocketMaxMessageBytes(), Utf8(GetID()), &diagnostic_);
  }
  (void)parser_->Feed(data, length);
  // The latest ping of this read is answered once, after it.
  if (pong_due_) {
    // A close or failure found by Feed has already lowered this flag, so no pong follows the close
    // frame.
    pong_due_ = false;
    (void)SendWebSocketFrame(CWebSocketOpCode_Pong, pong_payload_.data(), pong_payload_.size());
  }
}

void CWebSocketChannel::OnWebSocketMessage(uint8_t opcode, const uint8_t* data, size_t length) {
  if (sink_ != nullptr) sink_->OnWebSocketData(GetID(), data, length, opcode);
}

void CWebSocketChannel::OnWebSocketPing(const uint8_t* data, size_t length) {
  // Copied because the pong is sent after Feed has returned. A later ping in the same read
  // replaces it.
  pong_payload_.assign(reinterpret_cast<const char*>(data), length);
  pong_due_ = true;
}

// Nothing to do for a pong: the pump already refreshed last_receive_ for the data it came in.
void CWebSocketChannel::OnWebSocketPong(const uint8_t* data, size_t length) {
  (void)data;
  (void)length;
}

void CWebSocketChannel::OnWebSocketClose(int code, const uint8_t* reason, size_t length) {
  pong_due_ = false;  // nothing but the close answers a peer that closed
  // The peer's own code replaces any stored status, unlike SetCloseStatusIfUnset. A negative code
  // leaves the status as it was.
  if (code >= 0) close_status_.store(code);
  if (length != 0 && sink_ != nullptr) sink_->OnWebSocketExtraPayload(GetID(), reason, length);
  UpdateState(WebSocketState_Closing);
  // Our close, or the echo of the server's, and the connection ends once it is out.
  SendCloseFrame(code);
  if (auto sender = Sender()) sender->WebSocketClosed();
}

void CWebSocketChannel::OnWebSocketExtraPayload(uint8_t opcode, const uint8_t* data, size_t length) {
  (void)opcode;
  if (sink_ != nullptr) sink_->OnWebSocketExtraPayload(GetID(), data, length);
}

void CWebSocketChannel::OnWebSocketFailure(int closeCode) {
  pong_due_ = false;  // the close goes out instead
  // An earlier cause keeps its place in the report to the host, while the peer is still sent the
  // parser's code.
  SetCloseStatusIfUnset(closeCode);
  UpdateState(WebSocketState_Closing);
  SendCloseFrame(closeCode);
  if (auto sender = Sender()) sender->WebSocketClosed();
}

}  // namespace QV_webservice
