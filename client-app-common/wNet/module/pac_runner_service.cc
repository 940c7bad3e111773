/*
 * Forwards to the process-wide js_runner_provider_t; the start call needs instance() only for its
 * effect.
 */
#include "wNet/module/pac_runner_service.h"

#include "wNet/proxy/pac/js_runner_provider.h"

namespace wNet::module {

void StartPacRunnerService() { xqv::js_runner_provider_t::instance(); }

void StopPacRunnerService() { xqv::js_runner_provider_t::destroy(); }

}  // namespace wNet::module
