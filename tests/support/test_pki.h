// A test PKI made at run time with OpenSSL 3, written as PEM files into a folder of the test.
//
//     wnet_test::TestFolder folder;
//     wnet_test::TestPki pki(folder.path());
//     ASSERT_TRUE(pki.ok()) << pki.error();
//     LoopbackHttpServer server(pki.leaf().ForServer());          // https://127.0.0.1:<port>
//     curl_easy_setopt(curl, CURLOPT_CAINFO, pki.ca_bundle_file().c_str());
//
// Made at construction: a root CA, an intermediate CA issued by the root, and four server leaves
// (EC P-256 keys, SHA-256 signatures):
//   leaf             issued by the intermediate, SAN DNS:localhost, IP:127.0.0.1, IP:::1, valid now;
//   expired_leaf     the same names, issued by the intermediate, expired a day ago;
//   wrong_host_leaf  issued by the intermediate for DNS:wrong-host.test only;
//   self_signed_leaf the leaf's names, signed by its own key, not a CA.
// Further certificates (other names, RSA keys, OCSP or must-staple extensions, longer chains) come
// from Issue().
//
// Not thread-safe: build and issue on one thread; the files may then be read from any thread.
#pragma once

#include "http_script.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wnet_test {

struct CertFiles {
  std::string name;
  std::string cert_file;   // this certificate alone (PEM)
  std::string key_file;    // its private key (PEM, PKCS#8, mode 0600)
  std::string chain_file;  // this certificate, then its issuers up to but not including the root
  std::string cert_pem;    // the content of cert_file
  std::string chain_pem;   // the content of chain_file

  ServerTlsFiles ForServer() const { return {chain_file, key_file}; }
};

struct CertSpec {
  enum class Issuer {
    kRoot,          // the root CA
    kIntermediate,  // the intermediate CA
    kSelf,          // signed by its own key
  };
  enum class KeyType { kEcP256, kRsa2048 };

  std::string common_name = "localhost";
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries ("127.0.0.1", "::1")
  Issuer issuer = Issuer::kIntermediate;
  // When not empty: the name of an earlier certificate of this PKI (a CA) that issues this one.
  std::string issuer_name;
  KeyType key_type = KeyType::kEcP256;
  // When not empty: the name of an earlier certificate of this PKI whose key pair this one reuses
  // (the same CA issued again by another issuer: a cross-signed CA).
  std::string key_of;
  bool is_ca = false;
  int path_length = -1;  // CAs only; -1: no limit
  // Validity relative to now.
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{30 * 24 * 3600};
  // More X.509 v3 extensions in OpenSSL's configuration syntax, e.g.
  //   {"authorityInfoAccess", "OCSP;URI:http://127.0.0.1:8080/"}, {"tlsfeature", "status_request"}.
  std::vector<std::pair<std::string, std::string>> extra_extensions;
};

class TestPki {
 public:
  // Generates everything into `folder` (created when missing).
  explicit TestPki(std::string folder);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  bool ok() const { return error_.empty(); }
  // What went wrong, empty when ok().
  const std::string& error() const { return error_; }

  const CertFiles& root() const { return Get("root"); }
  const CertFiles& intermediate() const { return Get("intermediate"); }
  const CertFiles& leaf() const { return Get("leaf"); }
  const CertFiles& expired_leaf() const { return Get("expired-leaf"); }
  const CertFiles& wrong_host_leaf() const { return Get("wrong-host-leaf"); }
  const CertFiles& self_signed_leaf() const { return Get("self-signed-leaf"); }
  // The root certificate alone, for CURLOPT_CAINFO and trust stores.
  const std::string& ca_bundle_file() const { return ca_bundle_file_; }

  // Issues one more certificate named `name` (files "<name>.cert.pem" and so on). On failure the
  // returned files are empty and error() says why.
  CertFiles Issue(const std::string& name, const CertSpec& spec);
  // A certificate issued earlier (empty files when there is none of that name).
  const CertFiles& Get(const std::string& name) const;

 private:
  struct Entry;
  std::string folder_;
  std::string error_;
  std::string ca_bundle_file_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace wnet_test
