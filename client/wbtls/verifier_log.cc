// The account of a verification that the verifier writes to the log after each handshake.
#include "wbtls/chain_printer.h"
#include "wbtls/verifier.h"

namespace wbtls {

void Verifier::logCertChain() const {
  // Printing a chain costs more than verifying it: not done when no routine line is kept.
  if (!LogsAt(kLogRoutine)) return;
  const ConnInfo& info = *status_;
  WBTLS_ROUTINE("Server: " + config_.ServerName());
  WBTLS_ROUTINE(std::string("  CT enabled: ") + YesNo(info.is_ct_enabled_));
  WBTLS_ROUTINE(std::string("  WebPKI root: ") + YesNo(info.webpki_root_));
  WBTLS_ROUTINE(std::string("  OCSP Staple: ") + YesNo(!info.ocsp_staple_.empty()));
  WBTLS_ROUTINE("  Revocation checked: " + RevocationStatusName(info.revocation_status_));
  WBTLS_ROUTINE(std::string("  Trusted from bundled fallback: ") + YesNo(info.trusted_by_bundled_));
  WBTLS_ROUTINE(std::string("  Ignored OCSP staple: ") + YesNo(info.staple_retried_));
  if (!info.scts_.empty()) {
    WBTLS_ROUTINE("SCTs");
    for (const auto& sct : info.scts_) {
      WBTLS_ROUTINE("  Log: " + sct.log_name + " Time: " + std::to_string(sct.timestamp_ms / 1000) +
                    " Valid: " + YesNo(sct.validation_status == SCTRecord::kValid));
    }
  }
  WBTLS_ROUTINE(std::string("Certificate chain (") + (info.chain_verified_ ? "trusted" : "untrusted") + "):");
  CertificateChainPrinter::Options options;
  options.ChainPEM = true;
  CertificateChainPrinter(std::make_shared<LogCertChainPrinter>(config_)).Print(info.chain_, options);
  WBTLS_ROUTINE("OCSP: " + info.ocsp_staple_text_);
  WBTLS_ROUTINE("Verification: " + (info.error_message_.empty() ? std::string("OK") : "error: " + info.error_message_));
}

}  // namespace wbtls
