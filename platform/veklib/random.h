// Random numbers from the kernel's generator.
//
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// One 32-bit value from getrandom(2); OpenSSL's generator only when the kernel call is missing.
uint32_t VekGetRandomNumber2();
// Fills `out` with `length` random bytes from getrandom(2) (OpenSSL's generator only when the kernel
// call fails); false when neither gave any.
[[nodiscard]] bool VekGetRandomBytes(void* out, size_t length);
