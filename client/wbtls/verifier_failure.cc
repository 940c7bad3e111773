// The failure path of a verification and the overrides that may still accept a chain.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "wbtls/verifier.h"

namespace wbtls {

namespace {

// Whitelist entries are separated by these; blanks inside an entry belong to the fingerprint.
constexpr char kWhitelistSeparators[] = ";,\r\n";

// Text made up of blanks alone yields an empty string. For " ab " first is 1 and last is 2, so two
// characters are kept.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Entries are compared whole and exactly, so letter case and inner blanks must agree with the
// fingerprint's format. For "AA;BB" the first pass takes positions 0 to 2, the second 3 to 5, and
// start then becomes 6, past the size of 5, which ends the loop.
bool WhitelistHas(const std::string& whitelist, const std::string& fingerprint) {
  size_t start = 0;
  while (start <= whitelist.size()) {
    size_t end = whitelist.find_first_of(kWhitelistSeparators, start);
    // The last entry has no separator after it, so it runs to the end of the text.
    if (end == std::string::npos) end = whitelist.size();
    if (Trim(whitelist.substr(start, end - start)) == fingerprint) return true;
    start = end + 1;
  }
  return false;
}

// A failure qualifies only when bundledFallbackConfig would offer a configuration for it, so
// changing that method also changes which failures the overrides may accept. The staple and
// revocation policy failures are recognised by their exact message text and ruled out first;
// wrapping or rewording those messages would defeat the comparison.
bool Verifier::overridable(const ErrorPtr& error) const {
  if (!error) return false;
  const std::string message = error->Message();
  if (message == kStapleRequiredText || message == kRevocationNotCheckedText) return false;
  return bundledFallbackConfig(error).has_value();
}

// The steps run in a fixed order: the overrides, then recording the error, then the insecure skip.
// An override that matches returns before anything is recorded, so status_ and last_error_ keep
// what they held. A null error is no failure and accepts at once.
int Verifier::setStatusAndLogOnError(const ErrorPtr& error) {
  if (!error) return 1;
  // The fingerprint and key overrides check no name: they may stand in for the chain, never for
  // the name, the revocation status or the staple.
  const bool overridable_failure = overridable(error);
  WBTLS_ROUTINE("setStatusAndLogOnError: checking lfw");
  if (overridable_failure && verifyWithLFW().Ok()) {
    WBTLS_ROUTINE("fingerprint whitelist hit, returning success");
    return 1;
  }
  WBTLS_ROUTINE("setStatusAndLogOnError: checking trusted leaf certs");
  // Tried for every error, unlike its two neighbours, and it matches the server name against the
  // trusted certificate itself.
  if (verifyWithTrustedLeafCerts().Ok()) {
    WBTLS_ROUTINE("trusted leaf certificate hit, returning success");
    return 1;
  }
  WBTLS_ROUTINE("setStatusAndLogOnError: checking trusted leaf public keys");
  if (overridable_failure && verifyWithTrustedLeafPublicKeys().Ok()) {
    WBTLS_ROUTINE("trusted leaf public key hit, returning success");
    return 1;
  }
  const std::string message = error->Message();
  status_->error_message_ = message;
  WBTLS_ERROR("setStatusAndLogOnError: failed: domain: " + config_.ServerName() + " msg: " + message);
  // last_error_ holds a VerifierError, so an error of another type is wrapped under the generic
  // code 100 with its message kept. The static cast holds because MakeVerifierError creates
  // exactly that type.
  if (auto verifier_error = ErrorAs<VerifierError>(error)) {
    last_error_ = verifier_error;
  } else {
    last_error_ = std::static_pointer_cast<VerifierError>(MakeVerifierError(VerifierError::kGenericCode, message));
  }
  WBTLS_ERROR("setStatusAndLogOnError: last_error_ set: msg: " + last_error_->Message());
  // Comes after the recording on purpose of order: a skipped failure is accepted, yet its text
  // stays in the connection record with " (skipped)" added, and GetLastError still returns it.
  if (config_.InsecureSkipVerify()) {
    WBTLS_ERROR("setStatusAndLogOnError: *** insecure skip verify set, ignoring cert failure");
    status_->error_message_ += " (skipped)";
    return 1;
  }
  // OpenSSL 3 raises an error in these three steps: open an entry, attach the place, set library
  // and reason. The handshake's caller can then read a certificate failure from the queue.
  ERR_new();
  ERR_set_debug(__FILE__, __LINE__, "wbtls::Verifier::setStatusAndLogOnError");
  ERR_set_error(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, nullptr);
  return 0;
}

// Exclusive mode changes only what is logged here; the result is the same in each mode.
Status Verifier::verifyWithLFW() {
  const bool exclusive = config_.VerificationMode() == VerificationMode::TrustedCertsExclusive;
  const std::string whitelist = config_.LegacyFingerprintWhitelist();
  if (whitelist.empty()) {
    if (exclusive) WBTLS_WARNING("verifyWithLFW: no legacy fingerprints given in trusted certs exclusive mode");
    return MakeError("no lfw");
  }
  auto leaf = status_->chain_.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  // The whitelist may name the leaf by either digest, but must write it in the Blanks format, as
  // the comparison is exact.
  const std::string sha1 = leaf.Value().SHA1Fingerprint().ToString(FingerprintFormat::Blanks);
  const std::string sha256 = leaf.Value().SHA256Fingerprint().ToString(FingerprintFormat::Blanks);
  if (WhitelistHas(whitelist, sha1) || WhitelistHas(whitelist, sha256)) {
    WBTLS_WARNING("verifyWithLFW: trusted cert chain because of legacy fingerprint whitelist");
    status_->SetChain(status_->chain_);
    status_->trusted_by_lfw_ = true;
    return OkStatus();
  }
  if (exclusive) {
    WBTLS_WARNING("verifyWithLFW: failed to match legacy fingerprint in trusted certs exclusive mode: lfw: " +
                  whitelist + " sha1: " + sha1 + " sha256: " + sha256);
  }
  return MakeError("no lfw match");
}

// Two conditions must hold: the leaf's raw SHA-256 digest is a key of the trusted map, and one of
// the certificates stored under that key names the configured server.
Status Verifier::verifyWithTrustedLeafCerts() {
  const bool exclusive = config_.VerificationMode() == VerificationMode::TrustedCertsExclusive;
  const auto trusted = config_.TrustedLeafCerts();
  if (trusted.empty()) {
    if (exclusive) WBTLS_WARNING("verifyWithTrustedLeafCerts: no trusted leaf certs given in trusted certs exclusive mode");
    return MakeError("no trusted leaf certs");
  }
  auto leaf = status_->chain_.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  auto found = trusted.find(leaf.Value().SHA256Fingerprint().Raw());
  if (found == trusted.end()) {
    if (exclusive) WBTLS_WARNING("verifyWithTrustedLeafCerts: missed all trusted leaf certs in trusted certs exclusive mode");
    return MakeError("not a trusted leaf cert");
  }
  const std::string name = config_.ServerName();
  bool match = false;
  for (const auto& handle : found->second.handles) {
    // Only a result of 1 is a match; 0 means no match and negative values are errors. The flags
    // leave the subject's common name out of the check and refuse wildcards that cover part of a
    // label, such as "www*.example.com".
    if (handle && X509_check_host(handle.get(), name.data(), name.size(),
                                  X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                  nullptr) == 1) {
      match = true;
      break;
    }
  }
  if (!match) {
    // Drops whatever the name checks queued, so it is not mistaken for the cause of a later
    // failure.
    ERR_clear_error();
    WBTLS_WARNING("verifyWithTrustedLeafCerts: server name does not match trusted cert names");
    return MakeError("server name does not match trusted cert names");
  }
  WBTLS_WARNING("verifyWithTrustedLeafCerts: trusted cert chain because of trusted leaf certs");
  status_->SetChain(status_->chain_);
  status_->trusted_by_leaf_ = true;
  return OkStatus();
}

// Compares keys, not certificates, so a renewed leaf that keeps its key still matches. No server
// name is checked here; the caller's overridable test decides when this may run.
Status Verifier::verifyWithTrustedLeafPublicKeys() {
  const bool exclusive = config_.VerificationMode() == VerificationMode::TrustedCertsExclusive;
  const auto keys = config_.TrustedLeafPublicKeys();
  if (keys.empty()) {
    if (exclusive) {
      WBTLS_WARNING("verifyWithTrustedLeafPublicKeys: no trusted leaf public keys given in trusted cert exclusive mode");
    }
    return MakeError("no trusted leaf public keys");
  }
  auto leaf = status_->chain_.Leaf();
  if (leaf.IsError()) return leaf.GetError();
  auto leaf_key = leaf.Value().PublicKey();
  for (const auto& key : keys) {
    // A leaf whose public key could not be obtained matches nothing and ends in the error below.
    if (leaf_key.has_value() && key == *leaf_key) {
      WBTLS_WARNING("verifyWithTrustedLeafPublicKeys: trusted cert chain because of trusted leaf public keys");
      status_->SetChain(status_->chain_);
      status_->trusted_by_leaf_ = true;
      return OkStatus();
    }
  }
  if (exclusive) WBTLS_WARNING("verifyWithTrustedLeafPublicKeys: missed all trusted public keys in trusted certs exclusive mode");
  return MakeError("no trusted public key cert match");
}

}  // namespace wbtls
