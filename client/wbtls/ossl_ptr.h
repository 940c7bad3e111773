// Owning handles of OpenSSL objects. Each deleter frees a non-null object with the matching
// OpenSSL function and does nothing for null. `Unique*` handles serve local ownership; the
// `*_Ptr` shared handles are what records keep and share.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace wbtls {

template <typename T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

namespace internal {
inline void FreeEmailList(STACK_OF(OPENSSL_STRING) * list) { X509_email_free(list); }
inline void FreeBio(BIO* bio) { BIO_free(bio); }
inline void FreeBorrowingStack(OPENSSL_STACK* stack) { OPENSSL_sk_free(stack); }
}  // namespace internal

using UniqueAIA = std::unique_ptr<AUTHORITY_INFO_ACCESS, OsslDeleter<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>>;
using UniqueBIO = std::unique_ptr<BIO, OsslDeleter<BIO, internal::FreeBio>>;
using UniqueBN = std::unique_ptr<BIGNUM, OsslDeleter<BIGNUM, BN_free>>;
using UniquePolicies = std::unique_ptr<CERTIFICATEPOLICIES, OsslDeleter<CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free>>;
using UniqueMDCtx = std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using UniquePKey = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using UniquePKeyCtx = std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using UniqueGeneralNames = std::unique_ptr<GENERAL_NAMES, OsslDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using UniqueOCSPRequest = std::unique_ptr<OCSP_REQUEST, OsslDeleter<OCSP_REQUEST, OCSP_REQUEST_free>>;
using UniqueOCSPResponse = std::unique_ptr<OCSP_RESPONSE, OsslDeleter<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using UniqueEmailList = std::unique_ptr<STACK_OF(OPENSSL_STRING), OsslDeleter<STACK_OF(OPENSSL_STRING), internal::FreeEmailList>>;
using UniquePKCS7 = std::unique_ptr<PKCS7, OsslDeleter<PKCS7, PKCS7_free>>;
using UniquePKCS12 = std::unique_ptr<PKCS12, OsslDeleter<PKCS12, PKCS12_free>>;
using UniqueSSLCtx = std::unique_ptr<SSL_CTX, OsslDeleter<SSL_CTX, SSL_CTX_free>>;
using UniqueSSL = std::unique_ptr<SSL, OsslDeleter<SSL, SSL_free>>;
using UniqueTLSFeature = std::unique_ptr<TLS_FEATURE, OsslDeleter<TLS_FEATURE, TLS_FEATURE_free>>;
using UniqueX509Info = std::unique_ptr<X509_INFO, OsslDeleter<X509_INFO, X509_INFO_free>>;
using UniqueBorrowingStack = std::unique_ptr<OPENSSL_STACK, OsslDeleter<OPENSSL_STACK, internal::FreeBorrowingStack>>;
using UniqueX509Name = std::unique_ptr<X509_NAME, OsslDeleter<X509_NAME, X509_NAME_free>>;
using UniqueX509 = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using UniqueX509Store = std::unique_ptr<X509_STORE, OsslDeleter<X509_STORE, X509_STORE_free>>;
using UniqueASN1Integer = std::unique_ptr<ASN1_INTEGER, OsslDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using UniqueASN1Time = std::unique_ptr<ASN1_TIME, OsslDeleter<ASN1_TIME, ASN1_TIME_free>>;

// Shared handles (records share them between copies).
using X509_Ptr = std::shared_ptr<X509>;
using X509_NAME_Ptr = std::shared_ptr<X509_NAME>;
using EVP_PKEY_Ptr = std::shared_ptr<EVP_PKEY>;
using SSL_CTX_Ptr = std::shared_ptr<SSL_CTX>;
using SSL_Ptr = std::shared_ptr<SSL>;
using X509_STORE_Ptr = std::shared_ptr<X509_STORE>;
// A stack that borrows its X509 entries (freed with OPENSSL_sk_free only).
using X509_STACK_Ptr = std::shared_ptr<STACK_OF(X509)>;

// Wrap a raw pointer, taking over the one reference it carries. Null stays null.
inline X509_Ptr WrapX509(X509* x) { return X509_Ptr(x, OsslDeleter<X509, X509_free>()); }
inline X509_NAME_Ptr WrapX509Name(X509_NAME* n) { return X509_NAME_Ptr(n, OsslDeleter<X509_NAME, X509_NAME_free>()); }
inline EVP_PKEY_Ptr WrapPKey(EVP_PKEY* k) { return EVP_PKEY_Ptr(k, OsslDeleter<EVP_PKEY, EVP_PKEY_free>()); }
inline SSL_CTX_Ptr WrapSSLCtx(SSL_CTX* c) { return SSL_CTX_Ptr(c, OsslDeleter<SSL_CTX, SSL_CTX_free>()); }
inline SSL_Ptr WrapSSL(SSL* s) { return SSL_Ptr(s, OsslDeleter<SSL, SSL_free>()); }
inline X509_STORE_Ptr WrapX509Store(X509_STORE* s) {
  return X509_STORE_Ptr(s, OsslDeleter<X509_STORE, X509_STORE_free>());
}

// A memory BIO's content; fails (false) when it holds more than `max_bytes`.
bool ReadMemoryBio(BIO* bio, size_t max_bytes, std::string* out);

// The cap on text dumps taken from OpenSSL through memory buffers.
inline constexpr size_t kMaxDumpBytes = 16777216;

}  // namespace wbtls
