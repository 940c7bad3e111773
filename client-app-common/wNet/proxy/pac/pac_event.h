// The event-log entries of the PAC code: written through the caller's writer with the proxy-query
// sub-source, only when a writer is set and not disabled (and, inside the writer, only while the
// host's event log captures). Parameters never carry script texts or unmasked URLs.
#pragma once

#include "veklib/event_log.h"
#include "wNet/request/event_log_types.h"

namespace xqv {

inline void add_pac_event(ns_event_log::EventLogWithSource* writer, wNet::event_log::EntryType type,
                          ns_event_log::EventLogPhase phase, const Vek::WValue::Dict& params = {}) {
  if (writer == nullptr || writer->IsDisabled()) return;
  writer->AddEntry(type, wNet::event_log::kProxyQuerySubSource, phase, params);
}

}  // namespace xqv
