// The records one server-sent-event stream is made of: the caller-side handler
// `wNet::wTssStreamRequestHandler` (the stream's URL and listener, and the completion that tells the
// listener the stream ended), the stream entity `QV_webservice::HttpRequestEntity` (kind 50013) that
// travels to the request client, and the stateless protocol `wNet::wTssStream` whose response
// function copies the outcome from the entity into the handler.
//
// The entity holds a counted reference to its handler (as its outer entity); the handler holds one
// on the listener. The client runs the entity's callback, then the handler's, on the thread that
// emitted the stream.
//
// Threads: built on the host's main thread; the callbacks run on the emitting thread. Reference
// counts are atomic.
#pragma once

#include <cstdint>
#include <vector>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "veklib/sensitive_string.h"
#include "wNet/client/callbackable_entity.h"
#include "wNet/request/request_listeners.h"
#include "wNet/websocket/callbackable.h"

namespace QV_webservice {

// The general request entity with three small records of its own. A stream entity's customizer may
// set them; of their words only `url_check.enforce` is read (a customizer sets it to have a URL that
// the URL utility rejects refuse the stream).
class WNET_EXPORT HttpRequestEntity : public wNetHttpRequestEntity {
 public:
  struct SevenWordRecord {
    int32_t words[7] = {1, 1, 0, 2, 0, 0, 0};
    Vek::CStringT<wchar_t> text;
  };
  struct UrlCheckRecord {
    int32_t enforce = 0;  // non-zero: a URL the URL utility rejects fails the build
    int32_t words[3] = {0, 0, 0};
    Vek::CStringT<wchar_t> text;
    Vek::CSensitiveStringT<char> secret;  // wiped when freed
  };

  // A stream entity (kind 50013) made from `handler` (may be null), which it keeps counted.
  explicit HttpRequestEntity(CallbackableEntity* handler);

  SevenWordRecord first_record;
  UrlCheckRecord url_check;
  std::vector<Vek::CStringT<wchar_t>> text_list;

 protected:
  ~HttpRequestEntity() override = default;
};

}  // namespace QV_webservice

namespace wNet {

// The caller's record of one stream (made as an `SseStreamHandler`, whose completion runs once, on
// the emitting thread, after the entity's response function filled it).
class WNET_EXPORT wTssStreamRequestHandler : public QV_webservice::CallbackableEntity {
 public:
  wTssStreamRequestHandler() : CallbackableEntity(0) {}

  // The first word holds the stream's HTTP status once it ended.
  int32_t StatusWord() const { return words[0]; }

  Vek::CStringT<wchar_t> url;
  int32_t words[4] = {0, 0, 0, 0};
  xqv::ref_auto_ptr<ISSeServiceListener> listener;

 protected:
  ~wTssStreamRequestHandler() override = default;
};

// The stream request's protocol: no data, so no object; its response function OnResponse is a
// plain function.
class WNET_EXPORT wTssStream {
 public:
  // Copies the entity's success flag and HTTP status into its handler (the outer entity); a
  // transfer that ended with a libcurl error counts as failed, its maker error code as the result
  // word. Does nothing for an entity without a stream handler.
  static void OnResponse(QV_webservice::wNetHttpRequestEntity& entity);
};

// The handler with its completion, and the entity made from it (`SseStreamEntity(handler,
// &wTssStream::OnResponse)`).
using SseStreamHandler = QV_webservice::Callbackable2<wTssStreamRequestHandler>;
using SseStreamEntity = QV_webservice::Callbackable<wTssStream, QV_webservice::HttpRequestEntity>;

}  // namespace wNet
