/*
 * Asks the loaded libcrypto for its static version text; callers mustn't free it.
 */
#include "wbtls/wbtls_version.h"

#include <openssl/crypto.h>

namespace wbtls {
const char* OpenSslVersionText() { return OpenSSL_version(OPENSSL_VERSION); }
}  // namespace wbtls
