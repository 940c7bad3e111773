// Creation and release of the platform's cipher streams (enciphered upload bodies, deciphered
// downloads).
//
// The cipher itself belongs to the platform (the stream faces are in wnetutils/cipher_stream.h): it
// plugs in an ICipherStreamBackend with CVorlEncDecFileStreamFactory::SetBackend, which the module
// does at start with the platform's AES streams (wnetutils/aes_cipher_streams.h). Without a backend
// every Make* operation answers null ("not available"), which the request treats like a stream that
// could not be made.
//
// Threads: the factory's operations may be called from any thread; a stream is used by one thread
// at a time. Key texts are secrets: they are passed through, never stored here and never logged.
#pragma once

#include <string_view>

#include "wnetutils/cipher_stream.h"

namespace QV_webservice {

class CVorlEncDecFileStreamFactory {
 public:
  // Installs the platform's backend (null removes it). The backend must outlive every later
  // call of the factory.
  static void SetBackend(ICipherStreamBackend* backend);
  static bool IsAvailable();

  // A stream initialised with the arguments (paths UTF-8), owned by the caller until it is given
  // to the matching Free*; null when no backend is installed, it makes no stream, or InitWith
  // refuses the arguments (nothing stays allocated then).
  static Vek::IVorlEncFileStream* MakeEncFileStream(Vek::IVorlCryptoUtil* crypto, std::string_view path,
                                                    std::string_view key, std::string_view second_key,
                                                    unsigned parameter, Vek::EncryptAlg alg);
  static Vek::IVorlDecFileStream* MakeDecFileStream(Vek::IVorlCryptoUtil* crypto, std::string_view path,
                                                    std::string_view key, std::string_view second_key,
                                                    unsigned parameter, Vek::EncryptAlg alg);
  // Deciphers into memory (initialised with an empty path).
  static Vek::IVorlDecFileStream* MakeDecMemStream(Vek::IVorlCryptoUtil* crypto, std::string_view key,
                                                   std::string_view second_key, unsigned parameter,
                                                   Vek::EncryptAlg alg);

  // Delete a stream made above; null is ignored.
  static void FreeEncFileStream(Vek::IVorlEncFileStream* stream);
  static void FreeDecFileStream(Vek::IVorlDecFileStream* stream);
};

}  // namespace QV_webservice
