/*
 * Clears memory through explicit_bzero, which compilers keep even before a free.
 */
#include "veklib/secure_wipe.h"

#include <string.h>

namespace Vek {

void SecureWipe(void* data, size_t size) {
  if (data == nullptr || size == 0) return;
  ::explicit_bzero(data, size);
}

}  // namespace Vek
