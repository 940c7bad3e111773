// HAR providers: read the handshake facts of an OpenSSL connection into the connection record
// and hand the verification its HAR record (staple, SCTs, server name sent). They run inside the
// handshake on its thread.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "wbtls/conn_info.h"
#include "wbtls/result.h"

namespace wbtls {

struct HARRecord {
  Bytes ocsp_staple;            // empty when none
  std::vector<Bytes> scts;      // each in TLS wire form
  std::vector<int32_t> sct_sources;  // where each SCT came from (OpenSSL's sct_source_t), same order
  std::string sni;              // server name sent in the handshake; empty when none
  bool from_curl = false;       // true for connections driven by libcurl
};

class IHARProvider {
 public:
  virtual ~IHARProvider() = default;
  virtual ErrorOrResult<HARRecord> Provide(SSL* ssl) = 0;
};

class SSLHARProvider : public IHARProvider {
 public:
  // `info` is not owned and must outlive the provider.
  explicit SSLHARProvider(ConnInfo* info) : info_(info) {}
  ErrorOrResult<HARRecord> Provide(SSL* ssl) override;

 protected:
  ConnInfo* info_;
};

class CurlHARProvider : public SSLHARProvider {
 public:
  CurlHARProvider(ConnInfo* info, bool flag) : SSLHARProvider(info), flag_(flag) {}
  ErrorOrResult<HARRecord> Provide(SSL* ssl) override;

 private:
  bool flag_;
};

}  // namespace wbtls
