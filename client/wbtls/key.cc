/*
 * Wraps OpenSSL key handles in key objects, exports them as bytes or PEM, and signs and verifies
 * with them. A factory constructs the object and then runs init, which classifies the handle and
 * fills encoded_ through the class's extractor; the type found there later picks the signing or
 * verifying path. Sign calls PrepareSign, allocates sig_length bytes and passes the context to
 * SignInto, so those two calls belong together, in that order and on the same key. One-shot keys
 * do their cryptographic work in SignInto, while the others hash the data in PrepareSign.
 */
#include "wbtls/key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>

namespace wbtls {

class PrivateKey::Extractor : public Key::IExtractor {
 public:
  // Works in two calls: a null `out` returns the length needed, then a buffer of that size
  // receives the bytes. An X25519 key answers 32 to the first call and writes 32 bytes in the
  // second.
  ErrorOrResult<size_t> Extract(int32_t key_type, EVP_PKEY* key, unsigned char* out, size_t size) const override {
    switch (key_type) {
      case kKeyRSA:
      case kKeyEC:
      case kKeyOther: {
        int len = i2d_PrivateKey(key, nullptr);
        if (len <= 0) return MakeSSLError(0);
        if (out == nullptr) return static_cast<size_t>(len);
        // i2d_PrivateKey takes no buffer size, so the measured length must be checked before it
        // writes.
        if (static_cast<size_t>(len) > size) return MakeSSLError(0);
        // i2d_PrivateKey advances the pointer it is given, so it gets a copy.
        unsigned char* p = out;
        len = i2d_PrivateKey(key, &p);
        if (len <= 0) return MakeSSLError(0);
        return static_cast<size_t>(len);
      }
      case kKeyX25519:
      case kKeyMLDSA65:
      case kKeyEd25519: {
        // Goes in as the buffer's capacity and comes back as the length written, or as the length
        // needed when `out` is null.
        size_t len = size;
        if (EVP_PKEY_get_raw_private_key(key, out, &len) != 1) return MakeSSLError(0);
        return len;
      }
      default:
        return MakeError("unknow type");
    }
  }
  // A mode other than 0 or 1 gives -1, which ToPEM reports as a failed write because it accepts
  // only 1.
  int WritePEM(int mode, BIO* bio, EVP_PKEY* key, const EVP_CIPHER* cipher, unsigned char* pass, int pass_len,
               pem_password_cb* cb, void* cb_arg) const override {
    if (mode == 0) return PEM_write_bio_PrivateKey(bio, key, cipher, pass, pass_len, cb, cb_arg);
    if (mode == 1) return PEM_write_bio_PrivateKey_traditional(bio, key, cipher, pass, pass_len, cb, cb_arg);
    return -1;
  }
};

class PublicKey::Extractor : public Key::IExtractor {
 public:
  ErrorOrResult<size_t> Extract(int32_t key_type, EVP_PKEY* key, unsigned char* out, size_t size) const override {
    switch (key_type) {
      case kKeyRSA:
      case kKeyEC:
      case kKeyOther:
        return ExtractDER(key, out, size);
      case kKeyX25519:
      case kKeyMLDSA65:
      case kKeyEd25519: {
        size_t len = size;
        if (EVP_PKEY_get_raw_public_key(key, out, &len) != 1) return MakeSSLError(0);
        return len;
      }
      default:
        return MakeError("internal error");
    }
  }
  int WritePEM(int, BIO* bio, EVP_PKEY* key, const EVP_CIPHER*, unsigned char*, int, pem_password_cb*,
               void*) const override {
    return PEM_write_bio_PUBKEY(bio, key);
  }

