/*
 * Maps enumeration numbers to fixed texts: each function owns a constant table whose index is the
 * enumeration value and hands it to one shared lookup, which substitutes that function's fall-back
 * when the value has no entry. No state is shared, so calls may come in any order.
 */
#include "wNet/request/request_enum_texts.h"

#include <array>

namespace wNet {

namespace {

template <size_t N>
Vek::CStringT<char> Pick(const std::array<const char*, N>& texts, int value, const char* fallback) {
  // The null test must come last, because it indexes the table and relies on the range tests
  // before it.
  if (value < 0 || static_cast<size_t>(value) >= N || texts[static_cast<size_t>(value)] == nullptr) return fallback;
  return texts[static_cast<size_t>(value)];
}

}  // namespace

Vek::CStringT<char> LifecycleStateText(int state) {
  // Position is the value, so the null holes at 3 and 5 keep "Emitting" at 6; the record's initial
  // state 99 lies past the end and gives "Default status".
  static constexpr std::array<const char*, 16> kTexts = {
      "Constructed", "FailedToConstructRequest", "PushedToRequestQueue", nullptr, "PreEmitting", nullptr,
      "Emitting", "PostEmitting", "PushedToResponseQueue", "BeforeDispatchCallback", "AfterDispatchCallback",
      "Done", "Cancel", "Timeout", "PendingStart", "PendingStop"};
  return Pick(kTexts, state, "Default status");
}

Vek::CStringT<char> PendingReasonText(int reason) {
  // When adding a text, raise the array size too: surplus texts fail to compile, while missing
  // ones become null and give the fall-back.
  static constexpr std::array<const char*, 9> kTexts = {
      "PendingReason_Unknown",         "PendingReason_SessionExpired", "PendingReason_SendFileLimit",
      "PendingReason_NeedRetry",       "PendingReason_ProxyResolve",   "PendingReason_TLSVerifyFailed",
      "PendingReason_NeedGoWithProxy", "PendingReason_NeedRecaptcha",  "PendingReason_WRNwsSessionExpired"};
  return Pick(kTexts, reason, "");
}

Vek::CStringT<char> CancelReasonText(int reason) {
  static constexpr std::array<const char*, 6> kTexts = {
      "FS_CancelReason_None",    "FS_CancelReason_Default",     "FS_CancelReason_Pause",
      "FS_CancelReason_Signoff", "FS_CancelReason_ReqOverTime", "FS_CancelReason_InitializationFailed"};
  return Pick(kTexts, reason, "");
}

Vek::CStringT<char> ProxyTypeText(int type) {
  static constexpr std::array<const char*, 5> kTexts = {"DIRECT", "HTTP", "SOCKS4", "SOCKS5", "HTTPS"};
  return Pick(kTexts, type, "Unknown proxy type");
}

Vek::CStringT<char> RequestMethodText(int verb) {
  static constexpr std::array<const char*, 6> kTexts = {"Get", "Post", "Put", "Patch", "Delete", "CustomGet"};
  return Pick(kTexts, verb, "");
}

Vek::CStringT<char> WebSocketOpcodeText(uint8_t opcode) {
  // Only the bare opcode matches: 0x81, a final text frame's first byte, is 129 and gives "Unknown
  // Opcode".
  static constexpr std::array<const char*, 11> kTexts = {
      "continuation", "text", "binary", nullptr, nullptr, "extimage", nullptr, nullptr, "close", "ping", "pong"};
  return Pick(kTexts, opcode, "Unknown Opcode");
}

}  // namespace wNet
