#include "wnetutils/aes_cipher_streams.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "ambit/log.h"
#include "veklib/secure_wipe.h"

namespace wnetutils {
namespace {

constexpr unsigned char kMagic[4] = {'w', 'N', 'C', 'S'};
constexpr size_t kAesBlock = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kIvBytes = 16;
constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 4;
constexpr size_t kModeOffset = 5;
constexpr size_t kReservedOffset = 6;
constexpr size_t kLengthOffset = 8;
constexpr size_t kIvOffset = 16;
// Key texts longer than this are refused (nothing real is that long).
constexpr size_t kMaxKeyText = 4096;
constexpr char kKdfSalt[] = "wNet cipher stream";
// Plain bytes read from the file per step of an enciphering stream: the stream's buffer-size
// parameter, kept within these bounds.
constexpr size_t kDefaultChunk = 0x8000;
constexpr size_t kMinChunk = 4096;
constexpr size_t kMaxChunk = 1 << 20;
// Enciphered bytes deciphered per OpenSSL call.
constexpr size_t kDecipherSlice = 1 << 20;

bool IsMode(Vek::EncryptAlg alg) { return alg == Vek::EncryptAlg_V1 || alg == Vek::EncryptAlg_V2; }

// The ciphertext's size for a plain length (-1 when it does not fit).
int64_t BodySize(Vek::EncryptAlg alg, int64_t plain) {
  if (alg == Vek::EncryptAlg_V1) return plain;
  const int64_t blocks = plain / static_cast<int64_t>(kAesBlock) + 1;  // PKCS#7 always adds one
  if (blocks > std::numeric_limits<int64_t>::max() / static_cast<int64_t>(kAesBlock)) return -1;
  return blocks * static_cast<int64_t>(kAesBlock);
}

// The AES key and the HMAC key of one stream, wiped when they go.
struct StreamKeys {
  std::array<unsigned char, kKeyBytes> cipher{};
  std::array<unsigned char, kKeyBytes> mac{};
  StreamKeys() = default;
  StreamKeys(const StreamKeys&) = delete;
  StreamKeys& operator=(const StreamKeys&) = delete;
  ~StreamKeys() { Wipe(); }
  void Wipe() {
    Vek::SecureWipe(cipher.data(), cipher.size());
    Vek::SecureWipe(mac.data(), mac.size());
  }
};

void AppendLength(std::string& out, size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
}

// HKDF-SHA-256 of (len A, A, len B, B) with a fixed salt and the mode as info.
bool DeriveKeys(Vek::EncryptAlg alg, std::string_view key, std::string_view second_key, StreamKeys& out) {
  if (!IsMode(alg) || key.empty() || key.size() > kMaxKeyText || second_key.size() > kMaxKeyText) return false;
  std::string material;
  material.reserve(8 + key.size() + second_key.size());
  AppendLength(material, key.size());
  material.append(key);
  AppendLength(material, second_key.size());
  material.append(second_key);
  unsigned char info[] = {'k', 'e', 'y', 's', static_cast<unsigned char>(alg)};
  std::array<unsigned char, 2 * kKeyBytes> derived{};
  bool ok = false;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  if (context != nullptr) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, material.data(), material.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kKdfSalt), sizeof(kKdfSalt) - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof(info)),
        OSSL_PARAM_construct_end()};
    ok = EVP_KDF_derive(context, derived.data(), derived.size(), params) == 1;
  }
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
  if (ok) {
    std::memcpy(out.cipher.data(), derived.data(), kKeyBytes);
    std::memcpy(out.mac.data(), derived.data() + kKeyBytes, kKeyBytes);
  }
  Vek::SecureWipe(derived.data(), derived.size());
  Vek::SecureWipe(material.data(), material.size());
  return ok;
}

// The AES context and the HMAC context of one pass over a stream.
class SealState {
 public:
  SealState() = default;
  SealState(const SealState&) = delete;
  SealState& operator=(const SealState&) = delete;
  ~SealState() {
    EVP_CIPHER_CTX_free(cipher_);
    EVP_MAC_CTX_free(mac_);
  }

