// The kind of host process the library runs in, from the settings source's "process_type".
//
// 1 (the default) is the host's main process; 2 counts as the secondary process in telemetry;
// 7 is the process that drives the event-driven pump. Any thread may call.
#pragma once

namespace Vek {

inline constexpr int kDefaultProcessType = 1;

// "process_type" when it is an integer in the 32-bit range, else kDefaultProcessType.
int GetProcessType();

}  // namespace Vek
