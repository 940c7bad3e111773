// `wNet::SseMessageServiceImpl`: the server-sent-event service the request client makes at
// construction and hands to the host ("vorlus.class.ISseMessageService"). Each stream is one GET
// request for "text/event-stream" emitted through the client's runner face; the request hands every
// JSON event to the caller's listener on its worker thread, and the listener hears the end of the
// stream once, on the thread that opened it.
//
// Threads: the host's main thread only (the thread that owns the client).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "wNet/request/request_listeners.h"
#include "wNet/websocket/sse_stream.h"

namespace wNet {

class IUrlRequestRunner;

inline constexpr const char* kSseMessageServiceClassId = "vorlus.class.ISseMessageService";

// The setting that names the localhost host of the client origin sent as "Origin" and "Referer".
inline constexpr const char* kSseOriginHostSetting = "sse.origin_host";
inline constexpr const char* kSseDefaultOriginHost = "vorl-client.localhost";

class ISseMessageService {
 public:
  using QueryMap = std::map<Vek::CStringT<wchar_t>, Vek::CStringT<wchar_t>>;
  // Called with the stream entity after the service filled it; it may change any field.
  using Customizer = std::function<void(QV_webservice::HttpRequestEntity*)>;

  virtual ~ISseMessageService() = default;
  virtual void SetRunner(IUrlRequestRunner* runner) = 0;
  // Opens a stream of `url` with `query` appended. True when the request was emitted; `requestId`
  // then names it. False (nothing emitted, the listener hears nothing) without a runner or
  // listener, or when the request cannot be built or the client refuses it.
  virtual bool RequestSseMessage(const Vek::CStringT<wchar_t>& url, Vek::CStringT<wchar_t>& requestId,
                                 xqv::ref_auto_ptr<ISSeServiceListener> listener, const QueryMap& query,
                                 const Customizer& customizer) = 0;
  // Ends the stream. Once it returns, the listener hears no further OnSseMessage of it; its
  // OnSseStreamEnd follows once, later, on this thread.
  virtual void CancelSseMessage(const Vek::CStringT<wchar_t>& requestId) = 0;
};

class SseMessageServiceImpl : public ISseMessageService {
 public:
  explicit SseMessageServiceImpl(IUrlRequestRunner* runner = nullptr) : runner_(runner) {}
  ~SseMessageServiceImpl() override = default;
  SseMessageServiceImpl(const SseMessageServiceImpl&) = delete;
  SseMessageServiceImpl& operator=(const SseMessageServiceImpl&) = delete;

  void SetRunner(IUrlRequestRunner* runner) override { runner_ = runner; }
  IUrlRequestRunner* Runner() const { return runner_; }

  bool RequestSseMessage(const Vek::CStringT<wchar_t>& url, Vek::CStringT<wchar_t>& requestId,
                         xqv::ref_auto_ptr<ISSeServiceListener> listener, const QueryMap& query,
                         const Customizer& customizer) override;
  void CancelSseMessage(const Vek::CStringT<wchar_t>& requestId) override;

  // Fills the stream entity from the handler: GET of the handler's URL with `query` appended (each
  // value through the crypto utility's query-value transform), the stream headers and the
  // listener, then the customizer. 0 without handler or entity, for an empty URL, a missing crypto
  // utility (with a query) or URL utility, a query name that would change the URL's shape ("&",
  // "=", "#", "?", a space or a control character), a failed transform, or a URL the URL utility
  // rejects when the entity's URL check is enforced.
  [[nodiscard]] static int BuildSseRequest(wTssStreamRequestHandler* handler, QV_webservice::HttpRequestEntity* entity,
                                           const QueryMap& query, const Customizer& customizer);

  // "https://" and the origin host setting (kSseDefaultOriginHost when unset or not "localhost" or
  // a lower-case name under it).
  static std::string ClientOrigin();

 private:
  IUrlRequestRunner* runner_;
};

}  // namespace wNet