  // Starts a pass: AES keyed with the IV (padding only when enciphering CBC), the HMAC keyed.
  bool Start(bool encipher, Vek::EncryptAlg alg, const StreamKeys& keys, const unsigned char* iv) {
    if (cipher_ == nullptr) cipher_ = EVP_CIPHER_CTX_new();
    if (mac_ == nullptr) {
      EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (hmac != nullptr) mac_ = EVP_MAC_CTX_new(hmac);
      EVP_MAC_free(hmac);
    }
    if (cipher_ == nullptr || mac_ == nullptr) return false;
    const EVP_CIPHER* type = alg == Vek::EncryptAlg_V1 ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
    if (EVP_CIPHER_CTX_reset(cipher_) != 1 ||
        EVP_CipherInit_ex(cipher_, type, nullptr, keys.cipher.data(), iv, encipher ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher_, encipher ? 1 : 0) != 1) {
      return false;
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    return EVP_MAC_init(mac_, keys.mac.data(), keys.mac.size(), params) == 1;
  }

  bool Mac(const unsigned char* data, size_t length) { return length == 0 || EVP_MAC_update(mac_, data, length) == 1; }

  // Runs `length` bytes through AES, appending the output to `out`.
  bool Update(const unsigned char* data, size_t length, std::string& out) {
    if (length == 0) return true;
    if (length > static_cast<size_t>(std::numeric_limits<int>::max()) - kAesBlock) return false;
    const size_t old = out.size();
    out.resize(old + length + kAesBlock);
    int produced = 0;
    const bool ok = EVP_CipherUpdate(cipher_, reinterpret_cast<unsigned char*>(out.data()) + old, &produced, data,
                                     static_cast<int>(length)) == 1;
    out.resize(old + (ok ? static_cast<size_t>(produced) : 0));
    return ok;
  }

  bool Final(std::string& out) {
    const size_t old = out.size();
    out.resize(old + kAesBlock);
    int produced = 0;
    const bool ok = EVP_CipherFinal_ex(cipher_, reinterpret_cast<unsigned char*>(out.data()) + old, &produced) == 1;
    out.resize(old + (ok ? static_cast<size_t>(produced) : 0));
    return ok;
  }

  bool Tag(std::array<unsigned char, kCipherTagBytes>& tag) {
    size_t length = 0;
    return EVP_MAC_final(mac_, tag.data(), &length, tag.size()) == 1 && length == tag.size();
  }

 private:
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
};

void WriteHeader(std::array<unsigned char, kCipherHeaderBytes>& header, Vek::EncryptAlg alg, uint64_t plain,
                 const std::array<unsigned char, kIvBytes>& iv) {
  header.fill(0);
  std::memcpy(header.data() + kMagicOffset, kMagic, sizeof(kMagic));
  header[kVersionOffset] = kCipherVersion;
  header[kModeOffset] = static_cast<unsigned char>(alg);
  for (size_t i = 0; i < 8; ++i) header[kLengthOffset + i] = static_cast<unsigned char>(plain >> (56 - 8 * i));
  std::memcpy(header.data() + kIvOffset, iv.data(), iv.size());
}

// --- Enciphering reader over a plain file --------------------------------------------------------

class AesEncFileStream final : public Vek::VekEncFileStream {
 public:
  ~AesEncFileStream() override { CloseInput(); }

  int InitWith(Vek::EncryptAlg alg, std::string_view key, std::string_view second_key, unsigned parameter,
               Vek::IVorlCryptoUtil* /*crypto*/, std::string_view path, int /*reserved*/) override {
    ready_ = false;
    CloseInput();
    if (!DeriveKeys(alg, key, second_key, keys_)) return 0;
    alg_ = alg;
    const std::string file(path);
    if (file.empty() || file.find('\0') != std::string::npos) return 0;
    // Non-blocking, so a FIFO put in the file's place cannot hang the open; it is refused below.
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return 0;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      CloseInput();
      return 0;
    }
    plain_size_ = static_cast<int64_t>(st.st_size);
    total_ = EncipheredSize(alg, plain_size_);
    std::array<unsigned char, kIvBytes> iv{};
    if (total_ < 0 || RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
      CloseInput();
      return 0;
    }
    WriteHeader(header_, alg, static_cast<uint64_t>(plain_size_), iv);
    iv_ = iv;
    chunk_ = parameter == 0 ? kDefaultChunk : std::clamp<size_t>(parameter, kMinChunk, kMaxChunk);
    ready_ = Restart();
    return ready_ ? 1 : 0;
  }

  size_t Read(void* buffer, size_t element_size, size_t element_count) override {
    size_t wanted = 0;
    if (!IsGood() || buffer == nullptr || __builtin_mul_overflow(element_size, element_count, &wanted)) return 0;
    auto* out = static_cast<char*>(buffer);
    size_t copied = 0;
    while (copied < wanted) {
      if (pending_at_ == pending_.size() && (!Produce() || pending_.empty())) break;
      const size_t n = std::min(wanted - copied, pending_.size() - pending_at_);
      std::memcpy(out + copied, pending_.data() + pending_at_, n);
      pending_at_ += n;
      copied += n;
    }
    position_ += static_cast<int64_t>(copied);
    return failed_ ? 0 : copied;
  }

