/*
 * Turns X.509 certificates from OpenSSL objects, DER, PEM, PKCS#7 or PKCS#12 into Certificate
 * records, and builds the names, fingerprints and times those records hold. Factories that start
 * from a handle or from DER store the handle, plus the DER when they have it, and then run
 * parse(), where one failed mandatory field fails the whole record. Bundle formats go through a
 * temporary CertPool that must yield exactly one certificate. The Recent factories share a
 * process-wide LRU cache keyed by DER and guarded by a mutex, asked before parsing and filled only
 * after success.
 */
#include "wbtls/cert.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

#include "wbtls/certpool.h"
#include "wbtls/lru_cache.h"

namespace wbtls {
namespace {

// The first entry of `nid` in the name, as UTF-8.
ErrorOrResult<std::string> NameEntryText(X509_NAME* name, int nid) {
  // Starting from -1 makes the search include entry 0; passing an earlier result instead would
  // continue after that entry.
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return MakeError("nid not found");
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
  ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
  unsigned char* utf8 = nullptr;
  int len = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
  // A missing entry and a failed conversion both arrive here as -1. The queue is cleared because
  // callers treat an unreadable name as empty, not as an error.
  if (len < 0 || utf8 == nullptr) {
    ERR_clear_error();
    return MakeError("failed to get utf8 string data");
  }
  // OpenSSL allocated the UTF-8 buffer, so it is copied with its explicit length and then released
  // with OPENSSL_free.
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return text;
}

// Hashes the DER of the whole certificate. `md` and `type` must agree: FromRaw checks the length,
// so a SHA-1 digest of 20 bytes labelled SHA256 comes back as an error.
ErrorOrResult<Fingerprint> DigestFingerprint(const ::X509* x, const EVP_MD* md, FingerprintType type) {
  unsigned char buf[64];
  unsigned int len = 0;
  if (X509_digest(x, md, buf, &len) != 1) return MakeCertificateError("failed getting X509 digest");
  return Fingerprint::FromRaw(type, Bytes(reinterpret_cast<char*>(buf), len));
}

// Hashes only the contents of the public key bit string, without the algorithm identifier around
// it, so the result differs from a digest of the full SubjectPublicKeyInfo.
ErrorOrResult<Fingerprint> PubkeyFingerprint(const ::X509* x, const EVP_MD* md, FingerprintType type) {
  unsigned char buf[64];
  unsigned int len = 0;
  if (X509_pubkey_digest(x, md, buf, &len) != 1) return MakeError("failed to get pubkey digest");
  return Fingerprint::FromRaw(type, Bytes(reinterpret_cast<char*>(buf), len));
}

// Records of recently seen certificates, by their DER (see Certificate::FromX509Recent).
constexpr uint32_t kRecentRecordsKept = 256;
// Held for a single lookup or insertion, never while parsing. Two threads that miss on the same
// certificate may therefore both parse it and both store the result.
std::mutex g_recent_records_mutex;
// Never destroyed: certificates must not be freed after OpenSSL's own clean-up at exit.
auto* const g_recent_records = new LRUCache<Bytes, Certificate>(kRecentRecordsKept);

// Returns the record by value, so a caller can replace its handle or set a private key without
// changing the cached entry.
std::optional<Certificate> RecentRecord(const Bytes& der) {
  std::lock_guard<std::mutex> lock(g_recent_records_mutex);
  return g_recent_records->Get(der);
}

void KeepRecentRecord(const Bytes& der, const Certificate& record) {
  std::lock_guard<std::mutex> lock(g_recent_records_mutex);
  g_recent_records->Put(der, record);
}

// The single certificate of a pool, or "no certs found" / "too many certs".
ErrorOrResult<Certificate> SingleFromPool(const CertPool& pool) {
  auto certs = pool.Certificates();
  if (certs.empty()) return MakeError("no certs found");
  if (certs.size() > 1) return MakeError("too many certs");
  return certs.front();
}

}  // namespace

// ---- CertificateName ----

CertificateName CertificateName::FromX509Name(X509_NAME_Ptr name) {
  CertificateName out;
  out.name_ = std::move(name);
  // A null name skips both lookups and leaves the texts empty. Each text is filled on its own, so
  // a name without an organization still gets its common name.
  if (out.name_) {
    auto cn = NameEntryText(out.name_.get(), NID_commonName);
    if (cn.Ok()) out.common_name_ = cn.TakeValue();
    auto org = NameEntryText(out.name_.get(), NID_organizationName);
    if (org.Ok()) out.organization_name_ = org.TakeValue();
  }
  return out;
}

// Prints into a memory BIO; a null name, a failed print and a failed read all give the same
// placeholder text, so callers have no error to handle.
std::string CertificateName::DebugSummary() const {
  static const char kFailed[] = "<error getting debug summary>";
  if (!name_) return kFailed;
  UniqueBIO bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name_.get(), 0, XN_FLAG_RFC2253) < 0) return kFailed;
  std::string out;
  if (!ReadMemoryBio(bio.get(), kMaxDumpBytes, &out)) return kFailed;
  return out;
}

