// The verification pipeline in real handshakes: a table of certificate cases, each served by
// `openssl s_server` on 127.0.0.1 and checked through a verifier on a plain TLS connection and
// through the libcurl binding. Trust comes from the test PKI: its root stands in for the system
// store (the "tls.ca_file" setting), two further test roots are the built-in bundle (one of them
// removed from this machine's trust), and OCSP and AIA are served by the loopback HTTP server.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "openssl_server.h"
#include "recording_logger.h"
#include "settings/settings.h"
#include "trust_fixture.h"
#include "wbtls/curl.h"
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

class PipelineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_fixture = new TrustFixture();
    ASSERT_TRUE(g_fixture->ok()) << g_fixture->error();
    auto& pki = g_fixture->pki();
    for (const char* name : {"builtin-root", "removed-root", "disallowed-root", "private-root", "other-root"}) {
      wnet_test::CertSpec root;
      root.common_name = std::string("Test ") + name;
      root.issuer = wnet_test::CertSpec::Issuer::kSelf;
      root.is_ca = true;
      ASSERT_FALSE(pki.Issue(name, root).cert_file.empty()) << pki.error();
    }
    std::string bundle;
    for (const char* name : {"builtin-root", "removed-root", "disallowed-root"}) {
      bundle += std::string("Test ") + name + "\n==========\n" + pki.Get(name).cert_pem;
    }
    testing::SetBuiltinRootBundleForTesting(bundle);
    // The system's test root is a WebPKI root here; the private root is not.
    testing::SetWebPKIRootsForTesting({g_fixture->Cert("root").SHA256Fingerprint().ToString(FingerprintFormat::Bare)});

    auto& folder = g_fixture->folder();
    // This machine's administrator removed one built-in root through the CA list and one
    // through the distrust folder.
    ASSERT_TRUE(folder.WriteFile("ca-dir/test/removed.crt", pki.Get("removed-root").cert_pem));
    ASSERT_TRUE(folder.WriteFile("ca-dir/test/kept.crt", pki.Get("builtin-root").cert_pem));
    ASSERT_TRUE(folder.WriteFile("ca-certificates.conf", "# comment\ntest/kept.crt\n!test/removed.crt\n"));
    ASSERT_TRUE(folder.WriteFile("distrust/disallowed.pem", pki.Get("disallowed-root").cert_pem));
    platform::settings::Set("tls.ca_certificates_conf", Json::Value(folder.File("ca-certificates.conf")));
    platform::settings::Set("tls.ca_certificates_dir", Json::Value(folder.File("ca-dir")));
    platform::settings::Set("tls.distrust_folder", Json::Value(folder.File("distrust")));
    platform::settings::Set("tls.ca_file", Json::Value(pki.ca_bundle_file()));
  }
  void TearDown() override {
    delete g_fixture;
    g_fixture = nullptr;
  }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PipelineEnvironment());

// What a row expects: accepted, or refused with a verifier error code and message.
struct Expect {
  bool accept = false;
  int32_t code = 0;          // the last error's code (0: no error recorded)
  std::string message;       // a part of the record's error message (empty: not checked)
};
Expect Accept() { return Expect{true, 0, ""}; }
Expect Refuse(int32_t code, std::string message = "") { return Expect{false, code, std::move(message)}; }

// A server certificate of the fixture's PKI: files and how s_server serves it.
struct ServedCert {
  std::string cert_file;
  std::string key_file;
  std::string chain_file;  // intermediates only; empty: the leaf alone
};

ServedCert Served(const std::string& name, bool with_chain = true) {
  auto& f = *g_fixture;
  const auto& files = f.pki().Get(name);
  ServedCert served{files.cert_file, files.key_file, ""};
  if (with_chain && files.chain_pem.size() > files.cert_pem.size()) {
    const std::string file = "served-" + name + "-chain.pem";
    f.folder().WriteFile(file, files.chain_pem.substr(files.cert_pem.size()));
    served.chain_file = f.folder().File(file);
  }
  return served;
}