  int Seek(int64_t offset, int origin) override {
    if (!IsGood()) return 1;
    int64_t base = 0;
    if (origin == 1) {
      base = position_;
    } else if (origin == 2) {
      base = total_;
    } else if (origin != 0) {
      return 1;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > total_) return 1;
    if (target < position_ && !Restart()) return 1;
    // The stream is made in one pass (the tag covers every byte before it): moving forward makes
    // and drops the bytes in between.
    while (position_ < target) {
      if (pending_at_ == pending_.size() && (!Produce() || pending_.empty())) return 1;
      const int64_t left = static_cast<int64_t>(pending_.size() - pending_at_);
      const size_t n = static_cast<size_t>(std::min<int64_t>(target - position_, left));
      pending_at_ += n;
      position_ += static_cast<int64_t>(n);
    }
    return 0;
  }

  int64_t TotalSize() override { return ready_ ? total_ : 0; }
  bool IsGood() override { return ready_ && !failed_; }

 private:
  void CloseInput() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Back to the first byte of the stream, with the same IV (the bytes are the same again).
  bool Restart() {
    failed_ = false;
    position_ = 0;
    plain_at_ = 0;
    cipher_done_ = false;
    tag_done_ = false;
    pending_.assign(reinterpret_cast<const char*>(header_.data()), header_.size());
    pending_at_ = 0;
    if (!seal_.Start(true, alg_, keys_, iv_.data()) || !seal_.Mac(header_.data(), header_.size())) return Fail();
    return true;
  }

  // Makes the next piece of the stream in `pending_`; an empty piece is the end.
  bool Produce() {
    pending_.clear();
    pending_at_ = 0;
    while (pending_.empty()) {
      if (plain_at_ < plain_size_) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(plain_size_ - plain_at_, static_cast<int64_t>(chunk_)));
        std::string plain(want, '\0');
        ssize_t got = -1;
        do {
          got = ::pread(fd_, plain.data(), want, static_cast<off_t>(plain_at_));
        } while (got < 0 && errno == EINTR);
        // A file that shrank (or cannot be read) is not sent short: the stream fails.
        if (got <= 0) return Fail();
        plain_at_ += got;
        if (!seal_.Update(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<size_t>(got), pending_)) {
          return Fail();
        }
      } else if (!cipher_done_) {
        cipher_done_ = true;
        if (!seal_.Final(pending_)) return Fail();
      } else if (!tag_done_) {
        tag_done_ = true;
        std::array<unsigned char, kCipherTagBytes> tag{};
        if (!seal_.Tag(tag)) return Fail();
        pending_.assign(reinterpret_cast<const char*>(tag.data()), tag.size());
        return true;
      } else {
        return true;  // the end
      }
      if (!seal_.Mac(reinterpret_cast<const unsigned char*>(pending_.data()), pending_.size())) return Fail();
    }
    return true;
  }

  bool Fail() {
    if (!failed_) WLOG(ambit::kLogWarning, "Ae5cS7rKq2W", << "[AesEncFileStream] the plain file cannot be enciphered whole");
    failed_ = true;
    pending_.clear();
    pending_at_ = 0;
    return false;
  }

  StreamKeys keys_;
  SealState seal_;
  Vek::EncryptAlg alg_ = Vek::EncryptAlg_None;
  std::array<unsigned char, kCipherHeaderBytes> header_{};
  std::array<unsigned char, kIvBytes> iv_{};
  int fd_ = -1;
  size_t chunk_ = kDefaultChunk;
  int64_t plain_size_ = 0;
  int64_t plain_at_ = 0;
  int64_t total_ = 0;
  int64_t position_ = 0;
  std::string pending_;
  size_t pending_at_ = 0;
  bool cipher_done_ = false;
  bool tag_done_ = false;
  bool ready_ = false;
  bool failed_ = false;
};

// --- Deciphering -----------------------------------------------------------------------------------

// Reads an enciphered stream piece by piece and hands on its plain text.
class Opener {
 public:
  bool Init(Vek::EncryptAlg alg, std::string_view key, std::string_view second_key) {
    ready_ = DeriveKeys(alg, key, second_key, keys_);
    alg_ = alg;
    Restart(-1);
    return ready_;
  }

  void Restart(int64_t expected) {
    state_ = kHeader;
    error_ = kCipherOk;
    header_fill_ = 0;
    tag_fill_ = 0;
    body_taken_ = 0;
    plain_out_ = 0;
    expected_ = expected > 0 ? expected : -1;
  }

