/*
 * Turns the optional fields of a connection record into values or errors and fills in the record's
 * chain and stapled response. A field not yet set yields an error instead of an empty string.
 */
#include "wbtls/conn_info.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>

#include "wbtls/ossl_ptr.h"
#include "wbtls/tls_config.h"

namespace wbtls {

std::string RevocationStatusName(int32_t status) {
  switch (status) {
    case kRevocationUnknown: return "unknown";
    case kRevocationChecked: return "checked";
    case kRevocationNotChecked: return "notchecked";
    default: return "???";
  }
}

ErrorOrResult<std::string> ConnInfo::GetVersion() const {
  if (!version_.has_value()) return MakeError("handshake not complete");
  return TLSVersionName(*version_);
}

ErrorOrResult<std::string> ConnInfo::GetCipher() const {
  if (!cipher_.has_value()) return MakeError("handshake not complete");
  return *cipher_;
}

ErrorOrResult<std::string> ConnInfo::GetALPN() const {
  if (!alpn_.has_value()) return MakeError("(none)");
  return *alpn_;
}

void ConnInfo::SetChain(const CertificateChain& chain) {
  chain_verified_ = true;
  // Skipping self-assignment lets a caller that filled `chain_` directly pass it back just to set
  // the flag.
  if (&chain != &chain_) chain_ = chain;
}

void ConnInfo::SetStaple(const Bytes& staple) {
  // The raw bytes are kept even if the decoding below gives up, so the staple can be present
  // without text.
  ocsp_staple_ = staple;
  if (staple.empty() || staple.size() > kMaxDumpBytes) return;
  // d2i_OCSP_RESPONSE advances the pointer it is given, so it gets a local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(staple.data());
  UniqueOCSPResponse response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(staple.size())));
  if (!response) {
    ERR_clear_error();
    return;
  }
  UniqueBIO bio(BIO_new(BIO_s_mem()));
  if (!bio || OCSP_RESPONSE_print(bio.get(), response.get(), 0) != 1) {
    ERR_clear_error();
    return;
  }
  std::string text;
  if (ReadMemoryBio(bio.get(), kMaxDumpBytes, &text)) ocsp_staple_text_ = std::move(text);
}

}  // namespace wbtls
