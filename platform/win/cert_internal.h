// What the pieces of the certificate-services stand-in share: the objects behind the handles.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/cert_services.h"

struct CertContextImpl;

// A store owns its contexts. It lives while its handle is open or any context of it is held.
struct CertStoreImpl {
  std::mutex mutex;
  std::vector<std::unique_ptr<CertContextImpl>> contexts;
  std::atomic<int> references{1};  // the open handle, plus every context handed out
};

// The public part first, so a PCCERT_CONTEXT is the object itself.
struct CertContextImpl : CERT_CONTEXT {
  std::string der;
  std::shared_ptr<X509> x509;
  std::mutex properties_mutex;
  std::map<DWORD, std::string> properties;
  std::atomic<int> references{1};  // contexts outside any store
};

namespace platform::wincert {

// The context behind a handle (null for null).
CertContextImpl* Impl(PCCERT_CONTEXT context);
// A new context outside any store; null when the bytes are no certificate.
CertContextImpl* NewContext(const std::string& der);
// A new context outside any store for a certificate already parsed from `der`.
CertContextImpl* NewContext(const std::string& der, std::shared_ptr<X509> x509);
// A property's bytes; false when it is not set.
bool GetProperty(PCCERT_CONTEXT context, DWORD prop_id, std::string* value);
// The certificates of a store, in order.
std::vector<std::shared_ptr<X509>> StoreCertificates(HCERTSTORE store);

}  // namespace platform::wincert
