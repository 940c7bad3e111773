/*
 * Builds a small certificate hierarchy with OpenSSL and writes each certificate, key and chain as
 * PEM files into one folder. The constructor describes the root, the intermediate and the leaves
 * as CertSpec values and hands them to Issue(), which obtains a key, finds the signer among the
 * earlier entries, adds the extensions, signs, writes the files and stores the result in entries_.
 * Order matters: an issuer, or a certificate whose key is reused, must be in entries_ first. A
 * failure leaves its message in error_, which nothing clears, so ok() stays false after one failed
 * Issue().
 */
#include "test_pki.h"

#include "test_folder.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace wnet_test {
namespace {

// Deleters for unique_ptr, so that the early returns below release the OpenSSL objects.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// In seconds, and a long because X509_gmtime_adj takes its offset as one.
constexpr long kDay = 24 * 3600;

// Copies the bytes out, because the memory behind `data` belongs to the BIO and goes with it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string CertPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return BioText(bio.get());
}

// No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
// prompt. Empty on failure, as with CertPem(); Issue() checks both.
std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return BioText(bio.get());
}

// Parses `value` in OpenSSL's configuration syntax. The context supplies the certificates from
// which "hash" and "keyid:always" are worked out, so the subject's public key must be set before.
// X509_add_ext stores a copy, which is why `ext` is still freed here.
bool AddExtension(X509* cert, X509* issuer, const std::string& name, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  int nid = OBJ_txt2nid(name.c_str());
  if (nid == NID_undef) return false;
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Writes the number straight into the certificate's own serial field. 63 random bits keep it
// non-negative and within 8 bytes.
bool SetRandomSerial(X509* cert) {
  BIGNUM* bn = BN_new();
  bool ok = bn != nullptr && BN_rand(bn, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// Private keys are never readable by others, not even for a moment.
bool WritePrivateFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode passed to open() counts only when the file is created; fchmod narrows one that
  // already existed, before any key byte goes in. A short write counts as a failure.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // close() stands first so that the descriptor is released even when `ok` is false.
  return ::close(fd) == 0 && ok;
}

}  // namespace

// Keeps the certificate and key in memory beside their files, because later Issue() calls sign
// with them.
struct TestPki::Entry {
  CertFiles files;
  X509Ptr cert;
  PkeyPtr key;
  std::string issuer_chain_pem;  // the issuers' part of chain_pem
};

// Stops at the first failure; Get() then answers empty files for whatever was not reached.
TestPki::TestPki(std::string folder) : folder_(std::move(folder)) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  CertSpec root;
  root.common_name = "wNet Test Root CA";
  root.issuer = CertSpec::Issuer::kSelf;
  root.is_ca = true;
  root.not_after = std::chrono::seconds(365 * kDay);
  // An empty cert_file is how Issue() reports failure.
  if (Issue("root", root).cert_file.empty()) return;
  ca_bundle_file_ = folder_ + "/ca-bundle.pem";
  if (!WriteWholeFile(ca_bundle_file_, Get("root").cert_pem)) {
    error_ = "cannot write " + ca_bundle_file_;
    return;
  }

  CertSpec intermediate;
  intermediate.common_name = "wNet Test Intermediate CA";
  intermediate.issuer = CertSpec::Issuer::kRoot;
  intermediate.is_ca = true;
  // Zero allows leaves below this CA but no further CA; a longer chain needs another issuer.
  intermediate.path_length = 0;
  intermediate.not_after = std::chrono::seconds(365 * kDay);
  if (Issue("intermediate", intermediate).cert_file.empty()) return;

  CertSpec leaf;
  leaf.common_name = "localhost";
  leaf.dns_names = {"localhost"};
  leaf.ip_addresses = {"127.0.0.1", "::1"};
  if (Issue("leaf", leaf).cert_file.empty()) return;

  // Copies the leaf so that only the dates differ. Both bounds move: the default start, one hour
  // ago, would lie after an end one day ago.
  CertSpec expired = leaf;
  expired.not_before = std::chrono::seconds(-30 * kDay);
  expired.not_after = std::chrono::seconds(-kDay);
  if (Issue("expired-leaf", expired).cert_file.empty()) return;

  CertSpec wrong_host;
  wrong_host.common_name = "wrong-host.test";
  wrong_host.dns_names = {"wrong-host.test"};
  if (Issue("wrong-host-leaf", wrong_host).cert_file.empty()) return;

  CertSpec self_signed = leaf;
  self_signed.issuer = CertSpec::Issuer::kSelf;
  Issue("self-signed-leaf", self_signed);
}

// Defined here, where Entry is complete, because destroying the unique_ptrs in entries_ needs the
// full type.
TestPki::~TestPki() = default;

// The reference stays valid as long as the TestPki: entries live on the heap and are neither
// replaced nor removed.
const CertFiles& TestPki::Get(const std::string& name) const {
  static const CertFiles kNone;
  auto it = entries_.find(name);
  return it == entries_.end() ? kNone : it->second->files;
}

