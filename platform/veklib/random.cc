/*
 * Fills buffers with random bytes, asking the kernel first and OpenSSL second; the 32-bit number
 * takes the same path.
 */
#include "veklib/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ambit/log.h"

uint32_t VekGetRandomNumber2() {
  uint32_t value = 0;
  (void)VekGetRandomBytes(&value, sizeof(value));
  return value;
}

bool VekGetRandomBytes(void* out, size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t filled = 0;
  while (filled < length) {
    // Blocks of up to 256 bytes never come back short from an initialised pool.
    const ssize_t got = ::getrandom(bytes + filled, length - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
      continue;
    }
    // A call interrupted by a signal is repeated; other failures go to the fallback.
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (filled == length) return true;
  // Refills the whole buffer from its start, whatever the kernel wrote; RAND_bytes takes an int
  // length.
  if (length <= static_cast<size_t>(INT_MAX) && RAND_bytes(bytes, static_cast<int>(length)) == 1) return true;
  WLOG(1, "Vr4nKq8TdW2", << "no random bytes from the kernel or OpenSSL");
  return false;
}