 private:
  // The type-specific DER form. OpenSSL 3.0 has no such form for some key types (Ed448, X448):
  // those export as SubjectPublicKeyInfo DER, so certificates with such keys still parse.
  static ErrorOrResult<size_t> ExtractDER(EVP_PKEY* key, unsigned char* out, size_t size) {
    using Encoder = int (*)(const EVP_PKEY*, unsigned char**);
    // Holds the form that passed the measuring call, so the writing call below produces the same
    // form and the measured length still applies.
    Encoder encoder = [](const EVP_PKEY* k, unsigned char** pp) { return i2d_PublicKey(k, pp); };
    // The mark lets a failed first attempt drop its own errors from the thread's queue without
    // touching older ones. Both branches must remove it: the failure path pops back to it, the
    // success path clears just the mark.
    ERR_set_mark();
    int len = i2d_PublicKey(key, nullptr);
    if (len <= 0) {
      ERR_pop_to_mark();
      encoder = [](const EVP_PKEY* k, unsigned char** pp) { return i2d_PUBKEY(k, pp); };
      len = i2d_PUBKEY(key, nullptr);
      if (len <= 0) return MakeSSLError(0);
    } else {
      ERR_clear_last_mark();
    }
    if (out == nullptr) return static_cast<size_t>(len);
    if (static_cast<size_t>(len) > size) return MakeSSLError(0);
    unsigned char* p = out;
    len = encoder(key, &p);
    if (len <= 0) return MakeSSLError(0);
    return static_cast<size_t>(len);
  }
};

// The result steers export, signing and verification. Ed448 and RSA-PSS have identifiers of their
// own that are not listed here, so both become kKeyOther and are not treated as errors.
ErrorOrResult<int32_t> DetermineKeyType(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  switch (id) {
    case EVP_PKEY_RSA: return static_cast<int32_t>(kKeyRSA);
    case EVP_PKEY_EC: return static_cast<int32_t>(kKeyEC);
    case EVP_PKEY_X25519: return static_cast<int32_t>(kKeyX25519);
    case EVP_PKEY_ED25519: return static_cast<int32_t>(kKeyEd25519);
    // Zero means OpenSSL has no built-in identifier for the key, so it is matched by algorithm
    // name instead.
    case 0:
      if (EVP_PKEY_is_a(key, "ML-DSA-65")) return static_cast<int32_t>(kKeyMLDSA65);
      return MakeError("failed to extract key type");
    default: return static_cast<int32_t>(kKeyOther);
  }
}

Status Key::init() {
  if (!pkey_) return MakeError("attempting to extract from null key");
  auto type = DetermineKeyType(pkey_.get());
  if (type.IsError()) return type.GetError();
  key_type_ = type.Value();
  // An encoding set beforehand by FromCertificateKey is kept. Otherwise encoded_ is assigned only
  // after both extractor calls succeed, so a failure leaves it empty.
  if (encoded_.empty()) {
    auto size = extractor_->Extract(key_type_, pkey_.get(), nullptr, 0);
    if (size.IsError()) return size.GetError();
    Bytes bytes(size.Value(), '\0');
    auto written = extractor_->Extract(key_type_, pkey_.get(), reinterpret_cast<unsigned char*>(bytes.data()),
                                       bytes.size());
    if (written.IsError()) return written.GetError();
    bytes.resize(written.Value());
    encoded_ = std::move(bytes);
  }
  return OkStatus();
}

// No cipher or passphrase is passed, so a private key comes out unencrypted and the returned text
// is itself key material.
ErrorOrResult<std::string> Key::ToPEM(int mode) const {
  if (!pkey_) return MakeError("attempting to extract from null key");
  UniqueBIO bio(BIO_new(BIO_s_mem()));
  if (!bio) return MakeError("failed to allocate BIO");
  if (extractor_->WritePEM(mode, bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return MakeSSLError(0, "failed to write PEM key");
  }
  std::string out;
  if (!ReadMemoryBio(bio.get(), kMaxDumpBytes, &out)) return MakeError("unable to read PEM key");
  return out;
}

// OpenSSL compares the public parts and parameters, so a private key equals the public key of its
// pair. Differing types and failed comparisons give values other than 1 and count as unequal, as
// do two null keys.
bool Key::operator==(const Key& other) const {
  if (!pkey_ || !other.pkey_) return false;
  return EVP_PKEY_eq(pkey_.get(), other.pkey_.get()) == 1;
}

namespace {

// The property query for the key types whose algorithms are asked for in FIPS form when available.
const char* PropQueryFor(int32_t key_type) {
  // The leading question mark makes the property a preference, so the lookup still succeeds where
  // no FIPS implementation is loaded.
  return (key_type == kKeyX25519 || key_type == kKeyEd25519) ? "?fips=yes" : nullptr;
}

// Keys whose signatures are made and checked in one shot, without a separate digest. Ed448 keys
// (type "other") need that too; a SHA-256 digest context cannot sign with them.
bool IsOneShot(int32_t key_type, EVP_PKEY* key) {
  return key_type == kKeyMLDSA65 || key_type == kKeyEd25519 ||
         (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED448);
}

// Shared ownership lets a SignContext be copied; the copies then refer to one digest state.
ErrorOrResult<std::shared_ptr<EVP_MD_CTX>> NewMDCtx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return MakeError("failed to allocate digest context");
  return std::shared_ptr<EVP_MD_CTX>(ctx, OsslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>());
}

}  // namespace

PrivateKey::PrivateKey(EVP_PKEY_Ptr pkey) : Key(std::make_shared<Extractor>(), std::move(pkey)) {}

// Shares the caller's handle instead of copying the key; init turns a null handle into an error.
ErrorOrResult<PrivateKey> PrivateKey::FromPKey(EVP_PKEY_Ptr pkey) {
  PrivateKey key(std::move(pkey));
  auto status = key.init();
  if (status.IsError()) return status.GetError();
  return key;
}

// For one-shot keys the context only borrows `data`, which must stay alive and unchanged until
// SignInto has run. Other keys have consumed the bytes by the time this returns.
ErrorOrResult<SignContext> PrivateKey::PrepareSign(const unsigned char* data, size_t length) const {
  if (key_type_ == kKeyX25519) return MakeError("unsupported key type for signing");
  auto md = NewMDCtx();
  if (md.IsError()) return md.GetError();
  SignContext context;
  context.data = data;
  context.length = length;
  context.md_ctx = md.TakeValue();
  if (IsOneShot(key_type_, pkey_.get())) {
    // This is the largest signature the key can make, for example 64 bytes for Ed25519.
    int size = EVP_PKEY_get_size(pkey_.get());
    if (size <= 0) return MakeError("failed to get sig len");
    context.sig_length = static_cast<size_t>(size);
    return context;
  }
  // No padding is chosen, so a plain RSA key gets OpenSSL's PKCS#1 v1.5 default, and Verify relies
  // on the same default.
  if (EVP_DigestSignInit(context.md_ctx.get(), nullptr, EVP_sha256(), nullptr, pkey_.get()) != 1) {
    return MakeError("failed to init sign ctx");
  }
  if (EVP_DigestSignUpdate(context.md_ctx.get(), data, length) != 1) return MakeError("failed to set sign data");
  size_t sig_len = 0;
  // The null buffer only asks for the maximum length and leaves the digest open for SignInto to
  // finish.
  if (EVP_DigestSignFinal(context.md_ctx.get(), nullptr, &sig_len) != 1) return MakeError("failed to get sig len");
  if (sig_len > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return MakeError("narrowing error");
  context.sig_length = sig_len;
  return context;
}

// `buffer` must hold at least context.sig_length bytes. The returned length is the real one and
// can be smaller.
ErrorOrResult<size_t> PrivateKey::SignInto(unsigned char* buffer, const SignContext& context) const {
  if (!context.md_ctx) return MakeError("failed to init sign ctx");
  size_t sig_len = context.sig_length;
  if (IsOneShot(key_type_, pkey_.get())) {
    // The digest stays null because these algorithms take the whole message and do any hashing
    // themselves.
    if (EVP_DigestSignInit_ex(context.md_ctx.get(), nullptr, nullptr, nullptr, PropQueryFor(key_type_),
                              pkey_.get(), nullptr) != 1) {
      return MakeError("failed to init sign ctx");
    }
    if (EVP_DigestSign(context.md_ctx.get(), buffer, &sig_len, context.data, context.length) != 1) {
      return MakeError("failed to sign");
    }
    return sig_len;
  }
  if (EVP_DigestSignFinal(context.md_ctx.get(), buffer, &sig_len) != 1) return MakeError("failed to perform sig");
  return sig_len;
}

ErrorOrResult<Bytes> PrivateKey::Sign(const Bytes& data) const {
  auto context = PrepareSign(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (context.IsError()) return context.GetError();
  Bytes sig(context.Value().sig_length, '\0');
  auto written = SignInto(reinterpret_cast<unsigned char*>(sig.data()), context.Value());
  if (written.IsError()) return written.GetError();
  // ECDSA signatures vary in length: a P-256 key may reserve 72 bytes and write 70. Without the
  // trim, the two spare zero bytes would become part of the signature.
  sig.resize(written.Value());
  return sig;
}

PublicKey::PublicKey(EVP_PKEY_Ptr pkey) : Key(std::make_shared<Extractor>(), std::move(pkey)) {}

// Only public parameters are exported and imported again, so a private key passed in does not
// carry its secret part into the result.
ErrorOrResult<PublicKey> PublicKey::FromPKey(const EVP_PKEY_Ptr& pkey) {
  if (!pkey) return MakeError("unable to create key from null pkey");
  OSSL_PARAM* params = nullptr;
  if (EVP_PKEY_todata(pkey.get(), EVP_PKEY_PUBLIC_KEY, &params) != 1 || params == nullptr) {
    return MakeError("failed to extract public key parameters");
  }
  // Takes ownership at once, so each later return frees the parameters; `params` stays usable as a
  // plain pointer until then.
  std::unique_ptr<OSSL_PARAM, OsslDeleter<OSSL_PARAM, OSSL_PARAM_free>> owned_params(params);
  auto type = DetermineKeyType(pkey.get());
  if (type.IsError()) return type.GetError();
  UniquePKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, EVP_PKEY_get0_type_name(pkey.get()),
                                               PropQueryFor(type.Value())));
  if (!ctx) return MakeError("failed to create key context");
  EVP_PKEY* rebuilt = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &rebuilt, EVP_PKEY_PUBLIC_KEY, params) != 1 || rebuilt == nullptr) {
    EVP_PKEY_free(rebuilt);
    return MakeError("failed to create public key from params");
  }
  PublicKey key(WrapPKey(rebuilt));
  auto status = key.init();
  if (status.IsError()) return status.GetError();
  return key;
}

