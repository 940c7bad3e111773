// What libcurl's debug callback hands to the parser of its debug text along with each text.
#pragma once

#include <cstdint>

#include "veklib/event_log.h"

namespace wNet {

// One per request, owned by the request; used on the thread that drives the transfer.
struct CurlEventContext {
  ns_event_log::EventLogWithSource* event_log = nullptr;  // the request's event-log source
  // The debug callback stores the number of response header lines received so far; the value 1
  // enables the timeline entries of received headers.
  int mode = 0;
  uint8_t client_hello_seen = 0;
  uint8_t handshake_finished_seen = 0;
};

}  // namespace wNet
