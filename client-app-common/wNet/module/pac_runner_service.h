// The module object's hold on the process's PAC runner service (the "vorl.js" worker that carries
// every PAC detection). The module object starts it after logging and stops it first when it goes.
//
// Threads: the host's main thread, inside InitModule and the module object's destruction.
#pragma once

namespace wNet::module {

// Creates the PAC runner service and starts its worker.
void StartPacRunnerService();
// Stops the PAC runner service and joins its worker.
void StopPacRunnerService();

}  // namespace wNet::module
