/*
 * Gathers certificates from several container formats into one pool and exports them as an OpenSSL
 * store. Each reader bounds its input, decodes the container, wraps the entries as Certificate
 * objects and passes them to Add, which alone updates the list and both lookup maps. The PEM and
 * PKCS#7 readers skip an entry that cannot be wrapped. The PKCS#12 reader decodes the whole file
 * before its first Add, so a bad entry there leaves the pool unchanged.
 */
#include "wbtls/certpool.h"

#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>

#include "wbtls/logging.h"
#include "wbtls/ossl_ptr.h"

namespace wbtls {
namespace {

// A read-only memory BIO over outside input, bounded in size.
ErrorOrResult<UniqueBIO> InputBio(const std::string& data) {
  if (data.size() > kMaxCertificateInputBytes) return MakeError("certificate data too large");
  auto len = NarrowLength(data.size());
  if (len.IsError()) return len.GetError();
  // The BIO reads straight from `data` without copying it, so the string must outlive the BIO.
  UniqueBIO bio(BIO_new_mem_buf(data.data(), len.Value()));
  if (!bio) return MakeError("failed to allocate BIO");
  return bio;
}

void FreeInfoStack(STACK_OF(X509_INFO) * infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); }

// PEM blocks in `pem`, counted by their opening markers before anything is parsed, so that an
// oversized bundle is refused before it costs any decoding.
size_t CountPemBlocks(const std::string& pem) {
  static constexpr std::string_view kMarker = "-----BEGIN ";
  size_t count = 0;
  // The search resumes behind each marker. A certificate followed by its key counts as 2, although
  // the parser can put both into one X509_INFO.
  for (size_t pos = pem.find(kMarker); pos != std::string::npos; pos = pem.find(kMarker, pos + kMarker.size())) {
    ++count;
  }
  return count;
}

}  // namespace

void CertPool::Add(const Certificate& cert) {
  Bytes key = cert.SHA256Fingerprint().Raw();
  // A duplicate leaves before any container changes, which keeps the list and the maps in step.
  if (fingerprints_.count(key) != 0) return;
  certs_.push_back(cert);
  fingerprints_.emplace(std::move(key), true);
  // Different certificates may share a subject: emplace then keeps the first entry, while `certs_`
  // holds both.
  subjects_.emplace(cert.Subject(), true);
}

Status CertPool::AddFromPEM(const std::string& pem) {
  if (pem.empty()) return OkStatus();
  auto bio = InputBio(pem);
  if (bio.IsError()) return bio.GetError();
  if (const size_t blocks = CountPemBlocks(pem); blocks > kMaxBundleEntries) {
    return MakeError("too many entries in PEM data: " + std::to_string(blocks));
  }
  std::unique_ptr<STACK_OF(X509_INFO), decltype(&FreeInfoStack)> infos(
      PEM_X509_INFO_read_bio(bio.Value().get(), nullptr, nullptr, nullptr), &FreeInfoStack);
  if (!infos || sk_X509_INFO_num(infos.get()) <= 0) {
    // Leftover entries in this thread's OpenSSL error queue could make a later SSL_get_error
    // misreport an unrelated TLS call.
    ERR_clear_error();
    return MakeError("no certs found");
  }
  // PEM reading stops at the first malformed block; what it read so far is used.
  ERR_clear_error();
  int n = sk_X509_INFO_num(infos.get());
  if (static_cast<size_t>(n) > kMaxBundleEntries) {
    return MakeError("too many entries in PEM data: " + std::to_string(n));
  }
  for (int i = 0; i < n; ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info == nullptr) {
      WBTLS_LOG_ERROR_NO_CONFIG("AddFromPEM: invalid cert in pool, no x509 info ptr");
      continue;
    }
    auto cert = Certificate::FromX509Info(info);
    if (cert.IsError()) {
      WBTLS_LOG_ERROR_NO_CONFIG("AddFromPEM: failed to parse cert info: " + cert.GetError()->Message());
      continue;
    }
    Add(cert.Value());
  }
  // Success means that entries were found, not that one was added: if all were skipped, the pool
  // is unchanged and the status is still OK.
  return OkStatus();
}

