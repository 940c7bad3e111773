// Self-tests of the run-time test PKI, checked with OpenSSL's own verifier.
#include "test_folder.h"
#include "test_pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace wnet_test {
namespace {

// Reading stops at the first failed parse, which is also how the end of the text shows, so a text
// without certificates gives an empty vector. The caller owns each returned certificate and must
// free it.
std::vector<X509*> ReadCerts(const std::string& pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
  BIO_free(bio);
  return out;
}

// Verifies `chain_pem` (leaf first) against the root for `host`; returns OpenSSL's error code.
int Verify(const TestPki& pki, const std::string& chain_pem, const char* host, const char* ip) {
  std::vector<X509*> chain = ReadCerts(chain_pem);
  std::vector<X509*> roots = ReadCerts(ReadWholeFile(pki.ca_bundle_file()));
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to each root, so the pointers in `roots` still have to be
  // freed below.
  for (X509* root : roots) X509_STORE_add_cert(store, root);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Certificate 0 is the one being verified. The rest are only offered for building a path and
  // gain no trust from being in the chain: the path must still end at a root in the store.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // An empty chain makes at(0) throw, so callers check first that a certificate was really issued.
  X509_STORE_CTX_init(ctx, store, chain.at(0), untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // A null `host` or `ip` leaves that check out. The length 0 tells OpenSSL that the name ends at
  // its terminating null.
  if (host != nullptr) X509_VERIFY_PARAM_set1_host(param, host, 0);
  if (ip != nullptr) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
  int rc = X509_verify_cert(ctx);
  int error = rc == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  // The context borrows the store and the stack, so it goes first. sk_X509_free releases only the
  // stack and not the certificates in it, which are freed once through `chain`.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  for (X509* c : chain) X509_free(c);
  for (X509* c : roots) X509_free(c);
  return error;
}

// Gives each test a fresh PKI. The folder is declared before `pki_` because the PKI is built from
// its path; destruction runs in reverse, so the folder outlives the PKI.
class Pki : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki_.ok()) << pki_.error(); }
  TestFolder folder_;
  TestPki pki_{folder_.path()};
};

// One row of the verification table. The leaf is a pointer to a member function because the table
// is built before any fixture, and so any TestPki, exists.
struct LeafCase {
  const char* name;
  const CertFiles& (TestPki::*leaf)() const;
  const char* host;
  const char* ip;
  int expected;
};

// gtest finds this by argument lookup and shows the row's name in failures instead of the raw
// bytes of the struct.
void PrintTo(const LeafCase& c, std::ostream* os) { *os << c.name; }

// The size is still right after the loop, since freeing the certificates leaves the pointers in
// the vector.
size_t CountCerts(const std::string& pem) {
  std::vector<X509*> certs = ReadCerts(pem);
  for (X509* c : certs) X509_free(c);
  return certs.size();
}

class PkiLeaves : public Pki, public ::testing::WithParamInterface<LeafCase> {};

TEST_P(PkiLeaves, VerifyAsDesigned) {
  const LeafCase& c = GetParam();
  // The member pointer is applied to this test's own PKI, so each row is checked on newly made
  // certificates.
  EXPECT_EQ(Verify(pki_, (pki_.*c.leaf)().chain_pem, c.host, c.ip), c.expected)
      << X509_verify_cert_error_string(c.expected);
}

// With no verify callback, OpenSSL ends at the first error, so each row expects a single code. The
// wrong-host leaf appears twice: passing under its own name shows that only the name makes it fail
// for localhost.
INSTANTIATE_TEST_SUITE_P(
    Table, PkiLeaves,
    ::testing::Values(LeafCase{"leaf_ipv4", &TestPki::leaf, nullptr, "127.0.0.1", X509_V_OK},
                      LeafCase{"leaf_ipv6", &TestPki::leaf, nullptr, "::1", X509_V_OK},
                      LeafCase{"leaf_localhost", &TestPki::leaf, "localhost", nullptr, X509_V_OK},
                      LeafCase{"leaf_other_host", &TestPki::leaf, "example.test", nullptr, X509_V_ERR_HOSTNAME_MISMATCH},
                      LeafCase{"expired", &TestPki::expired_leaf, "localhost", nullptr, X509_V_ERR_CERT_HAS_EXPIRED},
                      LeafCase{"wrong_host", &TestPki::wrong_host_leaf, "localhost", nullptr,
                               X509_V_ERR_HOSTNAME_MISMATCH},
                      LeafCase{"wrong_host_own_name", &TestPki::wrong_host_leaf, "wrong-host.test", nullptr, X509_V_OK},
                      LeafCase{"self_signed", &TestPki::self_signed_leaf, "localhost", nullptr,
                               X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT}));

