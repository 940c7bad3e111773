/*
 * Computes SHA-1 and SHA-256 through OpenSSL, over one buffer or over pieces. The one-shot
 * functions share OneShot, and the hex forms encode its raw result. A Digest keeps one EVP context
 * for its whole life: Restart prepares it, Update feeds it, and Final reads the result and
 * restarts it for the next message. The failed_ flag carries an error from any step through to
 * Final, which then answers an empty string.
 */
#include "wnetutils/digest.h"

#include "wnetutils/text_encoding.h"

#include <openssl/evp.h>

namespace wnetutils {
namespace {

const EVP_MD* MdFor(DigestKind kind) { return kind == DigestKind::kSha1 ? EVP_sha1() : EVP_sha256(); }

std::string OneShot(DigestKind kind, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), md, &length, MdFor(kind), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), length);
}

}  // namespace

struct Digest::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

std::string Sha1(std::string_view data) { return OneShot(DigestKind::kSha1, data); }
std::string Sha256(std::string_view data) { return OneShot(DigestKind::kSha256, data); }
std::string Sha1Hex(std::string_view data) { return HexEncode(Sha1(data)); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Digest::Digest(DigestKind kind) : kind_(kind), context_(std::make_unique<Context>()) { Restart(); }

Digest::~Digest() = default;

void Digest::Restart() {
  failed_ = false;
  // A context that could not be allocated earlier is tried again here, so one failed allocation
  // does not disable the object for good.
  if (context_->ctx == nullptr) context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, MdFor(kind_), nullptr) != 1) failed_ = true;
}

bool Digest::Update(const void* data, size_t length) {
  if (failed_) return false;
  // An empty piece returns before the null check, so an empty view whose data pointer is null does
  // not count as a failure.
  if (length == 0) return true;
  if (data == nullptr || EVP_DigestUpdate(context_->ctx, data, length) != 1) failed_ = true;
  return !failed_;
}

std::string Digest::Final() {
  std::string out;
  if (!failed_) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, md, &length) == 1) {
      out.assign(reinterpret_cast<const char*>(md), length);
    }
  }
  Restart();
  return out;
}

}  // namespace wnetutils
