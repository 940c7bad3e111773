// Encryption to an RSA public key, for small secrets that only the key's owner may read.
//
// Thread-safe: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace wnetutils {

enum PublicKeyMode : int {
  kPublicKeyModeOaepSha1 = 1,    // RSA-OAEP with SHA-1 and MGF1-SHA-1
  kPublicKeyModeOaepSha256 = 2,  // RSA-OAEP with SHA-256 and MGF1-SHA-256 (the session key's mode)
};

// Encrypts `plaintext` to the RSA key given as DER SubjectPublicKeyInfo. False (and `ciphertext`
// empty) for another key type, an RSA key below 2048 bits, an unknown mode, a plaintext too long
// for the key and padding, or an OpenSSL failure.
bool PublicKeyEncrypt(std::string_view der_public_key, std::string_view plaintext, int mode,
                      std::string& ciphertext);

}  // namespace wnetutils
