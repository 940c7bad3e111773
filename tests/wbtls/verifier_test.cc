/*
 * Tests how a Verifier prepares an OpenSSL client context and what it decides and records during
 * handshakes. The setup tests call Setup on a fresh context and inspect the context, the log or
 * the error message. The handshake tests start a local openssl s_server, name the trusted roots
 * through the "tls.ca_file" setting, connect, and read the outcome from SSL_connect, the ConnInfo
 * and the verifier's last error. Setup must come before SSL_new, because a connection takes its
 * settings from the context at that moment. The setting is process-wide, so it is cleared after
 * use.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "cert_fixtures.h"
#include "openssl_server.h"
#include "recording_logger.h"
#include "settings/settings.h"
#include "wbtls/io/plaintext_socket.h"
#include "wbtls/verifier.h"

namespace wbtls {
namespace {

using testing::CertsDir;
using testing::ReadFixture;
using testing::RecordingLogger;

SSL_CTX_Ptr NewClientContext() { return WrapSSLCtx(SSL_CTX_new(TLS_client_method())); }

// Lists the names in the context's order of preference. The stack belongs to the context and must
// not be freed here.
std::vector<std::string> CipherNames(SSL_CTX* ctx) {
  std::vector<std::string> out;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) out.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  return out;
}

// The order counts: the tests compare whole lists, so swapping two entries in the configured
// suites would fail them.
const std::vector<std::string> kRestrictive13 = {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"};
const std::vector<std::string> kRestrictive12 = {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256",
                                                 "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-RSA-AES128-GCM-SHA256",
                                                 "DHE-RSA-AES256-GCM-SHA384",     "DHE-RSA-AES128-GCM-SHA256"};


// The TLS 1.3 suites (names beginning "TLS_") or the other ciphers of a context, in order.
std::vector<std::string> Part(const std::vector<std::string>& names, bool tls13) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    // Compares two truth values, so one condition serves both halves. With tls13 false,
    // "TLS_AES_128_GCM_SHA256" is dropped and "DHE-RSA-AES128-GCM-SHA256" is kept.
    if ((n.rfind("TLS_", 0) == 0) == tls13) out.push_back(n);
  }
  return out;
}

TEST(WbtlsVerifierSetup, PreparesTheContext) {
  using List = std::optional<std::vector<std::string>>;  // empty: OpenSSL's defaults stay
  // One configuration with the context it should lead to. The two logged flags are separate from
  // the lists because an explicit TLS 1.2 list changes the ciphers without the message about
  // restrictive ones.
  struct Case {
    const char* label;
    TLSConfig config;
    int min_version;
    List ciphers12;
    List suites13;
    bool restrictive12_logged;
    bool restrictive13_logged;
  };
  // Builds a configuration inside the table. The setters return references for chaining, so the
  // lambda fills a local object and hands it back by value.
  auto with = [](auto fn) {
    TLSConfig c;
    fn(c);
    return c;
  };
  std::vector<Case> cases = {
      {"default", with([](TLSConfig& c) { c.SetServerName("example.test"); }), TLS1_2_VERSION, {}, {}, false, false},
      {"tls1.0 plain host", with([](TLSConfig& c) { c.SetServerName("example.test").SetMinTLSVersion(0x0301); }),
       TLS1_VERSION, {}, {}, false, false},
      {"maker server", with([](TLSConfig& c) { c.SetServerName("api.vorl.test").SetMinTLSVersion(0x0301); }),
       TLS1_VERSION, kRestrictive12, kRestrictive13, true, true},
      {"maker server tls1.3", with([](TLSConfig& c) { c.SetServerName("vorl.test").SetMinTLSVersion(0x0304); }),
       TLS1_3_VERSION, {}, kRestrictive13, false, true},
      {"fips", with([](TLSConfig& c) { c.SetServerName("example.test").SetFIPS(true); }), TLS1_2_VERSION,
       kRestrictive12, kRestrictive13, true, true},
      {"explicit tls1.2 list", with([](TLSConfig& c) {
         // The caller's own TLS 1.2 list takes the place of the restrictive one, even for a server
         // name that would get it. The TLS 1.3 suites are still restricted, since no list was
         // given for them.
         c.SetServerName("vorl.test").SetTLS12CipherList("ECDHE-ECDSA-AES128-GCM-SHA256");
       }),
       TLS1_2_VERSION, std::vector<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256"}, kRestrictive13, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh logger for each case, so a message from an earlier case can't satisfy a check in
    // this one.
    auto logger = std::make_shared<RecordingLogger>();
    c.config.SetLogger(logger);
    SSL_CTX_Ptr ctx = NewClientContext();
    // Must be read before Setup changes the context. Cases without an expected list compare with
    // these names, which keeps the test independent of how the OpenSSL library was configured.
    std::vector<std::string> defaults = CipherNames(ctx.get());
    ConnInfo info;
    Verifier verifier;
    ASSERT_TRUE(verifier.Setup(ctx, c.config, &info).Ok());
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), c.min_version);
    // With SSL_VERIFY_PEER a failed verification ends the client's handshake; with SSL_VERIFY_NONE
    // it would go on.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);
    // Shows that the client will ask the server for a stapled OCSP response.
    EXPECT_EQ(SSL_CTX_get_tlsext_status_type(ctx.get()), TLSEXT_STATUSTYPE_ocsp);
    // Servers without secure renegotiation are never admitted.
    EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & SSL_OP_LEGACY_SERVER_CONNECT, 0u);
    std::vector<std::string> names = CipherNames(ctx.get());
    EXPECT_EQ(Part(names, false), c.ciphers12.value_or(Part(defaults, false)));
    EXPECT_EQ(Part(names, true), c.suites13.value_or(Part(defaults, true)));
    EXPECT_EQ(logger->Contains("Setup: setting restrictive cipher suites (TLS1.2): qxsrv: "), c.restrictive12_logged);
    EXPECT_EQ(logger->Contains("Setup: Vorl domain, setting restrictive cipher suites (TLS1.3) qxsrv: "),
              c.restrictive13_logged);
    EXPECT_EQ(logger->Contains(" fips: 1"), c.config.IsFIPS());
    EXPECT_TRUE(logger->Contains("Setup: tls config: " + c.config.DebugString()));
  }
}

// Each block uses its own configuration, context and verifier, because a failing Setup may already
// have changed the context. The exact messages are compared, which also shows which check stopped
// the setup.
TEST(WbtlsVerifierSetup, FailuresAndOptions) {
  ConnInfo info;
  {
    Verifier verifier;
    EXPECT_EQ(verifier.Setup(NewClientContext(), TLSConfig(), nullptr).GetError()->Message(),
              "status parameter cannot be nullptr");
  }
  {
    TLSConfig c;
    // An empty protocol name is refused with the same message as one that is too long. The valid
    // "h2" before it does not help: one bad entry fails the whole list.
    c.SetALPNProtocols({"h2", ""});
    Verifier verifier;
    EXPECT_EQ(verifier.Setup(NewClientContext(), c, &info).GetError()->Message(), "ALPN protocol length must be <= 255");
  }
  {
    TLSConfig c;
    c.SetConnectionType(ConnectionType::QUIC);
    SSL_CTX_Ptr ctx = NewClientContext();
    Verifier verifier;
    EXPECT_EQ(verifier.Setup(ctx, c, &info).GetError()->Message(), "QUIC connections require ALPN be set");
    EXPECT_NE(SSL_CTX_get_tlsext_status_type(ctx.get()), TLSEXT_STATUSTYPE_ocsp);  // stopped before the status step
  }
  {
    TLSConfig c;
    // With a protocol set, the ALPN check passes and Setup gets as far as the next QUIC condition,
    // which gives a different message.
    c.SetConnectionType(ConnectionType::QUIC).SetALPNProtocols({"h3"});
    Verifier verifier;
    EXPECT_EQ(verifier.Setup(NewClientContext(), c, &info).GetError()->Message(),
              "QUIC connections are not supported by this OpenSSL version");
  }
  {
    TLSConfig c;
    c.SetTLS12CipherList("NO-SUCH-CIPHER");
    Verifier verifier;
    EXPECT_EQ(verifier.Setup(NewClientContext(), c, &info).GetError()->Message(), "unable to set cipher list");
    // The failed OpenSSL call leaves entries in the thread's error queue. They are removed so that
    // later code does not take them for its own errors.
    ERR_clear_error();
  }
  {
    TLSConfig c;
    c.SetTLS13CipherSuites("NO_SUCH_SUITE");
    Verifier verifier;
    EXPECT_EQ(verifier.Setup(NewClientContext(), c, &info).GetError()->Message(), "unable to set TLS 1.3 cipher list");
    ERR_clear_error();
  }
  {
    TLSConfig c;
    c.SetRequireSecureRenegotiation(true).SetMaxTLSVersion(TLS1_2_VERSION);
    SSL_CTX_Ptr ctx = NewClientContext();
    Verifier verifier;
    ASSERT_TRUE(verifier.Setup(ctx, c, &info).Ok());
    EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & SSL_OP_LEGACY_SERVER_CONNECT, 0u);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
  }
  // Each name is preceded by one byte with its length, so "h2" and "h3" give 02 h 2 02 h 3, six
  // bytes. The length is passed to std::string explicitly to match that binary form.
  EXPECT_EQ(alpnWireFormat({"h2", "h3"}).Value(), std::string("\x02h2\x02h3", 6));
  EXPECT_EQ(alpnWireFormat({std::string(256, 'a')}).GetError()->Message(), "ALPN protocol length must be <= 255");
  // The longest name a single length byte can describe: 255 characters plus that byte make 256.
  // One character more is refused.
  EXPECT_EQ(alpnWireFormat({std::string(255, 'a')}).Value().size(), 256u);
}

// The server name is looked up in the list and, on a match, OCSP is turned off in the
// configuration the verifier holds. The caller's object keeps its mode, so it can be used again
// for another host.
TEST(WbtlsVerifierSetup, NoRevocationHostnamesSwitchOCSPOffInTheVerifiersCopy) {
  auto logger = std::make_shared<RecordingLogger>();
  TLSConfig config;
  config.SetLogger(logger).SetServerName("a.example.test").SetNoRevocationHostnames("b.example.test;a.example.test");
  ConnInfo info;
  Verifier verifier;
  ASSERT_TRUE(verifier.Setup(NewClientContext(), config, &info).Ok());
  EXPECT_EQ(verifier.Config().OCSPMode(), OCSPMode::Disabled);
  EXPECT_EQ(config.OCSPMode(), OCSPMode::AllAvailable);
  EXPECT_TRUE(logger->Contains(
      "Setup: disabling revocation checking because of the no revocation hostname configuration: a.example.test"));

  // Differs from the listed name only in the case of its first letter. The lookup is
  // case-sensitive, so revocation checking stays on.
  TLSConfig cased = config;
  cased.SetServerName("A.example.test");
  Verifier other;
  ASSERT_TRUE(other.Setup(NewClientContext(), cased, &info).Ok());
  EXPECT_EQ(other.Config().OCSPMode(), OCSPMode::AllAvailable);
}

TEST(WbtlsVerifierSetup, ClientChain) {
  ConnInfo info;
  auto p12 = PrivateKey::FromPKCS12(ReadFixture("chain.p12"), "fixture-pass");
  ASSERT_TRUE(p12.Ok());
  // The leaf goes first and its issuers follow, since Setup takes the first certificate as the
  // client's own and needs its key.
  std::vector<Certificate> certs = {*p12.Value().leaf};
  for (const auto& c : p12.Value().certificates) certs.push_back(c);
  {
    TLSConfig c;
    c.SetClientCertificateChain(CertificateChain(certs));
    SSL_CTX_Ptr ctx = NewClientContext();
    Verifier verifier;
    ASSERT_TRUE(verifier.Setup(ctx, c, &info).Ok());
    ASSERT_NE(SSL_CTX_get0_certificate(ctx.get()), nullptr);
    // X509_cmp gives 0 for the same certificate. The pointer from the context is borrowed and must
    // not be freed.
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx.get()), p12.Value().leaf->X509().get()), 0);
    EXPECT_NE(c.DebugString().find(" Certificate chain loaded"), std::string::npos);
  }
  {
    TLSConfig c;
    c.SetClientCertificateChain(CertificateChain());
    Verifier verifier;
    EXPECT_EQ(verifier.Setup(NewClientContext(), c, &info).GetError()->Message(), "invalid certificate chain, no certs");
  }
  {
    TLSConfig c;
    // The chain holds just a certificate from the file's issuer list, which comes without a
    // private key. It is not empty, so this reaches the key check and not the one for missing
    // certificates.
    c.SetClientCertificateChain(CertificateChain({p12.Value().certificates[0]}));
    Verifier verifier;
    EXPECT_EQ(verifier.Setup(NewClientContext(), c, &info).GetError()->Message(), "leaf certificate must have a key");
  }
}

// Handshakes against `openssl s_server` on loopback.
class WbtlsHandshake : public ::testing::Test {
 protected:
  // Runs after a failed test too, so the trusted root of one test does not leak into the next.
  void TearDown() override { platform::settings::Set("tls.ca_file", Json::Value()); }
  void SetUp() override {
    // A fatal failure here or below makes the framework skip the test body, so the tests may rely
    // on the fixtures and a running server.
    dir_ = CertsDir();
    ASSERT_FALSE(dir_.empty());
    // The server sends the intermediate along with its leaf, so a client that trusts the root can
    // build the chain. It has no OCSP response to staple and accepts "h2" as its one protocol. A
    // port of 0 means it did not come up.
    server_ = std::make_unique<testing::OpenSSLServer>(std::vector<std::string>{
        "-cert", dir_ + "/server.pem", "-key", dir_ + "/server.key", "-cert_chain", dir_ + "/inter.pem", "-alpn",
        "h2", "-www"});
    ASSERT_NE(server_->Port(), 0) << "s_server did not start";
  }

  // One handshake with a verifier set up from `config`; answers SSL_connect's result.
  int Handshake(TLSConfig config, bool trust_root, ConnInfo* info, Verifier* verifier, std::string* alpn = nullptr,
                std::string* group = nullptr) {
    // Each handshake gets a new context, so nothing from an earlier verifier or session carries
    // over. The config parameter is taken by value and leaves the caller's object alone.
    SSL_CTX_Ptr ctx = NewClientContext();
    // The system trust store stands in as a file of roots named by the settings.
    platform::settings::Set("tls.ca_file", trust_root ? Json::Value(dir_ + "/root.pem") : Json::Value());
    auto setup = verifier->Setup(ctx, config, info);
    EXPECT_TRUE(setup.Ok()) << setup.GetError()->Message();
    io::PlaintextSocket socket;
    io::DialOptions options;
    options.deadline = io::Deadline(10000);
    EXPECT_TRUE(socket.Dial(server_->Address(), options).Ok());
    // A bound on the handshake: the socket reads give up after 10 s.
    timeval tv{10, 0};
    setsockopt(socket.FD(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    UniqueSSL ssl(SSL_new(ctx.get()));
    // SSL_set_fd does not take over the descriptor; the socket still closes it. The socket is
    // declared before ssl and so is destroyed after it.
    SSL_set_fd(ssl.get(), socket.FD());
    // The name sent to the server is fixed, whatever the configuration says. The hostname check
    // uses the configured name, which lets a test cause a mismatch without changing what the
    // server sees.
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    int r = SSL_connect(ssl.get());
    if (r == 1) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(ssl.get(), &proto, &len);
      // Without an agreed protocol OpenSSL leaves proto null and len 0. The empty literal stands
      // in for it, so assign gets a valid pointer and the result is an empty string.
      if (alpn) alpn->assign(reinterpret_cast<const char*>(proto ? proto : reinterpret_cast<const unsigned char*>("")), len);
      // An error turns into its message here, so a caller has to rule out "no negotiated group" as
      // well as an empty string.
      if (group) *group = ValueOrMessage(NegotiatedGroupName(ssl.get()));
      SSL_shutdown(ssl.get());
    }
    // A refused handshake leaves errors queued for this thread; clearing them keeps a second
    // handshake in the same test from seeing them.
    ERR_clear_error();
    return r;
  }

  std::string dir_;
  std::unique_ptr<testing::OpenSSLServer> server_;
};

TEST_F(WbtlsHandshake, AcceptedAndLogged) {
  auto logger = std::make_shared<RecordingLogger>();
  TLSConfig config;
  config.SetLogger(logger).SetServerName("localhost").SetALPNProtocols({"h2", "http/1.1"});
  ConnInfo info;
  Verifier verifier;
  std::string alpn, group;
  ASSERT_EQ(Handshake(config, true, &info, &verifier, &alpn, &group), 1);
  // The client offers two protocols and the server knows one of them, so "h2" is the single
  // possible choice.
  EXPECT_EQ(alpn, "h2");
  EXPECT_FALSE(group.empty());
  EXPECT_NE(group, "no negotiated group");
  EXPECT_TRUE(info.IsChainVerified());
  ASSERT_EQ(info.GetChain().Size(), 3u);  // leaf, intermediate and the trusted root
  EXPECT_EQ(info.GetChain().Root().Value().Subject().CommonName(), "Test Root CA");
  EXPECT_EQ(info.GetVersion().Value(), "TLSv1.3");
  EXPECT_FALSE(info.GetCipher().Value().empty());
  EXPECT_FALSE(info.HasOCSPStaple());
  EXPECT_EQ(info.GetRevocationStatus(), kRevocationNotChecked);
  EXPECT_GE(info.GetVerifyDuration(), 0);
  EXPECT_EQ(info.GetErrorMessage(), "");
  EXPECT_FALSE(verifier.GetLastError());

  auto messages = logger->Messages();
  // Looks for a message equal to the whole text and gives end() when there is none. A result must
  // be compared with end() before it is dereferenced.
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m); };
  auto server = at("Server: localhost");
  ASSERT_NE(server, messages.end());
  std::vector<std::string> expected_head = {"Server: localhost",
                                            "  CT enabled: no",
                                            "  WebPKI root: no",
                                            "  OCSP Staple: no",
                                            "  Revocation checked: notchecked",
                                            "  Trusted from bundled fallback: no",
                                            "  Ignored OCSP staple: no",
                                            "Certificate chain (trusted):",
                                            "  Subject Name: O=Loopback Server,CN=localhost"};
  ASSERT_LE(static_cast<size_t>(messages.end() - server), messages.size());
  for (size_t i = 0; i < expected_head.size(); ++i) EXPECT_EQ(*(server + i), expected_head[i]);
  // The line is written even without a staple, with nothing after the label.
  EXPECT_NE(at("OCSP: "), messages.end());
  EXPECT_NE(at("Verification: OK"), messages.end());
  EXPECT_EQ(at("SCTs"), messages.end());
  // The account never carries key material.
  for (const auto& m : messages) EXPECT_EQ(m.find("PRIVATE KEY"), std::string::npos);
}

// Checks the restriction from the outside, by what was negotiated, where the setup test looks at
// the configured lists. The suite may be either of the two allowed ones, since the choice also
// depends on the server.
TEST_F(WbtlsHandshake, FIPSLimitsTheGroupsAndSuites) {
  TLSConfig config;
  config.SetServerName("localhost").SetFIPS(true);
  ConnInfo info;
  Verifier verifier;
  std::string group;
  ASSERT_EQ(Handshake(config, true, &info, &verifier, nullptr, &group), 1);
  // The server would prefer X25519; only the three NIST curves are offered.
  EXPECT_TRUE(group == "secp256r1" || group == "secp384r1" || group == "secp521r1") << group;
  EXPECT_TRUE(info.GetCipher().Value() == "TLS_AES_256_GCM_SHA384" ||
              info.GetCipher().Value() == "TLS_AES_128_GCM_SHA256")
      << info.GetCipher().Value();
}

// Starts its own server instead of using the fixture, because the stapled response is a
// command-line option of s_server.
TEST(WbtlsHandshakeStaple, StapledResponseIsRecordedAndLogged) {
  std::string dir = CertsDir();
  ASSERT_FALSE(dir.empty());
  testing::OpenSSLServer server({"-cert", dir + "/server.pem", "-key", dir + "/server.key", "-cert_chain",
                                 dir + "/inter.pem", "-status_file", dir + "/server.ocsp.der", "-www"});
  ASSERT_NE(server.Port(), 0);
  auto logger = std::make_shared<RecordingLogger>();
  TLSConfig config;
  // Requiring the staple makes the handshake depend on it: SSL_connect succeeds here because the
  // server sends one.
  config.SetLogger(logger).SetServerName("localhost").SetRequireOCSPStaple(true);
  SSL_CTX_Ptr ctx = NewClientContext();
  platform::settings::Set("tls.ca_file", Json::Value(dir + "/root.pem"));
  ConnInfo info;
  Verifier verifier;
  ASSERT_TRUE(verifier.Setup(ctx, config, &info).Ok());
  io::PlaintextSocket socket;
  io::DialOptions options;
  options.deadline = io::Deadline(10000);
  ASSERT_TRUE(socket.Dial(server.Address(), options).Ok());
  timeval tv{10, 0};
  setsockopt(socket.FD(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  UniqueSSL ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), socket.FD());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  EXPECT_TRUE(info.HasOCSPStaple());
  // The record keeps the DER bytes exactly as received, next to the readable text checked below.
  EXPECT_EQ(info.GetOCSPStaple(), ReadFixture("server.ocsp.der"));
  EXPECT_NE(info.GetOCSPStapleText().find("OCSP Response Status: successful"), std::string::npos);
  EXPECT_TRUE(logger->Contains(": " + std::string("  OCSP Staple: yes")));
  EXPECT_TRUE(logger->Contains("OCSP: OCSP Response Data:"));
  SSL_shutdown(ssl.get());
  // Cleared by hand, as this test has no TearDown to do it.
  platform::settings::Set("tls.ca_file", Json::Value());
}

// Works on the record alone, without a connection. Before a handshake, version, cipher and ALPN
// answer with errors and not with empty values, so a caller has to check before it reads them.
TEST(WbtlsConnInfo, RecordDefaultsAndSetters) {
  ConnInfo info;
  EXPECT_TRUE(info.GetChain().Empty());
  EXPECT_EQ(info.GetVersion().GetError()->Message(), "handshake not complete");
  EXPECT_EQ(info.GetCipher().GetError()->Message(), "handshake not complete");
  EXPECT_EQ(info.GetALPN().GetError()->Message(), "(none)");
  EXPECT_FALSE(info.HasOCSPStaple());
  EXPECT_EQ(info.GetRevocationStatus(), 0);
  EXPECT_EQ(info.GetVerifyDuration(), 0);
  EXPECT_FALSE(info.IsChainVerified());
  EXPECT_EQ(RevocationStatusName(1), "checked");
  EXPECT_EQ(RevocationStatusName(2), "notchecked");
  EXPECT_EQ(RevocationStatusName(0), "unknown");
  EXPECT_EQ(RevocationStatusName(9), "???");
  // The test fills fields directly to stand for a finished handshake; 0x0303 is the protocol's
  // number for TLS 1.2.
  info.version_ = 0x0303;
  EXPECT_EQ(info.GetVersion().Value(), "TLSv1.2");

  info.chain_ = CertificateChain({Certificate::FromPEM(ReadFixture("mixed.pem")).TakeValue()});
  info.SetChain(info.chain_);
  EXPECT_TRUE(info.IsChainVerified());
  EXPECT_EQ(info.GetChain().Size(), 1u);

  info.ocsp_staple_text_ = "earlier";
  // Bytes that can't be parsed are still stored, but the text from before stays. So after a bad
  // staple the two getters may describe different responses; the next valid one brings them
  // together again.
  info.SetStaple("not an OCSP response");
  EXPECT_EQ(info.GetOCSPStaple(), "not an OCSP response");
  EXPECT_EQ(info.GetOCSPStapleText(), "earlier");
  info.SetStaple(ReadFixture("server.ocsp.der"));
  EXPECT_NE(info.GetOCSPStapleText().find("OCSP Response Status: successful"), std::string::npos);
}

// With no root configured, the system verifier fails first and the bundled one is then tried. Both
// attempts fail, and the record holds a verification error, an unverified chain and the log of the
// second attempt.
TEST_F(WbtlsHandshake, UntrustedChainFails) {
  auto logger = std::make_shared<RecordingLogger>();
  TLSConfig config;
  config.SetLogger(logger).SetServerName("localhost");
  ConnInfo info;
  Verifier verifier;
  EXPECT_NE(Handshake(config, false, &info, &verifier), 1);
  auto last = verifier.GetLastError();
  ASSERT_TRUE(last);
  // The system store cannot reach a trusted root (a partial chain), and no built-in root helps.
  EXPECT_EQ(last->Code(), 100);
  EXPECT_EQ(info.GetErrorMessage(), "certificate verification failed: 2148204810");
  EXPECT_FALSE(info.IsChainVerified());
  EXPECT_TRUE(logger->Contains("Certificate chain (untrusted):"));
  EXPECT_TRUE(logger->Contains("verifyChain: attempting bundled verifier after system verifier error: "));
  EXPECT_TRUE(logger->Contains("Verification: error: certificate verification failed: 2148204810"));

  // The same under TLS 1.2, where the status callback runs at a different point of the handshake.
  TLSConfig tls12 = config;
  tls12.SetMaxTLSVersion(TLS1_2_VERSION);
  ConnInfo info12;
  Verifier verifier12;
  EXPECT_NE(Handshake(tls12, false, &info12, &verifier12), 1);
  ASSERT_TRUE(verifier12.GetLastError());
  EXPECT_EQ(verifier12.GetLastError()->Code(), 100);
  ConnInfo ok12;
  Verifier trusted12;
  // The counterpart with the root trusted. It shows that the TLS 1.2 failure above came from the
  // missing trust and not from the version limit.
  EXPECT_EQ(Handshake(tls12, true, &ok12, &trusted12), 1);
  EXPECT_EQ(ok12.GetVersion().Value(), "TLSv1.2");
  EXPECT_TRUE(ok12.IsChainVerified());
  // Checked under TLS 1.2 because TLS 1.3 has no renegotiation.
  EXPECT_TRUE(ok12.HasSecureRenegotiation());
}

TEST_F(WbtlsHandshake, HostnameMismatchFailsUnlessSkipped) {
  {
    TLSConfig config;
    // The chain itself is trusted here, so the name is the one thing that can fail.
    config.SetServerName("wrong.example.test");
    ConnInfo info;
    Verifier verifier;
    // The handshake's server name is the configured one for the library's own connections.
    EXPECT_NE(Handshake(config, true, &info, &verifier), 1);
    ASSERT_TRUE(verifier.GetLastError());
    EXPECT_EQ(verifier.GetLastError()->Code(), 1);
    EXPECT_EQ(info.GetErrorMessage(), "hostname mismatch");
  }
  {
    TLSConfig config;
    // Skipping lets the handshake succeed but does not hide the problem: the last error keeps code
    // 1 and the message gains "(skipped)". A caller therefore can't take a set error as proof of a
    // refused connection.
    config.SetServerName("wrong.example.test").SetInsecureSkipVerify(true);
    ConnInfo info;
    Verifier verifier;
    EXPECT_EQ(Handshake(config, true, &info, &verifier), 1);
    ASSERT_TRUE(verifier.GetLastError());
    EXPECT_EQ(verifier.GetLastError()->Code(), 1);
    EXPECT_EQ(info.GetErrorMessage(), "hostname mismatch (skipped)");
  }
  {
    // An IP literal passes through the IP check; a final dot is ignored.
    for (const char* name : {"127.0.0.1", "localhost."}) {
      TLSConfig config;
      config.SetServerName(name);
      ConnInfo info;
      Verifier verifier;
      EXPECT_EQ(Handshake(config, true, &info, &verifier), 1) << name;
    }
  }
}

TEST_F(WbtlsHandshake, FailClosedModesAndFingerprintOverride) {
  {
    // The bundled mode trusts the built-in roots only, not the system's test root.
    TLSConfig config;
    config.SetServerName("localhost").SetVerificationMode(VerificationMode::Bundled);
    ConnInfo info;
    Verifier verifier;
    // The test root is passed as trusted and the handshake still fails, which shows that this mode
    // does not fall back to the system's roots.
    EXPECT_NE(Handshake(config, true, &info, &verifier), 1);
    EXPECT_EQ(info.GetErrorMessage(), "missing certificate, unable to build chain locally");
    EXPECT_EQ(verifier.GetLastError()->Code(), 8);
  }
  {
    // Trusted-certs-exclusive mode accepts through the whitelist only.
    Certificate server = Certificate::FromPEM(ReadFixture("server.pem")).TakeValue();
    // The whitelist entry is a label, a semicolon and the fingerprint of the very certificate the
    // server presents. No root is configured for this handshake, so acceptance can't come from the
    // system store. The chain then counts as verified, and IsTrustedByLFW tells how it was
    // accepted.
    TLSConfig config;
    config.SetServerName("localhost")
        .SetVerificationMode(VerificationMode::TrustedCertsExclusive)
        .SetLegacyFingerprintWhitelist("label;" + server.SHA256Fingerprint().ToString(FingerprintFormat::Blanks));
    ConnInfo info;
    Verifier verifier;
    EXPECT_EQ(Handshake(config, false, &info, &verifier), 1);
    EXPECT_TRUE(info.IsTrustedByLFW());
    EXPECT_TRUE(info.IsChainVerified());
    EXPECT_FALSE(verifier.GetLastError());
  }
  {
    // Must-staple is not involved here; a required staple that never comes fails.
    TLSConfig config;
    config.SetServerName("localhost").SetRequireOCSPStaple(true);
    ConnInfo info;
    Verifier verifier;
    // Root and name are both in order and this server staples nothing, so the missing response is
    // the one reason for the refusal.
    EXPECT_NE(Handshake(config, true, &info, &verifier), 1);
    EXPECT_EQ(info.GetErrorMessage(), "no OCSP response (staple required)");
  }
}

TEST_F(WbtlsHandshake, AConnectionOutlivingItsVerifierIsRefused) {
  // A context (and so a pooled connection) may outlive the verifier that prepared it; its
  // callbacks then find no verifier and refuse, never reaching freed memory.
  platform::settings::Set("tls.ca_file", Json::Value(dir_ + "/root.pem"));
  TLSConfig config;
  config.SetServerName("localhost");
  // Declared outside the block so that the context, and the record whose address Setup was given,
  // are still alive when the handshake runs. The verifier alone is gone by then.
  SSL_CTX_Ptr ctx = NewClientContext();
  ConnInfo info;
  {
    Verifier verifier;
    ASSERT_TRUE(verifier.Setup(ctx, config, &info).Ok());
  }
  io::PlaintextSocket socket;
  io::DialOptions options;
  options.deadline = io::Deadline(10000);
  ASSERT_TRUE(socket.Dial(server_->Address(), options).Ok());
  timeval tv{10, 0};
  setsockopt(socket.FD(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  UniqueSSL ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), socket.FD());
  // The root is trusted and the name fits, so with a living verifier this handshake would pass.
  // The refusal therefore comes from the verifier's absence.
  EXPECT_NE(SSL_connect(ssl.get()), 1);
  ERR_clear_error();
}

}  // namespace
}  // namespace wbtls
