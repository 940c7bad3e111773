// Creation and release of the platform's cipher streams (enciphered upload bodies, deciphered
// downloads).
//
// The cipher itself belongs to the platform: it plugs in an ICipherStreamBackend with
// CVorlEncDecFileStreamFactory::SetBackend. Without a backend every Make* operation answers null
// ("not available"), which the request treats like a stream that could not be made.
//
// Threads: the factory's operations may be called from any thread; a stream is used by one thread
// at a time. Key texts are secrets: they are passed through, never stored here and never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "veklib/cstring.h"

namespace Vek {

class IVorlCryptoUtil;  // the platform's crypto utility; opaque to this library

// The cipher of a stream.
enum EncryptAlg : int {
  EncryptAlg_None = 0,  // not a valid choice; items carrying it are refused
  EncryptAlg_V1 = 1,    // the first cipher the platform offers
  EncryptAlg_V2 = 2,    // the second cipher the platform offers
};

// An enciphering reader over a plain file: libcurl reads the enciphered body through it.
class IVorlEncFileStream {
 public:
  virtual ~IVorlEncFileStream() = default;
  virtual size_t Read(void* buffer, size_t element_size, size_t element_count) = 0;
  // 0 on success, 1 on failure; origins 0 start, 1 current, 2 end.
  virtual int Seek(int64_t offset, int origin) = 0;
  // Size of the enciphered body.
  virtual int64_t TotalSize() = 0;
  virtual bool IsGood() = 0;
};

// A deciphering writer: the download's bytes go in, the plain text goes to its file (or memory).
class IVorlDecFileStream {
 public:
  virtual ~IVorlDecFileStream() = default;
  // Returns the bytes taken; fewer than `size` aborts the transfer.
  virtual size_t Write(const void* data, size_t size) = 0;
  // Starts again at `offset` of the enciphered stream; false on failure.
  virtual bool Reset(int64_t offset) = 0;
  // Deciphers what was written and not yet deciphered (the final block); false on failure.
  virtual bool DecryptData() = 0;
  // Deciphers `length` bytes in memory and appends the plain text to `out` (a cipher keeps a
  // partial block for the next call). 0 on success, else the stream's error code.
  virtual int DecryptData(const char* data, size_t length, Vek::CStringT<char>& out) = 0;
  virtual bool Close() = 0;
  // Closes the stream's own file; deciphering in memory goes on afterwards.
  virtual bool CloseFile() = 0;
  // Total enciphered size, -1 while unknown; the request sets it from the content length.
  virtual int64_t TotalDataSize() = 0;
  virtual void SetTotalDataSize(int64_t size) = 0;
};

// The initialisation every cipher stream shares. Non-zero on success.
class VekDecEncStreamBase {
 public:
  virtual ~VekDecEncStreamBase() = default;
  // The key texts are secrets: a stream keeps its own wiped copy when it needs one.
  virtual int InitWith(EncryptAlg alg, std::string_view key, std::string_view second_key,
                       unsigned parameter, IVorlCryptoUtil* crypto, std::string_view path,
                       int reserved) = 0;
};

class VekEncFileStream : public VekDecEncStreamBase, public IVorlEncFileStream {};
class VekDecFileStream : public VekDecEncStreamBase, public IVorlDecFileStream {};
class VekDecMemStream : public VekDecEncStreamBase, public IVorlDecFileStream {};

}  // namespace Vek

namespace QV_webservice {

// What the platform supplies: new, not yet initialised streams (null when it cannot).
// Called on whichever thread asks the factory.
class ICipherStreamBackend {
 public:
  virtual ~ICipherStreamBackend() = default;
  virtual std::unique_ptr<Vek::VekEncFileStream> NewEncFileStream() = 0;
  virtual std::unique_ptr<Vek::VekDecFileStream> NewDecFileStream() = 0;
  virtual std::unique_ptr<Vek::VekDecMemStream> NewDecMemStream() = 0;
};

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