TEST_F(Pki, FilesHoldWhatTheirNamesSay) {
  EXPECT_EQ(CountCerts(pki_.leaf().chain_pem), 2u);          // leaf + intermediate
  EXPECT_EQ(CountCerts(pki_.intermediate().chain_pem), 1u);  // the root stays out of chains
  EXPECT_EQ(CountCerts(pki_.self_signed_leaf().chain_pem), 1u);
  EXPECT_EQ(CountCerts(ReadWholeFile(pki_.ca_bundle_file())), 1u);
  // Compares the bytes, beyond the count above: the bundle is exactly the root's PEM text.
  EXPECT_EQ(ReadWholeFile(pki_.ca_bundle_file()), pki_.root().cert_pem);
  EXPECT_EQ(ReadWholeFile(pki_.leaf().chain_file), pki_.leaf().chain_pem);
  for (const CertFiles* files : {&pki_.root(), &pki_.intermediate(), &pki_.leaf()}) {
    struct stat st {};
    // A fatal check, because the mode read next means nothing unless stat filled `st`.
    ASSERT_EQ(::stat(files->key_file.c_str(), &st), 0) << files->key_file;
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << files->key_file;
    EXPECT_NE(ReadWholeFile(files->key_file).find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(Pki, IssueMakesCustomCertificatesAndChains) {
  CertSpec sub_ca;
  sub_ca.common_name = "Second Intermediate";
  sub_ca.issuer = CertSpec::Issuer::kRoot;
  sub_ca.is_ca = true;
  // The CA has to exist before the leaf below can name it as its issuer.
  ASSERT_FALSE(pki_.Issue("sub-ca", sub_ca).cert_file.empty()) << pki_.error();

  CertSpec ocsp_leaf;
  ocsp_leaf.dns_names = {"localhost"};
  ocsp_leaf.issuer_name = "sub-ca";
  ocsp_leaf.key_type = CertSpec::KeyType::kRsa2048;
  ocsp_leaf.extra_extensions = {{"authorityInfoAccess", "OCSP;URI:http://127.0.0.1:9/"},
                                {"tlsfeature", "status_request"}};
  CertFiles files = pki_.Issue("ocsp-leaf", ocsp_leaf);
  ASSERT_FALSE(files.cert_file.empty()) << pki_.error();
  // Only the root is trusted, so this passes only if Issue also put the new CA's certificate into
  // the leaf's chain.
  EXPECT_EQ(Verify(pki_, files.chain_pem, "localhost", nullptr), X509_V_OK);

  // `cert_pem` holds the leaf alone, unlike `chain_pem`, so exactly one certificate is expected.
  std::vector<X509*> certs = ReadCerts(files.cert_pem);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(certs[0])), EVP_PKEY_RSA);
  STACK_OF(OPENSSL_STRING)* ocsp = X509_get1_ocsp(certs[0]);
  // A missing extension gives a null stack, whose count is -1, so this also stops the test before
  // the value is read.
  ASSERT_EQ(sk_OPENSSL_STRING_num(ocsp), 1);
  EXPECT_STREQ(sk_OPENSSL_STRING_value(ocsp, 0), "http://127.0.0.1:9/");
  // X509_get1_ocsp returns a stack the caller owns; X509_email_free is OpenSSL's matching call for
  // it, despite the name.
  X509_email_free(ocsp);
  X509_free(certs[0]);
  EXPECT_EQ(pki_.Get("ocsp-leaf").name, "ocsp-leaf");
}

TEST_F(Pki, IssueRefusesBadRequests) {
  CertSpec spec;
  spec.issuer_name = "no-such-ca";
  // A refused request shows as an empty `cert_file`, with the reason in error(), which here names
  // the issuer that was not found.
  EXPECT_TRUE(pki_.Issue("x", spec).cert_file.empty());
  EXPECT_NE(pki_.error().find("no-such-ca"), std::string::npos);
  EXPECT_TRUE(pki_.Issue("leaf", CertSpec()).cert_file.empty());  // names are unique
  CertSpec bad_extension;
  bad_extension.extra_extensions = {{"noSuchExtension", "x"}};
  EXPECT_TRUE(pki_.Issue("y", bad_extension).cert_file.empty());
  // Asking for an unknown name gives an empty record and does not end the test.
  EXPECT_TRUE(pki_.Get("unknown").cert_file.empty());
}

}  // namespace
}  // namespace wnet_test
