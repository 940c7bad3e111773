#include "veklib/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "ambit/log.h"

uint32_t VekGetRandomNumber2() {
  uint32_t value = 0;
  for (;;) {
    const ssize_t got = ::getrandom(&value, sizeof(value), 0);
    if (got == static_cast<ssize_t>(sizeof(value))) return value;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) == 1) return value;
  WLOG(1, "Vr4nKq8TdW2", << "no random bytes from the kernel or OpenSSL");
  return value;
}