  void SetExpected(int64_t expected) {
    expected_ = expected > 0 ? expected : -1;
    if (state_ != kHeader && error_ == kCipherOk && expected_ > 0 && expected_ != Total()) (void)Fail(kCipherBadHeader);
  }
  int64_t expected() const { return expected_; }
  bool complete() const { return ready_ && state_ == kDone && error_ == kCipherOk; }

  // Appends the plain text of the next `length` enciphered bytes to `plain`.
  int Feed(const char* data, size_t length, std::string& plain) {
    if (!ready_) return kCipherNotReady;
    if (error_ != kCipherOk) return error_;
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    if (length > 0 && in == nullptr) {
      (void)Fail(kCipherFailed);
      return error_;
    }
    while (length > 0) {
      size_t used = 0;
      switch (state_) {
        case kHeader:
          used = std::min(length, kCipherHeaderBytes - header_fill_);
          std::memcpy(header_.data() + header_fill_, in, used);
          header_fill_ += used;
          if (header_fill_ == kCipherHeaderBytes && !OpenHeader()) return error_;
          break;
        case kBody:
          used = static_cast<size_t>(std::min<uint64_t>(length, body_size_ - body_taken_));
          if (!Decipher(in, used, plain)) return error_;
          break;
        case kTag:
          used = std::min(length, kCipherTagBytes - tag_fill_);
          std::memcpy(tag_.data() + tag_fill_, in, used);
          tag_fill_ += used;
          if (tag_fill_ == kCipherTagBytes && !CheckTag()) return error_;
          break;
        case kDone:
          (void)Fail(kCipherTooLong);
          return error_;
      }
      in += used;
      length -= used;
    }
    return kCipherOk;
  }

 private:
  enum State { kHeader, kBody, kTag, kDone };

  int64_t Total() const { return static_cast<int64_t>(kCipherHeaderBytes + body_size_ + kCipherTagBytes); }

  bool OpenHeader() {
    uint64_t plain = 0;
    for (size_t i = 0; i < 8; ++i) plain = (plain << 8) | header_[kLengthOffset + i];
    const bool format = std::memcmp(header_.data() + kMagicOffset, kMagic, sizeof(kMagic)) == 0 &&
                        header_[kVersionOffset] == kCipherVersion &&
                        header_[kModeOffset] == static_cast<unsigned char>(alg_) &&
                        header_[kReservedOffset] == 0 && header_[kReservedOffset + 1] == 0 &&
                        plain <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const int64_t total = format ? EncipheredSize(alg_, static_cast<int64_t>(plain)) : -1;
    if (total < 0 || (expected_ > 0 && total != expected_)) return Fail(kCipherBadHeader);
    plain_size_ = plain;
    body_size_ = static_cast<uint64_t>(total) - kCipherHeaderBytes - kCipherTagBytes;
    if (!seal_.Start(false, alg_, keys_, header_.data() + kIvOffset) || !seal_.Mac(header_.data(), header_.size())) {
      return Fail(kCipherFailed);
    }
    state_ = body_size_ > 0 ? kBody : kTag;
    return true;
  }

  bool Decipher(const unsigned char* in, size_t length, std::string& plain) {
    while (length > 0) {
      const size_t n = std::min(length, kDecipherSlice);
      const size_t old = plain.size();
      if (!seal_.Mac(in, n) || !seal_.Update(in, n, plain)) return Fail(kCipherFailed);
      // What lies past the plain length is CBC padding: each byte holds the padding's length.
      const uint64_t produced = plain.size() - old;
      const uint64_t keep = std::min<uint64_t>(produced, plain_size_ - plain_out_);
      const auto pad = static_cast<unsigned char>(body_size_ - plain_size_);
      for (size_t i = old + keep; i < plain.size(); ++i) {
        if (static_cast<unsigned char>(plain[i]) != pad) return Fail(kCipherTagMismatch);
      }
      plain.resize(old + keep);
      plain_out_ += keep;
      body_taken_ += n;
      in += n;
      length -= n;
    }
    if (body_taken_ == body_size_) state_ = kTag;
    return true;
  }

  bool CheckTag() {
    std::array<unsigned char, kCipherTagBytes> computed{};
    if (!seal_.Tag(computed)) return Fail(kCipherFailed);
    if (plain_out_ != plain_size_ || CRYPTO_memcmp(computed.data(), tag_.data(), computed.size()) != 0) {
      return Fail(kCipherTagMismatch);
    }
    state_ = kDone;
    return true;
  }

