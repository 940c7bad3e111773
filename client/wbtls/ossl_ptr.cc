/*
 * Copies a memory BIO's bytes into a string, leaving the output untouched when the size check
 * fails.
 */
#include "wbtls/ossl_ptr.h"

namespace wbtls {

bool ReadMemoryBio(BIO* bio, size_t max_bytes, std::string* out) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len < 0 || static_cast<unsigned long>(len) > max_bytes) return false;
  out->assign(data ? data : "", static_cast<size_t>(len));
  return true;
}

}  // namespace wbtls