std::vector<std::string> ServerArgs(const ServedCert& cert, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-cert", cert.cert_file, "-key", cert.key_file, "-www", "-quiet"};
  if (!cert.chain_file.empty()) {
    args.push_back("-cert_chain");
    args.push_back(cert.chain_file);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

struct Outcome {
  bool accepted = false;
  int32_t code = 0;
  std::string message;
  ConnInfo info;
};

// One handshake through a verifier on a plain TLS connection; the server name is `host`.
Outcome VerifierHandshake(uint16_t port, const std::string& host, const TLSConfig& base) {
  Outcome out;
  TLSConfig config = base;
  config.SetServerName(host);
  SSL_CTX_Ptr ctx = WrapSSLCtx(SSL_CTX_new(TLS_client_method()));
  Verifier verifier;
  if (verifier.Setup(ctx, config, &out.info).IsError()) return out;
  io::PlaintextSocket socket;
  io::DialOptions options;
  options.deadline = io::Deadline(15000);
  if (socket.Dial("127.0.0.1:" + std::to_string(port), options).IsError()) return out;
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
  ERR_clear_error();
  if (auto error = verifier.GetLastError()) out.code = error->Code();
  out.message = out.info.GetErrorMessage();
  return out;
}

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
  Curl binding;
  binding.Configure(easy, url, config);
  CURLcode rc = curl_easy_perform(easy);
  if (rc_out) *rc_out = rc;
  curl_easy_cleanup(easy);
  curl_slist_free_all(resolve);
  curl_slist_free_all(connect_to);
  out.accepted = rc == CURLE_OK;
  if (auto error = binding.GetLastError()) out.code = error->Code();
  out.info = binding.GetConnInfo();
  out.message = out.info.GetErrorMessage();
  return out;
}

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
};

void Check(const Row& row, const Outcome& got, const char* path) {
  SCOPED_TRACE(std::string(path) + ": " + row.name);
  EXPECT_EQ(got.accepted, row.expect.accept) << "code " << got.code << " message " << got.message;
  EXPECT_EQ(got.code, row.expect.code) << got.message;
  if (!row.expect.message.empty()) {
    EXPECT_NE(got.message.find(row.expect.message), std::string::npos) << got.message;
  }
  if (row.also) row.also(got);
}

void RunRows(const std::vector<Row>& rows, bool through_curl = true) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServedCert cert = row.cert();
    ASSERT_FALSE(cert.cert_file.empty()) << g_fixture->pki().error();
    testing::OpenSSLServer server(ServerArgs(cert, row.server_args));
    ASSERT_NE(server.Port(), 0) << "s_server did not start";
    TLSConfig config;
    config.SetLogger(std::make_shared<testing::RecordingLogger>());
    if (row.tweak) row.tweak(config);
    Check(row, VerifierHandshake(server.Port(), row.host, config), "verifier");
    if (through_curl) Check(row, CurlGet(server.Port(), row.host, config), "curl");
  }
}

// A leaf of the fixture's PKI, issued once per name.
std::function<ServedCert()> Leaf(const std::string& name, std::function<void(wnet_test::CertSpec&)> edit = nullptr,
                                 bool with_chain = true) {
  return [=]() {
    auto& pki = g_fixture->pki();
    if (pki.Get(name).cert_file.empty()) {
      wnet_test::CertSpec spec;
      spec.dns_names = {"localhost"};
      spec.ip_addresses = {"127.0.0.1", "::1"};
      if (edit) edit(spec);
      if (pki.Issue(name, spec).cert_file.empty()) return ServedCert();
    }
    return Served(name, with_chain);
  };
}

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
  old_ca.not_before = std::chrono::hours(-72);
  old_ca.not_after = std::chrono::hours(-24);
  ASSERT_FALSE(pki.Issue("expired-inter", old_ca).cert_file.empty()) << pki.error();
  wnet_test::CertSpec constrained;
  constrained.common_name = "Constrained Intermediate";
  constrained.issuer = wnet_test::CertSpec::Issuer::kRoot;
  constrained.is_ca = true;
  constrained.extra_extensions = {{"nameConstraints", "critical,permitted;DNS:.permitted.test"}};
  ASSERT_FALSE(pki.Issue("constrained-inter", constrained).cert_file.empty()) << pki.error();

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
         EXPECT_EQ(o.info.GetChain().Size(), 3u);
         EXPECT_TRUE(o.info.IsWebPKIRoot());
         EXPECT_FALSE(o.info.IsBundledRoot());
         EXPECT_FALSE(o.info.IsTrustedByBundled());
       }},
      {"expired leaf", Existing("expired-leaf"), "localhost", nullptr, Refuse(5, "certificate expired")},
      {"not yet valid leaf", Leaf("future-leaf", [](wnet_test::CertSpec& s) {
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
      {"trailing-dot name", Existing("leaf"), "localhost.", nullptr, Accept()},
      {"name constraints permitted", Leaf("permitted-leaf", [&](wnet_test::CertSpec& s) {
         names({"www.permitted.test"})(s);
         IssuedBy(s, "constrained-inter");
       }), "www.permitted.test", nullptr, Accept()},
      {"name constraints excluded", Leaf("excluded-leaf", [&](wnet_test::CertSpec& s) {
         names({"www.excluded.test"})(s);
         IssuedBy(s, "constrained-inter");
       }), "www.excluded.test", nullptr, Refuse(6, "untrusted issuer")},
  };
  RunRows(rows);
}

}  // namespace
}  // namespace wbtls
