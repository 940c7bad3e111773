/*
 * Turns short texts into authenticated base64 strings and back with AES-256-GCM. The public
 * encrypt and decrypt functions are thin fronts over Seal and Open, which mirror each other and
 * must agree on key derivation, byte layout and the order of the OpenSSL calls. The local-key
 * variants first get their key from a file, created on first use under one process-wide mutex.
 * Outputs are filled only after the last cryptographic step succeeds and are left empty on
 * failure.
 */
#include "wnetutils/text_cipher.h"

#include "ambit/log.h"
#include "settings/settings.h"
#include "wnetutils/digest.h"
#include "wnetutils/text_encoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace wnetutils {
namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kLocalKeySize = 32;
// Hashed in front of the caller's key, so the AES key differs from a plain SHA-256 of that text.
// Changing a byte of it makes existing ciphertexts undecryptable.
constexpr std::string_view kKeyLabel = "wnetutils text cipher v1\n";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Wipes a key copy when it goes out of scope.
struct WipedString {
  std::string value;
  // OPENSSL_cleanse, because a plain memset on a dying buffer may be optimised away.
  ~WipedString() { OPENSSL_cleanse(value.data(), value.size()); }
};

std::string DeriveKey(std::string_view key) {
  std::string material(kKeyLabel);
  material += key;
  std::string derived = Sha256(material);
  OPENSSL_cleanse(material.data(), material.size());
  return derived;
}

// Feeds associated data (authenticated, not enciphered) to an initialised GCM context, in pieces
// as EVP counts in int.
bool FeedAssociated(EVP_CIPHER_CTX* ctx, std::string_view associated, bool encrypt) {
  size_t offset = 0;
  while (offset < associated.size()) {
    int piece = static_cast<int>(std::min<size_t>(associated.size() - offset, 1 << 30));
    int written = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(associated.data() + offset);
    // A null output pointer is how EVP takes bytes as associated data instead of text to process.
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, data, piece)
                           : EVP_DecryptUpdate(ctx, nullptr, &written, data, piece);
    if (ok != 1) return false;
    offset += static_cast<size_t>(piece);
  }
  return true;
}

bool Seal(std::string_view plaintext, std::string_view key, std::string_view associated, std::string& ciphertext) {
  ciphertext.clear();
  if (key.empty()) return false;
  WipedString aes_key{DeriveKey(key)};
  if (aes_key.value.size() != 32) return false;
  unsigned char nonce[kNonceSize];
  // A nonce repeated under the same key breaks GCM's secrecy and its tag, so a failing random
  // source ends the call.
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // The cipher comes first, then the nonce length, then key and nonce, since the length decides
  // how the nonce is read. Associated data has to go in before any text.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(aes_key.value.data()),
                         nonce) != 1 ||
      !FeedAssociated(ctx.get(), associated, true)) {
    return false;
  }
  std::string sealed;
  sealed.resize(1 + kNonceSize + plaintext.size() + kTagSize);
  sealed[0] = static_cast<char>(kVersion);
  std::copy(nonce, nonce + kNonceSize, sealed.begin() + 1);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data() + 1 + kNonceSize);
  int written = 0;
  size_t total = 0;
  // EVP counts in int; texts here are small, but larger ones are fed in pieces.
  size_t offset = 0;
  while (offset < plaintext.size()) {
    int piece = static_cast<int>(std::min<size_t>(plaintext.size() - offset, 1 << 30));
    if (EVP_EncryptUpdate(ctx.get(), out + total, &written,
                          reinterpret_cast<const unsigned char*>(plaintext.data() + offset), piece) != 1) {
      return false;
    }
    total += static_cast<size_t>(written);
    offset += static_cast<size_t>(piece);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out + total, &written) != 1) return false;
  total += static_cast<size_t>(written);
  // The tag can be fetched only after the final call. GCM adds no padding, so total equals the
  // plaintext size here and the tag fills the buffer exactly.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + total) != 1) return false;
  ciphertext = Base64Encode(sealed);
  return true;
}

bool Open(std::string_view ciphertext, std::string_view key, std::string_view associated, std::string& plaintext) {
  plaintext.clear();
  if (key.empty()) return false;
  std::string sealed;
  if (!Base64Decode(ciphertext, sealed)) return false;
  // The shortest valid form is a sealed empty text, 1 + 12 + 16 = 29 bytes. The check also keeps
  // the body_size subtraction below from wrapping around.
  if (sealed.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(sealed[0]) != kVersion) return false;
  WipedString aes_key{DeriveKey(key)};
  if (aes_key.value.size() != 32) return false;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + 1);
  const auto* body = nonce + kNonceSize;
  size_t body_size = sealed.size() - 1 - kNonceSize - kTagSize;
  std::string tag = sealed.substr(sealed.size() - kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(aes_key.value.data()),
                         nonce) != 1 ||
      !FeedAssociated(ctx.get(), associated, false)) {
    return false;
  }
  // These bytes are unverified until the final call has compared the tag, so they stay in a wiped
  // buffer and reach the caller only afterwards.
  WipedString out;
  out.value.resize(body_size + kTagSize);
  size_t total = 0;
  size_t offset = 0;
  int written = 0;
  while (offset < body_size) {
    int piece = static_cast<int>(std::min<size_t>(body_size - offset, 1 << 30));
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.value.data()) + total, &written,
                          body + offset, piece) != 1) {
      return false;
    }
    total += static_cast<size_t>(written);
    offset += static_cast<size_t>(piece);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return false;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.value.data()) + total, &written) != 1) {
    return false;  // wrong key or altered bytes
  }
  total += static_cast<size_t>(written);
  plaintext.assign(out.value.data(), total);
  return true;
}

