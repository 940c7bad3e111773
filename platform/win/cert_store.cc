/*
 * Implements in-memory certificate stores and the contexts in them, with parsed certificates
 * shared through a process-wide cache. A context is made either free-standing, with its own
 * reference count, or as a copy inside a store, where the store's count stands for it. Closing a
 * store and freeing its contexts may therefore come in either order, and the last release deletes
 * the store with everything in it. Properties and context lists each have their own mutex.
 */
#include <openssl/err.h>

#include <mutex>
#include <unordered_map>

#include "win/cert_internal.h"

namespace platform::wincert {

// The downcast holds only for contexts made by NewContext; a CERT_CONTEXT filled in by a caller
// must not be passed in.
CertContextImpl* Impl(PCCERT_CONTEXT context) {
  return static_cast<CertContextImpl*>(const_cast<CERT_CONTEXT*>(context));
}

namespace {

// Parsed certificates by their bytes. A server's chain and the roots it reaches come again on
// every handshake, and parsing (the public key's decoding above all) is the dearest step of a
// context. Parsed certificates are only read afterwards, so one serves every context and thread.
constexpr size_t kParsedCertificatesKept = 256;
// Guards the map alone. Parsing runs outside it, so a slow certificate does not hold up other
// threads.
std::mutex g_parsed_mutex;
// Never destroyed: certificates must not be freed after OpenSSL's own clean-up at exit.
auto* const g_parsed = new std::unordered_map<std::string, std::shared_ptr<X509>>();

std::shared_ptr<X509> Parse(const std::string& der) {
  {
    std::lock_guard<std::mutex> lock(g_parsed_mutex);
    auto found = g_parsed->find(der);
    if (found != g_parsed->end()) return found->second;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 leaves p after the last byte it used, so bytes trailing a valid certificate make the
  // input invalid as well.
  if (parsed == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(parsed);
    ERR_clear_error();
    return nullptr;
  }
  std::shared_ptr<X509> shared(parsed, X509_free);
  std::lock_guard<std::mutex> lock(g_parsed_mutex);
  // A bounded memory: once full, the certificates of earlier servers are parsed again when they return.
  if (g_parsed->size() >= kParsedCertificatesKept) g_parsed->clear();
  // If another thread parsed the same bytes meanwhile, its entry stays and this caller keeps its
  // own equal object. Clearing the map drops only the map's references, so contexts in use keep
  // their certificates.
  g_parsed->emplace(der, shared);
  return shared;
}

}  // namespace

CertContextImpl* NewContext(const std::string& der) {
  std::shared_ptr<X509> parsed = Parse(der);
  return parsed ? NewContext(der, std::move(parsed)) : nullptr;
}

// Does not check that the bytes and the parsed certificate belong together; the caller must pass a
// matching pair.
CertContextImpl* NewContext(const std::string& der, std::shared_ptr<X509> x509) {
  auto* context = new CertContextImpl();
  context->der = der;
  context->x509 = std::move(x509);
  context->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  // Points into the context's own string, not the parameter, so der must not change while the
  // context lives.
  context->pbCertEncoded = reinterpret_cast<BYTE*>(context->der.data());
  context->cbCertEncoded = static_cast<DWORD>(context->der.size());
  context->pCertInfo = nullptr;
  context->hCertStore = nullptr;
  return context;
}

bool GetProperty(PCCERT_CONTEXT context, DWORD prop_id, std::string* value) {
  CertContextImpl* impl = Impl(context);
  std::lock_guard<std::mutex> lock(impl->properties_mutex);
  auto found = impl->properties.find(prop_id);
  if (found == impl->properties.end()) return false;
  *value = found->second;
  return true;
}

// The shared pointers keep the certificates usable after the lock is released and even after the
// store is gone.
std::vector<std::shared_ptr<X509>> StoreCertificates(HCERTSTORE store) {
  std::vector<std::shared_ptr<X509>> certs;
  if (store == nullptr) return certs;
  std::lock_guard<std::mutex> lock(store->mutex);
  for (const auto& context : store->contexts) certs.push_back(context->x509);
  return certs;
}

namespace {

void ReleaseStore(HCERTSTORE store) {
  // fetch_sub returns the count before the decrease, so 1 means this was the last reference.
  // Opening gives 1, adding with a returned context 2, closing 1, and freeing that context 0,
  // which deletes the store.
  if (store->references.fetch_sub(1) == 1) delete store;
}

}  // namespace
}  // namespace platform::wincert

using platform::wincert::Impl;

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, void* crypt_provider, DWORD flags, const void* para) {
  (void)encoding;
  (void)crypt_provider;
  (void)flags;
  (void)para;
  // The provider is a small number cast to a pointer, so it is compared by value and must not be
  // read as a string.
  if (provider != CERT_STORE_PROV_MEMORY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new CertStoreImpl();
}

BOOL CertCloseStore(HCERTSTORE store, DWORD flags) {
  (void)flags;
  if (store == nullptr) return 1;
  // Contexts still held keep the store (the deferred close is the only behaviour).
  platform::wincert::ReleaseStore(store);
  return 1;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD length) {
  // PKCS_7_ASN_ENCODING alone is refused; the X509 bit must be present. The bytes are copied
  // below, so the caller may release its buffer afterwards.
  if ((encoding & X509_ASN_ENCODING) == 0 || encoded == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  CertContextImpl* context =
      platform::wincert::NewContext(std::string(reinterpret_cast<const char*>(encoded), length));
  if (context == nullptr) SetLastError(CRYPT_E_ASN1_BADTAG);
  return context;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* store_context) {
  if (store == nullptr || context == nullptr || disposition != CERT_STORE_ADD_ALWAYS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The store gets its own context sharing the parsed certificate, so the caller still has to free
  // the one passed in.
  CertContextImpl* copy = platform::wincert::NewContext(Impl(context)->der, Impl(context)->x509);
  if (copy == nullptr) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(Impl(context)->properties_mutex);
    // A snapshot: properties set later on either context do not reach the other.
    copy->properties = Impl(context)->properties;
  }
  copy->hCertStore = store;
  {
    std::lock_guard<std::mutex> lock(store->mutex);
    store->contexts.emplace_back(copy);
  }
  if (store_context != nullptr) {
    // Only a context handed out takes a reference. Without the out parameter the copy simply lives
    // as long as the store.
    store->references.fetch_add(1);
    *store_context = copy;
  }
  return 1;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return 1;
  CertContextImpl* impl = Impl(context);
  if (impl->hCertStore != nullptr) {
    // Gives back the reference taken when the context was handed out. The context itself stays in
    // the store's list until the store is deleted.
    platform::wincert::ReleaseStore(impl->hCertStore);
  } else if (impl->references.fetch_sub(1) == 1) {
    delete impl;
  }
  return 1;
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop_id, DWORD flags, const void* data) {
  (void)flags;
  if (context == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  CertContextImpl* impl = Impl(context);
  std::lock_guard<std::mutex> lock(impl->properties_mutex);
  // Null data removes the property, and removing one that is not set also succeeds.
  if (data == nullptr) {
    impl->properties.erase(prop_id);
    return 1;
  }
  const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
  impl->properties[prop_id] = std::string(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
  return 1;
}
