// The verification pipeline in real handshakes: a table of certificate cases, each served by
// `openssl s_server` (or nginx) on 127.0.0.1 and checked through a verifier on a plain TLS
// connection, the libcurl binding, the library's own TLS connection and a request object
// (`CQVCUrlRequest`). Trust comes from the test PKI: its root stands in for the system store (the
// "tls.ca_file" setting), two further test roots are the built-in bundle (one of them removed from
// this machine's trust), and OCSP and AIA are served by the loopback HTTP server.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <ctime>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "loopback_port.h"
#include "nginx_server.h"
#include "raw_socket_peer.h"
#include "openssl_server.h"
#include "recording_logger.h"
#include "sct_maker.h"
#include "settings/settings.h"
#include "trust_fixture.h"
#include "wNet/request/request_policies.h"
#include "wNet/request/trace_points.h"
#include "wbtls/conn.h"
#include "wbtls/curl.h"
#include "wbtls/http.h"
#include "wbtls/io/socket_error.h"
#include "wbtls/io/whole_buffer.h"
#include "wbtls/io/plaintext_socket.h"
#include "wbtls/trust_data_testing.h"
#include "wbtls/verifier.h"

namespace wbtls {
namespace {

using wbtls_test::OcspSpec;
using wbtls_test::RunShell;
using wbtls_test::ShellOk;
using wbtls_test::TrustFixture;

// The one PKI of this test program, made before anything reads the built-in trust data.
TrustFixture* g_fixture = nullptr;
// The certificate-transparency logs the verifier knows here.
std::vector<wbtls_test::TestLog>* g_ct_logs = nullptr;

// Builds the trust landscape once for the whole program: first the certificates, then the
// replacements for the built-in roots, logs and WebPKI list, and last the settings that point at
// files written just before. Tests share this state and may add certificates to it, so names must
// stay unique across tests.
class PipelineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_fixture = new TrustFixture();
    ASSERT_TRUE(g_fixture->ok()) << g_fixture->error();
    auto& pki = g_fixture->pki();
    // Five self-signed roots with different standing. Three go into the built-in bundle below, and
    // two of those are then distrusted on this machine. "private-root" is trusted where a test
    // puts it into a pool, and "other-root" is the issuer for chains that must be refused as
    // untrusted.
    for (const char* name : {"builtin-root", "removed-root", "disallowed-root", "private-root", "other-root"}) {
      wnet_test::CertSpec root;
      root.common_name = std::string("Test ") + name;
      root.issuer = wnet_test::CertSpec::Issuer::kSelf;
      root.is_ca = true;
      ASSERT_FALSE(pki.Issue(name, root).cert_file.empty()) << pki.error();
    }
    std::string bundle;
    for (const char* name : {"builtin-root", "removed-root", "disallowed-root"}) {
      // Bundle layout: a title line, a line of equals signs, then the PEM block, repeated for each
      // root.
      bundle += std::string("Test ") + name + "\n==========\n" + pki.Get(name).cert_pem;
    }
    testing::SetBuiltinRootBundleForTesting(bundle);
    // These two logs, at index 0 and 1, are registered with the verifier. A log appended to the
    // vector later is not registered and so counts as unknown, which one of the transparency rows
    // uses.
    g_ct_logs = new std::vector<wbtls_test::TestLog>{wbtls_test::MakeLog("Test Op 'Alpha' log"),
                                                     wbtls_test::MakeLog("Test Op 'Beta' log")};
    testing::SetBuiltinCTLogsForTesting(
        {{(*g_ct_logs)[0].base64, (*g_ct_logs)[0].description}, {(*g_ct_logs)[1].base64, (*g_ct_logs)[1].description}});
    // The system's test root is a WebPKI root here; the private root is not.
    testing::SetWebPKIRootsForTesting({g_fixture->Cert("root").SHA256Fingerprint().ToString(FingerprintFormat::Bare)});

    auto& folder = g_fixture->folder();
    // This machine's administrator removed one built-in root through the CA list and one
    // through the distrust folder.
    ASSERT_TRUE(folder.WriteFile("ca-dir/test/removed.crt", pki.Get("removed-root").cert_pem));
    ASSERT_TRUE(folder.WriteFile("ca-dir/test/kept.crt", pki.Get("builtin-root").cert_pem));
    // Paths in the list are relative to the CA directory, so "test/removed.crt" is the file
    // written as "ca-dir/test/removed.crt". A leading "!" deselects an entry.
    ASSERT_TRUE(folder.WriteFile("ca-certificates.conf", "# comment\ntest/kept.crt\n!test/removed.crt\n"));
    ASSERT_TRUE(folder.WriteFile("distrust/disallowed.pem", pki.Get("disallowed-root").cert_pem));
    platform::settings::Set("tls.ca_certificates_conf", Json::Value(folder.File("ca-certificates.conf")));
    platform::settings::Set("tls.ca_certificates_dir", Json::Value(folder.File("ca-dir")));
    platform::settings::Set("tls.distrust_folder", Json::Value(folder.File("distrust")));
    platform::settings::Set("tls.ca_file", Json::Value(pki.ca_bundle_file()));
  }
  void TearDown() override {
    // Deleting is fine even when SetUp stopped early, because both pointers start as null and
    // deleting null does nothing.
    delete g_fixture;
    g_fixture = nullptr;
    delete g_ct_logs;
    g_ct_logs = nullptr;
  }
};

// Registration happens during static initialisation, so no main of its own is needed. GoogleTest
// owns the environment and deletes it; the pointer kept here must not be deleted.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PipelineEnvironment());

// What a row expects: accepted, or refused with a verifier error code and message.
struct Expect {
  bool accept = false;
  int32_t code = 0;          // the last error's code (0: no error recorded)
  std::string message;       // a part of the record's error message (empty: not checked)
};
// An accepted row also expects code 0. A connection that is accepted in spite of a failure, as
// with the insecure skip, needs an Expect written out with that failure's code.
Expect Accept() { return Expect{true, 0, ""}; }
// Codes as the rows pair them with messages: 1 hostname mismatch, 2 revoked, 3 OCSP failure, 4
// certificate transparency, 5 expired, 6 untrusted issuer, 7 wrong purpose, 8 missing certificate,
// and 100 for failures without a class of their own.
Expect Refuse(int32_t code, std::string message = "") { return Expect{false, code, std::move(message)}; }

// A server certificate of the fixture's PKI: files and how s_server serves it.
struct ServedCert {
  std::string cert_file;
  std::string key_file;
  std::string chain_file;  // intermediates only; empty: the leaf alone
};

// Passing with_chain as false serves the leaf alone, which forces the verifier to find the
// intermediate by other means. The private key file is handed on as it is.
ServedCert Served(const std::string& name, bool with_chain = true) {
  auto& f = *g_fixture;
  const auto& files = f.pki().Get(name);
  ServedCert served{files.cert_file, files.key_file, ""};
  // The chain text begins with the leaf's own PEM, so cutting off that many bytes leaves the
  // intermediates: with a 900-byte leaf and a 2,000-byte chain, 1,100 bytes are written. Equal
  // sizes mean there is no intermediate, and chain_file stays empty.
  if (with_chain && files.chain_pem.size() > files.cert_pem.size()) {
    const std::string file = "served-" + name + "-chain.pem";
    f.folder().WriteFile(file, files.chain_pem.substr(files.cert_pem.size()));
    served.chain_file = f.folder().File(file);
  }
  return served;
}

