// Fixtures of the trust tests: a test PKI whose certificates point their AIA addresses at a
// loopback server, OCSP responses made one at a time by `openssl ocsp` (-reqin/-respout, never
// listening), and a recording logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_http_server.h"
#include "test_folder.h"
#include "test_pki.h"
#include "wbtls/cert_chain.h"
#include "wbtls/certpool.h"

namespace wbtls_test {

// Runs a shell command; its output, or "exit N: output" when it fails.
std::string RunShell(const std::string& command);
bool ShellOk(const std::string& output);

// What an OCSP response says and how it is made.
struct OcspSpec {
  enum class Status { kGood, kRevoked, kUnknown };
  Status status = Status::kGood;
  // The PKI certificate whose key signs the response (it issues the leaf when authorised).
  std::string signer = "intermediate";
  // The CA that issued the leaf (the responder's -CA).
  std::string ca = "intermediate";
  // Passed to faketime -f for the responder (e.g. "-2d"); empty: the real time.
  std::string faketime;
  // Minutes from this-update to next-update.
  int next_update_minutes = 10;
};

class TrustFixture {
 public:
  TrustFixture();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  wnet_test::TestFolder& folder() { return folder_; }
  wnet_test::TestPki& pki() { return *pki_; }
  wnet_test::LoopbackHttpServer& server() { return server_; }

  // A leaf for 127.0.0.1 issued by the intermediate; its AIA names the loopback server's
  // "/ocsp" responder and "<ca_issuers_path>" (either may be empty to leave it out).
  wnet_test::CertFiles IssueLeaf(const std::string& name, const std::string& ocsp_path = "/ocsp",
                                 const std::string& ca_issuers_path = "/ca.der");
  wbtls::Certificate Cert(const std::string& name);
  wbtls::CertPool RootPool();

  // A leaf for 127.0.0.1 made by the openssl tool and signed by the intermediate: key as
  // "openssl req -newkey" takes it ("rsa:1024"), digest option ("-sha1"), extension lines.
  wbtls::Certificate IssueWithTool(const std::string& name, const std::string& key, const std::string& digest,
                                   const std::string& extensions);

  // An OCSP response to `request` (DER) about the leaf `leaf_name`.
  wbtls::Bytes Respond(const wbtls::Bytes& request, const std::string& leaf_name, const OcspSpec& spec);
  // A request made by the openssl tool (SHA-256 CertID when `sha256`).
  wbtls::Bytes ToolRequest(const std::string& leaf_name, const std::string& ca, bool sha256);
  // Serves "/ocsp" with responses made for `leaf_name` under `spec` (replaced by each call).
  void ServeOcsp(const std::string& leaf_name, const OcspSpec& spec);

 private:
  wnet_test::TestFolder folder_;
  std::unique_ptr<wnet_test::TestPki> pki_;
  wnet_test::LoopbackHttpServer server_;
  std::string error_;
  std::mutex responder_mutex_;
  int responses_ = 0;
};

}  // namespace wbtls_test
