/*
 * Packs host notifications into byte bodies and reads them back. The makers lay words down with
 * PutWord; the ParseMsg methods check kind and exact length through IsShaped before WordAt touches
 * the body, then store the fields. The two directions agree only by the order of the words, so a
 * change to one has to be made in the other as well.
 */
#include "host/host_message.h"

#include <cstddef>

namespace Vek {
namespace {

constexpr size_t kWordSize = 4;                         // one 32-bit little-endian word
constexpr size_t kNetworkStateBodySize = 2 * kWordSize;  // state, flag
constexpr size_t kAppActivationBodySize = kWordSize;     // reason

void PutWord(std::vector<uint8_t>& body, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  // Lowest byte first, whatever the machine's own order: 258 is 0x00000102 and is stored as 02 01
  // 00 00.
  for (size_t i = 0; i < kWordSize; ++i) body.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Does no bounds check: offset + 4 must lie within the body, which the callers settle with
// IsShaped first.
int32_t WordAt(const std::vector<uint8_t>& body, size_t offset) {
  uint32_t bits = 0;
  for (size_t i = 0; i < kWordSize; ++i) bits |= static_cast<uint32_t>(body[offset + i]) << (8 * i);
  return static_cast<int32_t>(bits);
}

// The null test has to come first, since the other two read through the pointer.
bool IsShaped(const VekMQ_Msg* message, VekMQ_MsgKind kind, size_t size) {
  return message != nullptr && message->kind == kind && message->body.size() == size;
}

VekMQ_Msg OneWordMsg(VekMQ_MsgKind kind, int32_t word) {
  VekMQ_Msg message;
  message.kind = kind;
  PutWord(message.body, word);
  return message;
}

// Shared by the two activation notifications, which differ only in their kind.
bool ParseReason(const VekMQ_Msg* message, VekMQ_MsgKind kind, int32_t& reason) {
  if (!IsShaped(message, kind, kAppActivationBodySize)) return false;
  reason = WordAt(message->body, 0);
  return true;
}

}  // namespace

VekMQ_Msg MakeNetworkStateChangedMsg(int32_t state, bool flag) {
  VekMQ_Msg message;
  message.kind = VekMQ_MsgKind::kNetworkStateChanged;
  PutWord(message.body, state);
  PutWord(message.body, flag ? 1 : 0);
  return message;
}

VekMQ_Msg MakeAppActiveMsg(int32_t reason) { return OneWordMsg(VekMQ_MsgKind::kAppActive, reason); }

VekMQ_Msg MakeAppInActiveMsg(int32_t reason) { return OneWordMsg(VekMQ_MsgKind::kAppInActive, reason); }

bool CQVMBMessage_NotifyNetworkStateChanged::ParseMsg(const VekMQ_Msg* message) {
  if (!IsShaped(message, VekMQ_MsgKind::kNetworkStateChanged, kNetworkStateBodySize)) return false;
  const int32_t flag = WordAt(message->body, kWordSize);
  // Checked before either field is written, so a refused message leaves the previous state and
  // flag in place.
  if (flag != 0 && flag != 1) return false;
  state_ = WordAt(message->body, 0);
  flag_ = flag == 1;
  return true;
}

bool CQVMBMessage_NotifyAppActive::ParseMsg(const VekMQ_Msg* message) {
  return ParseReason(message, VekMQ_MsgKind::kAppActive, reason_);
}

bool CQVMBMessage_NotifyAppInActive::ParseMsg(const VekMQ_Msg* message) {
  return ParseReason(message, VekMQ_MsgKind::kAppInActive, reason_);
}

}  // namespace Vek
