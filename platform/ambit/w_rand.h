// `w_rand`: a pseudo-random integer from 0 to kWRandMax, from a generator of its own, seeded once per
// process (the first call) from the system's entropy source and the time. It leaves the C
// library's generator alone, and processes started in the same second draw apart.
//
// Any thread.
#pragma once

namespace ambit {

inline constexpr int kWRandMax = 0x7FFFFFFF;

int w_rand();

}  // namespace ambit
