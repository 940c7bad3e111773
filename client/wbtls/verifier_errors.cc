/*
 * Creates the verifier's error objects: one factory for each kind of failure, and a translation
 * from OpenSSL's chain-verification codes to those kinds. Code and message are fixed at
 * construction and handed out through a shared pointer. An OCSP error carries a reason besides its
 * code; the reason shapes the message, while the code stays 3.
 */
#include "wbtls/verifier_errors.h"

#include <openssl/x509.h>

#include <memory>

namespace wbtls {

std::string OCSPError::ReasonText(int32_t reason) {
  switch (reason) {
    case kMalformed: return "malformed";
    case kInvalidSig: return "invalid sig";
    case kExpired: return "expired";
    case kMustStaple: return "muststaple";
    default: return "misc error";
  }
}

// The message is built from the parameter because the base class is initialised before reason_.
// Reason 2 gives "OCSP failure: expired".
OCSPError::OCSPError(int32_t reason) : VerifierError(3, "OCSP failure: " + ReasonText(reason)), reason_(reason) {}

// Reason 3 with the detail "no response" gives "OCSP failure: muststaple (no response)".
OCSPError::OCSPError(int32_t reason, const std::string& detail)
    : VerifierError(3, "OCSP failure: " + ReasonText(reason) + " (" + detail + ")"), reason_(reason) {}

ErrorPtr MakeHostnameError() { return std::make_shared<HostnameError>(); }
ErrorPtr MakeRevokedError() { return std::make_shared<RevokedError>(); }
ErrorPtr MakeOCSPError(int32_t reason) { return std::make_shared<OCSPError>(reason); }
ErrorPtr MakeOCSPError(int32_t reason, const std::string& detail) {
  return std::make_shared<OCSPError>(reason, detail);
}
ErrorPtr MakeCTError() { return std::make_shared<CTError>(); }
ErrorPtr MakeExpiredError() { return std::make_shared<ExpiredError>(); }
ErrorPtr MakeUntrustedIssuerError() { return std::make_shared<UntrustedIssuerError>(); }
ErrorPtr MakeInvalidPurposeError() { return std::make_shared<InvalidPurposeError>(); }
ErrorPtr MakeMissingCertError() { return std::make_shared<MissingCertError>(); }
// A null text becomes an empty message, since building a std::string from a null pointer is
// undefined.
ErrorPtr MakeVerifierError(int32_t code, const char* text) {
  return std::make_shared<VerifierError>(code, text ? std::string(text) : std::string());
}
ErrorPtr MakeVerifierError(int32_t code, const std::string& text) {
  return std::make_shared<VerifierError>(code, text);
}

// Call this for failures only: X509_V_OK has no case of its own and would also come back as an
// error. A revoked certificate (23) takes the default branch too, so it yields the generic code
// 100 and not a RevokedError.
ErrorPtr ErrorFromX509VerifyCode(int x509_code) {
  switch (x509_code) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED: return MakeExpiredError();
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return MakeUntrustedIssuerError();
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return MakeMissingCertError();
    case X509_V_ERR_INVALID_PURPOSE: return MakeInvalidPurposeError();
    default: {
      const char* text = X509_verify_cert_error_string(x509_code);
      return MakeVerifierError(VerifierError::kGenericCode, std::string(text ? text : "") + " (code: " +
                                                                std::to_string(x509_code) + ")");
    }
  }
}

}  // namespace wbtls
