// The host's message record and the parsers of the host notifications that carry one.
//
// A message is a kind word and a body of bytes. The kind says which notification the body belongs
// to; each parser accepts only its own kind with a body of exactly its own size, so a record meant
// for another notification, a short or long body, or a flag outside 0/1 is refused rather than read
// as something it is not. Integers in a body are 32-bit little-endian.
//
// Thread affinity: none; a record and a parser are plain values owned by their user.
#pragma once

#include <cstdint>
#include <vector>

namespace Vek {

// Kinds of message records the host sends with its notifications.
enum class VekMQ_MsgKind : uint32_t {
  kNone = 0,                // a record that carries nothing; no parser accepts it
  kNetworkStateChanged = 1, // "com.Vorl.app.mainboard.networkState": state word, flag word
  kAppActive = 2,           // "com.Vorl.app.mainboard.appActive": the host's reason word
  kAppInActive = 3,         // "com.Vorl.app.mainboard.appInActive": the host's reason word
};

struct VekMQ_Msg {
  VekMQ_MsgKind kind = VekMQ_MsgKind::kNone;
  std::vector<uint8_t> body;
};

// Builders the host uses to send the notifications below.
VekMQ_Msg MakeNetworkStateChangedMsg(int32_t state, bool flag);
VekMQ_Msg MakeAppActiveMsg(int32_t reason);
VekMQ_Msg MakeAppInActiveMsg(int32_t reason);

// The network-state notification: the state word and a flag (the host's "changed while the
// application was inactive" mark). Body: 4 bytes state, 4 bytes flag (0 or 1).
class CQVMBMessage_NotifyNetworkStateChanged {
 public:
  // Reads `message`; false (and the fields untouched) for null, another kind or a malformed body.
  [[nodiscard]] bool ParseMsg(const VekMQ_Msg* message);
  int32_t state() const { return state_; }
  bool flag() const { return flag_; }

 private:
  int32_t state_ = 0;
  bool flag_ = false;
};

// The two application-activation notifications: one reason word each. Body: exactly 4 bytes.
class CQVMBMessage_NotifyAppActive {
 public:
  [[nodiscard]] bool ParseMsg(const VekMQ_Msg* message);
  int32_t reason() const { return reason_; }

 private:
  int32_t reason_ = 0;
};

class CQVMBMessage_NotifyAppInActive {
 public:
  [[nodiscard]] bool ParseMsg(const VekMQ_Msg* message);
  int32_t reason() const { return reason_; }

 private:
  int32_t reason_ = 0;
};

}  // namespace Vek