bool CertificateName::operator==(const CertificateName& other) const {
  // X509_NAME_cmp is called only with two real names. Two null names are equal, and a null name
  // differs from any real one.
  if (!name_ || !other.name_) return name_ == other.name_;
  return X509_NAME_cmp(name_.get(), other.name_.get()) == 0;
}

// ---- Fingerprint ----

ErrorOrResult<Fingerprint> Fingerprint::FromRaw(FingerprintType type, const Bytes& raw) {
  // The length must fit the type before anything is stored, so a Fingerprint that comes out of
  // this factory has raw bytes, hex text and type that belong together.
  if (type == FingerprintType::SHA1 && raw.size() != 20) {
    return MakeError("invalid fingerprint size for SHA1 len: " + std::to_string(raw.size()));
  }
  if (type == FingerprintType::SHA256 && raw.size() != 32) {
    return MakeError("invalid fingerprint size for SHA256 len: " + std::to_string(raw.size()));
  }
  auto hex = ToHex(raw);
  if (hex.IsError()) return hex.GetError();
  Fingerprint fp;
  fp.raw_ = raw;
  fp.hex_ = hex.TakeValue();
  fp.type_ = type;
  return fp;
}

// The colon form is what is stored; the other forms are derived from it on each call. The default
// branch serves Colons and any value outside the enum.
std::string Fingerprint::ToString(FingerprintFormat format) const {
  switch (format) {
    case FingerprintFormat::Blanks: return ReplaceAll(hex_, ":", " ");
    case FingerprintFormat::Bare: return ReplaceAll(hex_, ":", "");
    default: return hex_;
  }
}

// ---- CertificateTime ----

CertificateTime CertificateTime::FromASN1Time(const ASN1_TIME* time) {
  CertificateTime out;
  if (time == nullptr || ASN1_TIME_to_tm(time, &out.tm_) != 1) {
    ERR_clear_error();
    // A failed conversion must leave the all-zero form, because FormatDate recognises failure by a
    // zero day of the month.
    out.tm_ = {};
    return out;
  }
  UniqueBIO bio(BIO_new(BIO_s_mem()));
  // The printed text is optional: if printing fails, tm_ stays valid and only text_ is empty.
  if (bio && ASN1_TIME_print(bio.get(), time) == 1) {
    std::string text;
    if (ReadMemoryBio(bio.get(), kMaxDumpBytes, &text)) out.text_ = std::move(text);
  }
  return out;
}

std::string CertificateTime::FormatDate() const {
  // A time that failed to convert has no date.
  if (text_.empty() && tm_.tm_mday == 0) return std::string();
  // The fields are in GMT, as ASN1_TIME_to_tm delivers them, and are not shifted to local time. 9
  // March 2031 gives "03/09/2031", 10 characters, well within the buffer.
  char buf[80];
  size_t n = strftime(buf, sizeof(buf), "%m/%d/%Y", &tm_);
  return std::string(buf, n);
}

// ---- usage names ----

