// Host message records: the first byte picks the kind, the rest is the body. A record each parser
// accepts reads back through its builder byte for byte; every other record is refused.
#include <cstddef>
#include <cstdint>

#include "host/host_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Vek::VekMQ_Msg message;
  message.kind = static_cast<Vek::VekMQ_MsgKind>(data[0] % 5);
  message.body.assign(data + 1, data + size);

  Vek::CQVMBMessage_NotifyNetworkStateChanged network;
  if (network.ParseMsg(&message)) {
    if (Vek::MakeNetworkStateChangedMsg(network.state(), network.flag()).body != message.body) __builtin_trap();
  }
  Vek::CQVMBMessage_NotifyAppActive active;
  if (active.ParseMsg(&message) && Vek::MakeAppActiveMsg(active.reason()).body != message.body) __builtin_trap();
  Vek::CQVMBMessage_NotifyAppInActive inactive;
  if (inactive.ParseMsg(&message) && Vek::MakeAppInActiveMsg(inactive.reason()).body != message.body) {
    __builtin_trap();
  }
  return 0;
}
