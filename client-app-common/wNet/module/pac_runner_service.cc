#include "wNet/module/pac_runner_service.h"

namespace wNet::module {

// PAC RUNNER SERVICE CALL SITE: the two calls below become xqv::js_runner_provider_t::instance() and
// xqv::js_runner_provider_t::destroy() once the runner service is in the tree; until then the
// library runs without it and both do nothing.
void StartPacRunnerService() {}

void StopPacRunnerService() {}

}  // namespace wNet::module
