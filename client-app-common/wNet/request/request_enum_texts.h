// The texts of the request engine's enumerations as diagnostics and logs print them.
//
// Pure functions: any thread. Values without a text give the documented fall-back.
#pragma once

#include <cstdint>

#include "veklib/cstring.h"

namespace wNet {

// "Constructed" ... "PendingStop"; "Default status" for any other value (3 and 5 included).
Vek::CStringT<char> LifecycleStateText(int state);
// "PendingReason_Unknown" ... "PendingReason_WRNwsSessionExpired"; empty for other values.
Vek::CStringT<char> PendingReasonText(int reason);
// "FS_CancelReason_None" ... "FS_CancelReason_InitializationFailed"; empty for other values.
Vek::CStringT<char> CancelReasonText(int reason);
// "DIRECT", "HTTP", "SOCKS4", "SOCKS5", "HTTPS"; "Unknown proxy type" for other values.
Vek::CStringT<char> ProxyTypeText(int type);
// "Get", "Post", "Put", "Patch", "Delete", "CustomGet"; empty for other values.
Vek::CStringT<char> RequestMethodText(int verb);
// The WebSocket opcode of the low 8 bits: "continuation", "text", "binary", "extimage", "close",
// "ping", "pong"; "Unknown Opcode" for other values.
Vek::CStringT<char> WebSocketOpcodeText(uint8_t opcode);

}  // namespace wNet
