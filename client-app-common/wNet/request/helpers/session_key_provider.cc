// SessionKeyProvider: generation, caching and the cookie value of the session key.
#include "wNet/request/helpers/session_key_provider.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/file_util.h"
#include "veklib/vek_time.h"
#include "wNet/request/helpers/maker_service_host.h"
#include "wnetutils/public_key_cipher.h"
#include "wnetutils/url_split.h"
#include "wnetutils/vorl_crypto_util.h"

namespace wNet {
namespace {

// The maker's public keys (public data of the deployment; the private halves are the maker's).
constexpr const char* kMakerPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAwyETThsS8zLKrbnByOeA\n"
    "rehas9G9fLSEnRhUHm/wLX2C7s5SKqj7ZIXA7+dyG+Gs58jjD2f6ikuSGt+hV75Y\n"
    "dTOeY2D4XXVmPZc0iOV2Qp8suaSSI0UFLXBMOXDUuFOXzaW61TWMhyQK7E99L5y9\n"
    "rsqBPyUq+pqeQkfr4b4zuK+4wDdtfGCWE2QDByZjL2qG9KaWed8x7DRZAYHVDoTo\n"
    "dNj08gPhAF2opL1aFrxBqSj5QwU/4k1g/jq0xy4s7KAPqkUmMliZtSNkMDjIhk3h\n"
    "n+kAx5XKXZsZOs1oDgSCcjDrHSBRwfliYLs9OP4lNBHEwwAzJYbd81uiNedNAq+0\n"
    "4QIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

constexpr const char* kDeveloperPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEApNpWpb1QTFbvFCudWO0w\n"
    "onKlvlZRZ5Ewx7h339fWs62a3N2BobK7WXeUbHGPGirxaVY1txThQfN41yXMIAdY\n"
    "fK9zuhZUasF11CDpgH+65Mu16q+brGhlVWTZzJWNfby3u/7M51w7f8SHwJr/Wa1e\n"
    "p7ySbdcpQ9X1eZKte8hfO2bHhjT24tfAKC8kNf8c6MQBJ253pfk4V+PUGDTCO3xj\n"
    "dHq5n9n4b3QvUFyDLvoBgmDZyxb7DV0vGxRMKOsmkrlmH2nvwZq+l8eUgq3qZV4G\n"
    "qTkeVyEIJizp0rncN5kai8Eq4jNuVtXzW3CkxXDLGGEByROi8pW8JstA/71OI7o4\n"
    "lQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

constexpr const char* kMakerKeySetting = "wnet.session_key.maker_public_key";
constexpr const char* kDeveloperKeySetting = "wnet.session_key.developer_public_key";
// Upper bound for the encoded key; PemToDer treats a longer one as unusable.
constexpr int kMaxDerKeyBytes = 4096;

// DER SubjectPublicKeyInfo of a PEM public key; empty when the text is no usable key.
std::string PemToDer(const std::string& pem) {
  // The BIO only reads from the memory of `pem` and makes no copy, so `pem` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                               &BIO_free);
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                         &EVP_PKEY_free);
  if (!key) return {};
  // With a null output pointer i2d_PUBKEY only reports the length, which sizes the buffer for the
  // second call.
  const int len = i2d_PUBKEY(key.get(), nullptr);
  if (len <= 0 || len > kMaxDerKeyBytes) return {};
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  // i2d_PUBKEY moves the pointer it is given past the bytes written, so it gets `out` and not the
  // string's own pointer. A length other than the measured one counts as failure.
  if (i2d_PUBKEY(key.get(), &out) != len) return {};
  return der;
}

// A non-empty setting wins without being checked here. A malformed one does not fall back to the
// built-in key: PemToDer then returns an empty text and Generate fails.
std::string PublicKeyPem(bool developer) {
  const char* setting = developer ? kDeveloperKeySetting : kMakerKeySetting;
  std::string configured = platform::settings::GetString(setting);
  if (!configured.empty()) return configured;
  return developer ? kDeveloperPublicKeyPem : kMakerPublicKeyPem;
}

// The host's hardware fingerprint text: the machine id of the operating system.
std::string HardwareFingerprint() {
  std::string id;
  // The first path that can be read ends the search, even if its content turns out blank after
  // trimming.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (Vek::ReadFileToString(Vek::FilePath(path), &id, 4096)) break;
  }
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
  return id;
}

// Wipes a plain std::string that held secret bytes.
void Wipe(std::string& s) {
  // The bytes must be overwritten before clear(), which sets the size to 0 and need not touch the
  // old content. OPENSSL_cleanse is used because a plain memset on a dying buffer may be optimized
  // away.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

bool IsSecureScheme(const Vek::CStringT<char>& url) {
  wnetutils::UrlParts parts;
  if (!wnetutils::SplitUrl(QV_webservice::StripPort(url.view()), parts)) return false;
  return parts.scheme == "https" || parts.scheme == "wss";
}

}  // namespace

const Vek::CStringT<char>& SessionKeyProvider::DevicePrefix() {
  if (device_prefix_done_) return device_prefix_;
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  if (crypto == nullptr) return device_prefix_;  // try again once the utility exists
  // Set before the work is done, so the fingerprint is read at most once per provider. With no
  // machine id or a failed digest the prefix stays empty for good, and keys then come from the
  // random bytes alone.
  device_prefix_done_ = true;
  std::string fingerprint = HardwareFingerprint();
  std::string digest, text;
  if (!fingerprint.empty() && crypto->Sha256(fingerprint.data(), fingerprint.size(), digest) &&
      crypto->Base64Encode(digest, text)) {
    device_prefix_ = text;
  }
  Wipe(fingerprint);
  return device_prefix_;
}

