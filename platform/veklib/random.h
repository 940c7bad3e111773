// Random numbers from the kernel's generator.
//
// Any thread.
#pragma once

#include <cstdint>

// One 32-bit value from getrandom(2); OpenSSL's generator only when the kernel call is missing.
uint32_t VekGetRandomNumber2();
