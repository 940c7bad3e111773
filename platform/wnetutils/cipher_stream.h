// The platform's cipher streams as their users see them: an enciphering reader over a plain file
// (enciphered upload bodies), deciphering writers into a file or into memory (enciphered
// downloads), and the backend that makes them. The library reaches them only through
// QV_webservice::CVorlEncDecFileStreamFactory (wNet/request/helpers/cipher_stream_factory.h), which
// the module points at a backend at start; wnetutils/aes_cipher_streams.h is the platform's.
//
// Threads: a stream is used by one thread at a time; a backend may be asked from any thread. Key
// texts are secrets: a stream keeps only what it derives from them, wiped when it goes, and logs
// neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "veklib/cstring.h"

namespace Vek {

class IVorlCryptoUtil;  // wnetutils/vorl_crypto_util.h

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
  // Fills the buffer with the next enciphered bytes; 0 at the end, and also when the plain file
  // cannot be read as it was (IsGood then answers false).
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
  // Deciphers `size` enciphered bytes into the stream's file. Returns the bytes taken; fewer than
  // `size` aborts the transfer.
  virtual size_t Write(const void* data, size_t size) = 0;
  // Starts again from the head of an enciphered stream; what the stream wrote to its file so far
  // is dropped (a file it has not written to is left alone).
  // `expected_size`, when above 0, is the enciphered length that is to come; 0 when unknown.
  // False on failure.
  virtual bool Reset(int64_t expected_size) = 0;
  // The end of the enciphered bytes: true only when everything written deciphered into a whole,
  // unaltered plain text.
  virtual bool DecryptData() = 0;
  // Deciphers `length` bytes in memory and appends the plain text to `out` (a cipher keeps a
  // partial block for the next call). 0 on success, else the stream's error code.
  virtual int DecryptData(const char* data, size_t length, Vek::CStringT<char>& out) = 0;
  // Closes the stream's file; false when any of its writes failed.
  virtual bool Close() = 0;
  // Closes the stream's own file; deciphering in memory goes on afterwards.
  virtual bool CloseFile() = 0;
  // The enciphered length that is to come, -1 while unknown; the request sets it from the
  // content length.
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

}  // namespace QV_webservice
