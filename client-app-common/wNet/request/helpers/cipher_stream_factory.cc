// CVorlEncDecFileStreamFactory: creates the platform's cipher streams through its backend.
#include "wNet/request/helpers/cipher_stream_factory.h"

#include <atomic>

#include "ambit/log.h"

namespace QV_webservice {
namespace {

// Makes cipher streams in two steps: the installed backend hands over a raw stream, then InitWith
// gives it the cipher, keys and path. Each Make function fetches the backend through Backend() and
// passes the new stream to MakeStream, which lets go of it only once InitWith has succeeded. The
// pointer below is the only state the calls share; it does not own the backend, so replacing it
// deletes nothing.
std::atomic<ICipherStreamBackend*> g_backend{nullptr};

ICipherStreamBackend* Backend() {
  // Acquire pairs with the release store in SetBackend: a thread that sees the pointer also sees
  // the backend as it was set up before. Callers keep this one result, since a second load could
  // already find null.
  ICipherStreamBackend* backend = g_backend.load(std::memory_order_acquire);
  if (backend == nullptr) {
    WLOG(2, "Cf3jN7qLs0T", << "[CVorlEncDecFileStreamFactory] cipher streams are not available");
  }
  return backend;
}

// Creates and initialises one stream; on any failure nothing stays allocated.
template <typename Stream, typename Face>
Face* MakeStream(std::unique_ptr<Stream> stream, Vek::IVorlCryptoUtil* crypto, std::string_view path,
                 std::string_view key, std::string_view second_key, unsigned parameter,
                 Vek::EncryptAlg alg) {
  // The backend made no stream; unlike the other two failures, this one leaves no log line.
  if (!stream) return nullptr;
  // InitWith reports success as non-zero, so 0 is the refusal.
  if (stream->InitWith(alg, key, second_key, parameter, crypto, path, 0) == 0) {
    WLOG(2, "Cf8mR2dYh5U", << "[CVorlEncDecFileStreamFactory] cipher stream refused its arguments");
    return nullptr;  // unique_ptr frees it
  }
  // The implicit conversion to Face* matters: Stream has two bases, and the cast adjusts the
  // address to the right one.
  return stream.release();
}

}  // namespace

void CVorlEncDecFileStreamFactory::SetBackend(ICipherStreamBackend* backend) {
  g_backend.store(backend, std::memory_order_release);
}

bool CVorlEncDecFileStreamFactory::IsAvailable() {
  // Only a snapshot: a Make call right after true can still return null.
  return g_backend.load(std::memory_order_acquire) != nullptr;
}

Vek::IVorlEncFileStream* CVorlEncDecFileStreamFactory::MakeEncFileStream(
    Vek::IVorlCryptoUtil* crypto, std::string_view path, std::string_view key,
    std::string_view second_key, unsigned parameter, Vek::EncryptAlg alg) {
  ICipherStreamBackend* backend = Backend();
  if (backend == nullptr) return nullptr;
  return MakeStream<Vek::VekEncFileStream, Vek::IVorlEncFileStream>(
      backend->NewEncFileStream(), crypto, path, key, second_key, parameter, alg);
}

Vek::IVorlDecFileStream* CVorlEncDecFileStreamFactory::MakeDecFileStream(
    Vek::IVorlCryptoUtil* crypto, std::string_view path, std::string_view key,
    std::string_view second_key, unsigned parameter, Vek::EncryptAlg alg) {
  ICipherStreamBackend* backend = Backend();
  if (backend == nullptr) return nullptr;
  return MakeStream<Vek::VekDecFileStream, Vek::IVorlDecFileStream>(
      backend->NewDecFileStream(), crypto, path, key, second_key, parameter, alg);
}

Vek::IVorlDecFileStream* CVorlEncDecFileStreamFactory::MakeDecMemStream(
    Vek::IVorlCryptoUtil* crypto, std::string_view key, std::string_view second_key,
    unsigned parameter, Vek::EncryptAlg alg) {
  ICipherStreamBackend* backend = Backend();
  if (backend == nullptr) return nullptr;
  return MakeStream<Vek::VekDecMemStream, Vek::IVorlDecFileStream>(
      backend->NewDecMemStream(), crypto, std::string_view(), key, second_key, parameter, alg);
}

void CVorlEncDecFileStreamFactory::FreeEncFileStream(Vek::IVorlEncFileStream* stream) { delete stream; }

// Takes memory streams too; the interface's virtual destructor reaches the backend's real class.
void CVorlEncDecFileStreamFactory::FreeDecFileStream(Vek::IVorlDecFileStream* stream) { delete stream; }

}  // namespace QV_webservice