Status CertPool::AddFromPKCS7(const Bytes& data, CertificateFormat format) {
  auto bio = InputBio(data);
  if (bio.IsError()) return bio.GetError();
  UniquePKCS7 p7(format == CertificateFormat::PKCS7DER
                     ? d2i_PKCS7_bio(bio.Value().get(), nullptr)
                     : PEM_read_bio_PKCS7(bio.Value().get(), nullptr, nullptr, nullptr));
  if (!p7) return MakeCertificateError("unable to read PKCS7 data");
  // Points into `p7`, which frees the stack and its entries; never free it here.
  STACK_OF(X509)* certs = nullptr;
  int nid = OBJ_obj2nid(p7->type);
  // `d` is a union selected by the object's type, so the type is compared before a member is read.
  if (nid == NID_pkcs7_signed && p7->d.sign != nullptr) {
    certs = p7->d.sign->cert;
  } else if (nid == NID_pkcs7_signedAndEnveloped && p7->d.signed_and_enveloped != nullptr) {
    certs = p7->d.signed_and_enveloped->cert;
  }
  if (certs == nullptr) return MakeCertificateError("no certs found in PKCS7 data");
  // A stack that is present but empty passes and ends in success with nothing added.
  if (const int n = sk_X509_num(certs); n > 0 && static_cast<size_t>(n) > kMaxBundleEntries) {
    return MakeError("too many entries in PKCS7 data: " + std::to_string(n));
  }
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    ::X509* entry = sk_X509_value(certs, i);
    // The record gets a duplicate because `p7` still frees the original.
    auto cert = Certificate::FromX509(entry ? X509_dup(entry) : nullptr);
    if (cert.IsError()) {
      WBTLS_LOG_ERROR_NO_CONFIG("failed to parse cert: " + cert.GetError()->Message());
      continue;
    }
    Add(cert.Value());
  }
  return OkStatus();
}

Status CertPool::AddFromPKCS12(const Bytes& data, const std::optional<std::string>& password) {
  // A missing password is tried as the empty string.
  auto contents = PrivateKey::FromPKCS12(data, password.value_or(std::string()));
  if (contents.IsError()) return contents.GetError();
  if (contents.Value().leaf) Add(*contents.Value().leaf);
  for (const auto& cert : contents.Value().certificates) Add(cert);
  return OkStatus();
}

ErrorOrResult<PKCS12Contents> PrivateKey::FromPKCS12(const Bytes& data, const std::string& password) {
  if (data.size() > kMaxCertificateInputBytes) return MakeError("certificate data too large");
  auto len = NarrowLength(data.size());
  if (len.IsError()) return len.GetError();
  UniqueBIO bio(BIO_new_mem_buf(data.data(), len.Value()));
  if (!bio) return MakeError("failed to allocate BIO");
  UniquePKCS12 p12(d2i_PKCS12_bio(bio.get(), nullptr));
  if (!p12) return MakeCertificateError("unable to read PKCS12 data");
  // These must start as null: given an existing stack, PKCS12_parse would append to it instead of
  // making a new one. After success the caller owns whatever was set, and a part the file lacks
  // stays null.
  EVP_PKEY* pkey = nullptr;
  ::X509* leaf = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(p12.get(), password.c_str(), &pkey, &leaf, &ca) != 1) {
    return MakeCertificateError("unable to parse PKCS12 data");
  }
  // All three results get owners before anything can return, so each error path below frees them.
  EVP_PKEY_Ptr owned_key = WrapPKey(pkey);
  X509_Ptr owned_leaf = WrapX509(leaf);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> owned_ca(
      ca, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });

  PKCS12Contents out;
  // The key is converted before the leaf so that the leaf can be given it.
  if (owned_key) {
    auto key = PrivateKey::FromPKey(owned_key);
    if (key.IsError()) return key.GetError();
    out.key = std::make_shared<PrivateKey>(key.TakeValue());
  }
  if (owned_leaf) {
    auto cert = Certificate::FromX509(owned_leaf);
    if (cert.IsError()) return cert.GetError();
    if (out.key) cert.Value().SetPrivateKey(*out.key);
    out.leaf = std::make_shared<Certificate>(cert.TakeValue());
  }
  if (owned_ca) {
    int n = sk_X509_num(owned_ca.get());
    if (static_cast<size_t>(n) > kMaxBundleEntries) return MakeError("too many certificates in PKCS12 data");
    for (int i = 0; i < n; ++i) {
      // Take the entry out of the stack's ownership into the record.
      ::X509* entry = sk_X509_value(owned_ca.get(), i);
      // `owned_ca` drops one reference per entry when it goes, so the record needs its own;
      // without it the certificate would be freed twice. Unlike in the PEM reader, one bad entry
      // fails the whole call.
      if (entry == nullptr || X509_up_ref(entry) != 1) return MakeError("invalid x509 ptr");
      auto cert = Certificate::FromX509(entry);
      if (cert.IsError()) return cert.GetError();
      out.certificates.push_back(cert.TakeValue());
    }
  }
  return out;
}

bool CertPool::Contains(const Certificate& cert) const {
  // A renewed certificate with the same subject has another fingerprint and does not match;
  // ContainsSubject would find it.
  return fingerprints_.count(cert.SHA256Fingerprint().Raw()) != 0;
}

bool CertPool::ContainsSubject(const CertificateName& name) const { return subjects_.count(name) != 0; }

ErrorOrResult<X509_STORE_Ptr> CertPool::ToX509Store() const {
  X509_STORE_Ptr store = WrapX509Store(X509_STORE_new());
  if (!store) return MakeError("failed to make store");
  for (const auto& cert : certs_) {
    // The store takes its own reference to each certificate and may outlive the pool. One failure
    // discards the whole store, while an empty pool gives an empty store.
    if (X509_STORE_add_cert(store.get(), cert.X509().get()) != 1) {
      ERR_clear_error();
      return MakeError("unable to add cert to store");
    }
  }
  return store;
}

}  // namespace wbtls
