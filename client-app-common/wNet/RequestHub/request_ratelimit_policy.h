// `wRequestRatelimitPolicy`: a named policy the host registers through the request client (and the
// runner) with the hub's limiter. Its rules only raise alerts; they never hold a request.
//
// Threads: a plain value.
#pragma once

#include <cstdint>
#include <vector>

#include "veklib/cstring.h"

namespace wNet {

struct wRequestRatelimitPolicy {
  struct Rule {
    int32_t count = 0;
    int32_t window_ms = 0;
    uint8_t flag1 = 0;  // also hand the rule's alerts to "apm_delegate"
    uint8_t flag2 = 0;  // only tells otherwise equal rules apart
  };
  Vek::CStringT<wchar_t> name;
  std::vector<Rule> rules;
};

}  // namespace wNet
