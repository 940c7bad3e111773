/*
 * Exposes the digest, encoding, gzip and cipher functions of wnetutils behind one object and keeps
 * track of which such objects exist. Each instance enters a mutex-guarded, process-wide list when
 * constructed and leaves it when destroyed; the lookup function answers the front of that list.
 * Apart from the digests and the URL token, which add argument checks or assemble their input, the
 * operations forward to the free function of the same name. Instances carry no data of their own,
 * so the list is the only state shared here.
 */
#include "wnetutils/vorl_crypto_util.h"

#include "wnetutils/digest.h"
#include "wnetutils/public_key_cipher.h"
#include "wnetutils/text_cipher.h"
#include "wnetutils/text_encoding.h"
#include "wnetutils/url_split.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Holds plain pointers and owns none of them; mu guards every access to live.
struct Registry {
  std::mutex mu;
  std::vector<Vek::IVorlCryptoUtil*> live;  // in order of construction
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: instances may outlive static teardown
  return *r;
}

}  // namespace

// With A and then B constructed this answers A, and B once A is destroyed. The lock covers only
// the lookup, so the caller must make sure the instance outlives its use of the pointer.
Vek::IVorlCryptoUtil* GetWNetCryptoUtil() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.live.empty() ? nullptr : r.live.front();
}

namespace QV_webservice {

WNetCryptoUtilImp::WNetCryptoUtilImp() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Appending keeps construction order, which is what makes front() the oldest instance.
  r.live.push_back(this);
}

WNetCryptoUtilImp::~WNetCryptoUtilImp() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // The erase keeps the order of the remaining instances, so the next oldest moves to the front.
  r.live.erase(std::remove(r.live.begin(), r.live.end(), this), r.live.end());
}

bool WNetCryptoUtilImp::Sha256(const void* data, size_t length, std::string& digest) const {
  // Cleared before the input is read, so a failure leaves it empty; data must therefore not point
  // into digest itself.
  digest.clear();
  // Null with length 0 is accepted and hashes the empty input.
  if (data == nullptr && length != 0) return false;
  digest = wnetutils::Sha256(std::string_view(static_cast<const char*>(data), length));
  // An empty result from the digest function is reported as failure.
  return !digest.empty();
}

bool WNetCryptoUtilImp::Sha1(const void* data, size_t length, std::string& digest) const {
  digest.clear();
  if (data == nullptr && length != 0) return false;
  digest = wnetutils::Sha1(std::string_view(static_cast<const char*>(data), length));
  return !digest.empty();
}

bool WNetCryptoUtilImp::Base64Encode(std::string_view bytes, std::string& text) const {
  text = wnetutils::Base64Encode(bytes);
  return true;
}

bool WNetCryptoUtilImp::Base64Decode(std::string_view text, std::string& bytes) const {
  return wnetutils::Base64Decode(text, bytes);
}

bool WNetCryptoUtilImp::HexEncode(std::string_view bytes, std::string& text) const {
  text = wnetutils::HexEncode(bytes);
  return true;
}

bool WNetCryptoUtilImp::PercentEncode(std::string_view text, std::string& encoded) const {
  encoded = wnetutils::PercentEncode(text);
  return true;
}

bool WNetCryptoUtilImp::UrlDigest(std::string_view url, std::string& digest_text) const {
  digest_text.clear();
  wnetutils::UrlParts parts;
  if (!wnetutils::SplitUrl(url, parts)) return false;
  std::string canonical = parts.scheme + "://" + parts.HostForUrl();
  // Only a port written in the URL goes in, not the scheme's default, so the same address with and
  // without ":443" gives two digests.
  if (parts.port >= 0) {
    canonical += ':';
    canonical += std::to_string(parts.port);
  }
  canonical += parts.path;
  // Tests has_query rather than the text, so "/a?" keeps its "?" and differs from "/a".
  if (parts.has_query) canonical += "?" + parts.query;
  digest_text = wnetutils::Sha256Hex(canonical);
  return !digest_text.empty();
}

wnetutils::GzipStatus WNetCryptoUtilImp::GzipCompress(std::string_view input, std::string& output) const {
  return wnetutils::GzipCompress(input, output);
}

wnetutils::GzipStatus WNetCryptoUtilImp::GzipDecompress(std::string_view input, size_t max_output,
                                                        std::string& output) const {
  return wnetutils::GzipDecompress(input, max_output, output);
}

bool WNetCryptoUtilImp::EncryptText(std::string_view plaintext, std::string_view key,
                                    std::string& ciphertext) const {
  return wnetutils::EncryptText(plaintext, key, ciphertext);
}

bool WNetCryptoUtilImp::DecryptText(std::string_view ciphertext, std::string_view key,
                                    std::string& plaintext) const {
  return wnetutils::DecryptText(ciphertext, key, plaintext);
}

bool WNetCryptoUtilImp::EncryptText(std::string_view plaintext, std::string_view key, std::string_view associated,
                                    std::string& ciphertext) const {
  return wnetutils::EncryptText(plaintext, key, associated, ciphertext);
}

bool WNetCryptoUtilImp::DecryptText(std::string_view ciphertext, std::string_view key, std::string_view associated,
                                    std::string& plaintext) const {
  return wnetutils::DecryptText(ciphertext, key, associated, plaintext);
}

bool WNetCryptoUtilImp::EncryptTextWithLocalKey(std::string_view plaintext, std::string& ciphertext) const {
  return wnetutils::EncryptTextWithLocalKey(plaintext, ciphertext);
}

bool WNetCryptoUtilImp::DecryptTextWithLocalKey(std::string_view ciphertext, std::string& plaintext) const {
  return wnetutils::DecryptTextWithLocalKey(ciphertext, plaintext);
}

bool WNetCryptoUtilImp::PublicKeyEncrypt(std::string_view der_public_key, std::string_view plaintext, int mode,
                                         std::string& ciphertext) const {
  return wnetutils::PublicKeyEncrypt(der_public_key, plaintext, mode, ciphertext);
}

}  // namespace QV_webservice
