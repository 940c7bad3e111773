// The two wrappers that make a web-service request out of a caller's record:
//
//   Callbackable2<Handler>          the caller's own record of the request plus its completion
//                                   function (called with the handler);
//   Callbackable<Protocol, Entity>  the entity that travels to the request client: made from the
//                                   handler (it keeps a counted reference), with the protocol object
//                                   whose response function copies the results into the handler.
//
// When the request ends the client runs the entity's callback first (results go into the handler),
// then the handler's.
//
// Threads: like the entities they wrap (see wNet/client/callbackable_entity.h).
#pragma once

#include <functional>
#include <utility>

#include "wNet/client/callbackable_entity.h"

namespace QV_webservice {

template <typename Handler>
class Callbackable2 : public Handler {
 public:
  using Completion = std::function<void(Handler*)>;

  template <typename... Args>
  explicit Callbackable2(Completion completion, Args&&... args)
      : Handler(std::forward<Args>(args)...), completion_(std::move(completion)) {}

  // A copy of the handler part with the same completion, count 0; null for a handler that has no
  // copies.
  CallbackableEntity* Clone() const override {
    if constexpr (requires(const Handler& handler) { new Handler(handler); }) {
      return new Callbackable2(*this);
    } else {
      return nullptr;
    }
  }
  void Callback() override {
    if (completion_) completion_(this);
  }

 private:
  Callbackable2(const Callbackable2& other) : Handler(static_cast<const Handler&>(other)), completion_(other.completion_) {}

  Completion completion_;
};

template <typename Protocol, typename Entity>
class Callbackable : public Entity {
 public:
  using Response = void (Protocol::*)(Entity*);
  using StaticResponse = void (*)(wNetHttpRequestEntity&);

  // The protocol object outlives every entity pointing to it (its owner discards or cancels its
  // requests before it goes). The response runs through the entity's handler function, so a clone
  // carries the same protocol and function.
  Callbackable(CallbackableEntity* handler, Protocol* protocol, Response response)
      : Entity(handler), protocol_(protocol), response_(response) {
    if (protocol_ != nullptr && response_ != nullptr) {
      this->handler = [protocol, response](wNetHttpRequestEntity& entity) {
        if (auto* typed = dynamic_cast<Entity*>(&entity)) (protocol->*response)(typed);
      };
    }
  }

  // A protocol without state: its response is a plain function, run the same way.
  Callbackable(CallbackableEntity* handler, StaticResponse response) : Entity(handler), protocol_(nullptr), response_(nullptr) {
    if (response != nullptr) this->handler = response;
  }

  Protocol* GetProtocol() const { return protocol_; }

 private:
  Protocol* protocol_;
  Response response_;
};

// The response functions' common step: runs `fill` with the handler `entity` was made from, when
// that is a `Handler`, holding a counted reference for the duration (the handler's completion may
// drop the last other one).
template <typename Handler, typename Fill>
void FillOuterHandler(wNetHttpRequestEntity& entity, Fill&& fill) {
  auto* handler = dynamic_cast<Handler*>(entity.Outer());
  if (handler == nullptr) return;
  handler->AddRef();
  fill(*handler);
  handler->Release();
}

}  // namespace QV_webservice
