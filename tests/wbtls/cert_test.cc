/*
 * Checks the certificate, pool, chain, fingerprint and key classes against fixtures generated by
 * the openssl-style script and against facts files that hold the expected values as text. Most
 * tests load a fixture by name, read it through one of the factories and compare the fields with
 * those facts, with a digest computed here directly through EVP, or with literal text. Error
 * messages are compared too, so their wording is part of what callers can rely on. One test swaps
 * the process-wide default logger and has to put it back before it ends.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "cert_fixtures.h"
#include "recording_logger.h"
#include "wbtls/cert.h"
#include "wbtls/cert_chain.h"
#include "wbtls/certpool.h"
#include "wbtls/hash.h"
#include "wbtls/key.h"
#include "wbtls/text.h"

namespace wbtls {
namespace {

using testing::FactValue;
using testing::ReadFixture;

// A failed parse is recorded without stopping the test, and an empty Certificate comes back, so
// the caller's later comparisons may fail as well. The first message, which carries the fixture's
// name, is the one to read.
Certificate Load(const std::string& name) {
  auto cert = Certificate::FromPEM(ReadFixture(name + ".pem"));
  EXPECT_TRUE(cert.Ok()) << name << ": " << (cert.IsError() ? cert.GetError()->Message() : "");
  return cert.Ok() ? cert.TakeValue() : Certificate();
}

// Digests through EVP rather than the library's own hash code, so a fault there cannot hide in
// both sides of a comparison. The text is upper-case pairs joined by colons: 32 bytes become 64
// digits and 31 colons, 95 characters.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return ToHex(std::string(reinterpret_cast<char*>(out), len)).Value();
}

// The key bits of a DER SubjectPublicKeyInfo: the content of its BIT STRING after the
// unused-bits byte. A small reader of its own, so the test does not lean on the library.
std::string KeyBits(const std::string& spki) {
  size_t pos = 0;
  // Leaves pos on the first content byte. The reads use at(), which throws on truncated input
  // instead of reading past the end.
  auto read_header = [&](unsigned char* tag, size_t* len) {
    *tag = static_cast<unsigned char>(spki.at(pos++));
    size_t l = static_cast<unsigned char>(spki.at(pos++));
    // Long form: the low seven bits say how many length bytes follow, most significant first. For
    // 82 01 22, n is 2 and l becomes 0x0122, which is 290; a first byte below 0x80 is the length
    // itself.
    if (l & 0x80) {
      int n = l & 0x7f;
      l = 0;
      while (n-- > 0) l = (l << 8) | static_cast<unsigned char>(spki.at(pos++));
    }
    *len = l;
  };
  unsigned char tag;
  size_t len;
  // Only the header is consumed, which steps into the SEQUENCE. The AlgorithmIdentifier after it
  // is skipped whole by adding its length, which leaves pos at the BIT STRING.
  read_header(&tag, &len);  // SEQUENCE
  read_header(&tag, &len);  // AlgorithmIdentifier
  pos += len;
  read_header(&tag, &len);  // BIT STRING
  EXPECT_EQ(tag, 0x03);
  // The first content byte counts the unused bits and is no part of the key. An Ed25519 key has a
  // BIT STRING of length 33, so 32 bytes are returned.
  return spki.substr(pos + 1, len - 1);
}

std::vector<std::string> DnsOf(const Certificate& c) { return c.DNSNames(); }

TEST(WbtlsCertificate, MixedLeafEveryField) {
  Certificate c = Load("mixed");
  EXPECT_TRUE(c.X509() != nullptr);
  EXPECT_EQ(c.Version(), 3);
  EXPECT_EQ(c.Subject().CommonName(), "leaf.example.test");
  EXPECT_EQ(c.Subject().OrganizationName(), "Leaf Org;Inc");
  // The summary escapes the semicolon inside the organization name, while OrganizationName() above
  // returns it as stored.
  EXPECT_EQ(c.Subject().DebugSummary(), "O=Leaf Org\\;Inc,CN=leaf.example.test");
  EXPECT_EQ(c.Issuer().CommonName(), "Test Intermediate CA");
  EXPECT_EQ(c.Issuer().OrganizationName(), "Test Trust");
  // Only the DNS entries, in certificate order (IP, e-mail and URI entries are left out).
  EXPECT_EQ(DnsOf(c), (std::vector<std::string>{"leaf.example.test", "localhost", "*.leaf.example.test"}));
  EXPECT_EQ(c.SHA1Fingerprint().Hex(), FactValue("mixed.facts", "sha1 Fingerprint="));
  EXPECT_EQ(c.SHA1Fingerprint().Type(), FingerprintType::SHA1);
  EXPECT_EQ(c.SHA1Fingerprint().Raw().size(), 20u);
  EXPECT_EQ(c.SHA256Fingerprint().Hex(), FactValue("mixed.facts256", "sha256 Fingerprint="));
  EXPECT_EQ(c.SHA256Fingerprint().Type(), FingerprintType::SHA256);
  EXPECT_EQ(c.NotBefore().ToString(), FactValue("mixed.facts", "notBefore="));
  EXPECT_EQ(c.NotBefore().ToString(), "Jan  2 03:04:05 2024 GMT");
  EXPECT_EQ(c.NotBefore().FormatDate(), "01/02/2024");
  // tm_year counts from 1900, so 2024 is 124.
  EXPECT_EQ(c.NotBefore().Tm().tm_year, 124);
  EXPECT_EQ(c.NotAfter().ToString(), "Dec 31 23:59:59 2037 GMT");
  EXPECT_EQ(c.NotAfter().FormatDate(), "12/31/2037");
  EXPECT_EQ(c.DER(), ReadFixture("mixed.der"));
  EXPECT_EQ(c.OCSPResponderURL(), "http://ocsp.example.test/");
  EXPECT_EQ(c.SerialNumber(), "01:23:45:67:89:AB:CD:EF");
  EXPECT_EQ(c.SerialNumber(), ToHex(std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8)).Value());
  EXPECT_EQ(ReplaceAll(c.SerialNumber(), ":", ""), FactValue("mixed.facts", "serial="));
  EXPECT_EQ(c.SerialNumberBytes(), std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8));
  // The subject key identifier in this fixture is the SHA-1 of the key bits, so the facts file
  // gives an independent value for the public key fingerprint. The SHA-256 form has no such field
  // and is checked against the digest of the extracted bits.
  EXPECT_EQ(c.PublicKeySHA1Fingerprint().Hex(), FactValue("mixed.facts", "Subject Key Identifier:"));
  std::string bits = KeyBits(ReadFixture("mixed.spki.der"));
  EXPECT_EQ(c.PublicKeySHA256Fingerprint().Hex(), Sha256Hex(bits));
  EXPECT_EQ(c.KeyUsages(), (std::vector<KeyUsage>{KeyUsage::DigitalSignature, KeyUsage::KeyEncipherment}));
  EXPECT_EQ(c.ExtendedKeyUsages(),
            (std::vector<ExtendedKeyUsage>{ExtendedKeyUsage::ServerAuth, ExtendedKeyUsage::ClientAuth}));
  EXPECT_TRUE(c.IsEV());
  EXPECT_TRUE(c.MustStaple());
  ASSERT_TRUE(c.PublicKey().has_value());
  EXPECT_EQ(c.PublicKey()->Type(), kKeyEC);
  EXPECT_EQ(c.PublicKey()->Encoded(), bits);  // the EC point
  EXPECT_EQ(c.CAIssuersURL(), "http://ca.example.test/inter.der");
  // The PEM held only the certificate; a private key is attached when the input carries one, as
  // the with-key and PKCS#12 cases show.
  EXPECT_FALSE(c.PrivateKey().has_value());
  EXPECT_FALSE(c.IsSelfSigned());
  EXPECT_TRUE(Load("root").IsSelfSigned());
}

TEST(WbtlsCertificate, LegacyStringOfAGeneratedChain) {
  CertPool pool;
  ASSERT_TRUE(pool.AddFromPEM(ReadFixture("chain.pem")).Ok());
  CertificateChain chain(pool.Certificates());
  ASSERT_EQ(chain.Size(), 3u);
  Certificate leaf = chain.Leaf().Value();
  // One digest over the DER of every certificate after the leaf, joined in chain order, not a
  // digest per certificate. Swapping the intermediate and the root would change it.
  std::string ca = ReplaceAll(Sha256Hex(ReadFixture("inter.der") + ReadFixture("root.der")), ":", " ");
  // Semicolons separate the fields, so those inside values turn into blanks: "host a;b" becomes
  // "host a b" and "Leaf Org;Inc" becomes "Leaf Org Inc". The colons of the fingerprints and the
  // serial number become blanks as well. The field order is fixed by this literal.
  std::string expected = "FingerPrint:" + ReplaceAll(FactValue("mixed.facts256", "sha256 Fingerprint="), ":", " ") +
                         ";FPSHA1:" + ReplaceAll(FactValue("mixed.facts", "sha1 Fingerprint="), ":", " ") +
                         ";SN:01 23 45 67 89 AB CD EF;Subject:leaf.example.test;Issuer:Test Intermediate CA"
                         ";CA FingerPrint:" + ca +
                         ";Request Host:host a b;DNS Names:leaf.example.test,localhost,*.leaf.example.test"
                         ";Error:-5;SubjectOrgName:Leaf Org Inc;IssuerOrgName:Test Trust"
                         ";ValidStart:01/02/2024;ValidExpiry:12/31/2037";
  auto text = chain.ToLegacyString("host a;b", -5);
  ASSERT_TRUE(text.Ok());
  EXPECT_EQ(text.Value(), expected);
  EXPECT_EQ(chain.CAFingerprint().Value(), ReplaceAll(ca, " ", ":"));
  // Removing the separators and comparing sizes counts them. Twelve proves that no semicolon from
  // a value got through, since one more would make a reader split the text in the wrong place.
  EXPECT_EQ(text.Value().size() - ReplaceAll(text.Value(), ";", "").size(), 12u);  // thirteen fields

  // One certificate: the CA fingerprint is the SHA-256 of nothing.
  CertificateChain single({leaf});
  std::string one = single.ToLegacyString("", 60).Value();
  EXPECT_NE(one.find(";CA FingerPrint:E3 B0 C4 42 98 FC 1C 14 9A FB F4 C8 99 6F B9 24 27 AE 41 E4 64 9B 93 4C A4 95 "
                     "99 1B 78 52 B8 55;Request Host:;"),
            std::string::npos);
  EXPECT_NE(one.find(";Error:60;"), std::string::npos);
  // Without a leaf there is nothing to describe, so the result is an error rather than a text of
  // empty fields.
  EXPECT_EQ(CertificateChain().ToLegacyString("", 0).GetError()->Message(), "empty chain");
}

// The common name is put in front of the DNS names unless it is already among them. For "emptydns"
// the names are "" and "after.empty" and the common name is "first.example.test", giving
// "first.example.test,,after.empty": the empty name keeps its place between two commas. The
// semicolon closing each expected text makes sure nothing follows the last name.
TEST(WbtlsCertificate, LegacyDnsFieldRules) {
  struct Case {
    const char* name;
    const char* dns_field;
  } cases[] = {
      {"mixed", ";DNS Names:leaf.example.test,localhost,*.leaf.example.test;"},  // CN among the names
      {"ev3", ";DNS Names:ev3.example.test;"},                                    // no DNS names: CN alone
      {"zero", ";DNS Names:;"},                                                   // neither
      {"sans12", ";DNS Names:n01.test,n02.test,n03.test,n04.test,n05.test,n06.test,n07.test,n08.test,n09.test,"
                 "n10.test,n11.test,n12.test;"},
      {"emptydns", ";DNS Names:first.example.test,,after.empty;"},  // CN in front of the names
  };
  for (const auto& c : cases) {
    CertificateChain chain({Load(c.name)});
    auto text = chain.ToLegacyString("", 0);
    ASSERT_TRUE(text.Ok()) << c.name;
    EXPECT_NE(text.Value().find(c.dns_field), std::string::npos) << c.name << ": " << text.Value();
  }
}

// Absent extensions read as empty lists, empty strings or false, not as errors, so callers can ask
// for any field of a parsed certificate.
TEST(WbtlsCertificate, EdgeCertificates) {
  Certificate ev3 = Load("ev3");
  EXPECT_TRUE(ev3.IsEV());
  EXPECT_FALSE(ev3.MustStaple());
  EXPECT_TRUE(ev3.KeyUsages().empty());
  EXPECT_TRUE(ev3.ExtendedKeyUsages().empty());
  EXPECT_EQ(ev3.OCSPResponderURL(), "");
  EXPECT_EQ(ev3.CAIssuersURL(), "");

  // Having a policy or a TLS feature extension is not enough for either flag; the identifiers
  // inside decide.
  Certificate dv = Load("dv");
  EXPECT_FALSE(dv.IsEV());         // only the domain-validated identifier
  EXPECT_FALSE(dv.MustStaple());   // TLS feature 17 only

  Certificate two_cn = Load("emptydns");
  EXPECT_EQ(two_cn.Subject().CommonName(), "first.example.test");
  EXPECT_EQ(two_cn.Subject().OrganizationName(), "");
  // An empty DNS entry is kept, so the list still mirrors the certificate entry by entry.
  EXPECT_EQ(DnsOf(two_cn), (std::vector<std::string>{"", "after.empty"}));

  // A serial number may yield no bytes at all, and its hex text is then empty too. Code that uses
  // the serial as a key or shows it must allow for that.
  Certificate zero = Load("zero");
  EXPECT_EQ(zero.SerialNumber(), "");
  EXPECT_EQ(zero.SerialNumberBytes(), "");
  EXPECT_EQ(zero.Subject().CommonName(), "");
  EXPECT_EQ(zero.Subject().OrganizationName(), "No Common Name");

  // A NUL inside a DNS name makes the whole certificate fail, not just that name. Any reader
  // treating the name as a C string would stop at the NUL and see a different, shorter host.
  auto nul = Certificate::FromDER(ReadFixture("nul.der"));
  ASSERT_TRUE(nul.IsError());
  EXPECT_EQ(nul.GetError()->Message(),
            "certificate error: malformed certificate, NUL character in DNS name code: SSL_ERROR_NONE");
  // The refusal comes from the library's own check rather than from a TLS call, so the code is 0,
  // the value of SSL_ERROR_NONE in the message.
  EXPECT_EQ(CodeOf(nul.GetError()), 0);
}

// What Encoded() returns depends on the key type: the raw 32 bytes for Ed25519 and the
// RSAPublicKey structure for RSA, both equal to the BIT STRING content. A key reported as
// kKeyOther gives the whole SubjectPublicKeyInfo instead.
TEST(WbtlsCertificate, EdwardsAndRSAKeys) {
  Certificate ed25519 = Load("ed25519");
  ASSERT_TRUE(ed25519.PublicKey().has_value());
  EXPECT_EQ(ed25519.PublicKey()->Type(), kKeyEd25519);
  EXPECT_EQ(ed25519.PublicKey()->Encoded(), KeyBits(ReadFixture("ed25519.spki.der")));
  EXPECT_EQ(ed25519.PublicKey()->Encoded().size(), 32u);
  EXPECT_EQ(ed25519.PublicKeySHA1Fingerprint().Hex(), FactValue("ed25519.facts", "Subject Key Identifier:"));

  // OpenSSL 3.0 has no type-specific DER form for Ed448: the key exports as SubjectPublicKeyInfo.
  Certificate ed448 = Load("ed448");
  ASSERT_TRUE(ed448.PublicKey().has_value());
  EXPECT_EQ(ed448.PublicKey()->Type(), kKeyOther);
  EXPECT_EQ(ed448.PublicKey()->Encoded(), ReadFixture("ed448.spki.der"));
  EXPECT_EQ(ed448.SHA256Fingerprint().Hex(), FactValue("ed448.facts256", "sha256 Fingerprint="));
  // The fingerprint covers the key bits even here, where Encoded() returns the longer
  // SubjectPublicKeyInfo. Hashing Encoded() would therefore give a different value for this key.
  EXPECT_EQ(ed448.PublicKeySHA256Fingerprint().Hex(), Sha256Hex(KeyBits(ReadFixture("ed448.spki.der"))));

  Certificate rsa = Load("rsa");
  ASSERT_TRUE(rsa.PublicKey().has_value());
  EXPECT_EQ(rsa.PublicKey()->Type(), kKeyRSA);
  EXPECT_EQ(rsa.PublicKey()->Encoded(), KeyBits(ReadFixture("rsa.spki.der")));  // RSAPublicKey DER
  EXPECT_EQ(rsa.ExtendedKeyUsages(), (std::vector<ExtendedKeyUsage>{ExtendedKeyUsage::ServerAuth}));
}

TEST(WbtlsCertificate, DerFactoryAndSerializedDetection) {
  std::string der = ReadFixture("mixed.der");
  auto exact = Certificate::FromDER(der);
  ASSERT_TRUE(exact.Ok());
  EXPECT_EQ(exact.Value().DER(), der);
  EXPECT_EQ(exact.Value().SHA256Fingerprint().Hex(), FactValue("mixed.facts256", "sha256 Fingerprint="));
  // The trailers are text, a single NUL byte and a second valid certificate. The NUL is built with
  // a count because a plain "\0" literal would convert to an empty string and test nothing.
  for (const std::string& trailer : {std::string("xyz"), std::string(1, '\0'), der}) {
    auto with_trailer = Certificate::FromDER(der + trailer);  // bytes after the certificate are refused
    ASSERT_TRUE(with_trailer.IsError());
    EXPECT_EQ(with_trailer.GetError()->Message().rfind("certificate error: bytes after the DER certificate data", 0),
              0u)
        << with_trailer.GetError()->Message();
  }

  // Only the start of the message is compared, so whatever detail follows it may vary.
  auto bad = Certificate::FromDER("not a certificate");
  ASSERT_TRUE(bad.IsError());
  EXPECT_EQ(bad.GetError()->Message().rfind("certificate error: unable to parse DER certificate data code: "
                                            "SSL_ERROR_NONE",
                                            0),
            0u);

  auto detected = Certificate::FromSerialized(der);
  ASSERT_TRUE(detected.Ok());
  EXPECT_EQ(detected.Value().SerialNumber(), "01:23:45:67:89:AB:CD:EF");
  // With no format given, a DER PKCS#7 object holding one certificate is recognized as well as a
  // bare certificate.
  EXPECT_TRUE(Certificate::FromSerialized(ReadFixture("one.p7b")).Ok());
  // The explicit length keeps the NUL in the third byte from ending the string: four bytes plus
  // the eight of " garbage" make 12.
  auto random = Certificate::FromSerialized(std::string("\x13\x37\x00\xfe garbage", 12));
  ASSERT_TRUE(random.IsError());
  EXPECT_EQ(random.GetError()->Message(), "certificate error: unable to parse serialized data code: SSL_ERROR_NONE");
  auto no_password = Certificate::FromSerialized(ReadFixture("leaf.p12"), CertificateFormat::PKCS12);
  EXPECT_EQ(no_password.GetError()->Message(),
            "certificate error: password required for PKCS12 format code: SSL_ERROR_NONE");
  // A format value outside the enumeration ends in the same error as undetectable data, even
  // though these bytes are a valid certificate.
  auto bad_format = Certificate::FromSerialized(der, static_cast<CertificateFormat>(9));
  EXPECT_EQ(bad_format.GetError()->Message(),
            "certificate error: unable to parse serialized data code: SSL_ERROR_NONE");
  EXPECT_TRUE(Certificate::FromSerialized(ReadFixture("leaf.p12"), CertificateFormat::PKCS12,
                                          std::string("fixture-pass"))
                  .Ok());
}

TEST(WbtlsCertificate, PEMFactoryAndPool) {
  auto logger = std::make_shared<testing::RecordingLogger>();
  // The default logger is shared by the whole process. It is reset below once the log lines have
  // been checked, so that later tests do not write into this recorder.
  SetDefaultLogger(logger);

  EXPECT_EQ(Certificate::FromPEM("").GetError()->Message(), "no certs found");
  EXPECT_EQ(Certificate::FromPEM("no pem block here").GetError()->Message(), "no certs found");
  // The factory wants exactly one distinct certificate: none and several are separate errors,
  // while repeated copies of one certificate pass, as the next check shows.
  EXPECT_EQ(Certificate::FromPEM(ReadFixture("two.pem")).GetError()->Message(), "too many certs");
  EXPECT_TRUE(Certificate::FromPEM(ReadFixture("twice.pem")).Ok());

  // One unreadable certificate beside a good one: the good one is the result, the bad one logged.
  auto good = Certificate::FromPEM(ReadFixture("bad-and-good.pem"));
  ASSERT_TRUE(good.Ok());
  EXPECT_EQ(good.Value().Subject().CommonName(), "leaf.example.test");
  EXPECT_TRUE(logger->Contains(
      "AddFromPEM: failed to parse cert info: certificate error: malformed certificate, NUL character in DNS name"));

  // A key alone: skipped with its log line, the call succeeds with nothing added.
  CertPool keys;
  EXPECT_TRUE(keys.AddFromPEM(ReadFixture("key-only.pem")).Ok());
  EXPECT_EQ(keys.Size(), 0u);
  EXPECT_TRUE(logger->Contains("AddFromPEM: failed to parse cert info: no x509 pointer set"));
  SetDefaultLogger(nullptr);

  // A key in the same PEM text is attached to the certificate it accompanies.
  auto with_key = Certificate::FromPEM(ReadFixture("with-key.pem"));
  ASSERT_TRUE(with_key.Ok());
  ASSERT_TRUE(with_key.Value().PrivateKey().has_value());
  EXPECT_EQ(with_key.Value().PrivateKey()->Type(), kKeyEC);

  CertPool pool;
  // Empty text is fine for a pool, which simply gains nothing, whereas Certificate::FromPEM above
  // has to produce a certificate and fails on it.
  EXPECT_TRUE(pool.AddFromPEM("").Ok());
  ASSERT_TRUE(pool.AddFromPEM(ReadFixture("chain.pem")).Ok());
  ASSERT_TRUE(pool.AddFromPEM(ReadFixture("twice.pem")).Ok());
  // The chain brings three certificates; the second file adds only one already present, so the
  // size stays at 3.
  EXPECT_EQ(pool.Size(), 3u);
  EXPECT_TRUE(pool.Contains(Load("inter")));
  EXPECT_FALSE(pool.Contains(Load("ev3")));
  EXPECT_TRUE(pool.ContainsSubject(Load("inter").Subject()));
  // Subjects are matched by name, so the issuer name of the leaf finds the intermediate without
  // the intermediate itself being at hand.
  EXPECT_TRUE(pool.ContainsSubject(Load("mixed").Issuer()));
  EXPECT_FALSE(pool.ContainsSubject(Load("ev3").Subject()));
  auto store = pool.ToX509Store();
  ASSERT_TRUE(store.Ok());
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.Value().get())), 3);
  EXPECT_TRUE(CertPool().ToX509Store().Ok());
}

TEST(WbtlsCertificate, PKCS7Bundles) {
  CertPool der_pool;
  ASSERT_TRUE(der_pool.AddFromPKCS7(ReadFixture("chain.p7b"), CertificateFormat::PKCS7DER).Ok());
  ASSERT_EQ(der_pool.Size(), 3u);
  // The pool keeps the order of the bundle, and this puts the leaf first. CertificateChain depends
  // on that when it is built from Certificates().
  EXPECT_EQ(der_pool.Certificates()[0].Subject().CommonName(), "leaf.example.test");
  CertPool pem_pool;
  ASSERT_TRUE(pem_pool.AddFromPKCS7(ReadFixture("chain.p7.pem"), CertificateFormat::PKCS7PEM).Ok());
  EXPECT_EQ(pem_pool.Size(), 3u);
  EXPECT_TRUE(Certificate::FromPKCS7(ReadFixture("one.p7b"), CertificateFormat::PKCS7DER).Ok());
  EXPECT_EQ(Certificate::FromPKCS7(ReadFixture("chain.p7b"), CertificateFormat::PKCS7DER).GetError()->Message(),
            "too many certs");
  // A signed-data object without certificates (the encoder leaves the empty set out).
  EXPECT_EQ(Certificate::FromPKCS7(ReadFixture("empty.p7b"), CertificateFormat::PKCS7DER).GetError()->Message(),
            "certificate error: no certs found in PKCS7 data code: SSL_ERROR_NONE");
  // An object of a type other than signed-data decodes properly but offers no certificates, so it
  // gives the same error as an empty set; bytes that do not decode get the "unable to read"
  // message below.
  auto enveloped = Certificate::FromPKCS7(ReadFixture("enveloped.p7"), CertificateFormat::PKCS7DER);
  ASSERT_TRUE(enveloped.IsError());
  EXPECT_EQ(enveloped.GetError()->Message(),
            "certificate error: no certs found in PKCS7 data code: SSL_ERROR_NONE");
  auto garbage = Certificate::FromPKCS7("garbage", CertificateFormat::PKCS7DER);
  EXPECT_EQ(garbage.GetError()->Message().rfind("certificate error: unable to read PKCS7 data code: SSL_ERROR_NONE", 0),
            0u);
}

// PrivateKey::FromPKCS12 splits a bundle into key, leaf and remaining certificates, and the leaf
// carries the key as well. A pool flattens the same file, so one leaf and one other certificate
// become two entries with the leaf first.
TEST(WbtlsCertificate, PKCS12Bundles) {
  auto chain = PrivateKey::FromPKCS12(ReadFixture("chain.p12"), "fixture-pass");
  ASSERT_TRUE(chain.Ok()) << chain.GetError()->Message();
  ASSERT_TRUE(chain.Value().leaf);
  ASSERT_TRUE(chain.Value().key);
  ASSERT_TRUE(chain.Value().leaf->PrivateKey().has_value());
  EXPECT_TRUE(*chain.Value().leaf->PrivateKey() == *chain.Value().key);
  ASSERT_EQ(chain.Value().certificates.size(), 1u);
  EXPECT_EQ(chain.Value().certificates[0].Subject().CommonName(), "Test Intermediate CA");

  CertPool pool;
  ASSERT_TRUE(pool.AddFromPKCS12(ReadFixture("chain.p12"), std::string("fixture-pass")).Ok());
  ASSERT_EQ(pool.Size(), 2u);
  EXPECT_EQ(pool.Certificates()[0].Subject().CommonName(), "leaf.example.test");
  EXPECT_TRUE(pool.Certificates()[0].PrivateKey().has_value());
  EXPECT_EQ(Certificate::FromPKCS12(ReadFixture("chain.p12"), std::string("fixture-pass")).GetError()->Message(),
            "too many certs");

  auto leaf = Certificate::FromPKCS12(ReadFixture("leaf.p12"), std::string("fixture-pass"));
  ASSERT_TRUE(leaf.Ok());
  EXPECT_TRUE(leaf.Value().PrivateKey().has_value());
  // The key in the file matches the certificate's public key.
  EXPECT_TRUE(*leaf.Value().PrivateKey() == *leaf.Value().PublicKey());

  auto certs_only = PrivateKey::FromPKCS12(ReadFixture("certs-only.p12"), "fixture-pass");
  ASSERT_TRUE(certs_only.Ok());
  EXPECT_FALSE(certs_only.Value().key);
  // Without a key nothing marks one certificate as the leaf, so the test accepts either placement
  // and checks only that all three arrive.
  size_t total = certs_only.Value().certificates.size() + (certs_only.Value().leaf ? 1 : 0);
  EXPECT_EQ(total, 3u);
  if (certs_only.Value().leaf) {
    EXPECT_FALSE(certs_only.Value().leaf->PrivateKey().has_value());
  }

  // A wrong password fails at the parse step, after the file was decoded; bytes that are no
  // PKCS#12 structure already fail at the read step and get another message.
  auto wrong = PrivateKey::FromPKCS12(ReadFixture("chain.p12"), "wrong");
  ASSERT_TRUE(wrong.IsError());
  EXPECT_EQ(wrong.GetError()->Message().rfind("certificate error: unable to parse PKCS12 data code: SSL_ERROR_NONE", 0),
            0u);
  auto junk = PrivateKey::FromPKCS12("junk", "x");
  EXPECT_EQ(junk.GetError()->Message().rfind("certificate error: unable to read PKCS12 data", 0), 0u);
}

TEST(WbtlsCertificate, OversizedInputIsRefused) {
  // One byte over the limit. The filler is not valid in any of these formats, so getting the size
  // message instead of a parse error shows that the size is checked first.
  std::string huge(kMaxCertificateInputBytes + 1, 'A');
  EXPECT_EQ(Certificate::FromDER(huge).GetError()->Message(), "certificate data too large");
  EXPECT_EQ(Certificate::FromPEM(huge).GetError()->Message(), "certificate data too large");
  EXPECT_EQ(Certificate::FromPKCS7(huge, CertificateFormat::PKCS7DER).GetError()->Message(),
            "certificate data too large");
  EXPECT_EQ(PrivateKey::FromPKCS12(huge, "").GetError()->Message(), "certificate data too large");
}

TEST(WbtlsCertificate, FingerprintsAndNames) {
  EXPECT_EQ(Fingerprint::FromRaw(FingerprintType::SHA1, std::string(32, 'a')).GetError()->Message(),
            "invalid fingerprint size for SHA1 len: 32");
  EXPECT_EQ(Fingerprint::FromRaw(FingerprintType::SHA256, std::string(20, 'a')).GetError()->Message(),
            "invalid fingerprint size for SHA256 len: 20");
  // The length rule is tied to the known types: SHA1 needs 20 bytes and SHA256 needs 32, while an
  // unknown type is accepted with any length, here 3.
  EXPECT_TRUE(Fingerprint::FromRaw(static_cast<FingerprintType>(5), "abc").Ok());
  Certificate c = Load("mixed");
  Fingerprint sha1 = c.SHA1Fingerprint();
  // Twenty bytes give 40 hex digits and 19 separators, 59 characters; the bare form below has just
  // the 40 digits.
  EXPECT_EQ(sha1.ToString(FingerprintFormat::Colons).size(), 59u);
  EXPECT_EQ(sha1.ToString(FingerprintFormat::Blanks), ReplaceAll(sha1.Hex(), ":", " "));
  EXPECT_EQ(sha1.ToString(FingerprintFormat::Bare).size(), 40u);
  // An unknown format falls back to the colon form rather than failing.
  EXPECT_EQ(sha1.ToString(static_cast<FingerprintFormat>(7)), sha1.Hex());
  EXPECT_EQ(Fingerprint().Type(), FingerprintType::SHA256);
  EXPECT_EQ(KeyUsageName(KeyUsage::CRLSign), "cRLSign");
  EXPECT_EQ(KeyUsageName(KeyUsage::DecipherOnly), "decipherOnly");
  EXPECT_EQ(KeyUsageName(static_cast<KeyUsage>(9)), "???");
  EXPECT_EQ(ExtendedKeyUsageName(ExtendedKeyUsage::OCSPSigning), "OCSPSigning");
  EXPECT_EQ(ExtendedKeyUsageName(static_cast<ExtendedKeyUsage>(6)), "???");
  EXPECT_EQ(Certificate::FromX509(static_cast<::X509*>(nullptr)).GetError()->Message(), "invalid x509 ptr");
  EXPECT_EQ(Certificate::FromX509Info(nullptr).GetError()->Message(), "invalid x509 info ptr");
  auto dump = c.DebugSummary();
  ASSERT_TRUE(dump.Ok());
  EXPECT_NE(dump.Value().find("Serial Number"), std::string::npos);
  // The PEM output matches the fixture byte for byte, including line breaks, so it can replace the
  // file it came from.
  EXPECT_EQ(c.ToPEM().Value(), ReadFixture("mixed.pem"));
}

TEST(WbtlsCertificateChain, AccessorsAndStacks) {
  CertificateChain empty;
  EXPECT_EQ(empty.Leaf().GetError()->Message(), "no leaf certificate available");
  EXPECT_EQ(empty.Issuer().GetError()->Message(), "no issuer certificate on empty chain");
  EXPECT_EQ(empty.Root().GetError()->Message(), "no root certificate on empty chain");
  // Dropping the leaf of an empty chain gives another empty chain, unlike the three accessors
  // above, which return errors.
  EXPECT_TRUE(empty.WithoutLeaf().Empty());

  CertificateChain one({Load("mixed")});
  // With a single certificate Issuer() returns that certificate itself, so success does not prove
  // that a separate issuer is present.
  EXPECT_EQ(one.Issuer().Value().Subject().CommonName(), "leaf.example.test");

  CertPool pool;
  ASSERT_TRUE(pool.AddFromPEM(ReadFixture("chain.pem")).Ok());
  CertificateChain chain(pool.Certificates());
  EXPECT_EQ(chain.Issuer().Value().Subject().CommonName(), "Test Intermediate CA");
  EXPECT_EQ(chain.Root().Value().Subject().CommonName(), "Test Root CA");
  EXPECT_EQ(chain.WithoutLeaf().Size(), 2u);
  auto stack = chain.ToX509Stack();
  ASSERT_TRUE(stack.Ok());
  ASSERT_EQ(sk_X509_num(stack.Value().get()), 3);
  // The stack holds the very X509 objects of the chain, not copies, which the pointer comparison
  // proves.
  EXPECT_EQ(sk_X509_value(stack.Value().get(), 1), chain.Certificates()[1].X509().get());
  auto back = CertificateChain::FromX509Stack(stack.Value().get());
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back.Value().Size(), 3u);
  EXPECT_EQ(back.Value().Leaf().Value().SHA256Fingerprint().Raw(), chain.Leaf().Value().SHA256Fingerprint().Raw());
  // A null stack counts as an empty chain, not as an error.
  EXPECT_TRUE(CertificateChain::FromX509Stack(nullptr).Value().Empty());
}

// Each call makes a new X509 object even for the same bytes, which lets the test below tell
// handles apart. The result is null when the bytes do not parse.
X509_Ptr ParseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return WrapX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Records handed out again from the recent-record cache are the records a fresh parse gives,
// bound to the object asked about; failures are never kept.
TEST(WbtlsCertificate, RecentRecordsEqualFreshOnesOnTheGivenHandle) {
  for (const std::string name : {"mixed", "inter", "root"}) {
    const std::string der = ReadFixture(name + ".der");
    auto fresh = Certificate::FromDER(der);
    ASSERT_TRUE(fresh.Ok()) << name;
    // By the second round the record has been asked for before, but the handle is a new object.
    // The pointer check then shows that the result refers to the caller's object and not to the
    // one from the first round.
    for (int round = 0; round < 2; ++round) {
      X509_Ptr handle = ParseDer(der);
      ASSERT_TRUE(handle) << name;
      auto recent = Certificate::FromX509Recent(handle);
      ASSERT_TRUE(recent.Ok()) << name;
      const Certificate& r = recent.Value();
      EXPECT_EQ(r.X509().get(), handle.get()) << name;
      EXPECT_EQ(r.DER(), der);
      EXPECT_EQ(r.SHA256Fingerprint().Raw(), fresh.Value().SHA256Fingerprint().Raw());
      EXPECT_EQ(r.Subject().CommonName(), fresh.Value().Subject().CommonName());
      EXPECT_EQ(r.DNSNames(), fresh.Value().DNSNames());
      EXPECT_EQ(r.SerialNumber(), fresh.Value().SerialNumber());
      EXPECT_EQ(r.NotAfter().ToString(), fresh.Value().NotAfter().ToString());
      EXPECT_EQ(r.PublicKeySHA256Fingerprint().Raw(), fresh.Value().PublicKeySHA256Fingerprint().Raw());
      auto by_der = Certificate::FromDERRecent(der);
      ASSERT_TRUE(by_der.Ok());
      EXPECT_EQ(by_der.Value().SHA1Fingerprint().Raw(), fresh.Value().SHA1Fingerprint().Raw());
    }
  }
  // Another certificate's bytes never meet this one's record.
  EXPECT_NE(Certificate::FromDERRecent(ReadFixture("inter.der")).Value().SHA256Fingerprint().Raw(),
            Certificate::FromDERRecent(ReadFixture("root.der")).Value().SHA256Fingerprint().Raw());
  // The second attempt must fail with the same message as the first, so a failure neither turns
  // into a record nor changes its text.
  for (int round = 0; round < 2; ++round) {
    auto broken = Certificate::FromDERRecent("not a certificate");
    ASSERT_TRUE(broken.IsError());
    EXPECT_EQ(broken.GetError()->Message().rfind("certificate error: unable to parse DER certificate data", 0), 0u)
        << broken.GetError()->Message();
  }
  EXPECT_TRUE(Certificate::FromX509Recent(nullptr).IsError());
}

TEST(WbtlsKeys, HashingSigningAndEquality) {
  // A caller-chosen output length belongs to the extendable-output functions, so asking SHA-256
  // for 8 bytes is an error rather than a shortened digest.
  EXPECT_EQ(Hash("abc", 8, kHashSHA256).GetError()->Message(), "invalid hash algorithm for finalize type");
  auto shake = Hash("abc", 8, kHashSHAKE128);
  ASSERT_TRUE(shake.Ok());
  EXPECT_EQ(ToHex(shake.Value()).Value(), "58:81:09:2D:D8:18:BF:5C");  // SHAKE128("abc"), first 8 bytes
  Hasher hasher(kHashSHAKE256);
  unsigned char out[16];
  EXPECT_TRUE(hasher.Update("x", 1).Ok());
  EXPECT_TRUE(hasher.FinalizeXOF(out, sizeof(out)).Ok());
  // Finalizing ends the hasher's use: neither a second finalize nor a further update is accepted,
  // and both give the same message.
  EXPECT_EQ(hasher.FinalizeXOF(out, sizeof(out)).GetError()->Message(), "hasher already finalized");
  EXPECT_EQ(hasher.Update("x", 1).GetError()->Message(), "hasher already finalized");

  for (const char* name : {"mixed", "ed25519", "ed448", "rsa"}) {
    std::string pem = ReadFixture(std::string(name) + ".key");
    // The memory BIO reads straight from pem without copying it, so the string has to outlive the
    // BIO.
    UniqueBIO bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(raw, nullptr) << name;
    auto priv = PrivateKey::FromPKey(WrapPKey(raw));
    ASSERT_TRUE(priv.Ok()) << name << ": " << priv.GetError()->Message();
    auto sig = priv.Value().Sign("message");
    ASSERT_TRUE(sig.Ok()) << name << ": " << sig.GetError()->Message();
    // The certificate's public key belongs to the private key file of the same name, so a
    // signature made with one verifies with the other.
    Certificate cert = Load(name);
    ASSERT_TRUE(cert.PublicKey().has_value());
    EXPECT_TRUE(cert.PublicKey()->Verify("message", sig.Value()).Ok()) << name;
    EXPECT_EQ(cert.PublicKey()->Verify("other", sig.Value()).GetError()->Message(), "verification failed") << name;
    // A public key compares equal to a private key when both belong to the same pair, so the
    // comparison rests on the public part.
    EXPECT_TRUE(*cert.PublicKey() == priv.Value()) << name;
    EXPECT_FALSE(*cert.PublicKey() == *Load("ev3").PublicKey()) << name;
    EXPECT_FALSE(priv.Value().Encoded().empty());
  }

  // X25519 is for key agreement only. The key loads and exports its 32 raw bytes, but Sign() has
  // to refuse it with a message of its own.
  EVP_PKEY* x25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_NE(x25519, nullptr);
  auto xkey = PrivateKey::FromPKey(WrapPKey(x25519));
  ASSERT_TRUE(xkey.Ok());
  EXPECT_EQ(xkey.Value().Type(), kKeyX25519);
  EXPECT_EQ(xkey.Value().Encoded().size(), 32u);
  EXPECT_EQ(xkey.Value().Sign("m").GetError()->Message(), "unsupported key type for signing");
  EXPECT_EQ(PrivateKey::FromPKey(nullptr).GetError()->Message(), "attempting to extract from null key");
  EXPECT_EQ(PublicKey::FromPKey(nullptr).GetError()->Message(), "unable to create key from null pkey");

  auto summary = Load("mixed").PublicKey()->DebugSummary();
  ASSERT_TRUE(summary.Ok());
  EXPECT_NE(summary.Value().find("prime256v1"), std::string::npos);
  // The printed form ends without a line break, so callers can put it inside a longer line of
  // text.
  EXPECT_NE(summary.Value().back(), '\n');
}

}  // namespace
}  // namespace wbtls
