// Signed certificate timestamps made at test time: test logs with P-256 keys, SCTs in their TLS
// wire form, and a leaf re-issued with SCTs embedded. Test code only; any thread.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wbtls/cert.h"

namespace wbtls_test {

using wbtls::Bytes;

struct TestLog {
  std::shared_ptr<EVP_PKEY> key;
  Bytes id;             // SHA-256 of the log's public key
  std::string base64;   // the public key as the log list carries it
  std::string description;
};

TestLog MakeLog(const std::string& description);

// Entry types of a signed entry.
inline constexpr int kX509Entry = 0;     // the certificate itself (TLS extension, OCSP)
inline constexpr int kPrecertEntry = 1;  // issuer key hash and TBS (embedded)

// An SCT by `log` over `entry` of `entry_type`, at `timestamp_ms`.
Bytes MakeSCT(const TestLog& log, int entry_type, const Bytes& entry, uint64_t timestamp_ms);

// `body` behind its 24-bit big-endian length.
Bytes WithLength24(const Bytes& body);
Bytes Sha256(const Bytes& data);
// SHA-256 of the issuer's public key (SubjectPublicKeyInfo DER).
Bytes IssuerKeyHash(const wbtls::Certificate& issuer);

// `leaf` re-issued by `issuer` (private key in the PEM file `issuer_key_file`) with SCTs of
// `logs` embedded; their raw forms are appended to `scts`. An empty certificate on failure.
wbtls::Certificate EmbedSCTs(const wbtls::Certificate& leaf, const wbtls::Certificate& issuer,
                             const std::string& issuer_key_file, const std::vector<const TestLog*>& logs,
                             uint64_t timestamp_ms, std::vector<Bytes>* scts);

// The "-serverinfo" PEM of `openssl s_server` that delivers `scts` in the TLS extension.
std::string ServerInfoPEM(const std::vector<Bytes>& scts);

}  // namespace wbtls_test