// Fills only the outs and key_a_; the cached pair and its time stamp belong to GetHeaderValue,
// which passes its own members as outs. Each intermediate text that holds key material is wiped on
// the failure paths as well as at the end.
bool SessionKeyProvider::Generate(Vek::CSensitiveStringT<char>& key, Vek::CSensitiveStringT<char>& header_value,
                                  const Vek::CStringT<char>& url) {
  // Emptied first, so that each early return below leaves both outs empty.
  key.Empty();
  header_value.Empty();
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  if (crypto == nullptr) {
    WLOG(2, "Sk3pV8nWd1Q", << "[SessionKeyProvider::Generate] no crypto utility; no session key");
    return false;
  }
  unsigned char random[32];
  if (RAND_bytes(random, sizeof(random)) != 1) {
    WLOG(1, "Sk6tB2xMh9R", << "[SessionKeyProvider::Generate] no random bytes; no session key");
    return false;
  }

  // Key = SHA-256(device prefix + random bytes), as hex text.
  std::string material(DevicePrefix().view());
  // Appended with an explicit length because random bytes may contain zeros, which would cut a C
  // string short.
  material.append(reinterpret_cast<const char*>(random), sizeof(random));
  OPENSSL_cleanse(random, sizeof(random));
  std::string digest, key_text;
  // The 32 digest bytes become 64 hex characters. This text, not the raw digest, is both handed to
  // the caller and enciphered.
  const bool derived = crypto->Sha256(material.data(), material.size(), digest) && crypto->HexEncode(digest, key_text);
  Wipe(material);
  Wipe(digest);
  if (!derived || key_text.empty()) {
    Wipe(key_text);
    WLOG(1, "Sk0cF5kLs7T", << "[SessionKeyProvider::Generate] key derivation failed");
    return false;
  }

  const bool developer =
      QV_webservice::ClassifyMakerServiceUrl(url) == QV_webservice::MakerServiceKind::kDeveloper;
  // Set before the encryption is tried, so after a failure it names the kind that was attempted.
  // That does no harm to the cache check in GetHeaderValue, since its emptied members force a new
  // attempt anyway.
  key_a_ = developer ? 0 : 1;
  // The setting is read and parsed at each generation, so a changed public key takes effect with
  // the next new key, not for the one already cached.
  const std::string der = PemToDer(PublicKeyPem(developer));
  std::string enciphered, encoded;
  if (der.empty() ||
      !crypto->PublicKeyEncrypt(der, key_text, wnetutils::kPublicKeyModeOaepSha256, enciphered) ||
      enciphered.empty()) {
    Wipe(key_text);
    WLOG(1, "Sk4gJ1qYv6U", << "[SessionKeyProvider::Generate] the public key is unusable or encryption failed"
                           << ", developer key: " << developer);
    return false;
  }
  if (crypto->Base64Encode(enciphered, encoded) && !encoded.empty()) {
    enciphered.swap(encoded);
  }
  // Appended after base64 so the marker stays readable behind the enciphered text, and before
  // GetHeaderValue percent-encodes the whole value.
  enciphered += ",v2";
  key = std::string_view(key_text);
  header_value = std::string_view(enciphered);
  // Wiped only after the outs were assigned from views into these strings. After the swap above,
  // `encoded` holds the raw ciphertext, so it is wiped too.
  Wipe(key_text);
  Wipe(enciphered);
  Wipe(encoded);
  return true;
}

// Checks the URL before looking at the cache, so a refused URL leaves the cached key and its age
// as they were.
bool SessionKeyProvider::GetHeaderValue(Vek::CSensitiveStringT<char>& key, Vek::CSensitiveStringT<char>& header_value,
                                        const Vek::CStringT<char>& url) {
  key.Empty();
  header_value.Empty();
  if (url.IsEmpty() || QV_webservice::IsMakerServiceUrl(url) == 0) return false;
  // The key never travels in the clear.
  if (!IsSecureScheme(url)) return false;
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  if (crypto == nullptr) return false;

  const int64_t now = Vek::Time::Now().InMillisecondsSinceUnixEpoch();
  const int64_t age = now - last_generation_ms_;  // negative when the clock went back: no renewal
  // A key enciphered for the other kind of host could not be read there: make one for this kind.
  const int wanted_key_a =
      QV_webservice::ClassifyMakerServiceUrl(url) == QV_webservice::MakerServiceKind::kDeveloper ? 0 : 1;
  // The cache holds one pair, so alternating between developer and maker hosts makes a new key at
  // each switch. By age, a key made at 10:00:00.000 is reused at 10:59:59.999 (3599999 ms) and
  // replaced at 11:00:00.000 (3600000 ms).
  if (session_key_.IsEmpty() || header_value_.IsEmpty() || age >= kRenewAfterMs || wanted_key_a != key_a_) {
    session_key_.Empty();
    header_value_.Empty();
    if (!Generate(session_key_, header_value_, url)) return false;
    // Stored only after success; a failed attempt leaves the cached pair empty, so the next call
    // tries again.
    last_generation_ms_ = now;
  }
  std::string transformed;
  // The cache keeps the value before percent-encoding; the encoding is redone for each request, so
  // it is not applied twice.
  if (!crypto->PercentEncode(header_value_.view(), transformed) || transformed.empty()) {
    Wipe(transformed);
    return false;
  }
  // Both outs are assigned only here, after the last step that can fail, so a caller does not get
  // a key without its cookie value.
  key = session_key_;
  header_value = std::string_view(transformed);
  Wipe(transformed);
  return true;
}

}  // namespace wNet
