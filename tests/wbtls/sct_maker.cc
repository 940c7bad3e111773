/*
 * Builds signed certificate timestamps with OpenSSL and packs them for the two ways a test server
 * can deliver them: embedded in a certificate or sent in a TLS extension. MakeLog supplies the
 * signing key, and MakeSCT signs an entry the caller has already framed. EmbedSCTs prepares that
 * entry itself from the issuer key hash and the certificate body, then signs the certificate
 * again. ServerInfoPEM only wraps finished SCTs in nested lengths. Nothing is shared between calls
 * except the key inside a TestLog, which its copies hold jointly.
 */
#include "sct_maker.h"

#include <openssl/ct.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace wbtls_test {
namespace {

// The TLS extension number of signed certificate timestamps.
constexpr uint64_t kSCTExtensionType = 18;

// Appends the low `bytes` bytes, highest first: 300 in two bytes becomes 01 2c. Higher bits are
// dropped silently, so the value must fit the field.
void PutBigEndian(Bytes& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string Base64(const Bytes& data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. For 91 bytes that is 4 * 31 + 1 = 125, cut to 124 below.
  std::string b64(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  b64.resize(static_cast<size_t>(written));
  return b64;
}

}  // namespace

Bytes Sha256(const Bytes& data) {
  // The result is 32 raw bytes, not hex, and may hold zeros, so it is built with an explicit
  // length.
  unsigned char digest[32];
  EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
  return Bytes(reinterpret_cast<char*>(digest), sizeof(digest));
}

TestLog MakeLog(const std::string& description) {
  TestLog log;
  log.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  // The first call only measures. The second writes and moves its pointer past the end, which is
  // why it gets a copy of the buffer address.
  int n = i2d_PUBKEY(log.key.get(), nullptr);
  Bytes spki(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(spki.data());
  i2d_PUBKEY(log.key.get(), &p);
  log.id = Sha256(spki);
  log.base64 = Base64(spki);
  log.description = description;
  return log;
}

// The entry is signed exactly as given, so the caller must frame it: a certificate behind its
// 24-bit length, or the issuer key hash followed by the length-prefixed TBS.
Bytes MakeSCT(const TestLog& log, int entry_type, const Bytes& entry, uint64_t timestamp_ms) {
  Bytes signed_data;
  signed_data += '\0';  // version 1
  signed_data += '\0';  // certificate timestamp
  PutBigEndian(signed_data, timestamp_ms, 8);
  PutBigEndian(signed_data, static_cast<uint64_t>(entry_type), 2);
  signed_data += entry;
  PutBigEndian(signed_data, 0, 2);  // no extensions
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t sig_len = 0;
  EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, log.key.get());
  // With no buffer this returns the largest possible size. A DER-encoded ECDSA signature varies in
  // length, so the buffer is cut to the real size after the second call.
  EVP_DigestSign(md.get(), nullptr, &sig_len, reinterpret_cast<const unsigned char*>(signed_data.data()),
                 signed_data.size());
  Bytes sig(sig_len, '\0');
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                 reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size());
  sig.resize(sig_len);
  Bytes sct;
  sct += '\0';
  sct += log.id;
  // Timestamp and empty extensions must repeat what was signed above, or the signature will not
  // verify.
  PutBigEndian(sct, timestamp_ms, 8);
  PutBigEndian(sct, 0, 2);
  sct += '\x04';  // SHA-256
  sct += '\x03';  // ECDSA
  PutBigEndian(sct, sig.size(), 2);
  sct += sig;
  return sct;
}

// For a body of 1000 bytes the prefix is 00 03 e8. Bodies of 16 MiB or more do not fit.
Bytes WithLength24(const Bytes& body) {
  Bytes out;
  PutBigEndian(out, body.size(), 3);
  return out + body;
}

Bytes IssuerKeyHash(const wbtls::Certificate& issuer) {
  // The key belongs to the certificate and must not be freed here.
  X509_PUBKEY* key = X509_get_X509_PUBKEY(issuer.X509().get());
  int n = i2d_X509_PUBKEY(key, nullptr);
  Bytes der(static_cast<size_t>(n > 0 ? n : 0), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_PUBKEY(key, &p);
  return Sha256(der);
}

wbtls::Certificate EmbedSCTs(const wbtls::Certificate& leaf, const wbtls::Certificate& issuer,
                             const std::string& issuer_key_file, const std::vector<const TestLog*>& logs,
                             uint64_t timestamp_ms, std::vector<Bytes>* scts) {
  // Works on a duplicate, so the caller's leaf stays as it was.
  X509* x = X509_dup(leaf.X509().get());
  // The TBS is encoded before the SCT extension is added, because the logs sign the certificate
  // body without it.
  int n = i2d_re_X509_tbs(x, nullptr);
  Bytes tbs(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(tbs.data());
  i2d_re_X509_tbs(x, &p);
  const Bytes key_hash = IssuerKeyHash(issuer);
  STACK_OF(SCT)* stack = sk_SCT_new_null();
  for (const TestLog* log : logs) {
    Bytes raw = MakeSCT(*log, kPrecertEntry, key_hash + WithLength24(tbs), timestamp_ms);
    scts->push_back(raw);
    // o2i_SCT advances the pointer it is given, so it gets a separate one and `raw` stays intact.
    const auto* q = reinterpret_cast<const unsigned char*>(raw.data());
    sk_SCT_push(stack, o2i_SCT(nullptr, &q, static_cast<long>(raw.size())));
  }
  // The extension receives an encoding of the list, so the stack and its SCTs are still ours to
  // free.
  X509_add1_ext_i2d(x, NID_ct_precert_scts, stack, 0, 0);
  SCT_LIST_free(stack);
  BIO* bio = BIO_new_file(issuer_key_file.c_str(), "r");
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // Signing comes last because it must cover the new extension; the old signature no longer fits
  // the changed body.
  const bool signed_ok = key != nullptr && X509_sign(x, key, EVP_sha256()) > 0;
  EVP_PKEY_free(key);
  if (!signed_ok) {
    X509_free(x);
    return wbtls::Certificate();
  }
  auto cert = wbtls::Certificate::FromX509(x);
  return cert.Ok() ? cert.TakeValue() : wbtls::Certificate();
}

// Lengths nest from the inside out. One SCT of 120 bytes gives a list of 122, extension data of
// 124 and, with 8 bytes of context, type and length, 132 in all.
std::string ServerInfoPEM(const std::vector<Bytes>& scts) {
  Bytes list;
  for (const Bytes& sct : scts) {
    PutBigEndian(list, sct.size(), 2);
    list += sct;
  }
  Bytes data;
  PutBigEndian(data, list.size(), 2);
  data += list;
  // The second form of the file names the messages that carry the extension: TLS 1.3 sends it
  // with the certificate, TLS 1.2 in the server hello.
  Bytes extension;
  PutBigEndian(extension, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | SSL_EXT_TLS1_3_CERTIFICATE, 4);
  PutBigEndian(extension, kSCTExtensionType, 2);
  PutBigEndian(extension, data.size(), 2);
  extension += data;
  // OpenSSL tells the form with the 4-byte context from the older one by this SERVERINFOV2 prefix.
  std::string pem = "-----BEGIN SERVERINFOV2 FOR CT-----\n";
  const std::string b64 = Base64(extension);
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END SERVERINFOV2 FOR CT-----\n";
}

}  // namespace wbtls_test
