// What libcurl's debug callback hands to the parser of its debug text along with each text.
#pragma once

#include "veklib/event_log.h"

namespace wNet {

struct CurlEventContext {
  ns_event_log::EventLogWithSource* event_log = nullptr;  // the request's event-log source
  int response_header_count = 0;  // response header lines received so far
};

}  // namespace wNet
