// Certificates and bundles from servers, settings and files: DER, PEM, PKCS#7 (DER and PEM) and
// PKCS#12, chosen by the first byte. Every call answers an error or a certificate, and whatever
// parsed is usable.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "wbtls/cert.h"
#include "wbtls/certpool.h"

namespace {

void Use(const wbtls::Certificate& cert) {
  if (cert.DER().empty()) __builtin_trap();
  (void)cert.SHA256Fingerprint();
  (void)cert.Subject();
  (void)cert.Issuer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto cert = wbtls::Certificate::FromDER(input);
      if (cert.Ok()) {
        Use(cert.Value());
        if (cert.Value().DER() != input) __builtin_trap();  // nothing before or after the certificate
      }
      break;
    }
    case 1: {
      wbtls::CertPool pool;
      if (pool.AddFromPEM(input).Ok()) {
        if (pool.Size() > wbtls::kMaxBundleEntries) __builtin_trap();
        for (const auto& cert : pool.Certificates()) Use(cert);
      }
      break;
    }
    case 2:
    case 3: {
      wbtls::CertPool pool;
      const auto format = data[0] % 6 == 2 ? wbtls::CertificateFormat::PKCS7DER : wbtls::CertificateFormat::PKCS7PEM;
      if (pool.AddFromPKCS7(input, format).Ok()) {
        if (pool.Size() > wbtls::kMaxBundleEntries) __builtin_trap();
        for (const auto& cert : pool.Certificates()) Use(cert);
      }
      break;
    }
    case 4: {
      wbtls::CertPool pool;
      if (pool.AddFromPKCS12(input, std::string("fuzz")).Ok()) {
        for (const auto& cert : pool.Certificates()) Use(cert);
      }
      break;
    }
    default: {
      auto cert = wbtls::Certificate::FromSerialized(input, std::nullopt);
      if (cert.Ok()) Use(cert.Value());
      break;
    }
  }
  ERR_clear_error();
  return 0;
}
