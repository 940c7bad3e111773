// Turns a certificate chain into readable lines, handed one by one to a sink.
//
// The printer never fails: errors met on the way become lines. It writes the fields the options
// ask for and nothing more; private keys are never printed. Runs on the caller's thread; the
// printer and its sinks hold no locks.
#pragma once

#include <memory>
#include <string>

#include "wbtls/cert_chain.h"
#include "wbtls/tls_configified.h"

namespace wbtls {

class CertificateChainPrinter {
 public:
  class IPrinter {
   public:
    virtual ~IPrinter() = default;
    // One line without its line end (it may itself hold line ends: dumps, PEM text).
    virtual void WriteLine(const std::string& line) = 0;
  };

  struct Options {
    bool FullChain = false;          // every certificate in turn instead of the leaf
    bool LeafDebugSummary = false;   // leaf mode: OpenSSL's dump replaces the field list
    bool ChainDebugSummary = false;  // full-chain mode: OpenSSL's dump replaces each field list
    bool SkipPublicKey = false;      // leave out the public-key block
    bool LeafPEM = false;            // leaf mode: the leaf's PEM text
    bool ChainPEM = false;           // full-chain mode: each certificate's PEM text
    bool LegacySummary = false;      // end with the one-line legacy string
  };

  explicit CertificateChainPrinter(std::shared_ptr<IPrinter> printer) : printer_(std::move(printer)) {}

  void Print(const CertificateChain& chain, const Options& options) const;

 private:
  void printLeaf(const CertificateChain& chain, const Options& options) const;
  void printFull(const CertificateChain& chain, const Options& options) const;
  void printCommonFields(const Certificate& cert) const;
  void printPublicKey(const Certificate& cert) const;
  void printLegacy(const CertificateChain& chain) const;
  void line(const std::string& text) const { printer_->WriteLine(text); }

  std::shared_ptr<IPrinter> printer_;
};

// Writes each line to the library log (routine level) under its own copy of a configuration.
class LogCertChainPrinter : public CertificateChainPrinter::IPrinter, public TLSConfigified {
 public:
  explicit LogCertChainPrinter(TLSConfig config) : TLSConfigified(std::move(config)) {}
  void WriteLine(const std::string& line) override;
};

}  // namespace wbtls