ErrorOrResult<PublicKey> PublicKey::FromCertificateKey(EVP_PKEY_Ptr pkey, const Bytes& bitstring) {
  if (!pkey) return MakeError("unable to create key from null pkey");
  auto type = DetermineKeyType(pkey.get());
  if (type.IsError()) return type.GetError();
  PublicKey key(std::move(pkey));
  switch (type.Value()) {
    case kKeyRSA:
    case kKeyEC:
    case kKeyX25519:
    case kKeyEd25519:
      // A non-empty value makes init skip the export. With an empty bitstring, init encodes the
      // key itself.
      key.encoded_ = bitstring;
      break;
    default:
      break;
  }
  auto status = key.init();
  if (status.IsError()) return status.GetError();
  return key;
}

// Follows the same split as signing: one-shot keys get the whole message in one call, others go
// through SHA-256.
Status PublicKey::Verify(const unsigned char* data, size_t length, const unsigned char* sig,
                         size_t sig_length) const {
  auto md = NewMDCtx();
  if (md.IsError()) return md.GetError();
  EVP_MD_CTX* ctx = md.Value().get();
  if (IsOneShot(key_type_, pkey_.get())) {
    if (EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, PropQueryFor(key_type_), pkey_.get(), nullptr) != 1) {
      return MakeError("failed to init verify");
    }
    // OpenSSL can return zero or a negative number on failure, so only 1 is accepted; a plain
    // truth test would let negatives pass.
    if (EVP_DigestVerify(ctx, sig, sig_length, data, length) != 1) return MakeError("verification failed");
    return OkStatus();
  }
  if (EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey_.get()) != 1) return MakeError("failed to init");
  if (EVP_DigestVerifyUpdate(ctx, data, length) != 1) return MakeError("failed to set data");
  if (EVP_DigestVerifyFinal(ctx, sig, sig_length) != 1) return MakeError("verification failed");
  return OkStatus();
}

Status PublicKey::Verify(const Bytes& data, const Bytes& sig) const {
  return Verify(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

ErrorOrResult<std::string> PublicKey::DebugSummary() const {
  UniqueBIO bio(BIO_new(BIO_s_mem()));
  if (!bio || !pkey_) return MakeCertificateError("unable to read pubkey debug summary");
  if (EVP_PKEY_print_public(bio.get(), pkey_.get(), 2, nullptr) <= 0) {
    return MakeCertificateError("unable to read pubkey debug summary");
  }
  std::string out;
  if (!ReadMemoryBio(bio.get(), kMaxDumpBytes, &out)) return MakeCertificateError("unable to read pubkey debug summary");
  // Drops the newline that ends OpenSSL's print; the check is needed because pop_back on an empty
  // string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace wbtls