std::string KeyUsageName(KeyUsage usage) {
  switch (usage) {
    case KeyUsage::DigitalSignature: return "digitalSignature";
    case KeyUsage::KeyEncipherment: return "keyEncipherment";
    case KeyUsage::DataEncipherment: return "dataEncipherment";
    case KeyUsage::NonRepudiation: return "nonRepudiation";
    case KeyUsage::KeyAgreement: return "keyAgreement";
    case KeyUsage::KeyCertSign: return "keyCertSign";
    case KeyUsage::CRLSign: return "cRLSign";
    case KeyUsage::EncipherOnly: return "encipherOnly";
    case KeyUsage::DecipherOnly: return "decipherOnly";
  }
  // Reached only by a value cast from outside the enum. With no default case above, a compiler can
  // warn when a new enumerator lacks a name.
  return "???";
}

std::string ExtendedKeyUsageName(ExtendedKeyUsage usage) {
  switch (usage) {
    case ExtendedKeyUsage::ClientAuth: return "clientAuth";
    case ExtendedKeyUsage::ServerAuth: return "serverAuth";
    case ExtendedKeyUsage::OCSPSigning: return "OCSPSigning";
    case ExtendedKeyUsage::EmailProtection: return "emailProtection";
    case ExtendedKeyUsage::CodeSigning: return "codeSigning";
    case ExtendedKeyUsage::TimeStamping: return "timeStamping";
  }
  return "???";
}

// ---- Certificate factories ----

ErrorOrResult<Certificate> Certificate::FromX509(X509_Ptr x509) {
  // Takes over the handle and parses at once; on failure the local record is dropped, so a
  // half-filled one never leaves. der_ is still empty here, which makes parse() encode it.
  if (!x509) return MakeError("invalid x509 ptr");
  Certificate cert;
  cert.x509_ = std::move(x509);
  auto status = cert.parse();
  if (status.IsError()) return status.GetError();
  return cert;
}

// Null is refused before wrapping. After that the wrapper owns the caller's reference, even when
// parsing fails, so the caller must not free it.
ErrorOrResult<Certificate> Certificate::FromX509(::X509* x509) {
  if (x509 == nullptr) return MakeError("invalid x509 ptr");
  return FromX509(WrapX509(x509));
}

// Checks the size before OpenSSL sees the data, then keeps the input itself as the DER, so parse()
// has no need to encode the certificate again.
ErrorOrResult<Certificate> Certificate::FromDER(const Bytes& der) {
  if (der.size() > kMaxCertificateInputBytes) return MakeError("certificate data too large");
  auto len = NarrowLength(der.size());
  if (len.IsError()) return len.GetError();
  // d2i_X509 advances `p` past what it consumed. The comparison further down relies on this: 1000
  // input bytes holding a 990-byte certificate leave `p` 10 short of the end.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ::X509* x = d2i_X509(nullptr, &p, len.Value());
  if (x == nullptr) return MakeCertificateError("unable to parse DER certificate data");
  Certificate cert;
  cert.x509_ = WrapX509(x);
  // DER() must be the certificate and nothing else: bytes after it would travel with it unseen.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return MakeCertificateError("bytes after the DER certificate data");
  }
  cert.der_ = der;
  auto status = cert.parse();
  if (status.IsError()) return status.GetError();
  return cert;
}

