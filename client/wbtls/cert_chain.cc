/*
 * Holds an ordered list of parsed certificates and answers questions by position: the first is the
 * leaf, the second its issuer, the last the root. Chains are built from an OpenSSL stack through
 * the recent-record cache and can be turned back into one. Nothing here checks that the
 * certificates really sign each other.
 */
#include "wbtls/cert_chain.h"

#include <algorithm>

#include "wbtls/ossl_ptr.h"
#include "wbtls/text.h"

namespace wbtls {

// A null stack gives an empty chain, not an error. One null or unparsable entry fails the whole
// chain, so positions always match the stack.
ErrorOrResult<CertificateChain> CertificateChain::FromX509Stack(const STACK_OF(X509) * stack) {
  CertificateChain chain;
  if (stack == nullptr) return chain;
  int n = sk_X509_num(stack);
  // Tested before any parsing; `n > 0` keeps a negative count from turning into a huge size_t.
  if (n > 0 && static_cast<size_t>(n) > kMaxChainLength) {
    return MakeError("certificate chain too long: " + std::to_string(n) + " certificates");
  }
  for (int i = 0; i < n; ++i) {
    // Shared, not copied: certificates are never changed once parsed.
    ::X509* entry = sk_X509_value(stack, i);
    if (entry == nullptr) return MakeError("invalid x509 ptr");
    // The stack keeps its reference, so the record needs one of its own to release.
    X509_up_ref(entry);
    auto cert = Certificate::FromX509Recent(WrapX509(entry));
    if (cert.IsError()) return cert.GetError();
    chain.certs_.push_back(cert.TakeValue());
  }
  return chain;
}

ErrorOrResult<X509_STACK_Ptr> CertificateChain::ToX509Stack() const {
  STACK_OF(X509)* stack = sk_X509_new_null();
  if (stack == nullptr) return MakeError("failed to allocate cert stack");
  // Frees only the stack, not its certificates, which are borrowed from certs_: their records must
  // outlive the result. It also cleans up when a push fails.
  X509_STACK_Ptr out(stack, [](STACK_OF(X509) * s) { sk_X509_free(s); });
  for (const auto& cert : certs_) {
    if (sk_X509_push(stack, cert.X509().get()) <= 0) return MakeError("failed to allocate cert stack");
  }
  return out;
}

ErrorOrResult<Certificate> CertificateChain::Leaf() const {
  if (certs_.empty()) return MakeError("no leaf certificate available");
  return certs_.front();
}

// A chain of one certificate returns that certificate as its own issuer.
ErrorOrResult<Certificate> CertificateChain::Issuer() const {
  if (certs_.empty()) return MakeError("no issuer certificate on empty chain");
  if (certs_.size() >= 2) return certs_[1];
  return Root();
}

ErrorOrResult<Certificate> CertificateChain::Root() const {
  if (certs_.empty()) return MakeError("no root certificate on empty chain");
  return certs_.back();
}

// [leaf, mid, root] becomes [mid, root]; zero or one certificate gives an empty chain.
CertificateChain CertificateChain::WithoutLeaf() const {
  if (certs_.size() <= 1) return CertificateChain();
  return CertificateChain(std::vector<Certificate>(certs_.begin() + 1, certs_.end()));
}

// Hashes the DER of everything after the leaf, in order, so chains differing only in their leaf
// share a digest. With no such certificates it is the digest of empty input.
ErrorOrResult<std::string> CertificateChain::Digest(const EVP_MD* md) const {
  UniqueMDCtx ctx(EVP_MD_CTX_new());
  if (!ctx || md == nullptr || EVP_DigestInit(ctx.get(), md) != 1) return MakeError("failed to init digest");
  for (size_t i = 1; i < certs_.size(); ++i) {
    const Bytes der = certs_[i].DER();
    if (EVP_DigestUpdate(ctx.get(), der.data(), der.size()) != 1) return MakeError("failed to update digest");
  }
  unsigned char out[64];
  unsigned int len = 0;
  if (EVP_DigestFinal(ctx.get(), out, &len) != 1) return MakeError("failed to digest final");
  return ToHex(Bytes(reinterpret_cast<char*>(out), len));
}

ErrorOrResult<std::string> CertificateChain::ToLegacyString(const std::string& request_host, int32_t error) const {
  if (certs_.empty()) return MakeError("empty chain");
  const Certificate& leaf = certs_.front();
  std::vector<std::string> dns = leaf.DNSNames();
  const std::string cn = leaf.Subject().CommonName();
  // The common name goes first unless already listed: "a.com" with [b.com] gives "a.com,b.com".
  if (!cn.empty() && std::find(dns.begin(), dns.end(), cn) == dns.end()) dns.insert(dns.begin(), cn);
  auto ca = CAFingerprint();
  if (ca.IsError()) return ca.GetError();
  // Colons separate key from value and semicolons separate fields, so values are stripped of them:
  // "0A:FF" becomes "0A FF".
  auto colons = [](const std::string& s) { return ReplaceAll(s, ":", " "); };
  auto semis = [](const std::string& s) { return ReplaceAll(s, ";", " "); };
  std::string out;
  out += "FingerPrint:" + colons(leaf.SHA256Fingerprint().Hex());
  out += ";FPSHA1:" + colons(leaf.SHA1Fingerprint().Hex());
  out += ";SN:" + colons(leaf.SerialNumber());
  out += ";Subject:" + semis(cn);
  out += ";Issuer:" + semis(leaf.Issuer().CommonName());
  out += ";CA FingerPrint:" + colons(ca.Value());
  out += ";Request Host:" + semis(request_host);
  out += ";DNS Names:" + semis(Join(dns, ","));
  out += ";Error:" + std::to_string(error);
  out += ";SubjectOrgName:" + semis(leaf.Subject().OrganizationName());
  out += ";IssuerOrgName:" + semis(leaf.Issuer().OrganizationName());
  // A date that failed to convert leaves the value empty but keeps its key.
  out += ";ValidStart:" + leaf.NotBefore().FormatDate();
  out += ";ValidExpiry:" + leaf.NotAfter().FormatDate();
  return out;
}

}  // namespace wbtls
