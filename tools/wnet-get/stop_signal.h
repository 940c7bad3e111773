// SIGINT and SIGTERM end a wnet-get run cleanly. The handler only records the signal; the main
// loop sees it within a turn (RunUntil's conditions ask StopSignal()), and the program then ends
// the module with both terminate notifications and TermModule, so a download keeps its partial
// file and its resume data for a later "-C -". A second signal of the same kind ends the program
// at once (the handler is reset by the first).
//
// Thread affinity: InstallStopSignals on the main thread before the module loads; StopSignal from
// any thread (the handler may run on any of them).
#pragma once

namespace wnet_get {

void InstallStopSignals();
// The signal that asked the run to stop; 0 while none did.
int StopSignal();

}  // namespace wnet_get