// Allocated once and not freed, so the mutex stays usable while static objects are destroyed at
// exit.
std::mutex& LocalKeyMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Checks the open descriptor rather than the path, so the file that passes is the one read, even
// if the path is replaced meanwhile. A file that cannot be opened fails without a log line.
bool ReadKeyFile(const std::string& path, std::string& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kLocalKeySize);
  if (ok) {
    key.resize(kLocalKeySize);
    ok = ::read(fd, key.data(), kLocalKeySize) == static_cast<ssize_t>(kLocalKeySize);
  }
  ::close(fd);
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
    WLOG(2, "Tc7kLq2ZpW4", << "local text key file refused (owner, mode or size): " << path);
  }
  return ok;
}

// Writes a new key under a temporary name and links it into place, so that a concurrent creator
// (another process) either wins or reads the winner's key.
bool CreateKeyFile(const std::string& path) {
  unsigned char key[kLocalKeySize];
  if (RAND_bytes(key, sizeof(key)) != 1) return false;
  std::string temp = path + ".tmp" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  // O_EXCL with mode 0600 makes the file new and private from its first moment, before the key is
  // written.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(key, sizeof(key));
    return false;
  }
  // Flushed before linking, so the final name does not appear ahead of the key's bytes.
  bool ok = ::write(fd, key, sizeof(key)) == static_cast<ssize_t>(sizeof(key)) && ::fsync(fd) == 0;
  ::close(fd);
  OPENSSL_cleanse(key, sizeof(key));
  // link fails when the name exists, where rename would overwrite another process's key. EEXIST
  // counts as success because LocalKey reads the file back afterwards.
  if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(temp.c_str());
  return ok;
}

// The lock matters for creation too: threads share a pid and so would share the temporary name in
// CreateKeyFile.
bool LocalKey(std::string& key) {
  std::lock_guard<std::mutex> lock(LocalKeyMutex());
  std::string path = LocalKeyPath();
  if (path.empty()) return false;
  if (ReadKeyFile(path, key)) return true;
  // Replacing a refused file would make texts sealed under its key undecryptable.
  if (::access(path.c_str(), F_OK) == 0) return false;  // present but refused
  if (!CreateKeyFile(path)) {
    WLOG(1, "Tc9mRv3XbN1", << "cannot create the local text key file " << path);
    return false;
  }
  return ReadKeyFile(path, key);
}

}  // namespace

bool EncryptText(std::string_view plaintext, std::string_view key, std::string& ciphertext) {
  return Seal(plaintext, key, {}, ciphertext);
}

bool DecryptText(std::string_view ciphertext, std::string_view key, std::string& plaintext) {
  return Open(ciphertext, key, {}, plaintext);
}

bool EncryptText(std::string_view plaintext, std::string_view key, std::string_view associated,
                 std::string& ciphertext) {
  return Seal(plaintext, key, associated, ciphertext);
}

bool DecryptText(std::string_view ciphertext, std::string_view key, std::string_view associated,
                 std::string& plaintext) {
  return Open(ciphertext, key, associated, plaintext);
}

// Follows Seal's layout and must change with it. For 5 bytes, sealed is 1 + 12 + 5 + 16 = 34, and
// (34 + 2) / 3 * 4 gives 48 characters.
size_t EncryptedTextLength(size_t plaintext_length) {
  const size_t sealed = 1 + kNonceSize + plaintext_length + kTagSize;
  return (sealed + 2) / 3 * 4;  // padded base64
}

std::string LocalKeyPath() {
  const std::string folder = platform::settings::DataFolder("wnetutils");
  return folder.empty() ? std::string() : folder + "/text_cipher.key";  // empty: no private folder
}

bool EncryptTextWithLocalKey(std::string_view plaintext, std::string& ciphertext) {
  WipedString key;
  if (!LocalKey(key.value)) {
    ciphertext.clear();
    return false;
  }
  return Seal(plaintext, key.value, {}, ciphertext);
}

// With no key file yet, LocalKey creates one here too; an older ciphertext then fails the tag
// check under the new key.
bool DecryptTextWithLocalKey(std::string_view ciphertext, std::string& plaintext) {
  WipedString key;
  if (!LocalKey(key.value)) {
    plaintext.clear();
    return false;
  }
  return Open(ciphertext, key.value, {}, plaintext);
}

}  // namespace wnetutils
