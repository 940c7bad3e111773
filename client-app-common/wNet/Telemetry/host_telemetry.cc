/*
 * Finds the host's telemetry services through its module registry, afresh on each call and without
 * caching, so callers must be ready for a null result.
 */
#include "wNet/Telemetry/host_telemetry.h"

#include "host/module_registry.h"

namespace {

// A missing registry or module gives null. The untyped result is cast by the callers without a
// check, so each class id must be paired with the interface type it stands for.
void* Lookup(const char* module_name, const char* class_id) {
  Vek::IVekMQService* registry = Vek::VekMQ_GetService();
  if (registry == nullptr) return nullptr;
  Vek::IVekMessageQueueClient* module = registry->GetModule(module_name);
  if (module == nullptr) return nullptr;
  return module->GetInterface(class_id);
}

}  // namespace

IVorlAPMAPI* GetAPMAPI() {
  return static_cast<IVorlAPMAPI*>(Lookup(wNet::host_telemetry::kTelemetryModule, wNet::host_telemetry::kApmClassId));
}

IVorlTelemetryAPI* GetTelemetryAPI() {
  return static_cast<IVorlTelemetryAPI*>(
      Lookup(wNet::host_telemetry::kTelemetryModule, wNet::host_telemetry::kTelemetryClassId));
}

IVorlTelemetryBizAPI* GetTelemetryBizAPI() {
  return static_cast<IVorlTelemetryBizAPI*>(
      Lookup(wNet::host_telemetry::kBizTelemetryModule, wNet::host_telemetry::kBizTelemetryClassId));
}

IVorlTelemetryModeAPI* GetTelemetryModeAPI() {
  return static_cast<IVorlTelemetryModeAPI*>(
      Lookup(wNet::host_telemetry::kTelemetryModule, wNet::host_telemetry::kTelemetryModeClassId));
}