// Encodes the certificate to get its cache key. On a hit the cached fields are reused with the
// caller's handle; on a miss the record is parsed and stored.
ErrorOrResult<Certificate> Certificate::FromX509Recent(X509_Ptr x509) {
  if (!x509) return MakeError("invalid x509 ptr");
  const int len = i2d_X509(x509.get(), nullptr);
  if (len < 0) {
    ERR_clear_error();
    return FromX509(std::move(x509));  // fails as a fresh record would
  }
  Bytes der(static_cast<size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  // i2d_X509 moves `p` to the end of the output, which is why a separate pointer is passed. A
  // length other than the one measured first means the key cannot be used.
  if (i2d_X509(x509.get(), &p) != len) return MakeCertificateError("unable to encode DER");
  if (auto known = RecentRecord(der)) {
    // `known` is a private copy, so swapping the handle here leaves the cached record with its
    // own.
    known->x509_ = std::move(x509);
    return *std::move(known);
  }
  Certificate cert;
  cert.x509_ = std::move(x509);
  // Set before parse(), which then skips its encoding step, so the record's DER equals its cache
  // key.
  cert.der_ = der;
  auto status = cert.parse();
  if (status.IsError()) return status.GetError();
  KeepRecentRecord(der, cert);
  return cert;
}

// Unlike FromX509Recent, a hit keeps the handle of the cached record, since the caller has only
// bytes. Errors from FromDER are passed on and not cached, so bad input is parsed again each time.
ErrorOrResult<Certificate> Certificate::FromDERRecent(const Bytes& der) {
  if (auto known = RecentRecord(der)) return *std::move(known);
  auto cert = FromDER(der);
  if (cert.Ok()) KeepRecentRecord(der, cert.Value());
  return cert;
}

// A bundle holding two certificates is refused instead of having its first one picked. Errors from
// the pool's parser are returned unchanged, as in the PKCS#7 and PKCS#12 factories.
ErrorOrResult<Certificate> Certificate::FromPEM(const std::string& pem) {
  CertPool pool;
  auto added = pool.AddFromPEM(pem);
  if (added.IsError()) return added.GetError();
  return SingleFromPool(pool);
}

ErrorOrResult<Certificate> Certificate::FromPKCS7(const Bytes& data, CertificateFormat format) {
  CertPool pool;
  auto added = pool.AddFromPKCS7(data, format);
  if (added.IsError()) return added.GetError();
  return SingleFromPool(pool);
}

// Passes an absent password on to the pool; FromSerialized is stricter and demands one for this
// format.
ErrorOrResult<Certificate> Certificate::FromPKCS12(const Bytes& data, const std::optional<std::string>& password) {
  CertPool pool;
  auto added = pool.AddFromPKCS12(data, password);
  if (added.IsError()) return added.GetError();
  return SingleFromPool(pool);
}

// With a format, only that parser runs and its own error is returned. Without one, the formats are
// tried in turn and the first success wins; if none fits, a single general error replaces the
// individual ones.
ErrorOrResult<Certificate> Certificate::FromSerialized(const Bytes& data, std::optional<CertificateFormat> format,
                                                       const std::optional<std::string>& password) {
  if (format.has_value()) {
    switch (*format) {
      case CertificateFormat::PEM: return FromPEM(data);
      case CertificateFormat::DER: return FromDER(data);
      case CertificateFormat::PKCS12:
        if (!password.has_value()) return MakeCertificateError("password required for PKCS12 format");
        return FromPKCS12(data, password);
      case CertificateFormat::PKCS7DER:
      case CertificateFormat::PKCS7PEM: return FromPKCS7(data, *format);
    }
    // Only a format value outside the enum gets past the switch.
    return MakeCertificateError("unable to parse serialized data");
  }
  // Each failed attempt leaves its OpenSSL queue entries behind; clear them so that they do not
  // become the description of an unrelated later error.
  auto attempt = [](ErrorOrResult<Certificate> result) -> std::optional<Certificate> {
    if (result.Ok()) return result.TakeValue();
    ERR_clear_error();
    return std::nullopt;
  };
  if (auto c = attempt(FromPEM(data))) return *c;
  if (auto c = attempt(FromDER(data))) return *c;
  // Without a password PKCS#12 is not attempted, so such data ends in the general error when no
  // format is given.
  if (password.has_value()) {
    if (auto c = attempt(FromPKCS12(data, password))) return *c;
  }
  if (auto c = attempt(FromPKCS7(data, CertificateFormat::PKCS7DER))) return *c;
  if (auto c = attempt(FromPKCS7(data, CertificateFormat::PKCS7PEM))) return *c;
  return MakeCertificateError("unable to parse serialized data");
}

// Leaves `info` and everything in it owned by the caller: the record takes its own references to
// the certificate and, if there is a decoded one, the private key.
ErrorOrResult<Certificate> Certificate::FromX509Info(X509_INFO* info) {
  if (info == nullptr) return MakeError("invalid x509 info ptr");
  if (info->x509 == nullptr) return MakeError("no x509 pointer set");
  // The record shares the entry's certificate (nothing changes it after parsing): one more
  // reference instead of a copy, which would encode and parse the whole certificate again.
  if (X509_up_ref(info->x509) != 1) return MakeError("invalid x509 ptr");
  auto cert = FromX509(info->x509);
  if (cert.IsError()) return cert;
  // dec_pkey is null when no decrypted key is available. The record is then returned without a
  // private key, not as an error.
  if (info->x_pkey != nullptr && info->x_pkey->dec_pkey != nullptr) {
    // PrivateKey gets a reference of its own, because freeing `info` will release the one held
    // there.
    EVP_PKEY_up_ref(info->x_pkey->dec_pkey);
    auto key = wbtls::PrivateKey::FromPKey(WrapPKey(info->x_pkey->dec_pkey));
    if (key.IsError()) return key.GetError();
    cert.Value().SetPrivateKey(key.TakeValue());
  }
  return cert;
}

// ---- parsing ----

Status Certificate::parse() {
  ::X509* x = x509_.get();
  // The encoded version counts from zero, so a stored 2 becomes version 3.
  version_ = static_cast<int32_t>(X509_get_version(x)) + 1;

  // 1. Subject.
  subject_ = CertificateName::FromX509Name(WrapX509Name(X509_NAME_dup(X509_get_subject_name(x))));

  // 2. DNS names: only DNS entries are kept; a malformed one fails the certificate.
  {
    UniqueGeneralNames names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
    if (names) {
      for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
        if (gn == nullptr || gn->type != GEN_DNS) continue;
        const ASN1_STRING* s = gn->d.dNSName;
        int len = s ? ASN1_STRING_length(s) : -1;
        if (len < 0) return MakeCertificateError("malformed certificate DNS name");
        const unsigned char* data = ASN1_STRING_get0_data(s);
        if (data == nullptr && len != 0) return MakeCertificateError("malformed certificate DNS name");
        // A NUL inside "a.example\0.b.example" would make code that reads C strings see only
        // "a.example", so the whole certificate is rejected.
        if (len > 0 && std::memchr(data, '\0', static_cast<size_t>(len)) != nullptr) {
          return MakeCertificateError("malformed certificate, NUL character in DNS name");
        }
        // ASN.1 strings carry a length, so that length is used and no terminator is relied on. A
        // zero-length entry is kept as an empty name.
        dns_names_.emplace_back(data ? reinterpret_cast<const char*>(data) : "", static_cast<size_t>(len));
      }
    }
  }

  // 3. Issuer.
  issuer_ = CertificateName::FromX509Name(WrapX509Name(X509_NAME_dup(X509_get_issuer_name(x))));

  // 4-5. Fingerprints of the whole certificate.
  auto sha1 = DigestFingerprint(x, EVP_sha1(), FingerprintType::SHA1);
  if (sha1.IsError()) return sha1.GetError();
  sha1_ = sha1.TakeValue();
  auto sha256 = DigestFingerprint(x, EVP_sha256(), FingerprintType::SHA256);
  if (sha256.IsError()) return sha256.GetError();
  sha256_ = sha256.TakeValue();

  // 6-7. Validity.
  not_before_ = CertificateTime::FromASN1Time(X509_get0_notBefore(x));
  // A date that cannot be converted does not fail the record; it stays an all-zero time with no
  // text.
  not_after_ = CertificateTime::FromASN1Time(X509_get0_notAfter(x));

  // 8. DER, unless the factory kept the input bytes.
  if (der_.empty()) {
    // The first call only measures; the second writes through `p`, which it advances, so der_
    // itself still points to the start.
    int len = i2d_X509(x, nullptr);
    if (len < 0) return MakeCertificateError("unable to encode DER");
    der_.assign(static_cast<size_t>(len), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(der_.data());
    if (i2d_X509(x, &p) != len) return MakeCertificateError("unable to encode DER");
  }

  // 9. OCSP responder.
  {
    // The list belongs to this block, so the first URL is copied out before the list is freed;
    // later URLs are ignored.
    UniqueEmailList urls(X509_get1_ocsp(x));
    if (urls && sk_OPENSSL_STRING_num(urls.get()) > 0) {
      const char* url = sk_OPENSSL_STRING_value(urls.get(), 0);
      if (url) ocsp_url_ = url;
    }
  }

  // 10. Serial number: magnitude bytes without leading zeros, and their hex form.
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(x)) {
    UniqueBN bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (bn) {
      // Rounds bits up to whole bytes: serial 256 has 9 bits, (9 + 7) / 8 = 2, giving bytes 01 00.
      // Zero has 0 bits and gives an empty string. BN_bn2bin writes the magnitude, so a sign is
      // lost.
      Bytes bytes(static_cast<size_t>((BN_num_bits(bn.get()) + 7) / 8), '\0');
      BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
      auto hex = ToHex(bytes);
      if (hex.IsError()) return hex.GetError();
      serial_bytes_ = std::move(bytes);
      serial_ = hex.TakeValue();
    }
  }

  // 11-12. Public-key fingerprints.
  auto pk_sha1 = PubkeyFingerprint(x, EVP_sha1(), FingerprintType::SHA1);
  if (pk_sha1.IsError()) return pk_sha1.GetError();
  pubkey_sha1_ = pk_sha1.TakeValue();
  auto pk_sha256 = PubkeyFingerprint(x, EVP_sha256(), FingerprintType::SHA256);
  if (pk_sha256.IsError()) return pk_sha256.GetError();
  pubkey_sha256_ = pk_sha256.TakeValue();

  // 13. Public key.
  {
    // X509_get_pubkey returns a new reference, which the wrapper releases. A key OpenSSL cannot
    // decode fails the record, so public_key_ is set after every successful parse.
    EVP_PKEY_Ptr pkey = WrapPKey(X509_get_pubkey(x));
    if (!pkey) {
      ERR_clear_error();
      return MakeError("no public key found");
    }
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    Bytes bitstring;
    // The raw key bits go along with the decoded key; if there is no bit string, an empty one is
    // passed.
    if (bits != nullptr) bitstring.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                                          static_cast<size_t>(ASN1_STRING_length(bits)));
    auto key = wbtls::PublicKey::FromCertificateKey(std::move(pkey), bitstring);
    if (key.IsError()) return key.GetError();
    public_key_ = key.TakeValue();
  }

  // 14. Key usages, always in code order; extended usages with serverAuth before clientAuth.
  uint32_t flags = X509_get_extension_flags(x);
  // The flag must be tested first: for a certificate without the extension OpenSSL reports all
  // bits set, which would record every usage. The extended usages below need the same guard.
  if (flags & EXFLAG_KUSAGE) {
    // The position in this table is the KeyUsage value, so both must keep the same order. A mask
    // of 0x00A0 matches entries 0 and 1: digitalSignature, then keyEncipherment.
    static const uint32_t kBits[] = {0x0080, 0x0020, 0x0010, 0x0040, 0x0008, 0x0004, 0x0002, 0x0001, 0x8000};
    uint32_t ku = X509_get_key_usage(x);
    for (int i = 0; i < 9; ++i) {
      if (ku & kBits[i]) key_usages_.push_back(static_cast<KeyUsage>(i));
    }
  }
  if (flags & EXFLAG_XKUSAGE) {
    // Table order decides output order, so each row names its usage explicitly: 0x03 gives
    // serverAuth, then clientAuth, although ClientAuth has the lower enum value.
    static const struct {
      uint32_t bit;
      ExtendedKeyUsage usage;
    } kXBits[] = {{0x01, ExtendedKeyUsage::ServerAuth},      {0x02, ExtendedKeyUsage::ClientAuth},
                  {0x20, ExtendedKeyUsage::OCSPSigning},     {0x04, ExtendedKeyUsage::EmailProtection},
                  {0x08, ExtendedKeyUsage::CodeSigning},     {0x40, ExtendedKeyUsage::TimeStamping}};
    uint32_t xku = X509_get_extended_key_usage(x);
    for (const auto& entry : kXBits) {
      if (xku & entry.bit) ext_key_usages_.push_back(entry.usage);
    }
  }

  // 15. EV: the first CA/Browser Forum EV policy identifier sets the flag.
  {
    UniquePolicies policies(
        static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(x, NID_certificate_policies, nullptr, nullptr)));
    if (policies) {
      for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i) {
        const POLICYINFO* info = sk_POLICYINFO_value(policies.get(), i);
        if (info == nullptr || info->policyid == nullptr) continue;
        char buf[80];
        int n = OBJ_obj2txt(buf, sizeof(buf), info->policyid, 1);
        // OBJ_obj2txt returns the length the full text needs, so a value of 80 or more means the
        // buffer holds a cut-off identifier, which must not be compared.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) continue;
        if (std::strcmp(buf, "2.23.140.1.1") == 0 || std::strcmp(buf, "2.23.140.1.3") == 0) {
          ev_ = true;
          break;
        }
      }
    }
  }

  // 16. Must staple: a TLS feature listing status_request (5).
  {
    UniqueTLSFeature features(static_cast<TLS_FEATURE*>(X509_get_ext_d2i(x, NID_tlsfeature, nullptr, nullptr)));
    if (features) {
      for (int i = 0; i < sk_ASN1_INTEGER_num(features.get()); ++i) {
        // Numbers that do not fit a long come back as an error value, which never equals 5.
        if (ASN1_INTEGER_get(sk_ASN1_INTEGER_value(features.get(), i)) == 5) {
          must_staple_ = true;
          break;
        }
      }
    }
  }

  // 17. CA issuers URL.
  {
    UniqueAIA aia(static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(x, NID_info_access, nullptr, nullptr)));
    if (aia) {
      for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
        const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
        // The type is checked before the union member is read, since only a GEN_URI location holds
        // a URI there. OCSP entries and other kinds of location are passed over.
        if (ad == nullptr || OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location == nullptr ||
            ad->location->type != GEN_URI) {
          continue;
        }
        const ASN1_STRING* uri = ad->location->d.uniformResourceIdentifier;
        const unsigned char* data = uri ? ASN1_STRING_get0_data(uri) : nullptr;
        int len = uri ? ASN1_STRING_length(uri) : 0;
        if (data != nullptr && len > 0) ca_issuers_url_.assign(reinterpret_cast<const char*>(data), len);
        // Stops at the first CA issuers URI, even when its text is empty and the URL therefore
        // stays unset.
        break;
      }
    }
  }
  // Lookups of absent extensions may leave entries on the queue; they are not failures.
  ERR_clear_error();
  return OkStatus();
}

