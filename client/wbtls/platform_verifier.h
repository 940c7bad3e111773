// The interface of the platform verifiers: each checks a server's chain against one source of
// trust and answers the revocation status of the verified chain.
//
// Thread rules: a verifier is made for one verification and used by the thread that runs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wbtls/cert_chain.h"
#include "wbtls/result.h"
#include "wbtls/text.h"

namespace wbtls {

class IPlatformVerifier {
 public:
  struct VerifySuccess {
    int32_t platform_ct_result = 0;  // 0 unknown, 1 compliant, 2 not compliant
    int32_t revocation_status = 0;   // 0 unknown, 1 checked, 2 not checked
    CertificateChain verified_chain;  // leaf first, root last
  };

  virtual ~IPlatformVerifier() = default;
  // `staple`: the stapled OCSP response (empty when none); `scts`: SCTs in TLS wire form.
  virtual ErrorOrResult<VerifySuccess> VerifyCertChain(const Bytes& staple, const std::vector<Bytes>& scts) = 0;
};

}  // namespace wbtls
