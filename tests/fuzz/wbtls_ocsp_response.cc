// OCSP responses come from staples and responders: any bytes must give a revocation status or a
// clear error, never a crash. Checked against a chain of one self-signed certificate made once.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "wbtls/platform_openssl.h"

namespace {

wbtls::Certificate MakeSelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  EVP_PKEY_free(key);
  return wbtls::Certificate::FromX509(x).TakeValue();
}

class Harness : public wbtls::OpenSSLPlatformVerifier {
 public:
  explicit Harness(const wbtls::CertificateChain& chain)
      : OpenSSLPlatformVerifier(chain, wbtls::TLSConfig(), nullptr, 0, 0), chain_(chain) {
    wbtls::CertPool pool;
    pool.Add(chain.Certificates()[0]);
    store_ = pool.ToX509Store().TakeValue();
  }
  void Check(const std::string& response) { (void)checkOCSPResponse(response, chain_, store_.get()); }

 private:
  wbtls::CertificateChain chain_;
  wbtls::X509_STORE_Ptr store_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness(wbtls::CertificateChain({MakeSelfSigned()}));
  harness.Check(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
