// The platform's cipher streams (wnetutils/cipher_stream.h) on OpenSSL's EVP interface, and the
// backend the module installs at start (QV_webservice::CVorlEncDecFileStreamFactory::SetBackend).
//
// Modes: EncryptAlg_V1 is AES-256-CTR, EncryptAlg_V2 is AES-256-CBC with PKCS#7 padding. Both are
// sealed with HMAC-SHA-256 (encrypt-then-MAC), so an altered stream, a cut one or the wrong keys
// are refused instead of deciphering into garbage. The two keys are derived with HKDF-SHA-256
// from key A and key B (each with its length, so ("ab", "c") and ("a", "bc") differ) and the mode:
// 32 bytes for AES and 32 for the HMAC. Key A must not be empty; key B may be.
//
// An enciphered stream is:
//   header  32 bytes: "wNCS", version 1, mode (1 or 2), two zero bytes, the plain text's length
//           (8 bytes, big-endian), a random 16-byte IV (a new one for every enciphering stream);
//   body    the ciphertext (CTR: as long as the plain text; CBC: the next multiple of 16 above it);
//   tag     32 bytes: HMAC-SHA-256 of header and body.
// EncipheredSize gives the total for a plain length.
//
// Deciphering is streamed: plain text is handed on as the body arrives and the tag is checked at
// the end, so a reader must treat what it received as untrusted until the stream ended without an
// error (the download file discards it on an error). Decryption errors are the CipherStreamError
// codes below.
//
// Threads: a stream is used by one thread at a time; the backend is stateless and may be asked
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "wnetutils/cipher_stream.h"

namespace wnetutils {

inline constexpr size_t kCipherHeaderBytes = 32;
inline constexpr size_t kCipherTagBytes = 32;
inline constexpr uint8_t kCipherVersion = 1;

// The enciphered size of `plain_size` bytes in mode `alg`: header, body and tag. -1 for a mode
// other than V1 and V2, a negative size or one whose stream would not fit in int64.
int64_t EncipheredSize(Vek::EncryptAlg alg, int64_t plain_size);

// Error codes of IVorlDecFileStream::DecryptData(data, length, out). An error sticks until Reset.
enum CipherStreamError : int {
  kCipherOk = 0,
  kCipherNotReady = 1,     // the stream was not initialised (or its initialisation was refused)
  kCipherBadHeader = 2,    // not a stream of this format and mode, or not the length announced
  kCipherTooLong = 3,      // bytes after the end of the stream
  kCipherTagMismatch = 4,  // the bytes were altered, or these are not the keys it was made with
  kCipherFailed = 5,       // OpenSSL failed, or the stream's file could not be written
};

class AesCipherStreamBackend final : public QV_webservice::ICipherStreamBackend {
 public:
  // The process's backend (never destroyed).
  static AesCipherStreamBackend& Instance();

  std::unique_ptr<Vek::VekEncFileStream> NewEncFileStream() override;
  std::unique_ptr<Vek::VekDecFileStream> NewDecFileStream() override;
  std::unique_ptr<Vek::VekDecMemStream> NewDecMemStream() override;
};

}  // namespace wnetutils