// The -www option makes s_server answer a GET with a status page, which the libcurl and request
// paths need to finish with a 200. A row's own options come last.
std::vector<std::string> ServerArgs(const ServedCert& cert, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-cert", cert.cert_file, "-key", cert.key_file, "-www", "-quiet"};
  if (!cert.chain_file.empty()) {
    args.push_back("-cert_chain");
    args.push_back(cert.chain_file);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Common result of the four ways to connect, so that one function can judge them. The request path
// leaves info untouched and fills the last two members, which the other paths leave at their
// defaults.
struct Outcome {
  bool accepted = false;
  int32_t code = 0;
  std::string message;
  ConnInfo info;
  int curl_code = CURLE_OK;  // the request path's
  int tls_version = -1;      // the request path's, when it parses the version
};

// One handshake through a verifier on a plain TLS connection; the server name is `host`.
Outcome VerifierHandshake(uint16_t port, const std::string& host, const TLSConfig& base) {
  // A failure before the handshake returns with accepted false and code 0. Rows that expect a
  // refusal name a non-zero code, so a server that cannot be reached does not pass for a refused
  // certificate.
  Outcome out;
  TLSConfig config = base;
  config.SetServerName(host);
  SSL_CTX_Ptr ctx = WrapSSLCtx(SSL_CTX_new(TLS_client_method()));
  Verifier verifier;
  // The verifier gets a pointer to out.info and writes its record there during the handshake, so
  // out has to live as long as the connection does.
  if (verifier.Setup(ctx, config, &out.info).IsError()) return out;
  io::PlaintextSocket socket;
  io::DialOptions options;
  options.deadline = io::Deadline(15000);
  if (socket.Dial("127.0.0.1:" + std::to_string(port), options).IsError()) return out;
  // The dial deadline does not reach SSL_connect, which reads from the bare descriptor. This
  // receive timeout makes a silent server end the handshake after 15 seconds instead of blocking
  // the test.
  timeval tv{15, 0};
  setsockopt(socket.FD(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  UniqueSSL ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), socket.FD());
  std::string sni = host;
  if (!sni.empty() && sni.back() == '.') sni.pop_back();
  if (!sni.empty() && sni.front() != '[' && sni.find_first_not_of("0123456789.") != std::string::npos) {
    SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  }
  out.accepted = SSL_connect(ssl.get()) == 1;
  if (out.accepted) SSL_shutdown(ssl.get());
  // OpenSSL keeps errors in a queue for each thread; entries left by a refused handshake could be
  // taken for the failure of the next connection.
  ERR_clear_error();
  // Read for accepted connections as well: an insecure skip connects and still leaves code 1 here.
  if (auto error = verifier.GetLastError()) out.code = error->Code();
  out.message = out.info.GetErrorMessage();
  return out;
}

// libcurl treats a return value other than the byte count as a write error and aborts, so the full
// size is returned although nothing is stored.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// One GET through the libcurl binding; `host` resolves to 127.0.0.1.
Outcome CurlGet(uint16_t port, const std::string& host, const TLSConfig& config, CURLcode* rc_out = nullptr) {
  Outcome out;
  const std::string port_text = std::to_string(port);
  const std::string url = "https://" + host + ":" + port_text + "/";
  CURL* easy = curl_easy_init();
  curl_slist* resolve = nullptr;
  curl_slist* connect_to = nullptr;
  if (host.front() == '[') {
    connect_to = curl_slist_append(nullptr, (host + ":" + port_text + ":127.0.0.1:" + port_text).c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  } else {
    std::string name = host;
    resolve = curl_slist_append(nullptr, (name + ":" + port_text + ":127.0.0.1").c_str());
    // "localhost." is entered both with and without its dot, so the mapping is found whichever
    // spelling libcurl looks up.
    if (name.back() == '.') {
      name.pop_back();
      resolve = curl_slist_append(resolve, (name + ":" + port_text + ":127.0.0.1").c_str());
    }
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  // The binding is destroyed at the end of this function, after the easy handle is gone, so
  // callbacks it installed on the handle cannot outlive it.
  Curl binding;
  binding.Configure(easy, url, config);
  CURLcode rc = curl_easy_perform(easy);
  if (rc_out) *rc_out = rc;
  curl_easy_cleanup(easy);
  // libcurl uses the lists without copying them, so they are freed after the handle. Just one of
  // the two was built; freeing a null list does nothing.
  curl_slist_free_all(resolve);
  curl_slist_free_all(connect_to);
  out.accepted = rc == CURLE_OK;
  if (auto error = binding.GetLastError()) out.code = error->Code();
  out.info = binding.GetConnInfo();
  out.message = out.info.GetErrorMessage();
  return out;
}

// One table row. The certificate is a function that runs when the row does: the PKI exists by
// then, and a responder set up inside it is in place for exactly the handshakes that follow.
struct Row {
  Row(std::string name_in, std::function<ServedCert()> cert_in, std::string host_in,
      std::function<void(TLSConfig&)> tweak_in, Expect expect_in, std::vector<std::string> server_args_in = {},
      std::function<void(const Outcome&)> also_in = nullptr)
      : name(std::move(name_in)), cert(std::move(cert_in)), host(std::move(host_in)), tweak(std::move(tweak_in)),
        expect(std::move(expect_in)), server_args(std::move(server_args_in)), also(std::move(also_in)) {}
  std::string name;
  std::function<ServedCert()> cert;
  std::string host;
  std::function<void(TLSConfig&)> tweak;
  Expect expect;
  std::vector<std::string> server_args;
  std::function<void(const Outcome&)> also;  // further checks of the record
  // The request object's form of `tweak`; a row with a tweak but without it runs on the other paths
  // only (the request has no setting for it).
  std::function<void(SSLVerifyInfo_s&)> request;
  // Callable on a temporary row alone, and returns a reference to that same temporary. The table
  // copies the row before the full expression ends, so the reference does not dangle.
  Row&& Request(std::function<void(SSLVerifyInfo_s&)> edit) && {
    request = std::move(edit);
    return std::move(*this);
  }
};

// One handshake of the library's own TLS connection to 127.0.0.1 with `host` as server name.
Outcome ConnHandshake(uint16_t port, const std::string& host, const TLSConfig& base) {
  Outcome out;
  TLSConfig config = base;
  config.SetServerName(host);
  io::DialOptions options;
  options.deadline = io::Deadline(30000);
  auto dialed = Conn::Dial("127.0.0.1:" + std::to_string(port), config, options);
  // Three endings: a connection with its record; a handshake error, which brings the record and
  // the verifier's error along; and a failure before that, such as a refused dial, which has
  // neither and leaves code 0 with the dial's message.
  if (dialed.Ok()) {
    out.accepted = true;
    out.info = dialed.Value()->GetConnInfo();
    dialed.Value()->Close();
  } else if (auto handshake = ErrorAs<HandshakeError>(dialed.GetError())) {
    out.info = handshake->Info();
    // The code is read on refusal only. An accepted connection has no verifier error to ask for,
    // which is why Check skips the code for that case.
    if (auto error = handshake->GetVerifierError()) out.code = error->Code();
  } else {
    out.message = dialed.GetError()->Message();
    return out;
  }
  out.message = out.info.GetErrorMessage();
  return out;
}

// One GET through a request object; `host` is mapped to 127.0.0.1 by its custom resolver. The
// request reports the verifier's error through its diagnostics record.
Outcome RequestGet(uint16_t port, const std::string& host, const std::function<void(SSLVerifyInfo_s&)>& edit,
                   const std::function<void(wnet_request_test::CQVCUrlRequest&)>& prepare = nullptr) {
  Outcome out;
  wnet_request_test::TestRequest t("https://" + host + ":" + std::to_string(port) + "/");
  // Maps the host and, for a trailing dot, the name without it: "localhost." is added first, then
  // "localhost", then the name becomes empty and the loop ends. A host without the dot takes one
  // pass.
  for (std::string name = host; !name.empty();) {
    custom_resolve_add_para para;
    para.host = name;
    para.port = port;
    para.addresses = {"127.0.0.1"};
    para.permanent = 1;
    t.request.add_custom_resolver(para);
    name = name.back() == '.' ? name.substr(0, name.size() - 1) : std::string();
  }
  if (prepare) prepare(t.request);
  SSLVerifyInfo_s info;
  if (edit) edit(info);
  t.request.InitSSLVerifyInfo(info);
  // Needed for GetTLSVersion further down, which the protocol version test compares.
  t.request.SetAsNeedParseSSLVersion();
  int status = 0;
  // Acceptance takes both a finished transfer and a 200 answer, so an error page from the server
  // does not count.
  out.accepted = t.request.SyncEmitRequest(status) == 1 && status == 200;
  out.curl_code = t.request.GetCurlErrorCode();
  out.tls_version = t.request.GetTLSVersion();
  // The trace point tells a refusal by the verifier from other failures. Without it the code stays
  // 0, as for a handshake that broke off over the protocol version.
  if (t.diagnostic.HasTracePoint(wNet::kTraceVerifierErrorType)) {
    out.code = static_cast<int32_t>(t.diagnostic.GetTraceNumber(wNet::kTraceVerifierErrorType));
    out.message = t.diagnostic.GetTraceText(wNet::kTraceVerifierErrorMessage).str();
  }
  // A refusal by the verifier has to reach the caller as libcurl's peer verification error, not as
  // some general connect failure.
  if (!out.accepted && out.code != 0) {
    EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_PEER_FAILED_VERIFICATION);
  }
  return out;
}

enum class Path { kVerifier, kCurl, kConn, kRequest };

void Check(const Row& row, const Outcome& got, Path path) {
  // Indexed by the Path value, so the order must follow the enum.
  const char* names[] = {"verifier", "curl", "conn", "request"};
  SCOPED_TRACE(std::string(names[static_cast<int>(path)]) + ": " + row.name);
  EXPECT_EQ(got.accepted, row.expect.accept) << "code " << got.code << " message " << got.message;
  // A request reports the verifier's error for a refused transfer only, and has no connection record.
  if (path == Path::kRequest && got.accepted) return;
  // An accepted connection keeps no error: a skipped failure shows in its record.
  if (path != Path::kConn || !got.accepted) {
    EXPECT_EQ(got.code, row.expect.code) << got.message << " (curl code " << got.curl_code << ")";
  }
  // A part of the message is enough, since rows often give just its stable beginning or end.
  if (!row.expect.message.empty()) {
    EXPECT_NE(got.message.find(row.expect.message), std::string::npos) << got.message;
  }
  // Further checks look at the connection record, which the request path does not fill.
  if (row.also && path != Path::kRequest) row.also(got);
}

// The server of a row: `openssl s_server`, or nginx with the row's certificate and its chain.
enum class Server { kOpenSSL, kNginx };

// Hides which server a row runs against. One of the two pointers is set, and the server lives as
// long as this object, so it has to stay in scope during the handshakes of its row.
class RowServer {
 public:
  RowServer(Server kind, const ServedCert& cert, const std::vector<std::string>& args, const std::string& label) {
    if (kind == Server::kOpenSSL) {
      openssl_ = std::make_unique<testing::OpenSSLServer>(ServerArgs(cert, args));
      port_ = openssl_->Port();
      return;
    }
    auto& folder = g_fixture->folder();
    const std::string chain = "nginx-" + label + ".pem";
    // nginx takes one file with the leaf first and its intermediates after it, unlike s_server,
    // which gets them as separate options. The label keeps the files of different rows apart.
    folder.WriteFile(chain, wnet_test::ReadWholeFile(cert.cert_file) +
                                (cert.chain_file.empty() ? std::string() : wnet_test::ReadWholeFile(cert.chain_file)));
    wnet_test::NginxServer::Options options;
    options.tls = true;
    options.tls_files = {folder.File(chain), cert.key_file};
    nginx_ = std::make_unique<wnet_test::NginxServer>(folder.File("nginx-" + label), options);
    // The port is stored when both the page and the start succeeded; otherwise it stays 0 and
    // RunRows stops with the error log.
    if (nginx_->WriteFile("index.html", "ok") && nginx_->Start()) port_ = static_cast<uint16_t>(nginx_->port());
  }
  uint16_t Port() const { return port_; }
  std::string Failure() const { return nginx_ ? nginx_->ErrorLog() : std::string("s_server did not start"); }

 private:
  std::unique_ptr<testing::OpenSSLServer> openssl_;
  std::unique_ptr<wnet_test::NginxServer> nginx_;
  uint16_t port_ = 0;
};

// Runs each row on a server of its own and sends it through up to four paths, one after the other,
// against that same server. Request counts kept elsewhere therefore add up over the paths of a
// row.
void RunRows(const std::vector<Row>& rows, bool through_curl = true, Server kind = Server::kOpenSSL) {
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Comes before the server start, because the files it names must exist by then and because it
    // may also set the OCSP responder for this row.
    ServedCert cert = row.cert();
    ASSERT_FALSE(cert.cert_file.empty()) << g_fixture->pki().error();
    // nginx takes none of s_server's options (staples, SCTs, versions).
    ASSERT_TRUE(kind == Server::kOpenSSL || row.server_args.empty());
    RowServer server(kind, cert, row.server_args, std::to_string(index++));
    ASSERT_NE(server.Port(), 0) << server.Failure();
    // A fresh config for each row, so that settings changed by one tweak do not leak into the
    // next.
    TLSConfig config;
    config.SetLogger(std::make_shared<testing::RecordingLogger>());
    if (row.tweak) row.tweak(config);
    Check(row, VerifierHandshake(server.Port(), row.host, config), Path::kVerifier);
    if (!through_curl) continue;
    Check(row, CurlGet(server.Port(), row.host, config), Path::kCurl);
    Check(row, ConnHandshake(server.Port(), row.host, config), Path::kConn);
    // The request's resolver maps names only; an IP literal in brackets is dialed as it stands.
    if ((row.tweak == nullptr || row.request) && row.host.front() != '[') {
      // row.request is empty for a row without a tweak; the request then runs with its default
      // verification settings.
      Check(row, RequestGet(server.Port(), row.host, row.request), Path::kRequest);
    }
  }
}

// A leaf of the fixture's PKI, issued once per name.
std::function<ServedCert()> Leaf(const std::string& name, std::function<void(wnet_test::CertSpec&)> edit = nullptr,
                                 bool with_chain = true) {
  // Captures by value, because the function runs from a table long after the arguments of Leaf
  // have gone.
  return [=]() {
    auto& pki = g_fixture->pki();
    // The name decides: when a certificate of that name exists, it is served and edit is ignored.
    // The three "wild-leaf" rows share one certificate this way, and a different edit needs a
    // different name.
    if (pki.Get(name).cert_file.empty()) {
      wnet_test::CertSpec spec;
      spec.dns_names = {"localhost"};
      spec.ip_addresses = {"127.0.0.1", "::1"};
      // Runs after the defaults are set, so an edit may replace the names and addresses as well as
      // add to the spec.
      if (edit) edit(spec);
      // An empty result tells RunRows that issuing failed, and it stops there with the PKI's
      // error.
      if (pki.Issue(name, spec).cert_file.empty()) return ServedCert();
    }
    return Served(name, with_chain);
  };
}

// For certificates that the fixture or earlier code has issued. The lookup waits until the row
// runs, so the certificate may still be issued after the table is written down.
std::function<ServedCert()> Existing(const std::string& name) {
  return [=]() { return Served(name); };
}

void IssuedBy(wnet_test::CertSpec& spec, const std::string& issuer) { spec.issuer_name = issuer; }

TEST(PipelineTable, NamesAndDates) {
  auto& pki = g_fixture->pki();
  wnet_test::CertSpec old_ca;
  old_ca.common_name = "Expired Intermediate";
  old_ca.issuer = wnet_test::CertSpec::Issuer::kRoot;
  old_ca.is_ca = true;
  // Offsets from now: valid from 72 hours ago until 24 hours ago. The leaf below this CA keeps its
  // default dates, so code 5 for that row comes from the intermediate.
  old_ca.not_before = std::chrono::hours(-72);
  old_ca.not_after = std::chrono::hours(-24);
  ASSERT_FALSE(pki.Issue("expired-inter", old_ca).cert_file.empty()) << pki.error();
  wnet_test::CertSpec constrained;
  constrained.common_name = "Constrained Intermediate";
  constrained.issuer = wnet_test::CertSpec::Issuer::kRoot;
  constrained.is_ca = true;
  constrained.extra_extensions = {{"nameConstraints", "critical,permitted;DNS:.permitted.test"}};
  ASSERT_FALSE(pki.Issue("constrained-inter", constrained).cert_file.empty()) << pki.error();

  // Replaces the default names, so a leaf matches just what its row lists. With an empty list the
  // common name is "leaf" and there is no subject alternative name; asking such a server for host
  // "leaf" must fail, which shows that the common name is not used for matching.
  auto names = [](std::vector<std::string> dns, std::vector<std::string> ips = {}) {
    return [=](wnet_test::CertSpec& s) {
      s.common_name = dns.empty() ? "leaf" : dns[0];
      s.dns_names = dns;
      s.ip_addresses = ips;
    };
  };
  auto hostname_error = Refuse(1, "hostname mismatch");
  const std::vector<Row> rows = {
      {"valid chain", Existing("leaf"), "localhost", nullptr, Accept(), {},
       [](const Outcome& o) {
         EXPECT_TRUE(o.info.IsChainVerified());
         // The server sends the leaf and its intermediate; the root from the trust store makes
         // three.
         EXPECT_EQ(o.info.GetChain().Size(), 3u);
         // True because SetUp entered this root's fingerprint in the WebPKI list, not because of
         // where the root is stored.
         EXPECT_TRUE(o.info.IsWebPKIRoot());
         EXPECT_FALSE(o.info.IsBundledRoot());
         EXPECT_FALSE(o.info.IsTrustedByBundled());
       }},
      {"expired leaf", Existing("expired-leaf"), "localhost", nullptr, Refuse(5, "certificate expired")},
      {"not yet valid leaf", Leaf("future-leaf", [](wnet_test::CertSpec& s) {
         // Starts a day from now. A certificate that is not valid yet gets the same code as an
         // expired one, so the row checks the code and leaves the message open.
         s.not_before = std::chrono::hours(24);
         s.not_after = std::chrono::hours(48);
       }), "localhost", nullptr, Refuse(5)},
      {"expired intermediate", Leaf("leaf-of-expired", [](wnet_test::CertSpec& s) { IssuedBy(s, "expired-inter"); }),
       "localhost", nullptr, Refuse(5)},
      {"wrong host", Existing("wrong-host-leaf"), "localhost", nullptr, hostname_error},
      {"IPv4 URL with an IP SAN", Existing("leaf"), "127.0.0.1", nullptr, Accept()},
      {"IPv4 URL with only a DNS SAN of that text", Leaf("dns-ip-leaf", names({"127.0.0.1"})), "127.0.0.1",
       nullptr, hostname_error},
      {"[::1] with an IP SAN", Existing("leaf"), "[::1]", nullptr, Accept()},
      {"CN-only leaf", Leaf("cn-only-leaf", names({})), "leaf", nullptr, hostname_error},
      {"wildcard for one label", Leaf("wild-leaf", names({"*.wild.test"})), "a.wild.test", nullptr, Accept()},
      {"wildcard for two labels", Leaf("wild-leaf", names({"*.wild.test"})), "a.b.wild.test", nullptr, hostname_error},
      {"wildcard for the bare domain", Leaf("wild-leaf", names({"*.wild.test"})), "wild.test", nullptr,
       hostname_error},
      {"wildcard not leftmost", Leaf("inner-wild-leaf", names({"a.*.wild.test"})), "a.b.wild.test", nullptr,
       hostname_error},
      // Only a whole leftmost "*" label matches, never a part of one.
      {"partial-label wildcard", Leaf("partial-wild-leaf", names({"w*.wild.test"})), "www.wild.test", nullptr,
       hostname_error},
      {"wildcard ending a label", Leaf("suffix-wild-leaf", names({"*w.wild.test"})), "www.wild.test", nullptr,
       hostname_error},
      {"trailing-dot name", Existing("leaf"), "localhost.", nullptr, Accept()},
      {"name constraints permitted", Leaf("permitted-leaf", [&](wnet_test::CertSpec& s) {
         names({"www.permitted.test"})(s);
         IssuedBy(s, "constrained-inter");
       }), "www.permitted.test", nullptr, Accept()},
      {"name constraints excluded", Leaf("excluded-leaf", [&](wnet_test::CertSpec& s) {
         // The host matches the leaf, so the name check alone would pass; the refusal comes from
         // the CA's constraint. It has no class of its own and shows as code 100 with the chain
         // engine's status in the message.
         names({"www.excluded.test"})(s);
         IssuedBy(s, "constrained-inter");
       }), "www.excluded.test", nullptr, Refuse(100, "certificate verification failed: 2148204820")},
  };
  RunRows(rows);
}


// A leaf for 127.0.0.1 whose AIA names the loopback server's "/ocsp" responder and, when given,
// a CA-issuers path; `issuer` is the name of the issuing CA.
std::function<ServedCert()> AIALeaf(const std::string& name, const std::string& issuer, const std::string& ocsp_path,
                                    const std::string& ca_issuers_url, bool with_chain) {
  return Leaf(name, [=](wnet_test::CertSpec& s) {
    // The certificate names the address and no DNS name, so rows that use it must connect to host
    // 127.0.0.1.
    s.common_name = "127.0.0.1";
    s.dns_names = {};
    s.ip_addresses = {"127.0.0.1"};
    s.issuer_name = issuer;
    std::string aia;
    // The loopback server's address is written into the certificate, so the same server has to
    // keep running for as long as the certificate is used.
    if (!ocsp_path.empty()) aia = "OCSP;URI:" + g_fixture->server().Url(ocsp_path);
    // The comma goes in when an OCSP entry stands before it. Both given yields
    // "OCSP;URI:...,caIssuers;URI:..."; a CA issuers address alone starts without a comma; with
    // neither, the extension is left out.
    if (!ca_issuers_url.empty()) aia += (aia.empty() ? "" : ",") + std::string("caIssuers;URI:") + ca_issuers_url;
    if (!aia.empty()) s.extra_extensions.emplace_back("authorityInfoAccess", aia);
  }, with_chain);
}

// The served certificate, with `staple` (an OCSP response about it) written for -status_file.
std::function<ServedCert()> WithResponder(std::function<ServedCert()> cert, const std::string& leaf,
                                          const std::string& issuer, OcspSpec responder) {
  return [=]() {
    // The leaf is made first, so that it exists when the responder is set up to answer for it.
    ServedCert served = cert();
    // Runs with the row and not when the table is built. Rows on "rev-leaf" want a revoked, an
    // unknown and a good responder in turn, and each one replaces the last.
    g_fixture->ServeOcsp(leaf, responder);
    (void)issuer;
    return served;
  };
}

// Empty bytes stand for failure, whether in making the request or the response.
Bytes Staple(const std::string& leaf, const std::string& issuer, const OcspSpec& spec) {
  CertificateChain chain({g_fixture->Cert(leaf), g_fixture->Cert(issuer)});
  auto request = chain.MakeOCSPRequest();
  if (request.IsError()) return Bytes();
  return g_fixture->Respond(request.Value(), leaf, spec);
}

// Writes the response as DER for the -status_file option of s_server. A failed response becomes an
// empty file, so callers check the files before using them in rows. The label keeps the names
// apart.
std::string StapleFile(const std::string& leaf, const std::string& issuer, const OcspSpec& spec,
                       const std::string& label) {
  const std::string file = "staple-" + label + ".der";
  g_fixture->folder().WriteFile(file, Staple(leaf, issuer, spec));
  return g_fixture->folder().File(file);
}

// The signer and the CA are separate so that a forged response can be made: naming "rogue" as
// signer leaves the CA at "intermediate", giving an answer about the right leaf from a key that
// has no say over it.
OcspSpec Spec(OcspSpec::Status status, std::string signer = "intermediate", std::string ca = "intermediate",
              std::string faketime = "") {
  OcspSpec spec;
  spec.status = status;
  spec.signer = std::move(signer);
  spec.ca = std::move(ca);
  spec.faketime = std::move(faketime);
  spec.next_update_minutes = faketime.empty() ? 10 : 60;
  return spec;
}

// A CA or leaf made by the openssl tool, signed by `issuer` with `digest`; PEM files
// "<name>.pem" and "<name>.key" in the fixture's folder.
ServedCert ToolCert(const std::string& name, const std::string& issuer_cert, const std::string& issuer_key,
                    const std::string& key, const std::string& digest, const std::string& extensions,
                    const std::string& chain_file) {
  auto& folder = g_fixture->folder();
  const std::string base = folder.File(name);
  // A certificate made earlier is reused, and with it its key; the key type, digest and extensions
  // of a later call are then ignored. A variant therefore needs a name of its own.
  if (folder.ReadFile(name + ".pem").empty()) {
    folder.WriteFile(name + ".ext", extensions);
    // The first command makes the key and the signing request, and the second signs it if the
    // first succeeded. Extensions come from the file, since the signing command does not take them
    // from the request by default. The key text is an openssl key option such as "rsa:1024".
    std::string made = RunShell("openssl req -new -newkey " + key + " -nodes -subj /CN=" + name + " -keyout " + base +
                                ".key -out " + base + ".csr && openssl x509 -req -in " + base + ".csr -CA " +
                                issuer_cert + " -CAkey " + issuer_key + " -CAcreateserial -days 30 " + digest +
                                " -extfile " + base + ".ext -out " + base + ".pem");
    if (!ShellOk(made)) return ServedCert();
  }
  return ServedCert{base + ".pem", base + ".key", chain_file};
}

// SCTs of `logs` (indexes into the test logs) a minute old: embedded in a re-issued "leaf"
// (`embedded`), else over the plain leaf for the TLS extension, served by s_server -serverinfo.
struct CTServed {
  std::function<ServedCert()> cert;
  std::vector<std::string> server_args;
};
CTServed WithSCTs(const std::string& label, const std::vector<size_t>& logs, bool embedded) {
  auto& f = *g_fixture;
  // Milliseconds, as SCT timestamps are, taken one minute back so that they do not lie ahead of
  // the verifier's clock. Second 1,000,060 gives 1,000,000,000 ms.
  const uint64_t now_ms = static_cast<uint64_t>(std::time(nullptr) - 60) * 1000;
  std::vector<const wbtls_test::TestLog*> by;
  // These pointers lead into the shared vector and would break if it grew. They are used up before
  // this function returns, so a log may be appended between two calls.
  for (size_t i : logs) by.push_back(&(*g_ct_logs)[i]);
  std::vector<Bytes> scts;
  if (embedded) {
    // Embedding changes the certificate's content, so the leaf is signed again with the
    // intermediate's key.
    Certificate leaf = wbtls_test::EmbedSCTs(f.Cert("leaf"), f.Cert("intermediate"),
                                             f.pki().intermediate().key_file, by, now_ms, &scts);
    auto pem = leaf.ToPEM();
    const std::string file = "ct-" + label + ".pem";
    f.folder().WriteFile(file, pem.Ok() ? pem.Value() : std::string());
    return {[=]() {
              // Everything but the certificate file is that of the plain leaf: the re-issued
              // certificate keeps its public key, so the same private key file and chain still
              // fit.
              ServedCert served = Served("leaf");
              served.cert_file = g_fixture->folder().File(file);
              return served;
            },
            {}};
  }
  // In the TLS extension the signature covers the finished certificate, with its length in three
  // bytes before it. The leaf itself needs no change.
  for (const auto* log : by) {
    scts.push_back(wbtls_test::MakeSCT(*log, wbtls_test::kX509Entry, wbtls_test::WithLength24(f.Cert("leaf").DER()),
                                       now_ms));
  }
  const std::string file = "ct-" + label + ".serverinfo.pem";
  f.folder().WriteFile(file, wbtls_test::ServerInfoPEM(scts));
  return {Existing("leaf"), {"-serverinfo", f.folder().File(file)}};
}

// Names both hosts, so a row with a leaf made by the tool fails for its key, signature or issuer
// and not for a hostname mismatch.
const char kLeafExtensions[] =
    "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";

TEST(PipelineTable, TrustRevocationAndPolicy) {
  auto& f = *g_fixture;
  auto& pki = f.pki();
  // Separate intermediates for the fetching rows keep one that was downloaded for one row from
  // completing the chain of another.
  for (const char* name : {"aia-inter", "aia-off-inter", "dead-aia-inter"}) {
    wnet_test::CertSpec ca;
    ca.common_name = std::string("Test ") + name;
    ca.issuer = wnet_test::CertSpec::Issuer::kRoot;
    ca.is_ca = true;
    ASSERT_FALSE(pki.Issue(name, ca).cert_file.empty()) << pki.error();
  }
  wnet_test::CertSpec other_inter;
  other_inter.common_name = "Test other-inter";
  // Issued under a root that is not trusted here. It serves the rows where fetching works, or a
  // revocation is known, and the chain still ends in an untrusted root.
  other_inter.issuer_name = "other-root";
  other_inter.is_ca = true;
  ASSERT_FALSE(pki.Issue("other-inter", other_inter).cert_file.empty()) << pki.error();
  f.server().SetResponse("/aia-inter.der", wnet_test::ScriptedResponse::Bytes(200, f.Cert("aia-inter").DER()));
  // Served although its row must not fetch it: a count of zero then shows that nobody asked,
  // rather than that the address was dead.
  f.server().SetResponse("/aia-off-inter.der", wnet_test::ScriptedResponse::Bytes(200, f.Cert("aia-off-inter").DER()));
  f.server().SetResponse("/other-inter.der", wnet_test::ScriptedResponse::Bytes(200, f.Cert("other-inter").DER()));
  // A free port that nothing is started on, so a connection to it is expected to fail and the
  // intermediate cannot be fetched.
  const int dead_port = wnet_test::PickFreeLoopbackPort();
  ASSERT_GT(dead_port, 0);
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead_port) + "/inter.der";
  // Counts over the whole life of the server and over all paths of a row. Rows that expect a fetch
  // therefore ask for at least one, and the row that forbids it asks for zero.
  auto fetched = [&f](const std::string& path) {
    size_t n = 0;
    for (const auto& request : f.server().Requests()) n += request.path == path ? 1 : 0;
    return n;
  };

  // Revocation leaves: the responder answers for them at "/ocsp".
  ASSERT_FALSE(AIALeaf("rev-leaf", "intermediate", "/ocsp", "", true)().cert_file.empty());
  // The second pair of parentheses runs the returned function at once. The staples below are about
  // these leaves, so the leaves must exist first; the rows then refer to them with Existing.
  ASSERT_FALSE(AIALeaf("good-leaf", "intermediate", "/ocsp", "", true)().cert_file.empty());
  ASSERT_FALSE(AIALeaf("other-rev-leaf", "other-inter", "/ocsp", "", true)().cert_file.empty());
  using S = OcspSpec::Status;
  const std::string revoked_staple = StapleFile("rev-leaf", "intermediate", Spec(S::kRevoked), "revoked");
  // In its row the responder says "revoked", and in the row of the revoked staple it says "good".
  // The two sources disagree on purpose, so the outcome shows that the staple was the one used.
  const std::string good_staple = StapleFile("good-leaf", "intermediate", Spec(S::kGood), "good");
  wnet_test::CertSpec rogue;
  rogue.common_name = "not a responder";
  ASSERT_FALSE(pki.Issue("rogue", rogue).cert_file.empty());
  // About the right leaf and within its time, but signed by a certificate that is no responder for
  // the intermediate.
  const std::string forged_staple = StapleFile("good-leaf", "intermediate", Spec(S::kGood, "rogue"), "forged");
  const std::string stale_staple =
      StapleFile("good-leaf", "intermediate", Spec(S::kGood, "intermediate", "intermediate", "-2d"), "stale");
  const std::string other_revoked_staple =
      StapleFile("other-rev-leaf", "other-inter", Spec(S::kRevoked, "other-inter", "other-inter"), "other-revoked");
  for (const auto& file : {revoked_staple, good_staple, forged_staple, stale_staple, other_revoked_staple}) {
    // ReadFile takes a name relative to the folder, so the folder's path and the slash after it
    // are cut off: "/tmp/x/staple-good.der" in "/tmp/x" loses 7 characters. An empty file here
    // would make the staple rows fail for the wrong reason.
    ASSERT_FALSE(f.folder().ReadFile(file.substr(f.folder().path().size() + 1)).empty()) << file;
  }

  const auto& inter = pki.intermediate();
  const auto& root = pki.root();
  auto inter_chain = [&]() { return Served("intermediate", false).cert_file; };
  // Signs with the fixture's own intermediate, which is trusted, so what a row refuses is the
  // leaf's key or extensions.
  auto tool_leaf = [&](const std::string& name, const std::string& key, const std::string& extensions) {
    return [=]() { return ToolCert(name, inter.cert_file, inter.key_file, key, "-sha256", extensions, inter_chain()); };
  };
  // Makes a CA below the test root and a leaf below that CA. The leaf gets an RSA-2048 key and a
  // SHA-256 signature in each case, which leaves the CA's digest or extensions as the one flaw.
  auto under_tool_ca = [&](const std::string& ca, const std::string& digest, const std::string& ca_extensions) {
    return [=]() {
      ServedCert issuer = ToolCert(ca, root.cert_file, root.key_file, "ec:" + g_fixture->folder().File("ecparam.pem"),
                                   digest, ca_extensions, "");
      // Stops when the CA could not be made; the empty result reaches RunRows as a failed
      // certificate.
      if (issuer.cert_file.empty()) return ServedCert();
      return ToolCert("leaf-of-" + ca, issuer.cert_file, issuer.key_file, "rsa:2048", "-sha256", kLeafExtensions,
                      issuer.cert_file);
    };
  };
  // The CAs made by the tool take their P-256 key parameters from this file. The functions above
  // run with the rows, so the file is in time as long as it is written before RunRows.
  ASSERT_TRUE(ShellOk(RunShell("openssl ecparam -name prime256v1 -out " + f.folder().File("ecparam.pem"))));

  auto no_staple_retry = [](const Outcome& o) { EXPECT_FALSE(o.info.IsStapleRetried()); };
  auto enforce_ct = [](TLSConfig& c) { c.SetCTPolicy(EnforcementPolicy::Enforce); };
  // Checks the number of SCTs first, then that each is valid and came by the expected route. The
  // source matters because embedded SCTs and those of the TLS extension are read by different
  // code.
  auto valid_scts = [](size_t count, int32_t source) {
    return [=](const Outcome& o) {
      const auto scts = o.info.GetSCTs();
      ASSERT_EQ(scts.size(), count);
      for (const auto& sct : scts) {
        EXPECT_EQ(sct.validation_status, SCTRecord::kValid);
        EXPECT_EQ(sct.source, source);
      }
    };
  };
  // Enforcement accepts two SCTs from the two known logs and refuses one. The same comparison is
  // made for both routes, embedded and TLS extension.
  const CTServed embedded_two = WithSCTs("embedded-two", {0, 1}, true);
  const CTServed embedded_one = WithSCTs("embedded-one", {1}, true);
  const CTServed extension_two = WithSCTs("extension-two", {0, 1}, false);
  const CTServed extension_one = WithSCTs("extension-one", {0}, false);
  // A log the verifier does not know: its SCT is left out.
  g_ct_logs->push_back(wbtls_test::MakeLog("Unlisted log"));
  // Index 2 is the log appended just above, after the known logs were registered. Its SCT does not
  // count, which leaves one, and one is too few when the policy is enforced.
  const CTServed extension_unknown = WithSCTs("extension-unknown", {0, 2}, false);
  // A CA issued twice with one key pair: by a root this machine does not trust, and by its own root.
  // The server sends the untrusted issue first.
  wnet_test::CertSpec cross_ca;
  cross_ca.common_name = "Test cross-signed CA";
  cross_ca.is_ca = true;
  cross_ca.issuer_name = "other-root";
  ASSERT_FALSE(pki.Issue("cross-ca-by-other", cross_ca).cert_file.empty()) << pki.error();
  cross_ca.issuer_name = "root";
  // Same subject and same key pair as the first issue, so the leaf's signature checks out under
  // either certificate and the verifier has two possible paths.
  cross_ca.key_of = "cross-ca-by-other";
  ASSERT_FALSE(pki.Issue("cross-ca-by-root", cross_ca).cert_file.empty()) << pki.error();
  // Following the order of the server's chain leads to the untrusted root. The row is accepted if
  // the verifier goes on to try the second issue, which ends at the trusted root.
  auto cross_signed = [&]() {
    ServedCert served = Leaf("cross-leaf", [](wnet_test::CertSpec& s) { IssuedBy(s, "cross-ca-by-other"); }, false)();
    f.folder().WriteFile("served-cross-chain.pem", pki.Get("cross-ca-by-other").cert_pem + pki.Get("cross-ca-by-root").cert_pem);
    served.chain_file = f.folder().File("served-cross-chain.pem");
    return served;
  };
  // The usage a leaf needs depends on its key and on the key exchange, so the rows combine both
  // key types with the usages. A signed exchange needs digitalSignature; RSA key transport needs
  // keyEncipherment.
  auto key_usage = [](std::string usage, bool rsa) {
    return [=](wnet_test::CertSpec& s) {
      if (rsa) s.key_type = wnet_test::CertSpec::KeyType::kRsa2048;
      s.extra_extensions = {{"keyUsage", usage}};
    };
  };
  // Pins a TLS 1.2 suite in which the client encrypts the secret to the server's RSA key. The
  // server is pinned to the same suite and version; with TLS 1.3 the server would sign instead,
  // and a leaf with keyEncipherment alone would be refused.
  auto rsa_key_transport = [](TLSConfig& c) { c.SetTLS12CipherList("AES128-GCM-SHA256"); };
  const std::vector<std::string> rsa_key_transport_server = {"-tls1_2", "-cipher", "AES128-GCM-SHA256"};

  // The rows keep references to locals of this test and to files made above, so the table must run
  // before the test returns. Rows on the same leaf set their responder themselves and do not
  // depend on the row before.
  const std::vector<Row> rows = {
      {"untrusted root", Leaf("untrusted-leaf", [](wnet_test::CertSpec& s) { IssuedBy(s, "other-root"); }),
       "localhost", nullptr, Refuse(6, "untrusted issuer")},
      {"self-signed leaf", Existing("self-signed-leaf"), "localhost", nullptr, Refuse(6, "untrusted issuer")},
      {"missing intermediate fetched by AIA",
       AIALeaf("aia-leaf", "aia-inter", "", f.server().Url("/aia-inter.der"), false), "127.0.0.1", nullptr, Accept(),
       {}, [&](const Outcome& o) {
         // The server sent the leaf alone: the other two are the fetched intermediate and the
         // root.
         EXPECT_EQ(o.info.GetChain().Size(), 3u);
         EXPECT_GE(fetched("/aia-inter.der"), 1u);
       }},
      // The system's own chain engine fetches whatever the setting; the library's verifiers obey it.
      {"fetching off", AIALeaf("aia-off-leaf", "aia-off-inter", "", f.server().Url("/aia-off-inter.der"), false),
       "127.0.0.1",
       [](TLSConfig& c) {
         // Trusting the same root through a pool brings in the library's own verifier, which is
         // the one that honours the fetch setting on the next line.
         c.SetVerificationMode(VerificationMode::AdditionalTrusted).SetAdditionalTrustedCerts(g_fixture->RootPool());
         c.SetFetchIntermediates(false);
       },
       Refuse(8, "missing certificate"),
       {}, [&](const Outcome&) { EXPECT_EQ(fetched("/aia-off-inter.der"), 0u); }},
      {"dead AIA address", AIALeaf("dead-aia-leaf", "dead-aia-inter", "", dead_url, false), "127.0.0.1", nullptr,
       Refuse(100)},
      {"AIA-fetched intermediate on an untrusted chain",
       AIALeaf("other-aia-leaf", "other-inter", "", f.server().Url("/other-inter.der"), false), "127.0.0.1", nullptr,
       Refuse(100), {}, [&](const Outcome&) { EXPECT_GE(fetched("/other-inter.der"), 1u); }},
      {"revoked by responder", WithResponder(Existing("rev-leaf"), "rev-leaf", "intermediate", Spec(S::kRevoked)),
       "127.0.0.1", nullptr, Refuse(2, "certificate revoked"),
       {}, [](const Outcome& o) { EXPECT_EQ(o.info.GetRevocationStatus(), kRevocationChecked); }},
      {"unknown status", WithResponder(Existing("rev-leaf"), "rev-leaf", "intermediate", Spec(S::kUnknown)),
       "127.0.0.1", nullptr, Refuse(2)},
      {"revoked by staple", WithResponder(Existing("rev-leaf"), "rev-leaf", "intermediate", Spec(S::kGood)),
       "127.0.0.1", nullptr, Refuse(2), {"-status_file", revoked_staple}},
      {"good staple", WithResponder(Existing("good-leaf"), "good-leaf", "intermediate", Spec(S::kRevoked)),
       "127.0.0.1", nullptr, Accept(), {"-status_file", good_staple}, [](const Outcome& o) {
         // The responder of this row says "revoked", so acceptance together with no retry shows
         // that the staple settled the matter and the responder had no part in it.
         EXPECT_TRUE(o.info.HasOCSPStaple());
         EXPECT_EQ(o.info.GetRevocationStatus(), kRevocationChecked);
         EXPECT_FALSE(o.info.IsStapleRetried());
       }},
      {"badly signed staple, all available: retried without it",
       WithResponder(Existing("good-leaf"), "good-leaf", "intermediate", Spec(S::kGood)), "127.0.0.1", nullptr,
       Accept(), {"-status_file", forged_staple}, [](const Outcome& o) { EXPECT_TRUE(o.info.IsStapleRetried()); }},
      {"badly signed staple, offline only",
       WithResponder(Existing("good-leaf"), "good-leaf", "intermediate", Spec(S::kGood)), "127.0.0.1",
       [](TLSConfig& c) { c.SetOCSPMode(OCSPMode::OfflineOnly); }, Refuse(3), {"-status_file", forged_staple},
       no_staple_retry},
      {"stale staple, all available: retried without it",
       WithResponder(Existing("good-leaf"), "good-leaf", "intermediate", Spec(S::kGood)), "127.0.0.1", nullptr,
       Accept(), {"-status_file", stale_staple}, [](const Outcome& o) { EXPECT_TRUE(o.info.IsStapleRetried()); }},
      {"must-staple without a staple",
       Leaf("must-staple-leaf", [](wnet_test::CertSpec& s) { s.extra_extensions = {{"tlsfeature", "status_request"}}; }),
       "localhost", nullptr, Refuse(3, "OCSP failure: muststaple")},
      {"staple required", Existing("leaf"), "localhost", [](TLSConfig& c) { c.SetRequireOCSPStaple(true); },
       Refuse(100, "no OCSP response (staple required)")},
      {"revocation enforced without a responder", Existing("leaf"), "localhost",
       [](TLSConfig& c) { c.SetRevocationPolicy(EnforcementPolicy::Enforce); }, Refuse(100, "revocation not checked")},
      {"revoked chain whose root is also untrusted: revoked wins",
       WithResponder(Existing("other-rev-leaf"), "other-rev-leaf", "other-inter", Spec(S::kGood)), "127.0.0.1",
       nullptr, Refuse(2), {"-status_file", other_revoked_staple}},
      // The chain engine reports a weak key or a SHA-1 signature as a signature that is not valid,
      // which the system verifier classes as an untrusted issuer.
      {"RSA-1024 leaf", tool_leaf("rsa1024-leaf", "rsa:1024", kLeafExtensions), "localhost", nullptr, Refuse(6),
       {"-cipher", "DEFAULT:@SECLEVEL=0"}},
      {"SHA-1-signed intermediate",
       under_tool_ca("sha1-inter", "-sha1", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"),
       "localhost", nullptr, Refuse(6), {"-cipher", "DEFAULT:@SECLEVEL=0"}},
      {"clientAuth-only leaf",
       Leaf("client-auth-leaf", [](wnet_test::CertSpec& s) { s.extra_extensions = {{"extendedKeyUsage", "clientAuth"}}; }),
       "localhost", nullptr, Refuse(7, "invalid certificate purpose")},
      {"cross-signed CA sent first by the untrusted root's issue", cross_signed, "localhost", nullptr, Accept(), {},
       [](const Outcome& o) { EXPECT_EQ(o.info.GetChain().Size(), 3u); }},
      // The leaf must be a server's own certificate, its key usage fit for the key exchange.
      {"leaf that is a CA", Leaf("ca-leaf", [](wnet_test::CertSpec& s) { s.is_ca = true; }), "localhost", nullptr,
       Refuse(7, "leaf certificate is a CA")},
      {"EC leaf with keyAgreement only", Leaf("ec-agreement-leaf", key_usage("critical,keyAgreement", false)),
       "localhost", nullptr, Refuse(7, "leaf key usage")},
      {"RSA leaf with keyAgreement only", Leaf("rsa-agreement-leaf", key_usage("critical,keyAgreement", true)),
       "localhost", nullptr, Refuse(7, "leaf key usage")},
      {"RSA leaf with keyEncipherment only, signed key exchange",
       Leaf("rsa-encipher-leaf", key_usage("critical,keyEncipherment", true)), "localhost", nullptr,
       Refuse(7, "leaf key usage")},
      {"RSA leaf with keyEncipherment only, RSA key transport",
       Leaf("rsa-encipher-leaf", key_usage("critical,keyEncipherment", true)), "localhost", rsa_key_transport, Accept(),
       rsa_key_transport_server},
      {"EC leaf with digitalSignature only", Leaf("ec-sign-leaf", key_usage("critical,digitalSignature", false)),
       "localhost", nullptr, Accept()},
      // A broken basic constraint has no class of its own: the generic code with the engine's status.
      {"CA:false intermediate",
       under_tool_ca("not-ca-inter", "-sha256", "basicConstraints=critical,CA:FALSE\nkeyUsage=keyCertSign\n"),
       "localhost", nullptr, Refuse(100, "certificate verification failed: 2148098073")},
      {"CT enforced, WebPKI test root without SCTs", Existing("leaf"), "localhost", enforce_ct, Refuse(4)},
      {"CT enforced, two embedded SCTs", embedded_two.cert, "localhost", enforce_ct, Accept(), {},
       valid_scts(2, SCT_SOURCE_X509V3_EXTENSION)},
      {"CT enforced, one embedded SCT", embedded_one.cert, "localhost", enforce_ct, Refuse(4)},
      {"CT enforced, two SCTs in the TLS extension", extension_two.cert, "localhost", enforce_ct, Accept(),
       extension_two.server_args, valid_scts(2, SCT_SOURCE_TLS_EXTENSION)},
      {"CT enforced, SCTs of an unknown log and a known one in the TLS extension", extension_unknown.cert, "localhost",
       enforce_ct, Refuse(4), extension_unknown.server_args},
      {"CT not enforced, one SCT in the TLS extension, recorded", extension_one.cert, "localhost", nullptr, Accept(),
       extension_one.server_args, valid_scts(1, SCT_SOURCE_TLS_EXTENSION)},
      {"CT enforced, private root",
       Leaf("private-leaf", [](wnet_test::CertSpec& s) { IssuedBy(s, "private-root"); }), "localhost",
       [](TLSConfig& c) {
         // The pool holds the private root, so the chain is trusted. That root is not in the
         // WebPKI list, and the transparency policy does not apply to it: the row is accepted
         // without one SCT although the policy is enforced.
         CertPool pool;
         pool.Add(g_fixture->Cert("private-root"));
         c.SetVerificationMode(VerificationMode::AdditionalTrusted).SetAdditionalTrustedCerts(pool);
         c.SetCTPolicy(EnforcementPolicy::Enforce);
       },
       Accept(), {}, [](const Outcome& o) { EXPECT_FALSE(o.info.IsWebPKIRoot()); }},
  };
  RunRows(rows);
}

TEST(PipelineTable, BuiltinRootsAndOverrides) {
  // These three chains are built alike and end in roots of the same built-in bundle. The
  // difference lies in this machine's configuration, so a refusal of the second and third comes
  // from the administrator's choice and not from the certificates.
  auto builtin_leaf = Leaf("builtin-leaf", [](wnet_test::CertSpec& s) { IssuedBy(s, "builtin-root"); });
  auto removed_leaf = Leaf("removed-leaf", [](wnet_test::CertSpec& s) { IssuedBy(s, "removed-root"); });
  auto disallowed_leaf = Leaf("disallowed-leaf", [](wnet_test::CertSpec& s) { IssuedBy(s, "disallowed-root"); });
  const std::string self_signed = g_fixture->Cert("self-signed-leaf").SHA256Fingerprint().ToString(FingerprintFormat::Blanks);
  const std::string wrong_host = g_fixture->Cert("wrong-host-leaf").SHA256Fingerprint().ToString(FingerprintFormat::Blanks);
  // Sets on the TLS config what the next helper sets on the request. A row has to pass the same
  // text to both, or the paths would test different lists.
  auto whitelist = [](std::string text) { return [=](TLSConfig& c) { c.SetLegacyFingerprintWhitelist(text); }; };
  // Entries may be separated by semicolons, commas or line breaks, with blanks around them. A
  // fingerprint counts as a whole entry: with an "X" on either side it no longer matches.
  auto listed = [](std::string text) { return [=](SSLVerifyInfo_s& info) { info.fingerprint_list = text; }; };
  // The request's counterpart of the bundled verification mode.
  auto own_store = [](SSLVerifyInfo_s& info) { info.own_trust_store = 1; };
  const std::vector<Row> rows = {
      Row{"bundled mode", builtin_leaf, "localhost", [](TLSConfig& c) { c.SetVerificationMode(VerificationMode::Bundled); },
       Accept(), {}, [](const Outcome& o) {
         // The two flags differ: the first says that the root is in the built-in bundle, the
         // second that the bundle rescued a chain the system store had refused. In bundled mode
         // there is no such rescue.
         EXPECT_TRUE(o.info.IsBundledRoot());
         EXPECT_FALSE(o.info.IsTrustedByBundled());
       }}.Request(own_store),
      Row{"bundled mode, a root of the system only", Existing("leaf"), "localhost",
       [](TLSConfig& c) { c.SetVerificationMode(VerificationMode::Bundled); }, Refuse(8)}.Request(own_store),
      {"fallback to a built-in root", builtin_leaf, "localhost", nullptr, Accept(), {}, [](const Outcome& o) {
         // The default mode asks the system store first and falls back to the bundle, so here both
         // flags are set.
         EXPECT_TRUE(o.info.IsTrustedByBundled());
         EXPECT_TRUE(o.info.IsBundledRoot());
       }},
      {"fallback refused for a root deselected in the CA list", removed_leaf, "localhost", nullptr,
       Refuse(6, "untrusted issuer")},
      {"fallback refused for a root in the distrust folder", disallowed_leaf, "localhost", nullptr,
       Refuse(6, "untrusted issuer")},
      {"fallback never for a hostname failure", builtin_leaf, "wrong.test", nullptr, Refuse(1)},
      Row{"whitelist hit", Existing("self-signed-leaf"), "localhost", whitelist("label;" + self_signed), Accept(), {},
       [](const Outcome& o) {
         // A whitelist hit makes the chain count as verified, and this flag is what still tells it
         // from full verification.
         EXPECT_TRUE(o.info.IsTrustedByLFW());
         EXPECT_TRUE(o.info.IsChainVerified());
       }}.Request(listed("label;" + self_signed)),
      Row{"whitelist hit among other entries", Existing("self-signed-leaf"), "localhost",
       whitelist("AA BB\n  " + self_signed + " ,CC"), Accept()}.Request(listed("AA BB\n  " + self_signed + " ,CC")),
      Row{"whitelist entry merely containing the fingerprint", Existing("self-signed-leaf"), "localhost",
       whitelist("X" + self_signed + "X"), Refuse(6)}.Request(listed("X" + self_signed + "X")),
      Row{"whitelist with wrong host", Existing("wrong-host-leaf"), "localhost", whitelist(wrong_host), Refuse(1)}
          .Request(listed(wrong_host)),
      {"whitelist never overrides the staple requirement", Existing("self-signed-leaf"), "localhost",
       [=](TLSConfig& c) {
         // The staple requirement is checked apart from the chain's trust, so a listed fingerprint
         // does not lift it.
         c.SetLegacyFingerprintWhitelist(self_signed);
         c.SetRequireOCSPStaple(true);
       },
       Refuse(100, "staple required")},
      Row{"insecure skip with wrong host", Existing("wrong-host-leaf"), "localhost",
       [](TLSConfig& c) { c.SetInsecureSkipVerify(true); }, Expect{true, 1, "hostname mismatch (skipped)"}}
          .Request([](SSLVerifyInfo_s& info) { info.verify = 0; }),
  };
  RunRows(rows);
}


// A few rows against nginx, which sends its chain and answers as a real web server does.
TEST(PipelineTable, NginxServedRows) {
  // Ends the test as skipped on a machine without nginx, before any row is built.
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  const std::string self_signed =
      g_fixture->Cert("self-signed-leaf").SHA256Fingerprint().ToString(FingerprintFormat::Blanks);
  const std::vector<Row> rows = {
      {"valid chain", Existing("leaf"), "localhost", nullptr, Accept(), {},
       [](const Outcome& o) { EXPECT_EQ(o.info.GetChain().Size(), 3u); }},
      {"IPv4 URL with an IP SAN", Existing("leaf"), "127.0.0.1", nullptr, Accept()},
      {"expired leaf", Existing("expired-leaf"), "localhost", nullptr, Refuse(5, "certificate expired")},
      {"wrong host", Existing("wrong-host-leaf"), "localhost", nullptr, Refuse(1, "hostname mismatch")},
      {"untrusted root", Existing("untrusted-leaf"), "localhost", nullptr, Refuse(6, "untrusted issuer")},
      Row{"whitelist hit", Existing("self-signed-leaf"), "localhost",
          [=](TLSConfig& c) { c.SetLegacyFingerprintWhitelist(self_signed); }, Accept()}
          .Request([=](SSLVerifyInfo_s& info) { info.fingerprint_list = self_signed; }),
  };
  // The row above names this leaf with Existing, and the other table that issues it may not have
  // run, for instance under a test filter. When it has run, this call finds the certificate and
  // makes nothing new.
  Leaf("untrusted-leaf", [](wnet_test::CertSpec& s) { IssuedBy(s, "other-root"); })();
  // Rows for nginx must leave the server options empty, which RunRows checks.
  RunRows(rows, true, Server::kNginx);
}

// The request's protocol floor, in real handshakes with servers that speak one version only: TLS
// 1.2 at least for every server (older versions are never offered), whatever libcurl's own
// version option says.
TEST(RequestTLSVersions, MinimumVersionTable) {
  // Certificate for a service host, to show that such a server gets the same protocol floor as an
  // outside one.
  auto maker_leaf = Leaf("maker-leaf", [](wnet_test::CertSpec& s) {
    s.common_name = "api.vorl.test";
    s.dns_names = {"api.vorl.test"};
  });
  // OpenSSL refuses TLS 1.1 at its usual security level. Level 0 lets the server speak it, so the
  // failure in these rows comes from the client's offer and not from a server that could not have
  // answered.
  const std::vector<std::string> tls11 = {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"};
  struct Case {
    const char* name;
    std::function<ServedCert()> cert;
    std::string host;
    std::vector<std::string> server_args;
    std::function<void(wnet_request_test::CQVCUrlRequest&)> prepare;
    bool accept;
    int tls_version;  // what the request parsed (-1: not checked)
  };
  // Asks the request for the looser version setting; the row that uses it must fail like the one
  // without it.
  auto tls1x = [](wnet_request_test::CQVCUrlRequest& r) { r.ChangeDefaultSSLHandshakeVersion(); };
  auto http2 = [](wnet_request_test::CQVCUrlRequest& r) { r.SetExpectedHTTPVersion(CURL_HTTP_VERSION_2_0); };
  // A TLS 1.3 connection is reported as TLSVersion_Other, so the first row expects that value; TLS
  // 1.2 has a value of its own.
  const Case cases[] = {
      {"outside server, TLS 1.3", Existing("leaf"), "localhost", {"-tls1_3"}, nullptr, true, wNet::TLSVersion_Other},
      {"outside server, TLS 1.2", Existing("leaf"), "localhost", {"-tls1_2"}, nullptr, true, wNet::TLSVersion_1_2},
      {"outside server, TLS 1.1 only", Existing("leaf"), "localhost", tls11, nullptr, false, -1},
      {"outside server, TLS 1.1 only, any TLS 1.x asked", Existing("leaf"), "localhost", tls11, tls1x, false, -1},
      {"service server below HTTP/3, TLS 1.2", maker_leaf, "api.vorl.test", {"-tls1_2"}, http2, true,
       wNet::TLSVersion_1_2},
      {"service server, TLS 1.1 only", maker_leaf, "api.vorl.test", tls11, http2, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedCert cert = c.cert();
    ASSERT_FALSE(cert.cert_file.empty()) << g_fixture->pki().error();
    testing::OpenSSLServer server(ServerArgs(cert, c.server_args));
    ASSERT_NE(server.Port(), 0) << "s_server did not start";
    Outcome got = RequestGet(server.Port(), c.host, nullptr, c.prepare);
    EXPECT_EQ(got.accepted, c.accept) << curl_easy_strerror(static_cast<CURLcode>(got.curl_code));
    if (!c.accept) {
      // Refused in the handshake, before any certificate was judged.
      EXPECT_EQ(got.curl_code, CURLE_SSL_CONNECT_ERROR);
      // Code 0 means that the verifier recorded nothing. A refusal over the certificate would have
      // left its own code here and a different libcurl error.
      EXPECT_EQ(got.code, 0);
    }
    if (c.tls_version >= 0) {
      EXPECT_EQ(got.tls_version, c.tls_version);
    }
  }
}

// Reuse: what was accepted by anything weaker than full verification never serves a stricter
// request, neither as a pooled connection nor as a resumed session.
class PipelineReuse : public ::testing::Test {
 protected:
  // Each transfer has a logger of its own, so the counts below belong to that transfer and not to
  // the connection's earlier life.
  struct Transfer {
    CURLcode rc = CURLE_OK;
    std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
    std::shared_ptr<VerifierError> error;
    // Counts log lines by their text, as the next method does. When the library's wording changes,
    // the text here must change with it, or the count falls to zero.
    size_t full_handshakes() const { return log->Count("verifyCallback: creating platform verifier"); }
    size_t resumed() const { return log->Count("re-used session"); }
  };

  // One GET of https://localhost:<port>/ on `easy`, driven by `multi` when given.
  static Transfer Run(CURL* easy, CURLM* multi, uint16_t port, TLSConfig config) {
    // A multi handle owns the connection pool for its easy handles, so two of them can share a
    // connection. Without one, the easy handle keeps its pool and sessions between calls, and
    // reuse needs the same handle again.
    Transfer t;
    config.SetLogger(t.log);
    const std::string url = "https://localhost:" + std::to_string(port) + "/";
    curl_slist* resolve = curl_slist_append(nullptr, ("localhost:" + std::to_string(port) + ":127.0.0.1").c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    if (getenv("PIPE_VERBOSE")) curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    // A new binding with each call, so a second run on the same easy handle carries its own
    // settings and error and not those of the first.
    auto binding = std::make_unique<Curl>();
    binding->Configure(easy, url, config);
    if (multi == nullptr) {
      t.rc = curl_easy_perform(easy);
    } else {
      curl_multi_add_handle(multi, easy);
      int running = 1;
      // Replaced when the transfer reports its end. If the loop breaks off first, the result is an
      // error and not the CURLE_OK that Transfer starts with.
      t.rc = CURLE_OPERATION_TIMEDOUT;
      while (running > 0) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        // Waits for socket activity for at most one second, then lets libcurl look at its timeouts
        // again.
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // The multi handle reports on the handles it drives, so the message must belong to this
        // one.
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) t.rc = msg->data.result;
      }
      // Comes after the messages are read, since removing a handle discards its pending ones. The
      // handle leaves the multi handle, but its connection stays in the pool for the next
      // transfer.
      curl_multi_remove_handle(multi, easy);
    }
    t.error = binding->GetLastError();
    curl_slist_free_all(resolve);
    return t;
  }

  // The strict request: only the system's test root, full verification.
  static TLSConfig Strict() {
    TLSConfig c;
    // Leaves out the system store, the built-in bundle and the whitelist, so none of the weaker
    // ways to be accepted is open to this request.
    c.SetVerificationMode(VerificationMode::AdditionalTrusted).SetAdditionalTrustedCerts(g_fixture->RootPool());
    return c;
  }
};

// Each case first connects under settings that accept the server for a weak reason, then asks the
// same server with strict ones. The strict request must be refused after a handshake of its own,
// whether the weaker connection sat in a shared pool or on the same handle.
TEST_F(PipelineReuse, WeakerAcceptanceNeverServesAStrictRequest) {
  const std::string self_signed =
      g_fixture->Cert("self-signed-leaf").SHA256Fingerprint().ToString(FingerprintFormat::Blanks);
  Leaf("reuse-builtin-leaf", [](wnet_test::CertSpec& s) { IssuedBy(s, "builtin-root"); })();
  struct Case {
    const char* name;
    const char* cert;
    std::function<void(TLSConfig&)> weaker;
  };
  const Case cases[] = {
      {"insecure skip, wrong host", "wrong-host-leaf", [](TLSConfig& c) { c.SetInsecureSkipVerify(true); }},
      {"whitelist, self-signed", "self-signed-leaf",
       [&](TLSConfig& c) { c.SetLegacyFingerprintWhitelist(self_signed); }},
      {"fallback, built-in root", "reuse-builtin-leaf", [](TLSConfig&) {}},
  };
  for (const auto& c : cases) {
    for (bool use_multi : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (use_multi ? " (one multi handle)" : " (one easy handle)"));
      const auto& files = g_fixture->pki().Get(c.cert);
      // A new server for each combination, so its request count starts at zero and no session from
      // another case can be offered to it.
      wnet_test::LoopbackHttpServer server(files.ForServer());
      ASSERT_TRUE(server.ok());
      server.SetDefaultResponse(wnet_test::ScriptedResponse::Text(200, "ok"));
      CURLM* multi = use_multi ? curl_multi_init() : nullptr;
      CURL* first_easy = curl_easy_init();
      // Without a multi handle the same easy handle must make both transfers, because its
      // connections and sessions are not shared with another one.
      CURL* second_easy = use_multi ? curl_easy_init() : first_easy;

      TLSConfig weaker;
      // The empty change of the third case is a weaker setting too: by default a built-in root is
      // accepted as a fallback, which the strict pool does not contain.
      c.weaker(weaker);
      Transfer first = Run(first_easy, multi, static_cast<uint16_t>(server.port()), weaker);
      ASSERT_EQ(first.rc, CURLE_OK) << curl_easy_strerror(first.rc);
      EXPECT_EQ(first.full_handshakes(), 1u);
      ASSERT_EQ(server.RequestCount(), 1u);

      Transfer second = Run(second_easy, multi, static_cast<uint16_t>(server.port()), Strict());
      EXPECT_EQ(second.rc, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(second.rc);
      // A fresh handshake, verified in full: neither the pooled connection nor its session.
      EXPECT_EQ(second.full_handshakes(), 1u);
      EXPECT_EQ(second.resumed(), 0u);
      EXPECT_TRUE(second.error);
      // Still the one request of the first transfer: the strict request was stopped before it sent
      // anything.
      EXPECT_EQ(server.RequestCount(), 1u);

      // In the single-handle case both names mean the same handle, which may be freed once. The
      // multi handle goes last, after the handles it drove.
      if (second_easy != first_easy) curl_easy_cleanup(second_easy);
      curl_easy_cleanup(first_easy);
      if (multi) curl_multi_cleanup(multi);
    }
  }
}

// The counterpart of the test above: strict checks must not switch reuse off. Two handles with
// equal settings share a multi handle, and the second should find the first one's connection.
TEST_F(PipelineReuse, FullyVerifiedConnectionsAreStillReused) {
  wnet_test::LoopbackHttpServer server(g_fixture->pki().leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(wnet_test::ScriptedResponse::Text(200, "ok"));
  CURLM* multi = curl_multi_init();
  CURL* a = curl_easy_init();
  CURL* b = curl_easy_init();
  Transfer first = Run(a, multi, static_cast<uint16_t>(server.port()), Strict());
  Transfer second = Run(b, multi, static_cast<uint16_t>(server.port()), Strict());
  EXPECT_EQ(first.rc, CURLE_OK);
  EXPECT_EQ(second.rc, CURLE_OK);
  // Stops the test on a wrong count, because the next line reads the second request.
  ASSERT_EQ(server.RequestCount(), 2u);
  // The same client port on both requests means that they came over one TCP connection.
  EXPECT_EQ(server.Requests()[0].remote_port, server.Requests()[1].remote_port);
  EXPECT_EQ(second.full_handshakes(), 0u);
  curl_easy_cleanup(a);
  curl_easy_cleanup(b);
  curl_multi_cleanup(multi);
}

TEST_F(PipelineReuse, AResumedSessionIsTakenOnlyUnderTheSettingsItWasVerifiedWith) {
  wnet_test::LoopbackHttpServer server(g_fixture->pki().leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(wnet_test::ScriptedResponse::Text(200, "ok"));
  // One easy handle keeps its TLS sessions; no pooled connection, so only the session carries over.
  CURL* easy = curl_easy_init();
  // Closes each connection after its transfer, which rules out the pool as an explanation for a
  // transfer without a full handshake.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  const auto port = static_cast<uint16_t>(server.port());
  Transfer first = Run(easy, nullptr, port, Strict());
  ASSERT_EQ(first.rc, CURLE_OK);
  EXPECT_EQ(first.full_handshakes(), 1u);
  Transfer same = Run(easy, nullptr, port, Strict());
  ASSERT_EQ(same.rc, CURLE_OK);
  // The resumed handshake brings no certificates, so the verifier is not created; the next check
  // looks for the log line of that route.
  EXPECT_EQ(same.full_handshakes(), 0u);
  EXPECT_TRUE(same.log->Contains("ocspCallback: cert chain empty with a re-used session, just returning success"));
  // Stricter settings: the chain the session kept is verified again, and here fails.
  TLSConfig stricter = Strict();
  // The server sends no staple. If the session were taken on trust, this request would go through;
  // it fails because the changed settings call for a new verdict.
  stricter.SetRequireOCSPStaple(true);
  Transfer strict = Run(easy, nullptr, port, stricter);
  EXPECT_EQ(strict.rc, CURLE_PEER_FAILED_VERIFICATION);
  // The session was in fact resumed, so the refusal comes from checking the kept chain again and
  // not from a fresh handshake.
  EXPECT_EQ(strict.resumed(), 1u);
  ASSERT_TRUE(strict.error);
  EXPECT_EQ(strict.error->Message(), "no OCSP response (staple required)");
  // The two accepted transfers; the refused one did not reach the HTTP stage.
  EXPECT_EQ(server.RequestCount(), 2u);
  curl_easy_cleanup(easy);
}

// The library's own TLS connection, verified by the same pipeline.
class PipelineConn : public ::testing::Test {
 protected:
  // A server for each test, so a connection closed or broken in one cannot disturb another. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    server_ = std::make_unique<testing::OpenSSLServer>(ServerArgs(Served("leaf"), {}));
    ASSERT_NE(server_->Port(), 0);
  }
  // The deadline covers the dial and handshake together and starts when this is called, so the
  // result should be used at once.
  static io::DialOptions Within(int64_t ms, int32_t mode = io::kBlocking) {
    io::DialOptions options;
    options.deadline = io::Deadline(ms);
    options.io_mode = mode;
    return options;
  }
  std::unique_ptr<testing::OpenSSLServer> server_;
};

TEST_F(PipelineConn, HandshakeRecordAndApplicationData) {
  auto log = std::make_shared<testing::RecordingLogger>();
  TLSConfig config;
  config.SetLogger(log).SetServerName("localhost");
  auto dialed = Conn::Dial(server_->Address(), config, Within(30000));
  ASSERT_TRUE(dialed.Ok()) << dialed.GetError()->Message();
  auto conn = dialed.Value();
  ConnInfo info = conn->GetConnInfo();
  EXPECT_TRUE(info.IsHandshakeComplete());
  EXPECT_TRUE(info.IsChainVerified());
  EXPECT_EQ(info.GetVersion().Value(), "TLSv1.3");
  EXPECT_FALSE(info.GetCipher().Value().empty());
  ASSERT_TRUE(info.GetGroup().has_value());
  EXPECT_EQ(*info.GetGroup(), "x25519");
  // The address without its port, although the dial was given both.
  EXPECT_EQ(conn->Address(), "127.0.0.1");
  EXPECT_NE(conn->FD(), io::kInvalidSocket);
  EXPECT_FALSE(conn->IsNonBlocking());
  EXPECT_TRUE(log->Contains("connecting: " + server_->Address()));
  EXPECT_TRUE(log->Contains("TLS Version: TLSv1.3"));
  // HTTP/1.0 has the server close the connection after its answer, which is what ends the read
  // loop below.
  ASSERT_TRUE(io::WriteAll(*conn, "GET / HTTP/1.0\r\n\r\n", std::nullopt).Ok());
  std::string reply;
  char buffer[4096];
  while (true) {
    auto got = conn->Read(buffer, sizeof(buffer));
    // Zero bytes and an error both end the loop, so the check of the reply judges what arrived
    // before the close.
    if (got.IsError() || got.Value() == 0) break;
    reply.append(buffer, got.Value());
  }
  // rfind with position 0 tests for a prefix: it gives 0 when the reply starts with the text.
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 ok", 0), 0u) << reply.substr(0, 80);
  conn->Close();
}

TEST_F(PipelineConn, TLS12RSAKeyTransportRecordsRsa) {
  // This key exchange needs an RSA key in the certificate, so the test brings a leaf and a server
  // of its own instead of using the shared one.
  testing::OpenSSLServer rsa(ServerArgs(ToolCert("conn-rsa-leaf", g_fixture->pki().intermediate().cert_file,
                                                 g_fixture->pki().intermediate().key_file, "rsa:2048", "-sha256",
                                                 kLeafExtensions, Served("intermediate", false).cert_file),
                                        {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}));
  ASSERT_NE(rsa.Port(), 0);
  TLSConfig config;
  config.SetServerName("localhost").SetTLS12CipherList("AES128-GCM-SHA256");
  auto dialed = Conn::Dial(rsa.Address(), config, Within(30000));
  ASSERT_TRUE(dialed.Ok()) << dialed.GetError()->Message();
  EXPECT_EQ(dialed.Value()->GetConnInfo().GetVersion().Value(), "TLSv1.2");
  // There is no key exchange group in this handshake; the record says "rsa" in its place.
  EXPECT_EQ(dialed.Value()->GetConnInfo().GetGroup().value_or(""), "rsa");
}

TEST_F(PipelineConn, RejectedChainGivesTheVerifiersReason) {
  TLSConfig config;
  // The dial goes to the server's address while the name to verify is set apart from it, so the
  // connection comes up and the certificate is then refused.
  config.SetServerName("wrong.test");
  auto dialed = Conn::Dial(server_->Address(), config, Within(30000));
  ASSERT_TRUE(dialed.IsError());
  auto handshake = ErrorAs<HandshakeError>(dialed.GetError());
  ASSERT_TRUE(handshake) << dialed.GetError()->Message();
  EXPECT_EQ(handshake->Message(), "failed to perform TLS handshake");
  ASSERT_TRUE(handshake->GetVerifierError());
  // The same failure seen from three sides: the verifier's error with its code, the TLS library's
  // error, and the message in the connection record. A caller may look at any of them.
  EXPECT_EQ(handshake->GetVerifierError()->Code(), 1);
  ASSERT_TRUE(handshake->GetSSLError());
  EXPECT_EQ(handshake->Info().GetErrorMessage(), "hostname mismatch");
}

TEST_F(PipelineConn, QUICIsRefusedBeforeAnySocket) {
  TLSConfig config;
  config.SetConnectionType(ConnectionType::QUIC).SetALPNProtocols({"h3"});
  // Default options block, so the I/O mode is complained about first. The second dial clears that
  // condition and reaches the refusal of QUIC itself.
  auto blocking = Conn::Dial(server_->Address(), config, io::DialOptions());
  ASSERT_TRUE(blocking.IsError());
  EXPECT_EQ(blocking.GetError()->Message(), "quic connection type requires nonblocking io mode");
  io::DialOptions nonblocking;
  nonblocking.io_mode = io::kNonBlocking;
  auto refused = Conn::Dial(server_->Address(), config, nonblocking);
  ASSERT_TRUE(refused.IsError());
  EXPECT_EQ(refused.GetError()->Message(), kQUICUnsupported);
}

TEST_F(PipelineConn, NonBlockingDialWithoutDeadlineHandsOverTheHandshake) {
  auto log = std::make_shared<testing::RecordingLogger>();
  TLSConfig config;
  config.SetLogger(log).SetServerName("localhost");
  // Without a deadline a non-blocking dial takes one step of the handshake and returns, instead of
  // waiting for the peer.
  io::DialOptions options;
  options.io_mode = io::kNonBlocking;
  // A peer that never answers: the handshake cannot finish in the first step.
  wnet_test::RawSocketPeer silent;
  ASSERT_TRUE(silent.ok());
  silent.SetReply(wnet_test::RawReply::Hold().Immediately());
  auto dialed = Conn::Dial("127.0.0.1:" + std::to_string(silent.port()), config, options);
  ASSERT_TRUE(dialed.IsError());
  auto in_progress = ErrorAs<HandshakeInProgressError>(dialed.GetError());
  ASSERT_TRUE(in_progress) << dialed.GetError()->Message();
  EXPECT_EQ(in_progress->Message(), "handshake in progress");
  // The error carries the live connection. The caller has to take it from there to carry on with
  // the handshake.
  ASSERT_TRUE(in_progress->GetConn());
  EXPECT_TRUE(log->Contains("nonblock connect needs more data"));
  silent.Stop();
}

// TCP connects at once, but the peer holds back its answer, so the 300 ms run out during the TLS
// handshake. The caller gets a plain timeout error and not a handshake error.
TEST_F(PipelineConn, AStalledServerEndsAtTheDeadline) {
  wnet_test::RawSocketPeer silent;
  ASSERT_TRUE(silent.ok());
  silent.SetReply(wnet_test::RawReply::Hold().Immediately());
  TLSConfig config;
  config.SetServerName("localhost");
  auto dialed = Conn::Dial("127.0.0.1:" + std::to_string(silent.port()), config, Within(300));
  ASSERT_TRUE(dialed.IsError());
  EXPECT_TRUE(ErrorIs<io::TimeoutError>(dialed.GetError())) << dialed.GetError()->Message();
  EXPECT_EQ(dialed.GetError()->Message(), "operation timed out");
  silent.Stop();
}

TEST_F(PipelineConn, CloseWakesABlockedRead) {
  TLSConfig config;
  config.SetServerName("localhost");
  auto dialed = Conn::Dial(server_->Address(), config, Within(30000));
  ASSERT_TRUE(dialed.Ok()) << dialed.GetError()->Message();
  auto conn = dialed.Value();
  // Tells this thread that the reader has started. It may still be just short of Read when Close
  // comes; the test expects an error in either case.
  std::promise<void> reading;
  auto reader = std::async(std::launch::async, [&]() {
    reading.set_value();
    char buffer[64];
    // s_server -www answers nothing until it has a request: this read blocks until Close.
    return conn->Read(buffer, sizeof(buffer));
  });
  reading.get_future().wait();
  conn->Close();
  // The bound turns a read that does not wake into a failed check here.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(reader.get().IsError());
}

TEST_F(PipelineConn, HttpsOCSPResponderThroughTheHTTPClient) {
  auto& f = *g_fixture;
  wnet_test::LoopbackHttpServer https(f.pki().leaf().ForServer());
  ASSERT_TRUE(https.ok());
  ASSERT_FALSE(AIALeaf("https-ocsp-leaf", "intermediate", "", "", true)().cert_file.empty());
  // The answer is made from the request that arrived, so it shows that the client sent the OCSP
  // request as the body.
  https.SetHandler("/ocsp", [&f](const wnet_test::RecordedRequest& request) {
    return wnet_test::ScriptedResponse::Bytes(200, f.Respond(request.body, "https-ocsp-leaf", Spec(OcspSpec::Status::kGood)));
  });
  CertificateChain chain({f.Cert("https-ocsp-leaf"), f.Cert("intermediate")});
  auto request = chain.MakeOCSPRequest();
  ASSERT_TRUE(request.Ok());
  auto answer = http::PostOCSP("https://127.0.0.1:" + std::to_string(https.port()) + "/ocsp", request.Value(),
                               io::Deadline(30000));
  ASSERT_TRUE(answer.Ok()) << answer.GetError()->Message();
  EXPECT_FALSE(answer.Value().empty());
  ASSERT_EQ(https.RequestCount(), 1u);
  EXPECT_TRUE(https.Requests()[0].tls);
  // A server whose certificate does not name the host is refused.
  wnet_test::LoopbackHttpServer wrong(f.pki().wrong_host_leaf().ForServer());
  ASSERT_TRUE(wrong.ok());
  auto refused = http::PostOCSP("https://127.0.0.1:" + std::to_string(wrong.port()) + "/ocsp", request.Value(),
                                io::Deadline(30000));
  ASSERT_TRUE(refused.IsError());
  EXPECT_TRUE(ErrorIs<HandshakeError>(refused.GetError())) << refused.GetError()->Message();
  // The handshake failed before anything was sent, so the server at the wrong name did not see the
  // OCSP request.
  EXPECT_EQ(wrong.RequestCount(), 0u);
}

}  // namespace
}  // namespace wbtls
