/*
 * Keeps a map from channel id to heap-allocated channel and turns each id-based call into a lookup
 * followed by a call on the channel. The map owns its channels: one enters it after its connect
 * attempt has been accepted and leaves through deletion in Heartbeat or Term. InitWith has to come
 * before OpenWith, which hands the stored runners and default sink to each new channel.
 */
#include "wNet/websocket/web_socket_service.h"

#include <new>

namespace QV_webservice {

CWebSocketService::~CWebSocketService() { Term(); }

// A null sink leaves the earlier default in place, while both runners are overwritten even with
// null.
void CWebSocketService::InitWith(IWebSocketSink* sink, wNet::IUrlRequestRunner* urlRunner,
                                 IBaseRequestRunner* baseRunner, void* reserved) {
  (void)reserved;
  if (sink != nullptr) default_sink_ = sink;
  url_runner_ = urlRunner;
  base_runner_ = baseRunner;
}

int CWebSocketService::OpenWith(const std::string& url, Vek::CStringT<wchar_t>& channelId, int pingEx, int reconnect,
                                IWebSocketSink* sink, int keepQuery) {
  auto* channel = new (std::nothrow) CWebSocketChannel();
  if (channel == nullptr) return 0;
  channel->AddDiagnosticDelegate(diagnostic_observer);
  // The || skips TryConnect when InitWith fails. Either failure deletes the channel before it
  // reaches the map and leaves channelId untouched.
  if (channel->InitWith(base_runner_, url_runner_, sink != nullptr ? sink : default_sink_, url, pingEx, reconnect,
                        keepQuery) == 0 ||
      channel->TryConnect() == 0) {
    delete channel;
    return 0;
  }
  channelId = channel->GetID();
  CWebSocketChannel*& slot = channels_[channelId];
  if (slot != nullptr && slot != channel) delete slot;  // ids are fresh GUIDs: never in practice
  slot = channel;
  return 1;
}

// The map keeps ownership, so the returned pointer is good until Heartbeat or Term deletes the
// channel.
CWebSocketChannel* CWebSocketService::FindChannelWithID(const Vek::CStringT<wchar_t>& channelId) const {
  if (channelId.IsEmpty()) return nullptr;
  auto found = channels_.find(channelId);
  return found != channels_.end() ? found->second : nullptr;
}

void CWebSocketService::Close(const Vek::CStringT<wchar_t>& channelId, int code) {
  if (CWebSocketChannel* channel = FindChannelWithID(channelId)) (void)channel->Close(code);
}

int CWebSocketService::SendData(const Vek::CStringT<wchar_t>& channelId, const void* data, size_t length) {
  CWebSocketChannel* channel = FindChannelWithID(channelId);
  return channel != nullptr ? channel->SendData(data, length) : 0;
}

int CWebSocketService::SendDataEx(int opcode, const Vek::CStringT<wchar_t>& channelId, const void* data,
                                  size_t length) {
  CWebSocketChannel* channel = FindChannelWithID(channelId);
  return channel != nullptr ? channel->SendDataEx(opcode, data, length) : 0;
}

void CWebSocketService::SetPingIntervalInSeconds(const Vek::CStringT<wchar_t>& channelId, int64_t seconds) {
  if (CWebSocketChannel* channel = FindChannelWithID(channelId)) channel->SetPingIntervalInSeconds(seconds);
}

void CWebSocketService::TermWithChannelId(const Vek::CStringT<wchar_t>& channelId) {
  CWebSocketChannel* channel = FindChannelWithID(channelId);
  if (channel == nullptr) return;
  // The observer is still set while Term runs and is cleared afterwards.
  channel->Term();
  channel->UpdateObserver(nullptr);
}

void CWebSocketService::Term() {
  std::map<Vek::CStringT<wchar_t>, CWebSocketChannel*> channels;
  // Emptying the member first means a lookup made while a channel terminates finds nothing, and a
  // second Term, such as the destructor's, has no work.
  channels.swap(channels_);
  for (auto& [id, channel] : channels) {
    channel->Term();
    delete channel;
  }
}

void CWebSocketService::Heartbeat(const Vek::Time& now) {
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    CWebSocketChannel* channel = it->second;
    if (channel->GetState() == WebSocketState_SafeToClean) {
      // Erasing invalidates the iterator, hence the return. With A live, B finished and C live, A
      // gets its heartbeat, B is deleted and C waits for the next call.
      channels_.erase(it);
      delete channel;
      return;
    }
    channel->HeartBeat(now);
  }
}

}  // namespace QV_webservice
