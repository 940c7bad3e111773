// Wiping memory that held a secret, in a way the compiler may not optimise away.
//
// Thread-safe.
#pragma once

#include <cstddef>

namespace Vek {

// Overwrites `size` bytes at `data` with zeros (explicit_bzero). Null or 0 does nothing.
void SecureWipe(void* data, size_t size);

}  // namespace Vek
