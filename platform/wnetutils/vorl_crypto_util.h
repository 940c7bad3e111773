// The crypto utility of the platform's networking utilities, as the library reaches it.
//
// `Vek::IVorlCryptoUtil` is the face callers use; `QV_webservice::WNetCryptoUtilImp` implements
// it on OpenSSL and zlib. The module object holds one WNetCryptoUtilImp for its whole life;
// `GetWNetCryptoUtil()` answers the oldest live instance, and null while none exists (callers
// treat null as "no crypto utility" and degrade as their contracts say). A test that needs the
// utility creates a WNetCryptoUtilImp for its duration.
//
// Which operation stands for which step of a caller:
//   digest / derivation of bytes -> Sha256 (raw 32 bytes); SHA-1 where a protocol wants it;
//   byte-to-text encoding        -> Base64Encode, or HexEncode where the text must be file- and
//                                   key-safe;
//   query-value and header-value transforms -> PercentEncode;
//   URL token                    -> UrlDigest;
//   gzip of bodies               -> GzipCompress / GzipDecompress (bounded);
//   text encipher / decipher     -> EncryptText / DecryptText with the caller's key (optionally
//                                   binding associated data kept in the clear beside the text),
//                                   or the ...WithLocalKey forms for secrets at rest without a key;
//   public-key encryption        -> PublicKeyEncrypt (mode 2: RSA-OAEP-SHA-256).
// Results are written to the out argument, which is emptied on failure; nothing needs releasing.
//
// Thread-safe: every operation may be called from any thread at once.
#pragma once

#include "wnetutils/gzip.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Vek {

class IVorlCryptoUtil {
 public:
  virtual ~IVorlCryptoUtil() = default;

  // Raw digests (32 and 20 bytes). False when `data` is null with a non-zero length.
  virtual bool Sha256(const void* data, size_t length, std::string& digest) const = 0;
  virtual bool Sha1(const void* data, size_t length, std::string& digest) const = 0;

  virtual bool Base64Encode(std::string_view bytes, std::string& text) const = 0;
  // False for anything but canonical base64 (see wnetutils/text_encoding.h).
  virtual bool Base64Decode(std::string_view text, std::string& bytes) const = 0;
  virtual bool HexEncode(std::string_view bytes, std::string& text) const = 0;
  virtual bool PercentEncode(std::string_view text, std::string& encoded) const = 0;

  // A stable text (64 hex digits) naming the resource of `url`: the SHA-256 of the URL without
  // its user info and fragment, scheme and host lower-cased. False when the URL does not split.
  virtual bool UrlDigest(std::string_view url, std::string& digest_text) const = 0;

  virtual wnetutils::GzipStatus GzipCompress(std::string_view input, std::string& output) const = 0;
  // Bounded: more than `max_output` bytes of output is kTooLarge.
  virtual wnetutils::GzipStatus GzipDecompress(std::string_view input, size_t max_output,
                                               std::string& output) const = 0;

  virtual bool EncryptText(std::string_view plaintext, std::string_view key, std::string& ciphertext) const = 0;
  virtual bool DecryptText(std::string_view ciphertext, std::string_view key, std::string& plaintext) const = 0;
  // The same with `associated` authenticated with the text (see wnetutils/text_cipher.h).
  virtual bool EncryptText(std::string_view plaintext, std::string_view key, std::string_view associated,
                           std::string& ciphertext) const = 0;
  virtual bool DecryptText(std::string_view ciphertext, std::string_view key, std::string_view associated,
                           std::string& plaintext) const = 0;
  virtual bool EncryptTextWithLocalKey(std::string_view plaintext, std::string& ciphertext) const = 0;
  virtual bool DecryptTextWithLocalKey(std::string_view ciphertext, std::string& plaintext) const = 0;

  // `der_public_key`: DER SubjectPublicKeyInfo of an RSA key; mode as wnetutils::PublicKeyMode.
  virtual bool PublicKeyEncrypt(std::string_view der_public_key, std::string_view plaintext, int mode,
                                std::string& ciphertext) const = 0;
};

}  // namespace Vek

namespace QV_webservice {

class WNetCryptoUtilImp final : public Vek::IVorlCryptoUtil {
 public:
  // Registers this instance with GetWNetCryptoUtil(); the destructor withdraws it.
  WNetCryptoUtilImp();
  ~WNetCryptoUtilImp() override;
  WNetCryptoUtilImp(const WNetCryptoUtilImp&) = delete;
  WNetCryptoUtilImp& operator=(const WNetCryptoUtilImp&) = delete;

  bool Sha256(const void* data, size_t length, std::string& digest) const override;
  bool Sha1(const void* data, size_t length, std::string& digest) const override;
  bool Base64Encode(std::string_view bytes, std::string& text) const override;
  bool Base64Decode(std::string_view text, std::string& bytes) const override;
  bool HexEncode(std::string_view bytes, std::string& text) const override;
  bool PercentEncode(std::string_view text, std::string& encoded) const override;
  bool UrlDigest(std::string_view url, std::string& digest_text) const override;
  wnetutils::GzipStatus GzipCompress(std::string_view input, std::string& output) const override;
  wnetutils::GzipStatus GzipDecompress(std::string_view input, size_t max_output,
                                       std::string& output) const override;
  bool EncryptText(std::string_view plaintext, std::string_view key, std::string& ciphertext) const override;
  bool DecryptText(std::string_view ciphertext, std::string_view key, std::string& plaintext) const override;
  bool EncryptText(std::string_view plaintext, std::string_view key, std::string_view associated,
                   std::string& ciphertext) const override;
  bool DecryptText(std::string_view ciphertext, std::string_view key, std::string_view associated,
                   std::string& plaintext) const override;
  bool EncryptTextWithLocalKey(std::string_view plaintext, std::string& ciphertext) const override;
  bool DecryptTextWithLocalKey(std::string_view ciphertext, std::string& plaintext) const override;
  bool PublicKeyEncrypt(std::string_view der_public_key, std::string_view plaintext, int mode,
                        std::string& ciphertext) const override;
};

}  // namespace QV_webservice

// The process's crypto utility: the oldest live WNetCryptoUtilImp, or null.
Vek::IVorlCryptoUtil* GetWNetCryptoUtil();