  bool Fail(int error) {
    if (error_ == kCipherOk) {
      WLOG(ambit::kLogWarning, "Ae5cS7rKq2X", << "[AesDecStream] the enciphered bytes are refused, code " << error);
    }
    error_ = error;
    return false;
  }

  StreamKeys keys_;
  SealState seal_;
  Vek::EncryptAlg alg_ = Vek::EncryptAlg_None;
  bool ready_ = false;
  State state_ = kHeader;
  int error_ = kCipherOk;
  std::array<unsigned char, kCipherHeaderBytes> header_{};
  size_t header_fill_ = 0;
  std::array<unsigned char, kCipherTagBytes> tag_{};
  size_t tag_fill_ = 0;
  uint64_t plain_size_ = 0;
  uint64_t body_size_ = 0;
  uint64_t body_taken_ = 0;
  uint64_t plain_out_ = 0;
  int64_t expected_ = -1;
};

// A deciphering stream; with kToFile its plain text goes to the file named at initialisation
// (created or emptied, mode 0600, at its first write), otherwise only to DecryptData's output.
template <typename Base, bool kToFile>
class AesDecStream final : public Base {
 public:
  ~AesDecStream() override { CloseOwnFile(); }

  int InitWith(Vek::EncryptAlg alg, std::string_view key, std::string_view second_key, unsigned /*parameter*/,
               Vek::IVorlCryptoUtil* /*crypto*/, std::string_view path, int /*reserved*/) override {
    CloseOwnFile();
    path_.assign(path);
    file_closed_ = false;
    write_failed_ = false;
    if (kToFile && (path_.empty() || path_.find('\0') != std::string::npos)) return 0;
    return opener_.Init(alg, key, second_key) ? 1 : 0;
  }

  size_t Write(const void* data, size_t size) override {
    if (!kToFile || file_closed_ || write_failed_) return 0;
    std::string plain;
    if (opener_.Feed(static_cast<const char*>(data), size, plain) != kCipherOk) return 0;
    if (!WriteToFile(plain)) return 0;
    return size;
  }

  bool Reset(int64_t expected_size) override {
    opener_.Restart(expected_size);
    write_failed_ = false;
    if (fd_ >= 0 && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)) write_failed_ = true;
    return !write_failed_;
  }

  bool DecryptData() override { return opener_.complete() && !write_failed_; }

  int DecryptData(const char* data, size_t length, Vek::CStringT<char>& out) override {
    std::string plain;
    const int code = opener_.Feed(data, length, plain);
    out.Append(std::string_view(plain));
    return code;
  }

  bool Close() override {
    const bool closed = CloseOwnFile();
    return closed && !write_failed_;
  }

  bool CloseFile() override {
    file_closed_ = true;
    return CloseOwnFile();
  }

  int64_t TotalDataSize() override { return opener_.expected(); }
  void SetTotalDataSize(int64_t size) override { opener_.SetExpected(size); }

 private:
  bool WriteToFile(const std::string& plain) {
    if (plain.empty()) return true;
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ < 0) return FailWrite();
    }
    const char* at = plain.data();
    size_t left = plain.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return FailWrite();
      at += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  bool FailWrite() {
    write_failed_ = true;
    return false;
  }

  bool CloseOwnFile() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    if (!ok) write_failed_ = true;
    return ok;
  }

  Opener opener_;
  std::string path_;
  int fd_ = -1;
  bool file_closed_ = false;
  bool write_failed_ = false;
};

}  // namespace

int64_t EncipheredSize(Vek::EncryptAlg alg, int64_t plain_size) {
  if (!IsMode(alg) || plain_size < 0) return -1;
  const int64_t body = BodySize(alg, plain_size);
  constexpr int64_t kFrame = static_cast<int64_t>(kCipherHeaderBytes + kCipherTagBytes);
  if (body < 0 || body > std::numeric_limits<int64_t>::max() - kFrame) return -1;
  return body + kFrame;
}

AesCipherStreamBackend& AesCipherStreamBackend::Instance() {
  static AesCipherStreamBackend* const backend = new AesCipherStreamBackend();  // never destroyed
  return *backend;
}

std::unique_ptr<Vek::VekEncFileStream> AesCipherStreamBackend::NewEncFileStream() {
  return std::make_unique<AesEncFileStream>();
}

std::unique_ptr<Vek::VekDecFileStream> AesCipherStreamBackend::NewDecFileStream() {
  return std::make_unique<AesDecStream<Vek::VekDecFileStream, true>>();
}

std::unique_ptr<Vek::VekDecMemStream> AesCipherStreamBackend::NewDecMemStream() {
  return std::make_unique<AesDecStream<Vek::VekDecMemStream, false>>();
}

}  // namespace wnetutils
