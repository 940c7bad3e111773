/*
 * Pins down, line by line, the text that CertificateChainPrinter writes for a certificate chain.
 * Each test loads PEM fixtures into a chain, prints it through a sink that records the lines, and
 * compares them with literals and with values read from fact files. The tests cover leaf mode,
 * full-chain mode, the limit on listed alternative names, empty chains, debug dumps and the
 * absence of private keys. Both the order and the exact spacing of lines matter, because the
 * golden tests compare whole vectors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cert_fixtures.h"
#include "wbtls/chain_printer.h"
#include "wbtls/certpool.h"

namespace wbtls {
namespace {

using testing::FactValue;
using testing::ReadFixture;

// Stores one element per WriteLine call without splitting it, so a multi-line text such as a PEM
// block or a debug summary counts as a single line in the expectations.
class CollectingPrinter : public CertificateChainPrinter::IPrinter {
 public:
  void WriteLine(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// A parse failure is recorded with EXPECT_TRUE because gtest's ASSERT macros only work in
// functions returning void. The test then carries on with whatever the pool holds.
CertificateChain ChainFrom(const std::string& pem_file) {
  CertPool pool;
  EXPECT_TRUE(pool.AddFromPEM(ReadFixture(pem_file)).Ok());
  return CertificateChain(pool.Certificates());
}

std::vector<std::string> PrintLines(const CertificateChain& chain, const CertificateChainPrinter::Options& options) {
  // The sink is held here as well as handed to the printer, so its lines can still be read after
  // the temporary printer is gone.
  auto sink = std::make_shared<CollectingPrinter>();
  CertificateChainPrinter(sink).Print(chain, options);
  return sink->lines;
}

// The public-key block of a certificate, from its own fields and the command-line tool's facts.
std::vector<std::string> PublicKeyBlock(const std::string& name, const Certificate& cert) {
  return {"Public key info:", cert.PublicKey()->DebugSummary().Value(),
          "  SHA1: " + FactValue(name + ".facts", "Subject Key Identifier:"),
          "  SHA256: " + cert.PublicKeySHA256Fingerprint().Hex()};
}

TEST(WbtlsChainPrinter, LeafModeMatchesGolden) {
  CertificateChain chain = ChainFrom("chain.pem");
  // Stops the test on a wrong fixture before Leaf().Value() is used; the six subject and issuer
  // lines below also rely on exactly three certificates.
  ASSERT_EQ(chain.Size(), 3u);
  Certificate leaf = chain.Leaf().Value();
  CertificateChainPrinter::Options options;
  options.LegacySummary = true;
  // Leaf mode starts with a subject and issuer pair for each certificate, leaf first, and gives
  // details for the leaf alone. The doubled backslash is one character in the output: names escape
  // the semicolon, while the EV line shows the organization unescaped.
  std::vector<std::string> expected = {
      "  Subject Name: O=Leaf Org\\;Inc,CN=leaf.example.test",
      "  Issuer: O=Test Trust,CN=Test Intermediate CA",
      "  Subject Name: O=Test Trust,CN=Test Intermediate CA",
      "  Issuer: O=Test Trust,CN=Test Root CA",
      "  Subject Name: O=Test Trust,CN=Test Root CA",
      "  Issuer: O=Test Trust,CN=Test Root CA",
      "Peer leaf certificate:",
      "  X509 Version: 3",
      "  Subject Alternative Name: (DNS) leaf.example.test",
      "  Subject Alternative Name: (DNS) localhost",
      "  Subject Alternative Name: (DNS) *.leaf.example.test",
      "  SHA1: " + FactValue("mixed.facts", "sha1 Fingerprint="),
      "  SHA256: " + FactValue("mixed.facts256", "sha256 Fingerprint="),
      "  Serial: 01:23:45:67:89:AB:CD:EF",
      "  EV: Leaf Org;Inc",
      "  Must Staple: yes",
      "  Not Before: " + FactValue("mixed.facts", "notBefore="),
      "  Not After: " + FactValue("mixed.facts", "notAfter="),
      "  OCSP Responder: http://ocsp.example.test/",
      "  AIA: http://ca.example.test/inter.der",
      "  Key Usages: digitalSignature keyEncipherment ",
      "  Ext Key Usages: serverAuth clientAuth ",
  };
  for (const auto& l : PublicKeyBlock("mixed", leaf)) expected.push_back(l);
  expected.push_back("");
  expected.push_back("Legacy leaf summary:");
  // The legacy summary arrives as one element, between its heading and a closing empty line.
  expected.push_back(chain.ToLegacyString("", 0).Value());
  expected.push_back("");
  EXPECT_EQ(PrintLines(chain, options), expected);
}

TEST(WbtlsChainPrinter, FullChainModeMatchesGolden) {
  CertificateChain chain = ChainFrom("chain.pem");
  CertificateChainPrinter::Options options;
  options.FullChain = true;
  options.SkipPublicKey = true;
  options.ChainPEM = true;
  // One row per certificate, in the order they are printed: leaf, intermediate, root. An empty
  // string still yields a line holding just the label, whereas an empty dns list yields no line at
  // all.
  struct Facts {
    const char* name;
    const char* subject;
    const char* issuer;
    std::vector<std::string> dns;
    const char* serial;
    const char* ev;
    const char* must_staple;
    const char* ocsp;
    const char* aia;
    const char* root;
    const char* usages;
    const char* ext_usages;
  } facts[] = {
      {"mixed", "O=Leaf Org\\;Inc,CN=leaf.example.test", "O=Test Trust,CN=Test Intermediate CA",
       {"leaf.example.test", "localhost", "*.leaf.example.test"}, "01:23:45:67:89:AB:CD:EF", "Leaf Org;Inc", "yes",
       "http://ocsp.example.test/", "http://ca.example.test/inter.der", "no", "digitalSignature keyEncipherment ",
       "serverAuth clientAuth "},
      {"inter", "O=Test Trust,CN=Test Intermediate CA", "O=Test Trust,CN=Test Root CA", {}, "10:00", "no", "no", "",
       "", "no", "keyCertSign cRLSign ", ""},
      {"root", "O=Test Trust,CN=Test Root CA", "O=Test Trust,CN=Test Root CA", {}, "01", "no", "no", "", "", "yes",
       "keyCertSign cRLSign ", ""},
  };
  std::vector<std::string> expected;
  for (const auto& f : facts) {
    expected.push_back("Certificate Info:");
    expected.push_back(std::string("  Subject Name: ") + f.subject);
    // Full-chain mode puts the alternative names between subject and issuer, unlike leaf mode,
    // where they follow the version.
    for (const auto& d : f.dns) expected.push_back("  Subject Alternative Name: (DNS) " + d);
    expected.push_back(std::string("  Issuer: ") + f.issuer);
    expected.push_back("  X509 Version: 3");
    expected.push_back("  SHA1: " + FactValue(std::string(f.name) + ".facts", "sha1 Fingerprint="));
    expected.push_back("  SHA256: " + FactValue(std::string(f.name) + ".facts256", "sha256 Fingerprint="));
    expected.push_back(std::string("  Serial: ") + f.serial);
    expected.push_back(std::string("  EV: ") + f.ev);
    expected.push_back(std::string("  Must Staple: ") + f.must_staple);
    expected.push_back("  Not Before: " + FactValue(std::string(f.name) + ".facts", "notBefore="));
    expected.push_back("  Not After: " + FactValue(std::string(f.name) + ".facts", "notAfter="));
    expected.push_back(std::string("  OCSP Responder: ") + f.ocsp);
    expected.push_back(std::string("  AIA: ") + f.aia);
    expected.push_back(std::string("  IsRoot: ") + f.root);
    expected.push_back(std::string("  Key Usages: ") + f.usages);
    expected.push_back(std::string("  Ext Key Usages: ") + f.ext_usages);
    // The PEM text must equal the fixture file exactly and closes each certificate's block as a
    // single element.
    expected.push_back(ReadFixture(std::string(f.name) + ".pem"));
  }
  EXPECT_EQ(PrintLines(chain, options), expected);
}

TEST(WbtlsChainPrinter, SanLimitDumpsAndEmptyChains) {
  CertificateChainPrinter::Options leaf_mode;
  leaf_mode.SkipPublicKey = true;
  auto count = [](const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    // Searching backwards from position 0 can only match at the start of the line, which makes
    // this a prefix test.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  };
  auto twenty = PrintLines(ChainFrom("sans20.pem"), leaf_mode);
  // Leaf mode lists at most 12 names: with 20, it prints 12 and reports 8 omitted. Exactly 12
  // names must produce no omission line.
  EXPECT_EQ(count(twenty, "  Subject Alternative Name: (DNS) "), 12u);
  EXPECT_EQ(count(twenty, "        ... omitting 8 remaining SANs"), 1u);
  auto twelve = PrintLines(ChainFrom("sans12.pem"), leaf_mode);
  EXPECT_EQ(count(twelve, "  Subject Alternative Name: (DNS) "), 12u);
  EXPECT_EQ(count(twelve, "        ... omitting"), 0u);
  CertificateChainPrinter::Options full;
  full.FullChain = true;
  // The limit does not apply to full-chain mode, so all 20 names appear.
  EXPECT_EQ(count(PrintLines(ChainFrom("sans20.pem"), full), "  Subject Alternative Name: (DNS) "), 20u);

  EXPECT_EQ(PrintLines(CertificateChain(), CertificateChainPrinter::Options()),
            std::vector<std::string>{"leaf certificate error: no leaf certificate available"});
  CertificateChainPrinter::Options legacy_only;
  legacy_only.FullChain = true;
  legacy_only.LegacySummary = true;
  // With no certificates, full-chain mode writes no certificate block and no leaf error, leaving
  // just the legacy heading, its text and the empty line.
  EXPECT_EQ(PrintLines(CertificateChain(), legacy_only),
            (std::vector<std::string>{"Legacy leaf summary:", "empty chain", ""}));

  CertificateChainPrinter::Options dump;
  dump.LeafDebugSummary = true;
  dump.LegacySummary = true;  // not written after a dump
  auto dumped = PrintLines(ChainFrom("chain.pem"), dump);
  // Three certificates give six subject and issuer lines, and the whole dump adds one element,
  // making 7. A legacy section would raise the count.
  ASSERT_EQ(dumped.size(), 7u);
  EXPECT_EQ(dumped.back(), ChainFrom("mixed.pem").Leaf().Value().DebugSummary().Value());

  auto no_usage = PrintLines(ChainFrom("ev3.pem"), leaf_mode);
  // A certificate without key usages still gets the label, once and with nothing after it.
  EXPECT_EQ(count(no_usage, "  Key Usages: "), 1u);
  EXPECT_NE(std::find(no_usage.begin(), no_usage.end(), "  Key Usages: "), no_usage.end());
  EXPECT_NE(std::find(no_usage.begin(), no_usage.end(), "  EV: "), no_usage.end());  // EV without organization
  auto not_ev = PrintLines(ChainFrom("dv.pem"), leaf_mode);
  // The EV line has three forms: the organization, an empty value for EV without one, and "no" for
  // a certificate that is not EV.
  EXPECT_NE(std::find(not_ev.begin(), not_ev.end(), "  EV: no"), not_ev.end());
}

TEST(WbtlsChainPrinter, NeverPrintsPrivateKeys) {
  CertificateChain chain = ChainFrom("with-key.pem");
  // Without a key attached to the leaf, the checks below would pass without proving anything.
  ASSERT_TRUE(chain.Leaf().Value().PrivateKey().has_value());
  // Both modes run with every PEM option and the legacy summary on, so each path that could write
  // out the certificate is searched.
  for (bool full : {false, true}) {
    CertificateChainPrinter::Options options;
    options.FullChain = full;
    options.LeafPEM = true;
    options.ChainPEM = true;
    options.LegacySummary = true;
    for (const auto& line : PrintLines(chain, options)) {
      // The search covers the whole element, so a marker deep inside a multi-line PEM or summary
      // is found too.
      EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);
      EXPECT_EQ(line.find("priv:"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace wbtls
