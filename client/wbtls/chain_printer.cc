/*
 * Formats certificates as labelled text and passes each piece to the sink. Print chooses between
 * leaf and full-chain mode, which share the helpers for common fields, public key and legacy
 * summary. Results that can fail are replaced by their message, so the remaining fields still
 * follow.
 */
#include "wbtls/chain_printer.h"

#include "wbtls/text.h"

namespace wbtls {
namespace {

// Applies to leaf mode only; full-chain mode lists each DNS name.
constexpr size_t kLeafSanLimit = 12;

std::string KeyUsagesText(const Certificate& cert) {
  std::string out = "  Key Usages: ";
  // Each name brings a trailing space, so the line ends in one; without usages only the label
  // remains. ExtKeyUsagesText does the same.
  for (KeyUsage usage : cert.KeyUsages()) out += KeyUsageName(usage) + " ";
  return out;
}

std::string ExtKeyUsagesText(const Certificate& cert) {
  std::string out = "  Ext Key Usages: ";
  for (ExtendedKeyUsage usage : cert.ExtendedKeyUsages()) out += ExtendedKeyUsageName(usage) + " ";
  return out;
}

std::string EVText(const Certificate& cert) {
  // An EV certificate shows its organization in place of a yes, so an empty organization name
  // leaves the value blank.
  return "  EV: " + (cert.IsEV() ? cert.Subject().OrganizationName() : std::string("no"));
}

}  // namespace

void CertificateChainPrinter::Print(const CertificateChain& chain, const Options& options) const {
  if (options.FullChain) {
    printFull(chain, options);
  } else {
    printLeaf(chain, options);
  }
}

// Version, fingerprints, serial, EV, must-staple, validity, OCSP and AIA (both modes).
void CertificateChainPrinter::printCommonFields(const Certificate& cert) const {
  line("  SHA1: " + cert.SHA1Fingerprint().ToString());
  line("  SHA256: " + cert.SHA256Fingerprint().ToString());
  line("  Serial: " + cert.SerialNumber());
  line(EVText(cert));
  line(std::string("  Must Staple: ") + YesNo(cert.MustStaple()));
  line("  Not Before: " + cert.NotBefore().ToString());
  line("  Not After: " + cert.NotAfter().ToString());
  line("  OCSP Responder: " + cert.OCSPResponderURL());
  line("  AIA: " + cert.CAIssuersURL());
}

void CertificateChainPrinter::printPublicKey(const Certificate& cert) const {
  line("Public key info:");
  auto key = cert.PublicKey();
  // A missing key or a failed summary becomes a line of text, and the two fingerprint lines follow
  // either way.
  line(key.has_value() ? ValueOrMessage(key->DebugSummary()) : std::string("no public key found"));
  line("  SHA1: " + cert.PublicKeySHA1Fingerprint().ToString());
  line("  SHA256: " + cert.PublicKeySHA256Fingerprint().ToString());
}

void CertificateChainPrinter::printLegacy(const CertificateChain& chain) const {
  line("Legacy leaf summary:");
  // The printer knows only the chain, so the host is passed empty and the error as 0; these fields
  // say nothing about the connection.
  line(ValueOrMessage(chain.ToLegacyString(std::string(), 0)));
  line(std::string());
}

void CertificateChainPrinter::printLeaf(const CertificateChain& chain, const Options& options) const {
  // Leaf mode still names each certificate of the chain. This runs before the leaf lookup, so the
  // names appear even if that fails.
  for (const Certificate& cert : chain.Certificates()) {
    line("  Subject Name: " + cert.Subject().DebugSummary());
    line("  Issuer: " + cert.Issuer().DebugSummary());
  }
  auto leaf_result = chain.Leaf();
  if (leaf_result.IsError()) {
    line("leaf certificate error: " + leaf_result.GetError()->Message());
    return;
  }
  const Certificate& leaf = leaf_result.Value();
  if (options.LeafDebugSummary) {
    auto dump = leaf.DebugSummary();
    line(dump.Ok() ? dump.Value() : "failed to get debug summary: " + dump.GetError()->Message());
    // Ends the whole output: with LeafDebugSummary set, the LeafPEM, SkipPublicKey and
    // LegacySummary options have no effect.
    return;
  }
  line("Peer leaf certificate:");
  line("  X509 Version: " + std::to_string(leaf.Version()));
  const auto names = leaf.DNSNames();
  for (size_t i = 0; i < names.size() && i < kLeafSanLimit; ++i) {
    line("  Subject Alternative Name: (DNS) " + names[i]);
  }
  // With 15 names, 12 are listed and this line reports 3 omitted; with exactly 12 it is not
  // written.
  if (names.size() > kLeafSanLimit) {
    line("        ... omitting " + std::to_string(names.size() - kLeafSanLimit) + " remaining SANs");
  }
  printCommonFields(leaf);
  line(KeyUsagesText(leaf));
  line(ExtKeyUsagesText(leaf));
  if (!options.SkipPublicKey) printPublicKey(leaf);
  // Without the PEM option an empty line is written here, which closes the block.
  line(options.LeafPEM ? ValueOrMessage(leaf.ToPEM()) : std::string());
  if (options.LegacySummary) printLegacy(chain);
}

void CertificateChainPrinter::printFull(const CertificateChain& chain, const Options& options) const {
  for (const Certificate& cert : chain.Certificates()) {
    if (options.ChainDebugSummary) {
      auto dump = cert.DebugSummary();
      line(dump.Ok() ? dump.Value()
                     : "failed to get debug summary for cert: msg: " + dump.GetError()->Message() +
                           " subj: " + cert.Subject().DebugSummary());
      // Skips only this certificate's field list. The legacy summary after the loop still appears,
      // unlike in leaf mode with a dump.
      continue;
    }
    line("Certificate Info:");
    line("  Subject Name: " + cert.Subject().DebugSummary());
    for (const auto& name : cert.DNSNames()) line("  Subject Alternative Name: (DNS) " + name);
    line("  Issuer: " + cert.Issuer().DebugSummary());
    line("  X509 Version: " + std::to_string(cert.Version()));
    printCommonFields(cert);
    // Reports only that the certificate is self-signed, not that it is trusted.
    line(std::string("  IsRoot: ") + YesNo(cert.IsSelfSigned()));
    line(KeyUsagesText(cert));
    line(ExtKeyUsagesText(cert));
    if (!options.SkipPublicKey) printPublicKey(cert);
    line(options.ChainPEM ? ValueOrMessage(cert.ToPEM()) : std::string());
  }
  if (options.LegacySummary) printLegacy(chain);
}

// Text with inner line ends, such as PEM, is passed on in one log call, not split.
void LogCertChainPrinter::WriteLine(const std::string& line) { WBTLS_ROUTINE(line); }

}  // namespace wbtls
