// The idle libcurl easy handles finished requests leave for new ones (see curl_request.cc): how
// many a pool keeps, and a count for tests of the handles made anew.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QV_webservice::httprequest {

// Most idle handles kept; a request finishing while the pool is full frees its handle.
inline constexpr size_t kMaxIdleEasyHandles = 8;

// Handles made with curl_easy_init for requests since the process started (any thread).
uint64_t EasyHandlesMadeForTesting();

}  // namespace QV_webservice::httprequest