// Fills an Entry of its own and stores it only after the files are written, so a failed call
// leaves no entry and the name stays free.
CertFiles TestPki::Issue(const std::string& name, const CertSpec& spec) {
  auto fail = [&](const std::string& why) {
    error_ = "certificate \"" + name + "\": " + why;
    return CertFiles{};
  };
  // The name becomes part of the file paths; a slash would point into another folder.
  if (name.empty() || name.find('/') != std::string::npos) return fail("bad name");
  if (entries_.count(name) != 0) return fail("issued twice");

  auto entry = std::make_unique<Entry>();
  if (!spec.key_of.empty()) {
    auto same = entries_.find(spec.key_of);
    // Both entries own the shared key and each frees it once, hence the extra reference before
    // reset() takes the pointer.
    if (same == entries_.end() || EVP_PKEY_up_ref(same->second->key.get()) != 1) return fail("no key of " + spec.key_of);
    entry->key.reset(same->second->key.get());
  } else {
    entry->key.reset(spec.key_type == CertSpec::KeyType::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  }
  if (!entry->key) return fail("key generation failed");

  // Who signs.
  Entry* issuer = nullptr;
  // A given issuer_name wins over the enum. From here on a null `issuer` means that the
  // certificate signs itself.
  if (!spec.issuer_name.empty()) {
    auto it = entries_.find(spec.issuer_name);
    if (it == entries_.end()) return fail("unknown issuer " + spec.issuer_name);
    issuer = it->second.get();
  } else if (spec.issuer == CertSpec::Issuer::kRoot || spec.issuer == CertSpec::Issuer::kIntermediate) {
    const char* issuer_key = spec.issuer == CertSpec::Issuer::kRoot ? "root" : "intermediate";
    auto it = entries_.find(issuer_key);
    if (it == entries_.end()) return fail(std::string("no ") + issuer_key + " CA");
    issuer = it->second.get();
  }

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !SetRandomSerial(cert.get())) {
    return fail("cannot create the certificate");
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("wNet Test PKI"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  // Must follow the subject entries: a self-signed certificate copies its own finished subject as
  // the issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : subject);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(spec.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.not_after.count()));
  // Has to precede the extensions, since the subject key identifier is a hash of this key.
  if (X509_set_pubkey(cert.get(), entry->key.get()) != 1) return fail("cannot set the key");

  X509* signer_cert = issuer != nullptr ? issuer->cert.get() : cert.get();
  EVP_PKEY* signer_key = issuer != nullptr ? issuer->key.get() : entry->key.get();
  std::vector<std::pair<std::string, std::string>> extensions;
  // A path_length of 0 gives "critical,CA:TRUE,pathlen:0"; a negative one leaves pathlen out.
  if (spec.is_ca) {
    std::string constraints = "critical,CA:TRUE";
    if (spec.path_length >= 0) constraints += ",pathlen:" + std::to_string(spec.path_length);
    extensions.emplace_back("basicConstraints", constraints);
    extensions.emplace_back("keyUsage", "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    extensions.emplace_back("basicConstraints", "critical,CA:FALSE");
    extensions.emplace_back("keyUsage", "critical,digitalSignature,keyEncipherment");
    extensions.emplace_back("extendedKeyUsage", "serverAuth,clientAuth");
  }
  // The subject key identifier goes first: on a self-signed certificate the authority key
  // identifier is read from it.
  extensions.emplace_back("subjectKeyIdentifier", "hash");
  extensions.emplace_back("authorityKeyIdentifier", "keyid:always");
  std::string alt_names;
  for (const std::string& dns : spec.dns_names) alt_names += (alt_names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const std::string& ip : spec.ip_addresses) alt_names += (alt_names.empty() ? "" : ",") + ("IP:" + ip);
  if (!alt_names.empty()) extensions.emplace_back("subjectAltName", alt_names);
  // An extra extension of a name already listed replaces it: a certificate carries each extension once.
  for (const auto& extra : spec.extra_extensions) {
    // Names are compared as text. Replacing in place keeps the order, and an extra
    // "subjectAltName" overrides the names collected above.
    auto same = std::find_if(extensions.begin(), extensions.end(),
                             [&](const auto& listed) { return listed.first == extra.first; });
    if (same != extensions.end()) {
      same->second = extra.second;
    } else {
      extensions.push_back(extra);
    }
  }
  for (const auto& [ext_name, value] : extensions) {
    if (!AddExtension(cert.get(), signer_cert, ext_name, value)) return fail("bad extension " + ext_name + "=" + value);
  }
  // Comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), signer_key, EVP_sha256()) == 0) return fail("signing failed");

  CertFiles& files = entry->files;
  files.name = name;
  files.cert_file = folder_ + "/" + name + ".cert.pem";
  files.key_file = folder_ + "/" + name + ".key.pem";
  files.chain_file = folder_ + "/" + name + ".chain.pem";
  files.cert_pem = CertPem(cert.get());
  // Chains stop below the root: a server sends its intermediates, the client holds the root.
  bool issuer_is_root = issuer != nullptr && issuer->files.name == "root";
  // The intermediate's chain holds only itself, as its issuer is the root; the leaf's chain is
  // therefore leaf, then intermediate. Certificates signed by the root or by themselves get a
  // chain of one.
  if (issuer != nullptr && !issuer_is_root) entry->issuer_chain_pem = issuer->files.chain_pem;
  files.chain_pem = files.cert_pem + entry->issuer_chain_pem;
  std::string key_pem = KeyPem(entry->key.get());
  if (files.cert_pem.empty() || key_pem.empty()) return fail("PEM encoding failed");
  if (!WriteWholeFile(files.cert_file, files.cert_pem) || !WriteWholeFile(files.chain_file, files.chain_pem) ||
      !WritePrivateFile(files.key_file, key_pem)) {
    return fail("cannot write into " + folder_);
  }
  entry->cert = std::move(cert);
  CertFiles result = files;
  entries_[name] = std::move(entry);
  return result;
}

}  // namespace wnet_test
