// Certificate verification failures and their codes.
//
// The code decides what happens next: whether the built-in roots may be tried instead, what the
// host's one-line certificate string reports, and whether a missing intermediate is fetched.
// Immutable; may be read from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "wbtls/error.h"

namespace wbtls {

class VerifierError : public Error {
 public:
  // Every generic verifier error of the library uses this code.
  static constexpr int32_t kGenericCode = 100;
  // Codes the fallback to the built-in roots tells apart.
  static constexpr int32_t kCTCode = 4;
  static constexpr int32_t kUntrustedIssuerCode = 6;
  static constexpr int32_t kInvalidPurposeCode = 7;
  static constexpr int32_t kMissingCertCode = 8;

  VerifierError(int32_t code, std::string message) : Error(std::move(message)), code_(code) {}
  int32_t Code() const { return code_; }

 private:
  const int32_t code_;
};

// The certificate does not name the server (code 1).
class HostnameError : public VerifierError {
 public:
  HostnameError() : VerifierError(1, "hostname mismatch") {}
};

// The certificate was revoked (code 2).
class RevokedError : public VerifierError {
 public:
  RevokedError() : VerifierError(2, "certificate revoked") {}
};

// OCSP could not establish the status (code 3).
class OCSPError : public VerifierError {
 public:
  enum Reason : int32_t {
    kMalformed = 0,    // malformed response, or status unavailable
    kInvalidSig = 1,   // invalid signature
    kExpired = 2,      // expired response
    kMustStaple = 3,   // a staple was required and none came
  };
  explicit OCSPError(int32_t reason);
  OCSPError(int32_t reason, const std::string& detail);

  int32_t GetReason() const { return reason_; }
  bool IsInvalidSig() const { return reason_ == kInvalidSig; }
  // "malformed", "invalid sig", "expired", "muststaple", or "misc error".
  static std::string ReasonText(int32_t reason);

 private:
  const int32_t reason_;
};

// The certificate-transparency policy failed (code 4).
class CTError : public VerifierError {
 public:
  CTError() : VerifierError(4, "certificate transparency policy failed") {}
};

// A certificate of the chain has expired (code 5).
class ExpiredError : public VerifierError {
 public:
  ExpiredError() : VerifierError(5, "certificate expired") {}
};

// The chain does not end in a trusted root (code 6).
class UntrustedIssuerError : public VerifierError {
 public:
  UntrustedIssuerError() : VerifierError(6, "untrusted issuer") {}
};

// A certificate may not be used for this purpose (code 7).
class InvalidPurposeError : public VerifierError {
 public:
  InvalidPurposeError() : VerifierError(7, "invalid certificate purpose") {}
};

// An intermediate is missing (code 8).
class MissingCertError : public VerifierError {
 public:
  MissingCertError() : VerifierError(8, "missing certificate, unable to build chain locally") {}
};

ErrorPtr MakeHostnameError();
ErrorPtr MakeRevokedError();
ErrorPtr MakeOCSPError(int32_t reason);
ErrorPtr MakeOCSPError(int32_t reason, const std::string& detail);
ErrorPtr MakeCTError();
ErrorPtr MakeExpiredError();
ErrorPtr MakeUntrustedIssuerError();
ErrorPtr MakeInvalidPurposeError();
ErrorPtr MakeMissingCertError();
ErrorPtr MakeVerifierError(int32_t code, const char* text);
ErrorPtr MakeVerifierError(int32_t code, const std::string& text);

// The error for an OpenSSL chain-verification code: not yet valid or expired (9, 10) -> code 5;
// self-signed (18, 19) -> 6; unable to get local issuer (20) -> 8; invalid purpose (26) -> 7;
// anything else -> code 100 with OpenSSL's text and " (code: N)".
ErrorPtr ErrorFromX509VerifyCode(int x509_code);

}  // namespace wbtls
