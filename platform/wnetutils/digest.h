// SHA-1 and SHA-256 digests on OpenSSL's EVP interface.
//
// One-shot helpers return the raw digest bytes or their lower-case hex text; `Digest` hashes data
// that arrives in pieces (file parts, streamed bodies). An empty result means OpenSSL failed,
// which callers treat as "no digest".
//
// Thread-safe: the free functions; a `Digest` object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace wnetutils {

enum class DigestKind {
  kSha1,    // 20 bytes
  kSha256,  // 32 bytes
};

// Raw digest bytes (20 or 32), empty on failure.
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
// Lower-case hex text of the digest (40 or 64 characters), empty on failure.
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Incremental digest. Update() may be called any number of times, then Final() once; after
// Final() the object starts over as if new.
class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // False once any step failed; the failure sticks until Final().
  bool Update(const void* data, size_t length);
  bool Update(std::string_view data) { return Update(data.data(), data.size()); }
  // The raw digest, empty when any step failed.
  std::string Final();

 private:
  void Restart();

  struct Context;
  DigestKind kind_;
  std::unique_ptr<Context> context_;
  bool failed_ = false;
};

}  // namespace wnetutils
