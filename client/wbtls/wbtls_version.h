// Version of the TLS library build.
#pragma once

namespace wbtls {
// The OpenSSL version text the library runs on ("OpenSSL 3.0.x ...").
const char* OpenSslVersionText();
}  // namespace wbtls