// ---- further operations ----

bool Certificate::IsSelfSigned() const {
  // Judged by subject and issuer names alone; no signature is checked. A default-constructed
  // record has no certificate and answers false.
  if (!x509_) return false;
  return X509_NAME_cmp(X509_get_subject_name(x509_.get()), X509_get_issuer_name(x509_.get())) == 0;
}

ErrorOrResult<std::string> Certificate::DebugSummary() const {
  UniqueBIO bio(BIO_new(BIO_s_mem()));
  if (!bio || !x509_ || X509_print_ex(bio.get(), x509_.get(), 0, 0) != 1) {
    return MakeCertificateError("fail to write debug summary");
  }
  std::string out;
  if (!ReadMemoryBio(bio.get(), kMaxDumpBytes, &out)) return MakeCertificateError("unable to read debug summary");
  return out;
}

// Encodes from the handle, not from der_, so a default-constructed record gives an error. The
// private key, if set, is not written.
ErrorOrResult<std::string> Certificate::ToPEM() const {
  UniqueBIO bio(BIO_new(BIO_s_mem()));
  if (!bio || !x509_ || PEM_write_bio_X509(bio.get(), x509_.get()) != 1) {
    return MakeCertificateError("fail to write PEM");
  }
  std::string out;
  if (!ReadMemoryBio(bio.get(), kMaxDumpBytes, &out)) return MakeCertificateError("unable to read PEM data");
  return out;
}

}  // namespace wbtls
