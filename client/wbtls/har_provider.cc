/*
 * Reads the handshake facts of an OpenSSL connection. The staple, SCTs and sent server name go
 * into the returned record, while version, cipher and renegotiation support go into the shared
 * ConnInfo when one was given. The curl variant runs the same reading and then sets its flag on
 * the result.
 */
#include "wbtls/har_provider.h"

#include <openssl/ct.h>
#include <openssl/tls1.h>

namespace wbtls {

ErrorOrResult<HARRecord> SSLHARProvider::Provide(SSL* ssl) {
  HARRecord record;
  if (ssl == nullptr) return MakeError("no SSL connection");
  const unsigned char* staple = nullptr;
  long staple_len = SSL_get_tlsext_status_ocsp_resp(ssl, &staple);
  // OpenSSL gives a length of -1 when no staple came, so the sign is tested before the cast to
  // size_t.
  if (staple_len >= 0 && staple != nullptr) {
    record.ocsp_staple.assign(reinterpret_cast<const char*>(staple), static_cast<size_t>(staple_len));
  }
  const STACK_OF(SCT)* scts = SSL_get0_peer_scts(ssl);
  for (int i = 0; scts != nullptr && i < sk_SCT_num(scts); ++i) {
    const SCT* sct = sk_SCT_value(scts, i);
    // The first call only measures. The second writes through p, which OpenSSL moves forward, and
    // must yield the same length.
    int len = i2o_SCT(sct, nullptr);
    if (len < 0) return MakeError("invalid SCT");
    Bytes raw(static_cast<size_t>(len), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(raw.data());
    if (len > 0 && i2o_SCT(sct, &p) != len) return MakeError("invalid SCT");
    record.scts.push_back(std::move(raw));
    record.sct_sources.push_back(static_cast<int32_t>(SCT_get_source(sct)));
  }
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) record.sni = sni;
  if (info_ != nullptr) {
    info_->version_ = SSL_version(ssl);
    if (const char* cipher = SSL_get_cipher_name(ssl)) info_->cipher_ = cipher;
    info_->secure_renegotiation_ = SSL_get_secure_renegotiation_support(ssl) == 1;
  }
  record.from_curl = false;
  return record;
}

ErrorOrResult<HARRecord> CurlHARProvider::Provide(SSL* ssl) {
  auto record = SSLHARProvider::Provide(ssl);
  if (record.IsError()) return record;
  record.Value().from_curl = flag_;
  return record;
}

}  // namespace wbtls
