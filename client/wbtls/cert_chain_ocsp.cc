/*
 * Encodes a request object built by OpenSSL from the first two certificates of the chain.
 */
#include <openssl/ocsp.h>

#include "wbtls/cert_chain.h"
#include "wbtls/ossl_ptr.h"

namespace wbtls {

ErrorOrResult<Bytes> CertificateChain::MakeOCSPRequest() const {
  if (certs_.size() < 2) return MakeError("unable to make OCSP request for chain with no issuer");
  UniqueOCSPRequest request(OCSP_REQUEST_new());
  if (!request) return MakeError("failed to make req");
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), certs_[0].X509().get(), certs_[1].X509().get());
  if (id == nullptr) return MakeError("failed to create cert id");
  // On success the request takes over `id`; on failure it is still ours and must be freed here.
  if (OCSP_request_add0_id(request.get(), id) == nullptr) {
    OCSP_CERTID_free(id);
    return MakeError("failed to add req id");
  }
  // The null output only measures. The second call advances `out` as it writes, so `der` keeps its
  // start.
  int size = i2d_OCSP_REQUEST(request.get(), nullptr);
  if (size < 0) return MakeError("failed to get serialize size");
  Bytes der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_OCSP_REQUEST(request.get(), &out) != size) return MakeError("failed to get serialize size");
  return der;
}

}  // namespace wbtls
