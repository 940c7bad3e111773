/*
 * Builds certificates and OCSP answers for the trust tests by combining a test PKI with openssl
 * commands run through the shell. Files in the fixture's folder carry data between those commands,
 * and RunShell reports failure in its output text, which callers check with ShellOk. ServeOcsp
 * connects the loopback server to Respond, so a request travels from the HTTP handler through a
 * file to the openssl responder and back. Respond and ToolRequest share a mutex and a counter that
 * number their files.
 */
#include "trust_fixture.h"

#include <cstdio>

#include "wbtls/cert.h"

namespace wbtls_test {

// Appends "2>&1", which in a pipeline or "&&" list applies to the last command only. The number
// after "exit" is what pclose returns, a wait status: on Linux a command that ends with code 1
// gives "exit 256: ".
std::string RunShell(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "exit -1: popen failed";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  int rc = pclose(pipe);
  return rc == 0 ? output : "exit " + std::to_string(rc) + ": " + output;
}

// Judges by the prefix alone, so a command that succeeds but prints "exit " first would count as
// failed.
bool ShellOk(const std::string& output) { return output.rfind("exit ", 0) != 0; }

// Without a folder, pki_ stays null, so callers must check ok() before they use pki() or issue
// anything. When both the PKI and the server fail, the server's message is the one kept.
TrustFixture::TrustFixture() {
  if (!folder_.ok()) {
    error_ = "no test folder";
    return;
  }
  pki_ = std::make_unique<wnet_test::TestPki>(folder_.File("pki"));
  if (!pki_->ok()) error_ = pki_->error();
  if (!server_.ok()) error_ = "loopback server did not start";
}

wnet_test::CertFiles TrustFixture::IssueLeaf(const std::string& name, const std::string& ocsp_path,
                                             const std::string& ca_issuers_path) {
  wnet_test::CertSpec spec;
  spec.common_name = "127.0.0.1";
  spec.ip_addresses = {"127.0.0.1"};
  // With both paths given, the value reads "OCSP;URI:<url>,caIssuers;URI:<url>"; the comma is
  // added only when an OCSP part stands before it. With neither path the extension is left out
  // altogether.
  std::string aia;
  if (!ocsp_path.empty()) aia = "OCSP;URI:" + server_.Url(ocsp_path);
  if (!ca_issuers_path.empty()) aia += (aia.empty() ? "" : ",") + std::string("caIssuers;URI:") + server_.Url(ca_issuers_path);
  if (!aia.empty()) spec.extra_extensions.emplace_back("authorityInfoAccess", aia);
  return pki_->Issue(name, spec);
}

// Makes a key and request, then signs the request with the intermediate's key; "&&" skips the
// signing when the first step fails. The arguments go into the command unquoted. A failed command
// or an unreadable result gives an empty Certificate.
wbtls::Certificate TrustFixture::IssueWithTool(const std::string& name, const std::string& key,
                                              const std::string& digest, const std::string& extensions) {
  const auto& ca = pki_->intermediate();
  const std::string base = folder_.File(name);
  folder_.WriteFile(name + ".ext", extensions);
  std::string made = RunShell("openssl req -new -newkey " + key + " -nodes -subj /CN=127.0.0.1 -keyout " + base +
                              ".key -out " + base + ".csr && openssl x509 -req -in " + base + ".csr -CA " +
                              ca.cert_file + " -CAkey " + ca.key_file + " -CAcreateserial -days 30 " + digest +
                              " -extfile " + base + ".ext -out " + base + ".pem");
  if (!ShellOk(made)) return wbtls::Certificate();
  auto cert = wbtls::Certificate::FromPEM(folder_.ReadFile(name + ".pem"));
  return cert.Ok() ? cert.TakeValue() : wbtls::Certificate();
}

wbtls::Certificate TrustFixture::Cert(const std::string& name) {
  return wbtls::Certificate::FromPEM(pki_->Get(name).cert_pem).TakeValue();
}

wbtls::CertPool TrustFixture::RootPool() {
  wbtls::CertPool pool;
  pool.Add(Cert("root"));
  return pool;
}

// Answers one request by writing it to a file and running the openssl responder over a one-entry
// index. Numbered file names keep the steps of one response apart from those of another. Any
// failed step gives empty bytes.
wbtls::Bytes TrustFixture::Respond(const wbtls::Bytes& request, const std::string& leaf_name, const OcspSpec& spec) {
  std::lock_guard<std::mutex> lock(responder_mutex_);
  const std::string n = std::to_string(++responses_);
  const std::string req = folder_.File("ocsp-req-" + n + ".der");
  const std::string resp = folder_.File("ocsp-resp-" + n + ".der");
  const std::string index = folder_.File("ocsp-index-" + n + ".txt");
  folder_.WriteFile("ocsp-req-" + n + ".der", request);
  // The tool prints "serial=" and the hex digits. The seven characters of the prefix and the line
  // end are cut off, because the index needs the bare number.
  std::string serial = RunShell("openssl x509 -noout -serial -in " + pki_->Get(leaf_name).cert_file);
  if (!ShellOk(serial) || serial.rfind("serial=", 0) != 0) return "";
  serial = serial.substr(7);
  while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r')) serial.pop_back();
  // An index entry holds status, expiry, revocation time, serial, file and subject, separated by
  // tabs. A good certificate leaves the revocation time empty, hence the two tabs in a row. For
  // kUnknown the index stays empty, so the responder does not find the serial.
  std::string line;
  if (spec.status == OcspSpec::Status::kGood) line = "V\t391231235959Z\t\t" + serial + "\tunknown\t/CN=leaf\n";
  if (spec.status == OcspSpec::Status::kRevoked) {
    line = "R\t391231235959Z\t240101000000Z\t" + serial + "\tunknown\t/CN=leaf\n";
  }
  folder_.WriteFile("ocsp-index-" + n + ".txt", line);
  const auto& signer = pki_->Get(spec.signer);
  // faketime wraps the responder alone, which moves the times inside the response while the rest
  // of the test keeps the real clock.
  std::string command = (spec.faketime.empty() ? "" : "faketime -f '" + spec.faketime + "' ") +
                        "openssl ocsp -index " + index + " -CA " + pki_->Get(spec.ca).cert_file + " -rsigner " +
                        signer.cert_file + " -rkey " + signer.key_file + " -reqin " + req + " -respout " + resp +
                        " -nmin " + std::to_string(spec.next_update_minutes);
  std::string output = RunShell(command);
  if (!ShellOk(output)) return "";
  return folder_.ReadFile("ocsp-resp-" + n + ".der");
}

wbtls::Bytes TrustFixture::ToolRequest(const std::string& leaf_name, const std::string& ca, bool sha256) {
  std::lock_guard<std::mutex> lock(responder_mutex_);
  const std::string n = std::to_string(++responses_);
  const std::string req = folder_.File("tool-req-" + n + ".der");
  std::string output = RunShell("openssl ocsp -no_nonce " + std::string(sha256 ? "-sha256 " : "") + "-issuer " +
                                pki_->Get(ca).cert_file + " -cert " + pki_->Get(leaf_name).cert_file + " -reqout " +
                                req);
  if (!ShellOk(output)) return "";
  return folder_.ReadFile("tool-req-" + n + ".der");
}

void TrustFixture::ServeOcsp(const std::string& leaf_name, const OcspSpec& spec) {
  // The handler runs after this call has returned, so it holds its own copies of the name and
  // spec. It also keeps the fixture's pointer, so the fixture must outlive its use. When Respond
  // fails, the client still gets status 200, with an empty body.
  server_.SetHandler("/ocsp", [this, leaf_name, spec](const wnet_test::RecordedRequest& request) {
    wbtls::Bytes answer = Respond(request.body, leaf_name, spec);
    return wnet_test::ScriptedResponse::Bytes(200, answer).WithHeader("Content-Type", "application/ocsp-response");
  });
}

}  // namespace wbtls_test
