// The certificate-services stand-in's own OCSP client (libcurl) and response check.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <string>

namespace platform::wincert {

enum class OcspVerdict {
  kGood,      // a verified response says good
  kRevoked,   // a verified response says revoked or unknown
  kUnusable,  // no response, or one that fails its signature, time or form checks
};

// Checks a DER OCSP response about `cert` (issued by `issuer`) against `store`: signature first
// (OCSP_basic_verify; certificates of `chain` may sign, OpenSSL's issuer checks on for others),
// then the entry (SHA-1 or SHA-256 CertID) and its validity, then the status.
OcspVerdict CheckOcspResponse(const std::string& response, X509* cert, X509* issuer, STACK_OF(X509) * chain,
                              X509_STORE* store);

// Posts an OCSP request about `cert` to its responder over http within `deadline`; empty on any
// failure (no responder, no answer, not 2xx).
std::string FetchOcspResponse(X509* cert, X509* issuer, std::chrono::steady_clock::time_point deadline);

// GETs `url` over http within `deadline` (at most 1 MiB); empty on any failure.
std::string HttpGet(const std::string& url, std::chrono::steady_clock::time_point deadline);

// The first URI of `cert`'s AIA entries of the given method (OCSP or CA issuers); empty when none.
std::string AiaUri(X509* cert, int method_nid);

}  // namespace platform::wincert
